#include "tools/serve/target.h"

#include <fmt/format.h>

#include <algorithm>

#include "miniport/scsiport.h"
#include "tools/sense.h"
#include "tools/serve/connection.h"
#include "tools/serve/jobs.h"
#include "tools/serve/scsi.h"

namespace kova::serve {

namespace {
constexpr std::uint8_t kFunctionComplete = 0, kTaskDoesNotExist = 1;
constexpr unsigned kAttentionRetries = 4;
// Unpaced, the machine runs on until a request completes, for at most this many slices of
// virtual time (10 ms each) before the event loop looks at the network again.
constexpr unsigned kSlicesPerRun = 1000;

// Only printable ASCII reaches the log: anything else an initiator sent (a newline in its
// name) is escaped, so it cannot forge lines.
std::string printable(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (c == '\\')
            out += "\\\\";
        else if (c >= 0x20 && c < 0x7F)
            out += char(c);
        else
            out += fmt::format("\\x{:02x}", c);
    }
    return out;
}
}  // namespace

Task::Task() = default;
Task::~Task() = default;

Target::Target(rig::Rig& rig, TargetOptions options) : rig_(rig), options_(std::move(options)) {
    units_.resize(rig_.drive_count());
    for (std::size_t i = 0; i < units_.size(); ++i) {
        const devices::Disc* disc = rig_.drive(i).disc();
        units_[i].state.disc_name = disc ? "a disc" : "none";
    }
}

// Defined here because destroying the connection map needs the full Connection type, which the
// header only declares.
Target::~Target() = default;

void Target::log(const std::string& what) const {
    if (options_.log)
        options_.log(printable(what));
}

ConnectionId Target::open(const std::string& portal, std::optional<ConnectionId>* dropped) {
    // Connections still logging in have a pool of their own: a crowd of silent ones pushes
    // out the oldest of them, never a session.
    std::vector<ConnectionId> logging_in;
    for (const auto& [id, c] : connections_)
        if (!c->full_feature() && !c->finished())
            logging_in.push_back(id);
    if (logging_in.size() >= options_.max_logins) {
        const ConnectionId oldest = logging_in.front();
        log(
            fmt::format("connection {}: closed to make room for a new connection ({} still "
                        "logging in)",
                        oldest, logging_in.size()));
        close(oldest);
        if (dropped)
            *dropped = oldest;
    }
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

std::span<const std::uint8_t> Target::output(ConnectionId id) {
    Connection* c = connection(id);
    return c ? c->output() : std::span<const std::uint8_t>();
}

void Target::sent(ConnectionId id, std::size_t count) {
    if (Connection* c = connection(id))
        c->sent(count);
}

std::vector<OutSegment> Target::take_output(ConnectionId id) {
    Connection* c = connection(id);
    return c ? c->take_output() : std::vector<OutSegment>{};
}

void Target::set_unwritten(ConnectionId id, std::size_t bytes) {
    if (Connection* c = connection(id))
        c->set_unwritten(bytes);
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

unsigned Target::session_count() const {
    unsigned n = 0;
    for (const auto& [id, c] : connections_)
        n += c->full_feature() && !c->finished();
    return n;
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

void Target::idle(ConnectionId id) {
    if (Connection* c = connection(id))
        c->on_idle();
}

// --- sessions' unit attentions and events ---------------------------------------------------

void Target::post_attention(unsigned lun, std::uint8_t asc, std::uint8_t ascq,
                            std::optional<ConnectionId> except) {
    for (auto& [id, c] : connections_)
        if (id != except)
            c->post_attention(lun, asc, ascq);
}

void Target::post_media_event(unsigned lun, std::uint8_t event) {
    for (auto& [id, c] : connections_)
        c->post_media_event(lun, event);
}

void Target::unit_attention(unsigned lun, const Task& task, const platform::ScsiResult& r) {
    UnitState& s = units_[lun].state;
    if (s.absorb_attention) {
        // Power-on, or the drive reset by the target's own abort or reset: the sessions have
        // heard of it from the target (or an abort leaves none, as SAM has it).
        s.absorb_attention = false;
        return;
    }
    // A medium change (or a reset the target did not ask for): every session hears of it
    // once, the one whose command met it too, unless its own load caused it.
    std::optional<ConnectionId> except;
    if (task.job && task.job->caused_attention)
        except = task.connection;
    post_attention(lun, r.asc(), r.ascq(), except);
    if (r.asc() == 0x28)
        post_media_event(lun, drive(lun).has_disc() ? 2 : 3);  // new media, or removal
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

std::optional<platform::Nanos> Target::run() {
    std::optional<platform::Nanos> wait;
    bool progressed = false;
    for (unsigned i = 0; i < kSlicesPerRun; ++i) {
        wait = machine().run_due();
        progressed = collect();
        progressed = dispatch() || progressed;
        // Paced, the loop waits on the wall clock; unpaced, it runs on until an answer.
        if (progressed || wait != std::optional<platform::Nanos>(0) || machine().pacing())
            break;
    }
    report_faults();
    if (progressed)
        return 0;
    if (next_wake_ && machine().pacing()) {
        const platform::Nanos w = machine().pacing()->wall_until(*next_wake_);
        wait = wait ? std::min(*wait, w) : w;
    }
    return wait;
}

bool Target::collect() {
    bool any = false;
    for (unsigned lun = 0; lun < units_.size(); ++lun) {
        Unit& u = units_[lun];
        if (!u.current || machine().outstanding(u.current->request))
            continue;
        any = true;
        std::unique_ptr<Task> task = std::move(u.current);
        platform::ScsiResult result = take_result(task->request);
        task->request = 0;
        const std::uint8_t opcode = task->sent.cdb.empty() ? 0 : task->sent.cdb[0];
        if (result.status() == SRB_STATUS_ERROR && result.scsi_status == kStatusCheckCondition &&
            result.sense_key() == 0x06) {
            unit_attention(lun, *task, result);
            // The command was not carried out: it goes again (and meets the session's own
            // attention, if it has one now).
            if (!task->terminated && task->attention_retries++ < kAttentionRetries) {
                task->next = task->sent;
                task->recheck_attention = true;
                u.queue.push_front(std::move(task));
                continue;
            }
        } else if (!task->terminated && opcode != kInquiry && opcode != kRequestSense &&
                   (result.status() == SRB_STATUS_SUCCESS || result.status() == SRB_STATUS_ERROR) &&
                   !(result.sense_key() == 0x05 && result.asc() == 0x20)) {
            // The unit reports a pending attention on every command it knows but these; this
            // one had none to report.
            u.state.absorb_attention = false;
        }
        if (task->terminated)
            continue;
        // Between two steps the task waits its turn again.
        if (std::unique_ptr<Task> again = advance(lun, std::move(task), &result))
            u.queue.push_front(std::move(again));
    }
    for (auto it = recoveries_.begin(); it != recoveries_.end();) {
        if (!it->srb_done && !machine().outstanding(it->srb)) {
            take_result(it->srb);
            it->srb_done = true;
        }
        bool waiting = !it->srb_done;
        for (const Unit& u : units_)
            if (u.current && std::count(it->victims.begin(), it->victims.end(), u.current->request))
                waiting = true;
        if (waiting) {
            ++it;
            continue;
        }
        TmfDone done = std::move(it->done);
        it = recoveries_.erase(it);
        any = true;
        if (done)
            done(kFunctionComplete);
    }
    return any;
}

bool Target::answer_attention(unsigned lun, std::unique_ptr<Task>& task) {
    Connection* c = connection(task->connection);
    Job& job = *task->job;
    if (!c || (job.passes_attention && !job.reports_attention))
        return false;
    std::optional<std::pair<std::uint8_t, std::uint8_t>> ua = c->take_attention(lun);
    if (!ua)
        return false;
    Answer a;
    Bytes sense = sense::fixed(0x06, ua->first, ua->second);
    if (job.reports_attention) {
        a.produced = std::min<std::uint32_t>(task->cdb[4], std::uint32_t(sense.size()));
        a.data.assign(sense.begin(), sense.begin() + std::min(a.produced, task->expected_length));
    } else {
        a.status = kStatusCheckCondition;
        a.sense = std::move(sense);
    }
    job.answer = std::move(a);
    finish(std::move(task));
    return true;
}

std::unique_ptr<Task> Target::advance(unsigned lun, std::unique_ptr<Task> task,
                                      platform::ScsiResult* last) {
    if (!connection(task->connection))
        return nullptr;
    if (!last) {
        // A pending unit attention of the session answers its command instead.
        if (answer_attention(lun, task))
            return nullptr;
        task->started = true;
    }
    std::optional<platform::ScsiRequest> next = task->job->step(*this, *task, last);
    if (!next) {
        finish(std::move(task));
        return nullptr;
    }
    task->next = std::move(next);
    return task;
}

void Target::finish(std::unique_ptr<Task> task) {
    if (Connection* c = connection(task->connection))
        c->complete(*task, task->job->answer);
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
    next_wake_.reset();
    for (unsigned lun = 0; lun < units_.size(); ++lun) {
        Unit& u = units_[lun];
        for (;;) {
            if (u.current || unit_held(lun))
                break;
            // Round-robin between sessions, each session's tasks in their order: the first
            // task of the next session after the one served last that can go now.
            const platform::Nanos now = machine().clock().now();
            auto ready = [&](const Task& t) {
                const Connection* c = connection(t.connection);
                if (c && c->backlog() > options_.max_backlog)
                    return false;  // a slow reader waits
                return !(t.job && t.job->wake_at && *t.job->wake_at > now && machine().pacing());
            };
            std::optional<std::size_t> pick, first;
            std::vector<ConnectionId> seen;
            for (std::size_t i = 0; i < u.queue.size(); ++i) {
                const Task& t = *u.queue[i];
                if (std::find(seen.begin(), seen.end(), t.connection) != seen.end())
                    continue;
                seen.push_back(t.connection);
                if (!ready(t)) {
                    if (t.job && t.job->wake_at)
                        next_wake_ =
                            next_wake_ ? std::min(*next_wake_, *t.job->wake_at) : *t.job->wake_at;
                    continue;
                }
                if (!first || t.connection < u.queue[*first]->connection)
                    first = i;
                if (t.connection > u.last_served &&
                    (!pick || t.connection < u.queue[*pick]->connection))
                    pick = i;
            }
            if (!pick)
                pick = first;
            if (!pick)
                break;
            std::unique_ptr<Task> task = std::move(u.queue[*pick]);
            u.queue.erase(u.queue.begin() + static_cast<long>(*pick));
            u.last_served = task->connection;
            if (!connection(task->connection))
                continue;
            if (!task->started) {
                task = advance(lun, std::move(task), nullptr);
                if (!task) {
                    started = true;  // answered at once
                    continue;
                }
            } else if (task->recheck_attention) {
                task->recheck_attention = false;
                if (answer_attention(lun, task)) {
                    started = true;
                    continue;
                }
            }
            // A task that waits on the clock: paced, it waits its turn until then; unpaced,
            // the machine's time is run for it.
            if (task->job->wake_at) {
                const platform::Nanos now = machine().clock().now();
                if (*task->job->wake_at > now && machine().pacing()) {
                    next_wake_ = next_wake_ ? std::min(*next_wake_, *task->job->wake_at)
                                            : *task->job->wake_at;
                    u.queue.push_front(std::move(task));
                    continue;
                }
                if (*task->job->wake_at > now)
                    machine().run_for(*task->job->wake_at - now);
                task->job->wake_at.reset();
            }
            task->sent = std::move(*task->next);
            task->next.reset();
            task->request = machine().submit(task->sent);
            u.current = std::move(task);
            started = true;
        }
    }
    return started;
}

// --- the drives, for the control channel ---------------------------------------------------

void Target::let_mechanics_run() {
    // Unpaced, virtual time moves only while requests wait: a hand at the drive is given the
    // time its tray and spindle take, so initiators that poll find the drive as it ends up.
    if (machine().pacing())
        return;
    const devices::DriveConfig& c = rig_.options().drive_config;
    machine().run_for(c.spin_down_time + c.eject_time + c.spin_up_time + c.toc_read_time +
                      200 * platform::kMillisecond);
}

void Target::insert(unsigned lun, devices::DiscPtr disc, const std::string& name) {
    UnitState& s = units_.at(lun).state;
    s.absorb_attention = false;  // a change by hand is for the sessions to hear of
    const bool had = drive(lun).has_disc();
    drive(lun).insert(std::move(disc));
    s.tray_open = false;
    s.disc_name = name;
    if (had)
        post_media_event(lun, 3);
    post_media_event(lun, 2);
    log(fmt::format("LUN {}: {} put in", lun, name));
    let_mechanics_run();
}

void Target::remove(unsigned lun) {
    UnitState& s = units_.at(lun).state;
    s.absorb_attention = false;  // a change by hand is for the sessions to hear of
    if (drive(lun).has_disc() || !s.tray_open)
        post_media_event(lun, 3);
    drive(lun).remove();
    s.tray_open = true;
    s.disc_name = "none";
    log(fmt::format("LUN {}: the disc taken out", lun));
}

std::string Target::press_button(unsigned lun) {
    UnitState& s = units_.at(lun).state;
    devices::CdromDrive& d = drive(lun);
    std::string what;
    if (!d.locked() || s.tray_open)
        s.absorb_attention = false;  // the tray moves: for the sessions to hear of
    if (s.tray_open) {
        d.press_eject();
        s.tray_open = false;
        what = "the tray closes";
    } else if (d.locked()) {
        // The tray stays shut; the initiators hear that someone asked for the disc.
        post_media_event(lun, 1);
        what = "the disc is locked by an initiator: the tray stays shut, eject requested";
    } else {
        d.press_eject();
        s.tray_open = true;
        post_media_event(lun, 3);
        what = "the tray opens";
    }
    log(fmt::format("LUN {}: button pressed: {}", lun, what));
    let_mechanics_run();
    return what;
}

std::string Target::status() {
    std::string out;
    for (unsigned lun = 0; lun < units_.size(); ++lun) {
        const UnitState& s = units_[lun].state;
        devices::CdromDrive& d = drive(lun);
        out +=
            fmt::format("LUN {}: disc {}, tray {}, {}, {} queued\n", lun,
                        s.tray_open ? "none (" + s.disc_name + " on the open tray)" : s.disc_name,
                        s.tray_open ? "open" : "closed", d.locked() ? "locked" : "unlocked",
                        units_[lun].queue.size() + (units_[lun].current ? 1 : 0));
    }
    out += fmt::format("sessions: {}\n", session_count());
    return out;
}

// --- task management -------------------------------------------------------------------------

void Target::start_recovery(std::uint8_t function, unsigned lun, bool all_units,
                            std::vector<platform::RequestId> victims, TmfDone done) {
    platform::ScsiRequest r;
    r.function = function;
    r.target = std::uint8_t(lun);
    if (function == SRB_FUNCTION_ABORT_COMMAND && !victims.empty())
        r.abort_target = victims.front();
    // The driver resets the drive for each of these: the attention that follows is ours.
    for (unsigned i = 0; i < units_.size(); ++i)
        if (all_units || i == lun)
            units_[i].state.absorb_attention = true;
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
    std::vector<platform::RequestId> running;
    if (units_.at(lun).current)
        running.push_back(units_[lun].current->request);
    start_recovery(SRB_FUNCTION_RESET_DEVICE, lun, false, running, std::move(done));
    post_attention(lun, 0x29, 0x00);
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
    for (unsigned lun = 0; lun < units_.size(); ++lun)
        post_attention(lun, 0x29, 0x00);
}

void Target::report_faults() {
    const auto& faults = machine().faults();
    for (std::size_t i = faults_reported_; i < faults.size(); ++i)
        log(fmt::format("port-driver fault at {} ns: {}", faults[i].time, faults[i].what));
    // Remembers how far the list was logged, so each fault is logged once.
    faults_reported_ = faults.size();
}

}  // namespace kova::serve
