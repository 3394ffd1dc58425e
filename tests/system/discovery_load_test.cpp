// The driver loaded the way NT loads it (DriverEntry, ScsiPortInitialize, KOVAFindAdapter while
// Again) on machines laid out in each way discovery knows, and then serving requests.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "devices/cdrom_drive.h"
#include "devices/echo_speech_board.h"
#include "devices/isa_decoys.h"
#include "devices/media_vision_board.h"
#include "devices/synthetic_disc.h"
#include "miniport/kova.h"
#include "platform/machine.h"
#include "platform/port_driver.h"

namespace {

using kova::devices::CdromDrive;
using kova::platform::BusAccess;
using kova::platform::kSecond;
using kova::platform::Port;

// Seeds the discs made in drive_at and the expected bytes in expect_read; the two must agree or
// the data comparison fails.
constexpr std::uint32_t kSeed = 7;

kova::platform::PortConfig with_args(const char* args) {
    kova::platform::PortConfig config;
    config.argument_string = args;
    return config;
}

// The range and the argument string can both be set, so a test can make them disagree and see
// which one the driver follows.
kova::platform::PortConfig with_range(std::uint32_t start, std::uint32_t length,
                                      const char* args = "") {
    kova::platform::PortConfig config = with_args(args);
    config.range_start = start;
    config.range_length = length;
    return config;
}

// Order matters in a test: make_machine first, then the drives and boards on its bus, then load,
// because discovery runs inside load and sees just what is there by then. expect_read comes last
// and needs an adapter that was found.
class Load : public ::testing::Test {
  protected:
    void make_machine(kova::platform::PortConfig config) {
        // The old machine goes first: only one is active at a time.
        drives_.clear();
        // Without this reset the assignment below would build the new machine while the old one
        // still exists, since make_unique runs before the old object is destroyed.
        machine_.reset();
        machine_ = std::make_unique<kova::platform::Machine>(std::move(config));
    }

    // The drives are held by pointer, so a returned reference stays valid when more drives are
    // added, until the next make_machine. The disc has 2000 blocks, so 1999 is the last one a test
    // can read.
    CdromDrive& drive_at(Port port) {
        drives_.push_back(std::make_unique<CdromDrive>(machine_->bus(), machine_->irq(), port));
        drives_.back()->insert(kova::devices::SyntheticDiscBuilder()
                                   .data_track(2000, kova::devices::TrackMode::Mode1, kSeed)
                                   .build());
        return *drives_.back();
    }

    NTSTATUS load() {
        machine_->run_for(3 * kSecond);  // let the discs settle, as after power-on
        return machine_->load(DriverEntry);
    }

    // The index follows the order in which the adapters were found and must be below
    // adapter_count. The extension belongs to the machine and goes away with it.
    ADAPTER_EXTENSION* adapter(std::size_t index = 0) {
        return static_cast<ADAPTER_EXTENSION*>(machine_->device_extension(index));
    }

    // READ(10) of one block, checked against the disc's content. A TEST UNIT READY first
    // takes the unit attention of the disc inserted at power-on, as a class driver's would.
    void expect_read(std::size_t adapter, std::uint8_t target, std::uint32_t lba) {
        kova::platform::ScsiRequest ready;
        ready.target = target;
        ready.cdb = {0, 0, 0, 0, 0, 0};
        ready.timeout_seconds = 30;
        // Up to three tries, ending at the first success. The outcome is not checked here: a unit
        // that stays not ready shows up as a failure of the read below.
        for (int i = 0; i < 3 && !machine_->execute(ready, adapter).ok(); ++i) {
        }
        kova::platform::ScsiRequest r;
        r.target = target;
        // Just the low 16 bits of the block number are sent, so lba must stay below 65536. Block
        // 1999 is 0x07CF and goes out as 0x07, 0xCF in bytes 4 and 5; byte 8 asks for one block.
        r.cdb = {0x28, 0, 0, 0, std::uint8_t(lba >> 8), std::uint8_t(lba), 0, 0, 1, 0};
        r.direction = kova::platform::DataDirection::In;
        r.length = 2048;
        r.timeout_seconds = 30;
        kova::platform::ScsiResult result = machine_->execute(r, adapter);
        // A failed ASSERT leaves this helper but not the calling test, which goes on to its next
        // check.
        ASSERT_TRUE(result.completed);
        ASSERT_TRUE(result.ok()) << "status " << int(result.status()) << " sense key "
                                 << int(result.sense_key());
        std::vector<std::uint8_t> expected(2048);
        kova::devices::synthetic_user_data(kSeed, static_cast<std::int32_t>(lba), expected.data(),
                                           expected.size());
        EXPECT_EQ(result.data, expected);
    }

    // Declared before drives_ so that it is destroyed after them: the drives are built on this
    // machine's bus and interrupt lines.
    std::unique_ptr<kova::platform::Machine> machine_;
    std::vector<std::unique_ptr<CdromDrive>> drives_;
};

// With no arguments the driver probes by itself. The drive at 0x230 makes one adapter; those at
// 0x330 and 0x334, four ports apart, make a single adapter with two drives. The decoy at 0x340
// must not become a third.
TEST_F(Load, ProbingFindsEveryAdapterOnTheList) {
    make_machine({});
    kova::devices::FixedByteDevice decoy(machine_->bus(), 0x340, 4, 0xF3);
    drive_at(0x230);
    drive_at(0x330);
    drive_at(0x334);

    EXPECT_EQ(load(), 0);
    ASSERT_EQ(machine_->adapter_count(), 2u);
    // Two calls that yield an adapter and a further one that finds nothing more and ends the
    // search.
    EXPECT_EQ(machine_->port_driver().find_adapter_calls(), 3u);
    EXPECT_EQ(adapter(0)->drive_count, 1);
    EXPECT_EQ(kova::platform::io_port(adapter(0)->drive_port[0]), 0x230);
    EXPECT_EQ(adapter(1)->drive_count, 2);
    EXPECT_EQ(kova::platform::io_port(adapter(1)->drive_port[1]), 0x334);

    expect_read(0, 0, 16);
    expect_read(1, 0, 100);
    expect_read(1, 1, 1999);
    EXPECT_NO_THROW(machine_->expect_no_faults());
}

// The base is read as hexadecimal and the second drive is expected four ports above it. A named
// base ends the search after one call, unlike probing. Target 1 is read before target 0 to show
// that the order of use does not matter.
TEST_F(Load, NamedBaseWithTwoDrives) {
    make_machine(with_args("BASE = 340 DRIVES = 2"));
    drive_at(0x340);
    drive_at(0x344);
    EXPECT_EQ(load(), 0);
    ASSERT_EQ(machine_->adapter_count(), 1u);
    EXPECT_EQ(machine_->port_driver().find_adapter_calls(), 1u);
    expect_read(0, 1, 5);
    expect_read(0, 0, 6);
    EXPECT_NO_THROW(machine_->expect_no_faults());
}

// No blanks around the equals signs, and BASE is not the first keyword; the drive must still be
// found at 0x230.
TEST_F(Load, JoinedKeywordsAreRead) {
    make_machine(with_args("IRQ=5 BASE=230"));
    drive_at(0x230);
    EXPECT_EQ(load(), 0);
    ASSERT_EQ(machine_->adapter_count(), 1u);
    EXPECT_EQ(kova::platform::io_port(adapter()->drive_port[0]), 0x230);
    expect_read(0, 0, 0);
}

// The range given by the port driver wins over the argument string: BASE names 0x230, where
// nothing answers, and the adapter is still found at 0x340.
TEST_F(Load, PortDriverRange) {
    kova::platform::PortConfig config = with_range(0x340, 4, "BASE = 230");
    config.interrupt_level = 9;
    make_machine(config);
    drive_at(0x340);
    EXPECT_EQ(load(), 0);
    ASSERT_EQ(machine_->adapter_count(), 1u);
    EXPECT_EQ(kova::platform::io_port(adapter()->drive_port[0]), 0x340);
    expect_read(0, 0, 1);
    EXPECT_NO_THROW(machine_->expect_no_faults());
}

TEST_F(Load, NothingFoundIsReportedAsAFailedLoad) {
    // First a search without arguments on an empty machine, then a given range with no drive
    // behind it.
    for (kova::platform::PortConfig config : {kova::platform::PortConfig{}, with_range(0x340, 8)}) {
        make_machine(config);
        // The port driver answers "no such device": the entry returns it as it is, so that NT
        // logs the failure and unloads the driver.
        EXPECT_EQ(std::uint32_t(load()), 0xC00000C0u);
        EXPECT_EQ(machine_->adapter_count(), 0u);
        // Ports mapped while looking must be unmapped again when nothing is found.
        EXPECT_EQ(machine_->port_driver().mapping_count(), 0u);
        EXPECT_NO_THROW(machine_->expect_no_faults());
    }
}

TEST_F(Load, EchoSpeechBoardIsProgrammedAndServes) {
    make_machine(with_args("ADAPTER = 3 BASE = 340 IRQ = 10"));
    kova::devices::EchoSpeechBoard board(machine_->bus());
    board.host(drive_at(0x340));
    EXPECT_EQ(load(), 0);
    ASSERT_EQ(machine_->adapter_count(), 1u);
    // The word is 0x3428: the base 0x340 shifted left by four bits, 0x3400, plus 0x28. The board's
    // own view of its port and interrupt level is checked next.
    EXPECT_EQ(board.config_word(), std::uint16_t{0x3400 + 0x28});
    EXPECT_EQ(board.interface_port(), Port{0x340});
    EXPECT_EQ(board.interrupt_level(), 10u);
    expect_read(0, 0, 16);
    EXPECT_NO_THROW(machine_->expect_no_faults());
}

// The drives do not sit at the named base but 0x1C00 above it: 0x388 + 0x1C00 = 0x1F88, and the
// second one four ports further at 0x1F8C.
TEST_F(Load, MediaVisionBoardIsWokenProgrammedAndServes) {
    make_machine(with_args("ADAPTER = 4 BASE = 388 DRIVES = 2"));
    kova::devices::MediaVisionBoard board(machine_->bus());
    board.host(drive_at(0x1F88));
    board.host(drive_at(0x1F8C));
    EXPECT_EQ(load(), 0);
    ASSERT_EQ(machine_->adapter_count(), 1u);
    EXPECT_EQ(board.base(), Port{0x388});
    // The arguments name no IRQ, so this is the driver's own choice: 4 in the upper half of the
    // register, which the board takes as level 5.
    EXPECT_EQ(board.interrupt_select() >> 4, 4);
    EXPECT_EQ(board.interrupt_level(), 5u);
    EXPECT_EQ(kova::platform::io_port(adapter()->drive_port[0]), 0x388 + 0x1C00);
    EXPECT_EQ(kova::platform::io_port(adapter()->drive_port[1]), 0x388 + 0x1C04);
    expect_read(0, 0, 16);
    expect_read(0, 1, 17);
    EXPECT_NO_THROW(machine_->expect_no_faults());
}

// A base or IRQ the card type does not accept must be refused before a port is written. The case
// with acceptable values has to write in order to wake the board, so there the write count is left
// unchecked.
TEST_F(Load, SoundCardFailuresReleaseTheMapping) {
    struct Case {
        const char* args;
        bool writes_allowed;
    };
    for (Case c :
         {Case{"ADAPTER = 4 BASE = 38A", false}, Case{"ADAPTER = 4 BASE = 388 IRQ = 9", false},
          Case{"ADAPTER = 4 BASE = 388", true},  // no board answers the wake-up
          Case{"ADAPTER = 3 BASE = 340 IRQ = 15", false}}) {
        SCOPED_TRACE(c.args);
        make_machine(with_args(c.args));
        kova::devices::EchoSpeechBoard echo(machine_->bus());
        std::size_t writes = 0;
        // Attached before load so that the writes of discovery are counted; the comparison adds
        // one for a write of either width and nothing for a read.
        machine_->bus().add_observer([&](const BusAccess& a) {
            writes += a.kind == BusAccess::Write8 || a.kind == BusAccess::Write16;
        });
        EXPECT_EQ(std::uint32_t(load()), 0xC00000C0u);  // no such device, as it is
        EXPECT_EQ(machine_->adapter_count(), 0u);
        EXPECT_EQ(machine_->port_driver().mapping_count(), 0u);
        if (!c.writes_allowed) {
            EXPECT_EQ(writes, 0u);
        }
        // An Echo Speech board is present in each case and must stay unprogrammed, even by the
        // wake-up writes meant for the other card.
        EXPECT_FALSE(echo.config_word().has_value());
        EXPECT_NO_THROW(machine_->expect_no_faults());
    }
}

}  // namespace
