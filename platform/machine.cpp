/*
 * Drives the simulated machine: it owns the run loop that alternates miniport work with clock
 * events, and passes request, fault and extension calls on to the port driver. submit only hands a
 * request over; time moves when one of the run methods or wait is called, and nearly all of these
 * go through step, which pumps the port driver before it lets the next event run. The clock, the
 * fault count and the busy counter live in state_. Machines alive on a thread are listed so that
 * destroying the active one makes the newest remaining one active.
 */
#include "machine.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <utility>

#include "port_driver.h"
#include "trace.h"

namespace kova::platform {

namespace {

// Machines in creation order; the newest one alive is the active one.
thread_local std::vector<Machine*> g_machines;

// Adds without wrapping: a limit of the largest Nanos at time 10 gives that largest value, not 9,
// so a huge limit means no deadline in practice.
Nanos deadline_after(Nanos now, Nanos limit) {
    return limit > std::numeric_limits<Nanos>::max() - now ? std::numeric_limits<Nanos>::max()
                                                           : now + limit;
}

}  // namespace

// The port is carried as the offset from kIoWindow, so port 0x300 becomes kIoWindow + 0x300.
PUCHAR io_pointer(Port port) {
    return reinterpret_cast<PUCHAR>(kIoWindow + port);
}

Port io_port(const volatile void* address) {
    Port port;
    if (!io_port_of(address, port))
        throw std::logic_error(
            fmt::format("{} is not an I/O port address", const_cast<const void*>(address)));
    return port;
}

Machine::Machine(PortConfig config) : config_(std::move(config)) {
    bus_.set_cycle(config_.io_cycle);
    port_driver_ = std::make_unique<PortDriver>(*this);
    previous_active_ = active_;
    g_machines.push_back(this);
    active_ = this;
}

namespace {
// One handler serves the whole process and is built at first use, unlike the machine list, which
// is kept per thread.
Machine::FaultHandler& unexamined_fault_handler() {
    static Machine::FaultHandler handler;
    return handler;
}
}  // namespace

// Returns the handler that was set before, so a caller can put it back when done.
Machine::FaultHandler Machine::set_unexamined_fault_handler(FaultHandler handler) {
    return std::exchange(unexamined_fault_handler(), std::move(handler));
}

Machine::~Machine() {
    // This last check can still add faults, so it must run before the list is read below.
    port_driver_->check_all_watched();
    const auto& all = port_driver_->faults();
    if (all.size() > state_.faults_examined) {
        // Faults are appended in order and the count marks how many were seen: with 5 recorded and
        // 3 examined, the last 2 are reported.
        std::vector<PortFault> unexamined(all.begin() + static_cast<long>(state_.faults_examined),
                                          all.end());
        if (auto& handler = unexamined_fault_handler()) {
            handler(unexamined);
        } else {
            std::fprintf(stderr,
                         "kova: machine destroyed with %zu unexamined port-driver fault(s)\n",
                         unexamined.size());
            for (const auto& f : unexamined)
                std::fprintf(stderr, "  at %llu ns: %s\n", static_cast<unsigned long long>(f.time),
                             f.what.c_str());
        }
    }
    // Machines need not be destroyed in reverse order of creation, so this one is removed wherever
    // it stands in the list.
    g_machines.erase(std::remove(g_machines.begin(), g_machines.end(), this), g_machines.end());
    if (active_ == this)
        active_ = g_machines.empty() ? nullptr : g_machines.back();
}

NTSTATUS Machine::load(DriverEntryFn entry) {
    if (!entry)
        throw std::invalid_argument("Machine::load: no entry point");
    Machine* saved = active_;
    // The entry point runs with this machine active, even if a newer one exists; the earlier
    // choice is put back afterwards.
    active_ = this;
    NTSTATUS status = entry(state_.driver_object.data(), state_.registry_path.data());
    active_ = saved;
    return status;
}

std::size_t Machine::adapter_count() const {
    return port_driver_->adapter_count();
}
void* Machine::device_extension(std::size_t index) {
    return port_driver_->device_extension(index);
}
void* Machine::unit_extension(std::size_t adapter, std::uint8_t target) {
    return port_driver_->unit_extension(adapter, 0, target, 0);
}

RequestId Machine::submit(const ScsiRequest& request, std::size_t adapter) {
    return port_driver_->submit(request, adapter);
}

// One step of the run loop: miniport work first, then the next clock event if it falls due
// by `deadline`. False when nothing can happen before the deadline.
bool Machine::step(Nanos deadline) {
    if (port_driver_->pump()) {
        // Steps are counted per instant: once time has moved since the last busy step, the count
        // starts over. Only work that repeats without time passing can reach the limit.
        if (state_.clock.now() != state_.busy_instant) {
            state_.busy_instant = state_.clock.now();
            state_.busy_steps = 0;
        }
        if (++state_.busy_steps > kMaxBusySteps) {
            port_driver_->fault("miniport work keeps being queued without virtual time passing");
            // Starting from zero lets a later call try again instead of faulting on its first
            // step.
            state_.busy_steps = 0;
            return false;
        }
        return true;
    }
    // An event due exactly at the deadline still runs; only a later one ends the step.
    auto next = state_.clock.next_event_time();
    if (!next || *next > deadline)
        return false;
    state_.clock.run_next();
    return true;
}

// Returns whether the request completed, not whether it succeeded. On giving up with events still
// ahead, time is moved to the deadline, so the caller sees the whole limit spent; with none ahead
// the clock stays where it is.
bool Machine::run_until_completed(RequestId id, Nanos limit) {
    const Nanos deadline = deadline_after(state_.clock.now(), limit);
    (void)port_driver_->outstanding(id);  // throws for an unknown id
    while (!port_driver_->completed(id)) {
        if (!step(deadline)) {
            // Still live (events ahead): the limit passed. No events: nothing can progress.
            if (state_.clock.next_event_time() && state_.clock.now() < deadline)
                state_.clock.advance_to(deadline);
            break;
        }
    }
    port_driver_->check_completed();
    return port_driver_->completed(id);
}

ScsiResult Machine::wait(RequestId id, Nanos limit) {
    run_until_completed(id, limit);
    return port_driver_->result(id);
}

// A completed request is taken from the port driver. One that ran out of time has its present
// result copied first and is then abandoned, as the caller never gets the id and could not ask
// about it later.
ScsiResult Machine::execute(const ScsiRequest& request, std::size_t adapter, Nanos limit) {
    const RequestId id = submit(request, adapter);
    if (run_until_completed(id, limit))
        return port_driver_->take(id);
    ScsiResult r = port_driver_->result(id);
    port_driver_->abandon(id);
    return r;
}

ScsiResult Machine::take(RequestId id) {
    return port_driver_->take(id);
}

std::size_t Machine::requests_held() const {
    return port_driver_->requests_held();
}

std::size_t Machine::watched_requests() const {
    return port_driver_->watched_count();
}

std::size_t Machine::watched_bytes() const {
    return port_driver_->watched_bytes();
}

ScsiResult Machine::result(RequestId id) const {
    return port_driver_->result(id);
}

bool Machine::outstanding(RequestId id) const {
    return port_driver_->outstanding(id);
}

std::size_t Machine::outstanding_count() const {
    return port_driver_->outstanding_count();
}

// Time ends at the deadline or later, even when no event was due: the steps stop at the last event
// and the remainder is added in one move.
void Machine::run_for(Nanos duration) {
    const Nanos deadline = deadline_after(state_.clock.now(), duration);
    while (step(deadline)) {
    }
    if (state_.clock.now() < deadline)
        state_.clock.advance_to(deadline);
    port_driver_->check_completed();
}

void Machine::run_until_idle(Nanos limit) {
    const Nanos deadline = deadline_after(state_.clock.now(), limit);
    for (;;) {
        // The deadline bounds only the steps taken while requests wait. Once idle, pumping goes on
        // until no work is left, and the check is repeated each turn because that work may end the
        // idle state.
        if (port_driver_->idle()) {
            // Finish pending miniport work (an interrupt, a deferred call) but no device events.
            if (!port_driver_->pump())
                break;
            continue;
        }
        if (!step(deadline))
            break;
    }
    port_driver_->check_completed();
}

void Machine::settle() {
    // The bound is read anew on each turn, so if miniport work itself moves the clock, events due
    // by the new time are run as well.
    while (step(state_.clock.now())) {
    }
    port_driver_->check_completed();
}

void Machine::set_pacing(WallClock& wall, double factor) {
    // Pacing is anchored at the present virtual time; calling this again replaces the earlier
    // pacing.
    pacing_.emplace(wall, factor, state_.clock.now());
}

void Machine::clear_pacing() {
    pacing_.reset();
}

// The result tells an event loop when to call again: 0 means at once, a time means to wait that
// long on the wall clock, and no value means there is nothing to wait for.
std::optional<Nanos> Machine::run_due(Nanos slice) {
    // The after-completion check of the buffers runs when a request completed, not on every
    // call of an event loop.
    const std::size_t before = port_driver_->outstanding_count();
    auto check = [&] {
        if (port_driver_->outstanding_count() != before)
            port_driver_->check_completed();
    };
    if (!pacing_) {
        const Nanos deadline = deadline_after(state_.clock.now(), slice);
        // Without pacing, time moves only while requests wait, so an idle machine does not run
        // device events ahead.
        while (!port_driver_->idle() && step(deadline)) {
        }
        // Still waiting with the next event beyond the slice: the slice's time passes.
        if (!port_driver_->idle() && state_.clock.now() < deadline)
            state_.clock.advance_to(deadline);
        // Work left over after the last completion is finished here. It stops as soon as a request
        // is waiting again, which the next call then serves.
        while (port_driver_->idle() && port_driver_->pump()) {
        }
        check();
        // Requests waiting with no event ahead can never progress: nothing is due.
        if (port_driver_->idle() || !state_.clock.next_event_time())
            return std::nullopt;
        // Requests wait and an event lies ahead, so the caller should come back without delay.
        return 0;
    }
    const Nanos limit = pacing_->virtual_limit();
    // The slice bounds the work of one call. At time 100 with a slice of 50 and a wall-clock limit
    // of 500 the target is 150, and the return below is 0 until later calls reach 500.
    const Nanos target = std::min(limit, deadline_after(state_.clock.now(), slice));
    while (step(target)) {
    }
    if (state_.clock.now() < target)
        state_.clock.advance_to(target);
    check();
    if (target < limit)
        return 0;  // behind the wall clock: catch up
    auto next = state_.clock.next_event_time();
    if (!next)
        return std::nullopt;
    return pacing_->wall_until(*next);
}

void Machine::set_auto_sense(bool on) {
    port_driver_->set_auto_sense(on);
}

const std::vector<PortFault>& Machine::faults() const {
    // Reading the list counts as examining it: the destructor reports only faults recorded after
    // the latest call.
    state_.faults_examined = port_driver_->faults().size();
    return port_driver_->faults();
}

void Machine::expect_no_faults() const {
    // Going through faults() marks them examined, so those thrown here are not reported a second
    // time on destruction.
    const auto& f = faults();
    if (f.empty())
        return;
    std::string text = fmt::format("{} port-driver fault(s):", f.size());
    for (const auto& x : f)
        text += fmt::format("\n  at {} ns: {}", x.time, x.what);
    throw std::runtime_error(text);
}

void Machine::clear_faults() {
    port_driver_->clear_faults();
    // The count must fall with the list. Left at 3, it would hide the next 3 faults from the
    // destructor.
    state_.faults_examined = 0;
}

void Machine::fail_next_mappings(unsigned count) {
    port_driver_->fail_next_mappings(count);
}

const std::vector<PortCall>& Machine::port_calls() const {
    return port_driver_->port_calls();
}
void Machine::clear_port_calls() {
    port_driver_->clear_port_calls();
}
void Machine::set_unit_extension(void* device_extension, std::uint8_t path, std::uint8_t target,
                                 std::uint8_t lun, void* unit_extension) {
    port_driver_->set_unit_extension(device_extension, path, target, lun, unit_extension);
}

std::uint64_t Machine::timeouts() const {
    return port_driver_->timeouts();
}
std::uint64_t Machine::resets_detected() const {
    return port_driver_->resets_detected();
}
std::uint64_t Machine::completed_after_reset() const {
    return port_driver_->completed_after_reset();
}
std::uint64_t Machine::find_adapter_calls() const {
    return port_driver_->find_adapter_calls();
}
std::size_t Machine::mapping_count() const {
    return port_driver_->mapping_count();
}
std::optional<std::uint32_t> Machine::interrupt_level(std::size_t index) const {
    return port_driver_->interrupt_level(index);
}

Trace& Machine::enable_trace() {
    if (!trace_) {
        trace_ = std::make_unique<Trace>();
        Trace* t = trace_.get();
        // The observer stays on the bus, so it checks that its trace is still the current one
        // before using the pointer. It hears every kind of access, which also makes the bus stop
        // reading steady registers straight.
        bus_.add_observer([this, t](const BusAccess& access) {
            if (trace_.get() == t)
                t->port_access(access);
        });
        port_driver_->set_trace(t);
        // Decoders added before tracing began were only stored, so they are handed over now.
        for (const auto& d : port_decoders_)
            t->add_port_decoder(d.first, d.count, d.decode);
    }
    return *trace_;
}

void Machine::add_port_decoder(Port first, unsigned count,
                               std::function<std::string(const BusAccess&)> decoder) {
    if (trace_)
        trace_->add_port_decoder(first, count, decoder);
    // Kept even while tracing is off, for a trace enabled later. The move comes last because the
    // running trace needs the decoder first.
    port_decoders_.push_back({first, count, std::move(decoder)});
}

Trace* Machine::trace() {
    return trace_.get();
}

void Machine::write_trace(const std::string& path) const {
    if (!trace_)
        throw std::logic_error("Machine::write_trace: tracing is not enabled");
    trace_->write(path);
}

}  // namespace kova::platform
