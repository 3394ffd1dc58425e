// Checkpoints of the machine (Machine::checkpoint, Machine::restore).
#include <stdexcept>

#include "machine.h"
#include "port_driver.h"

namespace kova::platform {

// Saves and puts back the machine's changing state: the clock with its pending events, the
// interrupt line, the bus access count, the port driver's own saved state and the machine's
// counters. checkpoint fills one of these and hands it out as const, and restore copies from it,
// so one checkpoint can be restored repeatedly. Both refuse a machine with a trace or pacing.
struct Machine::Checkpoint {
    const Machine* owner = nullptr;
    Clock clock;
    std::uint64_t bus_accesses = 0;
    InterruptLine irq;
    std::shared_ptr<const PortDriver::Saved> port_driver;
    std::array<std::uint8_t, 16> driver_object{}, registry_path{};
    Nanos busy_instant = 0;
    unsigned busy_steps = 0;
    std::size_t faults_examined = 0;
};

std::shared_ptr<const Machine::Checkpoint> Machine::checkpoint() {
    if (trace_ || pacing_)
        throw std::logic_error("a checkpoint covers an untraced, unpaced machine");
    auto c = std::make_shared<Checkpoint>();
    c->owner = this;
    c->port_driver = port_driver_->save();  // first: it ends the watch of earlier requests
    // Pending events are copied with their actions and ids, so an id valid now is valid again
    // after a restore.
    c->clock = clock_;
    c->bus_accesses = bus_.access_count();
    c->irq = irq_;
    c->driver_object = driver_object_;
    c->registry_path = registry_path_;
    c->busy_instant = busy_instant_;
    c->busy_steps = busy_steps_;
    c->faults_examined = faults_examined_;
    return c;
}

void Machine::restore(const Checkpoint& c) {
    if (c.owner != this)
        throw std::invalid_argument("a checkpoint is restored into the machine it was taken of");
    if (trace_ || pacing_)
        throw std::logic_error("a checkpoint covers an untraced, unpaced machine");
    port_driver_->restore(*c.port_driver);
    // Comes after the port driver's restore, so the saved queue replaces whatever that call did to
    // the clock.
    clock_ = c.clock;
    // Only the count goes back here; claims and observers are not part of a checkpoint.
    bus_.set_access_count(c.bus_accesses);
    irq_ = c.irq;
    driver_object_ = c.driver_object;
    registry_path_ = c.registry_path;
    busy_instant_ = c.busy_instant;
    busy_steps_ = c.busy_steps;
    faults_examined_ = c.faults_examined;
}

}  // namespace kova::platform
