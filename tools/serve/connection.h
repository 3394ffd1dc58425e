// One iSCSI connection and its session (one connection per session): the PDU stream in, the
// login, command ordering by CmdSN within the command window, and every PDU the target
// sends back (Data-In with status in the last one, SCSI Response with sense and residuals,
// NOP-In, Text and Logout responses, task management responses, Reject, Async Message).
#pragma once

#include <cstdint>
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
    std::span<const std::uint8_t> output() const {
        return {out_.data() + out_sent_, out_.size() - out_sent_};
    }
    void sent(std::size_t count);
    std::size_t backlog() const { return out_.size() - out_sent_; }
    bool finished() const { return closing_; }
    bool full_feature() const { return phase_ == Phase::FullFeature; }

    // Answers a task the port driver (or the front end) finished.
    void complete(const Task& task, const platform::ScsiResult& result);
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

    // Answers a command the front end handles itself (REPORT LUNS, units that do not exist,
    // transfers beyond the bounds).
    void answer_here(const Task& task, std::uint8_t scsi_status, const Bytes& data,
                     const Bytes& sense = {});
    void send_status_pdu(Pdu& pdu);  // sets StatSN (advancing it), ExpCmdSN, MaxCmdSN
    void reject(const Pdu& pdu, std::uint8_t reason, const std::string& why);
    std::uint32_t max_cmd_sn() const;
    void send(Pdu& pdu) { append_pdu(out_, pdu); }
    // Executes held commands whose turn has come.
    void drain();
    void respond(const Task& task, std::uint8_t response, std::uint8_t status,
                 const std::uint8_t* data, std::uint32_t transferred, const Bytes& sense);

    Target& target_;
    ConnectionId id_;
    std::string portal_;
    TargetIdentity identity_;
    Login login_;
    SessionParams params_;
    bool started_ = false;
    Phase phase_ = Phase::Login;
    PduReader reader_;
    Bytes out_;
    std::size_t out_sent_ = 0;  // the front of out_ already sent
    bool closing_ = false;
    bool logout_requested_ = false;
    std::uint16_t tsih_ = 0;
    std::uint32_t stat_sn_ = 0;
    std::uint32_t exp_cmd_sn_ = 0;
    unsigned in_flight_ = 0;  // commands accepted and not yet answered
    // Commands that arrived ahead of their turn; an empty entry is a CmdSN an abort settled.
    std::map<std::uint32_t, std::optional<Pdu>> held_;
};

// Serial number arithmetic on 32-bit sequence numbers (RFC 1982).
inline bool sn_less(std::uint32_t a, std::uint32_t b) {
    return a != b && std::int32_t(b - a) > 0;
}

}  // namespace kova::serve
