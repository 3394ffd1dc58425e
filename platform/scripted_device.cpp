/*
 * Answers port reads from a queue per offset and logs each access with the bus clock's time.
 * Construction attaches the device to the bus and destruction detaches it, so the bus must outlive
 * it. A read takes the front of its offset's queue, and that value stays as the answer once the
 * queue is empty. A write is logged and then handed to the hooks, which may script further reads.
 * The query methods all filter that one log.
 */
#include "scripted_device.h"

#include <fmt/format.h>

#include <stdexcept>

#include "machine.h"

namespace kova::platform {

ScriptedDevice::ScriptedDevice(IoBus& bus, Port base, unsigned count, std::string name,
                               std::uint8_t idle_value)
    : bus_(bus), base_(base), count_(count), name_(std::move(name)) {
    registers_.resize(count);
    for (auto& r : registers_)
        r.sticky = idle_value;
    // Attached last, so the registers already hold their idle value when the bus can first route
    // an access here.
    bus_.attach(base, count, this);
}

ScriptedDevice::~ScriptedDevice() {
    bus_.detach(this);
}

PUCHAR ScriptedDevice::address(unsigned offset) const {
    return io_pointer(static_cast<Port>(base_ + offset));
}

// Bounds check for scripting calls and bus accesses alike. A port below the base is caught too:
// with base 0x340, port 0x33F gives offset 0xFFFFFFFF, which is beyond any count.
ScriptedDevice::Register& ScriptedDevice::reg(unsigned offset) {
    if (offset >= count_)
        throw std::out_of_range(
            fmt::format("{}: offset {} beyond its {} ports", name_, offset, count_));
    return registers_[offset];
}

ScriptedDevice& ScriptedDevice::reads(unsigned offset, std::initializer_list<std::uint8_t> values) {
    return reads(offset, std::vector<std::uint8_t>(values));
}

ScriptedDevice& ScriptedDevice::reads(unsigned offset, const std::vector<std::uint8_t>& values) {
    Register& r = reg(offset);
    r.queue.insert(r.queue.end(), values.begin(), values.end());
    return *this;
}

ScriptedDevice& ScriptedDevice::repeat(unsigned offset, std::uint8_t value, std::size_t count) {
    Register& r = reg(offset);
    r.queue.insert(r.queue.end(), count, value);
    return *this;
}

ScriptedDevice& ScriptedDevice::set(unsigned offset, std::uint8_t value) {
    Register& r = reg(offset);
    // Answers left in the queue would be read before the new value and then overwrite it as the
    // sticky one.
    r.queue.clear();
    r.sticky = value;
    return *this;
}

std::size_t ScriptedDevice::queued(unsigned offset) const {
    // reg() is not const, so at() does the range check here; it also throws std::out_of_range.
    return registers_.at(offset).queue.size();
}

ScriptedDevice& ScriptedDevice::on_write(unsigned offset, std::function<void(std::uint8_t)> hook) {
    reg(offset).hook = std::move(hook);
    return *this;
}

ScriptedDevice& ScriptedDevice::on_any_write(std::function<void(unsigned, std::uint8_t)> hook) {
    any_write_ = std::move(hook);
    return *this;
}

std::uint8_t ScriptedDevice::read8(Port port) {
    Register& r = reg(offset_of(port));
    if (!r.queue.empty()) {
        // Moving the answer into sticky is what makes the last one stay: a queue of 0x80, 0x00
        // reads as 0x80, 0x00, 0x00 and so on.
        r.sticky = r.queue.front();
        r.queue.pop_front();
    }
    log_.push_back({offset_of(port), false, r.sticky, bus_.clock().now()});
    return r.sticky;
}

void ScriptedDevice::write8(Port port, std::uint8_t value) {
    unsigned offset = offset_of(port);
    Register& r = reg(offset);
    log_.push_back({offset, true, value, bus_.clock().now()});
    // Copies: a hook may replace itself.
    if (auto hook = r.hook)
        hook(value);
    // any_write_ is fetched only after the offset's own hook has run, so a hook installed there
    // already sees this write.
    if (auto any = any_write_)
        any(offset, value);
}

std::vector<ScriptedDevice::Access> ScriptedDevice::writes() const {
    std::vector<Access> out;
    for (const Access& a : log_)
        if (a.is_write)
            out.push_back(a);
    return out;
}

std::vector<std::uint8_t> ScriptedDevice::writes(unsigned offset) const {
    std::vector<std::uint8_t> out;
    for (const Access& a : log_)
        if (a.is_write && a.offset == offset)
            out.push_back(a.value);
    return out;
}

std::vector<std::uint8_t> ScriptedDevice::reads_of(unsigned offset) const {
    std::vector<std::uint8_t> out;
    for (const Access& a : log_)
        if (!a.is_write && a.offset == offset)
            out.push_back(a.value);
    return out;
}

std::size_t ScriptedDevice::read_count(unsigned offset) const {
    return reads_of(offset).size();
}

std::string ScriptedDevice::dump() const {
    std::string out;
    for (const Access& a : log_)
        out += fmt::format("{:>10} ns  +{} {} {:#04x}\n", a.time, a.offset, a.is_write ? "W" : "R",
                           a.value);
    return out;
}

}  // namespace kova::platform
