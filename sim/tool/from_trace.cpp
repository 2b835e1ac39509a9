#include "sim/tool/from_trace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "sim/notebook_files.h"
#include "sim/tool/trace_filter.h"

namespace sim {

namespace {

// The host interface, the bridge and configuration space as the programs use them (see
// flash/ec_host.h, flash/spi_bridge.h and usb_legacy/disable_usb_port.h).
constexpr uint16_t kEcData = 0x62;
constexpr uint16_t kEcStatus = 0x66;
constexpr uint8_t OBF = 0x01;
constexpr uint8_t kCommandVersion = 0x93;
constexpr uint8_t kCommandProject = 0x92;
constexpr uint8_t kCommandRdEc = 0x80;
constexpr uint8_t kChipByteAddress = 0xDE;
constexpr uint8_t kCommandFlashEnter = 0xDC;
constexpr uint8_t kCommandFlashExit = 0xFE;
constexpr uint8_t kCommandFlashMaker = 0x04;
constexpr size_t kTextMax = 16;  // the host reads at most 16 bytes of a text

constexpr uint16_t kSioIndex = 0x2E;
constexpr uint16_t kSioAltIndex = 0x3322;
constexpr uint16_t kBridgeBase = 0x3F0;
constexpr uint16_t kBridgeSelect = 1;
constexpr uint16_t kBridgeData = 4;
constexpr uint8_t kSelectClose = 0xFE;
constexpr uint8_t kSelectBytes = 0xFD;
constexpr uint8_t kSpiReadId = 0x90;     // three address bytes, then maker and device
constexpr uint8_t kSpiReadJedec = 0x9F;  // then three bytes

constexpr uint16_t kConfigAddress = 0xCF8;
constexpr uint16_t kConfigData = 0xCFC;
constexpr uint32_t kEhciBar0[2] = {0x8000D010, 0x8000E810};
constexpr uint32_t kPmBase = 0x8000F840;

// A folded run repeats one read; past this many repeats no reading here changes (a text is
// 16 bytes, an ID three), so a count of billions costs no more than this.
constexpr uint64_t kRepeatsFollowed = 64;
// No line of an access is longer; a longer one (a note) is skipped unread.
constexpr size_t kLineMax = 4096;

bool ParseHex(std::string_view text, uint32_t& value) {
  if (text.empty() || text.size() > 8) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  return ec == std::errc() && end == text.data() + text.size();
}

// "<us> <op> <port> <value>": the op, port and value of a port access.
bool ParseAccess(std::string_view line, std::string_view& op, uint16_t& port, uint32_t& value) {
  std::string_view fields[4];
  size_t count = 0;
  for (size_t at = 0; at <= line.size() && count < 5;) {
    const size_t space = std::min(line.find(' ', at), line.size());
    if (count == 4) return false;  // a fifth field: not a plain access
    fields[count++] = line.substr(at, space - at);
    at = space + 1;
  }
  if (count != 4) return false;
  op = fields[1];
  if (op != "in8" && op != "in16" && op != "in32" && op != "out8" && op != "out16" &&
      op != "out32")
    return false;
  uint32_t port_value = 0;
  if (fields[2].size() != 4 || !ParseHex(fields[2], port_value) || !ParseHex(fields[3], value))
    return false;
  port = static_cast<uint16_t>(port_value);
  return true;
}

std::string Hex(uint32_t value, int digits) {
  char text[16];
  std::snprintf(text, sizeof text, "%0*x", digits, value);
  return text;
}

std::string HexUpper2(uint8_t value) {
  char text[4];
  std::snprintf(text, sizeof text, "%02X", value);
  return text;
}

}  // namespace

void TraceIdentityReader::Line(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  FoldedReads folded;
  uint64_t times = 1;
  if (ParseFoldedReads(line, folded)) {
    line = folded.read;
    times = std::min(folded.count, kRepeatsFollowed);
  }
  std::string_view op;
  uint16_t port = 0;
  uint32_t value = 0;
  if (!ParseAccess(line, op, port, value)) return;
  for (uint64_t i = 0; i < times; ++i) Access(op, port, value);
}

void TraceIdentityReader::Access(std::string_view op, uint16_t port, uint32_t value) {
  const auto byte = static_cast<uint8_t>(value);
  if (op == "out8") {
    if (port == kEcStatus) EcCommand(byte);
    else if (port == kEcData) EcData(byte);
    else if (port >= kBridgeBase && port <= kBridgeBase + kBridgeData)
      BridgeWrite(static_cast<uint16_t>(port - kBridgeBase), byte);
    else if ((port == kSioIndex || port == kSioAltIndex) && !identity_.superio_alt)
      identity_.superio_alt = port == kSioAltIndex;
  } else if (op == "in8") {
    if (port == kEcStatus) last_status_ = byte;
    else if (port == kEcData) EcAnswer(byte);
    else if (port == kBridgeBase + kBridgeData) BridgeRead(byte);
  } else if (op == "out32" && port == kConfigAddress) {
    config_address_ = value;
  } else if (op == "in32" && port == kConfigData) {
    std::optional<uint32_t>* slot = nullptr;
    if (config_address_ == kEhciBar0[0]) slot = &identity_.ehci_bar0[0];
    if (config_address_ == kEhciBar0[1]) slot = &identity_.ehci_bar0[1];
    if (config_address_ == kPmBase) slot = &identity_.pmbase;
    if (slot != nullptr && !*slot) *slot = value;
  }
}

void TraceIdentityReader::EcCommand(uint8_t command) {
  // Every byte to the command port ends what the command before it answered; in
  // flash-update mode the bytes are flash commands and their parameters.
  command_.reset();
  rd_ec_address_.reset();
  text_.clear();
  text_lost_ = false;
  if (flash_mode_) {
    if (command == kCommandFlashExit) flash_mode_ = false;
    else if (command == kCommandFlashMaker) command_ = command;
    return;
  }
  if (command == kCommandFlashEnter) {
    flash_mode_ = true;
    return;
  }
  if (command == kCommandVersion || command == kCommandProject || command == kCommandRdEc)
    command_ = command;
}

void TraceIdentityReader::EcData(uint8_t value) {
  if (command_ == kCommandRdEc && !rd_ec_address_) {
    rd_ec_address_ = value;
    return;
  }
  command_.reset();
}

void TraceIdentityReader::EcAnswer(uint8_t value) {
  if (!command_) return;  // a stale byte drained, or one nothing asked for
  const uint8_t command = *command_;
  const bool answered = (last_status_ & OBF) != 0;
  if (command == kCommandRdEc || command == kCommandFlashMaker) {
    command_.reset();
    if (!answered) return;
    if (command == kCommandFlashMaker && !identity_.ec_flash_maker)
      identity_.ec_flash_maker = value;
    if (command == kCommandRdEc && rd_ec_address_ == kChipByteAddress && !identity_.chip_byte)
      identity_.chip_byte = value;
    return;
  }
  if (!answered) text_lost_ = true;
  if (value != '$') text_.push_back(static_cast<char>(value));
  if (value != '$' && text_.size() < kTextMax) return;
  auto& slot = command == kCommandVersion ? identity_.version : identity_.project;
  if (!text_lost_ && !slot) slot = text_;
  command_.reset();
  text_.clear();
  text_lost_ = false;
}

void TraceIdentityReader::BridgeWrite(uint16_t reg, uint8_t value) {
  if (reg == kBridgeSelect) {
    bridge_select_ = value;
    if (value == kSelectClose) spi_op_.reset();
    return;
  }
  if (reg != kBridgeData || bridge_select_ != kSelectBytes) return;
  if (!spi_op_) {
    spi_op_ = value;  // the transaction's opcode; its operands follow
    spi_answers_.clear();
  }
}

void TraceIdentityReader::BridgeRead(uint8_t value) {
  if (!spi_op_ || bridge_select_ != kSelectBytes) return;
  spi_answers_.push_back(value);
  if (*spi_op_ == kSpiReadId && spi_answers_.size() == 2 && !identity_.maker_device)
    identity_.maker_device = std::array<uint8_t, 2>{spi_answers_[0], spi_answers_[1]};
  if (*spi_op_ == kSpiReadJedec && spi_answers_.size() == 3 && !identity_.jedec)
    identity_.jedec = std::array<uint8_t, 3>{spi_answers_[0], spi_answers_[1], spi_answers_[2]};
}

bool ReadTraceIdentity(const std::string& path, TraceIdentity& identity, std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error != nullptr) *error = path + ": " + why;
    return false;
  };
  // Not held open on a FIFO without a writer: a pipe is read once it is open.
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.Valid()) return fail(std::strerror(errno));
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return fail(std::strerror(errno));
  if (!S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode)) return fail("not a file");
  const int flags = ::fcntl(fd.Get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.Get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
    return fail(std::strerror(errno));
  TraceIdentityReader reader;
  std::vector<char> buffer(1 << 16);
  std::string partial;
  bool overlong = false;  // the line being read is past kLineMax and skipped
  for (;;) {
    const ssize_t got = ::read(fd.Get(), buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(std::strerror(errno));
    if (got == 0) break;
    const char* data = buffer.data();
    const char* const end = data + got;
    while (data < end) {
      const auto* newline =
          static_cast<const char*>(std::memchr(data, '\n', static_cast<size_t>(end - data)));
      const char* const line_end = newline != nullptr ? newline : end;
      if (!overlong) partial.append(data, line_end);
      if (partial.size() > kLineMax) {
        overlong = true;
        partial.clear();
      }
      if (newline == nullptr) break;
      if (!overlong) reader.Line(partial);
      partial.clear();
      overlong = false;
      data = newline + 1;
    }
  }
  if (!overlong && !partial.empty()) reader.Line(partial);
  identity = reader.Identity();
  return true;
}

namespace {

// A preset whose IDs are the ones the trace shows; what the trace does not show does not
// decide (the 0x9F answer is not read of a part the 0x90 answer leaves to the EC).
std::optional<std::string> MatchingPreset(const TraceIdentity& identity) {
  for (const char* name : {"sst", "generic", "direct"}) {
    FlashIds part;
    (void)ApplyFlashPreset(part, name);
    const auto& md = *identity.maker_device;
    if (md[0] != part.maker || md[1] != part.device) continue;
    if (identity.jedec && !std::equal(identity.jedec->begin(), identity.jedec->end(), part.jedec))
      continue;
    return name;
  }
  return std::nullopt;
}

std::string FromTrace(const std::string& name, const std::string& value) {
  return name + ": " + value + " (from the trace)";
}
std::string Given(const std::string& name, const std::string& value) {
  return name + ": " + Printable(value) + " (given)";
}
std::string NotInTrace(const std::string& name) { return name + ": default (not in the trace)"; }

void FillText(const char* name, const std::optional<std::string>& traced,
              const std::optional<std::string>& given, std::optional<std::string>& filled,
              std::vector<std::string>& lines) {
  if (given) {
    filled = given;
    lines.push_back(Given(name, *given));
  } else if (traced && IdentityTextFits(*traced)) {
    filled = traced;
    lines.push_back(FromTrace(name, *traced));
  } else if (traced) {
    lines.push_back(std::string(name) + ": default (the trace's answer \"" + Printable(*traced) +
                    "\" is not a text the EC keeps)");
  } else {
    lines.push_back(NotInTrace(name));
  }
}

void FillFlash(const TraceIdentity& identity, const NewIdentityOptions& given,
               NewIdentityOptions& filled, std::vector<std::string>& lines) {
  if (given.flash || given.flash_ids) {
    lines.push_back(given.flash ? Given("flash", *given.flash) : Given("flash ids", *given.flash_ids));
    return;
  }
  if (!identity.maker_device) {
    lines.push_back(identity.ec_flash_maker
                        ? "flash: default (not in the trace: only the EC's maker answer 0x" +
                              Hex(*identity.ec_flash_maker, 2) + ")"
                        : NotInTrace("flash"));
    return;
  }
  if (const auto preset = MatchingPreset(identity)) {
    filled.flash = *preset;
    lines.push_back(FromTrace("flash", *preset));
    return;
  }
  // Custom IDs; a JEDEC ID the trace does not hold is the default part's.
  const FlashIds defaults;
  const auto& md = *identity.maker_device;
  const uint8_t* jedec = identity.jedec ? identity.jedec->data() : defaults.jedec;
  std::string ids = HexUpper2(md[0]) + ":" + HexUpper2(md[1]);
  for (size_t i = 0; i < 3; ++i) ids += ":" + HexUpper2(jedec[i]);
  filled.flash_ids = ids;
  lines.push_back("flash ids: " + ids +
                  (identity.jedec ? " (from the trace)"
                                  : " (from the trace; its JEDEC ID, not in the trace, the default's)"));
}

// A base register as the trace read it: the base its decoded bits hold, when a notebook
// can have it; else the line says why the default stays.
std::optional<uint32_t> FillBase(const std::string& name, const std::optional<uint32_t>& value,
                                 uint32_t mask, int digits, std::string (*refusal)(uint32_t),
                                 std::vector<std::string>& lines) {
  if (!value) {
    lines.push_back(NotInTrace(name));
    return std::nullopt;
  }
  const uint32_t base = *value & mask;
  const std::string why = *value == 0xFFFFFFFFu ? "nothing answered the read" : refusal(base);
  if (why.empty()) {
    lines.push_back(FromTrace(name, Hex(base, digits)));
    return base;
  }
  const std::string shown = *value == 0xFFFFFFFFu ? Hex(*value, 8) : Hex(base, digits);
  lines.push_back(name + ": default (the trace's " + shown + ": " + why + ")");
  return std::nullopt;
}

void FillBases(const TraceIdentity& identity, NewIdentityOptions& filled,
               std::vector<std::string>& lines) {
  constexpr const char* kNames[2] = {"ehci1", "ehci2"};
  std::vector<std::string> ehci_lines[2];
  for (size_t i = 0; i < 2; ++i)
    filled.ehci_base[i] = FillBase(std::string(kNames[i]) + " base", identity.ehci_bar0[i],
                                   0xFFFFFC00u, 8, &EhciBaseRefusal, ehci_lines[i]);
  // Two windows at one address cannot be: a traced base that is where the other window lies
  // (the other's from the trace, or its default) is not carried; of two such, the second.
  const Bases defaults;
  for (size_t i : {size_t{1}, size_t{0}}) {
    const size_t other = 1 - i;
    const uint32_t other_base = filled.ehci_base[other].value_or(defaults.ehci[other]);
    if (!filled.ehci_base[i] || *filled.ehci_base[i] != other_base) continue;
    ehci_lines[i] = {std::string(kNames[i]) + " base: default (the trace's " +
                     Hex(*filled.ehci_base[i], 8) + " is where " + kNames[other] +
                     "'s window lies)"};
    filled.ehci_base[i].reset();
  }
  for (const auto& line : ehci_lines) lines.insert(lines.end(), line.begin(), line.end());
  const auto pm = FillBase("pm base", identity.pmbase, 0xFF80u, 4, &PmBaseRefusal, lines);
  if (pm) filled.pm_base = static_cast<uint16_t>(*pm);
}

}  // namespace

std::vector<std::string> FillFromTrace(const TraceIdentity& identity,
                                       const NewIdentityOptions& given,
                                       NewIdentityOptions& filled) {
  filled = given;
  std::vector<std::string> lines;
  FillText("version", identity.version, given.version, filled.version, lines);
  FillText("project", identity.project, given.project, filled.project, lines);
  if (given.chip_byte) {
    lines.push_back(Given("chip byte", *given.chip_byte));
  } else if (identity.chip_byte) {
    filled.chip_byte = "0x" + Hex(*identity.chip_byte, 2);
    lines.push_back(FromTrace("chip byte", *filled.chip_byte));
  } else {
    lines.push_back(NotInTrace("chip byte"));
  }
  FillFlash(identity, given, filled, lines);
  if (given.superio_alt) {
    lines.push_back("configuration pair: 3322/3323 (given)");
  } else if (identity.superio_alt) {
    filled.superio_alt = *identity.superio_alt;
    lines.push_back(FromTrace("configuration pair", *identity.superio_alt ? "3322/3323" : "2e/2f"));
  } else {
    lines.push_back(NotInTrace("configuration pair"));
  }
  FillBases(identity, filled, lines);
  return lines;
}

}  // namespace sim
