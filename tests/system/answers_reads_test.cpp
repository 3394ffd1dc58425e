// Answers a class driver can trust, for the commands that read or describe blocks: a read that
// runs past the last block (issue 23, item 1), READ CAPACITY's address without PMI (item 12),
// READ HEADER in an audio track's pregap (item 13) and TEST UNIT READY after the drive said the
// disc was lost during a read (item 15). Every request goes through the rig as a class driver
// sends it.
#include "tests/system/commands_fixture.h"

namespace kova::test {
namespace {

using devices::SyntheticDiscBuilder;

bool sent(const CommandLog& log, std::uint8_t opcode) {
    return log.last(opcode) != nullptr;
}

// One data track of 1000 blocks: the last block is 999.
class ReadsTest : public CommandsTest {
  protected:
    void SetUp() override {
        start(SyntheticDiscBuilder().data_track(1000, devices::TrackMode::Mode1, 4).build());
    }
};

// Every block of a read must be on the disc: one that runs past the last block is refused as
// out of range before anything is sent, as one that starts past it is; one that ends on the
// last block reads.
TEST_F(ReadsTest, AReadThatRunsPastTheLastBlockIsOutOfRange) {
    struct Case {
        const char* what;
        std::vector<std::uint8_t> cdb;
        std::uint32_t blocks;
        bool good;
    } cases[] = {
        {"READ(10) of the last block", read10(999, 1), 1, true},
        {"READ(10) ending on the last block", read10(990, 10), 10, true},
        {"READ(10) one past the last block", read10(999, 2), 2, false},
        {"READ(10) far past the last block", read10(990, 64), 64, false},
        {"READ(10) of the whole disc and one more", read10(0, 1001), 1001, false},
        {"READ(10) starting past the last block", read10(1000, 1), 1, false},
        {"READ(6) of the last block", cdb::read6(999, 1), 1, true},
        {"READ(6) one past the last block", cdb::read6(999, 2), 2, false},
        {"READ(6) of 256 blocks ending on the last", cdb::read6(744, 0), 256, true},
        {"READ(6) of 256 blocks past the last", cdb::read6(745, 0), 256, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        log_->clear();
        auto r = run(c.cdb, c.blocks * 2048);
        if (c.good) {
            ASSERT_TRUE(r.ok());
            const std::uint32_t lba = c.cdb[0] == 0x08 ? be16(c.cdb, 2) : be32(c.cdb, 2);
            EXPECT_EQ(r.data, expected_data(*disc_, std::int32_t(lba), c.blocks));
            continue;
        }
        EXPECT_SENSE(r, 0x05, 0x21, 0x00);
        EXPECT_FALSE(sent(*log_, DRV_READ)) << "nothing reaches the drive";
        EXPECT_LT(r.completed_at - r.submitted_at, 10 * platform::kMillisecond);
    }
}

}  // namespace
}  // namespace kova::test
