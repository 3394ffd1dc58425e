// The sound-card routines against the Echo Speech and Media Vision board models: what they
// write, what they refuse before writing anything, and the board left programmed.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "devices/cdrom_drive.h"
#include "devices/echo_speech_board.h"
#include "devices/isa_decoys.h"
#include "devices/media_vision_board.h"
#include "miniport/kova.h"
#include "platform/machine.h"

namespace {

using kova::devices::EchoSpeechBoard;
using kova::devices::MediaVisionBoard;
using kova::platform::BusAccess;
using kova::platform::Port;

// A fixture that builds the sound-card set-up calls and records what they do to the bus. Tests
// place the board model they need on machine_'s bus, call echo() or media_vision(), and then check
// both the model's state and the recorded accesses, so a refusal can be shown to have happened
// before any write, or before any access at all.
class Boards : public ::testing::Test {
  protected:
    // The observer is registered in the constructor body, when accesses_, declared last, has
    // already been built.
    Boards() {
        machine_.bus().add_observer([this](const BusAccess& a) { accesses_.push_back(a); });
    }

    PUCHAR mapped() { return kova::platform::io_pointer(0); }

    // The level travels in the configuration, while the port goes in twice, as a number and as the
    // mapped address in io_base.
    BOOLEAN echo(ULONG port, ULONG level) {
        config_.BusInterruptLevel = level;
        adapter_.io_base = mapped() + port;
        return init_echo_speech_board(&adapter_, mapped(), port, &config_);
    }
    BOOLEAN media_vision(ULONG port, ULONG level) {
        config_.BusInterruptLevel = level;
        adapter_.io_base = mapped() + port;
        return init_media_vision_board(&adapter_, mapped(), port, &config_);
    }

    // Reads are dropped, because a set-up that refuses a board may still have read its signature.
    // The result is a copy, so clearing accesses_ afterwards does not change it.
    std::vector<BusAccess> writes() const {
        std::vector<BusAccess> out;
        for (const BusAccess& a : accesses_)
            if (a.kind == BusAccess::Write8 || a.kind == BusAccess::Write16)
                out.push_back(a);
        return out;
    }
    bool touched(Port port) const {
        for (const BusAccess& a : accesses_)
            if (a.port == port)
                return true;
        return false;
    }

    kova::platform::Machine machine_;
    ADAPTER_EXTENSION adapter_{};
    PORT_CONFIGURATION_INFORMATION config_{};
    std::vector<BusAccess> accesses_;
};

// The word is the port times 16 plus an interrupt code in bits 3 to 5. For 0x340 the port part is
// 0x3400, and levels 3, 5, 7, 9, 10, 11 and 12 take codes 1 to 7 in that order, so level 10 has
// code 5 and adds 5 << 3 = 0x28.
TEST_F(Boards, EchoSpeechConfigurationWordCarriesPortAndInterrupt) {
    struct Case {
        ULONG level;
        USHORT word;
        unsigned board_level;
    };
    const Case cases[] = {
        {5, 0x3400 + 0x10, 5},   {10, 0x3400 + 0x28, 10}, {3, 0x3400 + 0x08, 3},
        {12, 0x3400 + 0x38, 12}, {7, 0x3400 + 0x18, 7},   {9, 0x3400 + 0x20, 9},
        {11, 0x3400 + 0x30, 11},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level);
        EchoSpeechBoard board(machine_.bus());
        // The record grows over the whole test, so without this the single-write check below would
        // also count the words of earlier passes.
        accesses_.clear();
        EXPECT_TRUE(echo(0x340, c.level));
        ASSERT_EQ(writes().size(), 1u);
        EXPECT_EQ(writes()[0].kind, BusAccess::Write16);
        // The word goes to the signature address plus 0x12: 0x224 + 0x12 = 0x236 here, and 0x244 +
        // 0x12 = 0x256 for a board at the second address.
        EXPECT_EQ(writes()[0].port, 0x236);
        EXPECT_EQ(writes()[0].value, c.word);
        EXPECT_EQ(board.interface_port(), Port{0x340});
        EXPECT_EQ(board.interrupt_level(), c.board_level);
        EXPECT_FALSE(touched(0x244));
    }
}

// Each block's board leaves the bus at its closing brace, which is why the last check can run
// against an empty bus.
TEST_F(Boards, EchoSpeechSignatureAtEitherAddress) {
    {
        EchoSpeechBoard board(machine_.bus(), EchoSpeechBoard::kPrimarySignaturePort, 0x00);
        accesses_.clear();
        EXPECT_FALSE(echo(0x340, 5)) << "signature 0x4500: a low byte of 0 is no board";
        EXPECT_FALSE(touched(0x244)) << "0x244 is tried only without 'E' at 0x224";
        EXPECT_TRUE(writes().empty());
    }
    {
        EchoSpeechBoard board(machine_.bus(), EchoSpeechBoard::kSecondarySignaturePort, 0x02);
        accesses_.clear();
        EXPECT_TRUE(echo(0x340, 5));
        ASSERT_EQ(writes().size(), 1u);
        EXPECT_EQ(writes()[0].port, 0x256);
        EXPECT_EQ(board.interface_port(), Port{0x340});
    }
    accesses_.clear();
    EXPECT_FALSE(echo(0x340, 5)) << "no board at all";
    EXPECT_TRUE(writes().empty());
}

// A port the word cannot hold, and a level the board has no line for (it would be programmed
// with no interrupt at all, and every request that waits for the drive would time out).
TEST_F(Boards, EchoSpeechRefusesWhatTheWordCannotHold) {
    EchoSpeechBoard board(machine_.bus());
    // The two bad ports fail in different ways. 0x342 times 16 is 0x3420, whose 0x20 would land in
    // the interrupt bits and read as level 9's code, and 0x1000 times 16 is 0x10000, which does
    // not fit in 16 bits.
    for (auto [port, level] : {std::pair{0x340ul, 15ul},
                               {0x340ul, 200ul},
                               {0x342ul, 5ul},
                               {0x1000ul, 5ul},
                               {0x340ul, 0ul},
                               {0x340ul, 2ul},
                               {0x340ul, 4ul},
                               {0x340ul, 6ul},
                               {0x340ul, 8ul},
                               {0x340ul, 13ul},
                               {0x340ul, 14ul}}) {
        SCOPED_TRACE(port);
        accesses_.clear();
        EXPECT_FALSE(echo(port, level));
        EXPECT_TRUE(writes().empty());
    }
    // One board serves the whole loop, so an empty word here covers all the refusals at once.
    EXPECT_FALSE(board.config_word().has_value());
}

// The accepted ports run from 0x240 to 0x3C0 in steps of four. The base reaches the board as one
// byte holding port / 4, so the remainder of 0x389 or 0x38A would be lost on the way.
TEST_F(Boards, MediaVisionAddressRange) {
    for (ULONG port : {0x240ul, 0x388ul, 0x3C0ul})
        EXPECT_TRUE(mv_address_valid(port)) << port;
    for (ULONG port : {0x23Cul, 0x38Aul, 0x389ul, 0x3C4ul, 0ul}) {
        EXPECT_FALSE(mv_address_valid(port)) << port;
        accesses_.clear();
        EXPECT_FALSE(media_vision(port, 5));
        EXPECT_TRUE(accesses_.empty()) << "refused before the bus is touched";
    }
}

TEST_F(Boards, MediaVisionWokenIdentifiedAndProgrammed) {
    MediaVisionBoard board(machine_.bus());
    // The drive sits at the board's base plus 0x1C00: 0x388 + 0x1C00 = 0x1F88. Its register at +3,
    // 0x1F8B, is read before and after set-up to see whether the board lets it through.
    kova::devices::CdromDrive drive(machine_.bus(), machine_.irq(), 0x1F88);
    board.host(drive);
    EXPECT_EQ(machine_.bus().read8(0x1F8B), 0xFF) << "the interface is off the bus while asleep";

    EXPECT_TRUE(media_vision(0x388, 5));
    EXPECT_TRUE(board.awake());
    EXPECT_EQ(board.base(), Port{0x388});
    // The first signature byte wakes this board: 20 pairs of 0xBC and 0x388 / 4.
    std::vector<BusAccess> wakeups;
    for (const BusAccess& a : writes())
        if (a.port == 0x388 + 0x9679)
            wakeups.push_back(a);
    // Twenty pairs are forty single writes. In each pair the signature byte comes first and the
    // base second, as 0x388 / 4 = 0xE2.
    ASSERT_EQ(wakeups.size(), 40u);
    for (std::size_t i = 0; i < wakeups.size(); i += 2) {
        EXPECT_EQ(wakeups[i].value, 0xBC);
        EXPECT_EQ(wakeups[i + 1].value, 0xE2);
    }
    EXPECT_EQ(board.identity(), 0x25) << "the inverted identity did not stick";
    EXPECT_EQ(board.interrupt_control(), 0x01 | 0x04 | 0x20);
    EXPECT_EQ(board.interrupt_select(), (4 << 4) | 0x05) << "code 4, low bits from control";
    EXPECT_EQ(board.interrupt_level(), 5u);
    EXPECT_NE(machine_.bus().read8(0x1F8B), 0xFF) << "the drive answers at base + 0x1C00";

    // Awake, the board answers at its base: a second set-up finds it taken and writes nothing.
    accesses_.clear();
    EXPECT_FALSE(media_vision(0x388, 5));
    EXPECT_TRUE(writes().empty());
}

TEST_F(Boards, MediaVisionTriesEachSignatureByte) {
    kova::devices::MediaVisionConfig config;
    config.key = 0xBF;
    // The wake-up port moves with the base asked for, 0x240 + 0x9679 = 0x98B9, so the model has to
    // listen there.
    config.wakeup_port = 0x240 + 0x9679;
    MediaVisionBoard board(machine_.bus(), config);
    EXPECT_TRUE(media_vision(0x240, 7));
    // At 20 pairs, or 40 writes, for a signature byte, 160 writes mean that four bytes were tried
    // and the last one matched.
    EXPECT_EQ(board.wakeup_writes(), 160u);
    EXPECT_EQ(board.base(), Port{0x240});
    EXPECT_EQ(board.interrupt_level(), 7u);
}

TEST_F(Boards, MediaVisionAbsentAfterEightyPairs) {
    EXPECT_FALSE(media_vision(0x388, 5));
    std::size_t pairs = 0;
    for (const BusAccess& a : writes()) {
        EXPECT_EQ(a.port, 0x388 + 0x9679) << "nothing but the wake-up port is written";
        // This counts single writes, so the full 80 pairs give 160.
        ++pairs;
    }
    EXPECT_EQ(pairs, 160u);
}

// Calls the identity check directly, without the wake-up. The register is at base + 0x803, and its
// top three bits must read 001 and keep that value when the inverse is written. 0x25 is 0010 0101
// and passes the first test, so the latch is refused by the second.
TEST_F(Boards, MediaVisionIdentityCheck) {
    const Port p = 0x300;
    {
        // Top bits that take a write: a plain latch, not the board. Its byte is put back.
        kova::devices::LatchDevice latch(machine_.bus(), p + 0x803, 1, 0x25);
        EXPECT_FALSE(verify_mv_hardware(mapped() + p));
        EXPECT_EQ(latch.value(p + 0x803), 0x25);
    }
    {
        kova::devices::FixedByteDevice other(machine_.bus(), p + 0x803, 1, 0x45);
        accesses_.clear();
        EXPECT_FALSE(verify_mv_hardware(mapped() + p)) << "top bits 010";
        EXPECT_TRUE(writes().empty());
    }
    struct Case {
        std::uint8_t status, features;
        bool ok;
    };
    // Bit 7 of the status must be clear, as 0x80 fails and 0x7F passes. 0x02 differs from the
    // accepted 0x03 in bit 0 alone, so that feature bit is required.
    for (Case c : {Case{0x00, 0x03, true}, Case{0x80, 0x03, false}, Case{0x00, 0x02, false},
                   Case{0x7F, 0x07, true}}) {
        SCOPED_TRACE(int{c.status});
        kova::devices::MediaVisionConfig config;
        config.status = c.status;
        config.features = c.features;
        MediaVisionBoard board(machine_.bus(), config);
        // The board is woken by hand with one pair. It is written at 0x9A01, which is 0x388 +
        // 0x9679, yet the second byte, 0x300 / 4 = 0xC0, is what sets the base.
        machine_.bus().write8(0x9A01, 0xBC);
        machine_.bus().write8(0x9A01, p / 4);
        ASSERT_TRUE(board.awake());
        EXPECT_EQ(verify_mv_hardware(mapped() + p), c.ok);
        // The identity must be unchanged whether the check passed or failed.
        EXPECT_EQ(board.identity(), 0x25);
    }
}

// Codes 1 to 11 number the usable levels in ascending order, skipping 8, 9 and 13, so level 10
// follows level 7 with code 7. The code is held in the upper four bits of the select register.
TEST_F(Boards, MediaVisionInterruptSelectCodes) {
    struct Case {
        ULONG level;
        UCHAR code;  // 0: refused
    };
    const Case cases[] = {{0, 0},  {1, 0},  {2, 1},   {3, 2},   {4, 3},  {5, 4},
                          {6, 5},  {7, 6},  {8, 0},   {9, 0},   {10, 7}, {11, 8},
                          {12, 9}, {13, 0}, {14, 10}, {15, 11}, {16, 0}, {255, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level);
        // A new board for each pass, since one already awake at 0x388 would be found taken and
        // refused whatever the level.
        MediaVisionBoard board(machine_.bus());
        accesses_.clear();
        EXPECT_EQ(media_vision(0x388, c.level), c.code != 0);
        if (c.code == 0) {
            EXPECT_TRUE(accesses_.empty()) << "refused before the board is touched";
            EXPECT_FALSE(board.awake());
            continue;
        }
        EXPECT_EQ(board.interrupt_select() >> 4, c.code);
        EXPECT_EQ(board.interrupt_level(), c.level) << "the board raises the level asked for";
    }
}

}  // namespace
