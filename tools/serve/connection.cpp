/*
 * Runs one iSCSI connection, from login to close, as a state machine with no socket of its own.
 * Received bytes go through receive(), which cuts them into PDUs; commands are put in CmdSN order
 * and are answered here or queued as tasks on the Target, which hands results back through
 * complete() and stream_data_in(). Replies collect in an output buffer and a queue of segments
 * that the caller drains. The sequence numbers, the count of requests in flight and the list of
 * writes waiting for data are shared by nearly all of these paths, so the order in which they
 * change matters.
 */
#include "tools/serve/connection.h"

#include <fmt/format.h>

#include <algorithm>

#include "miniport/scsiport.h"
#include "tools/sense.h"
#include "tools/serve/jobs.h"
#include "tools/serve/scsi.h"
#include "tools/serve/text.h"

namespace kova::serve {

namespace {

// The top bit of the flags byte. Requests are tested for it and replies are sent with it.
constexpr std::uint8_t kFinal = 0x80;
constexpr std::uint32_t kLoginDataLimit = 8192;
constexpr unsigned kExtraImmediate = 4;  // immediate commands beyond the window
constexpr std::size_t kMaxPending = 4;   // unit attentions and media events kept per LUN

// TMF functions and responses.
constexpr std::uint8_t kAbortTask = 1, kAbortTaskSet = 2, kClearAca = 3, kClearTaskSet = 4,
                       kLogicalUnitReset = 5, kTargetWarmReset = 6, kTargetColdReset = 7,
                       kTaskReassign = 8;
constexpr std::uint8_t kFunctionComplete = 0, kLunDoesNotExist = 2, kTmfNotSupported = 5,
                       kFunctionRejected = 255;

// The CHAP pointer refers into `o`, so the options must outlive the identity made from them. Null
// means no credentials are configured.
TargetIdentity identity_of(const TargetOptions& o) {
    TargetIdentity t;
    t.name = o.name;
    t.chap = o.chap ? &*o.chap : nullptr;
    t.max_recv_data = o.max_recv_data;
    return t;
}

}  // namespace

// Login PDUs may carry up to 8192 bytes (RFC 7143's MaxRecvDataSegmentLength before any is
// declared); the target's own limit holds from full feature phase on.
Connection::Connection(Target& target, ConnectionId id, std::string portal)
    : target_(target),
      id_(id),
      portal_(std::move(portal)),
      identity_(identity_of(target.options())),
      login_(identity_),
      reader_(kLoginDataLimit) {}

// One buffer may hold several PDUs or part of one, so it is fed until used up. Each finished PDU
// is handled before the next feed, which lets a login that completes in mid-buffer raise the
// reader's size limit for the bytes behind it. The loop also stops as soon as a PDU closes the
// connection.
void Connection::receive(const std::uint8_t* data, std::size_t size) {
    std::size_t used = 0;
    while (used < size && !closing_) {
        used += reader_.feed(data + used, size - used);
        if (reader_.failed()) {
            close("framing lost: " + reader_.error());
            return;
        }
        if (reader_.ready())
            on_pdu(reader_.take());
    }
}

// Tells how many bytes of the span from output() were written. The count is clamped to what is
// left in `out_`; segments handed over by take_output() are not tracked here.
void Connection::sent(std::size_t count) {
    out_sent_ += std::min(count, out_.size() - out_sent_);
    // The sent front is dropped once it is all of the buffer or most of a large one.
    if (out_sent_ == out_.size()) {
        out_.clear();
        out_sent_ = 0;
    } else if (out_sent_ > (1u << 20) && out_sent_ > out_.size() / 2) {
        // Erasing moves the unsent tail to the front. Waiting until more than 1 MiB and over half
        // the buffer has been sent means fewer bytes are moved than are dropped.
        out_.erase(out_.begin(), out_.begin() + static_cast<long>(out_sent_));
        out_sent_ = 0;
    }
}

// Turns the unsent part of `out_` into a queued segment and leaves `out_` empty. Whatever is
// appended afterwards goes behind it on the wire, which is how shared data can be slotted in
// between without a copy.
void Connection::seal_output() {
    if (out_sent_ < out_.size()) {
        auto b = std::make_shared<Bytes>(std::move(out_));
        const std::size_t from = out_sent_;
        queued_bytes_ += b->size() - from;
        // The end is set in the next statement, because the pointer has by then been moved into
        // the segment and `b` can no longer be asked for its size.
        queued_.push_back({std::move(b), from, 0});
        queued_.back().end = queued_.back().buffer->size();
    }
    out_.clear();
    out_sent_ = 0;
}

// The span points into `out_`, so it is good only until more output is added or sent() is called.
// Queued segments come before the tail, as they were sealed earlier.
std::span<const std::uint8_t> Connection::output() {
    if (!queued_.empty()) {
        // One piece for a caller that reads it so: the segments and the tail, copied.
        Bytes flat;
        flat.reserve(backlog());
        for (const OutSegment& seg : queued_)
            flat.insert(flat.end(), seg.data(), seg.data() + seg.size());
        flat.insert(flat.end(), out_.begin() + static_cast<long>(out_sent_), out_.end());
        queued_.clear();
        queued_bytes_ = 0;
        out_ = std::move(flat);
        out_sent_ = 0;
    }
    return {out_.data() + out_sent_, out_.size() - out_sent_};
}

// The alternative to output(), without the flattening copy: the segments are handed over in wire
// order and the connection forgets them, so the caller must see them written.
std::vector<OutSegment> Connection::take_output() {
    seal_output();
    std::vector<OutSegment> segments(std::make_move_iterator(queued_.begin()),
                                     std::make_move_iterator(queued_.end()));
    queued_.clear();
    queued_bytes_ = 0;
    return segments;
}

// Safe to repeat: only the first call acts. The output is left alone, so replies already built can
// still be sent. `closing_` is set before the tasks are ended, so a completion that arrives from
// then on sends nothing.
void Connection::close(const std::string& why) {
    if (closing_)
        return;
    closing_ = true;
    phase_ = Phase::Closed;
    held_.clear();
    awaiting_data_.clear();
    target_.end_tasks(id_);
    if (!why.empty())
        target_.log(
            fmt::format("connection {} ({}): {}", id_,
                        params_.initiator_name.empty() ? "no login" : params_.initiator_name, why));
}

// The last CmdSN the initiator may use now. With a window of 32, 3 requests in flight and 100
// expected next, it is 100 + 29 - 1 = 128. With the window full it is 99, one below the expected
// number, which tells the initiator to send no more numbered commands.
std::uint32_t Connection::max_cmd_sn() const {
    const unsigned window = target_.options().command_window;
    const unsigned free = window > in_flight_ ? window - in_flight_ : 0;
    return exp_cmd_sn_ + free - 1;
}

// For PDUs that use up a StatSN. The number is taken at the moment of sending, so callers must
// adjust `in_flight_` beforehand if MaxCmdSN is to show the change.
void Connection::send_status_pdu(Pdu& pdu) {
    pdu.set_u32(24, stat_sn_++);
    pdu.set_u32(28, exp_cmd_sn_);
    pdu.set_u32(32, max_cmd_sn());
    send(pdu);
}

// Sends the offending header back as data, so the initiator can tell which PDU was meant. The
// connection stays open, and a CmdSN that order() has already counted stays counted.
void Connection::reject(const Pdu& pdu, std::uint8_t reason, const std::string& why) {
    Pdu r(op::kReject);
    r.bhs[1] = kFinal;
    r.bhs[2] = reason;
    r.set_u32(16, kNoTag);
    r.data.assign(pdu.bhs.begin(), pdu.bhs.end());
    send_status_pdu(r);
    target_.log(
        fmt::format("connection {}: rejected a PDU (opcode 0x{:02X}): {}", id_, pdu.opcode(), why));
}

// --- the PDU stream ----------------------------------------------------------------------

void Connection::on_idle() {
    if (closing_ || phase_ != Phase::FullFeature)
        return;
    // Called a second time with nothing received in between: the earlier ping went unanswered.
    // on_pdu() clears the flag for any PDU, not just for a NOP-Out.
    if (pinged_)
        return close("no answer to a NOP-In ping: the initiator is gone");
    // A ping that asks for an answer (its target transfer tag set); StatSN is not advanced.
    pinged_ = true;
    Pdu p(op::kNopIn);
    p.bhs[1] = kFinal;
    p.set_itt(kNoTag);
    // Skips the reserved "no tag" value, which would make this a ping that asks for no answer.
    if (++ping_tag_ == kNoTag)
        ping_tag_ = 1;
    p.set_u32(20, ping_tag_);
    p.set_u32(24, stat_sn_);
    p.set_u32(28, exp_cmd_sn_);
    p.set_u32(32, max_cmd_sn());
    send(p);
}

void Connection::on_pdu(Pdu pdu) {
    pinged_ = false;  // whatever comes, the initiator is there
    if (phase_ == Phase::Login) {
        if (pdu.opcode() != op::kLoginRequest)
            return close(fmt::format("a PDU (opcode 0x{:02X}) before login", pdu.opcode()));
        return on_login(pdu);
    }
    if (phase_ != Phase::FullFeature)
        return;
    // Immediate requests run at once and use up no CmdSN; the others go through order(). Data-Out
    // carries no CmdSN, so it is matched to its task by tag instead.
    switch (pdu.opcode()) {
        case op::kNopOut:
        case op::kScsiCommand:
        case op::kTaskRequest:
        case op::kTextRequest:
        case op::kLogoutRequest:
            if (pdu.immediate())
                return execute(pdu);
            return order(std::move(pdu));
        case op::kLoginRequest:
            return reject(pdu, reject::kProtocolError, "a Login Request in full feature phase");
        case op::kDataOut:
            return on_data_out(pdu);
        case op::kSnack:
            return reject(pdu, reject::kProtocolError, "SNACK at error recovery level 0");
        default:
            return reject(pdu, reject::kCommandNotSupported, "an opcode this target does not know");
    }
}

void Connection::on_login(const Pdu& pdu) {
    const bool first = !started_;
    if (first) {
        started_ = true;
        // The first Login Request sets both counters: its CmdSN is the one expected next, and its
        // ExpStatSN (bytes 28 to 31) is the StatSN our first response must carry. Login Requests
        // do not advance CmdSN, so the first numbered command after login brings this same value.
        exp_cmd_sn_ = pdu.cmd_sn();
        stat_sn_ = pdu.u32(28);
    }
    Pdu response;
    Login::Outcome outcome = login_.on_request(pdu, response);
    params_ = login_.params();
    if (outcome == Login::Outcome::FullFeature && params_.type == SessionType::Normal &&
        target_.session_count() >= target_.options().max_sessions) {
        // Every session slot is taken: out of resources, try again later.
        response.bhs[1] &= 0x0C;
        response.bhs[36] = 0x03;
        response.bhs[37] = 0x02;
        response.data.clear();
        send_status_pdu(response);
        return close(
            fmt::format("login refused: all {} sessions taken", target_.options().max_sessions));
    }
    if (outcome == Login::Outcome::FullFeature) {
        // The session handle goes only into the response that completes the login, so it must be
        // set before that response is sent.
        tsih_ = target_.new_tsih();
        response.set_u16(14, tsih_);
    }
    send_status_pdu(response);
    if (outcome == Login::Outcome::Failed)
        return close("login refused: " + login_.failure());
    if (outcome == Login::Outcome::FullFeature) {
        phase_ = Phase::FullFeature;
        // Must wait for the end of the login, as the earlier PDUs are held to the login limit.
        reader_.set_max_data(identity_.max_recv_data);
        // A new I_T nexus: each unit reports its power-on attention to it once.
        luns_.assign(target_.lun_count(), {});
        for (unsigned lun = 0; lun < luns_.size(); ++lun)
            post_attention(lun, 0x29, 0x00);
        target_.log(fmt::format("connection {}: {} logged in ({} session)", id_,
                                params_.initiator_name,
                                params_.type == SessionType::Discovery ? "discovery" : "normal"));
    }
}

// Runs numbered requests in CmdSN order. With 10 expected, 12 is held; 10 runs and 11 becomes
// expected; when 11 comes it runs, and drain() then finds 12. sn_less() does the comparing, as the
// numbers wrap around.
void Connection::order(Pdu pdu) {
    const std::uint32_t sn = pdu.cmd_sn();
    if (sn == exp_cmd_sn_) {
        // Advanced before execute(), so replies sent from inside it already acknowledge this
        // command.
        ++exp_cmd_sn_;
        execute(pdu);
        drain();
        return;
    }
    // Ahead of its turn but inside the window: held. Anything else (a duplicate, or beyond
    // MaxCmdSN) is ignored, as the initiator must not send it.
    if (sn_less(exp_cmd_sn_, sn) && !sn_less(max_cmd_sn(), sn) &&
        held_.size() < target_.options().command_window)
        held_.emplace(sn, std::move(pdu));
}

// Runs held requests for as long as the next expected number is there. An entry without a PDU
// stands for an aborted command: its number is counted and nothing runs.
void Connection::drain() {
    for (auto it = held_.find(exp_cmd_sn_); it != held_.end() && !closing_;
         it = held_.find(exp_cmd_sn_)) {
        // Taken out of the map before it runs, because execute() may change `held_` itself: a
        // logout clears it and would leave the iterator dangling.
        std::optional<Pdu> pdu = std::move(it->second);
        held_.erase(it);
        ++exp_cmd_sn_;
        if (pdu)
            execute(*pdu);
    }
}

void Connection::execute(const Pdu& pdu) {
    if (closing_)
        return;
    switch (pdu.opcode()) {
        case op::kScsiCommand:
            return on_scsi_command(pdu);
        case op::kTaskRequest:
            return on_task_management(pdu);
        case op::kTextRequest:
            return on_text(pdu);
        case op::kNopOut:
            return on_nop_out(pdu);
        case op::kLogoutRequest:
            return on_logout(pdu);
        default:
            break;
    }
}

// --- SCSI commands -------------------------------------------------------------------------

void Connection::on_scsi_command(const Pdu& pdu) {
    if (params_.type == SessionType::Discovery)
        return reject(pdu, reject::kProtocolError, "a SCSI command in a discovery session");
    // Bit 0x40 is R, data to the initiator, and 0x20 is W, data from it. The checks that follow
    // reject the PDU before `in_flight_` is raised, so a rejected command takes no place in the
    // window.
    const std::uint8_t flags = pdu.flags();
    const bool read = flags & 0x40, write = flags & 0x20;
    const std::uint32_t expected = pdu.u32(20);
    if (!(flags & kFinal))
        return reject(pdu, reject::kProtocolError,
                      "unsolicited data announced (InitialR2T=Yes was negotiated)");
    if (!pdu.ahs.empty() || (read && write))
        return reject(pdu, reject::kCommandNotSupported,
                      "an extended CDB or a bidirectional command");
    if (expected && !read && !write)
        return reject(pdu, reject::kInvalidPduField, "a transfer length without R or W");
    if (!pdu.data.empty() && (!write || pdu.data.size() > expected))
        return reject(pdu, reject::kProtocolError, "immediate data beyond the command's");
    // Numbered commands are held back by MaxCmdSN, but immediate ones are not, so they need a
    // limit of their own: with a window of 32, the command is refused once 36 requests are in
    // flight.
    if (pdu.immediate() && in_flight_ >= target_.options().command_window + kExtraImmediate)
        return reject(pdu, reject::kImmediateCommandReject, "too many immediate commands");

    auto task = std::make_unique<Task>();
    task->connection = id_;
    task->itt = pdu.itt();
    task->cmd_sn = pdu.cmd_sn();
    const std::uint8_t* cdb = pdu.bhs.data() + 32;
    task->cdb.assign(cdb, cdb + cdb_length(cdb[0]));
    task->direction = read    ? platform::DataDirection::In
                      : write ? platform::DataDirection::Out
                              : platform::DataDirection::None;
    task->expected_length = expected;
    // From here on the task counts against the window, and each way out must lead to complete() or
    // task_ended(), or the window would shrink for good. answer_here() does this for the commands
    // answered on the spot.
    ++in_flight_;

    const TargetOptions& o = target_.options();
    const std::optional<unsigned> lun = decode_lun(pdu.bhs.data() + 8);
    if (lun)
        task->lun = *lun;
    // Comes before the LUN check, since REPORT LUNS is answered whatever LUN it is addressed to.
    // An allocation length below 16 gets ILLEGAL REQUEST, INVALID FIELD IN CDB.
    if (cdb[0] == kReportLuns) {
        const std::uint32_t allocation = *allocation_length(cdb);
        if (allocation < 16)
            return answer_here(*task, kStatusCheckCondition, {}, 0, sense::fixed(0x05, 0x24, 0));
        const Bytes list = report_luns(target_.lun_count());
        return answer_here(*task, kStatusGood, list,
                           std::min<std::uint32_t>(allocation, std::uint32_t(list.size())));
    }
    if (!lun || *lun >= target_.lun_count()) {
        // INQUIRY and REQUEST SENSE succeed even for a unit that does not exist; their data says
        // that there is none. Other commands get CHECK CONDITION.
        if (cdb[0] == kInquiry || cdb[0] == kRequestSense) {
            const Bytes data = cdb[0] == kInquiry ? inquiry_no_unit() : sense::fixed(0x05, 0x25, 0);
            return answer_here(*task, kStatusGood, data,
                               std::min(*allocation_length(cdb), std::uint32_t(data.size())));
        }
        // LOGICAL UNIT NOT SUPPORTED
        return answer_here(*task, kStatusCheckCondition, {}, 0, sense::fixed(0x05, 0x25, 0));
    }
    // Transfers beyond what the target holds for one command: INVALID FIELD IN CDB, as a
    // unit with a maximum transfer length answers.
    if ((read && expected > o.max_transfer) || (write && expected > o.max_data_out))
        return answer_here(*task, kStatusCheckCondition, {}, 0, sense::fixed(0x05, 0x24, 0));
    task->job = make_job(target_, *task);
    if (write) {
        task->out_data = pdu.data;
        if (pdu.data.size() < expected) {
            // The rest comes in Data-Out PDUs, each burst asked for with an R2T.
            task->out_data.reserve(expected);
            // Only the front task has an R2T outstanding. If others are waiting already, this one
            // gets its turn when next_data_out() reaches it.
            awaiting_data_.push_back(std::move(task));
            if (awaiting_data_.size() == 1)
                next_data_out();
            return;
        }
    }
    target_.queue(std::move(task));
}

// Asks for the front task's next burst, or queues the task once its data is complete and moves on
// to the one behind it. For a 100000-byte write with 8192 immediate bytes and a burst limit of
// 65536, the first R2T asks for 65536 bytes at offset 8192 and the second for 26272 at 73728.
void Connection::next_data_out() {
    while (!awaiting_data_.empty() && !closing_) {
        Task& t = *awaiting_data_.front();
        const std::uint32_t have = std::uint32_t(t.out_data.size());
        if (have >= t.expected_length) {
            std::unique_ptr<Task> task = std::move(awaiting_data_.front());
            awaiting_data_.pop_front();
            // The next task's R2Ts are numbered from 0 again.
            r2t_sn_ = 0;
            target_.queue(std::move(task));
            continue;
        }
        Pdu r(op::kR2t);
        r.bhs[1] = kFinal;
        r.bhs[9] = std::uint8_t(t.lun);
        r.set_itt(t.itt);
        // A fresh tag for each R2T lets on_data_out() tell data for this burst from late data for
        // an earlier one.
        if (++r2t_tag_ == kNoTag)
            r2t_tag_ = 1;
        r.set_u32(20, r2t_tag_);
        r.set_u32(24, stat_sn_);  // not advanced
        r.set_u32(28, exp_cmd_sn_);
        r.set_u32(32, max_cmd_sn());
        r.set_u32(36, r2t_sn_++);
        const std::uint32_t n = std::min(t.expected_length - have, params_.max_burst);
        r.set_u32(40, have);
        r.set_u32(44, n);
        // The offset at which this burst ends, counted from the start of the command's data;
        // on_data_out() accepts nothing beyond it.
        burst_end_ = have + n;
        send(r);
        return;
    }
}

// Drops the waiting writes of one LUN, or of every LUN when none is given. These tasks were never
// queued on the target, so no completion will come for them and task_ended() is called here
// instead.
void Connection::drop_awaiting(std::optional<unsigned> lun) {
    // Worked out before the erase. If the front task stays, its R2T is still outstanding and must
    // not be followed by another; if it goes, the new front has to be asked for its data.
    const bool front = !awaiting_data_.empty() && (!lun || awaiting_data_.front()->lun == *lun);
    const std::size_t n =
        std::erase_if(awaiting_data_, [&](const auto& t) { return !lun || t->lun == *lun; });
    for (std::size_t i = 0; i < n; ++i)
        task_ended();
    if (front) {
        r2t_sn_ = 0;
        next_data_out();
    }
}

void Connection::on_data_out(const Pdu& pdu) {
    // Late data for a dropped task ends here too: either nothing is waiting, or the front task's
    // R2T has a newer tag.
    if (awaiting_data_.empty() || pdu.itt() != awaiting_data_.front()->itt ||
        pdu.u32(20) != r2t_tag_)
        return reject(pdu, reject::kProtocolError, "Data-Out no R2T asked for");
    Task& t = *awaiting_data_.front();
    // In order (DataPDUInOrder=Yes), inside the burst asked for.
    if (pdu.u32(40) != t.out_data.size() || t.out_data.size() + pdu.data.size() > burst_end_)
        return reject(pdu, reject::kProtocolError, "Data-Out out of order or beyond its burst");
    t.out_data.insert(t.out_data.end(), pdu.data.begin(), pdu.data.end());
    // The initiator may end a burst early with the F bit. next_data_out() then sends an R2T from
    // the offset actually reached, so the missing part is asked for again.
    if (pdu.final_bit() || t.out_data.size() == burst_end_)
        next_data_out();
}

// Answers a command without the target's queue. The data is cut to what the initiator expects, but
// `produced` is passed on uncut so that respond() can report the overflow: 36 bytes produced with
// 20 expected sends 20 and gives a residual of 16.
void Connection::answer_here(const Task& task, std::uint8_t scsi_status, const Bytes& data,
                             std::uint32_t produced, const Bytes& sense) {
    Answer a;
    a.status = scsi_status;
    a.sense = sense;
    a.produced = produced;
    const std::size_t n =
        std::min<std::size_t>(data.size(), std::min(produced, task.expected_length));
    a.data.assign(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
    complete(task, a);
}

void Connection::complete(const Task& task, const Answer& answer) {
    // Lowered before responding, so the status PDU's MaxCmdSN already offers the freed place. The
    // test keeps the count from going below zero for a completion that comes after a logout has
    // set it to 0.
    if (in_flight_)
        --in_flight_;
    if (phase_ != Phase::FullFeature || closing_)
        return;
    respond(task, answer);
}

// Sends part of a read's data before its status is known. Progress is kept in the task, so offsets
// and DataSN carry on in the next piece and in respond(). The segments share ownership of `data`,
// which therefore must not be changed after the call.
void Connection::stream_data_in(Task& task, std::shared_ptr<const Bytes> data, std::uint32_t size) {
    if (phase_ != Phase::FullFeature || closing_)
        return;
    send_data_in(task.data_in, task.itt, data->data(), size, std::nullopt, 0, 0, data);
}

// Splits data into Data-In PDUs, none longer than the initiator's segment limit or what is left of
// the burst. With limits of 8192 and 16384, 20000 bytes go out as 8192, 8192 and 3616 at offsets
// 0, 8192 and 16384. With a status given, the last PDU carries it and no SCSI Response is needed.
void Connection::send_data_in(DataInProgress& p, std::uint32_t itt, const std::uint8_t* data,
                              std::uint32_t size, const std::optional<std::uint8_t>& status,
                              std::uint8_t residual_flags, std::uint32_t residual,
                              const std::shared_ptr<const Bytes>& shared) {
    std::uint32_t at = 0;
    while (at < size) {
        const std::uint32_t n =
            std::min({size - at, params_.send_limit, params_.max_burst - p.burst});
        const bool last = at + n == size;
        p.burst += n;
        Pdu d(op::kDataIn);
        // F ends a burst, full or not. A streamed piece without status leaves the burst open, and
        // `p.burst` remembers how much of it is used.
        if ((last && status) || p.burst == params_.max_burst) {
            d.bhs[1] |= kFinal;
            p.burst = 0;
        }
        d.set_itt(itt);
        d.set_u32(20, kNoTag);
        d.set_u32(36, p.data_sn++);
        d.set_u32(40, p.offset);
        if (last && status) {
            d.bhs[1] |= 0x01 | residual_flags;  // S
            d.bhs[3] = *status;
            d.set_u32(44, residual);
            // StatSN advances only in the PDU that carries status.
            d.set_u32(24, stat_sn_++);
        }
        d.set_u32(28, exp_cmd_sn_);
        d.set_u32(32, max_cmd_sn());
        if (shared) {
            // The header here, the data where it is, its padding after it.
            append_pdu_header(out_, d, n);
            // Sealing puts the header into the queue ahead of the shared data; the padding then
            // starts a new `out_` behind it.
            seal_output();
            // `data` need not be the start of the shared buffer, so the segment's position is
            // worked out from the buffer's own beginning.
            const std::size_t begin = std::size_t(data - shared->data()) + at;
            queued_.push_back({shared, begin, begin + n});
            queued_bytes_ += n;
            // Pads to a multiple of four with zeros: 5 bytes need 3 more. The outer remainder
            // turns 4 into 0 when the length already fits.
            out_.resize((4 - n % 4) % 4, 0);
        } else {
            append_pdu(out_, d, data + at, n);
        }
        at += n;
        p.offset += n;
    }
}

// RFC 7143 11.4.5: the data the command produced goes out, as much of it as the initiator
// expects; the residual says how much less it produced (underflow) or how much more there
// was (overflow). A failed command carries no data.
void Connection::respond(const Task& task, const Answer& answer) {
    const std::uint32_t expected = task.expected_length;
    const bool good = answer.response == 0 && answer.status == kStatusGood;
    std::uint8_t residual_flags = 0;
    std::uint32_t residual = 0;
    if (answer.response == 0) {
        // A failed command counts as having produced nothing, so its whole expected length is
        // reported as underflow. A good one with 2048 bytes produced of 4096 expected gives U and
        // 2048.
        const std::uint32_t produced = good ? answer.produced : 0;
        if (produced < expected) {
            residual_flags = 0x02;  // U
            residual = expected - produced;
        } else if (produced > expected) {
            residual_flags = 0x04;  // O
            residual = produced - expected;
        }
    }
    // A copy, as the task is const here; it picks up where stream_data_in() stopped.
    DataInProgress progress = task.data_in;
    const std::uint32_t wire = good && task.direction == platform::DataDirection::In
                                   ? std::min(answer.produced, expected)
                                   : 0;
    // What is still to be sent, leaving out the bytes already streamed. `answer.data` is sent from
    // its beginning, so it must hold the part that follows the streamed bytes and not the whole
    // transfer.
    const std::uint32_t rest =
        wire > progress.offset
            ? std::min<std::uint32_t>(wire - progress.offset, std::uint32_t(answer.data.size()))
            : 0;
    // Status can ride in the last Data-In only if there is one left to send and there is no sense
    // data, for which that PDU has no place. If everything was streamed earlier, a separate SCSI
    // Response follows.
    const bool status_in_data = rest > 0 && answer.sense.empty();
    if (rest > 0)
        send_data_in(progress, task.itt, answer.data.data(), rest,
                     status_in_data ? std::optional<std::uint8_t>(answer.status) : std::nullopt,
                     residual_flags, residual);
    if (status_in_data)
        return;
    Pdu r(op::kScsiResponse);
    r.bhs[1] = kFinal | residual_flags;
    r.bhs[2] = answer.response;
    r.bhs[3] = answer.response == 0 ? answer.status : 0;
    r.set_itt(task.itt);
    // ExpDataSN, the DataSN that would come next, which lets the initiator notice a missing
    // Data-In PDU.
    r.set_u32(36, progress.data_sn);
    r.set_u32(44, residual);
    if (!answer.sense.empty()) {
        // SenseLength, then the sense data.
        r.data.assign(2 + answer.sense.size(), 0);
        // The length is two bytes, high byte first: 18 bytes of sense give 0x00 0x12 and a data
        // segment of 20 bytes.
        r.data[0] = std::uint8_t(answer.sense.size() >> 8);
        r.data[1] = std::uint8_t(answer.sense.size());
        std::copy(answer.sense.begin(), answer.sense.end(), r.data.begin() + 2);
    }
    send_status_pdu(r);
}

// --- unit attentions and media events, per LUN --------------------------------------------

void Connection::post_attention(unsigned lun, std::uint8_t asc, std::uint8_t ascq) {
    if (lun >= luns_.size())
        return;
    auto& q = luns_[lun].attentions;
    const std::pair<std::uint8_t, std::uint8_t> ua{asc, ascq};
    if (std::find(q.begin(), q.end(), ua) != q.end())
        return;
    if (q.size() == kMaxPending)
        q.pop_front();
    q.push_back(ua);
}

std::optional<std::pair<std::uint8_t, std::uint8_t>> Connection::take_attention(unsigned lun) {
    if (lun >= luns_.size() || luns_[lun].attentions.empty())
        return std::nullopt;
    auto ua = luns_[lun].attentions.front();
    luns_[lun].attentions.pop_front();
    return ua;
}

void Connection::post_media_event(unsigned lun, std::uint8_t event) {
    if (lun >= luns_.size())
        return;
    // Only a repeat of the newest event is dropped, unlike with attentions: the order of events
    // has meaning, so A, B, A is kept as three.
    auto& q = luns_[lun].events;
    if (!q.empty() && q.back() == event)
        return;
    if (q.size() == kMaxPending)
        q.pop_front();
    q.push_back(event);
}

// Takes the oldest event, so each is handed out once. 0 means that none is waiting or that the LUN
// does not exist.
std::uint8_t Connection::take_media_event(unsigned lun) {
    if (lun >= luns_.size() || luns_[lun].events.empty())
        return 0;
    const std::uint8_t e = luns_[lun].events.front();
    luns_[lun].events.pop_front();
    return e;
}

// --- task management -------------------------------------------------------------------------

void Connection::on_task_management(const Pdu& pdu) {
    if (params_.type == SessionType::Discovery)
        return reject(pdu, reject::kProtocolError, "task management in a discovery session");
    if (in_flight_ >= target_.options().command_window + kExtraImmediate)
        return reject(pdu, reject::kImmediateCommandReject, "too many requests unanswered");
    const std::uint8_t function = pdu.flags() & 0x7F;
    const std::uint32_t itt = pdu.itt(), referenced = pdu.u32(20), ref_cmd_sn = pdu.u32(32);
    const std::optional<unsigned> lun = decode_lun(pdu.bhs.data() + 8);
    const ConnectionId id = id_;
    Target& target = target_;
    // May be called long after this function has returned, when the target has finished an abort
    // or reset. It therefore captures the connection's id and looks it up again instead of keeping
    // `this`, and does nothing if the connection has gone or left full feature phase.
    auto answer = [&target, id, itt](std::uint8_t code) {
        Connection* c = target.connection(id);
        if (!c || c->phase_ != Phase::FullFeature)
            return;
        if (c->in_flight_)
            --c->in_flight_;
        Pdu r(op::kTaskResponse);
        r.bhs[1] = kFinal;
        r.bhs[2] = code;
        r.set_itt(itt);
        c->send_status_pdu(r);
    };
    // The request holds a place in the window until `answer` gives it back, so each case below
    // must call `answer` once or pass it to the target.
    ++in_flight_;
    switch (function) {
        case kAbortTask: {
            auto says = [&](const char* where) {
                target_.log(fmt::format("connection {}: ABORT TASK of 0x{:08X} (CmdSN {}): {}", id_,
                                        referenced, ref_cmd_sn, where));
            };
            // Still gathering its data-out: it never runs.
            for (auto it = awaiting_data_.begin(); it != awaiting_data_.end(); ++it)
                if ((*it)->itt == referenced) {
                    // Noted before the erase invalidates the iterator. Only when the front task
                    // goes must the next one be asked for its data.
                    const bool front = it == awaiting_data_.begin();
                    awaiting_data_.erase(it);
                    task_ended();
                    says("waiting for its data-out, dropped");
                    answer(kFunctionComplete);
                    if (front)
                        next_data_out();
                    return;
                }
            // Still waiting for its turn: it never runs.
            for (auto& [sn, held] : held_)
                if (held && held->opcode() == op::kScsiCommand && held->itt() == referenced) {
                    // The entry stays in the map without its PDU. Erasing it would leave a gap at
                    // this CmdSN, and drain() would stop there and never reach the commands behind
                    // it.
                    held.reset();
                    says("waiting for its CmdSN, dropped");
                    return answer(kFunctionComplete);
                }
            // Not received yet, but its CmdSN is inside the window and not after this request
            // (an immediate request carries the CmdSN it was sent after): taken as received,
            // and skipped when it comes.
            // Only inside the command window, where at most a window's worth can wait: an
            // abort naming a CmdSN ahead of it names nothing the initiator may have sent.
            if (!sn_less(ref_cmd_sn, exp_cmd_sn_) && !sn_less(pdu.cmd_sn(), ref_cmd_sn) &&
                !sn_less(max_cmd_sn(), ref_cmd_sn) && !held_.count(ref_cmd_sn) &&
                held_.size() < target_.options().command_window) {
                // An empty entry marks the number as used. If the command arrives while the entry
                // is still there, emplace() in order() leaves the entry as it is, so the command
                // does not run.
                held_.emplace(ref_cmd_sn, std::nullopt);
                says("not received yet, skipped when it comes");
                answer(kFunctionComplete);
                // The named CmdSN may be the very one awaited. With 20 expected and 20 aborted,
                // drain() moves on to 21 and runs what was held behind it; when 20 does arrive,
                // order() ignores it as old.
                return drain();
            }
            says("handed to the unit");
            return target_.abort_task(id_, referenced, answer);
        }
        case kAbortTaskSet:
        case kLogicalUnitReset:
            if (!lun || *lun >= target_.lun_count())
                return answer(kLunDoesNotExist);
            // Commands not yet handed to the target are dropped here, since the target cannot know
            // of them. As with ABORT TASK, the emptied entries keep their numbers in the sequence.
            for (auto& [sn, held] : held_)
                if (held && held->opcode() == op::kScsiCommand &&
                    decode_lun(held->bhs.data() + 8) == lun)
                    held.reset();
            drop_awaiting(lun);
            if (function == kAbortTaskSet)
                return target_.abort_task_set(id_, *lun, answer);
            target_.log(fmt::format("connection {}: LOGICAL UNIT RESET of LUN {}", id_, *lun));
            return target_.reset_unit(id_, *lun, answer);
        case kTargetWarmReset:
        case kTargetColdReset:
            held_.clear();
            drop_awaiting(std::nullopt);
            target_.log(fmt::format("connection {}: TARGET {} RESET", id_,
                                    function == kTargetColdReset ? "COLD" : "WARM"));
            return target_.reset_target(id_, function == kTargetColdReset, answer);
        case kClearAca:
        case kClearTaskSet:
        case kTaskReassign:
            return answer(kTmfNotSupported);
        default:
            return answer(kFunctionRejected);
    }
}

// --- text, NOP, logout -----------------------------------------------------------------------

void Connection::on_text(const Pdu& pdu) {
    if (pdu.flags() & 0x40)
        return reject(pdu, reject::kCommandNotSupported, "a Text Request continued (C bit)");
    if (pdu.u32(20) != kNoTag)
        return reject(pdu, reject::kInvalidPduField, "a Text Request continuing no exchange");
    std::string why;
    auto keys = parse_text(pdu.data.data(), pdu.data.size(), &why);
    if (!keys)
        return reject(pdu, reject::kProtocolError, "text: " + why);
    Bytes reply;
    for (const KeyValue& kv : *keys) {
        if (kv.key == "SendTargets") {
            // An empty value asks for the target of the current session, so it names us only in a
            // normal session; a discovery session has to say "All" or give the name.
            const bool ours = kv.value == "All" || kv.value == identity_.name ||
                              (kv.value.empty() && params_.type == SessionType::Normal);
            if (ours) {
                append_key(reply, "TargetName", identity_.name);
                append_key(reply, "TargetAddress",
                           fmt::format("{},{}", portal_, identity_.portal_group));
            }
        } else if (kv.key == "MaxRecvDataSegmentLength") {
            // Takes effect at once, for Data-In PDUs sent from now on and for the length check on
            // this very reply. A value outside the range leaves the old limit in place.
            auto n = parse_key_number(kv.value);
            if (n && *n >= 512 && *n <= 0xFFFFFF)
                params_.send_limit = *n;
            else
                append_key(reply, kv.key, "Reject");
        } else {
            append_key(reply, kv.key, "NotUnderstood");
        }
    }
    if (reply.size() > params_.send_limit)
        return reject(pdu, reject::kOutOfResources, "a text answer longer than one PDU");
    Pdu r(op::kTextResponse);
    r.bhs[1] = kFinal;
    r.copy_lun(pdu);
    r.set_itt(pdu.itt());
    r.set_u32(20, kNoTag);
    r.data = std::move(reply);
    send_status_pdu(r);
}

void Connection::on_nop_out(const Pdu& pdu) {
    // A NOP-Out that answers on_idle()'s ping has already done its work by now, as on_pdu()
    // cleared `pinged_` on its arrival.
    if (pdu.itt() == kNoTag)
        return;  // a ping that wants no answer, or an answer to a ping we never send
    Pdu r(op::kNopIn);
    r.bhs[1] = kFinal;
    r.copy_lun(pdu);
    r.set_itt(pdu.itt());
    r.set_u32(20, kNoTag);
    // Echoes the ping data, cut to the longest segment the initiator accepts.
    r.data.assign(pdu.data.begin(),
                  pdu.data.begin() + std::min<long>(static_cast<long>(pdu.data.size()),
                                                    static_cast<long>(params_.send_limit)));
    send_status_pdu(r);
}

void Connection::on_logout(const Pdu& pdu) {
    const std::uint8_t reason = pdu.flags() & 0x7F;
    std::uint8_t response = 0;
    if (reason == 2)
        response = 2;  // connection recovery is not supported
    else if (reason == 1 && pdu.u16(20) != params_.cid)
        response = 1;  // no such connection
    else if (reason > 2)
        return reject(pdu, reject::kInvalidPduField, "a logout reason code that does not exist");
    Pdu r(op::kLogoutResponse);
    r.bhs[1] = kFinal;
    r.bhs[2] = response;
    r.set_itt(pdu.itt());
    // The tasks are ended before the response is built, so no reply of theirs can follow it. Other
    // response codes leave the connection and its tasks as they were.
    if (response == 0) {
        held_.clear();
        awaiting_data_.clear();
        target_.end_tasks(id_);
        in_flight_ = 0;
    }
    send_status_pdu(r);
    if (response == 0) {
        target_.log(fmt::format("connection {}: {} logged out", id_, params_.initiator_name));
        // Comes after the response, which close() leaves in the output for the caller to send. The
        // empty reason avoids a second log line.
        close("");
    }
}

// Asks the initiator to log out within `seconds`; no timer is kept here, so enforcing the limit is
// up to the caller. A connection still logging in or in a discovery session is closed at once.
// Repeated calls send no second message.
void Connection::request_logout(std::uint16_t seconds) {
    if (closing_)
        return;
    if (phase_ != Phase::FullFeature || params_.type == SessionType::Discovery)
        return close("the target is stopping");
    if (logout_requested_)
        return;
    logout_requested_ = true;
    Pdu a(op::kAsyncMessage);
    a.bhs[1] = kFinal;
    a.set_u32(16, kNoTag);
    a.bhs[36] = 1;  // the target requests a logout within Parameter3 seconds
    a.set_u16(42, seconds);
    send_status_pdu(a);
}

}  // namespace kova::serve
