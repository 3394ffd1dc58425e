// Answers a class driver can trust, for the mode pages: the volume read and set while a track
// plays (issue 23, item 2), each drive's own audio page (item 4), MODE SENSE cut at any
// allocation length (item 5), parameter list errors (item 11), channel selection 0 muting a
// port (item 14), and the control and CD parameters pages (the "also look at" list). Every
// request goes through the rig as a class driver sends it.
#include <cmath>

#include "tests/system/commands_fixture.h"

namespace kova::test {
namespace {

using devices::SyntheticDiscBuilder;
using Bytes = std::vector<std::uint8_t>;

// A data track, then an audio track (440 Hz left, 660 Hz right).
devices::DiscPtr mixed_disc() {
    return SyntheticDiscBuilder()
        .data_track(1000, devices::TrackMode::Mode1, 3)
        .audio_track(20.0, {440, 660})
        .build();
}

class ModeAnswers : public CommandsTest {
  protected:
    void SetUp() override { start(mixed_disc()); }
    std::uint32_t audio_start() const { return std::uint32_t(disc_->layout().track(2)->start); }
    // The drive's output, from now on.
    std::shared_ptr<std::vector<std::int16_t>> listen() {
        auto pcm = std::make_shared<std::vector<std::int16_t>>();
        rig_->drive().set_pcm_sink([pcm](const std::int16_t* s, std::size_t frames) {
            pcm->insert(pcm->end(), s, s + 2 * frames);
        });
        return pcm;
    }
};

// While a track plays, MODE SENSE and MODE SELECT of the audio page are answered (a player
// reads and sets the volume exactly so), the play goes on, and the new volume is heard at once.
TEST_F(ModeAnswers, VolumeIsReadAndSetWhileATrackPlays) {
    auto pcm = listen();
    ASSERT_TRUE(run(play_audio10(audio_start(), 750)).ok());
    rig_->machine().run_for(platform::kSecond / 2);
    ASSERT_TRUE(rig_->drive().playing());
    const double loud = peak(*pcm, 0);
    ASSERT_GT(loud, 1000);

    auto sense = run(mode_sense(0x0E, 28), 28);
    ASSERT_TRUE(sense.ok());
    EXPECT_EQ(slice(sense.data, 12, 16),
              Bytes(mode_sense_page0e_default, mode_sense_page0e_default + 16));
    log_->clear();
    auto set = select(mode_select_list(0, audio_page(1, 0x40, 2, 0x40)));
    ASSERT_TRUE(set.ok());
    EXPECT_EQ(log_->parameter_writes(PARM_VOLUME), (std::vector<Bytes>{{0x40, 0x40}}));
    EXPECT_TRUE(rig_->drive().playing()) << "the play goes on";
    EXPECT_EQ(drive_info().audio_status, AUDIO_PLAYING);

    const std::size_t from = pcm->size() / 2;
    rig_->machine().run_for(platform::kSecond / 2);
    const double quiet = peak(*pcm, 0, from);
    EXPECT_GT(quiet, 0);
    EXPECT_LT(quiet, loud * 0.3) << "the playing audio takes the new volume";
    sense = run(mode_sense(0x0E, 28), 28);
    ASSERT_TRUE(sense.ok());
    EXPECT_EQ(sense.data[12 + 9], 0x40);
    EXPECT_EQ(sense.data[12 + 11], 0x40);
    // Sub-channel still says the play runs.
    auto position = run(read_sub_channel(1, 16), 16);
    ASSERT_TRUE(position.ok());
    EXPECT_EQ(position.data[1], 0x11);
}

// Each drive keeps its own routing and volume: a MODE SELECT through one leaves the other's
// page (and its drive's output) as they were.
TEST(ModeAnswersTwoDrives, EachDriveHasItsOwnAudioPage) {
    rig::Rig r(two_drives(mixed_disc(), mixed_disc()));
    ASSERT_TRUE(ready(r, 0));
    ASSERT_TRUE(ready(r, 1));
    CommandLog log0(r, 0), log1(r, 1);
    const Bytes list = mode_select_list(0, audio_page(2, 0x30, 1, 0x20));
    ASSERT_TRUE(r.execute_out(mode_select(std::uint8_t(list.size())), list, 1).ok());
    EXPECT_TRUE(log0.sent().empty()) << "nothing is sent to drive 0";
    EXPECT_FALSE(log1.parameter_writes(PARM_AUDIO_ROUTING).empty());

    const Bytes defaults(mode_sense_page0e_default, mode_sense_page0e_default + 16);
    auto zero = r.execute(mode_sense(0x0E, 28), 28, 0);
    auto one = r.execute(mode_sense(0x0E, 28), 28, 1);
    ASSERT_TRUE(zero.ok());
    ASSERT_TRUE(one.ok());
    EXPECT_EQ(slice(zero.data, 12, 16), defaults);
    EXPECT_EQ(slice(one.data, 12, 16),
              (Bytes{0x0E, 0x0E, 0x04, 0, 0, 0, 0, 0, 2, 0x30, 1, 0x20, 0, 0, 0, 0}));
    // And the other way round.
    const Bytes back = mode_select_list(0, audio_page(1, 0x11, 2, 0x22));
    ASSERT_TRUE(r.execute_out(mode_select(std::uint8_t(back.size())), back, 0).ok());
    one = r.execute(mode_sense(0x0E, 28), 28, 1);
    EXPECT_EQ(one.data[12 + 9], 0x30);
    EXPECT_NO_FAULTS(r);
}

// MODE SENSE hands over the answer's first N bytes, whatever N cuts (SCSI-2: truncated at the
// allocation length), also inside the header, the descriptor or a page; N = 0 is GOOD with
// nothing moved. Byte 0 still counts the whole answer.
TEST_F(ModeAnswers, ModeSenseIsCutAtAnyAllocationLength) {
    struct Page {
        std::uint8_t code;
        bool dbd;
    } pages[] = {{0x0E, false}, {0x01, false}, {0x0A, false}, {0x0D, false},
                 {0x3F, false}, {0x3F, true},  {0x0E, true}};
    for (const Page& p : pages) {
        std::vector<std::uint8_t> cdb = mode_sense(p.code, 255);
        if (p.dbd)
            cdb[1] |= 0x08;
        const auto whole = run(cdb, 255);
        ASSERT_TRUE(whole.ok());
        const std::size_t size = std::size_t(whole.data[0]) + 1;
        for (std::size_t n : {0, 1, 3, 4, 5, 11, 12, 13, 20, 24, 27, 28, 36, 51, 52, 255}) {
            SCOPED_TRACE(testing::Message()
                         << "page " << int(p.code) << (p.dbd ? " dbd" : "") << " allocation " << n);
            cdb[4] = std::uint8_t(n);
            const auto r = run(cdb, 255);
            ASSERT_TRUE(r.ok());
            const std::size_t stored = std::min(n, size);
            EXPECT_EQ(slice(r.data, 0, stored), slice(whole.data, 0, stored));
            for (std::size_t i = stored; i < 255; ++i)
                ASSERT_EQ(r.data[i], 0) << "byte " << i << " was not the caller's to get";
        }
    }
    // The caller's buffer cuts it too, inside a page as well.
    const auto whole = run(mode_sense(0x0E, 255), 255);
    const auto cut = run(mode_sense(0x0E, 255), 24);
    ASSERT_TRUE(cut.ok());
    EXPECT_EQ(cut.data, slice(whole.data, 0, 24));
}

// A field of the parameter list the unit cannot take is an invalid field in the parameter
// list (5/26/00), not in the CDB; a list that ends inside what it announces is a parameter
// list length error (5/1A/00). Nothing of a refused page takes effect.
TEST_F(ModeAnswers, ParameterListErrorsAreReportedAsSuch) {
    struct Case {
        const char* what;
        Bytes list;
        std::uint8_t asc;
    } cases[] = {
        {"a block length of 1024", mode_select_list(1024), 0x26},
        {"a block length of 512", mode_select_list(512), 0x26},
        {"a density code", {0, 0, 0, 8, 0x83, 0, 0, 0, 0, 0, 0x08, 0}, 0x26},
        {"a block count", {0, 0, 0, 8, 0, 0, 0, 5, 0, 0, 0x08, 0}, 0x26},
        {"a medium type", {0, 0x70, 0, 0}, 0x26},
        {"a block descriptor length of 16", {0, 0, 0, 16}, 0x26},
        {"audio page length 10",
         mode_select_list(0, {0x0E, 10, 4, 0, 0, 0, 0, 0, 1, 0xFF, 2, 0xFF}), 0x26},
        {"audio page length 16",
         mode_select_list(0, {0x0E, 16, 4, 0, 0, 0, 0, 0, 1, 0xFF, 2, 0xFF, 0, 0, 0, 0, 0, 0}),
         0x26},
        {"error recovery page length 4", mode_select_list(0, {0x01, 4, 0, 5, 0, 0}), 0x26},
        {"CD parameters page length 8", mode_select_list(0, {0x0D, 8, 0, 5, 0, 60, 0, 75, 0, 0}),
         0x26},
        {"CD parameters of 50 S units", mode_select_list(0, {0x0D, 6, 0, 5, 0, 50, 0, 75}), 0x26},
        {"audio page with SOTC",
         mode_select_list(0, {0x0E, 14, 2, 0, 0, 0, 0, 0, 1, 0xFF, 2, 0xFF, 0, 0, 0, 0}), 0x26},
        {"audio page port 2 in use",
         mode_select_list(0, {0x0E, 14, 4, 0, 0, 0, 0, 0, 1, 0xFF, 2, 0xFF, 1, 0xFF, 0, 0}), 0x26},
        {"an unknown page", mode_select_list(0, {0x05, 6, 0, 0, 0, 0, 0, 0}), 0x26},
        {"a page with its PS bit", mode_select_list(0, {0x81, 6, 0, 5, 0, 0, 0, 0}), 0x26},
        {"a control page that changes a field", mode_select_list(0, {0x0A, 6, 0x01, 0, 0, 0, 0, 0}),
         0x26},
        {"a list of two bytes", {0, 0}, 0x1A},
        {"a block descriptor cut short", {0, 0, 0, 8, 0, 0}, 0x1A},
        {"an audio page cut short", mode_select_list(0, {0x0E, 14, 4, 0, 0, 0}), 0x1A},
        {"a page code alone", mode_select_list(0, {0x0E}), 0x1A},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        log_->clear();
        EXPECT_SENSE(select(c.list), 0x05, c.asc, 0x00);
        EXPECT_TRUE(log_->parameter_writes(PARM_AUDIO_ROUTING).empty());
        EXPECT_TRUE(log_->parameter_writes(PARM_VOLUME).empty());
        EXPECT_EQ(drive_info().data_mode, DATA_MODE_2048);
    }
    // The CDB's own fields stay invalid fields in the CDB.
    EXPECT_SENSE(rig_->execute_out({0x15, 0x11, 0, 0, 4, 0}, {0, 0, 0, 0}), 0x05, 0x24, 0x00);
    EXPECT_SENSE(rig_->execute_out(mode_select(12), {0, 0, 0, 0}), 0x05, 0x24, 0x00);
}

// A port's channel selection is a bit per channel (SCSI-2): 0 mutes the port, 1 plays channel
// 0, 2 channel 1, 3 both. MODE SENSE gives back the selection as it was set. A drive that can
// mute gets a muted port's volume as 0; one that cannot has that port's routing taken away.
TEST_F(ModeAnswers, ChannelSelectionZeroMutesThePort) {
    struct Case {
        const char* what;
        std::uint8_t select0, select1;
        std::uint8_t routing;  // what the host selected
        bool left, right;      // heard on output 0, output 1
    } cases[] = {
        {"straight", 1, 2, ROUTE_CH0_OUT0 | ROUTE_CH1_OUT1, true, true},
        {"port 0 muted", 0, 2, ROUTE_CH1_OUT1, false, true},
        {"port 1 muted", 1, 0, ROUTE_CH0_OUT0, true, false},
        {"both muted", 0, 0, 0, false, false},
        {"port 0 plays both channels", 3, 2, ROUTE_CH0_OUT0 | ROUTE_CH1_OUT0 | ROUTE_CH1_OUT1, true,
         true},
        {"channels 2 and 3, which the disc has not: muted", 4, 8, 0, false, false},
    };
    for (const bool can_mute : {false, true}) {
        SCOPED_TRACE(can_mute ? "a drive that can mute" : "a drive that cannot mute");
        rig::RigOptions options;
        options.drive_config.capability = can_mute ? 0x04 : 0x00;
        start(mixed_disc(), options);
        // The driver learns the flag from the configuration each INQUIRY reads.
        ASSERT_TRUE(run(inquiry(36), 36).ok());
        auto pcm = listen();
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            ASSERT_TRUE(
                select(mode_select_list(0, audio_page(c.select0, 0xFF, c.select1, 0xFF))).ok());
            auto sense = run(mode_sense(0x0E, 28), 28);
            EXPECT_EQ(sense.data[12 + 8], c.select0);
            EXPECT_EQ(sense.data[12 + 10], c.select1);
            EXPECT_EQ(sense.data[12 + 9], 0xFF);
            EXPECT_EQ(unit_of(*rig_)->audio_routing, c.routing);
            if (can_mute) {
                EXPECT_EQ(unit_of(*rig_)->volume_left, c.left ? 0xFF : 0);
                EXPECT_EQ(unit_of(*rig_)->volume_right, c.right ? 0xFF : 0);
            }
            pcm->clear();
            ASSERT_TRUE(run(play_audio10(audio_start(), 75)).ok());
            rig_->machine().run_for(2 * platform::kSecond);
            ASSERT_GT(pcm->size(), 2u * 30000);
            EXPECT_EQ(peak(*pcm, 0) > 0, c.left);
            EXPECT_EQ(peak(*pcm, 1) > 0, c.right);
        }
    }
}

// The control page (0x0A) and the CD parameters page (0x0D, which MODE SELECT sets) are
// reported; the control page can be sent back as it was read.
TEST_F(ModeAnswers, ControlAndCdParametersPagesAreReported) {
    struct Case {
        std::uint8_t page, control;
        Bytes answer;
    } cases[] = {
        {0x0A, 0, {0x0A, 6, 0, 0, 0, 0, 0, 0}},    {0x0A, 1, {0x0A, 6, 0, 0, 0, 0, 0, 0}},
        {0x0A, 2, {0x0A, 6, 0, 0, 0, 0, 0, 0}},    {0x0D, 0, {0x0D, 6, 0, 11, 0, 60, 0, 75}},
        {0x0D, 1, {0x0D, 6, 0, 0x0F, 0, 0, 0, 0}}, {0x0D, 2, {0x0D, 6, 0, 11, 0, 60, 0, 75}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.page) << " page control " << int(c.control));
        auto r = run(mode_sense(c.page, 255, c.control), 255);
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r.data[0], 4 + 8 + 8 - 1);
        EXPECT_EQ(slice(r.data, 12, 8), c.answer);
    }
    auto control = run(mode_sense(0x0A, 255), 255);
    EXPECT_TRUE(select(mode_select_list(0, slice(control.data, 12, 8))).ok());
    ASSERT_TRUE(select(mode_select_list(0, {0x0D, 6, 0, 5, 0, 60, 0, 75})).ok());
    auto timer = run(mode_sense(0x0D, 255), 255);
    EXPECT_EQ(timer.data[12 + 3], 5);
}

}  // namespace
}  // namespace kova::test
