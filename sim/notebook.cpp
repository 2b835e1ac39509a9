#include "sim/notebook.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "sim/bus6_function.h"
#include "sim/ec_device.h"
#include "sim/ehci.h"
#include "sim/firmware_identity.h"
#include "sim/json_text.h"
#include "sim/kbc8042.h"
#include "sim/legacy_usb.h"
#include "sim/lpc_bridge.h"
#include "sim/pic8259.h"
#include "sim/pm_io_block.h"
#include "sim/register_json.h"
#include "sim/spi_flash_part.h"
#include "sim/super_io.h"

namespace sim {

namespace {

constexpr const char* kProfileFile = "profile.json";
constexpr const char* kStateFile = "state.json";
constexpr const char* kFlashFile = "flash.bin";
constexpr const char* kTraceFile = "trace.log";

// The notebook's own trace file, appended to: never through a link, only a regular file.
bool OpenNotebookTrace(tracing::Trace& trace, int dir_fd, const std::string& dir, std::string* error) {
  const int fd = OpenNotebookFile(dir_fd, dir, kTraceFile, O_WRONLY | O_APPEND | O_CREAT, error);
  if (fd < 0) return false;
  if (trace.Adopt(fd)) return true;
  if (error) *error = NotebookPath(dir) + "/" + kTraceFile + ": cannot open the trace";
  return false;
}

bool WriteFileAtomically(int dir_fd, const std::string& dir, const char* name,
                         const std::string& text, std::string* error,
                         Durability durability = Durability::kDurable) {
  return WriteNotebookFile(dir_fd, dir, name, text.data(), text.size(), error, durability);
}

// Reads the file name of the notebook directory dir_fd as JSON.
FileRead ReadJsonFile(int dir_fd, const std::string& dir, const char* name, nlohmann::json& json,
                      std::string* error) {
  std::string text;
  const FileRead read = ReadNotebookFile(dir_fd, dir, name, kNotebookTextMaxBytes, text, error);
  if (read != FileRead::kRead) return read;
  // A key given twice in one object would leave only its last value, silently: such a
  // file is refused like any other bad value.
  std::optional<std::string> repeated;
  if (!ParseJsonText(text, json, repeated)) {
    if (error) *error = NotebookPath(dir) + "/" + name + ": not valid JSON";
    return FileRead::kFailed;
  }
  if (repeated) {
    if (error) *error = NotebookPath(dir) + "/" + name + ": the key \"" + *repeated +
                        "\" is given twice in one object";
    return FileRead::kFailed;
  }
  return FileRead::kRead;
}

// The EC answers its project and version as bytes a DOS screen shows; the profile keeps
// them as JSON text, which holds printable ASCII as it is.
bool PrintableAscii(const std::string& text) {
  for (char c : text)
    if (c < 0x20 || c > 0x7E) return false;
  return true;
}

std::unique_ptr<Notebook> Refuse(std::string* error, const std::string& text) {
  if (error) *error = text;
  return nullptr;
}

// dir split into the directory it is in and its own name.
void SplitPath(const std::string& dir, std::string& parent, std::string& name) {
  const size_t slash = dir.rfind('/');
  parent = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
  name = slash == std::string::npos ? dir : dir.substr(slash + 1);
}

// A name beside name for a directory of this process's own ("." first: out of sight).
std::string BesideName(const std::string& name, const char* what, int attempt) {
  return "." + name.substr(0, 200) + "." + what + "-" + std::to_string(::getpid()) + "-" +
         std::to_string(attempt);
}

// The text page's cells as the state keeps them: the character and the attribute byte of
// each cell, two hex digits each, written in place into a string of their size.
std::string CellsHex(const TextPage& page) {
  static const char* digits = "0123456789abcdef";
  std::string text(page.cells.size() * 4, '0');
  char* out = text.data();
  for (const TextPage::Cell& cell : page.cells) {
    for (const uint8_t byte : {cell.character, cell.attribute}) {
      *out++ = digits[byte >> 4];
      *out++ = digits[byte & 0x0F];
    }
  }
  return text;
}

// Each character's value as a hex digit, kNotHex for the others: the text page's 8,000
// digits are read with a look-up each.
constexpr uint8_t kNotHex = 0xFF;
constexpr std::array<uint8_t, 256> kHexDigitValues = [] {
  std::array<uint8_t, 256> values{};
  values.fill(kNotHex);
  for (int c = '0'; c <= '9'; ++c) values[static_cast<size_t>(c)] = static_cast<uint8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) values[static_cast<size_t>(c)] = static_cast<uint8_t>(c - 'a' + 10);
  for (int c = 'A'; c <= 'F'; ++c) values[static_cast<size_t>(c)] = static_cast<uint8_t>(c - 'A' + 10);
  return values;
}();

bool ParseHexBytes(const std::string& text, uint8_t* data, size_t size) {
  if (text.size() != size * 2) return false;
  for (size_t i = 0; i < size; ++i) {
    const uint8_t hi = kHexDigitValues[static_cast<unsigned char>(text[2 * i])];
    const uint8_t lo = kHexDigitValues[static_cast<unsigned char>(text[2 * i + 1])];
    if (hi == kNotHex || lo == kNotHex) return false;
    data[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

}  // namespace

Notebook::Notebook(const Profile& profile)
    : profile_(profile), trace_(clock_.NowRef()), bus_(clock_), traced_(bus_, bus_, trace_) {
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
  FileDescriptor fd;
  return OpenNotebookDir(dir, fd, nullptr) == DirOpen::kOpened && Exists(fd.Get());
}

bool Notebook::Exists(int dir_fd) {
  return FilePresence(dir_fd, kProfileFile, nullptr) == Presence::kPresent;
}

std::unique_ptr<Notebook> Notebook::Create(const std::string& dir, const Profile& profile,
                                           bool force, std::string* error) {
  const std::string path = NotebookPath(dir);
  if (!PrintableTexts(path, profile, error)) return nullptr;
  FileDescriptor existing;
  switch (OpenNotebookDir(path, existing, error)) {
    case DirOpen::kFailed:
      return nullptr;
    case DirOpen::kNotDirectory:
      return Refuse(error, path + ": not a directory");
    case DirOpen::kMissing:
      return CreateBeside(dir, profile, /*replace=*/false, error);
    case DirOpen::kOpened:
      break;
  }
  return Create(std::move(existing), dir, profile, force, error);
}

bool Notebook::PrintableTexts(const std::string& path, const Profile& profile,
                              std::string* error) {
  for (const std::string* text : {&profile.project, &profile.version}) {
    if (!PrintableAscii(*text)) {
      if (error)
        *error = path + ": the project and version must be printable ASCII, not '" +
                 Printable(*text) + "'";
      return false;
    }
  }
  return true;
}

std::unique_ptr<Notebook> Notebook::Create(FileDescriptor existing, const std::string& dir,
                                           const Profile& profile, bool force,
                                           std::string* error) {
  const std::string path = NotebookPath(dir);
  if (!PrintableTexts(path, profile, error)) return nullptr;
  std::string reason;
  switch (FilePresence(existing.Get(), kProfileFile, &reason)) {
    case Presence::kUnknown:
      return Refuse(error, path + "/" + kProfileFile + ": " + reason);
    case Presence::kPresent:
      if (!force)
        return Refuse(error, dir + ": a notebook exists there already (use --force to replace it)");
      return CreateBeside(dir, profile, /*replace=*/true, error);
    case Presence::kAbsent:
      break;
  }
  // A directory without a notebook (the default notebook's, made and locked by its first
  // run): the files go into it, and it holds a notebook once profile.json is there.
  auto notebook = std::make_unique<Notebook>(profile);
  notebook->dir_ = dir;
  notebook->dir_fd_ = std::move(existing);
  if (!notebook->WriteNewFiles(error)) return nullptr;
  return notebook;
}

std::unique_ptr<Notebook> Notebook::CreateBeside(const std::string& dir, const Profile& profile,
                                                 bool replace, std::string* error) {
  std::string parent, name;
  SplitPath(NotebookPath(dir), parent, name);
  if (name.empty() || name == "." || name == "..") {
    // Named through another directory: a rename needs the directory's own name.
    char* resolved = ::realpath(NotebookPath(dir).c_str(), nullptr);
    if (resolved == nullptr) return Refuse(error, NotebookPath(dir) + ": " + std::strerror(errno));
    const std::string real = resolved;
    std::free(resolved);
    if (real == "/") return Refuse(error, dir + ": the root directory cannot hold a notebook");
    SplitPath(real, parent, name);
  }
  if (!replace && !MakeDirectories(parent, kNotebookDirMode, error)) return nullptr;
  FileDescriptor parent_fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent_fd.Valid()) return Refuse(error, parent + ": " + std::strerror(errno));
  const int at = parent_fd.Get();

  std::string made;
  for (int attempt = 0;; ++attempt) {
    made = BesideName(name, "new", attempt);
    if (::mkdirat(at, made.c_str(), kNotebookDirMode) == 0) break;
    if (errno != EEXIST || attempt == 99)
      return Refuse(error, parent + "/" + made + ": " + std::strerror(errno));
  }
  auto notebook = std::make_unique<Notebook>(profile);
  notebook->dir_ = dir;
  notebook->dir_fd_.Reset(
      ::openat(at, made.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!notebook->dir_fd_.Valid()) {
    const std::string text = parent + "/" + made + ": " + std::strerror(errno);
    (void)RemoveTree(at, made.c_str());
    return Refuse(error, text);
  }
  if (!notebook->WriteNewFiles(error)) {
    (void)RemoveTree(at, made.c_str());
    return nullptr;
  }

  auto give_up = [&](int failure) {
    (void)RemoveTree(at, made.c_str());
    if (!replace && (failure == EEXIST || failure == ENOTEMPTY))
      return Refuse(error, NotebookPath(dir) + ": made meanwhile by another command; nothing made");
    return Refuse(error, NotebookPath(dir) + ": " + std::strerror(failure));
  };
  if (!replace) {
    // Nothing may have taken the name meanwhile; a file system without the flag still
    // refuses to rename over anything but an empty directory.
    if (::renameat2(at, made.c_str(), at, name.c_str(), RENAME_NOREPLACE) != 0 &&
        ((errno != EINVAL && errno != ENOSYS) ||
         ::renameat(at, made.c_str(), at, name.c_str()) != 0))
      return give_up(errno);
  } else {
    // The two directories trade names at once: dir always holds a whole notebook. Where
    // the file system cannot trade, the old one steps aside first and comes back should
    // the new one fail to take its place.
    std::string old = made;
    if (::renameat2(at, made.c_str(), at, name.c_str(), RENAME_EXCHANGE) != 0) {
      if (errno != EINVAL && errno != ENOSYS) return give_up(errno);
      old = BesideName(name, "old", 0);
      if (::renameat(at, name.c_str(), at, old.c_str()) != 0) return give_up(errno);
      if (::renameat(at, made.c_str(), at, name.c_str()) != 0) {
        const int failure = errno;
        (void)::renameat(at, old.c_str(), at, name.c_str());
        return give_up(failure);
      }
    }
    (void)RemoveTree(at, old.c_str());
  }
  (void)::fsync(at);
  return notebook;
}

bool Notebook::WriteNewFiles(std::string* error) {
  const int at = dir_fd_.Get();
  // A new notebook leaves the factory with firmware of its own identity; texts that cannot
  // be an image's markers leave the flash erased. The cells are set before flash.bin is
  // made from them, whole.
  (void)WriteFactoryFirmware(flash_, profile_);
  if (!flash_.OpenFile(at, dir_, kFlashFile, FlashStorage::Access::kMakeAnew, error))
    return false;
  if (profile_.trace) {
    if (!WriteNotebookFile(at, dir_, kTraceFile, "", 0, error) ||
        !OpenNotebookTrace(trace_, at, dir_, error))
      return false;
  } else if (::unlinkat(at, kTraceFile, 0) != 0 && errno != ENOENT) {
    if (error) *error = NotebookPath(dir_) + "/" + kTraceFile + ": " + std::strerror(errno);
    return false;
  }
  if (!Save(error)) return false;
  if (!WriteFileAtomically(at, dir_, kProfileFile, ProfileToJson(profile_).dump(2) + "\n", error))
    return false;
  if (::fsync(at) != 0) {
    if (error) *error = NotebookPath(dir_) + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

std::unique_ptr<Notebook> Notebook::Open(const std::string& dir, bool power_on,
                                         std::string* error, Access access) {
  FileDescriptor dir_fd;
  switch (OpenNotebookDir(dir, dir_fd, error)) {
    case DirOpen::kFailed:
      return nullptr;
    case DirOpen::kMissing:
    case DirOpen::kNotDirectory:
      return Refuse(error, dir + ": no notebook there");
    case DirOpen::kOpened:
      break;
  }
  return Open(std::move(dir_fd), dir, power_on, error, access);
}

std::unique_ptr<Notebook> Notebook::Open(FileDescriptor dir_fd, const std::string& dir,
                                         bool power_on, std::string* error, Access access) {
  nlohmann::json profile_json;
  switch (ReadJsonFile(dir_fd.Get(), dir, kProfileFile, profile_json, error)) {
    case FileRead::kMissing:
      return Refuse(error, dir + ": no notebook there");
    case FileRead::kFailed:
      return nullptr;
    case FileRead::kRead:
      break;
  }
  Profile profile;
  if (!ProfileFromJson(profile_json, profile, error)) {
    if (error) *error = NotebookPath(dir) + "/" + kProfileFile + ": " + *error;
    return nullptr;
  }
  // Only kestravo-sim new makes a notebook's files: one that has lost one (a deleted
  // flash.bin) is damaged, and nothing is made in its place.
  for (const char* name : {kFlashFile, kStateFile, profile.trace ? kTraceFile : nullptr}) {
    if (name == nullptr) continue;
    std::string reason;
    switch (FilePresence(dir_fd.Get(), name, &reason)) {
      case Presence::kAbsent:
        return Refuse(error, NotebookPath(dir) + "/" + name +
                                 ": missing, so the notebook is damaged (kestravo-sim new makes "
                                 "a notebook whole)");
      case Presence::kUnknown:
        return Refuse(error, NotebookPath(dir) + "/" + name + ": " + reason);
      case Presence::kPresent:
        break;
    }
  }
  auto notebook = std::make_unique<Notebook>(profile);
  notebook->dir_ = dir;
  notebook->dir_fd_ = std::move(dir_fd);
  notebook->read_only_ = access == Access::kReadOnly;
  // The state is checked before anything is made or written.
  if (!notebook->ReadStateFile(error, /*fall_back=*/false)) return nullptr;
  const int at = notebook->dir_fd_.Get();
  if (!notebook->flash_.OpenFile(at, dir, kFlashFile,
                                 notebook->read_only_ ? FlashStorage::Access::kReadOnly
                                                      : FlashStorage::Access::kOpenOrMake,
                                 error))
    return nullptr;
  if (power_on && notebook->powered_off_) notebook->PowerOn();
  if (profile.trace && !notebook->read_only_ &&
      !OpenNotebookTrace(notebook->trace_, at, dir, error))
    return nullptr;
  return notebook;
}

bool Notebook::ReadStateFile(std::string* error, bool fall_back) {
  nlohmann::json state;
  switch (ReadJsonFile(dir_fd_.Get(), dir_, kStateFile, state, error)) {
    case FileRead::kMissing:
      return true;  // never saved: power-on state
    case FileRead::kFailed:
      return false;
    case FileRead::kRead:
      break;
  }
  return LoadJson(state, error, fall_back);
}

bool Notebook::Save(std::string* error, Durability durability) {
  trace_.Flush();
  flash_.Flush();
  if (!dir_fd_.Valid()) return true;
  if (read_only_) {
    if (error) *error = NotebookPath(dir_) + ": opened to be read only; nothing saved";
    return false;
  }
  if (!flash_.WriteFailure().empty()) {
    if (error) *error = flash_.WriteFailure() + "; the notebook's state was not saved";
    return false;
  }
  handed_off_ = SaveJson();
  const std::string text = JsonText(handed_off_, 1) + "\n";
  if (durability == Durability::kHandOff) {
    handed_off_accesses_ = bus_.Accesses();
    handed_off_us_ = clock_.NowUs();
  } else {
    handed_off_ = nullptr;
  }
  return WriteFileAtomically(dir_fd_.Get(), dir_, kStateFile, text, error, durability);
}

nlohmann::json Notebook::StateToFallBackOn() {
  // The child run a hand-off was for reads and saves the notebook while this run waits; its
  // state, read back, falls back on the one handed off without making it again.
  nlohmann::json state = std::move(handed_off_);
  handed_off_ = nullptr;
  if (state.is_null() || handed_off_accesses_ != bus_.Accesses() || handed_off_us_ != clock_.NowUs())
    return SaveJson();
  return state;
}

bool Notebook::Reload(std::string* error) {
  if (!dir_fd_.Valid()) return true;
  return ReadStateFile(error);
}

nlohmann::json Notebook::SaveJson() const {
  nlohmann::json state;
  state["virtual_us"] = clock_.NowUs();
  state["powered_off"] = powered_off_;
  state["keys"] = nlohmann::json::array();
  for (uint16_t key : keys_) state["keys"].push_back(key);
  state["page"] = {{"cells", CellsHex(page_)},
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

bool Notebook::LoadJson(const nlohmann::json& state, std::string* error, bool fall_back) {
  // The text page's cells: a character and an attribute byte for each, in hex.
  struct CellsField {
    TextPage& page;
    [[nodiscard]] bool FromJson(const nlohmann::json& json) {
      std::vector<uint8_t> bytes(page.cells.size() * 2);
      if (!json.is_string() ||
          !ParseHexBytes(json.get_ref<const std::string&>(), bytes.data(), bytes.size()))
        return false;
      for (size_t i = 0; i < page.cells.size(); ++i) page.cells[i] = {bytes[2 * i], bytes[2 * i + 1]};
      return true;
    }
    std::string Expected() const {
      return std::to_string(page.cells.size() * 4) +
             " hex digits, a character and an attribute byte for each cell";
    }
  };
  // The keys typed ahead, as the BIOS gives them (scan code and character).
  struct KeysField {
    std::deque<uint16_t>& keys;
    [[nodiscard]] bool FromJson(const nlohmann::json& json) {
      if (!json.is_array()) return false;
      std::deque<uint16_t> loaded;
      for (const auto& key : json) {
        uint64_t code = 0;
        if (!UnsignedFromJson(key, 0xFFFF, code)) return false;
        loaded.push_back(static_cast<uint16_t>(code));
      }
      keys = std::move(loaded);
      return true;
    }
    std::string Expected() const { return "an array of key codes 0 to 65535"; }
  };
  auto load = [this](const nlohmann::json& from, std::string& refused) {
    if (!from.is_object()) {
      refused = "not a notebook state: expected an object, found " + ShownJson(from);
      return false;
    }
    // A state without them is one that never ran: the clock at 0, the power on.
    uint64_t now_us = 0;
    bool powered_off = false;
    std::deque<uint16_t> keys;
    TextPage page = page_;
    uint32_t pci_address = 0;
    StateReader read(from, "", refused);
    read("virtual_us", now_us);
    read("powered_off", powered_off);
    read("keys", KeysField{keys});
    read.Section("page", [&](StateReader& text_page) {
      text_page("cells", CellsField{page});
      text_page("cursor_column", page.cursor_column);
      text_page("cursor_row", page.cursor_row);
      text_page("cursor_start", page.cursor_start);
      text_page("cursor_end", page.cursor_end);
    });
    read("pci_config_address", pci_address);
    if (read.Failed()) return false;
    // The devices read the clock as they load (a moment a state leaves out is now).
    clock_.Set(now_us);
    powered_off_ = powered_off;
    keys_ = std::move(keys);
    page_ = page;
    pci_.SetConfigAddress(pci_address);
    read.Section("devices", [&](StateReader& devices) {
      for (Stateful* device : devices_) {
        devices.Nested(device->StateName(), [device](const nlohmann::json& part, std::string* why) {
          return device->LoadState(part, why);
        });
      }
    });
    return !read.Failed();
  };
  // A state loads whole or not at all: one refused halfway (a child run's, read back) puts
  // back what the notebook held before, which loads as it was saved.
  const nlohmann::json before = fall_back ? StateToFallBackOn() : nlohmann::json();
  std::string refused;
  if (load(state, refused)) return true;
  std::string ignored;
  if (fall_back) (void)load(before, ignored);
  if (error) *error = NotebookPath(dir_) + "/" + kStateFile + ": " + refused;
  return false;
}

nlohmann::json Notebook::StateJson() const {
  nlohmann::json state;
  state["powered_off"] = powered_off_;
  state["virtual_us"] = clock_.NowUs();
  for (const Stateful* device : devices_) state[device->StateName()] = device->SaveState();
  return state;
}

}  // namespace sim
