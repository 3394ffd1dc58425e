// Register block, result batches, probe handshake, reset attention, configuration and
// parameters, bad input, two drives on one interrupt line.
#include <gtest/gtest.h>

#include "devices/synthetic_disc.h"
#include "tests/devices/drive_bench.h"
#include "tests/support/discs.h"

namespace kova::devices::testing {
namespace {

using test::data_disc;

// A reset leaves events pending, so the loop first acknowledges them. After that the FIFO register
// has to show the empty state and then react to parameter bytes, as probe() in the C test also
// expects.
TEST(DriveRegisters, ProbeHandshakeSeesTheFifoValues) {
    DriveBench b;
    b.out(reg::kControl, reg::kReset);
    b.clock.advance(1 * kSecond);
    // Each pass handles one event at most, attention first, then result, then data. Passes that
    // find nothing pending do nothing, so seven is an upper bound.
    for (int pass = 0; pass < 7; ++pass) {
        std::uint8_t s = b.status();
        if (s & reg::kAttention) {
            b.in(reg::kResult);
            b.out(reg::kControl, 0x01);
        } else if (s & reg::kResultReady) {
            b.in(reg::kResult);
            b.in(reg::kResult);
            b.out(reg::kControl, 0x02);
        } else if (s & reg::kDataReady) {
            b.out(reg::kControl, 0x04);
        }
    }
    // From 0xF3 the first parameter byte clears bit 1, giving 0xF1. Bit 2 may be set as well,
    // which is why 0xF5 is accepted too.
    EXPECT_EQ(b.fifo(), 0xF3);
    b.out(reg::kParam, 0x55);
    std::uint8_t one = b.fifo();
    EXPECT_TRUE(one == 0xF1 || one == 0xF5) << int(one);
    // With the byte written above these make ten, and the tenth also clears bit 0: 0xF1 becomes
    // 0xF0, or 0xF5 becomes 0xF4.
    for (int i = 0; i < 9; ++i)
        b.out(reg::kParam, 0x55);
    std::uint8_t ten = b.fifo();
    EXPECT_TRUE(ten == 0xF0 || ten == 0xF4) << int(ten);
}

TEST(DriveRegisters, StatusEchoesEnablesAndInterruptFollowsEnabledEvents) {
    DriveBench b;
    b.drive->insert(data_disc(3000, 1));
    b.idle(2 * kSecond);
    b.out(reg::kControl, reg::kReset);
    b.clock.advance(1 * kSecond);
    // The reset's attention is pending: line low while attention is masked.
    EXPECT_EQ(b.status() & 0x39, 0x01);
    EXPECT_FALSE(b.irq.level());
    b.set_enables(reg::kIrqResult | reg::kIrqData);
    EXPECT_EQ(b.status() & 0x38, 0x30);
    EXPECT_FALSE(b.irq.level());
    // Edges are compared with this snapshot, so rises from before this point do not count. Two
    // follow: one on enabling the attention, one on enabling it again after the mask.
    auto edges = b.irq.rising_edges();
    b.set_enables(reg::kIrqAttention);
    EXPECT_TRUE(b.irq.level());
    // Masking and re-enabling gives a fresh edge for the same event.
    b.set_enables(0);
    EXPECT_FALSE(b.irq.level());
    b.set_enables(reg::kIrqAttention);
    EXPECT_EQ(b.irq.rising_edges(), edges + 2);
    b.take_attentions();
    EXPECT_FALSE(b.irq.level());
    // A result raises the line through its own enable.
    b.set_enables(reg::kIrqAttention | reg::kIrqResult);
    b.send(op::kMechStatus);
    EXPECT_TRUE(b.wait(reg::kResultReady, reg::kResultReady));
    EXPECT_TRUE(b.irq.level());
    EXPECT_TRUE(b.read_result().ok());
    EXPECT_FALSE(b.irq.level());
}

TEST(DriveRegisters, ResetEndsWithAnAttentionWithAndWithoutADisc) {
    DriveBench empty;
    EXPECT_EQ(empty.reset(), std::vector<std::uint8_t>{0x29});
    DriveBench loaded;
    loaded.drive->insert(data_disc(3000, 1));
    // Gives the inserted disc time to be in place before the reset. The code that ends the reset
    // depends on it: 0x80 with a disc, 0x29 without.
    loaded.idle(2 * kSecond);
    EXPECT_EQ(loaded.reset(), std::vector<std::uint8_t>{0x80});
    // Busy while the reset runs.
    loaded.out(reg::kControl, reg::kReset);
    EXPECT_TRUE(loaded.status() & reg::kBusy);
}

// A disc type 0x20 disc with 45 tracks has a plain TOC of 258 data bytes (the header entries,
// two mode-5 entries and 45 track entries).
TEST(DriveRegisters, LongResultComesInBatchesOfTen) {
    SyntheticDiscBuilder builder;
    for (int i = 0; i < 45; ++i)
        builder.data_track(300, TrackMode::Mode1, 1);
    builder.disc_type(0x20);
    DriveBench b;
    b.load(builder.build());
    Result r = b.command(op::kRequestToc);
    ASSERT_TRUE(r.ok());
    // The low four bits of the status and the code byte together hold the data length: 0x01 and
    // 0x02 give 0x102, which is 258.
    EXPECT_EQ(r.status, 0x01);
    EXPECT_EQ(r.code, 0x02);
    EXPECT_EQ(r.data.size(), 258u);
    // The first batch of ten holds status, code and 8 data bytes. The other 250 bytes need 25
    // batches of ten, which makes 26.
    EXPECT_EQ(r.batches, 26);
}

TEST(DriveRegisters, NoMoreThanTheBatchIsReadableBeforeItsRelease) {
    // Ten tracks make the table far longer than one batch, so a second batch has to follow the
    // first.
    SyntheticDiscBuilder builder;
    for (int i = 0; i < 10; ++i)
        builder.data_track(300);
    DriveBench b;
    b.load(builder.build());
    b.send(op::kRequestToc);
    ASSERT_TRUE(b.wait(reg::kResultReady, reg::kResultReady));
    EXPECT_EQ(b.fifo() & 0x04, 0) << "nothing readable before CTL_CLEAR_RESULT";
    // Clearing the result flag also releases the batch: only now does bit 2 of the FIFO register
    // show bytes to read.
    b.control(reg::kClearResult);
    EXPECT_EQ(b.status() & reg::kResultReady, 0);
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(b.fifo() & 0x04, 0x04);
        b.in(reg::kResult);
    }
    // The next batch is announced once this one has been read.
    EXPECT_EQ(b.fifo() & 0x04, 0);
    EXPECT_TRUE(b.status() & reg::kResultReady);
}

TEST(DriveRegisters, ConfigurationCarriesTheConfiguredIdentity) {
    DriveConfig c;
    c.vendor = "ACME";
    c.product = "CD-ROM X2";
    c.revision = "2.10";
    c.capability = 0x04;
    DriveBench b(c);
    b.reset();
    Result r = b.command(op::kRequestConfig);
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r.data.size(), 34u);
    // The identity strings are fixed fields padded with spaces: 8 bytes of vendor, 16 of product
    // and 4 of revision. The capability is the last of the 34 bytes.
    EXPECT_EQ(std::string(r.data.begin(), r.data.begin() + 8), "ACME    ");
    EXPECT_EQ(std::string(r.data.begin() + 8, r.data.begin() + 24), "CD-ROM X2       ");
    EXPECT_EQ(std::string(r.data.begin() + 24, r.data.begin() + 28), "2.10");
    EXPECT_EQ(r.data[33], 0x04);
}

TEST(DriveRegisters, ParametersRoundTripAndResetToDefaults) {
    DriveBench b;
    b.reset();
    // Parameter 4 takes two bytes and the others one. Each value differs from its default, so a
    // reset that left one alone would show.
    struct Case {
        std::uint8_t id;
        std::vector<std::uint8_t> value, after_reset;
    };
    const Case cases[] = {
        {0, {0x05}, {0x0C}},
        {1, {0x01}, {0x00}},
        {2, {0x08}, {0x00}},
        {3, {0x06}, {0x09}},
        {4, {0x80, 0x40}, {0xFF, 0xFF}},
        {5, {0x05}, {0x03}},
        {6, {0x0B}, {0x00}},
    };
    for (const Case& c : cases) {
        b.set_parameter(c.id, c.value);
        Result r = b.command(op::kRequestParameter, {c.id});
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r.data, c.value) << "parameter " << int(c.id);
    }
    b.reset();
    // The values set in the loop above have all stayed in force until now, so this one reset has
    // to restore every parameter.
    for (const Case& c : cases)
        EXPECT_EQ(b.command(op::kRequestParameter, {c.id}).data, c.after_reset) << int(c.id);
}

TEST(DriveRegisters, BadInputGetsAnErrorResult) {
    DriveBench b;
    b.reset();
    struct Case {
        const char* what;
        std::uint8_t opcode;
        std::vector<std::uint8_t> params;
        std::uint8_t code;
    };
    // No disc is ever inserted here. Code 0x10 answers an unknown opcode, 0x11 wrong parameters
    // and 0x21 a command that needs a disc. The row of eleven bytes has one more than the ten the
    // handshake test writes.
    const Case cases[] = {
        {"unknown opcode", 0x77, {}, 0x10},
        {"eleven parameter bytes", op::kMechStatus, std::vector<std::uint8_t>(11, 0), 0x11},
        {"parameters on a command without", op::kRequestConfig, {1}, 0x11},
        {"unknown parameter id", op::kSetParameter, {7, 0}, 0x11},
        {"volume with one value", op::kSetParameter, {4, 0}, 0x11},
        {"inactivity out of range", op::kSetParameter, {6, 0x10}, 0x11},
        {"request unknown parameter", op::kRequestParameter, {9}, 0x11},
        {"read without a disc", op::kRead, {0, 2, 0, 0, 0, 1}, 0x21},
        {"spin up without a disc", op::kSpinUp, {}, 0x21},
        {"toc without a disc", op::kRequestToc, {}, 0x21},
    };
    for (const Case& c : cases) {
        Result r = b.command(c.opcode, c.params);
        EXPECT_TRUE(r.failed_with(c.code))
            << c.what << ": status " << int(r.status) << " code " << int(r.code);
    }
    // The drive still answers normally afterwards.
    EXPECT_TRUE(b.command(op::kMechStatus).ok());
}

TEST(DriveRegisters, CommandWhileBusyIsIgnored) {
    DriveBench b;
    b.reset();
    b.control(reg::kPreCommand);
    b.out(reg::kCommand, op::kMechStatus);
    ASSERT_TRUE(b.status() & reg::kBusy);
    b.out(reg::kCommand, 0x77);  // not latched
    Result r = b.read_result();
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.data.size(), 4u);
    // Had 0x77 been latched, its error result would have time to appear here. The four data bytes
    // above show that the answer belongs to the first command.
    b.clock.advance(10 * kMillisecond);
    EXPECT_EQ(b.status() & reg::kResultReady, 0);
}

TEST(DriveRegisters, TwoDrivesShareOneInterruptLine) {
    platform::Clock clock;
    platform::IoBus bus(clock);
    platform::InterruptLine irq;
    // Drive 0 has its registers from 0x340 and drive 1 from 0x344. In each block offset 1 is the
    // result port and offset 3 the control port.
    CdromDrive d0(bus, irq, 0x340);
    CdromDrive d1(bus, irq, 0x344);
    d1.insert(data_disc(3000, 1));
    clock.advance(2 * kSecond);
    bus.write8(0x343, 0x80);
    bus.write8(0x347, 0x80);
    clock.advance(1 * kSecond);
    bus.write8(0x343, 0x08);
    EXPECT_TRUE(irq.level());
    bus.write8(0x347, 0x08);
    // Drive 0 reports no disc, drive 1 a medium change, each at its own ports.
    EXPECT_EQ(bus.read8(0x341), 0x29);
    EXPECT_EQ(bus.read8(0x345), 0x80);
    // 0x09 acknowledges the attention (0x01) and keeps its enable (0x08). Writing 0x01 alone would
    // also mask the drive, and the line would then fall for the wrong reason.
    bus.write8(0x343, 0x09);
    EXPECT_TRUE(irq.level()) << "drive 1 still holds the line";
    bus.write8(0x347, 0x09);
    EXPECT_FALSE(irq.level());
}

}  // namespace
}  // namespace kova::devices::testing
