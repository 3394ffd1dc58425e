// The port-driver stand-in against a tiny miniport written here: registration, the request
// flow NT gives a miniport, and the faults it must catch.
#include "platform/port_driver.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/machine.h"
#include "platform/scripted_device.h"
#include "tests/support/port_faults.h"

namespace {

using namespace kova::platform;
using kova::fault_checks::has_port_fault;

// --- the fake miniport -------------------------------------------------------------------

struct FakeExtension {
    // Expected to be zero at each HwFindAdapter call and then overwritten, so an extension handed
    // out twice without clearing would be noticed.
    std::uint32_t magic;
    // Value of the shared context counter at the call that received this extension; it tells
    // afterwards which calls' extensions were kept.
    std::uint32_t found_index;
    // SRBs parked by a hook until an interrupt or the test itself completes them. The pointers are
    // borrowed from the port driver.
    PSCSI_REQUEST_BLOCK held[8];
    // Counts SRBs ever parked, not those still waiting: nothing lowers it. It starts at zero
    // because the port driver zero-fills the extension.
    std::uint32_t held_count;
};

// The script of the running test. The miniport routines below are plain functions that cannot
// carry state, so they look up their behaviour here through g_fake. An empty hook selects the
// routine's default. What registration reads (find, auto_request_sense, init_size) has to be set
// before the driver is loaded; the other hooks may be swapped between requests.
struct Fake {
    std::function<ULONG(PVOID, PVOID, PCHAR, PPORT_CONFIGURATION_INFORMATION, PBOOLEAN)> find;
    std::function<void(PVOID, PSCSI_REQUEST_BLOCK)> start_io;
    std::function<void(PVOID)> interrupt;
    // Left empty, a bus reset completes nothing, and the requests still held are left for the port
    // driver to finish.
    std::function<void(PVOID, ULONG)> reset_bus;
    BOOLEAN auto_request_sense = FALSE;
    // Made smaller than the real structure by the test that wants registration refused.
    ULONG init_size = sizeof(HW_INITIALIZATION_DATA);
    // Raw pointers rather than copies, so reading one later shows the SRB as it is then, not as it
    // was when started.
    std::vector<PSCSI_REQUEST_BLOCK> started;  // every SRB HwStartIo saw, in order
    // Raised before the interrupt hook runs, so a hook reads 1 during the first interrupt.
    int interrupts = 0;
};

// Valid only between the fixture's SetUp and TearDown. The fake_ routines dereference it
// unchecked, so fake_entry cannot be loaded from a test outside that fixture.
Fake* g_fake = nullptr;

// Passes everything on to the hook except the unnamed third argument. Without a hook it reports
// one adapter on the first call and asks for no second.
ULONG NTAPI fake_find(PVOID ext, PVOID context, PVOID, PCHAR args,
                      PPORT_CONFIGURATION_INFORMATION config, PBOOLEAN again) {
    if (g_fake->find)
        return g_fake->find(ext, context, args, config, again);
    *again = FALSE;
    return SP_RETURN_FOUND;
}
BOOLEAN NTAPI fake_initialize(PVOID) {
    return TRUE;
}
// Records the SRB first, so the order of starts is kept whatever the hook does. A hook takes over
// the whole protocol: it has to send RequestComplete and NextRequest itself, at the time its test
// needs.
BOOLEAN NTAPI fake_start_io(PVOID ext, PSCSI_REQUEST_BLOCK srb) {
    g_fake->started.push_back(srb);
    if (g_fake->start_io) {
        g_fake->start_io(ext, srb);
    } else {
        // The status has to be in place before RequestComplete: the result is taken from the SRB
        // at that point, and a later change counts as a fault.
        srb->SrbStatus = SRB_STATUS_SUCCESS;
        ScsiPortNotification(RequestComplete, ext, srb);
        // Completion alone does not bring the next HwStartIo call; this notification does.
        ScsiPortNotification(NextRequest, ext);
    }
    return TRUE;
}
BOOLEAN NTAPI fake_interrupt(PVOID ext) {
    ++g_fake->interrupts;
    if (g_fake->interrupt)
        g_fake->interrupt(ext);
    return TRUE;
}
// Reports success even without a hook, which imitates a driver that resets its hardware but
// forgets the requests it holds.
BOOLEAN NTAPI fake_reset_bus(PVOID ext, ULONG path) {
    if (g_fake->reset_bus)
        g_fake->reset_bus(ext, path);
    return TRUE;
}

// Runs inside Machine::load and describes the fake miniport to the port driver, taking the size
// and auto-sense switch from the current Fake. ScsiPortInitialize calls HwFindAdapter before it
// returns, so the find hook runs during this function.
NTSTATUS NTAPI fake_entry(PVOID driver_object, PVOID registry_path) {
    HW_INITIALIZATION_DATA data;
    // Clears the optional routines and flags not set below, so they read as null or FALSE instead
    // of stack contents.
    std::memset(&data, 0, sizeof data);
    data.HwInitializationDataSize = g_fake->init_size;
    data.AdapterInterfaceType = Isa;
    data.HwInitialize = fake_initialize;
    data.HwStartIo = fake_start_io;
    data.HwInterrupt = fake_interrupt;
    data.HwFindAdapter = fake_find;
    data.HwResetBus = fake_reset_bus;
    // The exact size matters: the guard test writes at this offset and expects the very next byte
    // to be outside the extension.
    data.DeviceExtensionSize = sizeof(FakeExtension);
    // Bytes per logical unit; the logical-unit test reads this many and expects zeros.
    data.SpecificLuExtensionSize = 24;
    data.NumberOfAccessRanges = 1;
    data.MapBuffers = TRUE;
    data.AutoRequestSense = g_fake->auto_request_sense;
    // Lives on this stack frame, so it can serve HwFindAdapter only while ScsiPortInitialize runs.
    // Starting from 0 lets a hook use it as a call counter.
    ULONG context = 0;
    return static_cast<NTSTATUS>(ScsiPortInitialize(driver_object, registry_path, &data, &context));
}

// Holds every request (no completion) but asks for the next one, like a driver with the
// command sent to the drive and the result still to come.
void hold_requests(PVOID ext, PSCSI_REQUEST_BLOCK srb) {
    auto* e = static_cast<FakeExtension*>(ext);
    // A ring of eight: the slot is the old count modulo 8, so the first request lands in held[0]
    // and a ninth would overwrite it. Tests that read held[0] later depend on fewer than nine
    // requests being held.
    e->held[e->held_count++ % 8] = srb;
    // Without this the port driver would not start a request for another unit while the first is
    // still held.
    ScsiPortNotification(NextRequest, ext);
}

// Finishes one request: both status bytes are written before the notification, since the SRB
// belongs to the port driver again afterwards. It sends no NextRequest, so a HwStartIo hook that
// completes at once has to add that itself.
void complete(PVOID ext, PSCSI_REQUEST_BLOCK srb, UCHAR status, UCHAR scsi = SCSISTAT_GOOD) {
    srb->SrbStatus = status;
    srb->ScsiStatus = scsi;
    ScsiPortNotification(RequestComplete, ext, srb);
}

// TEST UNIT READY, six zero bytes. Direction and length keep their defaults because the command
// moves no data.
ScsiRequest tur(std::uint8_t target = 0) {
    ScsiRequest r;
    r.target = target;
    r.cdb = {0x00, 0, 0, 0, 0, 0};
    return r;
}

// A READ(10) whose CDB names one block at address 0 whatever the length is. The size of the buffer
// comes from `length` alone, which lets tests pick odd or very large sizes.
ScsiRequest read_in(std::uint32_t length, std::uint8_t target = 0) {
    ScsiRequest r;
    r.target = target;
    r.cdb = {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0};
    r.direction = DataDirection::In;
    r.length = length;
    return r;
}

// Gives each test a Fake reachable through g_fake and a Machine running fake_entry. The machine is
// declared after the fake and so is destroyed first, but g_fake is already null by then, as
// TearDown runs before the members go.
class PortDriverTest : public ::testing::Test {
  protected:
    void SetUp() override { g_fake = &fake; }
    void TearDown() override { g_fake = nullptr; }

    // Builds a new Machine and loads the fake driver, requiring exactly one adapter. Tests that
    // expect a failed load or several adapters call Machine::load themselves. The new machine is
    // constructed before the assignment destroys an earlier one; calling this again in a loop
    // starts the next case with no faults recorded.
    void load(PortConfig config = {}) {
        machine = std::make_unique<Machine>(std::move(config));
        ASSERT_EQ(machine->load(fake_entry), 0);
        ASSERT_EQ(machine->adapter_count(), 1u);
    }
    // Extension of the first adapter, the one that `load` guarantees to exist.
    PVOID ext() { return machine->device_extension(0); }
    FakeExtension& fx() { return *static_cast<FakeExtension*>(ext()); }

    Fake fake;
    std::unique_ptr<Machine> machine;
};

// --- registration ------------------------------------------------------------------------

TEST_F(PortDriverTest, FindAdapterIsCalledWhileAgainWithTheConfiguredPortInformation) {
    // Filled by the hook once per call and checked after the load, so that one place can compare
    // the calls with each other.
    std::vector<PVOID> contexts, extensions;
    std::vector<PORT_CONFIGURATION_INFORMATION> configs;
    std::vector<ACCESS_RANGE> first_ranges;
    std::vector<std::string> args;
    fake.find = [&](PVOID ext, PVOID context, PCHAR arg, PPORT_CONFIGURATION_INFORMATION c,
                    PBOOLEAN again) -> ULONG {
        contexts.push_back(context);
        extensions.push_back(ext);
        configs.push_back(*c);
        // Copied separately: the configuration holds only a pointer to its access ranges, so the
        // copy above does not preserve the range itself.
        first_ranges.push_back((*c->AccessRanges)[0]);
        args.push_back(arg ? arg : "<null>");
        auto* e = static_cast<FakeExtension*>(ext);
        EXPECT_EQ(e->magic, 0u) << "extension not zero-filled";
        // Any non-zero value would do; it makes a reused extension fail the zero check on the next
        // call.
        e->magic = 0x4B4F5641;
        // The context is fake_entry's local counter, so its value is the number of this call: 1,
        // 2, then 3.
        ULONG& counter = *static_cast<ULONG*>(context);
        ++counter;
        e->found_index = counter;
        *again = counter < 3;
        // Call 1 finds an adapter and asks for more, call 2 finds none but still asks for more,
        // call 3 finds one and stops. That gives three calls and two adapters, and shows that "not
        // found" does not end the search by itself.
        return counter == 2 ? SP_RETURN_NOT_FOUND : SP_RETURN_FOUND;
    };
    PortConfig config;
    config.argument_string = "BASE=340";
    config.range_start = 0x230;
    config.range_length = 8;
    config.interrupt_level = 11;
    // The fixture's `load` is bypassed because it insists on a single adapter.
    machine = std::make_unique<Machine>(config);
    ASSERT_EQ(machine->load(fake_entry), 0);

    ASSERT_EQ(contexts.size(), 3u);
    EXPECT_EQ(machine->find_adapter_calls(), 3u);
    EXPECT_EQ(contexts[0], contexts[2]) << "the same context on every call";
    EXPECT_NE(extensions[0], extensions[1]) << "a fresh extension per call";
    const auto& c = configs[0];
    EXPECT_EQ(c.Length, sizeof(PORT_CONFIGURATION_INFORMATION));
    EXPECT_EQ(c.AdapterInterfaceType, Isa);
    EXPECT_EQ(c.BusInterruptLevel, 11u);
    EXPECT_EQ(c.InterruptMode, Latched);
    EXPECT_EQ(c.NumberOfAccessRanges, 1u);
    // DMA fields arrive marked as not set, which is different from channel or port 0.
    EXPECT_EQ(c.DmaChannel, SP_UNINITIALIZED_VALUE);
    EXPECT_EQ(c.DmaPort, SP_UNINITIALIZED_VALUE);
    EXPECT_EQ(c.NumberOfBuses, 1);
    EXPECT_EQ(c.InitiatorBusId[0], 7);
    EXPECT_EQ(first_ranges[0].RangeStart.u.LowPart, 0x230u);
    EXPECT_EQ(first_ranges[0].RangeLength, 8u);
    EXPECT_EQ(args[0], "BASE=340");

    // Calls 1 and 3 found an adapter; the second's extension was dropped.
    ASSERT_EQ(machine->adapter_count(), 2u);
    // The surviving extensions are numbered without a gap: index 1 belongs to call 3, not to call
    // 2.
    EXPECT_EQ(static_cast<FakeExtension*>(machine->device_extension(0))->found_index, 1u);
    EXPECT_EQ(static_cast<FakeExtension*>(machine->device_extension(1))->found_index, 3u);
    EXPECT_NO_PORT_FAULTS(*machine);
}

TEST_F(PortDriverTest, NoRangeAndNoArgumentStringArriveAsZeroRangeAndNull) {
    // Starting values that a correct call has to replace; if the hook never ran, "unset" and 99
    // would remain and fail the checks.
    std::string arg = "unset";
    ACCESS_RANGE range{};
    range.RangeLength = 99;
    fake.find = [&](PVOID, PVOID, PCHAR a, PPORT_CONFIGURATION_INFORMATION c, PBOOLEAN again) {
        arg = a ? a : "<null>";
        range = (*c->AccessRanges)[0];
        *again = FALSE;
        return ULONG{SP_RETURN_FOUND};
    };
    load();
    EXPECT_EQ(arg, "<null>");
    EXPECT_EQ(range.RangeStart.QuadPart, 0);
    EXPECT_EQ(range.RangeLength, 0u);
}

// Two separate reasons for a refused load, each on its own machine: first a search that finds
// nothing, then initialization data of the wrong size.
TEST_F(PortDriverTest, LoadFailsWithAnErrorStatusWhenNothingIsFoundOrTheDataIsBad) {
    fake.find = [](PVOID, PVOID, PCHAR, PPORT_CONFIGURATION_INFORMATION, PBOOLEAN again) {
        *again = FALSE;
        return ULONG{SP_RETURN_NOT_FOUND};
    };
    Machine m;
    NTSTATUS status = m.load(fake_entry);
    // HwFindAdapter's own SP_RETURN codes run from 0 to 3, so a larger value shows that a real
    // NTSTATUS came back and not one of those codes passed through.
    EXPECT_GT(static_cast<ULONG>(status), 3u);
    EXPECT_EQ(m.adapter_count(), 0u);
    // With no adapter there is no unit to address, and the request is refused at submission
    // instead of waiting forever.
    EXPECT_THROW(m.submit(tur()), std::out_of_range);

    // Back to the default, which finds an adapter, so the short structure is the only reason left
    // for the second load to fail.
    fake.find = nullptr;
    fake.init_size = sizeof(HW_INITIALIZATION_DATA) - 4;
    Machine m2;
    EXPECT_NE(m2.load(fake_entry), 0);
    EXPECT_EQ(m2.adapter_count(), 0u);
}

// Asks for the same address twice to show the pointer is stable, for two targets to show their
// records are distinct, and for addresses outside the configured set to show that they give null.
TEST_F(PortDriverTest, LogicalUnitsAreStableZeroFilledRecordsForConfiguredAddressesOnly) {
    load();
    PVOID u0 = ScsiPortGetLogicalUnit(ext(), 0, 0, 0);
    PVOID u1 = ScsiPortGetLogicalUnit(ext(), 0, 1, 0);
    ASSERT_NE(u0, nullptr);
    ASSERT_NE(u1, nullptr);
    EXPECT_NE(u0, u1);
    EXPECT_EQ(ScsiPortGetLogicalUnit(ext(), 0, 0, 0), u0);
    EXPECT_EQ(machine->unit_extension(0, 1), u1);
    const auto* bytes = static_cast<const std::uint8_t*>(u0);
    // 24 is the SpecificLuExtensionSize that fake_entry registers.
    EXPECT_TRUE(std::all_of(bytes, bytes + 24, [](std::uint8_t b) { return b == 0; }));
    // The default configuration has targets 0 and 1. A third target, a second bus and a second
    // logical unit are each tried alone, so each part of the address is checked.
    EXPECT_EQ(ScsiPortGetLogicalUnit(ext(), 0, 2, 0), nullptr);
    EXPECT_EQ(ScsiPortGetLogicalUnit(ext(), 1, 0, 0), nullptr);
    EXPECT_EQ(ScsiPortGetLogicalUnit(ext(), 0, 0, 1), nullptr);
}

// --- I/O space ---------------------------------------------------------------------------

TEST(PortIo, MappedBasePlusPortReachesTheDeviceAndEachAccessCostsOneCycle) {
    // No driver is loaded and the calls pass a null extension; they still act on this live
    // Machine.
    Machine m;
    ScriptedDevice dev(m.bus(), 0x340, 4);
    // Two scripted answers for the register at offset 0. Once they run out, the last one is
    // repeated.
    dev.reads(0, {0x12, 0x34});
    PVOID base = ScsiPortGetDeviceBase(nullptr, Isa, 0, ScsiPortConvertUlongToPhysicalAddress(0),
                                       0x400, TRUE);
    ASSERT_NE(base, reinterpret_cast<PVOID>(~std::uintptr_t{0}));
    // A mapping starting at bus address 0 lets a port number be added directly to the base.
    PUCHAR p = static_cast<PUCHAR>(base) + 0x340;
    EXPECT_EQ(io_port(p), 0x340);
    const Nanos t0 = m.clock().now();
    EXPECT_EQ(ScsiPortReadPortUchar(p), 0x12);
    ScsiPortWritePortUchar(p + 1, 0x80);
    // One read and one write, one microsecond each.
    EXPECT_EQ(m.clock().now() - t0, 2 * kMicrosecond);

    std::uint8_t buffer[3];
    // The first read used up 0x12, so all three bytes are 0x34. Three more cycles bring the total
    // to 5 microseconds.
    ScsiPortReadPortBufferUchar(p, buffer, 3);
    EXPECT_EQ(buffer[0], 0x34);
    EXPECT_EQ(buffer[2], 0x34) << "the last answer sticks";
    EXPECT_EQ(m.clock().now() - t0, 5 * kMicrosecond) << "one cycle per buffered byte";
    // A buffered write sends its bytes to one port instead of stepping through addresses, so both
    // arrive at offset 2.
    ScsiPortWritePortBufferUchar(p + 2, buffer, 2);
    EXPECT_EQ(dev.writes(2), (std::vector<std::uint8_t>{0x34, 0x34}));
    EXPECT_EQ(dev.writes(1), (std::vector<std::uint8_t>{0x80}));

    // A port nobody claims floats high and ignores writes.
    EXPECT_EQ(ScsiPortReadPortUchar(static_cast<PUCHAR>(base) + 0x300), 0xFF);
    // A 16-bit read of an unclaimed port floats high in both bytes.
    EXPECT_EQ(ScsiPortReadPortUshort(reinterpret_cast<PUSHORT>(static_cast<PUCHAR>(base) + 0x300)),
              0xFFFF);
    // Nothing is checked here directly; the check for faults at the end would catch a complaint
    // about this write.
    ScsiPortWritePortUchar(static_cast<PUCHAR>(base) + 0x300, 1);

    EXPECT_EQ(m.mapping_count(), 1u);
    ScsiPortFreeDeviceBase(nullptr, base);
    EXPECT_EQ(m.mapping_count(), 0u);
    EXPECT_NO_PORT_FAULTS(m);
}

TEST(PortIo, InjectedMappingFailureReturnsAllOnesAndBadAccessesAreFaults) {
    Machine m;
    // Arms a failure for one mapping. Such a failure is a normal answer a driver has to handle, so
    // it is not recorded as a fault.
    m.fail_next_mappings(1);
    PVOID failed = ScsiPortGetDeviceBase(nullptr, Isa, 0, ScsiPortConvertUlongToPhysicalAddress(0),
                                         0x400, TRUE);
    EXPECT_EQ(failed, reinterpret_cast<PVOID>(~std::uintptr_t{0}));
    EXPECT_EQ(m.mapping_count(), 0u);
    PVOID ok = ScsiPortGetDeviceBase(nullptr, Isa, 0, ScsiPortConvertUlongToPhysicalAddress(0),
                                     0xFFFF, TRUE);
    EXPECT_EQ(ok, io_pointer(0)) << "only the next mapping fails";

    // A range beyond the 64 KiB I/O space cannot be mapped.
    EXPECT_EQ(ScsiPortGetDeviceBase(nullptr, Isa, 0, ScsiPortConvertUlongToPhysicalAddress(0xFF00),
                                    0x400, TRUE),
              reinterpret_cast<PVOID>(~std::uintptr_t{0}));

    // Both refused mappings came back as all ones and left no fault; the faults below come from
    // misuse of addresses.
    EXPECT_NO_PORT_FAULTS(m);
    // The live mapping has its base at 0, so 0x340 lies inside it but is not a base that can be
    // freed.
    ScsiPortFreeDeviceBase(nullptr, io_pointer(0x340));
    EXPECT_TRUE(has_port_fault(m, "not mapped"));
    // An ordinary memory address used as a port: the read yields 0xFF like a floating bus and is
    // recorded, instead of touching the variable.
    int on_stack = 0;
    EXPECT_EQ(ScsiPortReadPortUchar(reinterpret_cast<PUCHAR>(&on_stack)), 0xFF);
    EXPECT_TRUE(has_port_fault(m, "not an I/O address"));
    EXPECT_THROW(m.expect_no_faults(), std::runtime_error);
}

TEST(PortIo, StallAdvancesVirtualTimeByItsArgument) {
    Machine m;
    // The argument is in microseconds: 125000 of them make 125 ms. Only virtual time passes.
    ScsiPortStallExecution(125000);
    EXPECT_EQ(m.clock().now(), 125 * kMillisecond);
}

// --- completion checks -------------------------------------------------------------------

TEST_F(PortDriverTest, RequestsCompleteWithStatusDataAndTiming) {
    fake.start_io = [](PVOID ext, PSCSI_REQUEST_BLOCK srb) {
        // The only time this request consumes, so completed_at minus submitted_at has to be
        // exactly 10 microseconds.
        ScsiPortStallExecution(10);
        auto* data = static_cast<std::uint8_t*>(srb->DataBuffer);
        // Fills all eight bytes before the length is lowered, since the loop reads its bound from
        // the same field.
        for (ULONG i = 0; i < srb->DataTransferLength; ++i)
            data[i] = static_cast<std::uint8_t>(i);
        // A miniport reports a short transfer by lowering this length and using the data-overrun
        // status, which also covers an underrun.
        srb->DataTransferLength = 4;
        complete(ext, srb, SRB_STATUS_DATA_OVERRUN);
        ScsiPortNotification(NextRequest, ext);
    };
    load();
    ScsiResult r = machine->execute(read_in(8));
    ASSERT_TRUE(r.completed);
    EXPECT_EQ(r.status(), SRB_STATUS_DATA_OVERRUN);
    EXPECT_EQ(r.transferred, 4u);
    // The result carries the whole buffer; `transferred` says how much of it counts, here 4 of 8
    // bytes.
    EXPECT_EQ(r.data, (std::vector<std::uint8_t>{0, 1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(r.completed_at - r.submitted_at, 10 * kMicrosecond);
    ASSERT_EQ(fake.started.size(), 1u);
    const SCSI_REQUEST_BLOCK& srb = *fake.started[0];
    EXPECT_EQ(srb.Length, sizeof(SCSI_REQUEST_BLOCK));
    EXPECT_EQ(srb.CdbLength, 10);
    EXPECT_EQ(srb.SrbFlags, static_cast<ULONG>(SRB_FLAGS_DATA_IN));
    // Seconds, the default when a request does not set its own time-out.
    EXPECT_EQ(srb.TimeOutValue, 10u);
    EXPECT_EQ(srb.SenseInfoBufferLength, 18);
    EXPECT_NO_PORT_FAULTS(*machine);
}

TEST_F(PortDriverTest, DoubleCompletionIsAFault) {
    fake.start_io = [](PVOID ext, PSCSI_REQUEST_BLOCK srb) {
        // This first completion is the one the caller gets; the repeated notification leaves the
        // result alone and is only recorded.
        complete(ext, srb, SRB_STATUS_SUCCESS);
        ScsiPortNotification(RequestComplete, ext, srb);
        ScsiPortNotification(NextRequest, ext);
    };
    load();
    EXPECT_TRUE(machine->execute(tur()).ok());
    EXPECT_TRUE(has_port_fault(*machine, "already completed"));
}

TEST_F(PortDriverTest, CompletingAnSrbThatIsNotOutstandingIsAFault) {
    load();
    // An SRB the port driver never issued.
    SCSI_REQUEST_BLOCK stray{};
    ScsiPortNotification(RequestComplete, ext(), &stray);
    EXPECT_TRUE(has_port_fault(*machine, "never issued"));
    // Drops the first half's fault so that the second half starts with none.
    machine->clear_faults();

    // A late completion from the interrupt of a request a reset already handed back.
    fake.start_io = hold_requests;
    fake.interrupt = [](PVOID ext) {
        complete(ext, static_cast<FakeExtension*>(ext)->held[0], SRB_STATUS_SUCCESS);
    };
    RequestId id = machine->submit(tur());
    // Gets the request into HwStartIo, so that held[0] is filled before the completion and the
    // interrupt below.
    machine->settle();
    // 0xFF for target and logical unit is the wildcard: everything outstanding on bus 0 is
    // completed, including the request the hook still holds.
    ScsiPortCompleteRequest(ext(), 0, 0xFF, 0xFF, SRB_STATUS_BUS_RESET);
    EXPECT_EQ(machine->result(id).status(), SRB_STATUS_BUS_RESET);
    auto source = machine->irq().add_source();
    // Raising the source makes an edge that runs the interrupt hook, which completes held[0] for
    // the second time.
    machine->irq().set(source, true);
    machine->settle();
    EXPECT_EQ(fake.interrupts, 1);
    EXPECT_TRUE(has_port_fault(*machine, "already completed"));
}

TEST_F(PortDriverTest, WritePastTheDataBufferIsAFault) {
    struct Case {
        const char* name;
        // The buffer is 16 bytes long, so 15 is its last valid offset, and 16 and -1 are the
        // nearest bytes outside on either side.
        long offset;  // first byte written, relative to DataBuffer
        bool fault;
    };
    for (Case c : {Case{"last byte", 15, false}, Case{"one past the end", 16, true},
                   Case{"before the start", -1, true}}) {
        SCOPED_TRACE(c.name);
        fake.start_io = [c](PVOID ext, PSCSI_REQUEST_BLOCK srb) {
            static_cast<std::uint8_t*>(srb->DataBuffer)[c.offset] = 0x5A;
            complete(ext, srb, SRB_STATUS_SUCCESS);
            ScsiPortNotification(NextRequest, ext);
        };
        load();
        // The request still completes in each case; a stray write is reported beside the result
        // and does not change it.
        EXPECT_TRUE(machine->execute(read_in(16)).completed);
        EXPECT_EQ(has_port_fault(*machine, "write past data buffer"), c.fault);
    }
}

// A write just beside an extension is found after the routine that made it, one further into
// its guard zone when the request's run ends; both before the result is handed back.
TEST_F(PortDriverTest, WriteOutsideTheDeviceExtensionIsAFault) {
    const long size = sizeof(FakeExtension);
    // Offset `size` is the first byte past the extension and -1 the last before it; size + 40 and
    // -30 lie further into the guard zones. The L suffixes keep the braced list to one element
    // type.
    for (long offset : {size, size + 40, -1L, -30L}) {
        SCOPED_TRACE(offset);
        fake.start_io = [offset](PVOID ext, PSCSI_REQUEST_BLOCK srb) {
            static_cast<std::uint8_t*>(ext)[offset] = 0x5A;
            complete(ext, srb, SRB_STATUS_SUCCESS);
            ScsiPortNotification(NextRequest, ext);
        };
        load();
        EXPECT_TRUE(machine->execute(tur()).ok());
        EXPECT_TRUE(has_port_fault(*machine, "write outside the device or unit extensions"));
    }
}

TEST_F(PortDriverTest, TouchingAnSrbAfterCompletionIsAFault) {
    fake.start_io = [](PVOID ext, PSCSI_REQUEST_BLOCK srb) {
        complete(ext, srb, SRB_STATUS_SUCCESS);
        // The caller's result was fixed at RequestComplete, so this change cannot turn success
        // into an error. It only makes the SRB differ from its completed state.
        srb->SrbStatus = SRB_STATUS_ERROR;
        ScsiPortNotification(NextRequest, ext);
    };
    load();
    ScsiResult r = machine->execute(tur());
    EXPECT_TRUE(r.ok()) << "the class side sees the status as completed";
    EXPECT_TRUE(has_port_fault(*machine, "modified after completion"));
}

TEST_F(PortDriverTest, DataWrittenAfterCompletionIsAFault) {
    fake.start_io = hold_requests;
    // Completes the request in the interrupt and leaves the write to a deferred routine, so the
    // buffer changes after the interrupt routine has returned.
    fake.interrupt = [](PVOID ext) {
        PSCSI_REQUEST_BLOCK srb = static_cast<FakeExtension*>(ext)->held[0];
        complete(ext, srb, SRB_STATUS_SUCCESS);
        // The unary plus turns the lambda into a plain function pointer; a closure object would
        // not do as an argument to the variadic ScsiPortNotification.
        ScsiPortNotification(
            CallEnableInterrupts, ext, +[](PVOID e) -> BOOLEAN {
                static_cast<std::uint8_t*>(static_cast<FakeExtension*>(e)->held[0]->DataBuffer)[0] =
                    1;
                return TRUE;
            });
    };
    load();
    RequestId id = machine->submit(read_in(4));
    machine->settle();
    machine->irq().set(machine->irq().add_source(), true);
    machine->settle();
    EXPECT_TRUE(machine->result(id).completed);
    EXPECT_TRUE(has_port_fault(*machine, "modified after completion"));
}

// A driver that kept the buffer pointer of a request whose result the caller has already taken
// writes through it later: the write is still found, when the request leaves the watch.
TEST_F(PortDriverTest, DataWrittenThroughAStalePointerAfterTheResultWasTakenIsAFault) {
    // Static so that the captureless hook can reach them; they are reset below because statics
    // survive a repeated run of the test.
    static std::uint8_t* stale;
    static int started;
    stale = nullptr;
    started = 0;
    fake.start_io = [](PVOID ext, PSCSI_REQUEST_BLOCK srb) {
        // Request 1 leaves its buffer pointer behind, and request 10 writes through it, nine
        // completions later.
        if (++started == 1)
            stale = static_cast<std::uint8_t*>(srb->DataBuffer);
        if (started == 10)
            stale[5] = 0x77;
        complete(ext, srb, SRB_STATUS_SUCCESS);
        ScsiPortNotification(NextRequest, ext);
    };
    load();
    for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(machine->execute(read_in(64)).ok());
    // The caller's side holds nothing any more. The buffer of request 1 is kept only by the watch
    // on completed requests.
    EXPECT_EQ(machine->requests_held(), 0u);
    // The watch keeps at most 64 requests, so 64 more push out the first ten, and each is compared
    // with its completed state as it goes.
    for (int i = 0; i < 64; ++i)
        ASSERT_TRUE(machine->execute(read_in(64)).ok());
    // The report names request 1, whose buffer was changed, although request 10 was running when
    // the write happened.
    EXPECT_TRUE(has_port_fault(*machine,
                               "request 1 (function 0x00, opcode 0x28, 0/0/0): SRB or "
                               "its buffers modified after completion"));
}

// Large requests leave the watch by its byte bound, long before 64 of them have completed, and
// are still checked as they go: a front end serving megabyte reads for hours stays flat.
TEST_F(PortDriverTest, TheWatchKeepsItsBuffersWithinItsByteBound) {
    static std::uint8_t* stale;
    static int started;
    stale = nullptr;
    started = 0;
    // Same trick as in the test above, but request 2 already writes through the pointer, so the
    // damage is present from the second request on and waits to be found.
    fake.start_io = [](PVOID ext, PSCSI_REQUEST_BLOCK srb) {
        if (++started == 1)
            stale = static_cast<std::uint8_t*>(srb->DataBuffer);
        if (started == 2)
            stale[100] = 0x77;  // request 1 is complete and still watched
        complete(ext, srb, SRB_STATUS_SUCCESS);
        ScsiPortNotification(NextRequest, ext);
    };
    load();
    constexpr std::size_t kBound = PortDriver::kWatchedBytes;
    // Picked by n % 5, so request 1 is 1 MiB, request 2 is 64 KiB, request 3 is one byte over 3
    // MiB, request 4 is 2048 bytes and request 5 is 4 MiB. The mix checks the bound with uneven
    // sizes.
    const std::uint32_t sizes[] = {4u << 20, 1u << 20, 64u << 10, (3u << 20) + 1, 2048};
    for (std::size_t n = 1; n <= 200; ++n) {
        ASSERT_TRUE(machine->execute(read_in(sizes[n % 5])).ok());
        ASSERT_LE(machine->watched_bytes(), kBound) << "after request " << n;
        // Request 1 is the first to leave; the write through its buffer is found then.
        EXPECT_EQ(has_port_fault(*machine,
                                 "request 1 (function 0x00, opcode 0x28, 0/0/0): SRB or its "
                                 "buffers modified after completion"),
                  machine->watched_requests() < n)
            << "after request " << n;
    }
    // Fewer than the 64 the count would allow, so it was the byte bound that pushed requests out.
    EXPECT_LT(machine->watched_requests(), 64u);
    EXPECT_EQ(machine->requests_held(), 0u);

    // The newest request stays watched whatever its size; small ones fill the watch's 64.
    ASSERT_TRUE(machine->execute(read_in(20u << 20)).ok());
    EXPECT_EQ(machine->watched_requests(), 1u);
    // The count includes more than the data buffer itself, hence strictly more than 20 MiB.
    EXPECT_GT(machine->watched_bytes(), std::size_t{20} << 20);
    for (int i = 0; i < 100; ++i)
        ASSERT_TRUE(machine->execute(read_in(2048)).ok());
    EXPECT_EQ(machine->watched_requests(), 64u);
    // 4096 bytes for each 2048-byte read leaves room for what is kept beside the data, yet is far
    // too little if the 20 MiB request were still there.
    EXPECT_LT(machine->watched_bytes(), std::size_t{64} * 4096);
    machine->clear_faults();
}

TEST_F(PortDriverTest, ResultsAreTakenOnceAndReleased) {
    fake.start_io = hold_requests;
    fake.interrupt = [](PVOID ext) {
        auto* e = static_cast<FakeExtension*>(ext);
        complete(ext, e->held[0], SRB_STATUS_SUCCESS);
    };
    load();
    RequestId held = machine->submit(tur());
    machine->settle();
    // A refused take leaves the request in place: it still counts as held, and its result can be
    // taken after the interrupt completes it.
    EXPECT_THROW(machine->take(held), std::logic_error) << "still outstanding";
    EXPECT_EQ(machine->requests_held(), 1u);
    machine->irq().set(machine->irq().add_source(), true);
    machine->settle();
    // `result` reads without removing, `take` reads and removes. After the take the id is unknown,
    // and asking about it in any of the three ways throws.
    ScsiResult first = machine->result(held);
    ScsiResult taken = machine->take(held);
    EXPECT_TRUE(taken.ok());
    EXPECT_EQ(taken.completed_at, first.completed_at);
    EXPECT_EQ(machine->requests_held(), 0u);
    EXPECT_THROW(machine->take(held), std::out_of_range);
    EXPECT_THROW(machine->result(held), std::out_of_range);
    EXPECT_THROW(machine->outstanding(held), std::out_of_range);

    // execute() keeps nothing, however many requests go through.
    fake.start_io = nullptr;
    // With the hook gone, each request completes inside HwStartIo and `execute` takes its result
    // at once.
    for (int i = 0; i < 500; ++i)
        ASSERT_TRUE(machine->execute(read_in(4096)).ok());
    EXPECT_EQ(machine->requests_held(), 0u);
    EXPECT_NO_PORT_FAULTS(*machine);
}

// --- queueing ----------------------------------------------------------------------------

TEST_F(PortDriverTest, OneOutstandingRequestPerUnitButAbortsGetThrough) {
    fake.start_io = hold_requests;
    load();
    RequestId a = machine->submit(tur(0));
    RequestId b = machine->submit(tur(0));
    RequestId c = machine->submit(tur(1));
    machine->settle();
    ASSERT_EQ(fake.started.size(), 2u);
    EXPECT_EQ(fake.started[0]->TargetId, 0);
    EXPECT_EQ(fake.started[1]->TargetId, 1) << "the second request for unit 0 waits";
    EXPECT_TRUE(machine->outstanding(b));
    // Includes b, which is still queued and has not reached HwStartIo.
    EXPECT_EQ(machine->outstanding_count(), 3u);

    ScsiRequest abort;
    abort.function = SRB_FUNCTION_ABORT_COMMAND;
    abort.abort_target = a;
    RequestId ab = machine->submit(abort);
    machine->settle();
    ASSERT_EQ(fake.started.size(), 3u);
    EXPECT_EQ(fake.started[2]->Function, SRB_FUNCTION_ABORT_COMMAND);
    // NextSrb is how the miniport learns which request to abort; it points to the SRB already
    // started for a.
    EXPECT_EQ(fake.started[2]->NextSrb, fake.started[0]);

    // The abort handler's work: the aborted request and the abort complete; unit 0 is free.
    complete(ext(), fake.started[0], SRB_STATUS_ABORTED);
    // The aborted request is completed before the abort itself, and each gets its own status.
    complete(ext(), fake.started[2], SRB_STATUS_SUCCESS);
    machine->settle();
    EXPECT_EQ(machine->result(a).status(), SRB_STATUS_ABORTED);
    EXPECT_TRUE(machine->result(ab).ok());
    // Completing a frees unit 0, so b is now started as the fourth SRB, while c is still held on
    // unit 1.
    ASSERT_EQ(fake.started.size(), 4u);
    EXPECT_EQ(fake.started[3]->TargetId, 0);
    EXPECT_FALSE(machine->result(c).completed);
    EXPECT_NO_PORT_FAULTS(*machine);
}

TEST_F(PortDriverTest, HwStartIoIsCalledAgainOnlyAfterNextRequest) {
    fake.start_io = [](PVOID ext, PSCSI_REQUEST_BLOCK srb) {
        auto* e = static_cast<FakeExtension*>(ext);
        e->held[e->held_count++] = srb;  // no NextRequest until the interrupt
    };
    // Completes the newest held SRB and only then asks for another, so each interrupt finishes one
    // request and lets one more start.
    fake.interrupt = [](PVOID ext) {
        auto* e = static_cast<FakeExtension*>(ext);
        complete(ext, e->held[e->held_count - 1], SRB_STATUS_SUCCESS);
        ScsiPortNotification(NextRequest, ext);
    };
    load();
    auto source = machine->irq().add_source();
    RequestId a = machine->submit(tur(0));
    // Addressed to the other unit, so a busy unit cannot be what keeps it from starting.
    RequestId b = machine->submit(tur(1));
    ScsiResult rb = machine->wait(b, kSecond);
    EXPECT_FALSE(rb.completed) << "nothing can progress: wait returns";
    EXPECT_EQ(fake.started.size(), 1u);

    const Nanos t0 = machine->clock().now();
    // The line has to fall at 6 ms so that the rise at 7 ms is a new edge. The first edge
    // completes a and lets b start, the second completes b.
    machine->clock().schedule_in(5 * kMillisecond, [&] { machine->irq().set(source, true); });
    machine->clock().schedule_in(6 * kMillisecond, [&] { machine->irq().set(source, false); });
    machine->clock().schedule_in(7 * kMillisecond, [&] { machine->irq().set(source, true); });
    ScsiResult ra = machine->wait(a);
    EXPECT_TRUE(ra.ok());
    EXPECT_EQ(ra.completed_at, t0 + 5 * kMillisecond)
        << "an edge with nothing running is served at once";
    rb = machine->wait(b);
    EXPECT_TRUE(rb.ok());
    EXPECT_EQ(rb.completed_at, t0 + 7 * kMillisecond);
    EXPECT_EQ(fake.started.size(), 2u);
    EXPECT_NO_PORT_FAULTS(*machine);
}

// --- auto REQUEST SENSE ------------------------------------------------------------------

struct SenseCase {
    const char* name;
    bool auto_sense_switch;
    // Goes into HW_INITIALIZATION_DATA, so the test sets it before loading.
    BOOLEAN miniport_auto_sense;
    bool with_sense_buffer;
    bool expect_sense;
};

class AutoSenseTest : public PortDriverTest, public ::testing::WithParamInterface<SenseCase> {};

TEST_P(AutoSenseTest, CheckConditionFetchesSenseBeforeAnyOtherRequestToTheUnit) {
    const SenseCase& c = GetParam();
    fake.auto_request_sense = c.miniport_auto_sense;
    // Acts by opcode: REQUEST SENSE (0x03) returns sense data, TEST UNIT READY (0x00) fails with
    // CHECK CONDITION, anything else succeeds. The list of started SRBs then shows whether and
    // when sense was fetched.
    fake.start_io = [](PVOID ext, PSCSI_REQUEST_BLOCK srb) {
        if (srb->Cdb[0] == 0x03) {
            auto* d = static_cast<std::uint8_t*>(srb->DataBuffer);
            std::memset(d, 0, srb->DataTransferLength);
            // Fixed-format sense: key 5 in byte 2 and additional code 0x20 in byte 12. The
            // additional length 10 in byte 7 counts from byte 8, which makes 18 bytes in all.
            d[0] = 0x70;
            d[2] = 0x05;
            d[7] = 10;
            d[12] = 0x20;
            complete(ext, srb, SRB_STATUS_SUCCESS);
        } else if (srb->Cdb[0] == 0x00) {
            complete(ext, srb, SRB_STATUS_ERROR, SCSISTAT_CHECK_CONDITION);
        } else {
            complete(ext, srb, SRB_STATUS_SUCCESS);
        }
        ScsiPortNotification(NextRequest, ext);
    };
    load();
    machine->set_auto_sense(c.auto_sense_switch);
    ScsiRequest failing = tur(0);
    failing.with_sense_buffer = c.with_sense_buffer;
    RequestId a = machine->submit(failing);
    ScsiRequest next = tur(0);
    next.cdb = {0x12, 0, 0, 0, 36, 0};
    // Queued for the same unit before anything has run, so it is already waiting when the failure
    // arrives and could slip in ahead of the sense command.
    RequestId b = machine->submit(next);
    machine->run_until_idle();
    ScsiResult r = machine->result(a);
    ASSERT_TRUE(r.completed);
    // `status` leaves out the flag bits; the autosense flag is looked up in srb_status below.
    EXPECT_EQ(r.status(), SRB_STATUS_ERROR);
    EXPECT_EQ(r.scsi_status, SCSISTAT_CHECK_CONDITION);
    EXPECT_TRUE(machine->result(b).completed);
    std::vector<std::uint8_t> opcodes;
    for (auto* srb : fake.started)
        opcodes.push_back(srb->Cdb[0]);
    if (c.expect_sense) {
        // The sense command goes between the failure and the waiting INQUIRY. Had INQUIRY run
        // first, a real drive could have dropped the sense data.
        EXPECT_EQ(opcodes, (std::vector<std::uint8_t>{0x00, 0x03, 0x12}));
        const SCSI_REQUEST_BLOCK& rs = *fake.started[1];
        EXPECT_EQ(rs.CdbLength, 6);
        // The allocation length equals the request's 18-byte sense buffer, as does the transfer
        // length.
        EXPECT_EQ(rs.Cdb[4], 18);
        EXPECT_EQ(rs.DataTransferLength, 18u);
        EXPECT_EQ(rs.SrbFlags, static_cast<ULONG>(SRB_FLAGS_DATA_IN));
        EXPECT_TRUE(r.srb_status & SRB_STATUS_AUTOSENSE_VALID);
        EXPECT_EQ(r.sense_key(), 0x05);
        EXPECT_EQ(r.asc(), 0x20);
        // The bytes also land in the sense buffer of the failed SRB itself, not only in the
        // result.
        EXPECT_EQ(static_cast<const std::uint8_t*>(fake.started[0]->SenseInfoBuffer)[12], 0x20);
    } else {
        EXPECT_EQ(opcodes, (std::vector<std::uint8_t>{0x00, 0x12}));
        EXPECT_FALSE(r.srb_status & SRB_STATUS_AUTOSENSE_VALID);
        EXPECT_TRUE(r.sense.empty());
    }
    EXPECT_NO_PORT_FAULTS(*machine);
}

// One case with each condition met, then three that each take away a single one, so a failure
// points to the condition that is ignored.
INSTANTIATE_TEST_SUITE_P(Cases, AutoSenseTest,
                         ::testing::Values(SenseCase{"on", true, FALSE, true, true},
                                           SenseCase{"switched_off", false, FALSE, true, false},
                                           SenseCase{"miniport_does_its_own", true, TRUE, true,
                                                     false},
                                           SenseCase{"no_sense_buffer", true, FALSE, false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- time-outs ---------------------------------------------------------------------------

TEST_F(PortDriverTest, TimeOutResetsTheBusThroughHwResetBus) {
    fake.start_io = hold_requests;
    std::vector<ULONG> resets;
    fake.reset_bus = [&](PVOID ext, ULONG path) {
        resets.push_back(path);
        // What a miniport does in a reset: it hands back everything on the bus, here through
        // wildcards for target and logical unit.
        ScsiPortCompleteRequest(ext, static_cast<UCHAR>(path), 0xFF, 0xFF, SRB_STATUS_BUS_RESET);
    };
    load();
    ScsiRequest slow = tur(0);
    slow.timeout_seconds = 3;
    RequestId a = machine->submit(slow);
    RequestId b = machine->submit(tur(1));  // 10 s, dragged down by the reset
    ScsiResult r = machine->wait(a);
    ASSERT_TRUE(r.completed);
    EXPECT_EQ(r.status(), SRB_STATUS_BUS_RESET);
    // The time-out fires after exactly the 3 virtual seconds the request allowed.
    EXPECT_EQ(r.completed_at - r.submitted_at, 3 * kSecond);
    EXPECT_EQ(machine->result(b).status(), SRB_STATUS_BUS_RESET);
    EXPECT_EQ(resets, (std::vector<ULONG>{0}));
    // Two requests were lost but only one ran out of time; b ended through the reset the first one
    // caused.
    EXPECT_EQ(machine->timeouts(), 1u);
    EXPECT_EQ(machine->completed_after_reset(), 0u);
    EXPECT_NO_PORT_FAULTS(*machine) << "recovering from a lost result is no fault";
}

TEST_F(PortDriverTest, RequestsLeftAfterTheResetAreCompletedByThePortDriver) {
    fake.start_io = hold_requests;
    // No reset hook is set, so fake_reset_bus returns without completing anything, and both
    // requests are still outstanding after it.
    load();
    ScsiRequest slow = tur(0);
    slow.timeout_seconds = 2;
    RequestId a = machine->submit(slow);
    RequestId b = machine->submit(tur(1));
    // The request that ran out of time is told apart from the one that was merely caught by the
    // reset.
    EXPECT_EQ(machine->wait(a).status(), SRB_STATUS_TIMEOUT);
    EXPECT_EQ(machine->result(b).status(), SRB_STATUS_BUS_RESET);
    EXPECT_EQ(machine->completed_after_reset(), 2u);
    // The adapter takes requests again after the reset.
    fake.start_io = nullptr;
    EXPECT_TRUE(machine->execute(tur(0)).ok());
    EXPECT_NO_PORT_FAULTS(*machine);
}

TEST_F(PortDriverTest, CompleteRequestHonoursTheAddressAndWildcards) {
    fake.start_io = hold_requests;
    load();
    RequestId a = machine->submit(tur(0));
    RequestId b = machine->submit(tur(1));
    machine->settle();
    // An exact address, target 1 and logical unit 0, leaves the request on target 0 alone.
    ScsiPortCompleteRequest(ext(), 0, 1, 0, SRB_STATUS_ABORTED);
    EXPECT_FALSE(machine->result(a).completed);
    EXPECT_EQ(machine->result(b).status(), SRB_STATUS_ABORTED);
    // The wildcard also covers target 1, whose request is already finished; it is not completed
    // twice, as the check for faults shows.
    ScsiPortCompleteRequest(ext(), 0, 0xFF, 0xFF, SRB_STATUS_BUS_RESET);
    EXPECT_EQ(machine->result(a).status(), SRB_STATUS_BUS_RESET);
    EXPECT_NO_PORT_FAULTS(*machine);
}

// --- serialisation -----------------------------------------------------------------------

struct Events {
    std::vector<std::string> log;
    ScriptedDevice* device = nullptr;
    InterruptLine::Source source = 0;
    // Makes enabled_routine raise a fresh interrupt while it is running.
    bool raise_during_deferred = false;
};
// Deferred routines receive nothing but the extension pointer, so the log has to be reachable from
// here.
Events* g_events = nullptr;

BOOLEAN NTAPI disabled_routine(PVOID) {
    g_events->log.push_back("disabled");
    return TRUE;
}

// Logs its begin and end around a port read, the point where a pending interrupt can break in, and
// queues disabled_routine before it ends. That routine's log entry shows whether it ran at once or
// waited.
BOOLEAN NTAPI enabled_routine(PVOID ext) {
    g_events->log.push_back("enabled begin");
    if (g_events->raise_during_deferred) {
        // Lowered first, since the line is still high from the first interrupt and only a rise
        // counts.
        Machine::active()->irq().set(g_events->source, false);
        Machine::active()->irq().set(g_events->source, true);
    }
    ScsiPortReadPortUchar(g_events->device->address(0));
    ScsiPortNotification(CallDisableInterrupts, ext, disabled_routine);
    g_events->log.push_back("enabled end");
    return TRUE;
}

// Prepares an interrupt hook that logs its begin and end and defers enabled_routine. The device is
// declared in this class, so it is destroyed before the machine whose bus it sits on.
class SerialisationTest : public PortDriverTest {
  protected:
    void SetUp() override {
        // Has to come first, as it sets g_fake. The machine is then loaded before the device and
        // the interrupt source, which both come from it.
        PortDriverTest::SetUp();
        g_events = &events;
        fake.interrupt = [this](PVOID ext) {
            events.log.push_back("interrupt begin");
            ScsiPortReadPortUchar(events.device->address(0));
            // Only the first interrupt defers the routine. Otherwise the interrupt raised inside
            // enabled_routine would queue it again, and the two would keep each other going.
            if (fake.interrupts == 1)
                ScsiPortNotification(CallEnableInterrupts, ext, enabled_routine);
            events.log.push_back("interrupt end");
        };
        load();
        device = std::make_unique<ScriptedDevice>(machine->bus(), 0x340, 4);
        events.device = device.get();
        events.source = machine->irq().add_source();
    }
    void TearDown() override {
        g_events = nullptr;
        PortDriverTest::TearDown();
    }
    Events events;
    std::unique_ptr<ScriptedDevice> device;
};

TEST_F(SerialisationTest, EnabledRoutinesRunAfterTheInterruptAndDisabledOnesAfterThem) {
    // The line is raised once and never lowered, yet there is one interrupt: delivery follows the
    // edge, not the level.
    machine->irq().set(events.source, true);
    machine->run_until_idle();
    EXPECT_EQ(events.log, (std::vector<std::string>{"interrupt begin", "interrupt end",
                                                    "enabled begin", "enabled end", "disabled"}));
    EXPECT_NO_PORT_FAULTS(*machine);
}

TEST_F(SerialisationTest, InterruptDuringAnEnabledRoutineIsDeliveredAtItsNextPortAccessAndFaults) {
    events.raise_during_deferred = true;
    machine->irq().set(events.source, true);
    machine->run_until_idle();
    // The second interrupt sits between the begin and the end of the enabled routine, at its port
    // read. It defers nothing itself, so "enabled begin" appears once.
    EXPECT_EQ(events.log, (std::vector<std::string>{"interrupt begin", "interrupt end",
                                                    "enabled begin", "interrupt begin",
                                                    "interrupt end", "enabled end", "disabled"}));
    EXPECT_TRUE(has_port_fault(*machine, "CallEnableInterrupts routine"));
}

TEST_F(SerialisationTest, InterruptDuringASerialisedRoutineWaitsUntilItReturns) {
    fake.start_io = [this](PVOID ext, PSCSI_REQUEST_BLOCK srb) {
        events.log.push_back("start begin");
        // Raised in the middle of HwStartIo. Neither the port read nor the stall that follows may
        // deliver it, although a port read does so in an enabled routine.
        machine->irq().set(events.source, true);
        ScsiPortReadPortUchar(events.device->address(0));
        ScsiPortStallExecution(100);
        events.log.push_back("start end");
        complete(ext, srb, SRB_STATUS_SUCCESS);
        ScsiPortNotification(NextRequest, ext);
    };
    EXPECT_TRUE(machine->execute(tur()).ok());
    machine->run_until_idle();
    // Guards the indexing below. Only the first three entries are compared, because the
    // interrupt's deferred routines log more after them.
    ASSERT_GE(events.log.size(), 3u);
    EXPECT_EQ(events.log[0], "start begin");
    EXPECT_EQ(events.log[1], "start end");
    EXPECT_EQ(events.log[2], "interrupt begin");
    EXPECT_NO_PORT_FAULTS(*machine);
}

// --- unit-test mode ------------------------------------------------------------------------

// The interrupt is connected at the level HwFindAdapter leaves in the configuration; only an
// adapter connected at the line's wired level hears it. Level and vector 0: no interrupt.
TEST_F(PortDriverTest, InterruptIsHeardOnlyAtTheLevelTheDriverReported) {
    // The line is wired at level 5. Levels 7 and 15 are connected but never hear it, and level and
    // vector 0 connect nothing, which shows as an empty optional.
    struct Case {
        ULONG level, vector;
        std::optional<std::uint32_t> connected;
        int heard;
    } cases[] = {{5, 5, 5, 1}, {7, 7, 7, 0}, {0, 0, std::nullopt, 0}, {15, 15, 15, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level);
        // The Fake outlives the machines of this loop, so its count has to be cleared for each
        // case.
        fake.interrupts = 0;
        fake.find = [&](PVOID, PVOID, PCHAR, PPORT_CONFIGURATION_INFORMATION config,
                        PBOOLEAN again) {
            config->BusInterruptLevel = c.level;
            config->BusInterruptVector = c.vector;
            *again = FALSE;
            return ULONG{SP_RETURN_FOUND};
        };
        PortConfig config;
        config.wired_interrupt_level = 5;
        // Destroys the old machine before `load` builds the next; the assignment in `load` alone
        // would let the two overlap.
        machine.reset();
        load(config);
        EXPECT_EQ(machine->interrupt_level(0), c.connected);
        auto source = machine->irq().add_source();
        machine->irq().set(source, true);
        machine->run_until_idle();
        EXPECT_EQ(fake.interrupts, c.heard);
        EXPECT_NO_PORT_FAULTS(*machine);
    }
}

TEST_F(PortDriverTest, ALevelBeyondTheBusFailsTheLoad) {
    fake.find = [](PVOID, PVOID, PCHAR, PPORT_CONFIGURATION_INFORMATION config, PBOOLEAN again) {
        // One above 15, the highest level the bus has and one that the previous test connects
        // without complaint.
        config->BusInterruptLevel = 16;
        *again = FALSE;
        return ULONG{SP_RETURN_FOUND};
    };
    Machine m;
    // STATUS_INVALID_PARAMETER, a different answer from that of a search that found nothing.
    EXPECT_EQ(static_cast<ULONG>(m.load(fake_entry)), 0xC000000Du);
    EXPECT_EQ(m.adapter_count(), 0u);
}

// A routine that leaves the line raised again each time would run forever (so would NT): the
// stand-in reports it and stops listening to the line until other work runs.
TEST_F(PortDriverTest, InterruptStormIsAFaultAndDoesNotHangTheMachine) {
    load();
    // Static so that the captureless hook can name it.
    static InterruptLine::Source source;
    source = machine->irq().add_source();
    // Each run lowers and raises the line again, so each interrupt leaves the next one pending.
    fake.interrupt = [](PVOID) {
        Machine::active()->irq().set(source, false);
        Machine::active()->irq().set(source, true);
    };
    machine->irq().set(source, true);
    // Coming back from this call is half the test; the storm itself uses no virtual time that
    // could end the run.
    machine->run_for(kMillisecond);
    EXPECT_TRUE(has_port_fault(*machine, "interrupt storm"));
    EXPECT_GE(fake.interrupts, 10000);
    EXPECT_LT(fake.interrupts, 10100);
}

// Lets a driver's routines be called directly by a unit test: notifications for an extension the
// port driver does not know are logged in port_calls instead of being checked against issued
// requests.
TEST(PortCalls, RoutinesRunWithoutALoadedDriverAreLoggedAndTheirDeferredCallsRun) {
    Machine m;
    FakeExtension ext{};
    std::uint8_t unit[8] = {};
    // Registers the record for bus 0, target 1, logical unit 0 only, so the lookup for target 0
    // below gives null.
    m.set_unit_extension(&ext, 0, 1, 0, unit);
    EXPECT_EQ(ScsiPortGetLogicalUnit(&ext, 0, 1, 0), unit);
    EXPECT_EQ(ScsiPortGetLogicalUnit(&ext, 0, 0, 0), nullptr);

    static int ran = 0;
    ran = 0;
    SCSI_REQUEST_BLOCK srb{};
    // With a loaded driver this SRB would be reported as never issued; here it only becomes the
    // first log entry.
    ScsiPortNotification(RequestComplete, &ext, &srb);
    ScsiPortNotification(
        CallEnableInterrupts, &ext, +[](PVOID) -> BOOLEAN {
            ++ran;
            return TRUE;
        });
    ScsiPortCompleteRequest(&ext, 0, 0xFF, 0xFF, SRB_STATUS_BUS_RESET);
    // The deferred routine is queued by its notification and runs here.
    m.run_until_idle();
    EXPECT_EQ(ran, 1);
    // One entry for each of the three calls, in the order they were made; running the deferred
    // routine adds none.
    ASSERT_EQ(m.port_calls().size(), 3u);
    EXPECT_EQ(m.port_calls()[0].kind, PortCall::RequestComplete);
    EXPECT_EQ(m.port_calls()[0].srb, &srb);
    EXPECT_EQ(m.port_calls()[1].kind, PortCall::CallEnableInterrupts);
    EXPECT_EQ(m.port_calls()[2].kind, PortCall::CompleteRequest);
    EXPECT_EQ(m.port_calls()[2].status, SRB_STATUS_BUS_RESET);
    EXPECT_NO_PORT_FAULTS(m);
}

TEST(PortFaults, AMachineDestroyedWithUnexaminedFaultsReportsThem) {
    std::vector<std::string> reported;
    // Replaces the process-wide handler and keeps the old one. The lambda refers to the local
    // `reported`, so the old handler has to be back before this test returns.
    auto previous = Machine::set_unexamined_fault_handler(
        [&](const std::vector<PortFault>& f) { reported.push_back(f.front().what); });
    {
        // Freeing a base that was never mapped records a fault, and the machine goes out of scope
        // without anyone asking for it.
        Machine m;
        ScsiPortFreeDeviceBase(nullptr, io_pointer(0));
    }
    {
        Machine m;
        ScsiPortFreeDeviceBase(nullptr, io_pointer(0));
        EXPECT_EQ(m.faults().size(), 1u);  // looked at: not reported again
    }
    Machine::set_unexamined_fault_handler(previous);
    // Only the first machine's fault arrives: reading `faults` on the second marked it as
    // examined.
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_NE(reported[0].find("not mapped"), std::string::npos);
}

TEST(PortCalls, UnknownNotificationIsAFault) {
    Machine m;
    // No notification has this number. The fault text repeats it, so the log shows what the driver
    // passed.
    ScsiPortNotification(static_cast<SCSI_NOTIFICATION_TYPE>(42), nullptr);
    EXPECT_TRUE(has_port_fault(m, "unknown type 42"));
}

}  // namespace
