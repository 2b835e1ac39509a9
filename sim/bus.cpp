#include "sim/bus.h"

#include <algorithm>


namespace sim {

Mapping& Mapping::operator=(Mapping&& other) noexcept {
  if (this != &other) {
    Reset();
    bus_ = other.bus_;
    id_ = other.id_;
    other.bus_ = nullptr;
  }
  return *this;
}

void Mapping::Reset() {
  if (bus_ != nullptr) bus_->Unmap(id_);
  bus_ = nullptr;
}

Bus::Bus(VirtualClock& clock)
    : clock_(clock), rebuild_timer_(clock_.AddTimer([this](uint64_t) {
        if (!routes_current_) BuildRoutes();
      })) {
  RoutesChanged();
}

Bus::~Bus() {
  // The clock outlives the bus: its rebuild never runs again.
  clock_.Schedule(rebuild_timer_, VirtualClock::kNever);
  for (const IoDecoder* decoder : watched_) decoder->RemoveWatcher(*this);
}

// Due at 0, the rebuild runs at the next advance whatever the clock is set to meanwhile.
void Bus::RoutesChanged() {
  routes_current_ = false;
  clock_.Schedule(rebuild_timer_, 0);
}

void Bus::DecoderGone(const IoDecoder& decoder) {
  std::erase(watched_, &decoder);
  RoutesChanged();
}

Mapping Bus::MapIoRange(uint16_t base, uint16_t length, IoDevice& device,
                        const IoDecoder* decoder, ByteCycles cycles) {
  int id = next_id_++;
  io_.push_back({id, base, length, &device, decoder, cycles});
  if (decoder != nullptr && std::find(watched_.begin(), watched_.end(), decoder) == watched_.end()) {
    decoder->AddWatcher(*this);
    watched_.push_back(decoder);
  }
  RoutesChanged();
  return Mapping(this, id);
}

Mapping Bus::MapMem(uint32_t base, uint32_t length, MemDevice& device) {
  int id = next_id_++;
  mem_.push_back({id, base, length, &device});
  return Mapping(this, id);
}

void Bus::Unmap(int id) {
  if (std::erase_if(io_, [id](const IoRange& r) { return r.id == id; }) != 0) RoutesChanged();
  std::erase_if(mem_, [id](const MemRange& r) { return r.id == id; });
}

void Bus::BuildRoutes() {
  // A range ends at the last port; it does not wrap to port 0.
  auto end_of = [](const IoRange& r) {
    return std::min<uint32_t>(uint32_t{r.base} + r.length, 0x10000u);
  };
  // Which of route_pages_ each page is.
  std::array<uint16_t, kRoutePages> page_of{};
  size_t pages = 1;
  for (const IoRange& r : io_) {
    for (uint32_t port = r.base; port < end_of(r); port = (port | (kRoutePagePorts - 1)) + 1) {
      uint16_t& page = page_of[PageIndex(port)];
      if (page == 0) page = static_cast<uint16_t>(pages++);
    }
  }
  route_pages_.assign(pages, RoutePage{});
  for (size_t i = 0; i < kRoutePages; ++i) route_page_at_[i] = &route_pages_[page_of[i]];
  // The last mapping first, so that where mappings overlap the first one made is left.
  for (auto r = io_.rbegin(); r != io_.rend(); ++r) {
    for (uint32_t port = r->base; port < end_of(*r); ++port) {
      const auto offset = static_cast<uint16_t>(port - r->base);
      const bool decoded =
          r->decoder == nullptr || r->decoder->Decodes(static_cast<uint16_t>(port));
      route_pages_[page_of[PageIndex(port)]][InPage(port)] = {
          decoded ? r->cycles.read_byte : &ReadOpenBus,
          decoded ? r->cycles.write_byte : &WriteOpenBus,
          decoded ? r->cycles.read_bytes : &ReadNoBytes,
          r->device,
          offset,
          static_cast<uint16_t>(r->length - offset),
          decoded};
    }
  }
  routes_current_ = true;
}

uint8_t Bus::CycleIn8(uint16_t port) {
  Cycle();
  const Route& r = FindIo(port);
  return r.read_byte(r.device, r.offset);
}

void Bus::CycleOut8(uint16_t port, uint8_t value) {
  Cycle();
  const Route& r = FindIo(port);
  r.write_byte(r.device, r.offset, value);
}

void Bus::In8Repeated(uint16_t port, uint8_t* out, size_t count) {
  while (count != 0) {
    // With nothing due the table is up to date (its rebuild is a timer of the clock).
    const size_t quiet = QuietCycles(count);
    if (quiet != 0) {
      const Route& r = RouteOf(port);
      if (!r.read_bytes(r.device, r.offset, out, quiet)) break;
      accesses_ += quiet;
      clock_.Advance(quiet);
      out += quiet;
      count -= quiet;
      if (count == 0) return;
    }
    // The read at the moment something is due, with all that runs then.
    *out++ = In8(port);
    --count;
  }
  for (size_t i = 0; i < count; ++i) out[i] = In8(port);
}

uint32_t Bus::Read(uint16_t port, unsigned width) {
  const Route& r = FindIo(port);
  if (r.device != nullptr && (width == 1 || (r.device->AcceptsWidth(width) && width <= r.room))) {
    if (!r.decoded) return width == 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1;
    const uint32_t value = r.device->IoRead(r.offset, width);
    return width == 1 ? value & 0xFF : value;
  }
  if (width == 1) return 0xFF;
  // A wider cycle the device does not decode reaches it as consecutive byte cycles.
  uint32_t value = 0;
  for (unsigned i = 0; i < width; ++i)
    value |= Read(static_cast<uint16_t>(port + i), 1) << (8 * i);
  return value;
}

void Bus::Write(uint16_t port, unsigned width, uint32_t value) {
  const Route& r = FindIo(port);
  if (r.device != nullptr && (width == 1 || (r.device->AcceptsWidth(width) && width <= r.room))) {
    if (r.decoded) r.device->IoWrite(r.offset, width, value);
    return;
  }
  if (width == 1) return;
  for (unsigned i = 0; i < width; ++i)
    Write(static_cast<uint16_t>(port + i), 1, (value >> (8 * i)) & 0xFF);
}

uint16_t Bus::In16(uint16_t port) {
  Cycle();
  return static_cast<uint16_t>(Read(port, 2));
}
uint32_t Bus::In32(uint16_t port) {
  Cycle();
  return Read(port, 4);
}
void Bus::Out16(uint16_t port, uint16_t value) {
  Cycle();
  Write(port, 2, value);
}
void Bus::Out32(uint16_t port, uint32_t value) {
  Cycle();
  Write(port, 4, value);
}

uint64_t Bus::SteadyUntilUs(uint16_t port) {
  const Route& r = FindIo(port);
  // A port nobody decodes answers all ones and drops writes, for ever.
  if (r.device == nullptr || !r.decoded) return VirtualClock::kNever;
  return r.device->SteadyUntilUs(r.offset);
}

PollOutcome Bus::PollStatus(const StatusPoll& poll, Delay& delay) {
  const uint64_t start_us = delay.NowUs();
  // The poll's time is this clock's or the polls are all made: the bounds fall where the
  // delay says, which the clock can tell only if it is the delay's time.
  if (start_us != clock_.NowUs()) [[unlikely]]
    return PollInFull(poll, delay, start_us);
  if (poll.request_writes != 0) return PollWithRequest(poll, start_us);
  // The poll's fields, read once: the accesses' devices cannot change them.
  const uint16_t status_port = poll.status_port;
  const uint8_t mask = poll.mask;
  const uint8_t wanted = poll.wanted;
  const uint64_t max_polls = poll.max_polls;
  const uint64_t timeout_us = poll.timeout_us;
  PollWatcher* const watcher = poll.watcher;
  for (uint64_t polls = 1;; ++polls) {
    const uint8_t status = In8(status_port);
    if (watcher != nullptr) watcher->Read(status_port, status);
    if ((status & mask) == wanted) return {true, status, polls};
    if (polls >= max_polls) return {false, status, polls};
    const uint64_t now_us = clock_.NowUs();
    if (timeout_us != StatusPoll::kNoTimeout && now_us - start_us >= timeout_us)
      return {false, status, polls};
    // Standing for polls pays where more than one could be stood for: where the clock has
    // something due before two more polls are over (the EC's firmware at its next step,
    // between the bytes of a transfer), the next poll is made and the devices are not asked.
    const uint64_t quiet_us = clock_.QuietUntilUs();
    if (quiet_us <= now_us + 2) continue;
    // StandFor's count for a poll of one cycle: the polls stood for read at now + 1 on, all
    // before the moment anything changes, and end short of the last one a bound allows.
    const uint64_t steady_us = std::min(quiet_us, SteadyUntilUs(status_port));
    uint64_t stood_for = steady_us > now_us + 1 ? steady_us - (now_us + 1) : 0;
    stood_for = std::min(stood_for, max_polls - polls - 1);
    if (timeout_us != StatusPoll::kNoTimeout)
      stood_for = std::min(stood_for, timeout_us - (now_us - start_us) - 1);
    if (stood_for == 0) continue;
    if (watcher != nullptr) watcher->StoodFor(poll, status, stood_for, now_us + 1);
    accesses_ += stood_for;
    clock_.Advance(stood_for);
    polls += stood_for;
  }
}

template <typename ElapsedUs>
bool Bus::PollOnce(const StatusPoll& poll, uint64_t polls, ElapsedUs elapsed_us,
                   PollOutcome& outcome) {
  PollWatcher* const watcher = poll.watcher;
  for (size_t i = 0; i < poll.request_writes; ++i) {
    Out8(poll.request[i].port, poll.request[i].value);
    if (watcher != nullptr) watcher->Wrote(poll.request[i].port, poll.request[i].value);
  }
  const uint8_t status = In8(poll.status_port);
  if (watcher != nullptr) watcher->Read(poll.status_port, status);
  outcome = {(status & poll.mask) == poll.wanted, status, polls};
  return outcome.met || polls >= poll.max_polls ||
         (poll.timeout_us != StatusPoll::kNoTimeout && elapsed_us() >= poll.timeout_us);
}

PollOutcome Bus::PollInFull(const StatusPoll& poll, Delay& delay, uint64_t start_us) {
  PollOutcome outcome{};
  for (uint64_t polls = 1;; ++polls) {
    if (PollOnce(poll, polls, [&] { return delay.NowUs() - start_us; }, outcome)) return outcome;
  }
}

PollOutcome Bus::PollWithRequest(const StatusPoll& poll, uint64_t start_us) {
  const uint64_t cycles = poll.CyclesPerPoll();
  uint8_t last_status = 0;
  PollOutcome outcome{};
  for (uint64_t polls = 1;; ++polls) {
    if (PollOnce(poll, polls, [&] { return clock_.NowUs() - start_us; }, outcome)) return outcome;
    // A poll that writes may meet what came before it (a transaction its request closes);
    // from the second on, a poll meets the devices as the one before left them.
    const bool alike = polls >= 2 && outcome.status == last_status;
    last_status = outcome.status;
    if (alike && clock_.QuietUntilUs() > clock_.NowUs() + 2 * cycles)
      polls += StandFor(poll, outcome.status, polls, start_us);
  }
}

uint64_t Bus::StandFor(const StatusPoll& poll, uint8_t status, uint64_t polls, uint64_t start_us) {
  const uint64_t now_us = clock_.NowUs();
  uint64_t steady_us = std::min(clock_.QuietUntilUs(), SteadyUntilUs(poll.status_port));
  for (size_t i = 0; i < poll.request_writes; ++i)
    steady_us = std::min(steady_us, SteadyUntilUs(poll.request[i].port));
  // A poll stood for makes its cycles at now + 1 to now + cycles: all of them before the
  // moment anything changes. A plain read is one cycle a poll, which needs no division.
  if (steady_us <= now_us + 1) return 0;
  const uint64_t cycles = poll.CyclesPerPoll();
  const auto polls_in = [cycles](uint64_t us) { return cycles == 1 ? us : us / cycles; };
  uint64_t stood_for = polls_in(steady_us - (now_us + 1));
  // The polls stood for all end short of the last one a bound allows, which is made.
  stood_for = std::min(stood_for, poll.max_polls - polls - 1);
  if (poll.timeout_us != StatusPoll::kNoTimeout)
    stood_for = std::min(stood_for, polls_in(poll.timeout_us - (now_us - start_us) - 1));
  if (stood_for == 0) return 0;
  if (poll.watcher != nullptr) poll.watcher->StoodFor(poll, status, stood_for, now_us + 1);
  accesses_ += stood_for * cycles;
  clock_.Advance(stood_for * cycles);
  return stood_for;
}

uint8_t Bus::Read8(uint32_t address) {
  Cycle();
  for (const MemRange& r : mem_) {
    if (address >= r.base && address - r.base < r.length) return r.device->MemRead8(address - r.base);
  }
  return 0xFF;
}

void Bus::Write8(uint32_t address, uint8_t value) {
  Cycle();
  for (const MemRange& r : mem_) {
    if (address >= r.base && address - r.base < r.length) {
      r.device->MemWrite8(address - r.base, value);
      return;
    }
  }
}

}  // namespace sim
