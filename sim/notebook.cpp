#include "sim/notebook.h"

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "sim/bus6_function.h"
#include "sim/ec_device.h"
#include "sim/ehci.h"
#include "sim/firmware_identity.h"
#include "sim/kbc8042.h"
#include "sim/legacy_usb.h"
#include "sim/lpc_bridge.h"
#include "sim/pic8259.h"
#include "sim/pm_io_block.h"
#include "sim/spi_flash_part.h"
#include "sim/super_io.h"

namespace sim {

namespace fs = std::filesystem;

namespace {

constexpr const char* kProfileFile = "profile.json";
constexpr const char* kStateFile = "state.json";
constexpr const char* kFlashFile = "flash.bin";
constexpr const char* kTraceFile = "trace.log";

bool WriteFileAtomically(const fs::path& path, const std::string& text, std::string* error) {
  fs::path temp = path;
  temp += ".new";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << text;
    out.flush();
    if (!out) {
      if (error) *error = temp.string() + ": cannot write";
      return false;
    }
  }
  std::error_code ec;
  fs::rename(temp, path, ec);
  if (ec) {
    if (error) *error = path.string() + ": " + ec.message();
    return false;
  }
  return true;
}

bool ReadJsonFile(const fs::path& path, nlohmann::json& json, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (error) *error = path.string() + ": cannot read";
    return false;
  }
  json = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded()) {
    if (error) *error = path.string() + ": not valid JSON";
    return false;
  }
  return true;
}

std::string HexBytes(const uint8_t* data, size_t size) {
  static const char* digits = "0123456789abcdef";
  std::string text;
  text.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    text.push_back(digits[data[i] >> 4]);
    text.push_back(digits[data[i] & 0x0F]);
  }
  return text;
}

bool ParseHexBytes(const std::string& text, uint8_t* data, size_t size) {
  if (text.size() != size * 2) return false;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < size; ++i) {
    int hi = nibble(text[2 * i]);
    int lo = nibble(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    data[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

}  // namespace

Notebook::Notebook(const Profile& profile)
    : profile_(profile), trace_(clock_), bus_(clock_), traced_(bus_, bus_, trace_) {
  pci_mapping_ = bus_.MapIo(0xCF8, 8, pci_);
  // The PM block has no time of its own; the bridge places it where PMBASE says.
  pm_ = std::make_unique<PmIoBlock>(bus_, clock_, profile_);
  lpc_ = std::make_unique<LpcBridge>(pci_, *pm_, profile_);
  // The devices behind LPC see their ports through the bridge's decode ranges. The order
  // is the order their timers and listeners run in at one moment of virtual time.
  const IoDecoder& lpc = *lpc_;
  flash_part_ = std::make_unique<SpiFlashPart>(clock_, flash_, profile_);
  super_io_ = std::make_unique<SuperIo>(bus_, clock_, lpc, *flash_part_, profile_);
  PowerLatch& power = *this;
  ec_ = std::make_unique<EcDevice>(bus_, clock_, lpc, *flash_part_, power, profile_);
  kbc_ = std::make_unique<Kbc8042>(bus_, clock_, lpc, profile_);
  pic_ = std::make_unique<Pic8259>(bus_);
  ehci1_ = std::make_unique<EhciController>(bus_, clock_, pci_, profile_, 0);
  ehci2_ = std::make_unique<EhciController>(bus_, clock_, pci_, profile_, 1);
  bus6_ = std::make_unique<Bus6Function>(pci_, profile_);
  legacy_usb_ = std::make_unique<LegacyUsbEmulation>(clock_, *pm_, *ehci1_, *ehci2_, *ec_);
  devices_ = {lpc_.get(),  flash_part_.get(), super_io_.get(), ec_.get(),
              kbc_.get(),  pic_.get(),        ehci1_.get(),    ehci2_.get(),
              bus6_.get(), pm_.get(),         legacy_usb_.get()};
  PowerOn();
}

Notebook::~Notebook() = default;

void Notebook::PowerOn() {
  for (Stateful* device : devices_) device->PowerOn();
  powered_off_ = false;
}

bool Notebook::Exists(const std::string& dir) {
  return fs::exists(fs::path(dir) / kProfileFile);
}

std::unique_ptr<Notebook> Notebook::Create(const std::string& dir, const Profile& profile,
                                           bool force, std::string* error) {
  fs::path root(dir);
  if (Exists(dir) && !force) {
    if (error) *error = dir + ": a notebook exists there already (use --force to replace it)";
    return nullptr;
  }
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec || !fs::is_directory(root)) {
    if (error) *error = dir + ": cannot create the notebook directory";
    return nullptr;
  }
  fs::remove(root / kStateFile, ec);
  fs::remove(root / kFlashFile, ec);
  fs::remove(root / kTraceFile, ec);
  if (!WriteFileAtomically(root / kProfileFile, ProfileToJson(profile).dump(2) + "\n", error))
    return nullptr;
  auto notebook = std::make_unique<Notebook>(profile);
  notebook->dir_ = dir;
  if (!notebook->flash_.MapFile((root / kFlashFile).string(), /*create=*/true, error))
    return nullptr;
  // A new notebook leaves the factory with firmware of its own identity; texts that cannot
  // be an image's markers leave the flash erased.
  (void)WriteFactoryFirmware(notebook->flash_, profile);
  if (profile.trace) {
    std::FILE* f = std::fopen((root / kTraceFile).string().c_str(), "w");
    if (f != nullptr) std::fclose(f);
    if (!notebook->trace_.Open((root / kTraceFile).string())) {
      if (error) *error = dir + ": cannot open the trace";
      return nullptr;
    }
  }
  if (!notebook->Save(error)) return nullptr;
  return notebook;
}

std::unique_ptr<Notebook> Notebook::Open(const std::string& dir, bool power_on,
                                         std::string* error) {
  fs::path root(dir);
  nlohmann::json profile_json;
  if (!fs::is_directory(root) || !fs::exists(root / kProfileFile)) {
    if (error) *error = dir + ": no notebook there";
    return nullptr;
  }
  if (!ReadJsonFile(root / kProfileFile, profile_json, error)) return nullptr;
  Profile profile;
  if (!ProfileFromJson(profile_json, profile, error)) {
    if (error) *error = (root / kProfileFile).string() + ": " + *error;
    return nullptr;
  }
  auto notebook = std::make_unique<Notebook>(profile);
  notebook->dir_ = dir;
  if (!notebook->flash_.MapFile((root / kFlashFile).string(), /*create=*/true, error))
    return nullptr;
  if (!notebook->ReadStateFile(error)) return nullptr;
  if (power_on && notebook->powered_off_) notebook->PowerOn();
  if (profile.trace && !notebook->trace_.Open((root / kTraceFile).string())) {
    if (error) *error = dir + ": cannot open the trace";
    return nullptr;
  }
  return notebook;
}

bool Notebook::ReadStateFile(std::string* error) {
  fs::path path = fs::path(dir_) / kStateFile;
  if (!fs::exists(path)) return true;  // never saved: power-on state
  nlohmann::json state;
  if (!ReadJsonFile(path, state, error)) return false;
  return LoadJson(state, error);
}

bool Notebook::Save(std::string* error) {
  trace_.Flush();
  if (dir_.empty()) return true;
  return WriteFileAtomically(fs::path(dir_) / kStateFile, SaveJson().dump(1) + "\n", error);
}

bool Notebook::Reload(std::string* error) {
  if (dir_.empty()) return true;
  return ReadStateFile(error);
}

nlohmann::json Notebook::SaveJson() const {
  nlohmann::json state;
  state["virtual_us"] = clock_.NowUs();
  state["powered_off"] = powered_off_;
  state["keys"] = nlohmann::json::array();
  for (uint16_t key : keys_) state["keys"].push_back(key);
  std::vector<uint8_t> cells;
  cells.reserve(page_.cells.size() * 2);
  for (const TextPage::Cell& cell : page_.cells) {
    cells.push_back(cell.character);
    cells.push_back(cell.attribute);
  }
  state["page"] = {{"cells", HexBytes(cells.data(), cells.size())},
                   {"cursor_column", page_.cursor_column},
                   {"cursor_row", page_.cursor_row},
                   {"cursor_start", page_.cursor_start},
                   {"cursor_end", page_.cursor_end}};
  state["pci_config_address"] = pci_.ConfigAddress();
  nlohmann::json devices = nlohmann::json::object();
  for (const Stateful* device : devices_) devices[device->StateName()] = device->SaveState();
  state["devices"] = devices;
  return state;
}

bool Notebook::LoadJson(const nlohmann::json& state, std::string* error) {
  if (!state.is_object()) {
    if (error) *error = dir_ + "/state.json: not a notebook state";
    return false;
  }
  clock_.Set(state.value("virtual_us", uint64_t{0}));
  powered_off_ = state.value("powered_off", false);
  keys_.clear();
  if (state.contains("keys") && state["keys"].is_array()) {
    for (const auto& key : state["keys"])
      if (key.is_number_unsigned()) keys_.push_back(key.get<uint16_t>());
  }
  if (state.contains("page") && state["page"].is_object()) {
    const auto& page = state["page"];
    std::vector<uint8_t> cells(page_.cells.size() * 2);
    if (ParseHexBytes(page.value("cells", std::string()), cells.data(), cells.size())) {
      for (size_t i = 0; i < page_.cells.size(); ++i)
        page_.cells[i] = {cells[2 * i], cells[2 * i + 1]};
    }
    page_.cursor_column = page.value("cursor_column", uint8_t{0});
    page_.cursor_row = page.value("cursor_row", uint8_t{0});
    page_.cursor_start = page.value("cursor_start", uint8_t{0x06});
    page_.cursor_end = page.value("cursor_end", uint8_t{0x07});
  }
  pci_.SetConfigAddress(state.value("pci_config_address", uint32_t{0}));
  if (state.contains("devices") && state["devices"].is_object()) {
    const auto& devices = state["devices"];
    for (Stateful* device : devices_) {
      if (devices.contains(device->StateName())) device->LoadState(devices[device->StateName()]);
    }
  }
  return true;
}

nlohmann::json Notebook::StateJson() const {
  nlohmann::json state;
  state["powered_off"] = powered_off_;
  state["virtual_us"] = clock_.NowUs();
  for (const Stateful* device : devices_) state[device->StateName()] = device->SaveState();
  return state;
}

}  // namespace sim
