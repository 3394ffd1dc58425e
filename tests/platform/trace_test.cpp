// The trace recorder: port accesses (raw or decoded), interrupts, miniport routines and
// request lifecycles, as Chrome trace-event JSON.
#include "platform/trace.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>

#include "platform/machine.h"
#include "platform/scripted_device.h"

namespace {

using namespace kova::platform;

PVOID g_extension = nullptr;

// Completes the request before returning, with no interrupt needed. The one read and one write
// give the trace exactly two port events to find per request.
BOOLEAN NTAPI start_io(PVOID ext, PSCSI_REQUEST_BLOCK srb) {
    ScsiPortReadPortUchar(io_pointer(0x340));
    ScsiPortWritePortUchar(io_pointer(0x341), 0x10);
    // The status must be in place before RequestComplete, which hands the request block back to
    // the port driver.
    srb->SrbStatus = SRB_STATUS_SUCCESS;
    ScsiPortNotification(RequestComplete, ext, srb);
    // Tells the port driver that this miniport can take another request.
    ScsiPortNotification(NextRequest, ext);
    return TRUE;
}
BOOLEAN NTAPI interrupt(PVOID) {
    return TRUE;
}
// Reports an adapter without touching any port, so loading adds no accesses and no virtual time.
// Clearing the flag ends the search after this one adapter.
ULONG NTAPI find(PVOID ext, PVOID, PVOID, PCHAR, PPORT_CONFIGURATION_INFORMATION, PBOOLEAN again) {
    g_extension = ext;
    *again = FALSE;
    return SP_RETURN_FOUND;
}
NTSTATUS NTAPI entry(PVOID a, PVOID b) {
    HW_INITIALIZATION_DATA d{};
    d.HwInitializationDataSize = sizeof d;
    d.HwStartIo = start_io;
    d.HwInterrupt = interrupt;
    d.HwFindAdapter = find;
    d.DeviceExtensionSize = 16;
    return static_cast<NTSTATUS>(ScsiPortInitialize(a, b, &d, nullptr));
}

// Returns the matching events in trace order, which lets callers tell a begin event from its end
// by index. The check for the key comes first because indexing a const JSON object with a missing
// key is undefined.
std::vector<nlohmann::json> named(const nlohmann::json& trace, const std::string& name) {
    std::vector<nlohmann::json> out;
    for (const auto& e : trace["traceEvents"])
        if (e.contains("name") && e["name"] == name)
            out.push_back(e);
    return out;
}

TEST(Trace, RecordsPortAccessesRoutinesAndRequestsAsChromeTraceJson) {
    Machine m;
    ScriptedDevice dev(m.bus(), 0x340, 4);
    dev.reads(0, {0x41});
    // The decoder covers port 0x340 alone, so the write to 0x341 keeps its raw name in the trace.
    m.add_port_decoder(0x340, 1, [](const BusAccess& a) {
        return a.kind == BusAccess::Read8 ? "STATUS read" : "";
    });
    ASSERT_EQ(m.load(entry), 0);
    // There is no recorder until tracing is enabled, so the load above goes unrecorded.
    EXPECT_EQ(m.trace(), nullptr);
    m.enable_trace();
    ScsiRequest r;
    r.cdb = {0, 0, 0, 0, 0, 0};
    ASSERT_TRUE(m.execute(r).ok());
    // Raising a newly added source gives the one rising edge, and running the machine until idle
    // lets the interrupt routine be called.
    m.irq().set(m.irq().add_source(), true);
    m.run_until_idle();

    const std::string path = ::testing::TempDir() + "/kova_trace_test.json";
    m.write_trace(path);
    std::ifstream in(path);
    // Parsing throws on malformed text, so this also proves the file holds valid JSON.
    nlohmann::json trace = nlohmann::json::parse(in);
    std::remove(path.c_str());

    auto status = named(trace, "STATUS read");
    ASSERT_EQ(status.size(), 1u) << "decoded name";
    EXPECT_EQ(status[0]["args"]["value"], 0x41);
    EXPECT_EQ(status[0]["ts"], 1.0) << "microseconds of virtual time";
    EXPECT_EQ(named(trace, "out 0x0341 0x10").size(), 1u) << "raw port and value";
    EXPECT_EQ(named(trace, "HwStartIo").size(), 1u);
    EXPECT_EQ(named(trace, "HwInterrupt").size(), 1u);
    EXPECT_EQ(named(trace, "rising edge").size(), 1u);
    auto srb = named(trace, "SRB");
    // A request is a pair of async events, "b" at its start and "e" at its end, and the final
    // status is on the end event.
    ASSERT_EQ(srb.size(), 2u);
    EXPECT_EQ(srb[0]["ph"], "b");
    EXPECT_EQ(srb[1]["ph"], "e");
    EXPECT_EQ(srb[1]["args"]["srb_status"], SRB_STATUS_SUCCESS);
    // A path that cannot be opened is a runtime error, unlike the logic error for writing with
    // tracing off.
    EXPECT_THROW(m.write_trace("/nonexistent-dir/x.json"), std::runtime_error);
}

TEST(Trace, ARunOfIdenticalReadsIsOneSliceWithItsCount) {
    Machine m;
    ScriptedDevice dev(m.bus(), 0x340, 4);
    // The first four reads form one run. The fifth returns 0x00, which then stays as the answer
    // for the read after the write.
    dev.reads(0, {0x80, 0x80, 0x80, 0x80, 0x00});
    m.enable_trace();
    for (int i = 0; i < 5; ++i)
        m.bus().read8(0x340);
    // This write separates two reads of 0x00 that would otherwise merge, so two such events are
    // expected.
    m.bus().write8(0x343, 0x46);
    m.bus().read8(0x340);

    auto reads = named(m.trace()->to_json(), "in 0x0340 0x80");
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0]["ph"], "X");
    EXPECT_EQ(reads[0]["args"]["repeats"], 4);
    EXPECT_EQ(reads[0]["dur"], 3.0) << "first to last read, one cycle apart";
    // A different value, and a read after a write, start new events.
    EXPECT_EQ(named(m.trace()->to_json(), "in 0x0340 0x00").size(), 2u);
}

TEST(Trace, WritingWithoutTracingIsAnError) {
    Machine m;
    EXPECT_THROW(m.write_trace("unused.json"), std::logic_error);
}

}  // namespace
