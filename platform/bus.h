// The ISA side of the simulated machine: a 64 KiB I/O port space on which devices claim
// ranges, and the shared interrupt line they drive. Every access costs one I/O cycle of
// virtual time (a buffer access one cycle per byte); an unclaimed port floats and reads 0xFF.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "clock.h"

namespace kova::platform {

using Port = std::uint16_t;

// A device on the bus sees only accesses to the ports it claimed, with the absolute port
// number, and the clock.
class IoDevice {
  public:
    virtual ~IoDevice() = default;
    virtual std::uint8_t read8(Port port) = 0;
    virtual void write8(Port port, std::uint8_t value) = 0;
    // 16-bit access defaults to two byte accesses, low byte first (port, port + 1).
    virtual std::uint16_t read16(Port port);
    virtual void write16(Port port, std::uint16_t value);
    // Name for traces and error messages.
    virtual std::string name() const = 0;
};

// Observes every access, for traces and scripted tests.
struct BusAccess {
    enum Kind : std::uint8_t { Read8, Write8, Read16, Write16 };
    Kind kind;
    Port port;
    std::uint16_t value;
    Nanos time;
};
using BusObserver = std::function<void(const BusAccess&)>;

class IoBus {
  public:
    explicit IoBus(Clock& clock) : clock_(clock) {}

    Clock& clock() { return clock_; }

    // Claims [first, first + count). Throws std::logic_error on an overlap.
    void attach(Port first, unsigned count, IoDevice* device);
    void detach(IoDevice* device);
    IoDevice* device_at(Port port) const;

    std::uint8_t read8(Port port);
    void write8(Port port, std::uint8_t value);
    std::uint16_t read16(Port port);
    void write16(Port port, std::uint16_t value);
    void read_buffer(Port port, std::uint8_t* buffer, std::size_t count);
    void write_buffer(Port port, const std::uint8_t* buffer, std::size_t count);

    // Virtual time one I/O cycle takes (default 1 us).
    void set_cycle(Nanos cycle) { cycle_ = cycle; }
    Nanos cycle() const { return cycle_; }

    void add_observer(BusObserver observer) { observers_.push_back(std::move(observer)); }
    std::uint64_t access_count() const { return accesses_; }

  private:
    struct Claim {
        Port first;
        unsigned count;
        IoDevice* device;
    };
    void tick();
    void notify(BusAccess::Kind kind, Port port, std::uint16_t value);

    Clock& clock_;
    Nanos cycle_ = kMicrosecond;
    std::vector<Claim> claims_;
    std::vector<BusObserver> observers_;
    std::uint64_t accesses_ = 0;
};

// One shared, wired-OR interrupt line. Each device owns a source and sets its level; the line
// is high while any source is. In latched (edge) mode the listener hears each rising edge.
class InterruptLine {
  public:
    using Source = unsigned;

    Source add_source();
    void set(Source source, bool level);
    bool level() const;

    void set_rising_edge_listener(std::function<void()> listener) {
        listener_ = std::move(listener);
    }
    std::uint64_t rising_edges() const { return edges_; }

  private:
    std::vector<bool> levels_;
    std::function<void()> listener_;
    std::uint64_t edges_ = 0;
};

}  // namespace kova::platform
