/*
 * Turns a kestravo-sim command line into one action on a notebook directory or an image file.
 * RunSimCli binds the CLI11 options to local variables, parses, and hands the values to the Run
 * function of the command named, whose return value is the exit status. The commands carried out
 * here check their own options first, then take a NotebookLock where they touch an existing
 * notebook, and only then open it, so a bad command line never waits for a busy notebook. The lock
 * is a local of the Run function and is let go when that returns. Results go to the out stream,
 * problems and notes to err.
 */
#include "sim/tool/sim_cli.h"

#include <fcntl.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>

#include "common/text_page.h"
#include "sim/cp437.h"
#include "sim/image_writer.h"
#include "sim/notebook.h"
#include "sim/notebook_files.h"
#include "sim/notebook_lock.h"
#include "sim/profile.h"
#include "sim/tool/from_trace.h"
#include "sim/tool/screen_png.h"
#include "sim/tool/serve_root.h"
#include "sim/tool/trace_filter.h"

namespace sim {

namespace {

// The message in RunNew and the help of --project and --version spell out 16 themselves, so a
// change here has to be made there too.
constexpr size_t kIdentityMaxLength = 16;  // what the EC keeps for its project and version

// Returns the status so that a caller can report and leave in one statement. HoldNotebook and
// OpenNotebook drop it, and their callers return kSimCliFailed without a second message.
int Fail(std::ostream& err, const std::string& message) {
  err << "kestravo-sim: " << message << "\n";
  return kSimCliFailed;
}

// For what the user typed, as against what could not be done. Each use here comes before a
// notebook is locked or an output file written, so this status means that nothing was changed.
int BadUsage(std::ostream& err, const std::string& message) {
  err << "kestravo-sim: " << message << "\n";
  return kSimCliBadUsage;
}

// Gives 0 to 15, or -1 for any other character. Callers test for the negative value before they
// cast to unsigned, where -1 would become a huge digit.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "0xNN": one or two hex digits behind 0x.
bool ParseChipByte(const std::string& text, uint8_t& value) {
  // The length limit of 3 to 4 characters leaves one or two digits, so v cannot pass 0xFF and the
  // cast below loses nothing. For "0x4F" the loop makes 4, then 4 * 16 + 15 = 79.
  if (text.size() < 3 || text.size() > 4 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X'))
    return false;
  unsigned v = 0;
  for (size_t i = 2; i < text.size(); ++i) {
    const int digit = HexDigit(text[i]);
    if (digit < 0) return false;
    v = v * 16 + static_cast<unsigned>(digit);
  }
  // Written only once the whole text is accepted: a refused text leaves the caller's byte as it
  // was.
  value = static_cast<uint8_t>(v);
  return true;
}

// Two digits and the terminating NUL fill the three bytes exactly, as a uint8_t never needs more;
// 7 becomes "07", which keeps the columns of the attribute listing even.
std::string Hex2(uint8_t value) {
  char text[3];
  std::snprintf(text, sizeof text, "%02x", value);
  return text;
}

// Holds the notebook in dir for a command: shared to read it, alone to change it. A
// directory that is not there is left to the command's own opening to report.
bool HoldNotebook(NotebookLock& lock, const std::string& dir, NotebookLock::Mode mode,
                  int busy_wait_ms, std::ostream& err) {
  std::string error;
  switch (lock.Take(dir, mode, busy_wait_ms, &error)) {
    // With no directory nothing is held, yet the caller goes on: a reading command then fails at
    // its own opening, while RunNew proceeds to Notebook::Create.
    case NotebookLock::Result::kHeld:
    case NotebookLock::Result::kNoDirectory:
      return true;
    case NotebookLock::Result::kBusy:
    case NotebookLock::Result::kFailed:
      break;
  }
  Fail(err, error);
  return false;
}

// A null result has already been reported on err. The callers take the lock first, shared for
// read-only access and exclusive for read-write, and keep it while they use the notebook.
std::unique_ptr<Notebook> OpenNotebook(const std::string& dir, Notebook::Access access,
                                       std::ostream& err) {
  std::string error;
  // Inspecting a notebook is not a program run: a notebook that was shut down stays off.
  auto notebook = Notebook::Open(dir, /*power_on=*/false, &error, access);
  if (!notebook) Fail(err, error);
  return notebook;
}

// ---- new ----

struct NewArgs {
  std::string dir;
  // Taken from a default Profile, so the default that the help prints and the one a notebook gets
  // have a single source.
  std::string project = Profile{}.project;
  std::string version = Profile{}.version;
  // Empty means that the option was not given, and the Profile's own value stays. The same holds
  // for flash, flash_ids and from_trace.
  std::string chip_byte;
  bool trace = false;
  bool trace_all = false;
  bool force = false;
  std::string flash;
  std::string flash_ids;
  bool superio_alt = false;
  std::vector<std::string> faults;
  std::vector<std::string> absent;
  std::string from_trace;
  // Project and version start with a default text, so being empty cannot show that they were left
  // out. These flags, set after parsing, let a trace replace a default but not a typed value, even
  // one equal to the default.
  bool project_given = false;
  bool version_given = false;
};

// What the EC's identity texts may hold: what the profile keeps as it is and a DOS screen
// shows as typed.
bool PrintableAscii(const std::string& text) {
  // Bytes from 0x80 up fail whether char is signed or not: as negative values they fall below
  // 0x20, as positive ones they lie above 0x7E. An empty text passes.
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
}

// Faults that a preset's flash path never reaches, said when the notebook is made: on the
// EC path (sst, generic) the EC erases with its block-erase command and programs the part
// itself, so a fault of the chip erase or of the bridge's programming has no effect there.
void NoteUnreachedFaults(const Profile& profile, std::ostream& err) {
  // The notes are advice only: they go to err, the faults stay in the profile and the exit status
  // stays 0.
  const std::string& preset = profile.flash.preset;
  if (preset != "sst" && preset != "generic") return;
  if (profile.faults.never_blank)
    err << "kestravo-sim: note: never-blank has no effect with --flash " << preset
        << ": the EC erases by blocks; only a chip erase (the direct path, --flash direct) "
           "leaves the byte\n";
  if (profile.faults.bridge_glitch_after != 0)
    err << "kestravo-sim: note: bridge-glitch has no effect with --flash " << preset
        << ": the EC programs its flash itself; the bridge carries programming only on the "
           "direct path (--flash direct)\n";
}

// The identity the trace at args.from_trace shows, into profile where no option gave it;
// lines gets what says where each value came from.
int IdentityFromTrace(const NewArgs& args, Profile& profile, std::vector<std::string>& lines,
                      std::ostream& err) {
  // Runs after RunNew has put the options into the profile, and touches only fields that no option
  // set. A trace that cannot be read is a failure, while one that shows no identity is a usage
  // error.
  TraceIdentity identity;
  std::string error;
  if (!ReadTraceIdentity(args.from_trace, identity, &error)) return Fail(err, error);
  if (!identity.Usable())
    return BadUsage(err, "--from-trace '" + Printable(args.from_trace) +
                             "' shows no identity: no answer to the EC's 0x93, 0x92 or RD_EC "
                             "0xde, no flash IDs, no configuration pair");
  // Holds just what the user typed. The defaults of project and version must not get in here, or
  // they would count as given and keep the trace's values out.
  NewIdentityOptions given;
  if (args.project_given) given.project = args.project;
  if (args.version_given) given.version = args.version;
  if (!args.chip_byte.empty()) given.chip_byte = args.chip_byte;
  if (!args.flash.empty()) given.flash = args.flash;
  if (!args.flash_ids.empty()) given.flash_ids = args.flash_ids;
  // Set only when the flag is there. Its absence is not a choice of the standard pair, so the
  // trace may still decide.
  if (args.superio_alt) given.superio_alt = true;
  NewIdentityOptions filled;
  lines = FillFromTrace(identity, given, filled);
  // The trace's values are the EC's and the part's own answers, checked as they were read.
  if (!given.project && filled.project) profile.project = *filled.project;
  if (!given.version && filled.version) profile.version = *filled.version;
  if (!given.chip_byte && filled.chip_byte) (void)ParseChipByte(*filled.chip_byte, profile.chip_byte);
  // The preset and the raw IDs describe one part, so either option keeps out both of the trace's
  // values; mixing them could describe a part that is neither. The IDs are applied after the
  // preset.
  if (!given.flash && !given.flash_ids) {
    if (filled.flash) (void)ApplyFlashPreset(profile.flash, *filled.flash);
    if (filled.flash_ids) (void)ParseFlashIds(profile.flash, *filled.flash_ids);
  }
  if (!given.superio_alt && filled.superio_alt) profile.superio_alt = *filled.superio_alt;
  return kSimCliOk;
}

int RunNew(const NewArgs& args, int busy_wait_ms, std::ostream& out, std::ostream& err) {
  // Every option is checked before the directory is looked at.
  Profile profile;
  // Both texts go through the same checks, and comparing the address tells which option to name in
  // the message.
  for (const auto* text : {&args.project, &args.version}) {
    const std::string what = std::string(text == &args.project ? "--project" : "--version") +
                             " '" + Printable(*text) + "'";
    // Exactly 16 characters still pass. The size counts bytes, which equals characters for the
    // ASCII that the next check demands.
    if (text->size() > kIdentityMaxLength)
      return BadUsage(err, what + " is longer than 16 characters");
    if (!PrintableAscii(*text))
      return BadUsage(err, what + " holds a byte that is not printable ASCII");
    if (text->find('$') != std::string::npos)
      return BadUsage(err, what + " contains '$', which ends the EC's answer");
  }
  profile.project = args.project;
  profile.version = args.version;
  if (!args.chip_byte.empty() && !ParseChipByte(args.chip_byte, profile.chip_byte))
    return BadUsage(err, "--chip-byte '" + Printable(args.chip_byte) +
                             "' is not a hex byte like 0x42");
  // --trace-all alone is enough to turn tracing on; trace_all then adds that runs are kept one
  // after the other.
  profile.trace = args.trace || args.trace_all;
  profile.trace_all = args.trace_all;
  if (!args.flash.empty() && !ApplyFlashPreset(profile.flash, args.flash))
    return BadUsage(err, "--flash '" + Printable(args.flash) + "' is not sst, generic or direct");
  if (!args.flash_ids.empty() && !ParseFlashIds(profile.flash, args.flash_ids))
    return BadUsage(err, "--flash-ids '" + Printable(args.flash_ids) +
                             "' is not five hex bytes M:D:J1:J2:J3 like BF:48:BF:25:48");
  profile.superio_alt = args.superio_alt;
  // A notebook has at most one fault of each kind: a kind given twice would keep only the
  // last, so a repeat is a usage error.
  std::vector<std::string> kinds;
  for (const std::string& fault : args.faults) {
    std::string rule;
    // A rule that begins with "is " reads on as a sentence after the quoted fault, any other
    // follows a colon. rfind with position 0 looks at the start only, so it is a test for a
    // prefix.
    if (!ParseFault(profile.faults, fault, &rule))
      return BadUsage(err, "--fault '" + Printable(fault) + (rule.rfind("is ", 0) == 0 ? "' " : "': ") +
                               rule);
    // Kinds are compared, not whole texts, so verify-fail=1 and verify-fail=2 count as a repeat.
    // ParseFault has by then written the second value into the profile, which does no harm as the
    // profile is dropped on return.
    const std::string kind = FaultKind(fault);
    if (std::find(kinds.begin(), kinds.end(), kind) != kinds.end())
      return BadUsage(err, "--fault " + Printable(kind) +
                               " is given twice: a notebook has at most one fault of each kind");
    kinds.push_back(kind);
  }
  profile.absent.insert(args.absent.begin(), args.absent.end());
  std::vector<std::string> from_trace;
  if (!args.from_trace.empty()) {
    // The lines saying where values came from are kept back and printed only after Create has
    // succeeded, so a command that fails does not describe a notebook it did not make.
    const int status = IdentityFromTrace(args, profile, from_trace, err);
    if (status != kSimCliOk) return status;
  }

  // Replacing a notebook under a run would mix two notebooks in one run, and two commands
  // making a notebook in one directory would mix their files: a directory that is there is
  // held alone. Without --force an existing notebook is refused anyway, busy or not.
  NotebookLock lock;
  // The lock is declared outside this condition so that it lasts through Create below. A directory
  // that exists but holds no notebook is locked as well.
  if ((args.force || !Notebook::Exists(args.dir)) &&
      !HoldNotebook(lock, args.dir, NotebookLock::Mode::kExclusive, busy_wait_ms, err))
    return kSimCliFailed;
  std::string error;
  if (!Notebook::Create(args.dir, profile, args.force, &error)) return Fail(err, error);
  NoteUnreachedFaults(profile, err);
  for (const std::string& line : from_trace) out << line << "\n";
  return kSimCliOk;
}

// ---- trace ----

int RunTrace(const std::string& dir, bool clear, const TraceFilter& filter, bool expand,
             int busy_wait_ms,
             std::ostream& out,
             std::ostream& err) {
  // Works on the log file itself and never opens a Notebook, so no device state is loaded or
  // saved. Clearing changes the file and therefore needs the notebook alone.
  NotebookLock lock;
  if (!HoldNotebook(lock, dir, clear ? NotebookLock::Mode::kExclusive : NotebookLock::Mode::kShared,
                    busy_wait_ms, err))
    return kSimCliFailed;
  // FilePresence gets only this descriptor and a file name, so both checks concern the same
  // directory even if the path comes to name another one meanwhile.
  FileDescriptor dir_fd;
  std::string error;
  switch (OpenNotebookDir(dir, dir_fd, &error)) {
    case DirOpen::kFailed:
      return Fail(err, error);
    // HoldNotebook lets a missing directory pass, so this is where it gets reported.
    case DirOpen::kMissing:
    case DirOpen::kNotDirectory:
      return Fail(err, dir + ": no notebook there");
    case DirOpen::kOpened:
      break;
  }
  // Used in messages only; the file itself is reached through dir_fd.
  const std::string path = NotebookPath(dir) + "/trace.log";
  std::string reason;
  // The profile is what makes a directory a notebook. Without this check, an unrelated directory
  // would be told that its notebook keeps no trace. A check that itself fails is reported with its
  // reason, not taken as absence.
  switch (FilePresence(dir_fd.Get(), "profile.json", &reason)) {
    case Presence::kAbsent:
      return Fail(err, dir + ": no notebook there");
    case Presence::kUnknown:
      return Fail(err, NotebookPath(dir) + "/profile.json: " + reason);
    case Presence::kPresent:
      break;
  }
  const Presence trace = FilePresence(dir_fd.Get(), "trace.log", &reason);
  if (trace == Presence::kUnknown) return Fail(err, path + ": " + reason);
  if (clear) {
    // A notebook without a trace has nothing to clear.
    if (trace == Presence::kAbsent) return kSimCliOk;
    FileDescriptor fd(OpenNotebookFile(dir_fd.Get(), dir, "trace.log", O_WRONLY, &error));
    if (!fd.Valid()) return Fail(err, error);
    // Emptied in place, not removed: the file's presence is what tells below that a notebook keeps
    // a trace, so after a clear the command prints nothing instead of refusing.
    if (::ftruncate(fd.Get(), 0) != 0) return Fail(err, path + ": " + std::strerror(errno));
    return kSimCliOk;
  }
  if (trace == Presence::kAbsent)
    return Fail(err, dir + ": this notebook keeps no trace (make it with --trace)");
  FileDescriptor fd(OpenNotebookFile(dir_fd.Get(), dir, "trace.log", O_RDONLY, &error));
  if (!fd.Valid()) return Fail(err, error);
  std::vector<char> buffer(1 << 16);
  // Reads end at byte counts, not at line ends, so one object has to see all chunks in order to
  // join a line cut between two of them.
  TraceLineFilter lines(filter, expand);
  for (;;) {
    const ssize_t got = ::read(fd.Get(), buffer.data(), buffer.size());
    // A signal that interrupts the read is no error; the same read is tried again.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return Fail(err, path + ": " + std::strerror(errno));
    if (got == 0) break;
    // With nothing to select or expand, the bytes are passed on untouched, so the output equals
    // the file, including a last line without a newline.
    if (filter.Empty() && !expand) {
      out.write(buffer.data(), got);
    } else {
      lines.Feed(buffer.data(), static_cast<size_t>(got), out);
    }
  }
  // Has to follow the last chunk, when no further input can complete a line still pending. On the
  // plain copying path nothing was fed.
  lines.Finish(out);
  return kSimCliOk;
}

// ---- screen ----

int RunScreen(const std::string& dir, bool attributes, bool cursor, const std::string& png,
              int busy_wait_ms, std::ostream& out, std::ostream& err) {
  // A shared hold is enough because the page is only read; it keeps out a command that would
  // change the notebook meanwhile.
  NotebookLock lock;
  if (!HoldNotebook(lock, dir, NotebookLock::Mode::kShared, busy_wait_ms, err))
    return kSimCliFailed;
  auto notebook = OpenNotebook(dir, Notebook::Access::kReadOnly, err);
  if (!notebook) return kSimCliFailed;
  const TextPage& page = notebook->Page();
  // The picture replaces the text output altogether. The parser refuses --attributes and --cursor
  // beside --png, so neither is silently dropped here.
  if (!png.empty()) {
    std::string error;
    if (!WriteScreenPng(DrawScreen(page), png, &error)) return Fail(err, error);
    return kSimCliOk;
  }
  std::string text;
  for (int row = 0; row < TextPage::kRows; ++row) {
    // A character outside ASCII takes several bytes in UTF-8, so a line has 80 characters but not
    // always 80 bytes. Trailing blanks are kept, which keeps columns countable.
    for (int column = 0; column < TextPage::kColumns; ++column)
      text += Cp437ToUtf8(page.At(column, row).character);
    text += '\n';
  }
  if (attributes) {
    for (int row = 0; row < TextPage::kRows; ++row) {
      for (int column = 0; column < TextPage::kColumns; ++column) {
        // The space goes before each value but the first, so no line ends in one: 80 columns give
        // 80 * 2 + 79 = 239 characters.
        if (column > 0) text += ' ';
        text += Hex2(page.At(column, row).attribute);
      }
      text += '\n';
    }
  }
  if (cursor) {
    // The page counts cells from 0, the output from 1: column 0 in row 24 is shown as "cursor 1
    // 25".
    text += "cursor " + std::to_string(page.cursor_column + 1) + " " +
            std::to_string(page.cursor_row + 1) + " " + Hex2(page.cursor_start) + " " +
            Hex2(page.cursor_end) + (page.CursorHidden() ? " hidden" : "") + "\n";
  }
  out << text;
  return kSimCliOk;
}

// ---- keys ----

int RunKeys(const std::string& dir, const std::vector<std::string>& names, int busy_wait_ms,
            std::ostream& err) {
  // All names are translated before the notebook is locked, so one unknown name among several
  // queues none of them.
  std::vector<uint16_t> codes;
  for (const std::string& name : names) {
    uint16_t code = 0;
    if (!ParseKeyName(name, code))
      return BadUsage(err, "unknown key '" + name +
                               "' (y Y n N enter esc space, or 4 hex digits like 1579); "
                               "nothing queued");
    codes.push_back(code);
  }
  NotebookLock lock;
  if (!HoldNotebook(lock, dir, NotebookLock::Mode::kExclusive, busy_wait_ms, err))
    return kSimCliFailed;
  auto notebook = OpenNotebook(dir, Notebook::Access::kReadWrite, err);
  if (!notebook) return kSimCliFailed;
  // Appended behind keys still waiting from earlier commands, in command-line order.
  notebook->Keys().insert(notebook->Keys().end(), codes.begin(), codes.end());
  std::string error;
  // The keys are so far only in memory; saving, still under the exclusive lock, is what lets a
  // later run find them.
  if (!notebook->Save(&error)) return Fail(err, error);
  return kSimCliOk;
}

// ---- image ----

struct ImageArgs {
  std::string out;
  std::string version = kImageDefaultVersion;
  std::string project = DefaultImageProject();
  std::string chip = DefaultImageChip();
  // As in NewArgs, the texts start with defaults, so only these flags show which markers were
  // asked for.
  bool version_given = false;
  bool project_given = false;
  bool chip_given = false;
  uint32_t size = 65536;
  std::string fill = "random";
  // A constant, so two commands without --seed ask for the same random fill.
  uint64_t seed = 1;
};

int RunImage(const ImageArgs& args, std::ostream& err) {
  ImageRequest request;
  // No marker option at all makes a sample image with all three; once any is given, only
  // the given ones are written, so images lacking a marker can be made.
  const bool all = !args.version_given && !args.project_given && !args.chip_given;
  // With --chip alone, all is false and request.chip is the only one of the three set; with no
  // marker option, all three get their defaults.
  if (all || args.version_given) request.version = args.version;
  if (all || args.project_given) request.project = args.project;
  if (all || args.chip_given) request.chip = args.chip;
  request.size = args.size;
  request.seed = args.seed;
  if (!ParseImageFill(args.fill, request))
    return BadUsage(err, "--fill '" + args.fill + "' is not ff, random or 0xNN");
  std::vector<uint8_t> image;
  std::string error;
  // A request that cannot be built comes from the options and is a usage error; only the writing
  // of the finished image can fail with the other status. Nothing is written until the image is
  // complete.
  if (!BuildImage(request, image, nullptr, &error)) return BadUsage(err, error);
  if (!WriteBinaryFile(args.out, image.data(), image.size(), &error)) return Fail(err, error);
  return kSimCliOk;
}

// ---- state, flash ----

int RunState(const std::string& dir, int busy_wait_ms, std::ostream& out, std::ostream& err) {
  NotebookLock lock;
  if (!HoldNotebook(lock, dir, NotebookLock::Mode::kShared, busy_wait_ms, err))
    return kSimCliFailed;
  auto notebook = OpenNotebook(dir, Notebook::Access::kReadOnly, err);
  if (!notebook) return kSimCliFailed;
  // Texts from the profile may hold bytes that are not UTF-8; they are shown replaced.
  out << notebook->StateJson().dump(2, ' ', false, nlohmann::json::error_handler_t::replace)
      << "\n";
  return kSimCliOk;
}

int RunFlash(const std::string& dir, const std::string& path, int busy_wait_ms,
             std::ostream& err) {
  NotebookLock lock;
  if (!HoldNotebook(lock, dir, NotebookLock::Mode::kShared, busy_wait_ms, err))
    return kSimCliFailed;
  auto notebook = OpenNotebook(dir, Notebook::Access::kReadOnly, err);
  if (!notebook) return kSimCliFailed;
  std::string error;
  // Writes the full kSize bytes whatever has been programmed, so the file's length does not depend
  // on the contents.
  if (!WriteBinaryFile(path, notebook->Flash().Data(), FlashStorage::kSize, &error))
    return Fail(err, error);
  return kSimCliOk;
}

// Options that may be given more than once, each time with one value.
CLI::Option* Repeatable(CLI::Option* option) {
  // One value each time stops a list option from swallowing the words behind it: in "new --fault
  // never-blank DIR", DIR stays the directory. TakeAll then gathers the values of all repeats.
  return option->expected(1)->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
}

}  // namespace

// A code is the scan code in the high byte and the character in the low one: y is 0x15 * 256 +
// 0x79 = 0x1579. Names are case-sensitive, as y and Y type different characters.
bool ParseKeyName(const std::string& name, uint16_t& code) {
  static const std::pair<const char*, uint16_t> kNamed[] = {
      {"y", 0x1579},     {"Y", 0x1559},   {"n", 0x316E},     {"N", 0x314E},
      {"enter", 0x1C0D}, {"esc", 0x011B}, {"space", 0x3920},
  };
  for (const auto& [key, value] : kNamed) {
    if (name == key) {
      code = value;
      return true;
    }
  }
  // None of the names has four characters, so the two forms cannot clash. Four digits are required
  // in full, which bounds the value to 0xFFFF; "1C0D" gives the same code as "enter".
  if (name.size() != 4) return false;
  unsigned value = 0;
  for (char c : name) {
    const int digit = HexDigit(c);
    if (digit < 0) return false;
    // "1579" grows as 0x1, 0x15, 0x157, 0x1579.
    value = value * 16 + static_cast<unsigned>(digit);
  }
  code = static_cast<uint16_t>(value);
  return true;
}

int RunSimCli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  return RunSimCli(args, out, err, kNotebookBusyWaitMs);
}

namespace {

// What a command line that was not understood is told, with the help to read: the
// command's own when one was named, the program's otherwise.
std::string UsageProblem(CLI::App& app, const std::vector<std::string>& args,
                         const std::string& what) {
  std::string names;
  // With a filter CLI11 looks through all defined commands; without one it would list only those
  // parsed, which is of no use after a failed parse.
  for (const CLI::App* command : app.get_subcommands([](CLI::App*) { return true; }))
    names += (names.empty() ? "" : ", ") + command->get_name();
  // The first word without a dash counts as the command, so options put before it do not hide it.
  // An empty argument counts too and is reported as unknown.
  const auto named = std::find_if(args.begin(), args.end(),
                                  [](const std::string& arg) { return arg.empty() || arg[0] != '-'; });
  if (named == args.end()) return "no command given; the commands: " + names + " (see kestravo-sim --help)";
  CLI::App* command = nullptr;
  try {
    // CLI11 throws for a name it does not know; that is turned into a null pointer so the answer
    // can list the commands.
    command = app.get_subcommand(*named);
  } catch (const CLI::OptionNotFound&) {
    command = nullptr;
  }
  if (command == nullptr)
    return "unknown command \"" + *named + "\"; the commands: " + names + " (see kestravo-sim --help)";
  return what + " (see kestravo-sim " + command->get_name() + " --help)";
}

}  // namespace

int RunSimCli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
              int busy_wait_ms) {
  // A file-size limit is a storage condition like a full disk: a write past it is to fail
  // and be reported, not to end the command by signal.
  std::signal(SIGXFSZ, SIG_IGN);
  CLI::App app{
      "Makes and inspects the virtual notebooks kestravo and portmute run on, and "
      "writes EC firmware images.",
      "kestravo-sim"};
  // Exactly one command is wanted. A line without one makes parse throw, and the handler below
  // words the answer.
  app.require_subcommand(1);
  // Applies in front of a command name. The new and image commands have a --version of their own,
  // which takes a text.
  app.set_version_flag("--version", std::string("kestravo-sim ") + KESTRAVO_VERSION);
  app.footer(
      "Exit status: 0 done; 1 the command could not be done (a notebook missing, unusable or "
      "busy, a file that cannot be written); 2 the command line was not understood.");

  // The options store into these variables by reference, so they have to stay in scope through the
  // parse and the dispatch at the end.
  NewArgs new_args;
  CLI::App* cmd_new = app.add_subcommand("new", "Make a notebook in DIR.");
  cmd_new->add_option("DIR", new_args.dir, "Notebook directory")->required();
  cmd_new->add_option("--project", new_args.project, "Project name the EC reports (<= 16 chars)")
      ->capture_default_str();
  cmd_new
      ->add_option("--version", new_args.version, "Firmware version the EC reports (<= 16 chars)")
      ->capture_default_str();
  // The default is written by hand because the variable starts empty and the value comes from
  // Profile; the two have to be kept in step.
  cmd_new->add_option("--chip-byte", new_args.chip_byte, "EC chip byte, 0xNN (default 0x42)");
  cmd_new->add_flag("--trace", new_args.trace,
                    "Log every access to DIR/trace.log; each program run starts it anew");
  cmd_new->add_flag("--trace-all", new_args.trace_all,
                    "Log every access to DIR/trace.log, every run after the one before");
  cmd_new->add_flag("--force", new_args.force, "Replace a notebook already in DIR");
  CLI::Option* flash_opt =
      cmd_new->add_option("--flash", new_args.flash, "Flash part preset (default sst)")
          ->check(CLI::IsMember({"sst", "generic", "direct"}));
  cmd_new
      ->add_option("--flash-ids", new_args.flash_ids,
                   "Raw flash IDs M:D:J1:J2:J3 (hex): 0x90 maker, device; 0x9F JEDEC")
      ->excludes(flash_opt);
  cmd_new->add_flag("--superio-alt", new_args.superio_alt,
                    "Super-I/O configuration only at 0x3322/0x3323");
  // No check is attached here: ParseFault judges the values in RunNew, since several of them carry
  // numbers that a fixed list cannot cover.
  Repeatable(cmd_new->add_option(
      "--fault", new_args.faults,
      "ec-silent, ibf-stuck, kbc-silent, kbc-stuck, stuck-bit=ADDR[:BIT], verify-fail=N, "
      "never-blank, bridge-glitch=N:MS (repeatable)"));
  Repeatable(cmd_new->add_option("--absent", new_args.absent,
                                 "Leave out ehci1, ehci2, bus6 or lpc (repeatable)"))
      ->check(CLI::IsMember({"ehci1", "ehci2", "bus6", "lpc"}));
  cmd_new->add_option("--from-trace", new_args.from_trace,
                      "The identity a trace of either machine shows (the options given win); "
                      "where each value came from is printed");

  std::string trace_dir;
  bool trace_clear = false;
  bool trace_expand = false;
  std::string trace_ports, trace_ops;
  CLI::App* cmd_trace = app.add_subcommand("trace", "Print DIR/trace.log.");
  cmd_trace->add_option("DIR", trace_dir, "Notebook directory")->required();
  // Kept so that the filters and --expand can exclude it: they shape printed output, and a clear
  // prints none.
  CLI::Option* clear_opt = cmd_trace->add_flag("--clear", trace_clear, "Empty the trace instead");
  cmd_trace
      ->add_option("--ports", trace_ports,
                   "Only accesses to these ports: hex, comma-separated, ranges as cf8-cff")
      ->excludes(clear_opt);
  cmd_trace
      ->add_option("--ops", trace_ops,
                   "Only these operations: in8 ... out32 (in, out: every width), mr8, mw8, "
                   "int10, int16, begin, exec, exit, note")
      ->excludes(clear_opt);
  cmd_trace
      ->add_flag("--expand", trace_expand,
                 "Write each line of folded reads (\"... +COUNT\") as its reads again")
      ->excludes(clear_opt);

  std::string screen_dir;
  bool screen_attributes = false;
  bool screen_cursor = false;
  std::string screen_png;
  CLI::App* cmd_screen = app.add_subcommand(
      "screen", "Print the text page: 25 lines of 80 characters, CP437 shown as UTF-8.");
  cmd_screen->add_option("DIR", screen_dir, "Notebook directory")->required();
  cmd_screen->add_flag("--attributes", screen_attributes,
                       "Then 25 lines of 80 hex attributes, one space apart");
  cmd_screen->add_flag("--cursor", screen_cursor,
                       "Then 'cursor COLUMN ROW START END [hidden]': 1-based position, "
                       "scan lines in hex");
  cmd_screen
      ->add_option("--png", screen_png,
                   "Instead, write FILE: the page as a VGA shows it, 720 x 400 pixels")
      ->excludes("--attributes")
      ->excludes("--cursor");

  std::string keys_dir;
  std::vector<std::string> key_names;
  CLI::App* cmd_keys = app.add_subcommand("keys", "Queue keystrokes for the BIOS keyboard.");
  cmd_keys->add_option("DIR", keys_dir, "Notebook directory")->required();
  // A positional bound to a vector takes all remaining words, so one command can queue several
  // keys.
  cmd_keys
      ->add_option("KEY", key_names,
                   "y Y n N enter esc space, or 4 hex digits: scan code x 256 + character")
      ->required();

  ImageArgs image_args;
  CLI::App* cmd_image =
      app.add_subcommand("image", "Write an EC firmware image with identity markers.");
  cmd_image->footer(
      "Markers: \"VER:\" version '$', \"PRJ:\" project '$', \"QV63\" chip, in this order\n"
      "64 bytes apart from offset 0x100 (from 0, or back to back, in smaller images).\n"
      "Without --version, --project and --chip all three are written with their defaults\n"
      "(an image the default notebook takes without a prompt); with any of them, only\n"
      "the markers given. Random fill never forms an extra marker.");
  cmd_image->add_option("OUT", image_args.out, "Image file to write")->required();
  CLI::Option* version_opt =
      cmd_image->add_option("--version", image_args.version, "Version text (<= 30 chars)")
          ->capture_default_str();
  CLI::Option* project_opt =
      cmd_image->add_option("--project", image_args.project, "Project text (<= 16 chars)")
          ->capture_default_str();
  CLI::Option* chip_opt =
      cmd_image->add_option("--chip", image_args.chip, "The 2 characters after QV63")
          ->capture_default_str();
  cmd_image->add_option("--size", image_args.size, "Image size in bytes (1 to 16 MiB)")
      ->capture_default_str()
      ->check(CLI::Range(1u, kImageMaxSize));
  cmd_image->add_option("--fill", image_args.fill, "ff, random or 0xNN")->capture_default_str();
  cmd_image->add_option("--seed", image_args.seed, "Seed of the random fill")
      ->capture_default_str();

  std::string state_dir;
  CLI::App* cmd_state = app.add_subcommand("state", "Print the device state as JSON.");
  cmd_state->add_option("DIR", state_dir, "Notebook directory")->required();

  std::string flash_dir;
  std::string flash_out;
  CLI::App* cmd_flash = app.add_subcommand("flash", "Write the 64 KB flash contents to OUT.");
  cmd_flash->add_option("DIR", flash_dir, "Notebook directory")->required();
  cmd_flash->add_option("OUT", flash_out, "File to write")->required();

  std::string serve_dir, serve_mount;
  std::vector<std::string> serve_failing;
  CLI::App* cmd_serve = app.add_subcommand(
      "serve-root", "Mount at MOUNTPOINT a system root served live from DIR's devices (FUSE).");
  cmd_serve->add_option("DIR", serve_dir, "Notebook directory")->required();
  cmd_serve->add_option("MOUNTPOINT", serve_mount, "Empty directory to mount the root at")
      ->required();
  // The check uses kServedGates itself, while the help text repeats the names by hand; a new gate
  // needs both.
  Repeatable(cmd_serve->add_option("--fail", serve_failing,
                                   "Make a gate fail: rights, lockdown, battery, i8042, acpi-ec "
                                   "(repeatable)"))
      ->check(CLI::IsMember(std::vector<std::string>(std::begin(kServedGates), std::end(kServedGates))));
  std::string serve_pass_through;
  // A root of dev/port alone has no gate files, so there would be nothing for --fail to act on.
  cmd_serve
      ->add_option("--pass-through", serve_pass_through,
                   "Serve dev/port alone: the notebook's ports to its devices, every other "
                   "port to PORTFILE (the machine's /dev/port)")
      ->option_text("PORTFILE")
      ->excludes("--fail");
  cmd_serve->footer(
      "With --pass-through the notebook's ports are the EC's 0x62 and 0x66, the super-I/O's\n"
      "configuration pair 0x2E-0x2F (0x3322-0x3323 on a notebook made with --superio-alt)\n"
      "and the SPI bridge's five registers where the configuration maps them (0x3F0-0x3F4\n"
      "as kestravo maps them). On a port device, four bytes at a doubleword boundary are\n"
      "one doubleword cycle (SMI_EN takes no other). The machine's own /proc and /sys stand\n"
      "beside the port, and its chipset decodes and switches off legacy USB: while it\n"
      "serves, the notebook's LPC bridge forwards every range and its legacy-USB SMI is off,\n"
      "both put back at the end.");

  // CLI11 takes the arguments last first.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::ParseError& e) {
    // CLI11 reports --help and --version as exceptions too, with exit code 0. They are printed to
    // out and count as success; any other parse error becomes the usage status in place of CLI11's
    // own code.
    if (e.get_exit_code() == 0) return app.exit(e, out, err);  // --help
    return BadUsage(err, UsageProblem(app, args, e.what()));
  }

  if (cmd_new->parsed()) {
    // The counts exist only after the parse, so the flags are filled in here and not where the
    // options are declared.
    new_args.project_given = cmd_new->count("--project") > 0;
    new_args.version_given = cmd_new->count("--version") > 0;
    return RunNew(new_args, busy_wait_ms, out, err);
  }
  if (cmd_trace->parsed()) {
    TraceFilter filter;
    std::string error;
    // Presence is judged by count, not by text, so an empty --ports goes to the parser instead of
    // passing for no filter. Both options fill the same filter, before any lock is taken.
    if ((cmd_trace->count("--ports") > 0 && !ParseTracePorts(trace_ports, filter, &error)) ||
        (cmd_trace->count("--ops") > 0 && !ParseTraceOps(trace_ops, filter, &error)))
      return BadUsage(err, error + " (see kestravo-sim trace --help)");
    return RunTrace(trace_dir, trace_clear, filter, trace_expand, busy_wait_ms, out, err);
  }
  if (cmd_screen->parsed())
    return RunScreen(screen_dir, screen_attributes, screen_cursor, screen_png, busy_wait_ms,
                     out, err);
  if (cmd_keys->parsed()) return RunKeys(keys_dir, key_names, busy_wait_ms, err);
  if (cmd_image->parsed()) {
    image_args.version_given = version_opt->count() > 0;
    image_args.project_given = project_opt->count() > 0;
    image_args.chip_given = chip_opt->count() > 0;
    return RunImage(image_args, err);
  }
  if (cmd_state->parsed()) return RunState(state_dir, busy_wait_ms, out, err);
  if (cmd_flash->parsed()) return RunFlash(flash_dir, flash_out, busy_wait_ms, err);
  // Has to come before the plain serve-root case, whose condition is true here as well and would
  // ignore the port file.
  if (cmd_serve->parsed() && cmd_serve->count("--pass-through") > 0)
    return RunServeRootPassThrough(serve_dir, serve_mount, serve_pass_through, busy_wait_ms,
                                   out, err);
  // The list becomes a set, so a gate named twice counts once.
  if (cmd_serve->parsed())
    return RunServeRoot(serve_dir, serve_mount, {serve_failing.begin(), serve_failing.end()},
                        busy_wait_ms, out, err);
  // The parse has already thrown when no command was given, so this is a fallback; the empty
  // argument list makes UsageProblem answer that no command was given.
  return BadUsage(err, UsageProblem(app, {}, ""));
}

}  // namespace sim
