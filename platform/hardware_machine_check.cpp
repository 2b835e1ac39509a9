/*
 * Decides from sysfs identities and status port reads whether a run may go on with this machine.
 * CheckExpectedFunctions tests each function for presence, then identity, then BAR0, and stops at
 * the first problem. Only a required function that fails one of the first two sets the refusal.
 * Usable and Findings work on the stored results and read no hardware, while CheckPresentPorts is
 * a separate test that needs port access.
 */
#include "platform/hardware_machine_check.h"

#include <algorithm>
#include <string_view>

namespace platform {

namespace {

constexpr const char* kNotTheNotebook = "this machine is not the notebook the tool is for";

// "00:1d.0", as the messages name a function.
std::string ShortName(const PciFunction& function) { return PciFunctionName(function).substr(5); }

// "the first EHCI controller" -> "first EHCI controller", for "no ... answers there".
std::string_view WithoutArticle(std::string_view what) {
  if (what.starts_with("the ")) what.remove_prefix(4);
  return what;
}

// Why a mapped function's BAR0 cannot be mapped; empty when it can.
std::string Bar0Problem(const PciFunctionIdentity& found) {
  switch (found.bar0_kind) {
    case BarKind::kMemory32: return {};
    case BarKind::kMemory64: return "its BAR0 is a 64-bit window";
    case BarKind::kUnassigned: return "its BAR0 has no address";
    case BarKind::kIo: return "its BAR0 is an I/O range, not a memory window";
    case BarKind::kOther: return "its BAR0 is not a 32-bit memory window";
  }
  // Reached only by a value that matches no case above, which then counts as not mappable.
  return "its BAR0 is not a 32-bit memory window";
}

}  // namespace

MachineCheck CheckExpectedFunctions(const HardwareRoot& root,
                                    const std::vector<ExpectedFunction>& expected,
                                    const std::vector<PciFunction>& mapped) {
  MachineCheck check;
  for (const ExpectedFunction& wanted : expected) {
    FunctionCheck function{wanted, ReadPciFunctionIdentity(root, wanted.function), false, {}};
    const std::string name = ShortName(wanted.function);
    const std::string what = wanted.what != nullptr ? wanted.what : "the function expected";
    std::string problem;
    if (!function.found.present)
      problem = "nothing answers at " + name + ", where " + what + " should be";
    else if (!IsExpected(function.found, wanted))
      problem = name + " is " + PciIdentityText(function.found) + ", not " + what;
    // Stands before the BAR0 test, so a BAR0 problem makes a function unusable without refusing
    // the run. The first refusal is kept, but the loop goes on so that each expected function gets
    // its entry.
    if (!problem.empty() && wanted.required && check.refusal.empty())
      check.refusal = problem + "; " + kNotTheNotebook;
    // BAR0 matters only for a function whose window is mapped; the others are usable on identity
    // alone.
    if (problem.empty() &&
        std::find(mapped.begin(), mapped.end(), wanted.function) != mapped.end()) {
      const std::string bar = Bar0Problem(function.found);
      if (!bar.empty()) problem = name + " is " + what + ", but " + bar;
    }
    function.usable = problem.empty();
    if (!problem.empty()) function.finding = problem + ": it is left alone";
    check.functions.push_back(std::move(function));
  }
  return check;
}

bool MachineCheck::Usable(const PciFunction& function) const {
  // One failing entry is enough: a function listed twice is usable only if both entries passed.
  for (const FunctionCheck& check : functions)
    if (check.expected.function == function && !check.usable) return false;
  return true;
}

std::vector<std::string> MachineCheck::Findings() const {
  std::vector<std::string> findings;
  for (const FunctionCheck& check : functions)
    if (!check.finding.empty() && !check.expected.required) findings.push_back(check.finding);
  return findings;
}

HardwareRefusal CheckPresentPorts(PortIo& ports, const std::vector<PresentPort>& present) {
  for (const PresentPort& port : present) {
    // An undriven bus reads as all ones, so a single clear bit, such as 0xFE, counts as an answer.
    if (ports.In8(port.port) != 0xFF) continue;
    const std::string what = port.what != nullptr ? std::string(WithoutArticle(port.what)) : "device";
    return {HardwareRefusalKind::kSilentDevice,
            "port " + PortText(port.port) + " reads 0xFF: no " + what + " answers there; " +
                kNotTheNotebook,
            port.port};
  }
  // The default refusal has kind kNone, so an empty list also passes.
  return {};
}

}  // namespace platform
