#pragma once
#include <nlohmann/json.hpp>

namespace sim {

// A device whose registers persist in the notebook between runs.
class Stateful {
 public:
  virtual ~Stateful() = default;
  // The key of this device in state.json and in `kestravo-sim state`.
  virtual const char* StateName() const = 0;
  virtual nlohmann::json SaveState() const = 0;
  // Restores what SaveState gave; missing keys keep their power-on values.
  virtual void LoadState(const nlohmann::json& state) = 0;
  // Registers at their power-on values (after a shutdown, or a new notebook).
  virtual void PowerOn() = 0;
};

}  // namespace sim
