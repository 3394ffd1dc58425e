// MODE SENSE and MODE SELECT through the port driver, the driver and the drive model, down to
// the block size of reads and the drive's rendered audio output.
#include <cmath>

#include "tests/system/commands_fixture.h"

namespace kova::test {
namespace {

using devices::SyntheticDiscBuilder;

std::vector<std::uint8_t> bytes(const UCHAR* table, std::size_t n) {
    return std::vector<std::uint8_t>(table, table + n);
}

class ModesTest : public CommandsTest {
  protected:
    void SetUp() override {
        start(SyntheticDiscBuilder()
                  .data_track(1000, devices::TrackMode::Mode1, 3)
                  .audio_track(10.0, {440, 660})
                  .build());
    }
};

std::vector<std::uint8_t> without_descriptor(std::vector<std::uint8_t> cdb) {
    cdb[1] |= 0x08;  // DBD
    return cdb;
}

// The answer's first bytes are stored, as many as the allocation asks for, wherever that cuts
// it; the mode data length in byte 0 always counts the whole answer, so a caller that reads
// the header first learns how much to ask for.
TEST_F(ModesTest, ModeSenseAllocations) {
    struct Case {
        std::uint8_t page, allocation;
        bool dbd;
        std::size_t stored, whole;  // bytes stored, bytes the whole answer has
    } cases[] = {
        {0x0E, 255, false, 28, 28}, {0x01, 12, false, 12, 20}, {0x01, 20, false, 20, 20},
        {0x01, 4, false, 4, 20},    {0x01, 11, false, 11, 20}, {0x3F, 255, false, 52, 52},
        {0x3F, 30, false, 30, 52},  {0x3F, 12, false, 12, 52}, {0x0E, 255, true, 20, 20},
        {0x3F, 255, true, 44, 44},  {0x3F, 12, true, 12, 44},  {0x01, 4, true, 4, 12},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << int(c.page) << "/" << int(c.allocation) << " dbd " << c.dbd);
        auto cdb = mode_sense(c.page, c.allocation);
        auto r = run(c.dbd ? without_descriptor(cdb) : cdb, c.allocation);
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r.data[0], c.whole - 1);
        EXPECT_EQ(r.data[3], c.dbd ? 0 : 8);  // the descriptor length, even when cut off
        if (!c.dbd && c.stored >= 12) {
            EXPECT_EQ(slice(r.data, 4, 8), bytes(mode_sense6_block_desc_current, 8));
        }
        // Past what was stored the buffer is as the caller left it (zeroes here).
        for (std::size_t i = c.stored; i < c.allocation; ++i)
            ASSERT_EQ(r.data[i], 0) << i;
    }
    auto all = run(mode_sense(0x3F, 255), 255);
    EXPECT_EQ(slice(all.data, 12, 8), bytes(mode_sense_page01_current, 8));
    EXPECT_EQ(slice(all.data, 20, 8), bytes(mode_sense_page0a_current, 8));
    EXPECT_EQ(slice(all.data, 28, 8),
              (std::vector<std::uint8_t>{0x0D, 6, 0, 11, 0, 60, 0, 75}));  // the set-up timer
    EXPECT_EQ(slice(all.data, 36, 16), bytes(mode_sense_page0e_default, 16));
    auto no_descriptor = run(without_descriptor(mode_sense(0x3F, 255)), 255);
    EXPECT_EQ(slice(no_descriptor.data, 4, 8), bytes(mode_sense_page01_current, 8));
    EXPECT_EQ(slice(no_descriptor.data, 28, 16), bytes(mode_sense_page0e_default, 16));
}

TEST_F(ModesTest, ModeSenseRefusals) {
    EXPECT_SENSE(run(mode_sense(0x02, 255), 255), 5, 0x24, 0);
    // Nothing is saved, so saved values are refused, whatever the page.
    for (std::uint8_t page : {0x01, 0x0E, 0x3F})
        EXPECT_SENSE(run(mode_sense(page, 255, 3), 255), 5, 0x39, 0);
    // The caller's buffer bounds the answer too: 30 bytes asked, a 20-byte buffer.
    auto r = run(mode_sense(0x3F, 30), 20);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.data[0], 51);
    EXPECT_EQ(slice(r.data, 12, 8), bytes(mode_sense_page01_current, 8));
}

TEST_F(ModesTest, PageControlSelectsTheTable) {
    ASSERT_TRUE(select(mode_select_list(0, audio_page(2, 0x80, 1, 0x40))).ok());
    auto current = run(mode_sense(0x0E, 255, 0), 255);
    auto changeable = run(mode_sense(0x0E, 255, 1), 255);
    auto defaults = run(mode_sense(0x0E, 255, 2), 255);
    EXPECT_EQ(
        slice(current.data, 12, 16),
        (std::vector<std::uint8_t>{0x0E, 0x0E, 0x04, 0, 0, 0, 0, 0, 2, 0x80, 1, 0x40, 0, 0, 0, 0}));
    EXPECT_EQ(slice(changeable.data, 4, 8), bytes(mode_sense6_block_desc_changeable, 8));
    EXPECT_EQ(slice(changeable.data, 12, 16), bytes(mode_sense_page0e_changeable, 16));
    EXPECT_EQ(slice(defaults.data, 12, 16), bytes(mode_sense_page0e_default, 16));
}

// The current block descriptor reports the block length in effect; the default stays 2048.
TEST_F(ModesTest, BlockDescriptorOf2352ChangesReadsAndModeSense) {
    ASSERT_TRUE(select(mode_select_list(2352)).ok());
    EXPECT_EQ(drive_info().data_mode, DATA_MODE_2352);
    auto sense = run(mode_sense(0x01, 255), 255);
    EXPECT_EQ(be32(sense.data, 8) & 0xFFFFFF, 2352u);
    auto defaults = run(mode_sense(0x01, 255, 2), 255);
    EXPECT_EQ(be32(defaults.data, 8) & 0xFFFFFF, 2048u);
    auto read = run(read10(10, 1), 2352);
    ASSERT_TRUE(read.ok());
    const std::vector<std::uint8_t> sync = {0,    0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                            0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0};
    EXPECT_EQ(slice(read.data, 0, 12), sync);
    std::uint8_t user[2048];
    devices::synthetic_user_data(3, 10, user, sizeof(user));
    EXPECT_EQ(slice(read.data, 16, 2048), bytes(user, sizeof(user)));
}

// A list that ends inside a piece it announces is a parameter list length error (5/1A/00);
// a field of the list the unit cannot take, an invalid field in the parameter list (5/26/00);
// the CDB's own fields, an invalid field in the CDB (5/24/00).
TEST_F(ModesTest, ModeSelectRefusals) {
    const struct {
        std::vector<std::uint8_t> list;
        std::uint8_t asc;
    } lists[] = {
        {{0, 0, 0}, 0x1A},                                   // shorter than a header
        {{0, 1, 0, 0}, 0x26},                                // medium type
        {{0, 0, 0, 4}, 0x26},                                // descriptor length
        {mode_select_list(1024), 0x26},                      // block size
        {{0, 0, 0, 8, 0, 0, 0, 0}, 0x1A},                    // descriptor cut short
        {mode_select_list(0, {0x8E, 0x0E}), 0x26},           // PS bit
        {mode_select_list(0, {0x0E, 0x0E, 0x04, 0}), 0x1A},  // page cut short
        {mode_select_list(0, {0x0E, 0x0E, 0x06, 0, 0, 0, 0, 0, 1, 0xFF, 2, 0xFF, 0, 0, 0, 0}),
         0x26},  // SOTC
    };
    for (const auto& c : lists) {
        EXPECT_SENSE(select(c.list), 5, c.asc, 0);
    }
    EXPECT_SENSE(rig_->execute_out({0x15, 0x11, 0, 0, 4, 0}, {0, 0, 0, 0}), 5, 0x24, 0);  // SP
    // A list length beyond the data the caller handed over.
    EXPECT_SENSE(rig_->execute_out(mode_select(12), {0, 0, 0, 0}), 5, 0x24, 0);
    EXPECT_TRUE(rig_->execute_out(mode_select(0), {}).ok());
}

TEST_F(ModesTest, SwappedChannelsAndMutedPort) {
    log_->clear();
    ASSERT_TRUE(select(mode_select_list(0, audio_page(2, 0xFF, 1, 0xFF))).ok());
    EXPECT_EQ(log_->parameter_writes(PARM_AUDIO_ROUTING),
              (std::vector<std::vector<std::uint8_t>>{{0x06}}));
    EXPECT_TRUE(log_->parameter_writes(PARM_VOLUME).empty());  // volumes unchanged

    log_->clear();
    ASSERT_TRUE(select(mode_select_list(0, audio_page(0, 0xFF, 1, 0xFF))).ok());  // port 0 muted
    EXPECT_EQ(unit_of(*rig_)->audio_routing, ROUTE_CH0_OUT1);
    // This drive cannot mute one output: the muted port leaves the routing.
    EXPECT_EQ(log_->parameter_writes(PARM_AUDIO_ROUTING),
              (std::vector<std::vector<std::uint8_t>>{{ROUTE_CH0_OUT1}}));
    auto sense = run(mode_sense(0x0E, 255), 255);
    EXPECT_EQ(sense.data[12 + 8], 0);     // the selection as given
    EXPECT_EQ(sense.data[12 + 9], 0xFF);  // and the volume

    log_->clear();  // the same settings again: nothing to send
    ASSERT_TRUE(select(mode_select_list(0, audio_page(0, 0xFF, 1, 0xFF))).ok());
    EXPECT_TRUE(log_->opcodes().empty());
}

TEST_F(ModesTest, CdParametersThenABadPage) {
    log_->clear();
    const std::vector<std::uint8_t> page0d = {0x0D, 6, 0, 0x35, 0, 60, 0, 75};
    std::vector<std::uint8_t> pages = {0x01, 6, 0, 5, 0, 0, 0, 0};  // skipped
    pages.insert(pages.end(), page0d.begin(), page0d.end());
    pages.insert(pages.end(), {0x02, 6, 0, 0, 0, 0, 0, 0});
    EXPECT_SENSE(select(mode_select_list(0, pages)), 5, 0x26, 0);
    EXPECT_EQ(log_->parameter_writes(PARM_INACTIVITY_TIMER),
              (std::vector<std::vector<std::uint8_t>>{{0x05}}));
    auto cd_parameters = run(mode_sense(0x0D, 255), 255);
    ASSERT_TRUE(cd_parameters.ok());
    const std::size_t page = 4u + cd_parameters.data[3];
    ASSERT_EQ(cd_parameters.data[page], 0x0D);
    EXPECT_EQ(cd_parameters.data[page + 3], 0x05);  // the inactivity timer
}

// Zero crossings per second of one channel of interleaved stereo: twice its frequency.
double crossings_per_second(const std::vector<std::int16_t>& pcm, int channel) {
    int crossings = 0;
    std::size_t frames = pcm.size() / 2;
    for (std::size_t i = 1; i < frames; ++i)
        if ((pcm[2 * (i - 1) + channel] < 0) != (pcm[2 * i + channel] < 0))
            ++crossings;
    return crossings * 44100.0 / double(frames);
}

TEST_F(ModesTest, RenderedAudioFollowsRoutingAndVolume) {
    auto pcm = std::make_shared<std::vector<std::int16_t>>();
    rig_->drive().set_pcm_sink([pcm](const std::int16_t* s, std::size_t frames) {
        pcm->insert(pcm->end(), s, s + 2 * frames);
    });
    const std::uint32_t track2 = std::uint32_t(disc_->layout().track(2)->start);
    auto play_one_second = [&] {
        pcm->clear();
        ASSERT_TRUE(run(play_audio10(track2, 75)).ok());
        rig_->machine().run_for(2 * platform::kSecond);
        ASSERT_GT(pcm->size(), 2u * 30000);
    };

    play_one_second();  // straight: 440 Hz left, 660 Hz right
    EXPECT_NEAR(crossings_per_second(*pcm, 0), 880, 30);
    EXPECT_NEAR(crossings_per_second(*pcm, 1), 1320, 30);

    ASSERT_TRUE(select(mode_select_list(0, audio_page(2, 0xFF, 1, 0xFF))).ok());
    play_one_second();
    EXPECT_NEAR(crossings_per_second(*pcm, 0), 1320, 30);
    EXPECT_NEAR(crossings_per_second(*pcm, 1), 880, 30);

    ASSERT_TRUE(select(mode_select_list(0, audio_page(1, 0xFF, 0, 0xFF))).ok());  // port 1 muted
    play_one_second();
    EXPECT_NEAR(crossings_per_second(*pcm, 0), 880, 30);
    EXPECT_EQ(peak(*pcm, 1), 0);

    const double full = peak(*pcm, 0);
    ASSERT_TRUE(select(mode_select_list(0, audio_page(1, 0x40, 2, 0x40))).ok());  // quieter
    play_one_second();
    EXPECT_LT(peak(*pcm, 0), full * 0.5);
    EXPECT_GT(peak(*pcm, 0), 0);
}

}  // namespace
}  // namespace kova::test
