#pragma once
#include <algorithm>
#include <vector>

// Something a run changed on the machine that must be put back on every way out of the
// run: an interrupt mask, the keyboard's scanning, the 8042's interface, the cursor. The
// run closes its guards at their phases; when a signal ends the run before that, the gate
// has every guard still enlisted put back, the latest first, before the program exits.
class RunGuard {
 public:
  // Puts back what the guard holds, without the steps of a normal ending that only a
  // finished run takes (the pause, the EC's final command). Called at most once.
  virtual void Restore() = 0;

 protected:
  ~RunGuard() = default;
};

// SIGINT, SIGTERM, SIGHUP and SIGQUIT as a run sees them. Outside a held window a signal ends the
// program promptly with the terminal restored; inside one (while the EC is in flash-update
// mode, where stopping would leave the notebook without keyboard or power control) it is
// only recorded, and the run ends itself through its common ending.
class SignalGate {
 public:
  // What the EC's flash is going through while a window is held: the line a held signal
  // is answered with names it.
  enum class HeldWork { kWriting, kReading };

  virtual ~SignalGate() = default;
  virtual void Hold(HeldWork work) = 0;
  virtual void Release() = 0;
  // A signal arrived while held.
  virtual bool Pending() const = 0;

  void Enlist(RunGuard& guard) { guards_.push_back(&guard); }
  void Discharge(RunGuard& guard) { std::erase(guards_, &guard); }
  // Puts back every enlisted guard, the latest first, and forgets them: the run is being
  // ended by a signal.
  void RestoreEnlisted() {
    while (!guards_.empty()) {
      RunGuard* guard = guards_.back();
      guards_.pop_back();
      guard->Restore();
    }
  }
  bool AnyEnlisted() const { return !guards_.empty(); }

 private:
  std::vector<RunGuard*> guards_;
};

// A gate for runs that nothing interrupts (tests).
class NoSignals : public SignalGate {
 public:
  void Hold(HeldWork /*work*/) override {}
  void Release() override {}
  bool Pending() const override { return false; }
};
