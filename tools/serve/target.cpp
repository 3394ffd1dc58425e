/*
 * Queues SCSI tasks per logical unit, hands them one at a time to the machine and returns the
 * results to the connections that sent them. Connections add tasks through queue(); run() then
 * advances the machine, collects finished requests and starts the next ones. Task management marks
 * a running task as terminated, submits a recovery request and keeps the affected units on hold
 * until that request and the tasks it waits for are over. A terminated task stays in its unit
 * until the machine is done with it, but its result goes to nobody.
 */
#include "tools/serve/target.h"

#include <fmt/format.h>

#include <algorithm>

#include "miniport/scsiport.h"
#include "tools/serve/connection.h"

namespace kova::serve {

namespace {
constexpr std::uint8_t kFunctionComplete = 0, kTaskDoesNotExist = 1;
}  // namespace

Target::Target(rig::Rig& rig, TargetOptions options) : rig_(rig), options_(std::move(options)) {
    units_.resize(rig_.drive_count());
}

// Defined here because destroying the connection map needs the full Connection type, which the
// header only declares.
Target::~Target() = default;

void Target::log(const std::string& what) const {
    if (options_.log)
        options_.log(what);
}

std::optional<ConnectionId> Target::open(const std::string& portal) {
    if (connections_.size() >= options_.max_connections)
        return std::nullopt;
    // Ids count upwards and are not handed out again, so a late call with a closed connection's id
    // finds nothing instead of a newer connection.
    const ConnectionId id = next_id_++;
    connections_.emplace(id, std::make_unique<Connection>(*this, id, portal));
    return id;
}

void Target::close(ConnectionId id) {
    // Must come before the erase: ending the tasks reports each one to the Connection object. A
    // task still running stays in its unit, marked so that collect() answers no one.
    end_tasks(id);
    connections_.erase(id);
}

Connection* Target::connection(ConnectionId id) {
    auto it = connections_.find(id);
    return it == connections_.end() ? nullptr : it->second.get();
}

void Target::receive(ConnectionId id, const std::uint8_t* data, std::size_t size) {
    if (Connection* c = connection(id))
        c->receive(data, size);
}

std::span<const std::uint8_t> Target::output(ConnectionId id) const {
    auto it = connections_.find(id);
    return it == connections_.end() ? std::span<const std::uint8_t>() : it->second->output();
}

void Target::sent(ConnectionId id, std::size_t count) {
    if (Connection* c = connection(id))
        c->sent(count);
}

bool Target::wants_input(ConnectionId id) const {
    auto it = connections_.find(id);
    return it != connections_.end() && !it->second->finished() &&
           it->second->backlog() <= options_.max_backlog;
}

bool Target::finished(ConnectionId id) const {
    auto it = connections_.find(id);
    // An unknown id counts as finished, while wants_input() and logged_in() say false for it.
    return it == connections_.end() || it->second->finished();
}

bool Target::logged_in(ConnectionId id) const {
    auto it = connections_.find(id);
    return it != connections_.end() && it->second->full_feature();
}

std::vector<ConnectionId> Target::connections() const {
    std::vector<ConnectionId> ids;
    for (const auto& [id, c] : connections_)
        ids.push_back(id);
    return ids;
}

std::uint16_t Target::new_tsih() {
    // The counter is 16 bits wide: after 65535 it wraps to 0, which iSCSI reserves for a session
    // not yet established, so the next handle given is 1.
    if (next_tsih_ == 0)
        next_tsih_ = 1;
    return next_tsih_++;
}

void Target::request_logout() {
    for (auto& [id, c] : connections_)
        c->request_logout(options_.logout_grace_seconds);
}

// --- tasks at the units ----------------------------------------------------------------------

void Target::queue(std::unique_ptr<Task> task) {
    units_.at(task->lun).queue.push_back(std::move(task));
}

std::size_t Target::task_count(ConnectionId id) const {
    std::size_t n = 0;
    for (const Unit& u : units_) {
        for (const auto& t : u.queue)
            n += t->connection == id;
        n += u.current && u.current->connection == id && !u.current->terminated;
    }
    return n;
}

platform::ScsiResult Target::take_result(platform::RequestId id) {
    // Each request's result is taken here exactly once; the machine then forgets the request.
    return machine().take(id);
}

// The order matters: collecting first frees units, so dispatch() can refill them in the same call.
// The wait was computed before the new requests were submitted and no longer holds once one has
// started, hence the 0 that makes the caller come straight back.
std::optional<platform::Nanos> Target::run() {
    std::optional<platform::Nanos> wait = machine().run_due();
    collect();
    const bool started = dispatch();
    report_faults();
    return started ? std::optional<platform::Nanos>(0) : wait;
}

void Target::collect() {
    for (Unit& u : units_) {
        if (!u.current || machine().outstanding(u.current->request))
            continue;
        // Moving the task out frees the unit before the connection hears of the result. The result
        // is taken for a terminated task too, as the machine holds it until then.
        std::unique_ptr<Task> task = std::move(u.current);
        const platform::ScsiResult result = take_result(task->request);
        if (!task->terminated)
            if (Connection* c = connection(task->connection))
                c->complete(*task, result);
    }
    for (auto it = recoveries_.begin(); it != recoveries_.end();) {
        if (!it->srb_done && !machine().outstanding(it->srb)) {
            take_result(it->srb);
            it->srb_done = true;
        }
        bool waiting = !it->srb_done;
        // A victim counts as over only when it has left its unit, which the loop above does after
        // taking its result. So the recovery is answered after its own request and all its victims
        // are done, whichever finishes last.
        for (const Unit& u : units_)
            if (u.current && std::count(it->victims.begin(), it->victims.end(), u.current->request))
                waiting = true;
        if (waiting) {
            ++it;
            continue;
        }
        TmfDone done = std::move(it->done);
        // Erased before the callback runs, so the callback no longer finds the units held by this
        // recovery.
        it = recoveries_.erase(it);
        if (done)
            done(kFunctionComplete);
    }
}

// While a recovery is pending, dispatch() starts nothing on its unit, so no new task can run into
// the abort or reset.
bool Target::unit_held(unsigned lun) const {
    for (const Recovery& r : recoveries_)
        if (r.all_units || r.lun == lun)
            return true;
    return false;
}

bool Target::dispatch() {
    bool started = false;
    for (unsigned lun = 0; lun < units_.size(); ++lun) {
        Unit& u = units_[lun];
        if (u.current || unit_held(lun))
            continue;
        // The first task whose connection can take its answer; a slow reader waits.
        auto it = std::find_if(u.queue.begin(), u.queue.end(), [&](const auto& t) {
            // The limit is per connection, so tasks of one connection keep their order while those
            // of others may overtake them. A task without a connection is picked as well, to be
            // discarded below.
            const Connection* c = connection(t->connection);
            return !c || c->backlog() <= options_.max_backlog;
        });
        if (it == u.queue.end())
            continue;
        std::unique_ptr<Task> task = std::move(*it);
        u.queue.erase(it);
        if (!connection(task->connection))
            continue;
        platform::ScsiRequest r;
        r.target = std::uint8_t(lun);
        r.cdb = task->cdb;
        r.direction = task->direction;
        if (task->direction == platform::DataDirection::Out) {
            r.out_data = task->out_data;
            r.length = std::uint32_t(r.out_data.size());
        } else {
            r.length = task->srb_length;
        }
        // A request without data carries no direction, whatever the task said.
        if (r.length == 0)
            r.direction = platform::DataDirection::None;
        // Room for the transfer at single speed on top of a spin-up and retries.
        r.timeout_seconds = 20 + r.length / (2048 * 75);
        task->request = machine().submit(r);
        u.current = std::move(task);
        started = true;
    }
    return started;
}

// --- task management -------------------------------------------------------------------------

void Target::start_recovery(std::uint8_t function, unsigned lun, bool all_units,
                            std::vector<platform::RequestId> victims, TmfDone done) {
    platform::ScsiRequest r;
    r.function = function;
    r.target = std::uint8_t(lun);
    // An abort names a single request. That is enough, since the callers pass the victims of one
    // unit, and a unit runs one request at a time.
    if (function == SRB_FUNCTION_ABORT_COMMAND && !victims.empty())
        r.abort_target = victims.front();
    Recovery rec;
    rec.srb = machine().submit(r);
    rec.victims = std::move(victims);
    rec.all_units = all_units;
    rec.lun = lun;
    rec.done = std::move(done);
    recoveries_.push_back(std::move(rec));
}

// Calls task_ended() once for each task it ends: with two queued and one running on a unit, that
// is three calls and one returned request. The terminated check keeps a running task from being
// counted twice.
std::vector<platform::RequestId> Target::terminate(ConnectionId id, std::optional<unsigned> lun) {
    std::vector<platform::RequestId> running;
    for (unsigned i = 0; i < units_.size(); ++i) {
        if (lun && *lun != i)
            continue;
        Unit& u = units_[i];
        std::size_t ended =
            std::erase_if(u.queue, [id](const auto& t) { return t->connection == id; });
        if (u.current && u.current->connection == id && !u.current->terminated) {
            u.current->terminated = true;
            running.push_back(u.current->request);
            ++ended;
        }
        if (Connection* c = connection(id))
            while (ended--)
                c->task_ended();
    }
    return running;
}

void Target::end_tasks(ConnectionId id) {
    // What runs at the port driver finishes there; its result is dropped.
    terminate(id, std::nullopt);
}

// Searches every unit, because the caller gives a tag but no LUN. A queued task never reached the
// port driver, so done is called at once; for a running one it is called from collect() when the
// abort is over. A task already terminated counts as not existing.
void Target::abort_task(ConnectionId id, std::uint32_t itt, TmfDone done) {
    for (unsigned lun = 0; lun < units_.size(); ++lun) {
        Unit& u = units_[lun];
        auto it = std::find_if(u.queue.begin(), u.queue.end(),
                               [&](const auto& t) { return t->connection == id && t->itt == itt; });
        if (it != u.queue.end()) {
            u.queue.erase(it);
            connection(id)->task_ended();
            log(fmt::format("connection {}: task 0x{:08X} dropped from LUN {}'s queue", id, itt,
                            lun));
            return done(kFunctionComplete);
        }
        if (u.current && u.current->connection == id && u.current->itt == itt &&
            !u.current->terminated) {
            u.current->terminated = true;
            connection(id)->task_ended();
            log(fmt::format("connection {}: task 0x{:08X} aborted at the port driver (LUN {})", id,
                            itt, lun));
            return start_recovery(SRB_FUNCTION_ABORT_COMMAND, lun, false, {u.current->request},
                                  std::move(done));
        }
    }
    done(kTaskDoesNotExist);
}

void Target::abort_task_set(ConnectionId id, unsigned lun, TmfDone done) {
    std::vector<platform::RequestId> running = terminate(id, lun);
    if (running.empty())
        return done(kFunctionComplete);
    start_recovery(SRB_FUNCTION_ABORT_COMMAND, lun, false, running, std::move(done));
}

void Target::reset_unit(ConnectionId id, unsigned lun, TmfDone done) {
    terminate(id, lun);
    // The running request may belong to another connection, whose task terminate() leaves alone,
    // so it is read from the unit itself. The reset waits for it too, and since it is not marked,
    // its owner still gets its result. Other connections' queued tasks stay and start after the
    // reset.
    std::vector<platform::RequestId> running;
    if (units_.at(lun).current)
        running.push_back(units_[lun].current->request);
    start_recovery(SRB_FUNCTION_RESET_DEVICE, lun, false, running, std::move(done));
}

void Target::reset_target(ConnectionId id, bool cold, TmfDone done) {
    terminate(id, std::nullopt);
    std::vector<platform::RequestId> running;
    for (const Unit& u : units_)
        if (u.current)
            running.push_back(u.current->request);
    TmfDone then = done;
    if (cold) {
        // A cold reset ends every session once it is answered.
        then = [this, id, done](std::uint8_t code) {
            done(code);
            for (auto& [other, c] : connections_)
                c->close(other == id ? "" : "the target was cold reset");
        };
    }
    start_recovery(SRB_FUNCTION_RESET_BUS, 0, true, running, std::move(then));
}

void Target::report_faults() {
    const auto& faults = machine().faults();
    for (std::size_t i = faults_reported_; i < faults.size(); ++i)
        log(fmt::format("port-driver fault at {} ns: {}", faults[i].time, faults[i].what));
    // Remembers how far the list was logged, so each fault is logged once.
    faults_reported_ = faults.size();
}

}  // namespace kova::serve
