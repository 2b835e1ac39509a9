#pragma once
#include <memory>
#include <string>

#include "platform/backend.h"
#include "platform/machine_choice.h"
#include "platform/sim_services.h"
#include "sim/notebook.h"
#include "sim/notebook_lock.h"

namespace platform {

// The virtual notebook in its directory, held by its lock for the whole run; the child
// holds it through the lock's descriptor, which its parent hands down.
class NotebookBackend : public Backend {
 public:
  // Opens (or, for the default notebook, first makes) the notebook. Nothing and a one-line
  // reason when it cannot be had, or when another run still holds it after busy_wait_ms.
  static std::unique_ptr<NotebookBackend> Open(const MachineChoice& machine, bool child,
                                               int busy_wait_ms, std::string* error);

  PortIo& Io() override { return notebook_->Io(); }
  PhysMem& Mem() override { return notebook_->Mem(); }
  ::Delay& Delay() override { return delay_; }
  TextPage& Page() override { return notebook_->Page(); }
  tracing::Trace& GetTrace() override { return notebook_->GetTrace(); }
  std::deque<uint16_t>* KeyQueue() override { return &notebook_->Keys(); }
  bool VirtualTime() const override { return true; }
  void SetTick(uint64_t interval_us, std::function<void(uint64_t now_us)> tick) override;
  bool Save(std::string* error) override {
    last_save_failed_ = !notebook_->Save(error);
    return !last_save_failed_;
  }
  bool SaveForHandOff(std::string* error) override {
    last_save_failed_ = !notebook_->Save(error, sim::Durability::kHandOff);
    return !last_save_failed_;
  }
  bool Reload(std::string* error) override { return notebook_->Reload(error); }
  std::vector<std::string> ChildEnvironment() override;
  std::vector<int> ChildDescriptors() override {
    return lock_.Held() ? std::vector<int>{lock_.Fd()} : std::vector<int>{};
  }
  std::vector<std::string> ChildArguments() override { return {}; }
  void Release() override { lock_.Release(); }

  sim::Notebook& Notebook() { return *notebook_; }
  // The last save did not reach the notebook's directory: what the run did is not kept.
  bool LastSaveFailed() const { return last_save_failed_; }

 private:
  NotebookBackend(std::unique_ptr<sim::Notebook> notebook, sim::NotebookLock lock)
      : notebook_(std::move(notebook)), delay_(*notebook_), lock_(std::move(lock)) {}

  std::unique_ptr<sim::Notebook> notebook_;
  SimDelay delay_;
  sim::NotebookLock lock_;
  bool last_save_failed_ = false;
};

}  // namespace platform
