/*
 * Two simple devices claim a port range on construction and release it on destruction, so the bus
 * they hold by reference must outlive them. One answers reads with a constant and logs writes; the
 * other remembers the last byte per port.
 */
#include "devices/isa_decoys.h"

namespace kova::devices {

FixedByteDevice::FixedByteDevice(platform::IoBus& bus, platform::Port first, unsigned count,
                                 std::uint8_t value)
    : bus_(bus), value_(value) {
    bus_.attach(first, count, this);
}

FixedByteDevice::~FixedByteDevice() {
    bus_.detach(this);
}

std::uint8_t FixedByteDevice::read8(platform::Port) {
    return value_;
}

void FixedByteDevice::write8(platform::Port port, std::uint8_t value) {
    writes_.emplace_back(port, value);
}

LatchDevice::LatchDevice(platform::IoBus& bus, platform::Port first, unsigned count,
                         std::uint8_t initial)
    : bus_(bus), initial_(initial) {
    bus_.attach(first, count, this);
}

LatchDevice::~LatchDevice() {
    bus_.detach(this);
}

std::uint8_t LatchDevice::value(platform::Port port) const {
    auto it = latches_.find(port);
    // Using find() instead of [] keeps a read from adding an entry; an unwritten port gives the
    // initial byte.
    return it == latches_.end() ? initial_ : it->second;
}

std::uint8_t LatchDevice::read8(platform::Port port) {
    return value(port);
}

void LatchDevice::write8(platform::Port port, std::uint8_t value) {
    latches_[port] = value;
}

}  // namespace kova::devices
