// The iSCSI front end in virtual time (tests/serve/target_fixture.h): unit attention per
// session, the MMC and SPC-3 answers against the unit's state, loads and ejects, residuals,
// fairness between sessions, and the bounds on what a peer can make the target hold. LUN 0
// holds the demo disc (4 tracks, a 300-block data track), LUN 1 a 2000-block data disc.
#include "devices/demo_disc.h"
#include "tests/serve/target_fixture.h"

namespace kova::test {
namespace {

using Session = FrontEnd::Session;

::testing::AssertionResult attention(const Reply& r, int asc) {
    if (r.status == 2 && r.key == 6 && r.asc == asc && r.ascq == 0)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "status " << int(r.status) << " sense " << r.key << "/"
                                         << r.asc << "/" << r.ascq << ", not 6/" << asc;
}

TEST(FrontEnd, UnitAttentionIsPerSession) {
    FrontEnd fe;
    auto a = fe.login("iqn.2026-01.invalid.kova:a");
    auto b = fe.login("iqn.2026-01.invalid.kova:b");
    ASSERT_TRUE(a && b);
    // Each new session hears of the power-on once; the unit's own attention reaches no one
    // twice.
    EXPECT_TRUE(attention(a->command(0, tur(), 0), 0x29));
    ASSERT_TRUE(ready(*a, 0));
    EXPECT_TRUE(attention(b->command(0, tur(), 0), 0x29));
    ASSERT_TRUE(ready(*b, 0));
    // INQUIRY is answered whatever is pending.
    auto c = fe.login("iqn.2026-01.invalid.kova:c");
    EXPECT_EQ(c->command(0, {0x12, 0, 0, 0, 36, 0}, 36).status, 0);
    EXPECT_TRUE(attention(c->command(0, tur(), 0), 0x29));

    // A medium change reaches every session once, whichever asks first.
    fe.target().insert(0, devices::make_demo_disc(), "demo");
    for (Session* s : {b.get(), a.get(), c.get()}) {
        Reply r;
        for (int i = 0; i < 20 && (r = s->command(0, tur(), 0)).status == 2 && r.key == 2; ++i) {
        }
        EXPECT_TRUE(attention(r, 0x28));
        EXPECT_TRUE(ready(*s, 0));
    }

    // An ABORT TASK of a read at the port driver leaves no attention (the driver's reset of
    // the drive is the target's own doing).
    ASSERT_TRUE(ready(*a, 1));
    ASSERT_TRUE(ready(*b, 1));
    const std::uint32_t itt = a->send(1, read10(0, 1024), 1024 * 2048);
    for (int i = 0; i < 3; ++i)
        fe.target().run();
    EXPECT_EQ(a->task_management(1, 1, itt, a->cmd_sn() - 1), 0);
    ASSERT_TRUE(ready(*a, 1));
    for (Session* s : {a.get(), b.get()}) {
        const Reply r = s->command(1, tur(), 0);
        EXPECT_EQ(r.status, 0) << "session " << s->id() << " sense " << r.key << "/" << r.asc;
    }

    // A LOGICAL UNIT RESET: every session hears of it, the one that asked too.
    EXPECT_EQ(b->task_management(5, 0, 0, 0), 0);
    for (Session* s : {a.get(), b.get(), c.get()}) {
        EXPECT_TRUE(attention(s->command(0, tur(), 0), 0x29)) << "session " << s->id();
        EXPECT_TRUE(ready(*s, 0));
    }
}

// A disc changed just after an ABORT TASK, before the unit has reported the reset the abort
// caused: the unit reports the medium change in its place, and every session hears of it.
TEST(FrontEnd, AMediumChangeRightAfterAnAbortIsReported) {
    FrontEnd fe;
    auto a = fe.login(), b = fe.login();
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(ready(*a, 0));
    ASSERT_TRUE(ready(*b, 0));
    const std::uint32_t itt = a->send(0, read10(0, 200), 200 * 2048);
    for (int i = 0; i < 3; ++i)
        fe.target().run();
    ASSERT_EQ(a->task_management(1, 0, itt, a->cmd_sn() - 1), 0);
    fe.target().insert(0, devices::make_demo_disc(), "demo");
    for (Session* s : {b.get(), a.get()}) {
        Reply r;
        for (int i = 0; i < 20 && (r = s->command(0, tur(), 0)).status == 2 && r.key == 2; ++i) {
        }
        EXPECT_TRUE(attention(r, 0x28)) << "session " << s->id();
        EXPECT_TRUE(ready(*s, 0));
    }
}

TEST(FrontEnd, MmcAnswersFollowTheUnit) {
    FrontEnd fe;
    auto s = fe.login();
    ASSERT_TRUE(s);
    ASSERT_TRUE(ready(*s, 0));
    ASSERT_TRUE(ready(*s, 1));
    // GET CONFIGURATION: the CD-ROM profile current with a disc in; the removable medium
    // feature (a tray, eject, lock).
    Reply conf = s->command(0, {0x46, 0x00, 0, 0, 0, 0, 0, 0x01, 0x00, 0}, 256);
    ASSERT_EQ(conf.status, 0);
    EXPECT_EQ(be16(conf.data, 6), 0x0008u);
    EXPECT_EQ(be32(conf.data, 0) + 4, conf.data.size());
    Reply one = s->command(0, {0x46, 0x02, 0x00, 0x03, 0, 0, 0, 0, 16, 0}, 16);
    ASSERT_EQ(one.status, 0);
    ASSERT_EQ(one.data.size(), 8u + 8);
    EXPECT_EQ(be16(one.data, 8), 0x0003u);
    EXPECT_EQ(one.data[12], 0x29);

    // Page 0x2A: audio play, no CD-DA reading, the drive's speeds; the lock bit follows
    // PREVENT ALLOW.
    auto capabilities = [&] {
        Reply r = s->command(0, {0x1A, 0x08, 0x2A, 0, 255, 0}, 255);
        EXPECT_EQ(r.status, 0);
        EXPECT_GE(r.data.size(), 4u + 22);
        return Bytes(r.data.begin() + 4, r.data.end());
    };
    Bytes page = capabilities();
    EXPECT_EQ(page[0], 0x2A);
    EXPECT_EQ(page[4] & 0x01, 0x01);
    EXPECT_EQ(page[5] & 0x01, 0x00);
    EXPECT_EQ(page[6] & 0x0B, 0x09);  // lock, eject, unlocked
    EXPECT_EQ(be16(page, 8), 352u);
    ASSERT_EQ(s->command(0, {0x1E, 0, 0, 0, 1, 0}, 0).status, 0);
    EXPECT_EQ(capabilities()[6] & 0x02, 0x02);
    ASSERT_EQ(s->command(0, {0x1E, 0, 0, 0, 0, 0}, 0).status, 0);
    EXPECT_EQ(capabilities()[6] & 0x02, 0x00);

    // MODE SENSE(10) holds the unit's MODE SENSE(6) pages behind an 8-byte header.
    Reply six = s->command(0, {0x1A, 0x08, 0x0E, 0, 255, 0}, 255);
    Reply ten = s->command(0, {0x5A, 0x08, 0x0E, 0, 0, 0, 0, 0, 255, 0}, 255);
    ASSERT_EQ(six.status, 0);
    ASSERT_EQ(ten.status, 0);
    EXPECT_EQ(Bytes(six.data.begin() + 4, six.data.end()),
              Bytes(ten.data.begin() + 8, ten.data.end()));
    EXPECT_EQ(be16(ten.data, 0) + 2, ten.data.size());

    // READ DISC INFORMATION and READ TRACK INFORMATION from the table of contents.
    Reply toc = s->command(0, {0x43, 0, 0, 0, 0, 0, 0, 3, 0x24, 0}, 804);
    ASSERT_EQ(toc.status, 0);
    Reply disc = s->command(0, {0x51, 0, 0, 0, 0, 0, 0, 0, 34, 0}, 34);
    ASSERT_EQ(disc.status, 0);
    EXPECT_EQ(disc.data[2], 0x0E);  // complete
    EXPECT_EQ(disc.data[3], toc.data[2]);
    EXPECT_EQ(disc.data[6], toc.data[3]);
    EXPECT_EQ(disc.data[4], 1);  // one session
    Reply track = s->command(0, {0x52, 0x01, 0, 0, 0, 2, 0, 0, 36, 0}, 36);
    ASSERT_EQ(track.status, 0);
    EXPECT_EQ(track.data[2], 2);
    EXPECT_EQ(be32(track.data, 8), be32(toc.data, 4 + 8 + 4));
    EXPECT_EQ(be32(track.data, 24), be32(toc.data, 4 + 16 + 4) - be32(toc.data, 4 + 8 + 4));
    EXPECT_EQ(s->command(0, {0x52, 0x01, 0, 0, 0, 9, 0, 0, 36, 0}, 36).key, 5);

    // READ(12) and VERIFY(10) by way of READ(10).
    Reply r10 = s->command(1, read10(100, 40), 40 * 2048);
    Reply r12 = s->command(1, {0xA8, 0, 0, 0, 0, 100, 0, 0, 0, 40, 0, 0}, 40 * 2048);
    ASSERT_EQ(r10.status, 0);
    EXPECT_EQ(r10.data, r12.data);
    EXPECT_EQ(s->command(1, {0x2F, 0, 0, 0, 0, 100, 0, 0, 40, 0}, 0).status, 0);
    Bytes wrong = Bytes(r10.data.begin(), r10.data.begin() + 4 * 2048);
    EXPECT_EQ(s->command(1, {0x2F, 0x02, 0, 0, 0, 100, 0, 0, 4, 0}, 0, wrong).status, 0);
    wrong[5000] ^= 1;
    EXPECT_EQ(s->command(1, {0x2F, 0x02, 0, 0, 0, 100, 0, 0, 4, 0}, 0, wrong).key, 0x0E);

    // Without a disc: no current profile, GESN says the medium went and the tray is open.
    fe.target().remove(0);
    Reply events = s->command(0, {0x4A, 0x01, 0, 0, 0x10, 0, 0, 0, 8, 0}, 8);
    ASSERT_EQ(events.status, 0);
    EXPECT_EQ(events.data[2], 0x04);  // the media class
    EXPECT_EQ(events.data[4], 0x03);  // media removal
    EXPECT_EQ(events.data[5], 0x01);  // tray open, nothing in it
    EXPECT_EQ(s->command(0, {0x46, 0x00, 0, 0, 0, 0, 0, 0, 8, 0}, 8).data.at(7), 0x00);
    fe.target().insert(0, devices::make_demo_disc(), "demo");
    events = s->command(0, {0x4A, 0x01, 0, 0, 0x10, 0, 0, 0, 8, 0}, 8);
    EXPECT_EQ(events.data[4], 0x02);  // new media
    EXPECT_EQ(events.data[5], 0x02);  // present
    EXPECT_EQ(s->command(0, {0x4A, 0x01, 0, 0, 0x10, 0, 0, 0, 8, 0}, 8).data.at(4), 0x00);
}

TEST(FrontEnd, InquiryAsSpc3AsksIt) {
    FrontEnd fe;
    auto s = fe.login();
    ASSERT_TRUE(s);
    Reply std36 = s->command(0, {0x12, 0, 0, 0x01, 0x04, 0}, 260);  // allocation 260
    ASSERT_EQ(std36.status, 0);
    ASSERT_EQ(std36.data.size(), 36u);
    EXPECT_EQ(std36.data[0], 0x05);
    EXPECT_EQ(std36.data[4], 31);
    for (std::uint8_t n : {1, 5, 8, 36}) {
        Reply r = s->command(0, {0x12, 0, 0, 0, n, 0}, n);
        ASSERT_EQ(r.status, 0) << int(n);
        EXPECT_EQ(r.data, Bytes(std36.data.begin(), std36.data.begin() + n));
    }
    Reply pages = s->command(0, {0x12, 1, 0x00, 0, 255, 0}, 255);
    EXPECT_EQ(Bytes(pages.data.begin() + 4, pages.data.end()), (Bytes{0x00, 0x80, 0x83}));
    Reply serial0 = s->command(0, {0x12, 1, 0x80, 0, 255, 0}, 255);
    Reply serial1 = s->command(1, {0x12, 1, 0x80, 0, 255, 0}, 255);
    ASSERT_EQ(serial0.status, 0);
    EXPECT_EQ(serial0.data.size(), 4u + 12);
    EXPECT_NE(serial0.data, serial1.data);
    Reply ids = s->command(1, {0x12, 1, 0x83, 0, 255, 0}, 255);
    ASSERT_EQ(ids.status, 0);
    const std::string text(ids.data.begin(), ids.data.end());
    EXPECT_NE(text.find(fe.target().options().name + ",L,0x0000000000000001"), std::string::npos);
    EXPECT_EQ(s->command(0, {0x12, 0, 0x80, 0, 255, 0}, 255).key, 5);  // a page without EVPD
    EXPECT_EQ(s->command(0, {0x12, 1, 0xB0, 0, 255, 0}, 255).key, 5);
}

TEST(FrontEnd, SerialStaysTheSameAcrossRuns) {
    Bytes serials[2];
    for (Bytes& serial : serials) {
        FrontEnd fe;
        serial = fe.login()->command(0, {0x12, 1, 0x80, 0, 255, 0}, 255).data;
    }
    EXPECT_EQ(serials[0].size(), 16u);
    EXPECT_EQ(serials[0], serials[1]);
}

// RFC 7143 11.4.5: what the command produced goes out, with the residual against the
// initiator's expected length.
TEST(FrontEnd, ResidualsFollowWhatTheCommandProduced) {
    FrontEnd fe;
    auto s = fe.login();
    ASSERT_TRUE(s);
    ASSERT_TRUE(ready(*s, 0));
    struct Case {
        const char* what;
        Bytes cdb;
        std::uint32_t expected, sent;
        std::uint8_t flags;
        std::uint32_t residual;
    };
    const Case cases[] = {
        {"INQUIRY 36 of 255", {0x12, 0, 0, 0, 36, 0}, 255, 36, 0x02, 219},
        {"INQUIRY 96 of 96", {0x12, 0, 0, 0, 96, 0}, 96, 36, 0x02, 60},
        {"READ TOC 12 of 804", {0x43, 0, 0, 0, 0, 0, 0, 0, 12, 0}, 804, 12, 0x02, 792},
        {"READ TOC whole", {0x43, 0, 0, 0, 0, 0, 0, 3, 0x24, 0}, 804, 44, 0x02, 760},
        {"READ(10) into 0", read10(16, 1), 0, 0, 0x04, 2048},
        {"READ(10) into 200", read10(16, 1), 200, 200, 0x04, 1848},
        {"READ(10) into 10000", read10(16, 1), 10000, 2048, 0x02, 7952},
        {"READ(10) 2 into 1", read10(16, 2), 2048, 2048, 0x04, 2048},
        {"MODE SENSE 4 of 255", {0x1A, 0x08, 0x01, 0, 4, 0}, 255, 4, 0x02, 251},
    };
    for (const Case& c : cases) {
        Reply r = s->command(0, c.cdb, c.expected);
        EXPECT_EQ(r.status, 0) << c.what;
        EXPECT_EQ(r.data.size(), c.sent) << c.what;
        EXPECT_EQ(r.residual_flags, c.flags) << c.what;
        EXPECT_EQ(r.residual, c.residual) << c.what;
    }
}

TEST(FrontEnd, EjectAndLoadLikeATrayDrive) {
    FrontEnd fe;
    auto s = fe.login(), other = fe.login();
    ASSERT_TRUE(s && other);
    ASSERT_TRUE(ready(*s, 0));
    ASSERT_TRUE(ready(*other, 0));
    // A power condition with LoEj ejects nothing.
    EXPECT_EQ(s->command(0, {0x1B, 0, 0, 0, 0x12, 0}, 0).status, 0);
    EXPECT_EQ(s->command(0, tur(), 0).status, 0);
    // Locked: refused as medium removal prevented, and the disc stays.
    ASSERT_EQ(s->command(0, {0x1E, 0, 0, 0, 1, 0}, 0).status, 0);
    Reply locked = s->command(0, {0x1B, 0, 0, 0, 0x02, 0}, 0);
    EXPECT_EQ(locked.key, 5);
    EXPECT_EQ(locked.asc, 0x53);
    EXPECT_EQ(s->command(0, tur(), 0).status, 0);
    ASSERT_EQ(s->command(0, {0x1E, 0, 0, 0, 0, 0}, 0).status, 0);
    // Eject, then load: the tray closes as a hand would close it, and the unit is ready when
    // the load is answered; the other session hears of the change.
    ASSERT_EQ(s->command(0, {0x1B, 1, 0, 0, 0x02, 0}, 0).status, 0);
    Reply out = s->command(0, tur(), 0);
    EXPECT_EQ(out.key, 2);
    EXPECT_EQ(out.asc, 0x3A);
    ASSERT_EQ(s->command(0, {0x1B, 1, 0, 0, 0x03, 0}, 0).status, 0);
    EXPECT_EQ(s->command(0, tur(), 0).status, 0);
    EXPECT_EQ(s->command(0, read10(16, 1), 2048).data.size(), 2048u);
    EXPECT_TRUE(attention(other->command(0, tur(), 0), 0x28));
    // A load with the tray in spins the disc up and leaves the tray in: a second load, and
    // a read, find the disc where it was.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(s->command(0, {0x1B, 0, 0, 0, 0x03, 0}, 0).status, 0) << "load " << i;
        EXPECT_NE(fe.target().status().find("LUN 0: disc a disc, tray closed"), std::string::npos)
            << fe.target().status();
    }
    EXPECT_EQ(s->command(0, read10(16, 1), 2048).data.size(), 2048u);
    // The other session's media events: the eject's removal, the new disc, and no more.
    std::vector<int> events;
    for (int i = 0; i < 8; ++i) {
        const Reply r = other->command(0, {0x4A, 0x01, 0, 0, 0x10, 0, 0, 0, 8, 0}, 8);
        if (r.data.size() < 5 || r.data[4] == 0)
            break;
        events.push_back(r.data[4]);
    }
    EXPECT_EQ(events, (std::vector<int>{3, 2}));
}

// Paced, a load waits for the tray on the wall clock, and the loop is told how long instead
// of being asked back at once.
TEST(FrontEnd, PacedLoadWaitsOnTheWallClock) {
    struct FakeWall : platform::WallClock {
        platform::Nanos t = 0;
        platform::Nanos now() override { return t; }
    } wall;
    FrontEnd fe;
    auto s = fe.login();
    ASSERT_TRUE(s);
    ASSERT_TRUE(ready(*s, 0));
    ASSERT_EQ(s->command(0, {0x1B, 0, 0, 0, 0x02, 0}, 0).status, 0);
    fe.rig().machine().set_pacing(wall, 1.0);
    const platform::Nanos start = fe.now();
    const std::uint32_t itt = s->send(0, {0x1B, 0, 0, 0, 0x03, 0}, 0);
    int rounds = 0;
    Reply r;
    std::int64_t ahead = 0;  // how far virtual time ran before the wall clock
    for (; rounds < 100000 && !(r = s->wait(itt, 1)).answered; ++rounds) {
        std::optional<platform::Nanos> wait = fe.target().run();
        ahead = std::max(ahead, std::int64_t(fe.now() - start) - std::int64_t(wall.t));
        wall.t += wait && *wait > 0 ? *wait : platform::kMillisecond;
    }
    // (The driver's own stalls run virtual time on inside its calls, a second at most.)
    EXPECT_LE(ahead, std::int64_t(platform::kSecond)) << "virtual time ran ahead of the wall";
    EXPECT_EQ(r.status, 0);
    EXPECT_GE(wall.t, fe.rig().options().drive_config.eject_time);
    EXPECT_LT(rounds, 1000) << "the loop was asked back at once while the tray moved";
    fe.rig().machine().clear_pacing();
    EXPECT_EQ(s->command(0, tur(), 0).status, 0);
}

// A long read of one session waits between its pieces for the other sessions: a command
// of another waits for one piece at most.
TEST(FrontEnd, AnotherSessionWaitsForOnePieceAtMost) {
    FrontEnd fe;
    auto big = fe.login(), small = fe.login();
    ASSERT_TRUE(big && small);
    ASSERT_TRUE(ready(*big, 1));
    ASSERT_TRUE(ready(*small, 1));
    std::vector<std::uint32_t> reads;
    for (std::uint32_t i = 0; i < 4; ++i)
        reads.push_back(big->send(1, read10(i * 200, 1024), 1024 * 2048));
    for (int i = 0; i < 3; ++i)
        fe.target().run();
    // One piece: 32 blocks at 150 a second (INQUIRY itself takes next to nothing).
    const platform::Nanos piece = 32 * platform::kSecond / 150;
    for (int i = 0; i < 5; ++i) {
        const platform::Nanos sent = fe.now();
        Reply r = small->command(1, {0x12, 0, 0, 0, 36, 0}, 36);
        ASSERT_EQ(r.status, 0) << r.key << "/" << r.asc << "/" << r.ascq << " response "
                               << int(r.response);
        EXPECT_LT(r.virtual_time - sent, piece + 20 * platform::kMillisecond) << "command " << i;
    }
    const auto disc = devices::SyntheticDiscBuilder().data_track(2000).build();
    for (std::size_t i = 0; i < reads.size(); ++i) {
        Reply r = big->wait(reads[i]);
        ASSERT_EQ(r.status, 0);
        ASSERT_EQ(r.data.size(), 1024u * 2048);
        Bytes block(2048);
        disc->read_user_data(std::int32_t(i * 200 + 700), block.data());
        EXPECT_TRUE(std::equal(block.begin(), block.end(), r.data.begin() + 700 * 2048)) << i;
    }
}

// What one peer sends cannot make the target hold more, or serve the others less.
TEST(FrontEnd, AbortsAheadOfTheWindowHoldNothing) {
    FrontEnd fe;
    auto attacker = fe.login(), good = fe.login();
    ASSERT_TRUE(attacker && good);
    ASSERT_TRUE(ready(*good, 1));
    int complete = 0, unknown = 0;
    for (std::uint32_t i = 0; i < 40000; ++i) {
        const int code =
            attacker->task_management(1, 0, 0x7000000 + i, attacker->cmd_sn() + 100 + i);
        complete += code == 0;
        unknown += code == 1;
    }
    EXPECT_EQ(complete, 0);
    EXPECT_EQ(unknown, 40000);
    Reply r = good->command(1, read10(0, 64), 64 * 2048);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(ready(*attacker, 1));
}

TEST(FrontEnd, LoginBounds) {
    serve::TargetOptions o;
    o.max_sessions = 2;
    o.max_logins = 3;
    FrontEnd fe(o);
    auto first = fe.login();
    ASSERT_TRUE(first);
    // Silent connections have their own slots: the oldest goes for a new one, never a session.
    std::vector<serve::ConnectionId> silent;
    for (int i = 0; i < 10; ++i)
        silent.push_back(fe.target().open("127.0.0.1:3260"));
    EXPECT_TRUE(fe.target().finished(silent[0]));
    EXPECT_FALSE(fe.target().finished(silent[9]));
    EXPECT_TRUE(fe.target().logged_in(first->id()));
    auto second = fe.login();
    ASSERT_TRUE(second);
    EXPECT_FALSE(fe.login());  // every session slot taken
    EXPECT_TRUE(ready(*first, 1));

    // Login data beyond 8192 bytes before full feature phase: the connection is closed.
    for (std::size_t size : {8000u, 9000u}) {
        const serve::ConnectionId id = fe.target().open("127.0.0.1:3260");
        serve::Pdu p(serve::op::kLoginRequest | 0x40);
        p.bhs[1] = 0x80 | 1 << 2 | 3;
        p.data.assign(size, 'x');
        Bytes b;
        serve::append_pdu(b, p);
        fe.target().receive(id, b.data(), b.size());
        EXPECT_EQ(fe.log().find("a data segment of " + std::to_string(size)) != std::string::npos,
                  size > 8192)
            << size;
    }
}

TEST(FrontEnd, IdleSessionsArePingedThenClosed) {
    FrontEnd fe;
    auto s = fe.login(), quiet = fe.login();
    ASSERT_TRUE(s && quiet);
    for (Session* x : {s.get(), quiet.get()}) {
        fe.target().idle(x->id());
        x->read_output();
        ASSERT_EQ(x->nop_ins.size(), 1u);
        EXPECT_EQ(x->nop_ins[0].itt(), serve::kNoTag);
        EXPECT_NE(x->nop_ins[0].u32(20), serve::kNoTag);
    }
    // One answers the ping, the other stays silent.
    serve::Pdu answer(serve::op::kNopOut | 0x40);
    answer.bhs[1] = 0x80;
    answer.set_itt(serve::kNoTag);
    answer.set_u32(20, s->nop_ins[0].u32(20));
    s->raw(answer);
    fe.target().idle(s->id());
    fe.target().idle(quiet->id());
    EXPECT_FALSE(s->closed());
    EXPECT_TRUE(quiet->closed());
    EXPECT_TRUE(ready(*s, 0));
}

TEST(FrontEnd, LogShowsOnlyPrintableCharacters) {
    FrontEnd fe;
    auto s = fe.login("iqn.2026-01.invalid.kova:a\nkova serve: forged line\x1b[2J");
    ASSERT_TRUE(s);
    EXPECT_EQ(fe.log().find("\nkova serve: forged"), std::string::npos) << fe.log();
    EXPECT_NE(fe.log().find("kova:a\\x0akova serve: forged line\\x1b[2J"), std::string::npos)
        << fe.log();
}

}  // namespace
}  // namespace kova::test
