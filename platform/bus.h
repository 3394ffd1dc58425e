// The ISA side of the simulated machine: a 64 KiB I/O port space on which devices claim
// ranges, and the shared interrupt line they drive. Every access costs one I/O cycle of
// virtual time (a buffer access one cycle per byte); an unclaimed port floats and reads 0xFF.
//
// A buffer access is, to the device and to everything that watches time, that many single
// accesses one cycle apart. The bus still moves a buffer read in runs: between two clock events it
// asks the device for as many bytes as it can hand over without side effects (read_run), copies
// them in one go, and advances the clock by that many cycles in one step. Bytes the
// device will not move that way, and the byte at which an event falls due, go one at a time
// with the event run first, exactly as a single access would. Time, access counts and data
// come out the same as byte by byte (Path::Reference, kept for comparison). Buffer writes
// (a command's few parameter bytes) go one at a time.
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
    // A run of a buffer read: moves up to `max` bytes at `port` as that many read8 calls would
    // and returns how many it moved. Only bytes whose access does nothing but hand
    // them over may go this way: nothing the device's other registers or its interrupt output
    // show may change, nothing may be scheduled, nothing may depend on the time. The bus moves
    // the rest one at a time. Default: none.
    virtual std::size_t read_run(Port port, std::uint8_t* out, std::size_t max);
    // A register whose read has no side effect and returns a byte the device keeps current
    // (after every access, every clock event and every change made from outside): the address
    // of that byte, which the bus then reads straight instead of calling read8. Asked once, when
    // the device attaches. Default: none.
    virtual const std::uint8_t* steady_register(Port port);
    // Name for traces and error messages.
    virtual std::string name() const = 0;
};

// Observes every access, for traces and scripted tests. A run of a buffer access the device
// moved in one go is told once: ReadRun with its `count` bytes at `bytes` (valid during
// the call), `time` that of its last byte, `first_time` that of its first, and `value` the
// last byte.
struct BusAccess {
    enum Kind : std::uint8_t { Read8, Write8, Read16, Write16, ReadRun };
    Kind kind;
    Port port;
    std::uint16_t value;
    Nanos time;
    std::uint32_t count = 1;
    const std::uint8_t* bytes = nullptr;
    Nanos first_time = 0;
    bool is_write() const { return kind == Write8 || kind == Write16; }
    // Sets of kinds, for an observer that wants only some (IoBus::add_observer).
    static constexpr unsigned bit(Kind k) { return 1u << k; }
    static constexpr unsigned kAllKinds = (1u << (ReadRun + 1)) - 1;
};
using BusObserver = std::function<void(const BusAccess&)>;

class IoBus {
  public:
    explicit IoBus(Clock& clock) : clock_(clock) {}

    Clock& clock() { return clock_; }

    // Claims [first, first + count). Throws std::logic_error on an overlap.
    void attach(Port first, unsigned count, IoDevice* device);
    void detach(IoDevice* device);
    IoDevice* device_at(Port port) const {
        // A driver talks to one device for long stretches: the claim that answered last first.
        if (static_cast<unsigned>(port - last_.first) < last_.count)
            return last_.device;
        return find_device(port);
    }

    // Single accesses are the driver's polling loops, the most frequent thing the machine
    // does: they stay inline, a steady register (IoDevice::steady_register) is read straight,
    // and an observer is called only for the kinds it wants.
    std::uint8_t read8(Port port) {
        tick();
        if (const std::uint8_t* v = steady_at(port))
            return *v;
        IoDevice* d = device_at(port);
        const std::uint8_t v = d ? d->read8(port) : 0xFF;
        if (observed_ & BusAccess::bit(BusAccess::Read8))
            notify(BusAccess::Read8, port, v);
        return v;
    }
    void write8(Port port, std::uint8_t value) {
        tick();
        if (IoDevice* d = device_at(port))
            d->write8(port, value);
        if (observed_ & BusAccess::bit(BusAccess::Write8))
            notify(BusAccess::Write8, port, value);
    }
    // The whole of a read of a steady register while no clock event falls due in its cycle
    // (the driver's polling loops): the access counted, time moved, and the address of the
    // byte it reads. Null, with nothing done, otherwise: then read8 does it all.
    const std::uint8_t* quiet_steady_read(Port port) {
        const std::uint8_t* v = steady_at(port);
        if (!v || !clock_.advance_quietly(cycle_))
            return nullptr;
        ++accesses_;
        return v;
    }
    std::uint16_t read16(Port port);
    void write16(Port port, std::uint16_t value);
    void read_buffer(Port port, std::uint8_t* buffer, std::size_t count);
    void write_buffer(Port port, const std::uint8_t* buffer, std::size_t count);

    // How accesses reach the devices. Fast (the default): buffer reads in runs, steady
    // registers read straight. Reference: every byte of a buffer one access at a time and every
    // access through the device's read8 and write8, as the model defines them, kept to compare
    // against. Both give the same accesses, time, data and interrupts.
    enum class Path : std::uint8_t { Fast, Reference };
    void set_path(Path path) {
        path_ = path;
        update_steady_reads();
    }
    Path path() const { return path_; }

    // Virtual time one I/O cycle takes (default 1 us).
    void set_cycle(Nanos cycle) { cycle_ = cycle; }
    Nanos cycle() const { return cycle_; }

    // `kinds`: the accesses it hears (BusAccess::bit of each); every kind by default.
    void add_observer(BusObserver observer, unsigned kinds = BusAccess::kAllKinds) {
        observers_.push_back({kinds, std::move(observer)});
        observed_ |= kinds;
        update_steady_reads();
    }
    std::uint64_t access_count() const { return accesses_; }
    // For checkpoints (Machine::restore): the count as it was.
    void set_access_count(std::uint64_t count) { accesses_ = count; }

  private:
    struct Claim {
        Port first = 0;
        unsigned count = 0;
        IoDevice* device = nullptr;
        const std::uint8_t* const* steady = nullptr;  // per port, or null: none is steady
    };
    struct Observer {
        unsigned kinds;
        BusObserver observe;
    };
    IoDevice* find_device(Port port) const;
    // Steady registers are read straight on the fast path while no observer hears reads.
    void update_steady_reads() {
        steady_reads_ = path_ == Path::Fast && !(observed_ & BusAccess::bit(BusAccess::Read8));
    }
    // The steady register at `port` in the claim that answered last, while they are read
    // straight; null otherwise.
    const std::uint8_t* steady_at(Port port) const {
        const unsigned offset = static_cast<unsigned>(port - last_.first);
        return offset < last_.count && steady_reads_ && last_.steady ? last_.steady[offset]
                                                                     : nullptr;
    }
    void tick() {
        ++accesses_;
        clock_.advance(cycle_);
    }
    void notify(BusAccess::Kind kind, Port port, std::uint16_t value);
    void notify_run(BusAccess::Kind kind, Port port, const std::uint8_t* bytes, std::size_t n);
    // Accesses that can pass, at most `want`, before the next clock event falls due.
    std::size_t quiet_cycles(std::size_t want) const;

    Clock& clock_;
    Nanos cycle_ = kMicrosecond;
    std::vector<Claim> claims_;
    std::vector<std::vector<const std::uint8_t*>> steady_;  // each claim's table, or empty
    mutable Claim last_;  // the claim that answered last (none: count 0)
    std::vector<Observer> observers_;
    unsigned observed_ = 0;  // the kinds any observer wants
    std::uint64_t accesses_ = 0;
    Path path_ = Path::Fast;
    bool steady_reads_ = true;
};

// One shared, wired-OR interrupt line. Each device owns a source and sets its level; the line
// is high while any source is (a count of the high sources). In latched (edge) mode the
// listener hears each rising edge.
class InterruptLine {
  public:
    using Source = unsigned;

    Source add_source();
    // Devices set their level after every access; it seldom changes.
    void set(Source source, bool level) {
        if (source >= levels_.size()) [[unlikely]]
            no_source(source);
        if ((levels_[source] != 0) != level)
            change(source, level);
    }
    bool level() const { return high_ != 0; }
    bool level_of(Source source) const { return levels_.at(source) != 0; }

    void set_rising_edge_listener(std::function<void()> listener) {
        listener_ = std::move(listener);
    }
    std::uint64_t rising_edges() const { return edges_; }

  private:
    [[noreturn]] static void no_source(Source source);
    void change(Source source, bool level);
    std::vector<std::uint8_t> levels_;
    std::size_t high_ = 0;
    std::function<void()> listener_;
    std::uint64_t edges_ = 0;
};

}  // namespace kova::platform
