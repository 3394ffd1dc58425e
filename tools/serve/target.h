// The iSCSI target: the rig's drives as logical units (LUN n = drive n), the connections
// logged in to it, and the tasks they send. Each unit has one request at the port driver at
// a time; the rest wait in its queue, bounded by the sessions' command windows. Task
// management becomes the port driver's own recovery requests (abort, device reset, bus
// reset). Nothing here touches a socket or the wall clock: bytes come in through receive()
// and go out through output(); the server's event loop moves them and calls run().
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/machine.h"
#include "tools/rig.h"
#include "tools/serve/chap.h"
#include "tools/serve/pdu.h"

namespace kova::serve {

class Connection;
using ConnectionId = std::uint64_t;

struct TargetOptions {
    std::string name = "iqn.2026-01.invalid.kova:kova";
    std::optional<ChapCredentials> chap;
    unsigned max_connections = 8;
    unsigned command_window = 16;            // commands per session accepted, not yet answered
    std::uint32_t max_recv_data = 65536;     // longest data segment accepted per PDU
    std::uint32_t max_transfer = 4u << 20;   // longest data-in transfer of one command
    std::uint32_t max_data_out = 65536;      // longest data-out transfer of one command
    std::size_t max_backlog = 8u << 20;      // output a connection may have unsent
    std::uint16_t logout_grace_seconds = 2;  // asked of initiators when the target stops
    // Where the target says what it does (logins, refused PDUs, port-driver faults).
    std::function<void(const std::string&)> log;
};

// One SCSI command from the moment its CmdSN is due until its status has been sent.
struct Task {
    ConnectionId connection = 0;
    std::uint32_t itt = 0;
    std::uint32_t cmd_sn = 0;
    unsigned lun = 0;
    std::vector<std::uint8_t> cdb;
    platform::DataDirection direction = platform::DataDirection::None;
    std::uint32_t expected_length = 0;  // the initiator's Expected Data Transfer Length
    std::uint32_t srb_length = 0;       // the SRB's DataTransferLength
    Bytes out_data;
    platform::RequestId request = 0;  // while at the port driver
    bool terminated = false;          // ended by task management or the session's end
};

class Target {
  public:
    Target(rig::Rig& rig, TargetOptions options);
    ~Target();
    Target(const Target&) = delete;
    Target& operator=(const Target&) = delete;

    const TargetOptions& options() const { return options_; }
    platform::Machine& machine() { return rig_.machine(); }
    unsigned lun_count() const { return unsigned(units_.size()); }

    // A new connection whose local end is `portal` ("127.0.0.1:3260", for SendTargets);
    // nullopt when the target already has its maximum of connections.
    std::optional<ConnectionId> open(const std::string& portal);
    // The socket went away (or the server closes it): its session's tasks end unanswered.
    void close(ConnectionId id);
    void receive(ConnectionId id, const std::uint8_t* data, std::size_t size);
    // Bytes waiting to be sent, and how many of them were.
    std::span<const std::uint8_t> output(ConnectionId id) const;
    void sent(ConnectionId id, std::size_t count);
    // False while the connection's unsent output is over its bound: read nothing from it.
    bool wants_input(ConnectionId id) const;
    // True once the connection should be closed (login failed, logged out, framing lost),
    // after its output has been sent.
    bool finished(ConnectionId id) const;
    // True once the connection's login reached full feature phase.
    bool logged_in(ConnectionId id) const;
    std::vector<ConnectionId> connections() const;

    // Runs the machine's due work, answers completed tasks and starts queued ones. Returns
    // what Machine::run_due() says about the wait.
    std::optional<platform::Nanos> run();
    // Asks every logged-in initiator to log out (the target is stopping).
    void request_logout();

    // --- for connections ---------------------------------------------------------------
    void log(const std::string& what) const;
    Connection* connection(ConnectionId id);
    // A task ready for its unit.
    void queue(std::unique_ptr<Task> task);
    // Task management; `done` is called with the iSCSI TMF response code once it is over.
    using TmfDone = std::function<void(std::uint8_t response)>;
    void abort_task(ConnectionId id, std::uint32_t itt, TmfDone done);
    void abort_task_set(ConnectionId id, unsigned lun, TmfDone done);
    void reset_unit(ConnectionId id, unsigned lun, TmfDone done);
    void reset_target(ConnectionId id, bool cold, TmfDone done);
    // Ends the connection's tasks without answering them (logout).
    void end_tasks(ConnectionId id);
    // Tasks of this connection known to the units (queued or at the port driver).
    std::size_t task_count(ConnectionId id) const;
    std::uint16_t new_tsih();

  private:
    struct Recovery {
        platform::RequestId srb = 0;
        bool srb_done = false;
        std::vector<platform::RequestId> victims;  // requests it waits to see complete
        bool all_units = false;                    // a bus reset holds every unit
        unsigned lun = 0;
        TmfDone done;
    };
    struct Unit {
        std::deque<std::unique_ptr<Task>> queue;
        std::unique_ptr<Task> current;
    };

    // The result of a finished request, taken once; the port driver keeps nothing for us.
    platform::ScsiResult take_result(platform::RequestId id);
    void collect();
    // Starts the next task of every free unit; true when one started.
    bool dispatch();
    bool unit_held(unsigned lun) const;
    void start_recovery(std::uint8_t function, unsigned lun, bool all_units,
                        std::vector<platform::RequestId> victims, TmfDone done);
    // Ends `id`'s tasks on `lun` (all LUNs when nullopt): queued ones dropped, the one at
    // the port driver marked so its result is dropped. Returns the requests left running.
    std::vector<platform::RequestId> terminate(ConnectionId id, std::optional<unsigned> lun);
    void report_faults();

    rig::Rig& rig_;
    TargetOptions options_;
    std::vector<Unit> units_;
    std::vector<Recovery> recoveries_;
    std::map<ConnectionId, std::unique_ptr<Connection>> connections_;
    ConnectionId next_id_ = 1;
    std::uint16_t next_tsih_ = 1;
    std::size_t faults_reported_ = 0;
};

}  // namespace kova::serve
