#include "port_driver.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "copy.h"
#include "trace.h"

namespace kova::platform {

namespace {

constexpr NTSTATUS kStatusRevisionMismatch = static_cast<NTSTATUS>(0xC0000059);
constexpr NTSTATUS kStatusInvalidParameter = static_cast<NTSTATUS>(0xC000000D);
constexpr NTSTATUS kStatusDeviceDoesNotExist = static_cast<NTSTATUS>(0xC00000C0);

// The SRBs the port driver lets through while the unit has a request outstanding.
bool is_recovery(UCHAR function) {
    // A recovery function is exempt in both directions: start_next does not hold it back for a
    // busy unit, and unit_busy does not count it as making the unit busy.
    return function == SRB_FUNCTION_ABORT_COMMAND || function == SRB_FUNCTION_RESET_DEVICE ||
           function == SRB_FUNCTION_RESET_BUS;
}

// Guard bytes vary with position (with a period of 256), so a driver storing a run of one
// value is still caught.
std::uint8_t guard_byte(std::size_t i) {
    // Position 0 gives 0xA5 and position 1 gives 0xA5 ^ 0x1D = 0xB8. At 256 the product is 0x1D00,
    // whose low byte is 0, so the sequence starts again at 0xA5. As 29 is odd, each byte value
    // appears once per period.
    return static_cast<std::uint8_t>(0xA5 ^ (i * 29));
}

// The guard bytes from any phase on, in pieces large enough to compare and fill with memcmp
// and memcpy.
constexpr std::size_t kPatternPiece = 4096;  // a multiple of the period
// The pointer returned is good for kPatternPiece bytes at any phase: the offset is at most 255,
// and the table has 256 bytes beyond one piece. A caller needing more asks again.
const std::uint8_t* guard_pattern(std::size_t phase) {
    static const auto table = [] {
        std::array<std::uint8_t, kPatternPiece + 256> t{};
        for (std::size_t i = 0; i < t.size(); ++i)
            t[i] = guard_byte(i);
        return t;
    }();
    return table.data() + phase % 256;
}

// Equality of two byte ranges a word at a time: for the few dozen bytes of a guard zone or an
// SRB, compared after every miniport routine, cheaper than a call to memcmp.
bool same_bytes(const void* a, const void* b, std::size_t n) {
    // Words are read through memcpy because neither range need be aligned. Differences are
    // gathered in diff with no early exit. A length of 18 takes two words and then two single
    // bytes.
    const auto* p = static_cast<const unsigned char*>(a);
    const auto* q = static_cast<const unsigned char*>(b);
    std::uint64_t diff = 0;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t x, y;
        std::memcpy(&x, p + i, 8);
        std::memcpy(&y, q + i, 8);
        diff |= x ^ y;
    }
    for (; i < n; ++i)
        diff |= p[i] ^ q[i];
    return diff == 0;
}

// Whether p[0, n) holds the guard bytes of positions phase to phase + n.
bool holds_guard_bytes(const std::uint8_t* p, std::size_t n, std::size_t phase) {
    if (n <= 256)
        return same_bytes(p, guard_pattern(phase), n);
    // The phase is the same for each piece because a piece is a whole number of periods: position
    // phase + 4096 holds the same byte as position phase. Changing kPatternPiece to something that
    // is not a multiple of 256 would break this loop and the one in fill_guard_bytes.
    for (std::size_t done = 0; done < n; done += kPatternPiece)
        if (std::memcmp(p + done, guard_pattern(phase), std::min(kPatternPiece, n - done)) != 0)
            return false;
    return true;
}

void fill_guard_bytes(std::uint8_t* p, std::size_t n, std::size_t phase) {
    for (std::size_t done = 0; done < n; done += kPatternPiece)
        copy_bytes(p + done, guard_pattern(phase), std::min(kPatternPiece, n - done));
}

// The failure value of get_device_base is an all-ones pointer, which is distinct from null.
PVOID mapping_failure() {
    return reinterpret_cast<PVOID>(~std::uintptr_t{0});
}

// A discovery loop answering Again forever would hang the load; NT gives up long before.
constexpr unsigned kMaxFindAdapterCalls = 64;
// The ISA bus has interrupt levels 0 to 15; NT cannot connect an interrupt above them.
constexpr ULONG kIsaInterruptLevels = 16;
// Far more interrupts in a row than any device raises without other work in between.
constexpr unsigned kInterruptStorm = 10'000;

}  // namespace

// The storage is laid out as front guard, payload, rear guard. The rear guard's pattern starts at
// phase kGuard whatever the payload size, and guards_intact has to use the same two phases as
// here.
GuardedBlock::GuardedBlock(std::size_t size) : storage_(size + 2 * kGuard), size_(size) {
    fill_guard_bytes(storage_.data(), kGuard, 0);
    fill_guard_bytes(storage_.data() + kGuard + size, kGuard, kGuard);
}

bool GuardedBlock::guard_edges_intact() const {
    if (storage_.empty())
        return true;
    static const auto [before, after] = [] {
        std::uint64_t b, a;
        std::memcpy(&b, guard_pattern(kGuard - 8), 8);
        std::memcpy(&a, guard_pattern(kGuard), 8);
        return std::pair{b, a};
    }();
    std::uint64_t b, a;
    std::memcpy(&b, storage_.data() + kGuard - 8, 8);
    std::memcpy(&a, storage_.data() + kGuard + size_, 8);
    return b == before && a == after;
}

// A block without storage counts as intact, so finish can check the data, sense and extension
// buffers of a request without asking which of them were allocated.
bool GuardedBlock::guards_intact() const {
    return storage_.empty() ||
           (holds_guard_bytes(storage_.data(), kGuard, 0) &&
            holds_guard_bytes(storage_.data() + kGuard + size_, kGuard, kGuard));
}

// Moves the payload's contents to the caller and leaves guard bytes in their place. The phase
// kGuard + done continues the pattern across pieces, which lets intact check the payload as one
// run starting at kGuard. Code still reading the buffer afterwards sees the pattern, not the data.
void GuardedBlock::copy_out_and_seal(std::vector<std::uint8_t>& out) {
    out.clear();
    if (storage_.empty())
        return;
    // Piece by piece (copy_bytes' pieces), each sealed while it is still in the cache; the
    // vector grows without being zero-filled first.
    out.reserve(size_);
    std::uint8_t* p = storage_.data() + kGuard;
    for (std::size_t done = 0; done < size_; done += kCopyPiece) {
        const std::size_t n = std::min(kCopyPiece, size_ - done);
        out.insert(out.end(), p + done, p + done + n);
        fill_guard_bytes(p + done, n, kGuard + done);
    }
    sealed_ = true;
}

// Before sealing, the payload belongs to the miniport and may hold anything, so just the two
// guards are checked. After sealing, a changed payload byte counts as damage too.
bool GuardedBlock::intact() const {
    return guards_intact() &&
           (!sealed_ || holds_guard_bytes(storage_.data() + kGuard, size_, kGuard));
}

GuardedBlock& GuardedBlock::operator=(const GuardedBlock& other) {
    if (this == &other)
        return *this;
    if (other.size_ == size_ && other.storage_.size() == storage_.size())
        std::copy(other.storage_.begin(), other.storage_.end(), storage_.begin());
    else
        storage_ = other.storage_;
    size_ = other.size_;
    sealed_ = other.sealed_;
    return *this;
}

// A fixed array of what the driver holds pointers into (unit extensions, access ranges):
// assigning one of the same length assigns each element in place, so every element keeps
// its address.
template <class T>
class Pinned {
  public:
    Pinned() = default;
    explicit Pinned(std::vector<T> items) : items_(std::move(items)) {}
    Pinned(const Pinned&) = default;
    Pinned(Pinned&&) noexcept = default;
    Pinned& operator=(Pinned&&) noexcept = default;
    Pinned& operator=(const Pinned& other) {
        if (other.items_.size() == items_.size())
            std::copy(other.items_.begin(), other.items_.end(), items_.begin());
        else
            items_ = other.items_;
        return *this;
    }
    T* data() { return items_.data(); }
    auto begin() { return items_.begin(); }
    auto end() { return items_.end(); }
    T& operator[](std::size_t i) { return items_[i]; }

  private:
    std::vector<T> items_;
};

// What a checkpoint saves of an adapter: assigned whole. The memory the driver holds
// pointers into (its extensions, the access ranges) is copied in place.
struct PortDriver::AdapterState {
    struct Unit {
        Address address;
        GuardedBlock extension;
    };
    std::size_t index = 0;
    HW_INITIALIZATION_DATA hw{};
    PVOID context = nullptr;
    GuardedBlock extension;
    PORT_CONFIGURATION_INFORMATION config{};
    Pinned<ACCESS_RANGE> ranges;
    Pinned<Unit> units;
    bool ready = true;  // NextRequest seen since the last HwStartIo
    bool connected = false;
    // The level the interrupt is connected at, as the driver's configuration reported it.
    std::optional<ULONG> interrupt_level;
    bool guards_reported = false;
    Clock::EventId timer = 0;
};

struct PortDriver::Adapter : AdapterState {
    // Per run: a checkpoint is taken with both empty.
    std::deque<Request*> queue;
    std::vector<Request*> outstanding;  // handed to HwStartIo and not yet completed
    PVOID ext() { return extension.data(); }
    GuardedBlock* unit(const Address& address) {
        for (Unit& u : units)
            if (u.address == address)
                return &u.extension;
        return nullptr;
    }
};

// The usual path is Queued, Outstanding, Done, with AwaitingSense before Done when the port driver
// fetches the sense data itself. The object is destroyed when two things have both happened, in
// either order: it has left the watch, and the caller has taken or abandoned it.
struct PortDriver::Request {
    enum class State : std::uint8_t { Queued, Outstanding, AwaitingSense, Done };
    // What the checks of completed requests read, together in three cache lines: the SRB, its
    // copy as completed, whether a change was reported, the state.
    alignas(64) SCSI_REQUEST_BLOCK srb{};
    SCSI_REQUEST_BLOCK snapshot{};
    bool modification_reported = false;
    State state = State::Queued;
    RequestId id = 0;
    Adapter* adapter = nullptr;
    ScsiRequest asked;
    bool internal = false;      // auto REQUEST SENSE issued by the port driver
    Request* parent = nullptr;  // for auto sense: the request whose sense it fetches
    GuardedBlock data, sense, srb_extension;
    Clock::EventId timer = 0;
    bool watched = false;
    bool released = false;  // taken or abandoned by the caller, or internal: no one will ask
    std::vector<std::uint8_t> sense_snapshot;  // the sense buffer as completed
    ScsiResult result;
    // The sense buffer is not sealed like the data buffer, because it stays readable after
    // completion. Changes are found by comparing it with the copy deliver made, so the answer has
    // a meaning only once the request is Done.
    bool sense_intact() const {
        return sense.guards_intact() &&
               (!sense.allocated() ||
                std::equal(sense_snapshot.begin(), sense_snapshot.end(), sense.data()));
    }
    Address address() const { return {srb.PathId, srb.TargetId, srb.Lun}; }
    std::size_t footprint() const {
        return data.footprint() + sense.footprint() + srb_extension.footprint();
    }
};

PortDriver::PortDriver(Machine& machine) : machine_(machine) {
    machine_.irq().set_rising_edge_listener([this] { on_interrupt_edge(); });
}

// The listener and the timer callbacks capture this or point at adapters and requests. They have
// to be gone before the members are destroyed, or a later edge or clock step would call into freed
// memory.
PortDriver::~PortDriver() {
    machine_.irq().set_rising_edge_listener(nullptr);
    for (auto& a : adapters_)
        if (a->timer)
            machine_.clock().cancel(a->timer);
    for (auto& [id, r] : requests_)
        if (r->timer)
            machine_.clock().cancel(r->timer);
}

void PortDriver::fault(std::string what) {
    if (trace_)
        trace_->instant(Trace::kMiniport, "FAULT: " + what, machine_.clock().now());
    state_.faults.push_back({std::move(what), machine_.clock().now()});
}

void PortDriver::log_call(PortCall call) {
    call.time = machine_.clock().now();
    constexpr std::size_t kMaxLogged = 65536;
    if (state_.port_calls.size() < kMaxLogged)
        state_.port_calls.push_back(call);
}

// Returns null for an extension that belongs to no loaded adapter. The notification handlers treat
// this as a routine being driven on its own, and not as a fault. The lookup also works inside
// HwFindAdapter, because initialize registers the candidate before calling it.
PortDriver::Adapter* PortDriver::find_adapter(PVOID extension, const char*) {
    for (auto& a : adapters_)
        if (a->ext() == extension)
            return a.get();
    return nullptr;
}

// Apart from the id, the fields are read from the live SRB. If the miniport has overwritten it,
// the text shows the new values, and the id is the part to rely on. An SRB without a CDB shows
// opcode 0.
std::string PortDriver::describe(const Request& r) const {
    return fmt::format("request {} (function {:#04x}, opcode {:#04x}, {}/{}/{})", r.id,
                       r.srb.Function, r.srb.CdbLength ? r.srb.Cdb[0] : 0, r.srb.PathId,
                       r.srb.TargetId, r.srb.Lun);
}

// Runs a miniport routine serialised with the others, then checks what it may have broken.
template <class Call>
void PortDriver::run_serialised(const char* what, const Call& call) {
    if (context_ == Context::Serialised)
        fault(fmt::format("{} called while another serialised routine runs", what));
    Context saved = context_;
    context_ = Context::Serialised;
    if (trace_)
        trace_->begin(Trace::kMiniport, what, machine_.clock().now());
    call();
    if (trace_)
        trace_->end(Trace::kMiniport, machine_.clock().now());
    context_ = saved;
    after_routine();
}

// --- registration ------------------------------------------------------------------------

ULONG PortDriver::initialize(PVOID, PVOID, PHW_INITIALIZATION_DATA data, PVOID context) {
    if (!data)
        return static_cast<ULONG>(kStatusInvalidParameter);
    if (data->HwInitializationDataSize != sizeof(HW_INITIALIZATION_DATA))
        return static_cast<ULONG>(kStatusRevisionMismatch);
    if (!data->HwFindAdapter || !data->HwStartIo || !data->HwInterrupt)
        return static_cast<ULONG>(kStatusInvalidParameter);

    const PortConfig& pc = machine_.config();
    std::string argument = pc.argument_string;
    std::vector<char> argument_copy(argument.begin(), argument.end());
    argument_copy.push_back('\0');
    std::size_t found = 0;
    bool connect_failed = false;

    for (unsigned call = 0;; ++call) {
        if (call == kMaxFindAdapterCalls) {
            fault(fmt::format("HwFindAdapter still answers Again after {} calls", call));
            break;
        }
        auto a = std::make_unique<Adapter>();
        a->hw = *data;
        a->context = context;
        a->extension = GuardedBlock(data->DeviceExtensionSize);
        a->ranges = Pinned<ACCESS_RANGE>(std::vector<ACCESS_RANGE>(
            std::max<ULONG>(1, data->NumberOfAccessRanges), ACCESS_RANGE{}));
        if (pc.range_start) {
            a->ranges[0].RangeStart.QuadPart = *pc.range_start;
            a->ranges[0].RangeLength = pc.range_length;
            a->ranges[0].RangeInMemory = FALSE;
        }
        PORT_CONFIGURATION_INFORMATION& c = a->config;
        c.Length = sizeof(PORT_CONFIGURATION_INFORMATION);
        c.SystemIoBusNumber = pc.bus_number;
        c.AdapterInterfaceType = data->AdapterInterfaceType;
        c.BusInterruptLevel = pc.interrupt_level;
        c.BusInterruptVector = pc.interrupt_level;
        c.InterruptMode = pc.interrupt_mode;
        c.MaximumTransferLength = SP_UNINITIALIZED_VALUE;
        c.NumberOfPhysicalBreaks = SP_UNINITIALIZED_VALUE;
        c.DmaChannel = SP_UNINITIALIZED_VALUE;
        c.DmaPort = SP_UNINITIALIZED_VALUE;
        c.DmaChannel2 = SP_UNINITIALIZED_VALUE;
        c.DmaPort2 = SP_UNINITIALIZED_VALUE;
        c.NumberOfAccessRanges = data->NumberOfAccessRanges;
        c.AccessRanges = reinterpret_cast<ACCESS_RANGE(*)[]>(a->ranges.data());
        c.NumberOfBuses = 1;
        c.InitiatorBusId[0] = 7;
        for (int i = 1; i < 8; ++i)
            c.InitiatorBusId[i] = static_cast<CCHAR>(SP_UNINITIALIZED_VALUE);
        c.MapBuffers = data->MapBuffers;
        c.NeedPhysicalAddresses = data->NeedPhysicalAddresses;
        c.TaggedQueuing = data->TaggedQueuing;
        c.AutoRequestSense = data->AutoRequestSense;
        c.MultipleRequestPerLu = data->MultipleRequestPerLu;
        c.ReceiveEvent = data->ReceiveEvent;
        c.MaximumNumberOfTargets = 8;
        c.DeviceExtensionSize = data->DeviceExtensionSize;
        c.SpecificLuExtensionSize = data->SpecificLuExtensionSize;
        c.SrbExtensionSize = data->SrbExtensionSize;

        // Registered now so that services called from HwFindAdapter know the extension.
        Adapter* candidate = a.get();
        candidate->index = adapters_.size();
        adapters_.push_back(std::move(a));
        BOOLEAN again = FALSE;
        ++state_.find_adapter_calls;
        if (trace_)
            trace_->begin(Trace::kMiniport, "HwFindAdapter", machine_.clock().now());
        ULONG status = data->HwFindAdapter(candidate->ext(), context, nullptr,
                                           argument.empty() ? nullptr : argument_copy.data(),
                                           &candidate->config, &again);
        if (trace_)
            trace_->end(Trace::kMiniport, machine_.clock().now());
        if (status == SP_RETURN_FOUND && connect_interrupt(*candidate)) {
            ++found;
        } else {
            if (status == SP_RETURN_FOUND)
                connect_failed = true;
            adapters_.pop_back();
        }
        if (!again)
            break;
    }

    std::size_t served_before = 0;
    for (auto& a : adapters_)
        served_before += a->connected;
    for (auto& a : adapters_) {
        if (a->connected)
            continue;
        std::vector<AdapterState::Unit> units;
        for (const auto& u : pc.units)
            if (std::none_of(units.begin(), units.end(),
                             [&](const auto& x) { return x.address == u; }))
                units.push_back({u, GuardedBlock(data->SpecificLuExtensionSize)});
        a->units = Pinned<AdapterState::Unit>(std::move(units));
        bool ok = true;
        if (a->hw.HwInitialize)
            run_serialised("HwInitialize", [&] { ok = a->hw.HwInitialize(a->ext()) != FALSE; });
        a->connected = ok;
    }
    // An adapter whose HwInitialize failed is not served.
    adapters_.erase(std::remove_if(adapters_.begin(), adapters_.end(),
                                   [](const auto& a) { return !a->connected; }),
                    adapters_.end());
    for (std::size_t i = 0; i < adapters_.size(); ++i)
        adapters_[i]->index = i;
    if (found && adapters_.size() > served_before)
        return 0;
    return static_cast<ULONG>(connect_failed ? kStatusInvalidParameter : kStatusDeviceDoesNotExist);
}

// As NT does after HwFindAdapter: the interrupt is connected at the level (and vector) the
// configuration now reports. Level and vector 0 mean the adapter has none. A level the bus
// does not have cannot be connected, and the adapter is not served.
bool PortDriver::connect_interrupt(Adapter& a) {
    // An adapter without an interrupt is accepted with interrupt_level left empty: it is served,
    // but deliver_interrupt passes it by. With 16 levels, 15 is accepted and 16 is refused.
    const PORT_CONFIGURATION_INFORMATION& c = a.config;
    if (c.BusInterruptLevel == 0 && c.BusInterruptVector == 0)
        return true;
    if (c.BusInterruptLevel >= kIsaInterruptLevels)
        return false;
    a.interrupt_level = c.BusInterruptLevel;
    return true;
}

std::optional<std::uint32_t> PortDriver::interrupt_level(std::size_t adapter) const {
    return adapters_.at(adapter)->interrupt_level;
}

void* PortDriver::device_extension(std::size_t index) {
    return adapters_.at(index)->ext();
}

void* PortDriver::unit_extension(std::size_t adapter, std::uint8_t path, std::uint8_t target,
                                 std::uint8_t lun) {
    GuardedBlock* unit = adapters_.at(adapter)->unit({path, target, lun});
    return unit ? unit->data() : nullptr;
}

// --- mapping -------------------------------------------------------------------------------

PVOID PortDriver::get_device_base(PVOID, INTERFACE_TYPE, ULONG, SCSI_PHYSICAL_ADDRESS address,
                                  ULONG length, BOOLEAN in_io_space) {
    if (state_.fail_mappings) {
        --state_.fail_mappings;
        return mapping_failure();
    }
    // Only the ISA I/O space exists on this machine.
    std::uint64_t start = static_cast<std::uint64_t>(address.QuadPart);
    if (!in_io_space || length == 0 || start + length > 0x10000)
        return mapping_failure();
    PUCHAR base = io_pointer(static_cast<Port>(start));
    state_.mappings.emplace(reinterpret_cast<std::uintptr_t>(base), length);
    return base;
}

void PortDriver::free_device_base(PVOID, PVOID base) {
    auto it = state_.mappings.find(reinterpret_cast<std::uintptr_t>(base));
    if (it == state_.mappings.end()) {
        fault(fmt::format("ScsiPortFreeDeviceBase of {} which is not mapped", base));
        return;
    }
    state_.mappings.erase(it);
}

PVOID PortDriver::get_logical_unit(PVOID extension, UCHAR path, UCHAR target, UCHAR lun) {
    if (Adapter* a = find_adapter(extension, "ScsiPortGetLogicalUnit")) {
        GuardedBlock* unit = a->unit({path, target, lun});
        return unit ? unit->data() : nullptr;
    }
    auto it = state_.foreign_units.find({extension, Address{path, target, lun}});
    return it == state_.foreign_units.end() ? nullptr : it->second;
}

// --- notifications -------------------------------------------------------------------------

void PortDriver::request_complete(PVOID extension, PSCSI_REQUEST_BLOCK srb) {
    log_call({.kind = PortCall::RequestComplete, .extension = extension, .srb = srb});
    Adapter* a = find_adapter(extension, "RequestComplete");
    if (!a)
        return;  // a unit test driving a routine with its own records
    // Completed requests stay in by_srb_ while they are kept. A second completion therefore finds
    // the request in state AwaitingSense or Done and is reported, instead of being finished twice.
    auto it = by_srb_.find(srb);
    if (it == by_srb_.end()) {
        fault(fmt::format("RequestComplete for SRB {} that the port driver never issued",
                          static_cast<void*>(srb)));
        return;
    }
    Request& r = *it->second;
    if (r.state == Request::State::Queued) {
        fault("RequestComplete for " + describe(r) + " that is not outstanding (still queued)");
        return;
    }
    if (r.state != Request::State::Outstanding) {
        fault("RequestComplete for " + describe(r) + " that was already completed");
        return;
    }
    // Reported, but the request is still finished. finish works on the adapter stored in the
    // request, so the lists of the right adapter are updated.
    if (r.adapter != a)
        fault("RequestComplete for " + describe(r) + " from another adapter");
    finish(r, "miniport");
}

// Just marks the adapter as ready. The next HwStartIo comes from a later pump, so it does not run
// nested inside the routine that sent this notification.
void PortDriver::next_request(PVOID extension) {
    log_call({.kind = PortCall::NextRequest, .extension = extension});
    if (Adapter* a = find_adapter(extension, "NextRequest"))
        a->ready = true;
}

// With one request per unit, the next request for a unit can only start once the adapter is
// ready again, so NextLuRequest frees the adapter just as NextRequest does.
void PortDriver::next_lu_request(PVOID extension, UCHAR path, UCHAR target, UCHAR lun) {
    log_call({.kind = PortCall::NextLuRequest,
              .extension = extension,
              .path = path,
              .target = target,
              .lun = lun});
    if (Adapter* a = find_adapter(extension, "NextLuRequest"))
        a->ready = true;
}

void PortDriver::reset_detected(PVOID extension) {
    log_call({.kind = PortCall::ResetDetected, .extension = extension});
    ++state_.resets_detected;
    if (trace_)
        trace_->instant(Trace::kMiniport, "ResetDetected", machine_.clock().now());
}

void PortDriver::call_disable_interrupts(PVOID extension, PHW_INTERRUPT routine) {
    log_call({.kind = PortCall::CallDisableInterrupts,
              .extension = extension,
              .routine = reinterpret_cast<void*>(routine)});
    if (!routine) {
        fault("CallDisableInterrupts without a routine");
        return;
    }
    disable_calls_.push_back({extension, routine, nullptr, "CallDisableInterrupts"});
}

void PortDriver::call_enable_interrupts(PVOID extension, PHW_INTERRUPT routine) {
    log_call({.kind = PortCall::CallEnableInterrupts,
              .extension = extension,
              .routine = reinterpret_cast<void*>(routine)});
    if (!routine) {
        fault("CallEnableInterrupts without a routine");
        return;
    }
    enable_calls_.push_back({extension, routine, nullptr, "CallEnableInterrupts"});
}

void PortDriver::request_timer(PVOID extension, PHW_TIMER routine, ULONG microseconds) {
    log_call({.kind = PortCall::RequestTimerCall,
              .extension = extension,
              .routine = reinterpret_cast<void*>(routine),
              .value = microseconds});
    Adapter* a = find_adapter(extension, "RequestTimerCall");
    if (!a)
        return;
    // One timer per adapter: a new request replaces the pending one; 0 cancels it.
    if (a->timer)
        machine_.clock().cancel(a->timer);
    a->timer = 0;
    if (!routine || microseconds == 0)
        return;
    a->timer = machine_.clock().schedule_in(microseconds * kMicrosecond, [this, a, routine] {
        a->timer = 0;
        PVOID ext = a->ext();
        disable_calls_.push_back({ext, nullptr, routine, "HwTimer"});
    });
}

void PortDriver::unknown_notification(int type, PVOID) {
    fault(fmt::format("ScsiPortNotification with unknown type {}", type));
}

void PortDriver::complete_request(PVOID extension, UCHAR path, UCHAR target, UCHAR lun,
                                  UCHAR status) {
    log_call({.kind = PortCall::CompleteRequest,
              .extension = extension,
              .path = path,
              .target = target,
              .lun = lun,
              .status = status});
    Adapter* a = find_adapter(extension, "ScsiPortCompleteRequest");
    if (!a)
        return;
    // 0xFF is a wildcard for each part of the address. Path 0 with target and lun 0xFF selects
    // what the adapter holds on bus 0.
    auto matches = [&](UCHAR want, UCHAR have) { return want == 0xFF || want == have; };
    // The SRB the miniport is handling in HwStartIo right now is its own to complete (a
    // RESET BUS request completes itself after resetting the bus); everything else it holds
    // on that address goes back with `status`.
    std::vector<Request*> victims;
    for (Request* r : a->outstanding)
        if (&r->srb != in_start_io_ && matches(path, r->srb.PathId) &&
            matches(target, r->srb.TargetId) && matches(lun, r->srb.Lun))
            victims.push_back(r);
    // The victims are gathered first because finish removes each one from a->outstanding, which
    // would upset a loop over that list. The status is set before the call because finish decides
    // by it.
    for (Request* r : victims) {
        r->srb.SrbStatus = status;
        finish(*r, "ScsiPortCompleteRequest");
    }
}

void PortDriver::stall(ULONG microseconds) {
    machine_.clock().advance(static_cast<Nanos>(microseconds) * kMicrosecond);
}

// --- serialisation and interrupts ----------------------------------------------------------

void PortDriver::on_interrupt_edge() {
    if (state_.storm_ignored)
        return;
    state_.irq_pending = true;
    if (trace_)
        trace_->instant(Trace::kInterrupt, "rising edge", machine_.clock().now());
}

// Records the fault and still delivers at once, nested in the running routine. run_serialised puts
// the Enabled context back afterwards.
void PortDriver::interrupt_in_enabled_routine() {
    fault("interrupt raised while a CallEnableInterrupts routine was running");
    deliver_interrupt();
}

bool PortDriver::deliver_interrupt() {
    state_.irq_pending = false;
    bool any = false;
    const auto& wired = machine_.config().wired_interrupt_level;
    for (auto& a : adapters_) {
        // An adapter connected at another level than the line's never hears it.
        if (!a->connected || !a->interrupt_level || (wired && *wired != *a->interrupt_level))
            continue;
        any = true;
        run_serialised("HwInterrupt", [&] { a->hw.HwInterrupt(a->ext()); });
    }
    return any;
}

void PortDriver::run_enabled(const Deferred& deferred) {
    context_ = Context::Enabled;
    if (trace_)
        trace_->begin(Trace::kMiniport, deferred.name, machine_.clock().now());
    deferred();
    if (trace_)
        trace_->end(Trace::kMiniport, machine_.clock().now());
    context_ = Context::None;
    after_routine();
}

// After every routine, what it may just have broken, cheaply: the SRBs of the requests completed
// since the last full check (a driver touching the request it has just completed) and the guard
// words right beside each extension (a write just past one). The full scans (every watched
// SRB, whole guard zones, sealed buffers) run once a request has completed, at
// check_completed; a touch is reported there at the latest.
void PortDriver::after_routine() {
    check_extensions(false);
    for (Request* r : unchecked_) {
        if (r->modification_reported || r->state != Request::State::Done)
            continue;
        if (!same_bytes(&r->srb, &r->snapshot, sizeof r->srb)) {
            fault(describe(*r) + ": SRB modified after completion");
            r->modification_reported = true;
        }
    }
}

void PortDriver::check_extensions(bool whole) {
    for (auto& a : adapters_) {
        if (a->guards_reported)
            continue;
        auto intact = [whole](const GuardedBlock& b) {
            return whole ? b.guards_intact() : b.guard_edges_intact();
        };
        bool ok = intact(a->extension);
        for (const AdapterState::Unit& unit : a->units)
            ok = ok && intact(unit.extension);
        if (!ok) {
            fault(
                fmt::format("write outside the device or unit extensions of adapter {}", a->index));
            a->guards_reported = true;
        }
    }
}

bool PortDriver::pump() {
    if (context_ != Context::None)
        return false;
    if (state_.irq_pending) {
        if (deliver_interrupt()) {
            if (++state_.interrupts_in_a_row == kInterruptStorm) {
                fault(fmt::format("interrupt storm: {} interrupts in a row with nothing else run",
                                  kInterruptStorm));
                state_.storm_ignored = true;
                state_.irq_pending = false;
            }
            return true;
        }
    }
    state_.interrupts_in_a_row = 0;
    state_.storm_ignored = false;
    if (!disable_calls_.empty()) {
        Deferred d = std::move(disable_calls_.front());
        disable_calls_.pop_front();
        run_serialised(d.name, d);
        return true;
    }
    if (!enable_calls_.empty()) {
        Deferred d = std::move(enable_calls_.front());
        enable_calls_.pop_front();
        run_enabled(d);
        return true;
    }
    while (!timed_out_.empty()) {
        Request* r = timed_out_.front();
        timed_out_.pop_front();
        if (r->state == Request::State::Outstanding) {
            handle_timeout(*r);
            return true;
        }
    }
    for (auto& a : adapters_)
        if (start_next(*a))
            return true;
    return false;
}

// A pending interrupt or a running adapter timer does not make the driver busy; save records both.
// The final count covers requests waiting for their sense data, which are in neither list.
bool PortDriver::idle() const {
    if (!disable_calls_.empty() || !enable_calls_.empty() || !timed_out_.empty())
        return false;
    for (const auto& a : adapters_)
        if (!a->queue.empty() || !a->outstanding.empty())
            return false;
    return outstanding_count() == 0;
}

// --- requests ------------------------------------------------------------------------------

PortDriver::Request* PortDriver::build_request(const ScsiRequest& asked, Adapter& a,
                                               bool internal) {
    if (asked.cdb.size() > sizeof(SCSI_REQUEST_BLOCK::Cdb))
        throw std::invalid_argument("CDB longer than 16 bytes");
    std::uint32_t length = asked.length;
    if (asked.direction == DataDirection::Out) {
        if (length != 0 && length != asked.out_data.size())
            throw std::invalid_argument("data-out request: length differs from out_data size");
        length = static_cast<std::uint32_t>(asked.out_data.size());
    } else if (!asked.out_data.empty()) {
        throw std::invalid_argument("out_data given for a request that is not data-out");
    }
    auto owned = std::make_unique<Request>();
    Request* r = owned.get();
    r->id = state_.next_id++;
    r->adapter = &a;
    r->asked = asked;
    r->internal = internal;
    r->released = internal;
    held_ += !internal;
    SCSI_REQUEST_BLOCK& s = r->srb;
    std::memset(&s, 0, sizeof s);
    s.Length = sizeof(SCSI_REQUEST_BLOCK);
    s.Function = asked.function;
    s.PathId = asked.path;
    s.TargetId = asked.target;
    s.Lun = asked.lun;
    s.CdbLength = static_cast<UCHAR>(asked.cdb.size());
    std::copy(asked.cdb.begin(), asked.cdb.end(), s.Cdb);
    s.SrbFlags = asked.direction == DataDirection::In    ? SRB_FLAGS_DATA_IN
                 : asked.direction == DataDirection::Out ? SRB_FLAGS_DATA_OUT
                                                         : SRB_FLAGS_NO_DATA_TRANSFER;
    s.DataTransferLength = length;
    s.TimeOutValue = asked.timeout_seconds;
    if (length) {
        r->data = GuardedBlock(length);
        std::copy(asked.out_data.begin(), asked.out_data.end(), r->data.data());
        s.DataBuffer = r->data.data();
    }
    if (asked.with_sense_buffer) {
        r->sense = GuardedBlock(18);
        s.SenseInfoBuffer = r->sense.data();
        s.SenseInfoBufferLength = 18;
    }
    if (a.hw.SrbExtensionSize) {
        r->srb_extension = GuardedBlock(a.hw.SrbExtensionSize);
        s.SrbExtension = r->srb_extension.data();
    }
    s.OriginalRequest = r;
    if (asked.function == SRB_FUNCTION_ABORT_COMMAND && asked.abort_target) {
        auto it = requests_.find(asked.abort_target);
        if (it == requests_.end())
            throw std::invalid_argument(
                fmt::format("abort of unknown request {}", asked.abort_target));
        s.NextSrb = &it->second->srb;
    }
    r->result.id = r->id;
    r->result.submitted_at = machine_.clock().now();
    by_srb_[&r->srb] = r;
    requests_.emplace(r->id, std::move(owned));
    if (trace_)
        trace_->request_begin(r->id, internal ? "auto REQUEST SENSE" : "SRB",
                              machine_.clock().now(),
                              {{"function", s.Function},
                               {"opcode", s.CdbLength ? s.Cdb[0] : 0},
                               {"target", s.TargetId},
                               {"length", length}});
    return r;
}

// Only queues the request. Nothing reaches the miniport until pump finds the adapter ready and the
// unit free.
RequestId PortDriver::submit(const ScsiRequest& request, std::size_t adapter) {
    if (adapter >= adapters_.size())
        throw std::out_of_range(
            fmt::format("no adapter {} ({} loaded)", adapter, adapters_.size()));
    Adapter& a = *adapters_[adapter];
    Request* r = build_request(request, a, false);
    a.queue.push_back(r);
    return r->id;
}

// One ordinary request per unit: while 0/2/0 has a read outstanding, another for 0/2/0 waits, but
// one for 0/3/0 can start.
bool PortDriver::unit_busy(const Adapter& a, const Address& address) const {
    for (const Request* r : a.outstanding)
        if (!is_recovery(r->srb.Function) && r->address() == address)
            return true;
    return false;
}

bool PortDriver::start_next(Adapter& a) {
    if (!a.ready || !a.connected)
        return false;
    // The first request that may start is taken, passing over those whose unit is busy. Ordinary
    // requests for the same unit keep their order among themselves.
    for (auto it = a.queue.begin(); it != a.queue.end(); ++it) {
        Request* r = *it;
        if (!is_recovery(r->srb.Function) && unit_busy(a, r->address()))
            continue;
        // The bookkeeping has to be finished before HwStartIo. The miniport may complete the
        // request inside that call, which is accepted only in state Outstanding, and it may send
        // NextRequest there, which a later ready = false would wipe out.
        a.queue.erase(it);
        r->state = Request::State::Outstanding;
        a.outstanding.push_back(r);
        a.ready = false;
        // A value of 0 means no time limit. The callback only notes the request, and pump does the
        // bus reset once no routine is running.
        if (r->srb.TimeOutValue) {
            // TimeOutValue counts from the moment the miniport takes the request.
            r->timer = machine_.clock().schedule_in(r->srb.TimeOutValue * kSecond, [this, r] {
                r->timer = 0;
                if (r->state == Request::State::Outstanding)
                    timed_out_.push_back(r);
            });
        }
        if (trace_)
            trace_->instant(Trace::kRequests, fmt::format("HwStartIo request {}", r->id),
                            machine_.clock().now());
        in_start_io_ = &r->srb;
        run_serialised("HwStartIo", [&] { a.hw.HwStartIo(a.ext(), &r->srb); });
        in_start_io_ = nullptr;
        return true;
    }
    return false;
}

// A request ran past its TimeOutValue: reset the bus through the miniport, which is expected
// to hand back everything it held with ScsiPortCompleteRequest. Whatever it still holds
// afterwards the port driver completes itself, the timed-out request with SRB_STATUS_TIMEOUT
// and the others with SRB_STATUS_BUS_RESET, and counts them (completed_after_reset()). After
// the reset the adapter is taken as ready for the next request.
void PortDriver::handle_timeout(Request& r) {
    ++state_.timeouts;
    Adapter& a = *r.adapter;
    const UCHAR path = r.srb.PathId;
    if (trace_)
        trace_->instant(Trace::kRequests, fmt::format("time-out of request {}", r.id),
                        machine_.clock().now());
    if (a.hw.HwResetBus)
        run_serialised("HwResetBus", [&] { a.hw.HwResetBus(a.ext(), path); });
    std::vector<Request*> left;
    for (Request* x : a.outstanding)
        if (x->srb.PathId == path)
            left.push_back(x);
    for (Request* x : left) {
        x->srb.SrbStatus = x == &r ? SRB_STATUS_TIMEOUT : SRB_STATUS_BUS_RESET;
        ++state_.completed_after_reset;
        finish(*x, "port driver after bus reset");
    }
    a.ready = true;
}

void PortDriver::finish(Request& r, const char* by) {
    Adapter& a = *r.adapter;
    a.outstanding.erase(std::remove(a.outstanding.begin(), a.outstanding.end(), &r),
                        a.outstanding.end());
    if (r.timer)
        machine_.clock().cancel(r.timer);
    r.timer = 0;
    if (!r.data.guards_intact())
        fault(describe(r) + ": write past data buffer");
    if (!r.sense.guards_intact())
        fault(describe(r) + ": write past sense buffer");
    if (!r.srb_extension.guards_intact())
        fault(describe(r) + ": write past SRB extension");
    if (r.srb.DataTransferLength > r.data.size())
        fault(fmt::format("{}: DataTransferLength grew from {} to {}", describe(r), r.data.size(),
                          r.srb.DataTransferLength));
    if (r.srb.SrbStatus == SRB_STATUS_PENDING)
        fault(describe(r) + ": completed with SRB_STATUS_PENDING (" + by + ")");

    const SCSI_REQUEST_BLOCK& s = r.srb;
    const bool wants_sense =
        !r.internal && state_.auto_sense && !a.hw.AutoRequestSense &&
        s.Function == SRB_FUNCTION_EXECUTE_SCSI && SRB_STATUS(s.SrbStatus) == SRB_STATUS_ERROR &&
        !(s.SrbStatus & SRB_STATUS_AUTOSENSE_VALID) && s.ScsiStatus == SCSISTAT_CHECK_CONDITION &&
        s.SenseInfoBuffer && s.SenseInfoBufferLength && !(s.SrbFlags & SRB_FLAGS_DISABLE_AUTOSENSE);
    if (wants_sense) {
        r.state = Request::State::AwaitingSense;
        watch(r);
        ScsiRequest sense;
        sense.path = s.PathId;
        sense.target = s.TargetId;
        sense.lun = s.Lun;
        sense.cdb = {0x03, 0, 0, 0, 18, 0};
        sense.direction = DataDirection::In;
        sense.length = 18;
        sense.with_sense_buffer = false;
        Request* q = build_request(sense, a, true);
        q->parent = &r;
        // Ahead of everything else queued, so nothing else reaches the unit first.
        a.queue.push_front(q);
        return;
    }
    deliver(r);
}

// Turns the SRB as it now stands into the caller's result and puts the request under watch. The
// data must be copied out before the block is sealed, and the sense copy must be in place before
// the first check of a Done request.
void PortDriver::deliver(Request& r) {
    r.state = Request::State::Done;
    ScsiResult& res = r.result;
    res.completed = true;
    res.srb_status = r.srb.SrbStatus;
    res.scsi_status = r.srb.ScsiStatus;
    res.transferred = r.srb.DataTransferLength;
    // The result holds a copy of the data: from now on that buffer is guard bytes. The sense
    // buffer stays as it is (the class side reads it through the SRB); a copy shows changes.
    r.data.copy_out_and_seal(res.data);
    res.completed_at = machine_.clock().now();
    if (r.sense.allocated())
        r.sense_snapshot.assign(r.sense.data(), r.sense.data() + r.sense.size());
    watch(r);
    unchecked_.push_back(&r);
    if (trace_)
        trace_->request_end(r.id, r.internal ? "auto REQUEST SENSE" : "SRB", res.completed_at,
                            {{"srb_status", res.srb_status},
                             {"scsi_status", res.scsi_status},
                             {"transferred", res.transferred}});
    // When this was a REQUEST SENSE, the waiting request is delivered now. If the fetch failed,
    // that one is delivered as well, just without sense data and without the AUTOSENSE_VALID bit.
    if (r.internal && r.parent) {
        Request& p = *r.parent;
        if (res.ok() || res.status() == SRB_STATUS_DATA_OVERRUN) {
            // The smallest of the three limits wins: if 14 of the 18 bytes were transferred and
            // the buffer holds 18, then 14 are copied.
            std::size_t n = std::min<std::size_t>(
                {res.transferred, res.data.size(), p.srb.SenseInfoBufferLength});
            std::memcpy(p.srb.SenseInfoBuffer, res.data.data(), n);
            p.result.sense.assign(res.data.begin(), res.data.begin() + static_cast<long>(n));
            p.srb.SrbStatus |= SRB_STATUS_AUTOSENSE_VALID;
        }
        // The sense bytes and the status bit have to be written before this call, because deliver
        // takes the copies that later checks compare against.
        deliver(p);
    }
}

void PortDriver::watch(Request& r) {
    std::memcpy(&r.snapshot, &r.srb, sizeof r.srb);
    r.modification_reported = false;
    if (r.watched)
        return;
    r.watched = true;
    watched_.push_back(&r);
    watched_bytes_ += r.footprint();
    while (watched_.size() > kWatchedRequests ||
           (watched_bytes_ > kWatchedBytes && watched_.size() > 1)) {
        Request* old = watched_.front();
        if (old->state == Request::State::AwaitingSense)
            break;
        unwatch_oldest();
        retire(*old);
    }
}

void PortDriver::unwatch_oldest() {
    watched_bytes_ -= watched_.front()->footprint();
    watched_.pop_front();
}

// A request leaves the watch: its checks are made a last time and its buffers freed; once its
// result has been taken as well, nothing of it is kept.
void PortDriver::retire(Request& r) {
    r.watched = false;
    // The last check has to come before the buffers are freed, as it reads them. The request also
    // leaves unchecked_, so check_completed does not look at it afterwards.
    check_untouched(r, true);
    std::erase(unchecked_, &r);
    // A driver still writing here is caught by the sanitizers.
    r.data.release();
    r.sense.release();
    r.srb_extension.release();
    if (!r.released)
        return;
    // The request is about to be destroyed, so the remaining plain pointers to it go first: the
    // time-out queue, the SRB index and the lookup remembered by completed.
    std::erase(timed_out_, &r);
    by_srb_.erase(&r.srb);
    if (looked_up_id_ == r.id)
        looked_up_id_ = 0;
    requests_.erase(r.id);
}

// Reports a request at most once. With buffers false just the SRB is compared; with true also the
// data pattern, the guards of data and sense, and the sense copy. Requests that are not Done are
// skipped, because their buffers are not final.
void PortDriver::check_untouched(Request& r, bool buffers) {
    if (r.modification_reported || r.state != Request::State::Done)
        return;
    bool changed = !same_bytes(&r.srb, &r.snapshot, sizeof r.srb);
    changed = changed || (buffers && (!r.data.intact() || !r.sense_intact()));
    if (changed) {
        fault(describe(r) + ": SRB or its buffers modified after completion");
        r.modification_reported = true;
    }
}

void PortDriver::check_completed() {
    check_extensions(true);
    for (Request* r : unchecked_)
        check_untouched(*r, true);
    unchecked_.clear();
    for (Request* r : watched_)
        check_untouched(*r, false);
}

void PortDriver::check_all_watched() {
    check_extensions(true);
    for (Request* r : watched_)
        check_untouched(*r, true);
    unchecked_.clear();
}

PortDriver::Request& PortDriver::find_request(RequestId id) const {
    auto it = requests_.find(id);
    if (it != requests_.end() && !it->second->released)
        return *it->second;
    if (id > 0 && id < state_.next_id)
        throw std::out_of_range(fmt::format("request {} was taken or abandoned", id));
    throw std::out_of_range(fmt::format("no request {}", id));
}

// An id that is no longer kept gives false here, where outstanding, result and take throw. The
// remembered pointer stays usable because retire and restore clear it when the request goes.
bool PortDriver::completed(RequestId id) const {
    // Asked after every step while the machine runs for one request: remember where it is.
    if (id != looked_up_id_) {
        auto it = requests_.find(id);
        if (it == requests_.end())
            return false;
        looked_up_ = it->second.get();
        looked_up_id_ = id;
    }
    return !looked_up_->released && looked_up_->state == Request::State::Done;
}

// Means not finished yet, so it is also true for a request that is still queued or waiting for
// sense data.
bool PortDriver::outstanding(RequestId id) const {
    return find_request(id).state != Request::State::Done;
}

ScsiResult PortDriver::result(RequestId id) const {
    return find_request(id).result;
}

// The result is moved out before abandon, which may destroy the request. If the request is still
// watched it stays, without its result, so that late writes are still noticed.
ScsiResult PortDriver::take(RequestId id) {
    Request& r = find_request(id);
    if (r.state != Request::State::Done)
        throw std::logic_error(fmt::format("request {} has not completed", id));
    ScsiResult result = std::move(r.result);
    abandon(id);
    return result;
}

// Also allowed before completion: the request then runs on as usual and is destroyed when it
// leaves the watch. One that is Done and has already left the watch is destroyed here.
void PortDriver::abandon(RequestId id) {
    Request& r = find_request(id);
    r.released = true;
    --held_;
    if (r.state == Request::State::Done && !r.watched)
        retire(r);
}

// Counts what callers are waiting for. A request whose sense data is being fetched counts once,
// through the watch, and its internal REQUEST SENSE is not counted beside it.
std::size_t PortDriver::outstanding_count() const {
    std::size_t n = 0;
    for (const auto& a : adapters_) {
        for (const Request* r : a->queue)
            n += !r->internal;
        for (const Request* r : a->outstanding)
            n += !r->internal;
    }
    for (const Request* r : watched_)
        n += r->state == Request::State::AwaitingSense;
    return n;
}

// --- checkpoints ---------------------------------------------------------------------------

struct PortDriver::Saved {
    const PortDriver* owner = nullptr;
    std::vector<AdapterState> adapters;
    State state;
};

std::shared_ptr<const PortDriver::Saved> PortDriver::save() {
    if (context_ != Context::None || !idle() || held_ != 0)
        throw std::logic_error(
            "a checkpoint needs a machine holding no request: nothing queued, outstanding or "
            "deferred, every result taken");
    while (!watched_.empty()) {
        Request* r = watched_.front();
        unwatch_oldest();
        retire(*r);
    }
    unchecked_.clear();
    if (!requests_.empty())
        throw std::logic_error("a checkpoint found requests the port driver still keeps");
    auto s = std::make_shared<Saved>();
    s->owner = this;
    for (const auto& a : adapters_)
        s->adapters.push_back(*a);
    s->state = state_;
    return s;
}

void PortDriver::restore(const Saved& s) {
    if (s.owner != this)
        throw std::invalid_argument("a checkpoint is restored into the machine it was taken of");
    if (adapters_.size() < s.adapters.size())
        throw std::logic_error("adapters lost since the checkpoint");
    // Every request still known is younger than the checkpoint: the per-run records go.
    for (auto& a : adapters_) {
        a->queue.clear();
        a->outstanding.clear();
    }
    requests_.clear();
    by_srb_.clear();
    watched_.clear();
    watched_bytes_ = 0;
    unchecked_.clear();
    disable_calls_.clear();
    enable_calls_.clear();
    timed_out_.clear();
    context_ = Context::None;
    in_start_io_ = nullptr;
    held_ = 0;
    looked_up_id_ = 0;
    looked_up_ = nullptr;
    adapters_.resize(s.adapters.size());  // adapters found by a later load go
    for (std::size_t i = 0; i < adapters_.size(); ++i)
        static_cast<AdapterState&>(*adapters_[i]) = s.adapters[i];
    state_ = s.state;
}

}  // namespace kova::platform
