// The stand-in for NT's SCSI port driver: it registers the miniport, maps I/O space, owns the
// device and unit extensions, queues and starts requests, serialises the miniport's routines
// and checks every promise the miniport makes about them (complete each SRB exactly once,
// never touch it afterwards, never write past a data buffer, no interrupt while a deferred
// routine runs with interrupts enabled). The ScsiPort* services forward here.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "clock.h"
#include "machine.h"
#include "miniport/scsiport.h"

namespace kova::platform {

class Trace;

// Zero-filled memory with guard bytes on both sides, at a stable address. Once its owner is
// done with it the block can be sealed: the contents become guard bytes too, so a later write
// through a stale pointer shows the same way as a write past the end.
class GuardedBlock {
  public:
    static constexpr std::size_t kGuard = 64;
    GuardedBlock() = default;
    explicit GuardedBlock(std::size_t size);
    GuardedBlock(const GuardedBlock&) = default;
    GuardedBlock(GuardedBlock&&) noexcept = default;
    GuardedBlock& operator=(GuardedBlock&&) noexcept = default;
    // Assigning a block of the same size copies it (guards and seal included) into this
    // block's own storage: the block keeps its address, and pointers the driver holds into it
    // stay valid (checkpoints). A block of another size is copied into new storage.
    GuardedBlock& operator=(const GuardedBlock& other);
    std::uint8_t* data() { return size_ || !storage_.empty() ? storage_.data() + kGuard : nullptr; }
    const std::uint8_t* data() const {
        return storage_.empty() ? nullptr : storage_.data() + kGuard;
    }
    std::size_t size() const { return size_; }
    bool allocated() const { return !storage_.empty(); }
    // Memory the block holds, guards included.
    std::size_t footprint() const { return storage_.capacity(); }
    // True while both guard zones hold their fill pattern.
    bool guards_intact() const;
    // The same for the 8 guard bytes on each side of the contents only: a cheap check for a
    // write just past either end.
    bool guard_edges_intact() const;
    // Copies the contents to `out` (which they replace) and seals the block, in one pass.
    void copy_out_and_seal(std::vector<std::uint8_t>& out);
    // True while the guards, and the contents if sealed, hold their pattern.
    bool intact() const;
    void release() {
        storage_.clear();
        storage_.shrink_to_fit();
        size_ = 0;
        sealed_ = false;
    }

  private:
    std::vector<std::uint8_t> storage_;
    std::size_t size_ = 0;
    bool sealed_ = false;
};

class PortDriver {
  public:
    explicit PortDriver(Machine& machine);
    ~PortDriver();

    // --- services (called by scsiport_services.cpp) --------------------------------------
    ULONG initialize(PVOID argument1, PVOID argument2, PHW_INITIALIZATION_DATA data, PVOID context);
    PVOID get_device_base(PVOID extension, INTERFACE_TYPE bus_type, ULONG bus_number,
                          SCSI_PHYSICAL_ADDRESS address, ULONG length, BOOLEAN in_io_space);
    void free_device_base(PVOID extension, PVOID base);
    PVOID get_logical_unit(PVOID extension, UCHAR path, UCHAR target, UCHAR lun);
    void request_complete(PVOID extension, PSCSI_REQUEST_BLOCK srb);
    void next_request(PVOID extension);
    void next_lu_request(PVOID extension, UCHAR path, UCHAR target, UCHAR lun);
    void reset_detected(PVOID extension);
    void call_disable_interrupts(PVOID extension, PHW_INTERRUPT routine);
    void call_enable_interrupts(PVOID extension, PHW_INTERRUPT routine);
    void request_timer(PVOID extension, PHW_TIMER routine, ULONG microseconds);
    void unknown_notification(int type, PVOID extension);
    void complete_request(PVOID extension, UCHAR path, UCHAR target, UCHAR lun, UCHAR status);
    void stall(ULONG microseconds);
    // Called before every port access the miniport makes: delivers (and reports) an interrupt
    // that arrived while a CallEnableInterrupts routine runs.
    void before_port_access() {
        if (!quiet_for_port_access()) [[unlikely]]
            interrupt_in_enabled_routine();
    }
    // False when an interrupt is waiting while a CallEnableInterrupts routine runs.
    bool quiet_for_port_access() const {
        return context_ != Context::Enabled || !state_.irq_pending;
    }
    void fault(std::string what);

    // --- machine side ----------------------------------------------------------------------
    std::size_t adapter_count() const { return adapters_.size(); }
    void* device_extension(std::size_t index);
    void* unit_extension(std::size_t adapter, std::uint8_t path, std::uint8_t target,
                         std::uint8_t lun);

    RequestId submit(const ScsiRequest& request, std::size_t adapter);
    bool completed(RequestId id) const;
    // Whether `id` is still queued or outstanding; throws std::out_of_range for an unknown id.
    bool outstanding(RequestId id) const;
    ScsiResult result(RequestId id) const;
    // Hands over the result of completed request `id` and forgets the request (see
    // Machine::take). Throws std::out_of_range for an unknown id, std::logic_error while
    // the request is not complete.
    ScsiResult take(RequestId id);
    // The request is forgotten as soon as it completes and its checks are done, its result
    // with it: for a caller that gave up waiting and will never take it.
    void abandon(RequestId id);
    std::size_t requests_held() const { return held_; }
    // The watch: the requests completed last, at most kWatchedRequests of them, and only as
    // many as keep their buffers within kWatchedBytes together (the newest stays whatever its
    // size). What leaves the watch is checked a last time and its buffers are freed.
    static constexpr std::size_t kWatchedRequests = 64;
    static constexpr std::size_t kWatchedBytes = std::size_t{16} << 20;
    std::size_t watched_count() const { return watched_.size(); }
    // The memory the watched requests' buffers hold, guards included.
    std::size_t watched_bytes() const { return watched_bytes_; }
    std::size_t outstanding_count() const;
    // One step of work: an interrupt, a deferred routine, a time-out, a request start.
    // Returns false when nothing was runnable.
    bool pump();
    // True when nothing is queued, outstanding or deferred.
    bool idle() const;
    // Checks the requests completed since the last call (SRB, data and sense buffers) and the
    // SRBs of the others still watched.
    void check_completed();
    // The same for every request still watched, as when the machine is taken down.
    void check_all_watched();

    void set_auto_sense(bool on) { state_.auto_sense = on; }
    void fail_next_mappings(unsigned count) { state_.fail_mappings += count; }

    const std::vector<PortFault>& faults() const { return state_.faults; }
    void clear_faults() { state_.faults.clear(); }

    std::uint64_t timeouts() const { return state_.timeouts; }
    std::uint64_t resets_detected() const { return state_.resets_detected; }
    std::uint64_t completed_after_reset() const { return state_.completed_after_reset; }
    std::uint64_t find_adapter_calls() const { return state_.find_adapter_calls; }
    std::size_t mapping_count() const { return state_.mappings.size(); }
    std::optional<std::uint32_t> interrupt_level(std::size_t adapter) const;

    void set_trace(Trace* trace) { trace_ = trace; }

    // Checkpoints (Machine::checkpoint). save() needs a port driver that holds no request:
    // nothing queued, outstanding or deferred and every result taken. The requests completed
    // before it leave the watch then (checked a last time), so the port driver saved and every
    // one restored from it hold the same. restore() puts the records back in place (adapters
    // and extensions keep their addresses) and forgets every request made since.
    struct Saved;
    std::shared_ptr<const Saved> save();
    void restore(const Saved& saved);

    const std::vector<PortCall>& port_calls() const { return state_.port_calls; }
    void clear_port_calls() { state_.port_calls.clear(); }
    void set_unit_extension(PVOID device_extension, std::uint8_t path, std::uint8_t target,
                            std::uint8_t lun, PVOID unit) {
        state_.foreign_units[{device_extension, Address{path, target, lun}}] = unit;
    }

  private:
    using Address = std::array<std::uint8_t, 3>;  // PathId, TargetId, Lun
    struct AdapterState;
    struct Adapter;
    struct Request;
    // A routine the miniport asked to have called later: an interrupt-style routine
    // (CallDisable/EnableInterrupts) or its timer routine.
    struct Deferred {
        PVOID extension;
        PHW_INTERRUPT routine = nullptr;
        PHW_TIMER timer = nullptr;
        const char* name;
        void operator()() const {
            if (routine)
                routine(extension);
            else
                timer(extension);
        }
    };
    enum class Context : std::uint8_t { None, Serialised, Enabled };

    void interrupt_in_enabled_routine();
    Adapter* find_adapter(PVOID extension, const char* service);
    Request* build_request(const ScsiRequest& request, Adapter& adapter, bool internal);
    void on_interrupt_edge();
    bool connect_interrupt(Adapter& adapter);
    bool deliver_interrupt();
    template <class Call>
    void run_serialised(const char* what, const Call& call);
    void run_enabled(const Deferred& deferred);
    void log_call(PortCall call);
    bool start_next(Adapter& adapter);
    bool unit_busy(const Adapter& adapter, const Address& address) const;
    void handle_timeout(Request& request);
    // Ends `request` as completed by the miniport or the port driver; runs the checks.
    void finish(Request& request, const char* by);
    void deliver(Request& request);
    void after_routine();
    // The guard zones of every device and unit extension: whole, or only beside the contents.
    void check_extensions(bool whole);
    void watch(Request& request);
    void unwatch_oldest();
    // A watched request's SRB and sealed buffers still as they were when it completed.
    void check_untouched(Request& request, bool buffers);
    void retire(Request& request);
    Request& find_request(RequestId id) const;
    std::string describe(const Request& request) const;

    Machine& machine_;
    Trace* trace_ = nullptr;
    std::vector<std::unique_ptr<Adapter>> adapters_;

    // What a checkpoint saves (save(), restore()): assigned whole.
    struct State {
        std::multimap<std::uintptr_t, std::uint32_t> mappings;  // base -> length
        std::vector<PortFault> faults;
        std::vector<PortCall> port_calls;
        std::map<std::pair<PVOID, Address>, PVOID> foreign_units;
        bool irq_pending = false;
        // Interrupts delivered one after another with no other work run between them; past a
        // bound the line is ignored until other work runs (a storm would otherwise never end).
        unsigned interrupts_in_a_row = 0;
        bool storm_ignored = false;
        bool auto_sense = true;
        unsigned fail_mappings = 0;
        RequestId next_id = 1;
        std::uint64_t timeouts = 0, resets_detected = 0, completed_after_reset = 0;
        std::uint64_t find_adapter_calls = 0;
    };
    State state_;

    // Per run: the requests and what is running now. A checkpoint is taken with none of them
    // held; restore() empties them.
    std::map<RequestId, std::unique_ptr<Request>> requests_;
    std::unordered_map<const SCSI_REQUEST_BLOCK*, Request*> by_srb_;
    std::deque<Request*> watched_;     // recently completed, checked for later modification
    std::size_t watched_bytes_ = 0;    // their buffers' footprint
    std::vector<Request*> unchecked_;  // completed since the last check_completed
    std::deque<Deferred> disable_calls_, enable_calls_;
    std::deque<Request*> timed_out_;
    Context context_ = Context::None;
    const SCSI_REQUEST_BLOCK* in_start_io_ = nullptr;
    std::size_t held_ = 0;                // requests not yet taken or abandoned
    mutable RequestId looked_up_id_ = 0;  // the last request completed() looked up
    mutable Request* looked_up_ = nullptr;
};

}  // namespace kova::platform
