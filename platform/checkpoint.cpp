// Checkpoints of the machine (Machine::checkpoint, Machine::restore).
#include <stdexcept>

#include "machine.h"
#include "port_driver.h"

namespace kova::platform {

// The machine state is held by value and restore only reads it, so one checkpoint can be restored
// more than once.
struct Machine::Checkpoint {
    const Machine* owner = nullptr;
    State machine;
    std::uint64_t bus_accesses = 0;
    std::shared_ptr<const PortDriver::Saved> port_driver;
};

std::shared_ptr<const Machine::Checkpoint> Machine::checkpoint() {
    if (trace_ || pacing_)
        throw std::logic_error("a checkpoint covers an untraced, unpaced machine");
    auto c = std::make_shared<Checkpoint>();
    c->owner = this;
    c->port_driver = port_driver_->save();  // first: it ends the watch of earlier requests
    c->machine = state_;
    c->bus_accesses = bus_.access_count();
    return c;
}

void Machine::restore(const Checkpoint& c) {
    // Both refusals come before anything is changed, so a failed check leaves the machine as it
    // was.
    if (c.owner != this)
        throw std::invalid_argument("a checkpoint is restored into the machine it was taken of");
    if (trace_ || pacing_)
        throw std::logic_error("a checkpoint covers an untraced, unpaced machine");
    port_driver_->restore(*c.port_driver);
    // The clock goes back with the state. Copying it marks its cached first timer stale, since
    // that pointer leads into the timers of the clock it came from.
    state_ = c.machine;
    bus_.set_access_count(c.bus_accesses);
}

}  // namespace kova::platform
