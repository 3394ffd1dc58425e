/*
 * Routes simulated port accesses to the device that claimed the port, moves the clock along with
 * them and tells observers what passed. Single accesses tick first and then reach the device; a
 * buffer read may instead take many bytes in one run, as long as no clock event falls due within
 * it. Claims and their steady-register tables are kept in two lists that must stay in step. The
 * interrupt line at the end merges several sources into one level and reports its rising edges.
 */
#include "bus.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace kova::platform {

// The low byte is read first, which matters for a device whose reads have side effects. Bytes 0x34
// and then 0x12 give 0x1234.
std::uint16_t IoDevice::read16(Port port) {
    std::uint16_t lo = read8(port);
    std::uint16_t hi = read8(static_cast<Port>(port + 1));
    return static_cast<std::uint16_t>(lo | (hi << 8));
}

void IoDevice::write16(Port port, std::uint16_t value) {
    write8(port, static_cast<std::uint8_t>(value));
    write8(static_cast<Port>(port + 1), static_cast<std::uint8_t>(value >> 8));
}

// Zero means no bytes were taken, which sends read_buffer back to single reads.
std::size_t IoDevice::read_run(Port, std::uint8_t*, std::size_t) {
    return 0;
}

const std::uint8_t* IoDevice::steady_register(Port) {
    return nullptr;
}

// Both checks throw before anything is stored, so a refused claim leaves the bus unchanged. Ranges
// that merely touch are accepted: four ports from 0x340 and a claim starting at 0x344 do not
// overlap.
void IoBus::attach(Port first, unsigned count, IoDevice* device) {
    if (count == 0 || first + count > 0x10000u)
        throw std::logic_error("bad port range");
    for (const Claim& c : claims_) {
        if (first < c.first + c.count && c.first < first + count)
            throw std::logic_error("port range of " + device->name() + " overlaps " +
                                   c.device->name());
    }
    std::vector<const std::uint8_t*> steady(count);
    bool any = false;
    for (unsigned i = 0; i < count; ++i)
        any |= (steady[i] = device->steady_register(static_cast<Port>(first + i))) != nullptr;
    if (!any)
        steady.clear();
    // The table's storage stays where it is while the claim lives (moving a vector keeps it).
    steady_.push_back(std::move(steady));
    claims_.push_back({first, count, device, any ? steady_.back().data() : nullptr});
}

void IoBus::detach(IoDevice* device) {
    // Counting down keeps the indexes still to be visited valid after an erase; the same index
    // goes from both lists.
    for (std::size_t i = claims_.size(); i-- > 0;) {
        if (claims_[i].device == device) {
            claims_.erase(claims_.begin() + static_cast<std::ptrdiff_t>(i));
            steady_.erase(steady_.begin() + static_cast<std::ptrdiff_t>(i));
        }
    }
    // The cached claim is a copy that still points at the device and at the table just freed.
    if (last_.device == device)
        last_ = Claim{};
}

// Claims never overlap, so the first match is the only one. It is cached in last_; a miss leaves
// the cache as it was.
IoDevice* IoBus::find_device(Port port) const {
    for (const Claim& c : claims_) {
        if (port >= c.first && port < c.first + c.count) {
            last_ = c;
            return c.device;
        }
    }
    return nullptr;
}

void IoBus::notify(BusAccess::Kind kind, Port port, std::uint16_t value) {
    BusAccess access{kind, port, value, clock_.now()};
    for (auto& o : observers_)
        if (o.kinds & BusAccess::bit(kind))
            o.observe(access);
}

// The word costs one tick even if the device splits it into two byte reads. An unclaimed port
// reads as all ones.
std::uint16_t IoBus::read16(Port port) {
    tick();
    IoDevice* d = device_at(port);
    std::uint16_t v = d ? d->read16(port) : 0xFFFF;
    if (observed_ & BusAccess::bit(BusAccess::Read16))
        notify(BusAccess::Read16, port, v);
    return v;
}

void IoBus::write16(Port port, std::uint16_t value) {
    tick();
    if (IoDevice* d = device_at(port))
        d->write16(port, value);
    if (observed_ & BusAccess::bit(BusAccess::Write16))
        notify(BusAccess::Write16, port, value);
}

// Needs n of at least 1 and a clock already advanced past the run. With n = 4, a cycle of 100 and
// now = 1000, the last byte is stamped 1000 and the first 700.
void IoBus::notify_run(BusAccess::Kind kind, Port port, const std::uint8_t* bytes, std::size_t n) {
    if (!(observed_ & BusAccess::bit(kind)))
        return;
    const Nanos now = clock_.now();
    BusAccess access{kind,
                     port,
                     bytes[n - 1],
                     now,
                     static_cast<std::uint32_t>(n),
                     bytes,
                     now - static_cast<Nanos>(n - 1) * cycle_};
    for (auto& o : observers_)
        if (o.kinds & BusAccess::bit(kind))
            o.observe(access);
}

// Byte j of a run (from 0) is accessed after its own cycle, at now + (j + 1) * cycle; an event
// due by then runs before it. So n bytes are quiet while now + n * cycle < the next event.
std::size_t IoBus::quiet_cycles(std::size_t want) const {
    const auto next = clock_.next_event_time();
    if (!next)
        return want;
    const Nanos now = clock_.now();
    if (*next <= now)
        return 0;
    if (cycle_ == 0)
        return want;
    // With now = 1000, an event at 1500 and a cycle of 100 this gives 4: a fifth byte would fall
    // at 1500, when the event must run first.
    return static_cast<std::size_t>(std::min<Nanos>(want, (*next - now - 1) / cycle_));
}

void IoBus::read_buffer(Port port, std::uint8_t* buffer, std::size_t count) {
    std::size_t i = 0;
    while (i < count) {
        if (path_ == Path::Fast) {
            IoDevice* d = device_at(port);
            std::size_t n = quiet_cycles(count - i);
            if (n > 0) {
                if (d) {
                    // The device may take fewer bytes than offered, or none.
                    n = d->read_run(port, buffer + i, n);
                } else {
                    std::fill_n(buffer + i, n, std::uint8_t{0xFF});
                }
            }
            if (n > 0) {
                // A run bypasses the per-access tick, so the count and the clock are caught up
                // here, before notify_run reckons back from the current time.
                accesses_ += n;
                clock_.advance(static_cast<Nanos>(n) * cycle_);
                notify_run(BusAccess::ReadRun, port, buffer + i, n);
                i += n;
                continue;
            }
        }
        // One ordinary read carries the loop past a due event or a device that declined; the next
        // pass tries a run again.
        buffer[i++] = read8(port);
    }
}

void IoBus::write_buffer(Port port, const std::uint8_t* buffer, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i)
        write8(port, buffer[i]);
}

InterruptLine::Source InterruptLine::add_source() {
    levels_.push_back(0);
    return static_cast<Source>(levels_.size() - 1);
}

void InterruptLine::no_source(Source source) {
    throw std::out_of_range("no interrupt source " + std::to_string(source));
}

// The level must differ from the stored one, or high_ would drift. A second source rising while
// the first is high makes no edge; the line must drop fully before the listener is called again.
void InterruptLine::change(Source source, bool level) {
    levels_[source] = level;
    if (!level) {
        --high_;
        return;
    }
    if (high_++ == 0) {
        ++edges_;
        if (listener_)
            listener_();
    }
}

}  // namespace kova::platform
