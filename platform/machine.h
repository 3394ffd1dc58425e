// The simulated machine: virtual clock, ISA bus, interrupt line and the stand-in for NT's
// SCSI port driver, plus the class-side API that submits SCSI requests and runs the machine
// until they complete. One machine is active per thread at a time (the ScsiPort* services
// have no context argument, so they reach the active machine through a thread-local).
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bus.h"
#include "clock.h"
#include "miniport/scsiport.h"
#include "pacing.h"

namespace kova::platform {

// The image's entry point, as the port driver's loader calls it.
using DriverEntryFn = NTSTATUS(NTAPI*)(PVOID DriverObject, PVOID RegistryPath);

// What NT would hand the driver through the registry and the bus configuration.
struct PortConfig {
    std::string argument_string;               // DriverParameter; empty for none
    std::optional<std::uint32_t> range_start;  // an access range the port driver supplies
    std::uint32_t range_length = 0;
    std::uint32_t interrupt_level = 5;
    KINTERRUPT_MODE interrupt_mode = Latched;
    // The ISA level the interface's interrupt line is jumpered to. The port driver connects
    // each adapter's interrupt at the level its driver reports; only an adapter connected at
    // this level hears the line. Unset: whatever level is connected hears it.
    std::optional<std::uint32_t> wired_interrupt_level;
    std::uint32_t bus_number = 0;
    // Virtual time one I/O cycle (a port access) takes: about 1 us on a real ISA bus, less
    // when an emulator runs the machine (some 0.3 us measured under QEMU's TCG).
    Nanos io_cycle = kMicrosecond;
    // Logical units the port driver keeps an extension for (PathId, TargetId, Lun); a request
    // to any other address finds no unit (ScsiPortGetLogicalUnit returns null).
    std::vector<std::array<std::uint8_t, 3>> units = {{0, 0, 0}, {0, 1, 0}};
};

// The opaque address form that ScsiPortGetDeviceBase hands out for I/O port `port`: a value
// port numbers are added to, decoded by the ScsiPort*Port* services, never dereferenced.
PUCHAR io_pointer(Port port);
// The port an opaque address stands for; throws std::logic_error outside the I/O window.
Port io_port(const volatile void* address);
// Opaque I/O addresses live in a window low in the address space, where nothing is mapped:
// a driver that dereferences one instead of going through the port services crashes at once.
inline constexpr std::uintptr_t kIoWindow = 0x1000;
inline constexpr std::uintptr_t kIoSpace = 0x10000;
// The same without throwing, for the port services: false outside the I/O window.
inline bool io_port_of(const volatile void* address, Port& port) {
    const auto v = reinterpret_cast<std::uintptr_t>(address) - kIoWindow;
    if (v >= kIoSpace)
        return false;
    port = static_cast<Port>(v);
    return true;
}

// A fault the stand-in detected: the driver broke a promise it makes to the port driver.
// Faults are collected; tests assert that there are none (Machine::expect_no_faults()).
struct PortFault {
    std::string what;
    Nanos time;
};

enum class DataDirection : std::uint8_t { None, In, Out };

using RequestId = std::uint64_t;

struct ScsiRequest {
    std::uint8_t function = SRB_FUNCTION_EXECUTE_SCSI;
    std::uint8_t path = 0, target = 0, lun = 0;
    std::vector<std::uint8_t> cdb;  // 6, 10 or 12 bytes
    DataDirection direction = DataDirection::None;
    std::uint32_t length = 0;            // DataTransferLength; data-in buffer size
    std::vector<std::uint8_t> out_data;  // data-out bytes (length = out_data.size())
    std::uint32_t timeout_seconds = 10;  // TimeOutValue, virtual seconds
    bool with_sense_buffer = true;       // SRB carries an 18-byte sense buffer
    // ABORT COMMAND: the request to abort (its SRB becomes the abort SRB's NextSrb); 0 = none.
    RequestId abort_target = 0;
};

struct ScsiResult {
    RequestId id = 0;
    bool completed = false;
    std::uint8_t srb_status = 0;  // as completed, flags included
    std::uint8_t scsi_status = 0;
    std::vector<std::uint8_t> data;   // the data buffer after completion (length bytes)
    std::uint32_t transferred = 0;    // DataTransferLength after completion
    std::vector<std::uint8_t> sense;  // auto REQUEST SENSE result, empty if none
    Nanos submitted_at = 0, completed_at = 0;
    std::uint8_t status() const { return SRB_STATUS(srb_status); }
    bool ok() const { return status() == SRB_STATUS_SUCCESS; }
    // Sense key / ASC / ASCQ of the auto sense data (0 when there is none).
    std::uint8_t sense_key() const { return sense.size() > 2 ? (sense[2] & 0x0F) : 0; }
    std::uint8_t asc() const { return sense.size() > 12 ? sense[12] : 0; }
    std::uint8_t ascq() const { return sense.size() > 13 ? sense[13] : 0; }
};

class PortDriver;
class Trace;

// A call the miniport made to the port driver, as logged for tests (every notification and
// every ScsiPortCompleteRequest, whether or not the extension belongs to a loaded adapter).
struct PortCall {
    enum Kind : std::uint8_t {
        RequestComplete,
        NextRequest,
        NextLuRequest,
        ResetDetected,
        CallDisableInterrupts,
        CallEnableInterrupts,
        RequestTimerCall,
        CompleteRequest,  // ScsiPortCompleteRequest
    };
    Kind kind;
    void* extension = nullptr;
    PSCSI_REQUEST_BLOCK srb = nullptr;  // RequestComplete
    void* routine = nullptr;            // CallDisable/EnableInterrupts, RequestTimerCall
    std::uint8_t path = 0, target = 0, lun = 0, status = 0;  // NextLuRequest, CompleteRequest
    std::uint32_t value = 0;                                 // RequestTimerCall: microseconds
    Nanos time = 0;
};

class Machine {
  public:
    explicit Machine(PortConfig config = {});
    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    Clock& clock() { return state_.clock; }
    IoBus& bus() { return bus_; }
    InterruptLine& irq() { return state_.irq; }
    PortDriver& port_driver() { return *port_driver_; }
    PortConfig& config() { return config_; }

    // Loads the driver: calls `entry`, which calls ScsiPortInitialize, which calls the
    // driver's HwFindAdapter with the context while it answers Again. Returns the entry's
    // status. Adapters found are then served.
    NTSTATUS load(DriverEntryFn entry);
    std::size_t adapter_count() const;
    // The device extension of adapter `index` (for tests that inspect the driver's records).
    void* device_extension(std::size_t index = 0);
    void* unit_extension(std::size_t adapter, std::uint8_t target);

    // Class-side API.
    //
    // Results are taken once, and what is taken is released. The machine keeps a request (its
    // SRB, its buffers and its result) from submit() until its result is taken:
    //   execute(request)   submits, runs until it completes and takes the result: nothing of
    //                      the request stays behind (if it did not complete within the limit,
    //                      it is forgotten as soon as it does).
    //   take(id)           the result of completed request `id`, handed over; the request is
    //                      forgotten: `id` is unknown from then on (result, wait, outstanding
    //                      and take throw std::out_of_range). Throws std::logic_error while the
    //                      request is still outstanding, and keeps it.
    //   wait(id), result(id)  copies of the result; the request stays until taken, so a caller
    //                      can look again (tests do). What is never taken stays for the life of
    //                      the machine.
    // A caller that runs for hours (a server) submits, runs the machine (wait, run_for, or
    // polling outstanding()) and takes every result once; its memory then stays flat. Taking
    // does not weaken the port driver's checks: the 64 requests completed last stay watched,
    // taken or not (fewer when their buffers pass 16 MiB together), and an SRB or buffer of
    // theirs touched after completion is a fault, found at the next check (the end of every
    // wait, run_for, settle and run_until_idle) or, at the latest, when the request leaves
    // the watch.
    RequestId submit(const ScsiRequest& request, std::size_t adapter = 0);
    // Runs until request `id` is complete, or until `limit` of virtual time has passed.
    ScsiResult wait(RequestId id, Nanos limit = 60 * kSecond);
    // submit, wait and take.
    ScsiResult execute(const ScsiRequest& request, std::size_t adapter = 0,
                       Nanos limit = 60 * kSecond);
    ScsiResult take(RequestId id);
    // Completed result of `id` (completed == false while outstanding).
    ScsiResult result(RequestId id) const;
    bool outstanding(RequestId id) const;
    std::size_t outstanding_count() const;
    // Requests kept for the caller: outstanding, or completed and not yet taken. (Besides
    // these the port driver keeps the buffers of the 64 requests completed last, for its
    // checks, as long as they stay within 16 MiB together, and nothing more.)
    std::size_t requests_held() const;
    // What the port driver's watch holds: requests, and the memory of their buffers.
    std::size_t watched_requests() const;
    std::size_t watched_bytes() const;

    // Runs the machine: device events, interrupts, deferred routines, queued requests.
    void run_for(Nanos duration);
    // Until nothing is outstanding and no deferred work is queued (or `limit`).
    void run_until_idle(Nanos limit = 60 * kSecond);
    // Runs the work that is due now (interrupts, deferred routines, request starts, events
    // scheduled for this instant) without moving virtual time.
    void settle();

    // Pacing, for front ends that face real programs (platform/pacing.h). Unpaced, the
    // default, run_due() runs virtual time as fast as events allow while requests wait and
    // holds it still otherwise; paced, virtual time follows the wall clock scaled by
    // `factor` (1 = real time), requests or not, so a play runs at 75 frames a second.
    // Pacing affects run_due() only: wait(), run_for() and the rest never look at the wall.
    void set_pacing(WallClock& wall, double factor);
    void clear_pacing();
    const Pacing* pacing() const { return pacing_ ? &*pacing_ : nullptr; }
    // For an event loop: runs the work that is due now, at most `slice` of virtual time of
    // it, and says how long the loop may wait before calling again: 0 = at once (more is
    // due), a wall-clock duration until the next device event (paced), or nullopt when
    // nothing is due until a request is submitted.
    std::optional<Nanos> run_due(Nanos slice = 10 * kMillisecond);

    // Auto REQUEST SENSE on CHECK CONDITION when the SRB has a sense buffer (default on).
    void set_auto_sense(bool on);

    // Reading the faults marks them examined (see set_unexamined_fault_handler).
    const std::vector<PortFault>& faults() const;
    // Throws std::runtime_error listing the faults, if any.
    void expect_no_faults() const;
    void clear_faults();
    // Called when a machine is destroyed with faults nobody looked at (through faults(),
    // expect_no_faults() or clear_faults()), so a test that never checks still fails.
    // tests/support/port_faults.h installs one that fails the running test; without one the
    // faults are printed to stderr.
    using FaultHandler = std::function<void(const std::vector<PortFault>& unexamined)>;
    // Returns the handler it replaces.
    static FaultHandler set_unexamined_fault_handler(FaultHandler handler);

    // Mapping failure injection: the next `count` ScsiPortGetDeviceBase calls fail.
    void fail_next_mappings(unsigned count);

    // Every notification and ScsiPortCompleteRequest the miniport made, in order: the first
    // 65,536 since the last clear (a few MB; a dump makes two or three a block).
    const std::vector<PortCall>& port_calls() const;
    void clear_port_calls();
    // For unit tests of driver routines with no driver loaded: the unit extension that
    // ScsiPortGetLogicalUnit returns for `device_extension` and this address.
    void set_unit_extension(void* device_extension, std::uint8_t path, std::uint8_t target,
                            std::uint8_t lun, void* unit_extension);

    // Recovery the port driver observed; none of these is a fault.
    std::uint64_t timeouts() const;         // requests that ran past their TimeOutValue
    std::uint64_t resets_detected() const;  // ResetDetected notifications
    // Requests still outstanding after HwResetBus returned, completed by the port driver.
    std::uint64_t completed_after_reset() const;
    std::uint64_t find_adapter_calls() const;
    std::size_t mapping_count() const;  // device bases mapped and not freed
    // The interrupt level the port driver connected for adapter `index`, as its driver
    // reported it; empty when the driver reported none (level and vector 0).
    std::optional<std::uint32_t> interrupt_level(std::size_t index = 0) const;

    // Trace of port accesses, interrupts, deferred calls and SRB lifecycles (off by default).
    Trace& enable_trace();
    Trace* trace();  // null while disabled
    // Names for port accesses in the trace; a device registers one for its ports whether or
    // not tracing is on yet.
    void add_port_decoder(Port first, unsigned count,
                          std::function<std::string(const BusAccess&)> decoder);
    // Writes the trace as Chrome trace-event JSON; throws if tracing is off or on I/O errors.
    void write_trace(const std::string& path) const;

    // The machine the ScsiPort* services act on (set while a Machine exists on this thread).
    static Machine* active() { return active_; }

    // Checkpoints: the machine's value state at one moment, put back later in place. A
    // checkpoint holds the clock with its queued events, the bus's access count, the
    // interrupt line and the port driver's records with the driver's extensions. It needs a
    // machine that holds no request (nothing queued, outstanding or deferred, every result
    // taken; std::logic_error otherwise), untraced and unpaced; the requests completed before
    // it leave the port driver's watch. restore() brings back that state into this same
    // machine: every object keeps its address, so the events scheduled before the checkpoint
    // stay bound to what they act on; the requests made since are forgotten. The devices'
    // own state is theirs to save (CdromDrive::save_state; rig::Rig::checkpoint does both).
    struct Checkpoint;
    std::shared_ptr<const Checkpoint> checkpoint();
    void restore(const Checkpoint& checkpoint);

  private:
    static inline thread_local Machine* active_ = nullptr;
    bool step(Nanos deadline);
    // Runs until `id` is complete or `limit` has passed; whether it completed.
    bool run_until_completed(RequestId id, Nanos limit);
    static constexpr unsigned kMaxBusySteps = 1'000'000;

    PortConfig config_;
    // What a checkpoint saves of the machine itself (besides the bus's access count and the
    // port driver's own): assigned whole. The clock and the line keep their addresses, which
    // the bus, the devices and the port driver hold.
    struct State {
        Clock clock;
        InterruptLine irq;
        std::array<std::uint8_t, 16> driver_object{}, registry_path{};
        Nanos busy_instant = 0;
        unsigned busy_steps = 0;
        mutable std::size_t faults_examined = 0;
    };
    State state_;
    IoBus bus_{state_.clock};
    std::unique_ptr<PortDriver> port_driver_;
    std::unique_ptr<Trace> trace_;
    Machine* previous_active_ = nullptr;
    std::optional<Pacing> pacing_;
    struct PortDecoder {
        Port first;
        unsigned count;
        std::function<std::string(const BusAccess&)> decode;
    };
    std::vector<PortDecoder> port_decoders_;
};

}  // namespace kova::platform
