#pragma once
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/text_page.h"
#include "sim/bus.h"
#include "sim/flash_storage.h"
#include "sim/notebook_files.h"
#include "sim/pci_host.h"
#include "sim/profile.h"
#include "sim/stateful.h"
#include "sim/virtual_clock.h"
#include "tracing/trace.h"
#include "tracing/traced_io.h"

namespace sim {

class Notebook;
class LpcBridge;
class SpiFlashPart;
class SuperIo;
class EcDevice;
class Kbc8042;
class Pic8259;
class EhciController;
class Bus6Function;
class PmIoBlock;
class LegacyUsbEmulation;

// The virtual notebook: its buses, clock, trace, text page, key queue and devices. A test
// builds one in memory; the programs open one from its directory, where it lives as
//   profile.json  what `kestravo-sim new` decided (identity, flash part, faults)
//   state.json    device registers, text page, key queue, virtual clock, power state
//   flash.bin     the flash contents, written through as the part is programmed
//   trace.log     the trace, on a notebook made with --trace
// Its files are opened relative to the directory, opened once, and never through a link.
// profile.json is written last when a notebook is made: a directory without it holds no
// notebook, whatever else is there.
// The notebook builds every device with the peers and services it uses, and is the one
// place that wires them; it is the power latch the EC's final command switches off.
class Notebook : private PowerLatch {
 public:
  explicit Notebook(const Profile& profile);  // in memory: nothing is saved
  ~Notebook() override;
  Notebook(const Notebook&) = delete;
  Notebook& operator=(const Notebook&) = delete;

  // Makes a new notebook in dir (refused over an existing one unless force). A directory
  // that is there without a notebook gets the notebook's files. An existing notebook is
  // replaced only once the new one is complete: it is made in a directory beside dir and
  // put in dir's place by a rename, so that dir holds the old notebook or the new one,
  // never a part of either.
  static std::unique_ptr<Notebook> Create(const std::string& dir, const Profile& profile,
                                          bool force, std::string* error);
  // The same over the directory dir that is open on existing (opened by OpenNotebookDir,
  // perhaps locked through it): its files are made through the descriptor when it holds
  // no notebook yet.
  static std::unique_ptr<Notebook> Create(FileDescriptor existing, const std::string& dir,
                                          const Profile& profile, bool force, std::string* error);
  // Opens the notebook in dir. For a program run (power_on), a notebook that was shut down
  // comes up with its registers at their power-on values; the flash keeps its contents.
  // kReadOnly writes nothing: no flash.bin is made, the trace is not opened, Save refuses.
  enum class Access { kReadWrite, kReadOnly };
  static std::unique_ptr<Notebook> Open(const std::string& dir, bool power_on,
                                        std::string* error, Access access = Access::kReadWrite);
  // The same on the directory dir that is open on dir_fd (opened by OpenNotebookDir,
  // perhaps locked through it): every file is read through the descriptor.
  static std::unique_ptr<Notebook> Open(FileDescriptor dir_fd, const std::string& dir,
                                        bool power_on, std::string* error,
                                        Access access = Access::kReadWrite);
  static bool Exists(const std::string& dir);
  // Whether the directory open on dir_fd holds a notebook.
  static bool Exists(int dir_fd);

  // Writes state.json (and flushes the trace). A memory notebook has nothing to save. False
  // too when cells the flash part changed did not reach flash.bin: state.json is then left
  // as it was, beside a flash file left as a flash cut off at the page that failed. A
  // hand-off (the state a child run takes, or hands back, at once) is not synced to disk.
  [[nodiscard]] bool Save(std::string* error, Durability durability = Durability::kDurable);
  // Reads back what another program saved meanwhile (the child run).
  bool Reload(std::string* error);
  const std::string& Dir() const { return dir_; }

  // The buses as the programs see them: every access traced when the trace is on. Taken
  // while the trace is closed they are the bus itself, with no forwarding on the way; the
  // programs take them after the trace of their run is opened.
  PortIo& Io() { return trace_.Enabled() ? static_cast<PortIo&>(traced_) : bus_; }
  PhysMem& Mem() { return trace_.Enabled() ? static_cast<PhysMem&>(traced_) : bus_; }
  Bus& RawBus() { return bus_; }
  VirtualClock& Clock() { return clock_; }
  tracing::Trace& GetTrace() { return trace_; }
  TextPage& Page() { return page_; }
  std::deque<uint16_t>& Keys() { return keys_; }
  const Profile& GetProfile() const { return profile_; }
  FlashStorage& Flash() { return flash_; }
  PciHost& Pci() { return pci_; }

  bool PoweredOff() const { return powered_off_; }
  void SetPoweredOff(bool off) { powered_off_ = off; }
  // Every device register back to its power-on value.
  void PowerOn();

  // The device state as `kestravo-sim state` prints it.
  nlohmann::json StateJson() const;

  LpcBridge& Lpc() { return *lpc_; }
  SpiFlashPart& FlashPart() { return *flash_part_; }
  SuperIo& SuperIoChip() { return *super_io_; }
  EcDevice& Ec() { return *ec_; }
  Kbc8042& Kbc() { return *kbc_; }
  Pic8259& Pic() { return *pic_; }
  EhciController& Ehci(int index) { return index == 0 ? *ehci1_ : *ehci2_; }
  Bus6Function& Bus6() { return *bus6_; }
  PmIoBlock& Pm() { return *pm_; }
  LegacyUsbEmulation& LegacyUsb() { return *legacy_usb_; }

 private:
  void SwitchOff() override { powered_off_ = true; }
  nlohmann::json SaveJson() const;
  // A load that refuses the state puts back the one before when fall_back; a notebook
  // being opened is given up instead, and has nothing to put back.
  bool LoadJson(const nlohmann::json& state, std::string* error, bool fall_back = true);
  // The state a load falls back on when it refuses what it reads: the one last saved for
  // a hand-off while nothing has run since (the notebook is then just that state), else
  // the state made afresh.
  nlohmann::json StateToFallBackOn();
  bool ReadStateFile(std::string* error, bool fall_back = true);
  // The files of a new notebook in dir_fd_, profile.json last.
  [[nodiscard]] bool WriteNewFiles(std::string* error);
  // Whether the profile's texts can be a notebook's (a line to *error for path if not).
  static bool PrintableTexts(const std::string& path, const Profile& profile, std::string* error);
  // Makes the notebook in a directory beside path and renames it to path: over the
  // notebook there when replace, else where nothing is.
  static std::unique_ptr<Notebook> CreateBeside(const std::string& dir, const Profile& profile,
                                                bool replace, std::string* error);

  Profile profile_;
  // What the last hand-off saved, with the bus's cycles and the time it was saved at.
  nlohmann::json handed_off_;
  uint64_t handed_off_accesses_ = 0;
  uint64_t handed_off_us_ = 0;
  std::string dir_;
  FileDescriptor dir_fd_;
  bool read_only_ = false;
  VirtualClock clock_;
  tracing::Trace trace_;
  Bus bus_;
  tracing::TracedIo<Bus, Bus> traced_;
  PciHost pci_;
  Mapping pci_mapping_;
  FlashStorage flash_;
  TextPage page_;
  std::deque<uint16_t> keys_;
  bool powered_off_ = false;

  std::unique_ptr<LpcBridge> lpc_;
  std::unique_ptr<SpiFlashPart> flash_part_;
  std::unique_ptr<SuperIo> super_io_;
  std::unique_ptr<EcDevice> ec_;
  std::unique_ptr<Kbc8042> kbc_;
  std::unique_ptr<Pic8259> pic_;
  std::unique_ptr<EhciController> ehci1_;
  std::unique_ptr<EhciController> ehci2_;
  std::unique_ptr<Bus6Function> bus6_;
  std::unique_ptr<PmIoBlock> pm_;
  std::unique_ptr<LegacyUsbEmulation> legacy_usb_;
  std::vector<Stateful*> devices_;
};

}  // namespace sim
