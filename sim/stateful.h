#pragma once
#include <string>

#include <nlohmann/json.hpp>

namespace sim {

// A device whose registers persist in the notebook between runs.
class Stateful {
 public:
  virtual ~Stateful() = default;
  // The key of this device in state.json and in `kestravo-sim state`.
  virtual const char* StateName() const = 0;
  virtual nlohmann::json SaveState() const = 0;
  // Restores what SaveState gave; missing keys keep their power-on values. Every value is
  // checked for its type and for the range the device can hold: the first one that is not
  // gives false, with the field's path inside the state and what was expected in *error
  // ("host.ibf: expected true or false, found \"yes\""). A device that refuses a state may
  // have taken a part of it; the notebook then puts its whole state back.
  [[nodiscard]] virtual bool LoadState(const nlohmann::json& state, std::string* error) = 0;
  // The same for a state this program saved, which needs no reason for a refusal. A
  // device class brings it in with `using Stateful::LoadState;`.
  bool LoadState(const nlohmann::json& state) { return LoadState(state, nullptr); }
  // Registers at their power-on values (after a shutdown, or a new notebook).
  virtual void PowerOn() = 0;
};

}  // namespace sim
