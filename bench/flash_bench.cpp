// The cost of a complete flash of a 64 KB image on each flash preset of the virtual
// notebook: port and memory accesses, the virtual time the run would take on the machine
// (1 us an access plus the run's fixed delays), the part of it spent flashing (from the
// first EC flash-update entry to the last exit), the wall time of the unpaced run, and the
// peak heap the run holds. The whole run is measured: usage check, identity, prompts,
// preparation, the child, erase, program, verify and the common ending.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "common/text_screen.h"
#include "flash/driver.h"
#include "flash/machine.h"
#include "common/signal_gate.h"
#include "platform/host_dos.h"
#include "platform/bios_services.h"
#include "platform/sim_services.h"
#include "sim/image_writer.h"
#include "sim/notebook.h"
#include "sim/profile.h"
#include "usb_legacy/portmute.h"

namespace {

// Heap bytes in use and their peak, counted by replacing the global allocator.
std::atomic<size_t> heap_in_use{0};
std::atomic<size_t> heap_peak{0};

void NoteAllocation(size_t bytes) {
  size_t now = heap_in_use += bytes;
  size_t peak = heap_peak.load();
  while (now > peak && !heap_peak.compare_exchange_weak(peak, now)) {
  }
}

// Watches the EC command port for the flash-update window.
class FlashWindow : public PortIo {
 public:
  FlashWindow(PortIo& inner, const sim::VirtualClock& clock) : inner_(inner), clock_(clock) {}
  uint8_t In8(uint16_t port) override { return inner_.In8(port); }
  uint16_t In16(uint16_t port) override { return inner_.In16(port); }
  uint32_t In32(uint16_t port) override { return inner_.In32(port); }
  void Out8(uint16_t port, uint8_t value) override {
    inner_.Out8(port, value);
    if (port == 0x66 && value == 0xDC && entered_us == 0) entered_us = clock_.NowUs();
    if (port == 0x66 && value == 0xFE) left_us = clock_.NowUs();
  }
  void Out16(uint16_t port, uint16_t value) override { inner_.Out16(port, value); }
  void Out32(uint16_t port, uint32_t value) override { inner_.Out32(port, value); }

  uint64_t entered_us = 0;
  uint64_t left_us = 0;

 private:
  PortIo& inner_;
  const sim::VirtualClock& clock_;
};

std::string SampleImage() {
  static std::string path;
  if (!path.empty()) return path;
  sim::ImageRequest request;
  request.version = sim::kImageDefaultVersion;
  request.project = sim::DefaultImageProject();
  request.chip = sim::DefaultImageChip();
  request.seed = 7;
  std::vector<uint8_t> image;
  std::string error;
  const char* dir = std::getenv("TMPDIR");
  path = std::string(dir != nullptr ? dir : "/tmp") + "/kestravo-bench-image.bin";
  if (!sim::BuildImage(request, image, nullptr, &error) ||
      !sim::WriteBinaryFile(path, image.data(), image.size(), &error)) {
    std::fprintf(stderr, "kestravo-bench: %s\n", error.c_str());
    std::exit(1);
  }
  return path;
}

void FullFlash(benchmark::State& state, const char* preset) {
  const std::string image = SampleImage();
  uint64_t accesses = 0, virtual_us = 0, flash_us = 0;
  size_t peak = 0;
  int status = -1;
  for (auto _ : state) {
    sim::Profile profile;
    sim::ApplyFlashPreset(profile.flash, preset);
    size_t base = heap_in_use.load();
    heap_peak = base;
    {
      sim::Notebook nb{profile};
      platform::SimDelay delay(nb);
      platform::TextPageVideo video(nb.Page(), nb.GetTrace());
      platform::SessionKeyInput keys(&nb.Keys(), nb.GetTrace());
      platform::HostDos dos;
      TextScreen screen(nb.Page());
      NoSignals signals;
      FlashWindow io(nb.Io(), nb.Clock());
      dos.SetProgramRunner([&](const std::string&) {
        return portmute::PortmuteMain(nb.Io(), nb.Mem(), video);
      });
      kestravo::Machine machine{{io, delay}, keys, video, screen, dos, signals};
      const char* argv[] = {"kestravo", image.c_str()};
      status = kestravo::KestravoRun(machine, 2, argv);
      accesses = nb.RawBus().Accesses();
      virtual_us = nb.Clock().NowUs();
      flash_us = io.left_us - io.entered_us;
    }
    peak = heap_peak.load() - base;
  }
  if (status != kestravo::kExitCompleted) state.SkipWithError("the flash did not complete");
  state.counters["accesses"] = static_cast<double>(accesses);
  state.counters["virtual_s"] = static_cast<double>(virtual_us) / 1e6;
  state.counters["flash_virtual_s"] = static_cast<double>(flash_us) / 1e6;
  state.counters["peak_heap_KiB"] = static_cast<double>(peak) / 1024.0;
}

}  // namespace

// The replacement allocator keeps each block's size in front of it; GCC cannot see that
// the free below matches the malloc in operator new.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(size_t bytes) {
  void* p = std::malloc(bytes + sizeof(size_t));
  if (p == nullptr) throw std::bad_alloc();
  *static_cast<size_t*>(p) = bytes;
  NoteAllocation(bytes);
  return static_cast<size_t*>(p) + 1;
}
void* operator new[](size_t bytes) { return operator new(bytes); }
void* operator new(size_t bytes, const std::nothrow_t&) noexcept {
  void* p = std::malloc(bytes + sizeof(size_t));
  if (p == nullptr) return nullptr;
  *static_cast<size_t*>(p) = bytes;
  NoteAllocation(bytes);
  return static_cast<size_t*>(p) + 1;
}
void* operator new[](size_t bytes, const std::nothrow_t& tag) noexcept {
  return operator new(bytes, tag);
}
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  size_t* block = static_cast<size_t*>(p) - 1;
  heap_in_use -= *block;
  std::free(block);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, size_t) noexcept { operator delete(p); }
void operator delete[](void* p, size_t) noexcept { operator delete(p); }

BENCHMARK_CAPTURE(FullFlash, sst, "sst")->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(FullFlash, generic, "generic")->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(FullFlash, direct, "direct")->Unit(benchmark::kMillisecond)->Iterations(3);

BENCHMARK_MAIN();
