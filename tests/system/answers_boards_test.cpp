// A sound card hosting the drive interface raises only the interrupt levels it has lines for
// (issue 23, item 16): the rig wires each card's line as the card can (the level it was
// programmed for, none for a level it has no line for), so a wrong level shows as it would
// on the card, and discovery refuses a level the chosen card cannot raise, with the reason
// the rig (and `kova info`) gives.
#include <gtest/gtest.h>

#include <algorithm>

#include "devices/synthetic_disc.h"
#include "tests/support/discs.h"
#include "tests/support/kova_system.h"

namespace kova::test {
namespace {

// Built once: every test here reads the same disc.
devices::DiscPtr shared_disc() {
    static const devices::DiscPtr d = data_disc(600, 5);
    return d;
}

rig::RigOptions on_board(rig::Board board, unsigned irq) {
    rig::RigOptions o = one_drive(shared_disc());
    o.board = board;
    o.port = board == rig::Board::MediaVision ? 0x388 : 0x340;
    o.irq = irq;
    return o;
}

// Every ISA level on each card: discovery finds the adapter exactly at the levels the card
// raises, and there every interrupt-driven request is heard (a read); at the others it is
// refused, and the rig says why.
TEST(BoardLevels, DiscoveryRefusesALevelTheCardCannotRaise) {
    struct Card {
        rig::Board board;
        std::vector<unsigned> levels;
    } cards[] = {
        {rig::Board::EchoSpeech, {3, 5, 7, 9, 10, 11, 12}},
        {rig::Board::MediaVision, {2, 3, 4, 5, 6, 7, 10, 11, 12, 14, 15}},
    };
    for (const Card& card : cards) {
        EXPECT_EQ(rig::Rig::board_levels(card.board), card.levels);
        for (unsigned level = 0; level < 16; ++level) {
            SCOPED_TRACE(testing::Message() << rig::board_name(card.board) << " IRQ " << level);
            const bool raises =
                std::find(card.levels.begin(), card.levels.end(), level) != card.levels.end();
            rig::Rig r(on_board(card.board, level));
            ASSERT_EQ(r.adapter_found(), raises);
            if (!raises) {
                EXPECT_NE(r.discovery_problem().find("cannot raise interrupt level " +
                                                     std::to_string(level)),
                          std::string::npos)
                    << r.discovery_problem();
                continue;
            }
            EXPECT_EQ(r.discovery_problem(), "");
            EXPECT_EQ(r.machine().interrupt_level(0), level);
            EXPECT_EQ(r.machine().config().wired_interrupt_level, level);
            ASSERT_TRUE(ready(r));
            auto read = r.execute(read10(20, 2), 2 * 2048);
            ASSERT_TRUE(read.ok());
            EXPECT_EQ(read.data, expected_data(*shared_disc(), 20, 2));
            EXPECT_NO_FAULTS(r);
        }
    }
    EXPECT_NE(rig::Rig(on_board(rig::Board::EchoSpeech, 4))
                  .discovery_problem()
                  .find("its levels are 3, 5, 7, 9, 10, 11 and 12"),
              std::string::npos);
}

// The card's line is the one it was programmed for, and none while it has none: before the
// driver programs the Echo Speech card, with a word that selects a level, and with one that
// selects none.
TEST(BoardLevels, TheRigWiresTheLineTheCardRaises) {
    rig::RigOptions o = on_board(rig::Board::EchoSpeech, 5);
    o.load_driver = false;
    rig::Rig r(o);
    EXPECT_EQ(r.machine().config().wired_interrupt_level, rig::kNoInterruptLine);
    r.machine().bus().write16(0x236, std::uint16_t(0x340 * 16 + 0x18));  // level 7
    EXPECT_EQ(r.echo_board()->interrupt_level(), 7u);
    EXPECT_EQ(r.machine().config().wired_interrupt_level, 7u);
    r.machine().bus().write16(0x236, std::uint16_t(0x340 * 16));  // no level
    EXPECT_EQ(r.machine().config().wired_interrupt_level, rig::kNoInterruptLine);
}

// A card reprogrammed behind the driver's back to another level: the port driver listens at
// the level the driver reported, the card raises another, and an interrupt-driven request
// times out, as it would on the card. Polled requests still work.
TEST(BoardLevels, ACardRaisingAnotherLevelIsNotHeard) {
    rig::Rig r(on_board(rig::Board::EchoSpeech, 5));
    ASSERT_TRUE(r.adapter_found());
    ASSERT_TRUE(ready(r));
    r.machine().bus().write16(0x236, std::uint16_t(0x340 * 16 + 0x20));  // level 9
    EXPECT_EQ(r.machine().config().wired_interrupt_level, 9u);
    EXPECT_TRUE(r.execute(inquiry(36), 36).ok());
    auto read = r.execute(read10(20, 1), 2048);
    EXPECT_EQ(read.status(), SRB_STATUS_BUS_RESET) << "timed out, and the bus was reset";
    EXPECT_NO_FAULTS(r);
}

}  // namespace
}  // namespace kova::test
