#pragma once

// SIGINT, SIGTERM and SIGHUP as a run sees them. Outside a held window a signal ends the
// program promptly with the terminal restored; inside one (while the EC is in flash-update
// mode, where stopping would leave the notebook without keyboard or power control) it is
// only recorded, and the run ends itself through its common ending.
class SignalGate {
 public:
  virtual ~SignalGate() = default;
  virtual void Hold() = 0;
  virtual void Release() = 0;
  // A signal arrived while held.
  virtual bool Pending() const = 0;
};

// A gate for runs that nothing interrupts (tests).
class NoSignals : public SignalGate {
 public:
  void Hold() override {}
  void Release() override {}
  bool Pending() const override { return false; }
};
