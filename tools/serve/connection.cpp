/*
 * Runs the target's side of one iSCSI connection, from raw bytes in to reply bytes in out_.
 * receive cuts the stream into PDUs; on_pdu sends them to login or, in full feature phase, runs
 * immediate ones at once and puts the rest through order, which restores CmdSN order. SCSI
 * commands and some task management requests go to the Target and are answered later through
 * complete or a callback; other requests are answered on the spot. All replies draw on the same
 * counters: stat_sn_, exp_cmd_sn_ and in_flight_, which sets the window offered to the initiator.
 * After close, input and late completions are dropped.
 */
#include "tools/serve/connection.h"

#include <fmt/format.h>

#include <algorithm>

#include "miniport/scsiport.h"
#include "tools/serve/scsi.h"
#include "tools/serve/text.h"

namespace kova::serve {

namespace {

constexpr std::uint8_t kFinal = 0x80;
constexpr unsigned kExtraImmediate = 4;  // immediate commands beyond the window

// TMF functions and responses.
constexpr std::uint8_t kAbortTask = 1, kAbortTaskSet = 2, kClearAca = 3, kClearTaskSet = 4,
                       kLogicalUnitReset = 5, kTargetWarmReset = 6, kTargetColdReset = 7,
                       kTaskReassign = 8;
constexpr std::uint8_t kFunctionComplete = 0, kLunDoesNotExist = 2, kTmfNotSupported = 5,
                       kFunctionRejected = 255;

TargetIdentity identity_of(const TargetOptions& o) {
    TargetIdentity t;
    t.name = o.name;
    // The identity points at the credentials inside the options instead of copying them, so the
    // options object must outlive the identity.
    t.chap = o.chap ? &*o.chap : nullptr;
    t.max_recv_data = o.max_recv_data;
    return t;
}

}  // namespace

// Login PDUs may carry up to 8192 bytes (the default) until the target's limit is declared.
Connection::Connection(Target& target, ConnectionId id, std::string portal)
    : target_(target),
      id_(id),
      portal_(std::move(portal)),
      identity_(identity_of(target.options())),
      login_(identity_),
      reader_(std::max<std::uint32_t>(8192, identity_.max_recv_data)) {}

void Connection::receive(const std::uint8_t* data, std::size_t size) {
    std::size_t used = 0;
    // One call may bring part of a PDU or several, so each pass feeds what is left and handles at
    // most one finished PDU. closing_ is tested again because that PDU may have ended the
    // connection, and the bytes behind it are then dropped.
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

void Connection::sent(std::size_t count) {
    out_sent_ += std::min(count, backlog());
    // The sent front is dropped once it is all of the buffer or most of a large one.
    if (out_sent_ == out_.size()) {
        out_.clear();
        out_sent_ = 0;
    } else if (out_sent_ > (1u << 20) && out_sent_ > out_.size() / 2) {
        // Erasing moves the unsent tail to the front, so it waits until the tail is the smaller
        // part. With 3 MiB buffered and 2 MiB sent, 1 MiB is moved; with 1.2 MiB sent, nothing is
        // yet.
        out_.erase(out_.begin(), out_.begin() + static_cast<long>(out_sent_));
        out_sent_ = 0;
    }
}

// Later calls do nothing, so the first reason is the one logged; an empty reason logs nothing. The
// state changes before end_tasks, so a completion arriving from there finds the connection closed
// and sends no reply. out_ is left alone, which keeps a reply queued just before.
void Connection::close(const std::string& why) {
    if (closing_)
        return;
    closing_ = true;
    phase_ = Phase::Closed;
    held_.clear();
    target_.end_tasks(id_);
    if (!why.empty())
        target_.log(
            fmt::format("connection {} ({}): {}", id_,
                        params_.initiator_name.empty() ? "no login" : params_.initiator_name, why));
}

std::uint32_t Connection::max_cmd_sn() const {
    const unsigned window = target_.options().command_window;
    const unsigned free = window > in_flight_ ? window - in_flight_ : 0;
    // With a window of 32, 2 requests in flight and exp_cmd_sn_ at 100, this gives 100 + 30 - 1 =
    // 129. With no slot free it gives exp_cmd_sn_ - 1, which tells the initiator that the window
    // is shut.
    return exp_cmd_sn_ + free - 1;
}

// Takes the next StatSN, so it is for PDUs that carry status. The window is worked out here, so a
// caller that finishes a request must lower in_flight_ first, or the reply offers one slot too
// few.
void Connection::send_status_pdu(Pdu& pdu) {
    pdu.set_u32(24, stat_sn_++);
    pdu.set_u32(28, exp_cmd_sn_);
    pdu.set_u32(32, max_cmd_sn());
    send(pdu);
}

// Sends the refused PDU's header back as data and leaves the connection open. in_flight_ is not
// changed, so a handler may call this only before it has counted the request.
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

void Connection::on_pdu(Pdu pdu) {
    if (phase_ == Phase::Login) {
        if (pdu.opcode() != op::kLoginRequest)
            return close(fmt::format("a PDU (opcode 0x{:02X}) before login", pdu.opcode()));
        return on_login(pdu);
    }
    if (phase_ != Phase::FullFeature)
        return;
    switch (pdu.opcode()) {
        case op::kNopOut:
        case op::kScsiCommand:
        case op::kTaskRequest:
        case op::kTextRequest:
        case op::kLogoutRequest:
            // Immediate requests take no CmdSN of their own, so they skip the ordering and leave
            // exp_cmd_sn_ as it is.
            if (pdu.immediate())
                return execute(pdu);
            return order(std::move(pdu));
        case op::kLoginRequest:
            return reject(pdu, reject::kProtocolError, "a Login Request in full feature phase");
        case op::kDataOut:
            return reject(pdu, reject::kProtocolError,
                          "unsolicited Data-Out (InitialR2T=Yes; the target sends no R2T)");
        case op::kSnack:
            return reject(pdu, reject::kProtocolError, "SNACK at error recovery level 0");
        default:
            return reject(pdu, reject::kCommandNotSupported, "an opcode this target does not know");
    }
}

void Connection::on_login(const Pdu& pdu) {
    const bool first = !started_;
    // The first request sets both counters: CmdSN gives the first number expected, and the
    // ExpStatSN field at byte 28 gives the StatSN the initiator waits for. Later login rounds must
    // not reset them.
    if (first) {
        started_ = true;
        exp_cmd_sn_ = pdu.cmd_sn();
        stat_sn_ = pdu.u32(28);
    }
    Pdu response;
    const Login::Outcome outcome = login_.on_request(pdu, response);
    params_ = login_.params();
    // The session handle must be in the response before it is sent, since this last login response
    // is where the initiator learns it.
    if (outcome == Login::Outcome::FullFeature) {
        tsih_ = target_.new_tsih();
        response.set_u16(14, tsih_);
    }
    // Sent before the outcome is acted on, so that a refused initiator still gets the response and
    // its status before close.
    send_status_pdu(response);
    if (outcome == Login::Outcome::Failed)
        return close("login refused: " + login_.failure());
    if (outcome == Login::Outcome::FullFeature) {
        phase_ = Phase::FullFeature;
        reader_.set_max_data(identity_.max_recv_data);
        target_.log(fmt::format("connection {}: {} logged in ({} session)", id_,
                                params_.initiator_name,
                                params_.type == SessionType::Discovery ? "discovery" : "normal"));
    }
}

void Connection::order(Pdu pdu) {
    const std::uint32_t sn = pdu.cmd_sn();
    if (sn == exp_cmd_sn_) {
        // Advanced before the request runs, so that replies made inside execute already
        // acknowledge it. drain then runs the held requests that were waiting for this one.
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

void Connection::drain() {
    // Looks the entry up afresh on each pass, because execute can change held_ (a reset clears it,
    // an abort can call drain again) and leave an old iterator dangling. For the same reason the
    // request is moved out and erased before it runs.
    for (auto it = held_.find(exp_cmd_sn_); it != held_.end() && !closing_;
         it = held_.find(exp_cmd_sn_)) {
        std::optional<Pdu> pdu = std::move(it->second);
        held_.erase(it);
        ++exp_cmd_sn_;
        // An empty entry stands for an aborted command: its number is used up but nothing runs, so
        // the ones behind it aren't stuck.
        if (pdu)
            execute(*pdu);
    }
}

void Connection::execute(const Pdu& pdu) {
    // An earlier request from the same batch, such as a logout, may have closed the connection.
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
    // The checks from here to the immediate limit answer with a Reject and come before the command
    // is counted. Once in_flight_ has been raised, each path must end in answer_here or in a
    // queued task that complete finishes, or the slot is lost.
    if (params_.type == SessionType::Discovery)
        return reject(pdu, reject::kProtocolError, "a SCSI command in a discovery session");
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
    // Immediate commands aren't held back by MaxCmdSN, so they need a limit of their own. With a
    // window of 32, the one that finds 36 requests in flight is refused.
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
    ++in_flight_;

    const TargetOptions& o = target_.options();
    const std::optional<unsigned> lun = decode_lun(pdu.bhs.data() + 8);
    if (lun)
        task->lun = *lun;
    // Handled before the LUN is checked, so the list can be had through a LUN that doesn't exist.
    // An allocation length under 16 is an invalid field; a longer list is cut to the length asked
    // for.
    if (cdb[0] == kReportLuns) {
        const std::uint32_t allocation = *allocation_length(cdb);
        if (allocation < 16)
            return answer_here(*task, kStatusCheckCondition, {}, sense_data(0x05, 0x24, 0));
        Bytes list = report_luns(target_.lun_count());
        if (list.size() > allocation)
            list.resize(allocation);
        return answer_here(*task, kStatusGood, list);
    }
    // A missing unit still answers INQUIRY and REQUEST SENSE with good status and data that
    // describes its absence. Other commands get a check condition.
    if (!lun || *lun >= target_.lun_count()) {
        if (cdb[0] == kInquiry) {
            Bytes data = inquiry_no_unit();
            data.resize(std::min<std::size_t>(data.size(), *allocation_length(cdb)));
            return answer_here(*task, kStatusGood, data);
        }
        if (cdb[0] == kRequestSense) {
            Bytes data = sense_data(0x05, 0x25, 0);
            data.resize(std::min<std::size_t>(data.size(), *allocation_length(cdb)));
            return answer_here(*task, kStatusGood, data);
        }
        // LOGICAL UNIT NOT SUPPORTED
        return answer_here(*task, kStatusCheckCondition, {}, sense_data(0x05, 0x25, 0));
    }
    // Transfers beyond what the target holds for one command: INVALID FIELD IN CDB, as a
    // unit with a maximum transfer length answers.
    if ((read && expected > o.max_transfer) || (write && expected > o.max_data_out) ||
        (write && pdu.data.size() < expected))
        return answer_here(*task, kStatusCheckCondition, {}, sense_data(0x05, 0x24, 0));
    if (read) {
        // The SRB's buffer is the one the command asks for (a class driver's), so an
        // answer longer than the initiator expects shows as an overflow of its real size.
        const std::uint32_t asked = allocation_length(cdb).value_or(0);
        // If the initiator expects 36 bytes but the CDB asks for 96, the buffer is 96 bytes and
        // respond can report the 60 that didn't fit. A command without an allocation length counts
        // as 0 here, so the expected length decides.
        task->srb_length = std::min(std::max(expected, asked), o.max_transfer);
    } else if (write) {
        task->srb_length = expected;
        task->out_data = pdu.data;
    }
    target_.queue(std::move(task));
}

void Connection::answer_here(const Task& task, std::uint8_t scsi_status, const Bytes& data,
                             const Bytes& sense) {
    // Lowered before respond, so that the reply's MaxCmdSN already includes the freed slot.
    --in_flight_;
    respond(task, 0, scsi_status, data.data(), std::uint32_t(data.size()), sense);
}

void Connection::complete(const Task& task, const platform::ScsiResult& result) {
    // The count may already be zero, since a logout resets it; going below would wrap round and
    // shut the window.
    if (in_flight_)
        --in_flight_;
    if (phase_ != Phase::FullFeature || closing_)
        return;
    const std::uint8_t srb = result.status();
    std::uint8_t response = 0, status = kStatusGood;
    Bytes sense;
    // An overrun counts as good status: the length mismatch reaches the initiator through the
    // residual count that respond works out.
    if (srb == SRB_STATUS_SUCCESS || srb == SRB_STATUS_DATA_OVERRUN) {
        status = kStatusGood;
    } else if (srb == SRB_STATUS_ERROR && result.scsi_status != kStatusGood) {
        status = result.scsi_status;
        if (status == kStatusCheckCondition && !result.sense.empty()) {
            std::size_t n = result.sense.size();
            // Byte 7 of the sense data says how many bytes follow the first 8, so a 64-byte buffer
            // with 10 there is cut to 18. A buffer under 8 bytes has no such field and is sent
            // whole.
            if (n >= 8)
                n = std::min<std::size_t>(n, 8 + result.sense[7]);
            sense.assign(result.sense.begin(), result.sense.begin() + static_cast<long>(n));
        }
    } else if (srb == SRB_STATUS_BUS_RESET || srb == SRB_STATUS_ABORTED) {
        status = kStatusTaskAborted;  // another session's reset or abort ended it
    } else {
        response = 0x01;  // target failure: the port driver gave no SCSI outcome
    }
    // A failed command carries no data: the driver leaves DataTransferLength at the whole
    // buffer when it refuses a command, so the count says nothing about what moved.
    std::uint32_t moved =
        task.direction == platform::DataDirection::In
            ? std::min<std::uint32_t>(result.transferred, std::uint32_t(result.data.size()))
            : result.transferred;
    // With a zero count, respond sends no Data-In and reports the whole expected length as
    // underflow when the target itself answered.
    if (response != 0 || status != kStatusGood)
        moved = 0;
    respond(task, response, status, result.data.data(), moved, sense);
}

// Sends the outcome in one of two forms: good status with read data rides on the last Data-In PDU,
// while anything else gets a SCSI Response of its own. The residual compares what moved with what
// the initiator expected: 5 of 36 bytes is an underflow of 31, 96 against 36 an overflow of 60
// with 36 bytes sent.
void Connection::respond(const Task& task, std::uint8_t response, std::uint8_t status,
                         const std::uint8_t* data, std::uint32_t transferred, const Bytes& sense) {
    const std::uint32_t expected = task.expected_length;
    std::uint8_t residual_flags = 0;
    std::uint32_t residual = 0;
    if (response == 0 && task.direction != platform::DataDirection::None) {
        if (transferred < expected) {
            residual_flags = 0x02;  // U
            residual = expected - transferred;
        } else if (transferred > expected) {
            residual_flags = 0x04;  // O
            residual = transferred - expected;
        }
    } else if (response == 0 && expected) {
        residual_flags = 0x02;
        residual = expected;
    }
    const std::uint32_t wire = task.direction == platform::DataDirection::In && response == 0
                                   ? std::min(transferred, expected)
                                   : 0;
    const bool status_in_data = wire > 0 && status == kStatusGood && sense.empty();

    std::uint32_t offset = 0, data_sn = 0, burst = 0;
    // For 20000 bytes with a send limit of 8192 and a burst limit of 16384, this sends 8192, 8192
    // and 3616 bytes at offsets 0, 8192 and 16384. The second fills the burst and the third ends
    // the data, so both carry the final bit. Neither limit may be zero, or n would be 0 and the
    // loop would not end.
    while (offset < wire) {
        const std::uint32_t n =
            std::min({wire - offset, params_.send_limit, params_.max_burst - burst});
        const bool last = offset + n == wire;
        burst += n;
        Pdu d(op::kDataIn);
        if (last || burst == params_.max_burst) {
            d.bhs[1] |= kFinal;
            burst = 0;
        }
        d.set_itt(task.itt);
        d.set_u32(20, kNoTag);
        d.set_u32(36, data_sn++);
        d.set_u32(40, offset);
        if (last && status_in_data) {
            d.bhs[1] |= 0x01 | residual_flags;  // S
            d.bhs[3] = status;
            d.set_u32(44, residual);
            // StatSN moves on only for the PDU that carries status; the other Data-In PDUs leave
            // the field at zero.
            d.set_u32(24, stat_sn_++);
        }
        d.set_u32(28, exp_cmd_sn_);
        d.set_u32(32, max_cmd_sn());
        append_pdu(out_, d, data + offset, n);
        offset += n;
    }
    if (status_in_data)
        return;
    Pdu r(op::kScsiResponse);
    r.bhs[1] = kFinal | residual_flags;
    r.bhs[2] = response;
    r.bhs[3] = response == 0 ? status : 0;
    r.set_itt(task.itt);
    // The number of Data-In PDUs sent for this command, by which the initiator can tell whether it
    // missed one.
    r.set_u32(36, data_sn);
    r.set_u32(44, residual);
    if (!sense.empty()) {
        // SenseLength, then the sense data.
        r.data.assign(2 + sense.size(), 0);
        // The length is big-endian and doesn't count its own two bytes: 18 bytes of sense give
        // 0x00 0x12 and a 20-byte data segment.
        r.data[0] = std::uint8_t(sense.size() >> 8);
        r.data[1] = std::uint8_t(sense.size());
        std::copy(sense.begin(), sense.end(), r.data.begin() + 2);
    }
    send_status_pdu(r);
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
    // The target may call this after the connection has gone, so it captures the id and looks the
    // connection up again instead of keeping this. It also frees the slot taken below, so each
    // function must end in exactly one call to it.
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
    ++in_flight_;
    switch (function) {
        case kAbortTask: {
            auto says = [&](const char* where) {
                target_.log(fmt::format("connection {}: ABORT TASK of 0x{:08X} (CmdSN {}): {}", id_,
                                        referenced, ref_cmd_sn, where));
            };
            // Still waiting for its turn: it never runs.
            for (auto& [sn, held] : held_)
                if (held && held->opcode() == op::kScsiCommand && held->itt() == referenced) {
                    // The entry is emptied, not erased: drain needs it to step over this CmdSN.
                    held.reset();
                    says("waiting for its CmdSN, dropped");
                    return answer(kFunctionComplete);
                }
            // Not received yet, but its CmdSN is inside the window and not after this request
            // (an immediate request carries the CmdSN it was sent after): taken as received,
            // and skipped when it comes.
            if (!sn_less(ref_cmd_sn, exp_cmd_sn_) && !sn_less(pdu.cmd_sn(), ref_cmd_sn) &&
                !held_.count(ref_cmd_sn)) {
                // With exp_cmd_sn_ at 10, an immediate abort with CmdSN 13 that refers to 11
                // leaves an empty entry at 11, which is passed over once 10 has run. If it refers
                // to 10 itself, the drain below moves on at once. An abort that isn't immediate
                // has already pushed exp_cmd_sn_ past its own number, so it can't get here.
                held_.emplace(ref_cmd_sn, std::nullopt);
                says("not received yet, skipped when it comes");
                answer(kFunctionComplete);
                return drain();
            }
            says("handed to the unit");
            return target_.abort_task(id_, referenced, answer);
        }
        case kAbortTaskSet:
        case kLogicalUnitReset:
            if (!lun || *lun >= target_.lun_count())
                return answer(kLunDoesNotExist);
            // Commands for this LUN that are still waiting must not run after the request, but
            // their numbers stay in held_ so that the order goes on. Those already queued are left
            // to the target call below.
            for (auto& [sn, held] : held_)
                if (held && held->opcode() == op::kScsiCommand &&
                    decode_lun(held->bhs.data() + 8) == lun)
                    held.reset();
            if (function == kAbortTaskSet)
                return target_.abort_task_set(id_, *lun, answer);
            target_.log(fmt::format("connection {}: LOGICAL UNIT RESET of LUN {}", id_, *lun));
            return target_.reset_unit(id_, *lun, answer);
        case kTargetWarmReset:
        case kTargetColdReset:
            held_.clear();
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
    // The replies here never hand out a transfer tag, so a request that names one can't belong to
    // an exchange.
    if (pdu.u32(20) != kNoTag)
        return reject(pdu, reject::kInvalidPduField, "a Text Request continuing no exchange");
    std::string why;
    auto keys = parse_text(pdu.data.data(), pdu.data.size(), &why);
    if (!keys)
        return reject(pdu, reject::kProtocolError, "text: " + why);
    Bytes reply;
    for (const KeyValue& kv : *keys) {
        if (kv.key == "SendTargets") {
            // An empty value means the target of the current session, which a discovery session
            // doesn't have. A name that isn't ours adds nothing to the reply.
            const bool ours = kv.value == "All" || kv.value == identity_.name ||
                              (kv.value.empty() && params_.type == SessionType::Normal);
            if (ours) {
                append_key(reply, "TargetName", identity_.name);
                append_key(reply, "TargetAddress",
                           fmt::format("{},{}", portal_, identity_.portal_group));
            }
        } else if (kv.key == "MaxRecvDataSegmentLength") {
            auto n = parse_key_number(kv.value);
            // An accepted value takes effect at once, for the size check on this very reply and
            // for later Data-In PDUs, and adds no key to the answer.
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
    if (pdu.itt() == kNoTag)
        return;  // a ping that wants no answer, or an answer to a ping we never send
    Pdu r(op::kNopIn);
    r.bhs[1] = kFinal;
    r.copy_lun(pdu);
    r.set_itt(pdu.itt());
    r.set_u32(20, kNoTag);
    // Echoes the ping's data up to the initiator's receive limit: 10000 bytes against a limit of
    // 8192 come back as the first 8192.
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
    if (response == 0) {
        // The tasks are ended and the count cleared before the response is built, so nothing of
        // theirs follows it and it offers the whole window.
        held_.clear();
        target_.end_tasks(id_);
        in_flight_ = 0;
    }
    send_status_pdu(r);
    if (response == 0) {
        target_.log(fmt::format("connection {}: {} logged out", id_, params_.initiator_name));
        close("");
    }
}

// Asks the initiator to log out. A connection still in login, or in a discovery session, is closed
// directly instead. The request goes out once; after it the connection works as before until
// on_logout or close ends it.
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
