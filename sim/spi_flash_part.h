#pragma once
#include <cstdint>

#include <nlohmann/json.hpp>

#include "sim/notebook.h"
#include "sim/stateful.h"

namespace sim {

// The SPI NOR flash part that the EC and the super-I/O bridge share.
class SpiFlashPart : public Stateful {
 public:
  explicit SpiFlashPart(DeviceContext& context);

  const char* StateName() const override { return "flash_part"; }
  nlohmann::json SaveState() const override;
  void LoadState(const nlohmann::json& state) override;
  void PowerOn() override;

  // The SPI bus as its two masters (the EC and the super-I/O bridge) drive it: chip select
  // asserted, one byte clocked each way per Transfer, chip select released. A program,
  // erase or status write starts when chip select is released after it.
  void Select();
  uint8_t Transfer(uint8_t mosi);
  void Deselect();

  // Busy (status bit 0) at this moment of virtual time.
  bool Busy() const;

 private:
  DeviceContext& context_;
};

}  // namespace sim
