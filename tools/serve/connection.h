// One iSCSI connection and its session (one connection per session): the PDU stream in, the
// login, command ordering by CmdSN within the command window, and every PDU the target
// sends back (Data-In with status in the last one, SCSI Response with sense and residuals,
// NOP-In, Text and Logout responses, task management responses, Reject, Async Message).
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "platform/machine.h"
#include "tools/serve/login.h"
#include "tools/serve/pdu.h"
#include "tools/serve/target.h"

namespace kova::serve {

class Connection {
  public:
    Connection(Target& target, ConnectionId id, std::string portal);

    void receive(const std::uint8_t* data, std::size_t size);
    // The unsent output in one piece (tests, the fuzz target), and how much of it was sent.
    std::span<const std::uint8_t> output();
    void sent(std::size_t count);
    // The unsent output, handed over whole in its segments (the server's sender writes it).
    std::vector<OutSegment> take_output();
    // Output handed over and not written yet counts as unsent too.
    void set_unwritten(std::size_t bytes) { unwritten_ = bytes; }
    std::size_t backlog() const { return queued_bytes_ + out_.size() - out_sent_ + unwritten_; }
    bool finished() const { return closing_; }
    bool full_feature() const { return phase_ == Phase::FullFeature; }

    // Answers a task its job finished.
    void complete(const Task& task, const Answer& answer);
    // Sends the first `size` bytes of `data` as a task's data-in ahead of its answer (a
    // read's pieces), without copying them.
    void stream_data_in(Task& task, std::shared_ptr<const Bytes> data, std::uint32_t size);
    // The session's unit attentions and media events, per LUN.
    void post_attention(unsigned lun, std::uint8_t asc, std::uint8_t ascq);
    std::optional<std::pair<std::uint8_t, std::uint8_t>> take_attention(unsigned lun);
    void post_media_event(unsigned lun, std::uint8_t event);
    std::uint8_t take_media_event(unsigned lun);
    // Nothing came from the initiator for a while: a NOP-In ping, or the end of a session
    // that did not answer the last one.
    void on_idle();
    // A task of this connection ended unanswered (task management): its place in the
    // command window is free again.
    void task_ended() {
        if (in_flight_)
            --in_flight_;
    }
    void request_logout(std::uint16_t seconds);
    // Ends the session (its tasks unanswered) and closes once the output is sent; `why`
    // goes to the log unless empty.
    void close(const std::string& why);

  private:
    enum class Phase : std::uint8_t { Login, FullFeature, Closed };
    void on_pdu(Pdu pdu);
    void on_login(const Pdu& pdu);
    // Non-immediate commands wait here for their CmdSN; `run` executes one in order.
    void order(Pdu pdu);
    void execute(const Pdu& pdu);
    void on_scsi_command(const Pdu& pdu);
    void on_task_management(const Pdu& pdu);
    void on_text(const Pdu& pdu);
    void on_nop_out(const Pdu& pdu);
    void on_logout(const Pdu& pdu);
    void on_data_out(const Pdu& pdu);
    // Asks for the next burst of the data-out task in front (R2T), or hands it to its unit
    // once its data is all there.
    void next_data_out();
    // Drops the commands still gathering data-out on `lun` (all when nullopt).
    void drop_awaiting(std::optional<unsigned> lun);

    // Answers a command the front end handles itself (REPORT LUNS, units that do not exist,
    // transfers beyond the bounds).
    void answer_here(const Task& task, std::uint8_t scsi_status, const Bytes& data,
                     std::uint32_t produced, const Bytes& sense = {});
    void send_status_pdu(Pdu& pdu);  // sets StatSN (advancing it), ExpCmdSN, MaxCmdSN
    void reject(const Pdu& pdu, std::uint8_t reason, const std::string& why);
    std::uint32_t max_cmd_sn() const;
    void send(Pdu& pdu) { append_pdu(out_, pdu); }
    // Executes held commands whose turn has come.
    void drain();
    void respond(const Task& task, const Answer& answer);
    // Data-In PDUs for `size` bytes from the task's offset; the last carries the status
    // when `status` is given.
    void send_data_in(DataInProgress& progress, std::uint32_t itt, const std::uint8_t* data,
                      std::uint32_t size, const std::optional<std::uint8_t>& status,
                      std::uint8_t residual_flags, std::uint32_t residual,
                      const std::shared_ptr<const Bytes>& shared = nullptr);
    // Ends out_ as a segment of its own, so a shared buffer's bytes can follow it.
    void seal_output();

    Target& target_;
    ConnectionId id_;
    std::string portal_;
    TargetIdentity identity_;
    Login login_;
    SessionParams params_;
    bool started_ = false;
    Phase phase_ = Phase::Login;
    PduReader reader_;
    // The output: the segments queued, then out_ (the small PDUs after them).
    std::deque<OutSegment> queued_;
    std::size_t queued_bytes_ = 0;
    Bytes out_;
    std::size_t out_sent_ = 0;  // the front of out_ already sent
    std::size_t unwritten_ = 0;
    bool closing_ = false;
    bool logout_requested_ = false;
    std::uint16_t tsih_ = 0;
    std::uint32_t stat_sn_ = 0;
    std::uint32_t exp_cmd_sn_ = 0;
    unsigned in_flight_ = 0;  // commands accepted and not yet answered
    // Commands that arrived ahead of their turn, inside the window (so at most a window's
    // worth); an empty entry is a CmdSN an abort settled.
    std::map<std::uint32_t, std::optional<Pdu>> held_;
    struct LunState {
        std::deque<std::pair<std::uint8_t, std::uint8_t>> attentions;
        std::deque<std::uint8_t> events;
    };
    std::vector<LunState> luns_;
    // Commands whose data-out is still to come, one asked for at a time (an R2T each burst,
    // one outstanding): so at most one command's data-out is being gathered.
    std::deque<std::unique_ptr<Task>> awaiting_data_;
    std::uint32_t r2t_tag_ = 0, r2t_sn_ = 0, burst_end_ = 0;
    bool pinged_ = false;  // a NOP-In ping is unanswered
    std::uint32_t ping_tag_ = 0;
};

// Serial number arithmetic on 32-bit sequence numbers (RFC 1982).
inline bool sn_less(std::uint32_t a, std::uint32_t b) {
    return a != b && std::int32_t(b - a) > 0;
}

}  // namespace kova::serve
