// KOVAFindAdapter against the simulated bus: probing the candidate list, a named base, the
// port driver's own range, and the keywords' effects on the records and the configuration.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "devices/cdrom_drive.h"
#include "devices/isa_decoys.h"
#include "miniport/kova.h"
#include "platform/machine.h"
#include "platform/port_driver.h"

namespace {

using kova::devices::CdromDrive;
using kova::platform::kMillisecond;
using kova::platform::kSecond;
using kova::platform::Nanos;
using kova::platform::Port;

// A fixture that calls KOVAFindAdapter the way the port driver does. Tests put devices on the bus,
// optionally fill ranges_[0] or pass an argument string, call find(), and read the outcome from
// the adapter record, the configuration, again_ and took_. context_ carries the probe index from
// one call to the next.
class FindAdapter : public ::testing::Test {
  protected:
    FindAdapter() { reset(); }

    // A fresh adapter record and configuration, as the port driver makes for each call; the
    // context survives, as it does across one ScsiPortInitialize.
    void reset() {
        adapter_ = std::make_unique<ADAPTER_EXTENSION>();
        // A zero range means the port driver names no ports, which leaves the choice to BASE or to
        // probing. Tests that want a given range fill it in after reset().
        ranges_[0] = ACCESS_RANGE{};
        config_ = PORT_CONFIGURATION_INFORMATION{};
        config_.Length = sizeof config_;
        config_.AdapterInterfaceType = Isa;
        // Deliberately different from the miniport's default of 5, so a test can tell a level that
        // was kept from one that was replaced.
        config_.BusInterruptLevel = 11;
        config_.NumberOfAccessRanges = 1;
        // The configuration points into the fixture, so a range stored by the call can be read
        // back from ranges_[0].
        config_.AccessRanges = reinterpret_cast<ACCESS_RANGE(*)[]>(ranges_);
        // Neither TRUE nor FALSE: a check that again_ is false passes just when the call has
        // stored that value.
        again_ = 0x55;
    }

    ULONG find(const char* args = nullptr) {
        // The call takes a writable string, so it gets a copy, terminating NUL included, which is
        // compared with the original afterwards. Without args a null pointer is passed, which is a
        // different case from an empty string.
        std::vector<char> text;
        if (args)
            text.assign(args, args + std::string(args).size() + 1);
        const Nanos start = machine_.clock().now();
        ULONG status = KOVAFindAdapter(adapter_.get(), &context_, nullptr,
                                       args ? text.data() : nullptr, &config_, &again_);
        took_ = machine_.clock().now() - start;
        if (args) {
            EXPECT_EQ(std::string(text.data()), args) << "the string was modified";
        }
        return status;
    }

    void drive_at(Port port) {
        drives_.push_back(std::make_unique<CdromDrive>(machine_.bus(), machine_.irq(), port));
    }

    Port port_of(PUCHAR address) { return kova::platform::io_port(address); }
    ULONG range_start() const { return ranges_[0].RangeStart.u.LowPart; }
    std::size_t mappings() { return machine_.port_driver().mapping_count(); }

    // The settings that come out the same whether the adapter was probed for, named by BASE or
    // given by the port driver.
    void expect_port_configuration() {
        EXPECT_EQ(config_.NumberOfBuses, 1);
        EXPECT_EQ(config_.InitiatorBusId[0], 7);
        EXPECT_EQ(config_.InterruptMode, Latched);
        EXPECT_EQ(config_.MaximumTransferLength, 0xC000u);
        EXPECT_FALSE(config_.ScatterGather);
        EXPECT_FALSE(config_.Master);
    }

    kova::platform::Machine machine_;
    std::vector<std::unique_ptr<CdromDrive>> drives_;
    std::unique_ptr<ADAPTER_EXTENSION> adapter_;
    ACCESS_RANGE ranges_[1];
    PORT_CONFIGURATION_INFORMATION config_;
    ULONG context_ = 0;
    BOOLEAN again_ = 0;
    // How long the last find() took on the machine's clock. At about a second for each handshake,
    // it shows how many blocks were tried.
    Nanos took_ = 0;
};

// The context holds the index of the next candidate to try. 0x340, 0x230 and 0x330 are the first
// three of eight, so finding 0x230 leaves 2, finding 0x330 leaves 3, and five remain for the last
// call.
TEST_F(FindAdapter, ProbingReportsEachAdapterAndContinuesDownTheList) {
    // 0x340 holds a card that is not a drive; drives at 0x230, and 0x330 with a second at +4.
    kova::devices::FixedByteDevice decoy(machine_.bus(), 0x340, 4, 0xF3);
    drive_at(0x230);
    drive_at(0x330);
    drive_at(0x334);

    EXPECT_EQ(find(), SP_RETURN_FOUND);
    EXPECT_TRUE(again_);
    EXPECT_EQ(context_, 2u);
    EXPECT_EQ(range_start(), 0x230u);
    EXPECT_EQ(ranges_[0].RangeLength, 4u);
    EXPECT_FALSE(ranges_[0].RangeInMemory);
    EXPECT_EQ(adapter_->drive_count, 1);
    EXPECT_EQ(port_of(adapter_->io_base), 0x230);
    EXPECT_EQ(port_of(adapter_->drive_port[0]), 0x230);
    // The second port is filled in as base + 4 even though one drive was counted, so drive_count,
    // not this pointer, says whether a second drive exists.
    EXPECT_EQ(port_of(adapter_->drive_port[1]), 0x234);
    EXPECT_EQ(adapter_->current_drive, 0);
    EXPECT_EQ(config_.BusInterruptLevel, 5u);
    EXPECT_EQ(config_.BusInterruptVector, 5u);
    expect_port_configuration();
    // Three handshakes of a second each: the decoy, the drive, the empty block above it.
    EXPECT_GE(took_, 3 * kSecond);
    EXPECT_LT(took_, 3 * kSecond + 100 * kMillisecond);
    // The decoy got its byte back at +3.
    ASSERT_FALSE(decoy.writes().empty());
    EXPECT_EQ(decoy.writes().back(), std::make_pair(Port{0x343}, std::uint8_t{0xF3}));

    reset();
    EXPECT_EQ(find(), SP_RETURN_FOUND);
    EXPECT_TRUE(again_);
    EXPECT_EQ(context_, 3u);
    EXPECT_EQ(range_start(), 0x330u);
    EXPECT_EQ(ranges_[0].RangeLength, 8u);
    EXPECT_EQ(adapter_->drive_count, 2);
    EXPECT_EQ(port_of(adapter_->drive_port[1]), 0x334);
    // Two handshakes this time, at 0x330 and 0x334, and both are answered.
    EXPECT_LT(took_, 2 * kSecond + 100 * kMillisecond);

    // The five candidates left hold nothing: the list ends and the index starts over.
    reset();
    // Compared with the count before the call, not with zero, as the two adapters already found
    // may still hold their mappings.
    const std::size_t before = mappings();
    EXPECT_EQ(find(), SP_RETURN_NOT_FOUND);
    EXPECT_FALSE(again_);
    EXPECT_EQ(context_, 0u);
    EXPECT_EQ(mappings(), before) << "the last probe's mapping is released";
    EXPECT_GE(took_, 5 * kSecond);
}

// Eight candidates at one handshake each give the eight seconds. The latch keeps whatever is
// written to it, so a probe that failed to put back the byte at 0x253 would show.
TEST_F(FindAdapter, EmptyBusExhaustsTheListInAboutEightSeconds) {
    kova::devices::LatchDevice latches(machine_.bus(), 0x250, 4, 0x3C);
    EXPECT_EQ(find(), SP_RETURN_NOT_FOUND);
    EXPECT_FALSE(again_);
    EXPECT_EQ(context_, 0u);
    EXPECT_EQ(mappings(), 0u);
    EXPECT_GE(took_, 8 * kSecond);
    EXPECT_LT(took_, 8 * kSecond + 100 * kMillisecond);
    EXPECT_EQ(latches.value(0x253), 0x3C) << "the probe restores what it found at +3";
}

TEST_F(FindAdapter, NamedBaseIsTrustedWithoutAProbe) {
    drive_at(0x340);
    drive_at(0x344);
    // Taken after the drives are in place, so that the comparison covers the call alone.
    const auto accesses = machine_.bus().access_count();
    EXPECT_EQ(find("BASE = 340 DRIVES = 2"), SP_RETURN_FOUND);
    EXPECT_EQ(machine_.bus().access_count(), accesses) << "no register was touched";
    EXPECT_EQ(took_, 0u);
    EXPECT_FALSE(again_);
    // Both the length and the drive count follow from DRIVES: two blocks of four ports make 8.
    EXPECT_EQ(range_start(), 0x340u);
    EXPECT_EQ(ranges_[0].RangeLength, 8u);
    EXPECT_EQ(adapter_->drive_count, 2);
    EXPECT_EQ(port_of(adapter_->io_base), 0x340);
    EXPECT_EQ(port_of(adapter_->drive_port[0]), 0x340);
    EXPECT_EQ(port_of(adapter_->drive_port[1]), 0x344);
    // No keyword sets these, so they show the defaults: level 5, spin mode 2, adapter type 0 and
    // buffer offset 8.
    EXPECT_EQ(config_.BusInterruptLevel, 5u);
    EXPECT_EQ(adapter_->spin_mode, 2);
    EXPECT_EQ(adapter_->adapter_type, 0u);
    EXPECT_EQ(adapter_->drive[0].buffer_offset, 8);
    EXPECT_EQ(adapter_->drive[1].buffer_offset, 8);
    EXPECT_EQ(context_, 0u) << "the probe index is not used";
    expect_port_configuration();
}

TEST_F(FindAdapter, KeywordsTakeEffect) {
    struct Case {
        const char* args;
        ULONG level;
        ULONG range_start;
        ULONG length;
        USHORT spin;
        SHORT offset;
        ULONG type;
    };
    // Values out of range fall back to the default: DRIVES = 3 gives one drive, hence length 4,
    // and SPIN = 0 gives 2. A repeated IRQ keeps the last value. OFFSET is cut to 16 bits, so
    // 70000 becomes 70000 - 65536 = 4464.
    const Case cases[] = {
        {"  irq = 7 base = 300", 7, 0x300, 4, 2, 8, 0},
        {"DMA = 3 SPIN = 1 BASE = 300", 5, 0x300, 4, 1, 8, 0},
        {"DRIVES = 3 SPIN = 0 BASE = 300", 5, 0x300, 4, 2, 8, 0},
        {"BASE = 1e0", 5, 0x1E0, 4, 2, 8, 0},
        {"FOO = 12 IRQ = 9 BASE = 300", 9, 0x300, 4, 2, 8, 0},
        {"IRQ = 5 IRQ = 11 BASE = 300", 11, 0x300, 4, 2, 8, 0},
        {"IRQ=5 BASE=340", 5, 0x340, 4, 2, 8, 0},
        {"IRQ=12 BASE=340 DRIVES=2", 12, 0x340, 8, 2, 8, 0},
        {"OFFSET = 70000 BASE = 300", 5, 0x300, 4, 2, SHORT(70000 - 65536), 0},
        {"ADAPTER = 7 BASE = 300", 5, 0x300, 4, 2, 8, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        reset();
        // Leftovers of an earlier call must not survive: every call starts from the defaults.
        adapter_->spin_mode = 9;
        // If this count survived, the range would come out as 8 ports instead of the 4 most cases
        // expect.
        adapter_->drive_count = 2;
        adapter_->drive[1].buffer_offset = 99;
        EXPECT_EQ(find(c.args), SP_RETURN_FOUND);
        EXPECT_EQ(config_.BusInterruptLevel, c.level);
        EXPECT_EQ(config_.BusInterruptVector, c.level);
        EXPECT_EQ(range_start(), c.range_start);
        EXPECT_EQ(ranges_[0].RangeLength, c.length);
        EXPECT_EQ(adapter_->spin_mode, c.spin);
        EXPECT_EQ(adapter_->drive[0].buffer_offset, c.offset);
        // The offset goes into both drive records, including when one drive is configured.
        EXPECT_EQ(adapter_->drive[1].buffer_offset, c.offset);
        EXPECT_EQ(adapter_->adapter_type, c.type);
    }
}

// The hex parser stops at the 'x' and returns 0, and a base of 0 counts as none named. The drive
// is then found by probing at the first candidate, which leaves the context at 1.
TEST_F(FindAdapter, BaseWrittenWithHexPrefixFallsBackToProbing) {
    drive_at(0x340);
    EXPECT_EQ(find("BASE = 0x340"), SP_RETURN_FOUND);
    EXPECT_TRUE(again_) << "found by probing";
    EXPECT_EQ(context_, 1u);
    EXPECT_EQ(range_start(), 0x340u);
}

TEST_F(FindAdapter, NoStringAndEmptyStringProbe) {
    drive_at(0x340);
    for (const char* args : {static_cast<const char*>(nullptr), ""}) {
        reset();
        // reset() leaves the context alone. Without this the second pass would start after 0x340
        // and miss the drive.
        context_ = 0;
        EXPECT_EQ(find(args), SP_RETURN_FOUND);
        EXPECT_TRUE(again_);
        EXPECT_EQ(range_start(), 0x340u);
        EXPECT_EQ(config_.BusInterruptLevel, 5u);
    }
}

// The drive count is the range length divided by 4, held between 1 and 2: 16 / 4 = 4 becomes 2,
// and 2 / 4 = 0 becomes 1. It does not depend on what answers at 0x344, as length 8 gives two
// drives with nothing placed there.
TEST_F(FindAdapter, PortDriverRangeWithADrive) {
    drive_at(0x340);
    struct Case {
        ULONG length;
        UCHAR drives;
    };
    // Longer than two blocks: still the two drives the records hold; shorter than one: one.
    for (Case c : {Case{8, 2}, Case{4, 1}, Case{16, 2}, Case{2, 1}}) {
        SCOPED_TRACE(c.length);
        reset();
        ranges_[0].RangeStart.QuadPart = 0x340;
        ranges_[0].RangeLength = c.length;
        // Each of these keywords would leave a visible mark if it were applied. With a range from
        // the port driver, none of them is.
        EXPECT_EQ(find("IRQ = 9 SPIN = 1 OFFSET = 3 BASE = 300 ADAPTER = 4"), SP_RETURN_FOUND);
        EXPECT_FALSE(again_);
        EXPECT_EQ(adapter_->drive_count, c.drives);
        EXPECT_EQ(port_of(adapter_->drive_port[0]), 0x340);
        EXPECT_EQ(port_of(adapter_->drive_port[1]), 0x344);
        EXPECT_EQ(config_.BusInterruptLevel, 11u) << "the port driver's level stands";
        EXPECT_EQ(adapter_->spin_mode, 2);
        EXPECT_EQ(adapter_->adapter_type, 0u);
        EXPECT_EQ(adapter_->drive[0].buffer_offset, 8);
        EXPECT_EQ(adapter_->drive[1].buffer_offset, 8);
        EXPECT_EQ(range_start(), 0x340u);
        EXPECT_EQ(ranges_[0].RangeLength, c.length) << "the port driver's range is kept";
        expect_port_configuration();
    }
}

TEST_F(FindAdapter, PortDriverRangeWithoutADrive) {
    drive_at(0x230);  // a drive elsewhere is not looked for
    ranges_[0].RangeStart.QuadPart = 0x340;
    ranges_[0].RangeLength = 8;
    // BASE names the block where the drive really is, so finding nothing shows that the given
    // range rules out both the keyword and the candidate list.
    EXPECT_EQ(find("BASE = 230"), SP_RETURN_NOT_FOUND);
    EXPECT_FALSE(again_);
    EXPECT_EQ(mappings(), 0u);
    EXPECT_EQ(config_.BusInterruptLevel, 11u);
    EXPECT_LT(took_, 1 * kSecond + 100 * kMillisecond) << "one handshake, no probing";
}

// A mapping that fails is an error when probing or when BASE names the port, but a range given by
// the port driver reports not found instead.
TEST_F(FindAdapter, FailedMappings) {
    drive_at(0x340);
    machine_.fail_next_mappings(1);
    // Just one mapping is made to fail, so the error also shows that probing stops there and does
    // not go on to the next candidate.
    EXPECT_EQ(find(), SP_RETURN_ERROR);  // probing
    EXPECT_EQ(mappings(), 0u);

    reset();
    machine_.fail_next_mappings(1);
    EXPECT_EQ(find("BASE = 340"), SP_RETURN_ERROR);
    EXPECT_FALSE(again_);

    reset();
    ranges_[0].RangeStart.QuadPart = 0x340;
    ranges_[0].RangeLength = 4;
    machine_.fail_next_mappings(1);
    EXPECT_EQ(find(), SP_RETURN_NOT_FOUND);
    EXPECT_FALSE(again_);
    EXPECT_EQ(mappings(), 0u);
    EXPECT_NO_THROW(machine_.expect_no_faults());
}

TEST_F(FindAdapter, BaseBeyondTheIoSpaceIsRefused) {
    // FFFC + 4 and FFF8 + 2 * 4 both reach 0x10000 and are refused. 10340 cut to 16 bits would be
    // 0x340, an ordinary port, so it has to be refused before any such cut.
    for (const char* args : {"BASE = FFFC", "BASE = FFF8 DRIVES = 2", "BASE = 10340"}) {
        SCOPED_TRACE(args);
        reset();
        const auto accesses = machine_.bus().access_count();
        EXPECT_EQ(find(args), SP_RETURN_BAD_CONFIG);
        EXPECT_FALSE(again_);
        EXPECT_EQ(mappings(), 0u);
        EXPECT_EQ(machine_.bus().access_count(), accesses);
    }
    reset();
    // One block from FFF8 ends at FFFC, below the limit, so the same base that failed with two
    // drives is accepted with one.
    EXPECT_EQ(find("BASE = FFF8"), SP_RETURN_FOUND) << "the highest block that fits";
}

// A sound card named with a level it has no line for is a bad configuration, refused before
// anything is mapped or the card is read (the board's own set-up would find the same later,
// after reading its signature, and call it an error).
TEST_F(FindAdapter, ASoundCardLevelWithoutALineIsRefusedUntouched) {
    // The levels are checked against the named card's own lines. Levels 4 and 14, refused here for
    // type 3, are ones the Media Vision routine accepts, and 9, refused for type 4, is one the
    // Echo Speech routine accepts. The bases suit their cards, which leaves the level as the
    // reason for refusal.
    for (const char* args : {"ADAPTER = 3 BASE = 340 IRQ = 4", "ADAPTER = 3 BASE = 340 IRQ = 14",
                             "ADAPTER = 4 BASE = 388 IRQ = 9"}) {
        SCOPED_TRACE(args);
        reset();
        const auto accesses = machine_.bus().access_count();
        EXPECT_EQ(find(args), SP_RETURN_BAD_CONFIG);
        EXPECT_FALSE(again_);
        EXPECT_EQ(mappings(), 0u);
        EXPECT_EQ(machine_.bus().access_count(), accesses);
    }
}

}  // namespace
