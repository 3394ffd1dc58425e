// The interrupt routine, the deferred routines and the completion routines against two
// scripted drives (0x340 and 0x344): which event is served, what is handed to the port
// driver, and which enables each drive gets back.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "miniport/kova.h"
#include "platform/machine.h"
#include "platform/scripted_device.h"

namespace {

using kova::platform::Machine;
using kova::platform::PortCall;
using kova::platform::ScriptedDevice;

class Interrupts : public ::testing::Test {
  protected:
    void SetUp() override {
        std::memset(&adapter, 0, sizeof adapter);
        std::memset(unit, 0, sizeof unit);
        std::memset(&srb, 0, sizeof srb);
        adapter.drive_count = 2;
        adapter.drive_port[0] = dev.address(0);
        adapter.drive_port[1] = dev.address(4);
        for (UCHAR d = 0; d < 2; ++d) {
            machine.set_unit_extension(&adapter, 0, d, 0, &unit[d]);
            unit[d].result_ptr = &unit[d].result;
        }
    }

    // Routines handed over, in order, of one kind.
    std::vector<void*> handed(PortCall::Kind kind) const {
        std::vector<void*> out;
        for (const auto& c : machine.port_calls())
            if (c.kind == kind)
                out.push_back(c.routine ? c.routine : c.srb);
        return out;
    }

    Machine machine;
    ScriptedDevice dev{machine.bus(), 0x340, 8};
    ADAPTER_EXTENSION adapter;
    UNIT_EXTENSION unit[2];
    SCSI_REQUEST_BLOCK srb;
};

TEST_F(Interrupts, NothingPendingReturnsFalseRestoresEnablesAndAdvances) {
    dev.set(0, 0x38).set(4, 0x08);  // enables echoed, no event
    EXPECT_FALSE(KOVAInterrupt(&adapter));
    EXPECT_EQ(dev.writes(3), (std::vector<std::uint8_t>{0x00, 0x38}));
    EXPECT_EQ(dev.writes(7), (std::vector<std::uint8_t>{0x00, 0x08}));
    EXPECT_EQ(adapter.next_irq_drive, 1);
    EXPECT_TRUE(machine.port_calls().empty());
}

TEST_F(Interrupts, ServesOneEventOfOneDriveAndAlternatesTheFirstDrive) {
    dev.set(0, 0x3A).set(4, 0x3A);  // both: result ready, enabled
    EXPECT_TRUE(KOVAInterrupt(&adapter));
    EXPECT_EQ(adapter.result_ready_pending[0], 1);
    EXPECT_EQ(adapter.result_ready_pending[1], 0);
    // Drives stay masked for the deferred routine.
    EXPECT_EQ(dev.writes(3), (std::vector<std::uint8_t>{0x00}));
    EXPECT_EQ(dev.writes(7), (std::vector<std::uint8_t>{0x00}));
    adapter.result_ready_pending[0] = 0;  // the deferred routine took it and gave the enables
    ReEnableAllKOVAInterrupts(&adapter);  // back
    EXPECT_TRUE(KOVAInterrupt(&adapter));
    EXPECT_EQ(adapter.result_ready_pending[1], 1);
    EXPECT_EQ(handed(PortCall::CallEnableInterrupts),
              (std::vector<void*>{(void*)KOVACompleteIo, (void*)KOVACompleteIo}));
}

// Drive 1 raises its event while the interrupt routine masks the drives for drive 0's data, so
// the routine is called again before the deferred one runs. That call finds the drives masked:
// it must neither take the masks for the enables nor write anything, or the drives would stay
// masked when the deferred routine hands the enables back (both reads then wait for the port
// driver's time-out).
TEST_F(Interrupts, AnEdgeLatchedWhileTheDrivesAreMaskedLeavesTheEnablesSaved) {
    dev.set(0, 0x3C).set(4, 0x3C);  // both: data ready, data, result and attention enabled
    EXPECT_TRUE(KOVAInterrupt(&adapter));
    EXPECT_EQ(adapter.data_ready_pending[0], 1);
    dev.set(0, 0x04).set(4, 0x04);  // masked now: the data are still ready
    EXPECT_FALSE(KOVAInterrupt(&adapter));
    EXPECT_EQ(adapter.saved_irq_mask[0], 0x38);
    EXPECT_EQ(adapter.saved_irq_mask[1], 0x38);
    EXPECT_EQ(dev.writes(3), (std::vector<std::uint8_t>{0x00}));
    EXPECT_EQ(dev.writes(7), (std::vector<std::uint8_t>{0x00}));
    EXPECT_EQ(handed(PortCall::CallEnableInterrupts), (std::vector<void*>{(void*)KOVAGetData}));

    adapter.data_ready_pending[0] = 0;  // the deferred routine hands the enables back
    ReEnableAllKOVAInterrupts(&adapter);
    EXPECT_EQ(dev.writes(3).back(), 0x38);
    EXPECT_EQ(dev.writes(7).back(), 0x38);
}

TEST_F(Interrupts, DataBeforeResultAndDisabledEventsIgnored) {
    adapter.drive_count = 1;
    dev.set(0, 0x3E);  // data and result ready: data first
    EXPECT_TRUE(KOVAInterrupt(&adapter));
    EXPECT_EQ(adapter.data_ready_pending[0], 1);
    EXPECT_EQ(adapter.result_ready_pending[0], 0);
    adapter.data_ready_pending[0] = 0;
    dev.set(0, 0x1C);  // data ready pending but only attention and result enabled
    EXPECT_FALSE(KOVAInterrupt(&adapter));
    EXPECT_EQ(handed(PortCall::CallEnableInterrupts), (std::vector<void*>{(void*)KOVAGetData}));
}

// A completion on drive 0 gives drive 1 back the enables its outstanding read had.
TEST_F(Interrupts, CompletionReEnablesTheOtherDrivesRead) {
    adapter.saved_irq_mask[1] = 0x38;
    adapter.current_drive = 0;
    adapter.drive[0].irq_mask = IRQ_ATTENTION;
    unit[0].current_srb = &srb;
    cmd_operation_done(&adapter);
    EXPECT_EQ(srb.SrbStatus, SRB_STATUS_SUCCESS);
    EXPECT_EQ(unit[0].current_srb, nullptr);
    EXPECT_EQ(dev.writes(3), (std::vector<std::uint8_t>{0x08}));
    EXPECT_EQ(dev.writes(7), (std::vector<std::uint8_t>{0x38}));
    EXPECT_EQ(handed(PortCall::RequestComplete), (std::vector<void*>{&srb}));
}

// The good result arrives while a block is still to come: nothing completes until the data
// routine has the block, and then the request completes exactly once.
TEST_F(Interrupts, ResultBeforeTheLastBlockCompletesOnceFromTheDataRoutine) {
    adapter.drive_count = 1;
    std::vector<std::uint8_t> buffer(2 * 2048, 0xEE), block(2048);
    for (std::size_t i = 0; i < block.size(); ++i)
        block[i] = std::uint8_t(i * 7);
    srb.DataBuffer = buffer.data();
    srb.DataTransferLength = 2 * 2048;
    unit[0].current_srb = &srb;
    unit[0].data_ptr = buffer.data() + 2048;  // one block already moved
    unit[0].block_count = 1;
    unit[0].phase_done = 0;
    adapter.current_drive = 0;

    read_operation_done(&adapter);
    EXPECT_EQ(srb.SrbStatus, SRB_STATUS_SUCCESS);
    EXPECT_EQ(unit[0].current_srb, &srb);  // still outstanding
    EXPECT_EQ(unit[0].phase_done, 1);
    EXPECT_EQ(dev.writes(3), (std::vector<std::uint8_t>{IRQ_ATTENTION | IRQ_DATA_READY}));
    EXPECT_TRUE(handed(PortCall::RequestComplete).empty());

    dev.set(0, 0x64).reads(2, block);  // a block ready
    adapter.data_ready_pending[0] = 1;
    KOVAGetData(&adapter);
    EXPECT_EQ(std::vector<std::uint8_t>(buffer.begin() + 2048, buffer.end()), block);
    EXPECT_EQ(unit[0].current_srb, nullptr);
    EXPECT_EQ(unit[0].last_completer, KOVA_COMPLETER(KOVAGetData));
    EXPECT_EQ(handed(PortCall::RequestComplete), (std::vector<void*>{&srb}));
    EXPECT_EQ(adapter.saved_irq_mask[0], IRQ_ATTENTION);
    EXPECT_EQ(handed(PortCall::CallDisableInterrupts),
              (std::vector<void*>{(void*)ReEnableAllKOVAInterrupts}));
}

// Deferred data for a unit whose request is gone is not moved anywhere.
TEST_F(Interrupts, DataWithoutARequestIsNotStored) {
    adapter.drive_count = 1;
    std::vector<std::uint8_t> buffer(2048, 0xEE);
    unit[0].data_ptr = buffer.data();
    unit[0].block_count = 1;
    dev.set(0, 0x64).reads(2, std::vector<std::uint8_t>(2048, 0x11));
    adapter.data_ready_pending[0] = 1;
    KOVAGetData(&adapter);
    EXPECT_EQ(buffer, std::vector<std::uint8_t>(2048, 0xEE));
    EXPECT_EQ(dev.read_count(2), 0u);
    EXPECT_EQ(adapter.saved_irq_mask[0], IRQ_ATTENTION);
    EXPECT_EQ(handed(PortCall::CallDisableInterrupts),
              (std::vector<void*>{(void*)ReEnableAllKOVAInterrupts}));
}

}  // namespace
