// The driver's answers of issue 23 as a real initiator sees them through `kova serve`
// (libiscsi): a read past the last block, the volume page while a track plays, a refused play,
// INQUIRY's additional length, an eject of a locked disc, PAUSE with nothing playing, START
// UNIT with no disc, the power-on unit attention, parameter list errors, READ CAPACITY without
// PMI, MODE SENSE and READ SUB-CHANNEL cut at any allocation length. LUN 0 holds the built-in
// demo disc (a data track, then three audio tracks), LUN 1 is an empty drive.
#include "devices/demo_disc.h"
#include "tests/serve/serve_fixture.h"
#include "tests/support/kova_system.h"

namespace kova::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct Sense {
    int key, asc, ascq;
    bool operator==(const Sense&) const = default;
};
Sense sense_of(const scsi_task* t) {
    return {t->sense.key, (t->sense.ascq >> 8) & 0xFF, t->sense.ascq & 0xFF};
}
std::ostream& operator<<(std::ostream& out, const Sense& s) {
    return out << std::hex << s.key << "/" << s.asc << "/" << s.ascq;
}

// One CDB on `lun` with `out` as its data-out.
Task command_out(iscsi_context* c, int lun, Bytes cdb, Bytes out) {
    scsi_task* t = scsi_create_task(int(cdb.size()), cdb.data(), SCSI_XFER_WRITE, int(out.size()));
    if (!t)
        return nullptr;
    iscsi_data data{out.size(), out.data()};
    if (!iscsi_scsi_command_sync(c, lun, t, &data)) {
        scsi_free_scsi_task(t);
        return nullptr;
    }
    return Task(t);
}

class ServeAnswers : public ::testing::Test {
  protected:
    void SetUp() override {
        server_ = std::make_unique<ServeProcess>(
            std::vector<std::string>{"--image", "demo", "--image2", "none"});
        ASSERT_GT(server_->port(), 0) << server_->log();
        std::string error;
        c_ = login(*server_, "iqn.2026-01.invalid.kova:answers", &error);
        ASSERT_TRUE(c_) << error;
        const devices::DiscPtr demo = devices::make_demo_disc();
        const devices::DiscLayout& l = demo->layout();
        track2_ = std::uint32_t(l.tracks.at(1).start);
        last_ = std::uint32_t(l.leadout() - 1);
    }
    void TearDown() override {
        c_.reset();
        if (server_) {
            EXPECT_EQ(server_->stop(), 0) << server_->log();
            EXPECT_EQ(server_->log().find("fault"), std::string::npos) << server_->log();
        }
    }
    // TEST UNIT READY until GOOD; the first unit attention it met, if any.
    Sense start(int lun = 0) {
        Sense first{0, 0, 0};
        for (int i = 0; i < 5; ++i) {
            Task t = command(c_.get(), lun, cdb::test_unit_ready());
            EXPECT_TRUE(t);
            if (!t || t->status == SCSI_STATUS_GOOD)
                return first;
            if (first.key == 0)
                first = sense_of(t.get());
        }
        ADD_FAILURE() << "LUN " << lun << " never became ready";
        return first;
    }
    Sense failed(const Task& t) {
        EXPECT_TRUE(t);
        if (!t)
            return {-1, -1, -1};
        EXPECT_EQ(t->status, SCSI_STATUS_CHECK_CONDITION);
        return sense_of(t.get());
    }
    Bytes good(const Task& t) {
        EXPECT_TRUE(t);
        if (!t)
            return {};
        EXPECT_EQ(t->status, SCSI_STATUS_GOOD) << sense_of(t.get());
        return data_of(t.get());
    }

    std::unique_ptr<ServeProcess> server_;
    Context c_;
    std::uint32_t track2_ = 0, last_ = 0;
};

// The power-on is reported as such (6/29/00), not as a medium change; then the unit is ready.
TEST_F(ServeAnswers, ThePowerOnIsReportedAsAReset) {
    EXPECT_EQ(start(), (Sense{0x06, 0x29, 0x00}));
}

TEST_F(ServeAnswers, BlockAnswers) {
    start();
    // A read that runs past the last block: LBA out of range, not an unrecovered read error.
    EXPECT_EQ(failed(command(c_.get(), 0, cdb::read10(last_, 2), 2 * 2048)),
              (Sense{0x05, 0x21, 0x00}));
    EXPECT_EQ(failed(command(c_.get(), 0, cdb::read10(last_ - 10, 64), 64 * 2048)),
              (Sense{0x05, 0x21, 0x00}));
    // READ CAPACITY with an address but no PMI.
    Bytes capacity = cdb::read_capacity();
    capacity[5] = 1;
    EXPECT_EQ(failed(command(c_.get(), 0, capacity, 8)), (Sense{0x05, 0x24, 0x00}));
    capacity[8] = 1;  // PMI
    EXPECT_EQ(cdb::be32(good(command(c_.get(), 0, capacity, 8)), 0), last_);
}

TEST_F(ServeAnswers, InquiryAndModeSenseAtAnyAllocation) {
    start();
    for (std::uint8_t n : {5, 36, 96}) {
        SCOPED_TRACE(int(n));
        Bytes d = good(command(c_.get(), 0, cdb::inquiry(n), n));
        ASSERT_GE(d.size(), 5u);
        EXPECT_EQ(d[4], 31) << "the same additional length for every allocation";
    }
    const Bytes whole = good(command(c_.get(), 0, cdb::mode_sense(0x0E, 255), 255));
    ASSERT_EQ(whole.size() >= 28 ? whole[0] : 0, 27);
    const Bytes cut = good(command(c_.get(), 0, cdb::mode_sense(0x0E, 24), 24));
    ASSERT_GE(cut.size(), 24u);
    EXPECT_EQ(Bytes(cut.begin(), cut.begin() + 24), Bytes(whole.begin(), whole.begin() + 24))
        << "cut inside the page, the page's bytes are there";
    // A block length the unit does not take: an invalid field in the parameter list.
    EXPECT_EQ(failed(command_out(c_.get(), 0, cdb::mode_select(12), cdb::mode_select_list(1024))),
              (Sense{0x05, 0x26, 0x00}));
    // The control page.
    const Bytes control = good(command(c_.get(), 0, cdb::mode_sense(0x0A, 255), 255));
    ASSERT_GE(control.size(), 14u);
    EXPECT_EQ(control[12], 0x0A);
}

TEST_F(ServeAnswers, AudioAnswers) {
    start();
    // PAUSE with nothing playing: a command sequence error.
    EXPECT_EQ(failed(command(c_.get(), 0, cdb::pause_resume(false))), (Sense{0x05, 0x2C, 0x00}));
    // A play into the data track: illegal mode for this track, and nothing reported played.
    EXPECT_EQ(failed(command(c_.get(), 0, cdb::play_audio10(16, 75))), (Sense{0x05, 0x64, 0x00}));
    Bytes sub = good(command(c_.get(), 0, cdb::read_sub_channel(1, 16), 16));
    ASSERT_GE(sub.size(), 2u);
    EXPECT_EQ(sub[1], 0x15);
    // Any allocation length of READ SUB-CHANNEL.
    sub = good(command(c_.get(), 0, cdb::read_sub_channel(1, 20), 20));
    EXPECT_GE(sub.size(), 16u);
    // While a track plays, the volume is read and set.
    good(command(c_.get(), 0, cdb::play_audio10(track2_, 300)));
    const Bytes page = good(command(c_.get(), 0, cdb::mode_sense(0x0E, 28), 28));
    ASSERT_GE(page.size(), 28u);
    EXPECT_EQ(page[12], 0x0E);
    Task volume = command_out(
        c_.get(), 0, cdb::mode_select(20),
        cdb::mode_select_list(0, {0x0E, 0x0E, 0x04, 0, 0, 0, 0, 0, 1, 0x40, 2, 0x40, 0, 0, 0, 0}));
    good(volume);
    sub = good(command(c_.get(), 0, cdb::read_sub_channel(1, 16), 16));
    ASSERT_GE(sub.size(), 2u);
    EXPECT_EQ(sub[1], 0x11) << "still playing";
}

TEST_F(ServeAnswers, MediumAnswers) {
    start();
    // An eject of a locked disc: medium removal prevented; the unit stays ready.
    good(command(c_.get(), 0, cdb::prevent_allow(1)));
    EXPECT_EQ(failed(command(c_.get(), 0, cdb::start_stop_unit(false, true))),
              (Sense{0x05, 0x53, 0x02}));
    good(command(c_.get(), 0, cdb::test_unit_ready()));
    good(command(c_.get(), 0, cdb::prevent_allow(0)));
    // START UNIT with no disc: medium not present.
    for (int i = 0; i < 3; ++i)
        command(c_.get(), 1, cdb::test_unit_ready());
    EXPECT_EQ(failed(command(c_.get(), 1, cdb::start_stop_unit(true, false))),
              (Sense{0x02, 0x3A, 0x00}));
}

}  // namespace
}  // namespace kova::test
