#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "common/bios_video.h"
#include "common/delay.h"
#include "common/phys_mem.h"
#include "common/port_io.h"
#include "common/text_page.h"
#include "platform/hardware_wait_bound.h"
#include "tracing/trace.h"

namespace platform {

// What a program runs on: the virtual notebook, or the real machine under Linux. A session
// takes everything machine-specific from here; the programs see only the interfaces.
class Backend {
 public:
  virtual ~Backend() = default;

  virtual PortIo& Io() = 0;
  virtual PhysMem& Mem() = 0;
  virtual ::Delay& Delay() = 0;
  virtual TextPage& Page() = 0;
  virtual tracing::Trace& GetTrace() = 0;
  // Keys queued before the run (the notebook's); nullptr when the machine has none.
  virtual std::deque<uint16_t>* KeyQueue() = 0;
  // Time is the notebook's virtual time, which a watched run is paced to. Otherwise this is
  // the real machine, under a running Linux.
  virtual bool VirtualTime() const = 0;
  // Calls tick with the machine's time at least every interval_us of it while the program
  // runs (on the notebook at the end of its clock's advances, on the machine at its port
  // accesses and waits), so that the session can look at signals and the screen.
  virtual void SetTick(uint64_t interval_us, std::function<void(uint64_t now_us)> tick) = 0;
  // Before the child runs and at the end: keeps what the child or a later run must see.
  [[nodiscard]] virtual bool Save(std::string* error) = 0;
  // A save that another process of this run takes over at once (the child's start and its
  // end): as Save, but it need not survive the machine's power going, since the run saves
  // again at its end.
  [[nodiscard]] virtual bool SaveForHandOff(std::string* error) { return Save(error); }
  // After the child ran: takes over what it changed.
  [[nodiscard]] virtual bool Reload(std::string* error) = 0;
  // Environment entries and arguments that put the child on the same machine.
  virtual std::vector<std::string> ChildEnvironment() = 0;
  virtual std::vector<std::string> ChildArguments() = 0;
  // Descriptors the child inherits (the machine's lock).
  virtual std::vector<int> ChildDescriptors() { return {}; }
  // The end of the run: lets go of the machine (its lock) after the last save.
  virtual void Release() = 0;
  // Puts back, once, what the machine keeps for the end of the run (on the real machine the
  // legacy state the running kernel owns, and every put-back registered with the backend);
  // Release does it too, unless it was done. Before a power-off it is done first, since
  // nothing runs after the command that switches the machine off.
  virtual void PutBackKept() {}
  // Is given every port access the program makes, after it (the real machine; the
  // notebook's devices are the simulator's and never stick).
  virtual void SetPortWatch(std::function<void(const PortAccess&)> /*watch*/) {}
};

}  // namespace platform
