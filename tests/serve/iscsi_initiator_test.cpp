// `kova serve` against libiscsi, a real initiator: the first commands a class driver sends,
// whole-disc reads compared with the image, audio play, task management, two sessions at
// once, CHAP, and malformed PDUs that must leave the other sessions unharmed. LUN 0 holds
// the built-in demo disc, LUN 1 an ISO made with xorriso.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <random>

#include "devices/demo_disc.h"
#include "tests/serve/serve_fixture.h"
#include "tests/support/kova_system.h"
#include "tests/support/shell.h"
#include "tools/serve/pdu.h"
#include "tools/serve/text.h"

namespace kova::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

// An ISO of a few megabytes of pseudo-random files, made once per test process and removed
// when it ends.
const std::string& iso_path() {
    static const struct Scratch {
        std::string dir = [] {
            char tmpl[] = "/tmp/kova_serve_iso_XXXXXX";
            return std::string(mkdtemp(tmpl));
        }();
        ~Scratch() { std::filesystem::remove_all(dir); }
    } scratch;
    static const std::string path = [] {
        const std::string& dir = scratch.dir;
        std::filesystem::create_directories(dir + "/root/sub");
        std::mt19937 random(17);
        for (auto [name, size] :
             {std::pair{"root/big.bin", 5u << 20}, std::pair{"root/sub/small.txt", 3000u}}) {
            std::ofstream f(dir + "/" + name, std::ios::binary);
            for (unsigned i = 0; i < size; ++i)
                f.put(char(random()));
        }
        shell("xorriso -as mkisofs -quiet -o " + dir + "/disc.iso " + dir + "/root 2>&1");
        return dir + "/disc.iso";
    }();
    return path;
}

Bytes file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

struct Sense {
    int key, asc, ascq;
};
Sense sense_of(const scsi_task* t) {
    return {t->sense.key, (t->sense.ascq >> 8) & 0xFF, t->sense.ascq & 0xFF};
}

class Serve : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!have_tool("/usr/bin/xorriso"))
            GTEST_SKIP() << "xorriso not installed";
        server_ = std::make_unique<ServeProcess>(
            std::vector<std::string>{"--image", "demo", "--image2", iso_path()});
        ASSERT_GT(server_->port(), 0) << server_->log();
    }
    void TearDown() override {
        if (server_) {
            EXPECT_EQ(server_->stop(), 0) << server_->log();
            EXPECT_EQ(server_->log().find("fault"), std::string::npos) << server_->log();
        }
    }
    Context session() {
        std::string error;
        Context c = login(*server_, "iqn.2026-01.invalid.kova:test", &error);
        EXPECT_TRUE(c) << error;
        return c;
    }
    // TEST UNIT READY until GOOD, as a class driver starts a unit.
    static void start(iscsi_context* c, int lun) {
        for (int i = 0; i < 5; ++i) {
            Task t = command(c, lun, cdb::test_unit_ready());
            ASSERT_TRUE(t);
            if (t->status == SCSI_STATUS_GOOD)
                return;
        }
        FAIL() << "LUN " << lun << " never became ready";
    }
    std::unique_ptr<ServeProcess> server_;
};

// INQUIRY, the one unit attention, READ CAPACITY and REPORT LUNS, as an initiator's first
// commands; the residuals say how much of each answer there was.
TEST_F(Serve, FirstCommandsOfAClassDriver) {
    Context c = session();
    ASSERT_TRUE(c);
    Task inq = command(c.get(), 0, cdb::inquiry(96), 96);
    ASSERT_TRUE(inq);
    ASSERT_EQ(inq->status, SCSI_STATUS_GOOD);
    Bytes d = data_of(inq.get());
    ASSERT_GE(d.size(), 36u);
    EXPECT_EQ(d[0] & 0x1F, 0x05);  // CD-ROM
    EXPECT_EQ(std::string(d.begin() + 8, d.begin() + 12), "KOVA");

    // The power-on attention is reported once, then the unit is ready.
    Task tur = command(c.get(), 0, cdb::test_unit_ready());
    ASSERT_TRUE(tur);
    ASSERT_EQ(tur->status, SCSI_STATUS_CHECK_CONDITION);
    EXPECT_EQ(sense_of(tur.get()).key, 0x06);
    tur = command(c.get(), 0, cdb::test_unit_ready());
    ASSERT_TRUE(tur);
    EXPECT_EQ(tur->status, SCSI_STATUS_GOOD);

    Task cap = command(c.get(), 0, cdb::read_capacity(), 8);
    ASSERT_TRUE(cap);
    ASSERT_EQ(cap->status, SCSI_STATUS_GOOD);
    EXPECT_EQ(cdb::be32(data_of(cap.get()), 0), 1424u);
    EXPECT_EQ(cdb::be32(data_of(cap.get()), 4), 2048u);

    // REPORT LUNS comes from the front end; an allocation shorter than its answer overflows.
    Task luns = command(c.get(), 0, {0xA0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 0, 0}, 16);
    ASSERT_TRUE(luns);
    ASSERT_EQ(luns->status, SCSI_STATUS_GOOD);
    Bytes l = data_of(luns.get());
    ASSERT_EQ(l.size(), 16u);
    EXPECT_EQ(cdb::be32(l, 0), 16u);  // two LUNs
    EXPECT_EQ(luns->residual_status, SCSI_RESIDUAL_NO_RESIDUAL);
    luns = command(c.get(), 0, {0xA0, 0, 0, 0, 0, 0, 0, 0, 0, 24, 0, 0}, 24);
    ASSERT_TRUE(luns);
    EXPECT_EQ(data_of(luns.get())[8 + 8 + 1], 1);  // LUN 1
    EXPECT_EQ(luns->residual_status, SCSI_RESIDUAL_NO_RESIDUAL);
    // A buffer larger than the answer: underflow by what was not sent.
    luns = command(c.get(), 0, {0xA0, 0, 0, 0, 0, 0, 0, 0, 0, 64, 0, 0}, 64);
    ASSERT_TRUE(luns);
    EXPECT_EQ(luns->datain.size, 24);
    EXPECT_EQ(luns->residual_status, SCSI_RESIDUAL_UNDERFLOW);
    EXPECT_EQ(luns->residual, 40u);

    // An answer longer than the initiator's buffer is cut there and counted as overflow.
    Task short_inq = command(c.get(), 0, cdb::inquiry(36), 8);
    ASSERT_TRUE(short_inq);
    ASSERT_EQ(short_inq->status, SCSI_STATUS_GOOD);
    EXPECT_EQ(short_inq->datain.size, 8);
    EXPECT_EQ(short_inq->residual_status, SCSI_RESIDUAL_OVERFLOW);
    EXPECT_EQ(short_inq->residual, 28u);
}

// A LUN with no drive: INQUIRY says nothing can be there, other commands are refused.
TEST_F(Serve, LunWithoutADrive) {
    Context c = session();
    ASSERT_TRUE(c);
    Task inq = command(c.get(), 5, cdb::inquiry(36), 36);
    ASSERT_TRUE(inq);
    ASSERT_EQ(inq->status, SCSI_STATUS_GOOD);
    EXPECT_EQ(data_of(inq.get()).at(0), 0x7F);
    Task tur = command(c.get(), 5, cdb::test_unit_ready());
    ASSERT_TRUE(tur);
    ASSERT_EQ(tur->status, SCSI_STATUS_CHECK_CONDITION);
    EXPECT_EQ(sense_of(tur.get()).key, 0x05);
    EXPECT_EQ(sense_of(tur.get()).asc, 0x25);
}

// Every data block of both discs through READ(10), in chunks from one block to the largest
// transfer the target takes, compared with the image.
TEST_F(Serve, ReadsEveryDataBlockOfBothDiscs) {
    Context c = session();
    ASSERT_TRUE(c);
    const Bytes iso = file_bytes(iso_path());
    const auto demo = devices::make_demo_disc();
    const Bytes demo_data = expected_data(*demo, 0, 300);
    struct Disc {
        int lun;
        const Bytes& bytes;
    };
    for (const Disc& disc : {Disc{0, demo_data}, Disc{1, iso}}) {
        start(c.get(), disc.lun);
        const std::uint32_t blocks = std::uint32_t(disc.bytes.size() / 2048);
        const std::uint32_t sizes[] = {1, 7, 32, 300, 2048};
        std::uint32_t lba = 0;
        for (unsigned i = 0; lba < blocks; ++i) {
            const std::uint32_t n = std::min(sizes[i % 5], blocks - lba);
            Task r(iscsi_read10_sync(c.get(), disc.lun, lba, n * 2048, 2048, 0, 0, 0, 0, 0));
            ASSERT_TRUE(r) << iscsi_get_error(c.get());
            ASSERT_EQ(r->status, SCSI_STATUS_GOOD) << "LUN " << disc.lun << " LBA " << lba;
            ASSERT_TRUE(holds_blocks(r.get(), disc.bytes, lba, n)) << "LUN " << disc.lun;
            lba += n;
        }
    }
    // Past the end: the driver's own refusal comes back as sense data, with no data.
    Task past(iscsi_read10_sync(c.get(), 0, 1425, 2048, 2048, 0, 0, 0, 0, 0));
    ASSERT_TRUE(past);
    EXPECT_EQ(past->status, SCSI_STATUS_CHECK_CONDITION);
    EXPECT_EQ(sense_of(past.get()).key, 0x05);
    EXPECT_EQ(sense_of(past.get()).asc, 0x21);
    EXPECT_EQ(past->residual_status, SCSI_RESIDUAL_UNDERFLOW);
    EXPECT_EQ(past->residual, 2048u);
}

// READ TOC of the demo disc, then a short play whose position moves as the drive plays.
TEST_F(Serve, TocAndAPlayWithTheSubChannelMoving) {
    Context c = session();
    ASSERT_TRUE(c);
    start(c.get(), 0);
    Task toc = command(c.get(), 0, cdb::read_toc(false, 0, 804), 804);
    ASSERT_TRUE(toc);
    ASSERT_EQ(toc->status, SCSI_STATUS_GOOD);
    Bytes t = data_of(toc.get());
    ASSERT_GE(t.size(), 4u + 5 * 8);
    EXPECT_EQ(t[2], 1);                             // first track
    EXPECT_EQ(t[3], 4);                             // last track
    EXPECT_EQ(cdb::be32(t, 4 + 4 * 8 + 4), 1425u);  // the lead-out
    const std::uint32_t track2 = cdb::be32(t, 4 + 8 + 4);

    Task play = command(c.get(), 0, cdb::play_audio10(track2, 600));
    ASSERT_TRUE(play);
    ASSERT_EQ(play->status, SCSI_STATUS_GOOD);
    std::vector<std::uint32_t> positions;
    for (int i = 0; i < 200; ++i) {
        Task sub = command(c.get(), 0, cdb::read_sub_channel(1, 16), 16);
        ASSERT_TRUE(sub);
        ASSERT_EQ(sub->status, SCSI_STATUS_GOOD);
        Bytes s = data_of(sub.get());
        ASSERT_EQ(s.size(), 16u);
        ASSERT_EQ(s[1], 0x11) << "audio status at poll " << i;  // playing
        EXPECT_EQ(s[6], 2);                                     // track 2
        positions.push_back(cdb::be32(s, 8));
    }
    EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end()));
    EXPECT_GT(positions.back(), positions.front());
    EXPECT_GE(positions.front(), track2);
}

struct Done {
    bool called = false;
    int status = -1;
};
void on_done(iscsi_context*, int status, void*, void* done) {
    static_cast<Done*>(done)->called = true;
    static_cast<Done*>(done)->status = status;
}

// ABORT TASK while a long read is at the port driver: the abort request reaches the driver,
// the read is never answered, and the session goes on. Paced at five times the drive's speed,
// the read takes 2.7 s, so the abort reaches it while it runs however busy the host is
// (unpaced, the read could end first).
TEST_F(Serve, AbortTaskDuringALongRead) {
    ASSERT_EQ(server_->stop(), 0);
    server_ = std::make_unique<ServeProcess>(
        std::vector<std::string>{"--image", "demo", "--image2", iso_path(), "--pace", "5"});
    ASSERT_GT(server_->port(), 0) << server_->log();
    Context c = session();
    ASSERT_TRUE(c);
    start(c.get(), 1);
    Done read, abort;
    scsi_task* task =
        iscsi_read10_task(c.get(), 1, 100, 2048 * 2048, 2048, 0, 0, 0, 0, 0, on_done, &read);
    ASSERT_NE(task, nullptr);
    // A command on the other unit, answered after the read has reached the port driver.
    start(c.get(), 0);
    ASSERT_EQ(iscsi_task_mgmt_abort_task_async(c.get(), task, on_done, &abort), 0);
    ASSERT_TRUE(service_until({c.get()}, [&] { return abort.called; })) << server_->log();
    EXPECT_EQ(abort.status, SCSI_STATUS_GOOD);
    EXPECT_NE(server_->log().find("aborted at the port driver (LUN 1)"), std::string::npos)
        << server_->log();
    EXPECT_FALSE(read.called);
    iscsi_scsi_cancel_task(c.get(), task);  // libiscsi leaves that to its user
    scsi_free_scsi_task(task);

    // Aborted tasks give their place in the command window back: many more aborts than the
    // window holds, and commands still flow.
    for (int i = 0; i < 40; ++i) {
        Done r, a;
        scsi_task* t =
            iscsi_read10_task(c.get(), 1, 100, 64 * 2048, 2048, 0, 0, 0, 0, 0, on_done, &r);
        ASSERT_NE(t, nullptr);
        // Sent before the abort (libiscsi would put the immediate request first).
        ASSERT_TRUE(
            service_until({c.get()}, [&] { return !(iscsi_which_events(c.get()) & POLLOUT); }));
        ASSERT_EQ(iscsi_task_mgmt_abort_task_async(c.get(), t, on_done, &a), 0);
        ASSERT_TRUE(service_until({c.get()}, [&] { return a.called; })) << "abort " << i;
        if (!r.called)
            iscsi_scsi_cancel_task(c.get(), t);
        scsi_free_scsi_task(t);
    }

    // Nothing of the aborted reads follows; once the unit has reported the reset an abort
    // costs, the next read is whole and right.
    start(c.get(), 1);
    const Bytes iso = file_bytes(iso_path());
    Task r(iscsi_read10_sync(c.get(), 1, 40, 16 * 2048, 2048, 0, 0, 0, 0, 0));
    ASSERT_TRUE(r) << iscsi_get_error(c.get());
    ASSERT_EQ(r->status, SCSI_STATUS_GOOD);
    EXPECT_TRUE(holds_blocks(r.get(), iso, 40, 16));
}

// LOGICAL UNIT RESET reaches the drive as a device reset: the unit reports the reset once and
// reads again; the other unit is not disturbed.
TEST_F(Serve, LogicalUnitReset) {
    Context c = session();
    ASSERT_TRUE(c);
    start(c.get(), 0);
    start(c.get(), 1);
    ASSERT_EQ(iscsi_task_mgmt_lun_reset_sync(c.get(), 0), 0) << iscsi_get_error(c.get());
    Task tur = command(c.get(), 0, cdb::test_unit_ready());
    ASSERT_TRUE(tur);
    EXPECT_EQ(tur->status, SCSI_STATUS_CHECK_CONDITION);
    EXPECT_EQ(sense_of(tur.get()).key, 0x06);
    start(c.get(), 0);
    Task r(iscsi_read10_sync(c.get(), 0, 16, 2048, 2048, 0, 0, 0, 0, 0));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, SCSI_STATUS_GOOD);
    Task other = command(c.get(), 1, cdb::test_unit_ready());
    ASSERT_TRUE(other);
    EXPECT_EQ(other->status, SCSI_STATUS_GOOD);
    // A LUN without a drive has nothing to reset.
    EXPECT_NE(iscsi_task_mgmt_lun_reset_sync(c.get(), 7), 0);
}

// Two sessions read both units at once, many commands in flight each; every answer is right.
TEST_F(Serve, TwoSessionsAtOnce) {
    Context a = session(), b = session();
    ASSERT_TRUE(a && b);
    start(a.get(), 0);
    start(b.get(), 1);
    const Bytes iso = file_bytes(iso_path());
    const auto demo = devices::make_demo_disc();
    const Bytes demo_data = expected_data(*demo, 0, 300);
    struct Read {
        Done done;
        scsi_task* task = nullptr;
        int lun;
        std::uint32_t lba;
    };
    std::vector<std::unique_ptr<Read>> reads;
    for (std::uint32_t i = 0; i < 24; ++i) {
        auto r = std::make_unique<Read>();
        r->lun = int(i % 2);
        r->lba = (i * 37) % 280;
        r->task = iscsi_read10_task(r->lun ? b.get() : a.get(), r->lun, r->lba, 20 * 2048, 2048, 0,
                                    0, 0, 0, 0, on_done, &r->done);
        ASSERT_NE(r->task, nullptr);
        reads.push_back(std::move(r));
    }
    ASSERT_TRUE(service_until({a.get(), b.get()}, [&] {
        return std::all_of(reads.begin(), reads.end(), [](auto& r) { return r->done.called; });
    }));
    for (auto& r : reads) {
        EXPECT_EQ(r->done.status, SCSI_STATUS_GOOD);
        const Bytes& disc = r->lun ? iso : demo_data;
        EXPECT_TRUE(holds_blocks(r->task, disc, r->lba, 20)) << "LUN " << r->lun;
        scsi_free_scsi_task(r->task);
    }
}

// ---- malformed input on raw sockets ----------------------------------------------------

int raw_connect(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(std::uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void send_all(int fd, const Bytes& b) {
    ASSERT_EQ(::send(fd, b.data(), b.size(), MSG_NOSIGNAL), ssize_t(b.size()));
}

// Reads one PDU; nullopt when the target closed the connection.
std::optional<serve::Pdu> read_pdu(int fd) {
    serve::PduReader reader(1 << 24);
    std::uint8_t byte;
    while (!reader.ready()) {
        if (recv(fd, &byte, 1, 0) != 1)
            return std::nullopt;
        reader.feed(&byte, 1);
    }
    return reader.take();
}

bool closed_by_target(int fd) {
    std::uint8_t b[256];
    for (;;) {
        ssize_t n = recv(fd, b, sizeof b, 0);
        if (n == 0)
            return true;
        if (n < 0)
            return false;
    }
}

// A login by hand: one PDU straight to full feature phase.
Bytes login_pdu() {
    serve::Pdu p(serve::op::kLoginRequest | 0x40);
    p.bhs[1] = 0x80 | 1 << 2 | 3;  // T, operational stage to full feature phase
    p.bhs[8] = 0x40;               // ISID
    p.set_itt(1);
    serve::append_key(p.data, "InitiatorName", "iqn.2026-01.invalid.kova:raw");
    serve::append_key(p.data, "TargetName", kTargetName);
    serve::append_key(p.data, "SessionType", "Normal");
    Bytes out;
    serve::append_pdu(out, p);
    return out;
}

// Garbage, a header announcing too much data, an unknown opcode and a command outside any
// sense: each gets a Reject or a closed connection, and a session beside them reads on.
TEST_F(Serve, MalformedPdusLeaveOtherSessionsUnharmed) {
    Context c = session();
    ASSERT_TRUE(c);
    start(c.get(), 1);

    // Not a login at all: closed.
    int fd = raw_connect(server_->port());
    ASSERT_GE(fd, 0);
    send_all(fd, Bytes(48, 0xEE));
    EXPECT_TRUE(closed_by_target(fd));
    ::close(fd);

    // Logged in by hand, then: an unknown opcode is rejected, a SNACK too; a data segment
    // beyond the target's limit closes the connection (the stream cannot be trusted after).
    fd = raw_connect(server_->port());
    ASSERT_GE(fd, 0);
    send_all(fd, login_pdu());
    auto response = read_pdu(fd);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->opcode(), serve::op::kLoginResponse);
    EXPECT_EQ(response->u16(36), 0);  // success
    EXPECT_EQ(response->flags() & 0x83, 0x83);
    for (std::uint8_t opcode : {std::uint8_t(0x1D), serve::op::kSnack}) {
        serve::Pdu odd(opcode);
        odd.set_itt(7);
        Bytes out;
        serve::append_pdu(out, odd);
        send_all(fd, out);
        auto reject = read_pdu(fd);
        ASSERT_TRUE(reject);
        EXPECT_EQ(reject->opcode(), serve::op::kReject);
        EXPECT_EQ(reject->data.size(), 48u);
        EXPECT_EQ(reject->data[0], opcode);
    }
    serve::Pdu huge(serve::op::kNopOut | 0x40);
    huge.set_itt(9);
    Bytes out;
    serve::append_pdu(out, huge);
    out[5] = 0x7F;  // a data segment of 8 MiB announced
    send_all(fd, out);
    EXPECT_TRUE(closed_by_target(fd));
    ::close(fd);

    // A login that names another target is refused and closed.
    fd = raw_connect(server_->port());
    Bytes wrong = login_pdu();
    const std::string name = kTargetName;
    auto at = std::search(wrong.begin(), wrong.end(), name.begin(), name.end());
    ASSERT_NE(at, wrong.end());
    *(at + std::ptrdiff_t(name.size()) - 1) = 'x';
    send_all(fd, wrong);
    response = read_pdu(fd);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->u16(36), 0x0203);  // not found
    EXPECT_TRUE(closed_by_target(fd));
    ::close(fd);

    const Bytes iso = file_bytes(iso_path());
    Task r(iscsi_read10_sync(c.get(), 1, 0, 64 * 2048, 2048, 0, 0, 0, 0, 0));
    ASSERT_TRUE(r) << iscsi_get_error(c.get());
    ASSERT_EQ(r->status, SCSI_STATUS_GOOD);
    EXPECT_TRUE(holds_blocks(r.get(), iso, 0, 64));
}

// ---- what peers cannot hold ----------------------------------------------------------

// Silent connections, however many and however often they come back, take only the slots
// of connections still logging in: an initiator still logs in and reads, with CHAP too, and
// the silent ones are closed at the login deadline.
TEST(ServeBounds, SilentConnectionsLockNoOneOut) {
    char tmpl[] = "/tmp/kova_chap_XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    const std::string file = dir + "/chap";
    std::ofstream(file) << "user = alice\nsecret = correct-horse-battery\n";
    chmod(file.c_str(), 0600);
    ServeProcess server({"--chap", file, "--login-timeout", "1"});
    ASSERT_GT(server.port(), 0) << server.log();
    std::vector<int> silent;
    for (int round = 0; round < 3; ++round)
        for (int i = 0; i < 10; ++i)
            silent.push_back(raw_connect(server.port()));
    std::string error;
    Context c =
        login(server, "iqn.2026-01.invalid.kova:test", &error, "alice", "correct-horse-battery");
    ASSERT_TRUE(c) << error << server.log();
    Task r(iscsi_read10_sync(c.get(), 0, 0, 2048, 2048, 0, 0, 0, 0, 0));
    ASSERT_TRUE(r);
    // The last ones stayed until the deadline; then they are closed too.
    EXPECT_TRUE(closed_by_target(silent.back()));
    for (int fd : silent)
        ::close(fd);
    EXPECT_NE(server.log().find("closed to make room"), std::string::npos) << server.log();
    EXPECT_NE(server.log().find("no login within 1 seconds"), std::string::npos) << server.log();
    EXPECT_EQ(server.stop(), 0);
    std::filesystem::remove_all(dir);
}

// A logged-in session that goes silent is pinged and, when it does not answer, closed.
TEST(ServeBounds, SilentSessionsArePingedThenClosed) {
    ServeProcess server({"--idle-timeout", "1"});
    ASSERT_GT(server.port(), 0) << server.log();
    int fd = raw_connect(server.port());
    ASSERT_GE(fd, 0);
    send_all(fd, login_pdu());
    auto response = read_pdu(fd);
    ASSERT_TRUE(response);
    ASSERT_EQ(response->u16(36), 0);
    auto ping = read_pdu(fd);
    ASSERT_TRUE(ping);
    EXPECT_EQ(ping->opcode(), serve::op::kNopIn);
    EXPECT_EQ(ping->itt(), serve::kNoTag);
    EXPECT_TRUE(closed_by_target(fd));
    ::close(fd);
    EXPECT_NE(server.log().find("no answer to a NOP-In ping"), std::string::npos) << server.log();
    EXPECT_EQ(server.stop(), 0);
}

// ---- discovery, CHAP, stopping ---------------------------------------------------------

TEST(ServeDiscovery, SendTargetsNamesTheTargetAndItsPortal) {
    ServeProcess server({});
    ASSERT_GT(server.port(), 0) << server.log();
    int fd = raw_connect(server.port());
    ASSERT_GE(fd, 0);
    serve::Pdu p(serve::op::kLoginRequest | 0x40);
    p.bhs[1] = 0x80 | 1 << 2 | 3;
    p.set_itt(1);
    serve::append_key(p.data, "InitiatorName", "iqn.2026-01.invalid.kova:raw");
    serve::append_key(p.data, "SessionType", "Discovery");
    Bytes out;
    serve::append_pdu(out, p);
    send_all(fd, out);
    auto login_response = read_pdu(fd);
    ASSERT_TRUE(login_response);
    ASSERT_EQ(login_response->u16(36), 0);

    serve::Pdu text(serve::op::kTextRequest);
    text.bhs[1] = 0x80;
    text.set_itt(2);
    text.set_u32(20, serve::kNoTag);
    text.set_u32(24, login_response->u32(28));  // CmdSN = ExpCmdSN
    serve::append_key(text.data, "SendTargets", "All");
    out.clear();
    serve::append_pdu(out, text);
    send_all(fd, out);
    auto answer = read_pdu(fd);
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->opcode(), serve::op::kTextResponse);
    auto keys = serve::parse_text(answer->data.data(), answer->data.size(), nullptr);
    ASSERT_TRUE(keys);
    ASSERT_EQ(keys->size(), 2u);
    EXPECT_EQ((*keys)[0].value, kTargetName);
    EXPECT_EQ((*keys)[1].value, server.portal() + ",1");

    // A SCSI command has no place in a discovery session.
    serve::Pdu scsi(serve::op::kScsiCommand);
    scsi.bhs[1] = 0x80;
    scsi.set_u32(24, login_response->u32(28) + 1);
    out.clear();
    serve::append_pdu(out, scsi);
    send_all(fd, out);
    auto reject = read_pdu(fd);
    ASSERT_TRUE(reject);
    EXPECT_EQ(reject->opcode(), serve::op::kReject);
    ::close(fd);
    EXPECT_EQ(server.stop(), 0);
}

TEST(ServeChap, OnlyTheRightSecretLogsIn) {
    char tmpl[] = "/tmp/kova_chap_XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    const std::string file = dir + "/chap";
    std::ofstream(file) << "# test credentials\nuser = alice\nsecret = correct-horse-battery\n";
    chmod(file.c_str(), 0644);
    {
        // A secret others may read is refused before anything listens.
        ServeProcess refused({"--chap", file});
        EXPECT_EQ(refused.port(), 0);
        EXPECT_EQ(refused.stop(), 2);
        EXPECT_NE(refused.log().find("may be read by others"), std::string::npos) << refused.log();
    }
    chmod(file.c_str(), 0600);
    ServeProcess server({"--chap", file});
    ASSERT_GT(server.port(), 0) << server.log();
    std::string error;
    EXPECT_TRUE(
        login(server, "iqn.2026-01.invalid.kova:test", &error, "alice", "correct-horse-battery"))
        << error;
    EXPECT_FALSE(login(server, "iqn.2026-01.invalid.kova:test", &error, "alice", "wrong-horse"));
    EXPECT_FALSE(
        login(server, "iqn.2026-01.invalid.kova:test", &error, "bob", "correct-horse-battery"));
    EXPECT_FALSE(login(server, "iqn.2026-01.invalid.kova:test", &error));  // no CHAP at all
    EXPECT_EQ(server.stop(), 0);
    EXPECT_NE(server.log().find("CHAP authentication failed for 'alice'"), std::string::npos);
    std::filesystem::remove_all(dir);
}

// SIGTERM with a session open and audio playing: the initiator is asked to log out, the
// WAV file is complete and the program exits 0.
TEST(ServeStop, SigtermEndsSessionsAndFlushesTheWav) {
    char tmpl[] = "/tmp/kova_wav_XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    const std::string wav = dir + "/out.wav", trace = dir + "/trace.json";
    ServeProcess server({"--wav", wav, "--trace", trace});
    ASSERT_GT(server.port(), 0) << server.log();
    std::string error;
    Context c = login(server, "iqn.2026-01.invalid.kova:test", &error);
    ASSERT_TRUE(c) << error;
    for (int i = 0; i < 3; ++i)
        command(c.get(), 0, cdb::test_unit_ready());
    Task play = command(c.get(), 0, cdb::play_audio10(450, 150));  // track 2
    ASSERT_TRUE(play);
    ASSERT_EQ(play->status, SCSI_STATUS_GOOD);
    // Unpaced, the play moves while requests wait: a few hundred of them, a few frames.
    for (int i = 0; i < 400; ++i) {
        Task sub = command(c.get(), 0, cdb::read_sub_channel(1, 16), 16);
        ASSERT_TRUE(sub);
        ASSERT_EQ(data_of(sub.get()).at(1), 0x11);  // playing
    }
    kill(server.pid(), SIGTERM);
    // The target asks for a logout; libiscsi answers it while it is serviced.
    service_until({c.get()}, [] { return false; });
    EXPECT_EQ(server.stop(), 0);
    const std::string log = server.log();
    EXPECT_NE(log.find("asking the initiators to log out"), std::string::npos) << log;
    EXPECT_NE(log.find("stopped"), std::string::npos) << log;
    const std::string header = shell("head -c 4 " + wav);
    EXPECT_EQ(header, "RIFF");
    const std::string info = shell("soxi -s " + wav + " 2>&1");
    EXPECT_GT(std::atoi(info.c_str()), 0) << info;
    EXPECT_GT(std::filesystem::file_size(trace), 100u);
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kova::test
