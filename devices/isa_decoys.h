// Devices that are not drives, for the ports discovery probes: the probe must meet them, fail,
// and leave them as it found them.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/bus.h"

namespace kova::devices {

// Every port reads one fixed byte and ignores writes, like a status register that never
// changes (0xF3 at +3 looks like an idle drive's FIFO status until the queue is filled).
class FixedByteDevice : public platform::IoDevice {
  public:
    FixedByteDevice(platform::IoBus& bus, platform::Port first, unsigned count, std::uint8_t value);
    ~FixedByteDevice() override;

    const std::vector<std::pair<platform::Port, std::uint8_t>>& writes() const { return writes_; }

    std::uint8_t read8(platform::Port port) override;
    void write8(platform::Port port, std::uint8_t value) override;
    std::string name() const override { return "fixed-byte device"; }

  private:
    platform::IoBus& bus_;
    std::uint8_t value_;
    std::vector<std::pair<platform::Port, std::uint8_t>> writes_;
};

// Every port reads back the last byte written to it, like a card's configuration latches.
class LatchDevice : public platform::IoDevice {
  public:
    LatchDevice(platform::IoBus& bus, platform::Port first, unsigned count, std::uint8_t initial);
    ~LatchDevice() override;

    std::uint8_t value(platform::Port port) const;

    std::uint8_t read8(platform::Port port) override;
    void write8(platform::Port port, std::uint8_t value) override;
    std::string name() const override { return "latch device"; }

  private:
    platform::IoBus& bus_;
    std::uint8_t initial_;
    std::map<platform::Port, std::uint8_t> latches_;
};

}  // namespace kova::devices
