// The iSCSI target: the rig's drives as logical units (LUN n = drive n), the connections
// logged in to it, and the tasks they send. Each unit has one request at the port driver at
// a time; the tasks wait in its queue and are served round-robin between sessions, a large
// read one piece at a time, so another session's command waits for one piece at most. Each
// task runs a job (jobs.h): the requests it sends the unit and the answer it makes of theirs.
// A unit attention the unit reports goes to every session, each keeping its own (per I_T
// nexus, in its Connection). Task management becomes the port driver's own recovery
// requests (abort, device reset, bus reset). Nothing here touches a socket or the wall
// clock: bytes come in through receive() and go out through output(); the server's event
// loop moves them and calls run().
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
class Job;
using ConnectionId = std::uint64_t;

struct TargetOptions {
    std::string name = "iqn.2026-01.invalid.kova:kova";
    std::optional<ChapCredentials> chap;
    unsigned max_sessions = 32;              // logged-in connections
    unsigned max_logins = 8;                 // connections still logging in (oldest dropped)
    unsigned command_window = 16;            // commands per session accepted, not yet answered
    std::uint32_t max_recv_data = 65536;     // longest data segment accepted per PDU
    std::uint32_t max_transfer = 4u << 20;   // longest data-in transfer of one command
    std::uint32_t max_data_out = 1u << 20;   // longest data-out transfer of one command
    std::uint32_t piece = 65536;             // the largest read sent to the unit at once
                                             // (1 MiB when `kova serve` is unpaced)
    std::size_t max_backlog = 8u << 20;      // output a connection may have unsent
    std::uint16_t logout_grace_seconds = 2;  // asked of initiators when the target stops
    // Where the target says what it does (logins, refused PDUs, port-driver faults).
    std::function<void(const std::string&)> log;
};

// What a command comes to: the iSCSI response (0 completed, 1 target failure), the SCSI
// status with its sense data, and the data-in it produced (`produced` bytes, of which the
// first `data.size()` are kept: no more than the initiator takes).
struct Answer {
    std::uint8_t response = 0;
    std::uint8_t status = 0;
    Bytes sense;
    Bytes data;
    std::uint32_t produced = 0;
};

// Data-In already sent for a task, so its answer goes on from there.
struct DataInProgress {
    std::uint32_t offset = 0, data_sn = 0, burst = 0;
};

// One SCSI command from the moment its CmdSN is due until its status has been sent.
struct Task {
    Task();
    ~Task();
    ConnectionId connection = 0;
    std::uint32_t itt = 0;
    std::uint32_t cmd_sn = 0;
    unsigned lun = 0;
    std::vector<std::uint8_t> cdb;
    platform::DataDirection direction = platform::DataDirection::None;
    std::uint32_t expected_length = 0;  // the initiator's Expected Data Transfer Length
    Bytes out_data;
    std::unique_ptr<Job> job;
    bool started = false;                       // its job has sent its first request (or answered)
    std::optional<platform::ScsiRequest> next;  // the job's next request, not sent yet
    platform::ScsiRequest sent;                 // the request at the port driver
    platform::RequestId request = 0;            // while at the port driver
    unsigned attention_retries = 0;
    bool recheck_attention = false;  // sent again after a unit attention the unit reported
    bool terminated = false;         // ended by task management or the session's end
    DataInProgress data_in;
};

// What the front end knows of a unit beyond what it asks it.
struct UnitState {
    bool tray_open = false;             // the tray is out (an eject, `ctl button`)
    bool stopped = false;               // an initiator's STOP UNIT spun the disc down
    std::uint32_t block_length = 2048;  // as the last MODE SELECT set it
    // The next unit attention the unit reports comes of the target's own doing (power-on,
    // its aborts and resets) and is reported to no one: sessions hear of those from the
    // target itself. A disc changed by hand ends it: the unit reports that change in place
    // of a reset it has not reported yet (and a reset that finds no disc loaded as a medium
    // change too, so the code alone cannot tell them apart).
    bool absorb_attention = true;
    std::string disc_name;  // what `ctl status` says is in the drive
};

class Target {
  public:
    Target(rig::Rig& rig, TargetOptions options);
    ~Target();
    Target(const Target&) = delete;
    Target& operator=(const Target&) = delete;

    const TargetOptions& options() const { return options_; }
    platform::Machine& machine() { return rig_.machine(); }
    rig::Rig& rig() { return rig_; }
    unsigned lun_count() const { return unsigned(units_.size()); }

    // A new connection whose local end is `portal` ("127.0.0.1:3260", for SendTargets). When
    // the connections still logging in are at their bound, the oldest of them is closed to
    // make room; `dropped` names it (the server closes its socket).
    ConnectionId open(const std::string& portal, std::optional<ConnectionId>* dropped = nullptr);
    // The socket went away (or the server closes it): its session's tasks end unanswered.
    void close(ConnectionId id);
    void receive(ConnectionId id, const std::uint8_t* data, std::size_t size);
    // Bytes waiting to be sent, and how many of them were.
    std::span<const std::uint8_t> output(ConnectionId id);
    void sent(ConnectionId id, std::size_t count);
    // The same output handed over whole, and what of what was handed over is still unsent.
    std::vector<OutSegment> take_output(ConnectionId id);
    void set_unwritten(ConnectionId id, std::size_t bytes);
    // False while the connection's unsent output is over its bound: read nothing from it.
    bool wants_input(ConnectionId id) const;
    // True once the connection should be closed (login failed, logged out, framing lost),
    // after its output has been sent.
    bool finished(ConnectionId id) const;
    // True once the connection's login reached full feature phase.
    bool logged_in(ConnectionId id) const;
    std::vector<ConnectionId> connections() const;
    // Sessions in full feature phase.
    unsigned session_count() const;

    // Runs the machine's due work, answers completed tasks and starts queued ones. Unpaced,
    // it runs the machine on until a request completes, so the event loop goes back to the
    // network once per answer. Returns how long the loop may wait (wall time), as
    // Machine::run_due() says, shortened for a task waiting on the clock.
    std::optional<platform::Nanos> run();
    // Asks every logged-in initiator to log out (the target is stopping).
    void request_logout();
    // The connection has sent nothing for the idle time: pings it, or closes it when it has
    // not answered the last ping.
    void idle(ConnectionId id);

    // --- the drives, for the control channel ---------------------------------------------
    // Puts `disc` in drive `lun` (the old one out), as a person would; `name` for status.
    void insert(unsigned lun, devices::DiscPtr disc, const std::string& name);
    // Takes the disc out of drive `lun`, leaving the tray open.
    void remove(unsigned lun);
    // The drive's button: opens a closed tray, closes an open one; while an initiator keeps
    // the disc locked the tray stays shut and the initiators are told of an eject request.
    // Returns what happened, in words.
    std::string press_button(unsigned lun);
    // One line per LUN: the disc, the tray, the lock, the sessions.
    std::string status();

    // --- for connections and jobs -------------------------------------------------------
    void log(const std::string& what) const;
    Connection* connection(ConnectionId id);
    // A task ready for its unit.
    void queue(std::unique_ptr<Task> task);
    UnitState& unit_state(unsigned lun) { return units_.at(lun).state; }
    devices::CdromDrive& drive(unsigned lun) { return rig_.drive(lun); }
    // A unit attention (ASC, ASCQ) for every session on `lun`, but `except`.
    void post_attention(unsigned lun, std::uint8_t asc, std::uint8_t ascq,
                        std::optional<ConnectionId> except = std::nullopt);
    // A media event (GET EVENT STATUS NOTIFICATION) for every session on `lun`.
    void post_media_event(unsigned lun, std::uint8_t event);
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
        ConnectionId last_served = 0;  // round-robin between sessions
        UnitState state;
    };

    // The result of a finished request, taken once; the port driver keeps nothing for us.
    platform::ScsiResult take_result(platform::RequestId id);
    // Takes finished requests; true when one of a task finished.
    bool collect();
    // Starts the next task of every free unit; true when one started.
    bool dispatch();
    // Runs a task's job one step, from `last` (null: its start). Returns the task when its
    // job has a next request; otherwise it is answered.
    std::unique_ptr<Task> advance(unsigned lun, std::unique_ptr<Task> task,
                                  platform::ScsiResult* last);
    void finish(std::unique_ptr<Task> task);
    // Answers the task with its session's pending unit attention, if it has one and the
    // command is not exempt; true when it did.
    bool answer_attention(unsigned lun, std::unique_ptr<Task>& task);
    // A unit attention the unit reported to a task's request.
    void unit_attention(unsigned lun, const Task& task, const platform::ScsiResult& result);
    bool unit_held(unsigned lun) const;
    void start_recovery(std::uint8_t function, unsigned lun, bool all_units,
                        std::vector<platform::RequestId> victims, TmfDone done);
    // Ends `id`'s tasks on `lun` (all LUNs when nullopt): queued ones dropped, the one at
    // the port driver marked so its result is dropped. Returns the requests left running.
    std::vector<platform::RequestId> terminate(ConnectionId id, std::optional<unsigned> lun);
    void report_faults();
    void let_mechanics_run();

    rig::Rig& rig_;
    TargetOptions options_;
    std::vector<Unit> units_;
    std::vector<Recovery> recoveries_;
    std::map<ConnectionId, std::unique_ptr<Connection>> connections_;
    ConnectionId next_id_ = 1;
    std::uint16_t next_tsih_ = 1;
    std::size_t faults_reported_ = 0;
    std::optional<platform::Nanos> next_wake_;  // the earliest virtual time a task waits for
};

}  // namespace kova::serve
