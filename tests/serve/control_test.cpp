// `kova ctl` against `kova serve --control`: discs changed while an initiator reads (it sees
// the change as a unit attention and reads the new disc), an image that cannot be used is
// refused with the disc in the drive kept, and the socket is its owner's alone.
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cstring>
#include <random>

#include "devices/demo_disc.h"
#include "tests/serve/serve_fixture.h"
#include "tests/support/kova_system.h"
#include "tests/support/shell.h"

namespace kova::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct Scratch {
    std::string dir = [] {
        char tmpl[] = "/tmp/kova_ctl_XXXXXX";
        return std::string(mkdtemp(tmpl));
    }();
    ~Scratch() { std::filesystem::remove_all(dir); }
};

// `kova ctl --control SOCKET ARGS`: its exit status, output in `out`.
int ctl(const std::string& socket, const std::string& args, std::string* out = nullptr) {
    int status = -1;
    const std::string o = shell(
        std::string(KOVA_BINARY_DIR) + "/tools/kova ctl --control " + socket + " " + args + " 2>&1",
        &status);
    if (out)
        *out = o;
    return status;
}

int sense_asc(const scsi_task* t) {
    return (t->sense.ascq >> 8) & 0xFF;
}

TEST(Control, DiscsChangeWhileAnInitiatorReads) {
    if (!have_tool("/usr/bin/xorriso"))
        GTEST_SKIP() << "xorriso not installed";
    Scratch scratch;
    const std::string socket = scratch.dir + "/ctl.sock";
    std::filesystem::create_directories(scratch.dir + "/root");
    {
        std::mt19937 random(5);
        std::ofstream f(scratch.dir + "/root/file.bin", std::ios::binary);
        for (int i = 0; i < 300000; ++i)
            f.put(char(random()));
    }
    const std::string iso = scratch.dir + "/new.iso";
    shell("xorriso -as mkisofs -quiet -o " + iso + " " + scratch.dir + "/root 2>&1");
    std::ofstream(scratch.dir + "/bad.iso") << "not a disc";

    ServeProcess server({"--image", "demo", "--control", socket});
    ASSERT_GT(server.port(), 0) << server.log();
    struct stat st {};
    ASSERT_EQ(stat(socket.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_uid, geteuid());

    std::string error;
    Context c = login(server, "iqn.2026-01.invalid.kova:test", &error);
    ASSERT_TRUE(c) << error;
    auto ready = [&] {
        for (int i = 0; i < 10; ++i) {
            Task t = command(c.get(), 0, cdb::test_unit_ready());
            if (t && t->status == SCSI_STATUS_GOOD)
                return true;
        }
        return false;
    };
    auto block16 = [&] {
        Task r(iscsi_read10_sync(c.get(), 0, 16, 2048, 2048, 0, 0, 0, 0, 0));
        return r && r->status == SCSI_STATUS_GOOD ? data_of(r.get()) : Bytes{};
    };
    ASSERT_TRUE(ready());
    const auto demo = devices::make_demo_disc();
    const Bytes demo16 = expected_data(*demo, 16, 1);
    EXPECT_EQ(block16(), demo16);

    // A bad image is refused, and the disc in the drive stays: no attention, same data.
    std::string out;
    EXPECT_EQ(ctl(socket, "insert 0 " + scratch.dir + "/bad.iso", &out), 3) << out;
    EXPECT_NE(out.find("bad.iso"), std::string::npos) << out;
    EXPECT_EQ(ctl(socket, "insert 0 /no/such.iso", &out), 3) << out;
    Task tur = command(c.get(), 0, cdb::test_unit_ready());
    ASSERT_TRUE(tur);
    EXPECT_EQ(tur->status, SCSI_STATUS_GOOD);
    EXPECT_EQ(block16(), demo16);

    // A new disc: the initiator hears of the change once, then reads it.
    EXPECT_EQ(ctl(socket, "insert 0 " + iso, &out), 0) << out;
    tur = command(c.get(), 0, cdb::test_unit_ready());
    ASSERT_TRUE(tur);
    EXPECT_EQ(tur->status, SCSI_STATUS_CHECK_CONDITION);
    EXPECT_EQ(tur->sense.key, SCSI_SENSE_UNIT_ATTENTION);
    EXPECT_EQ(sense_asc(tur.get()), 0x28);
    ASSERT_TRUE(ready());
    std::ifstream in(iso, std::ios::binary);
    Bytes iso16(2048);
    in.seekg(16 * 2048);
    in.read(reinterpret_cast<char*>(iso16.data()), 2048);
    EXPECT_EQ(block16(), iso16);
    EXPECT_EQ(ctl(socket, "status", &out), 0);
    EXPECT_NE(out.find("LUN 0: disc " + iso + ", tray closed, unlocked"), std::string::npos) << out;

    // Out, and the tray open; the button closes it on nothing.
    EXPECT_EQ(ctl(socket, "remove 0", &out), 0) << out;
    tur = command(c.get(), 0, cdb::test_unit_ready());
    EXPECT_EQ(tur->sense.key, SCSI_SENSE_NOT_READY);
    EXPECT_EQ(ctl(socket, "button 0", &out), 0) << out;
    EXPECT_NE(out.find("the tray closes"), std::string::npos) << out;

    // Requests the target cannot carry out are usage errors; no server, a device error.
    EXPECT_EQ(ctl(socket, "insert 4 demo", &out), 2) << out;
    EXPECT_EQ(ctl(socket, "shake 0", &out), 2) << out;
    EXPECT_EQ(ctl(scratch.dir + "/none.sock", "status", &out), 1) << out;
    EXPECT_EQ(server.stop(), 0) << server.log();
    EXPECT_FALSE(std::filesystem::exists(socket));
}

// In a child that becomes `nobody`: connects to `socket` and exits with what `then` makes
// of connect's result (errno still set) and the socket; 10 when it cannot become `nobody`.
int as_nobody(const passwd& nobody, const std::string& socket, int (*then)(int connected, int fd)) {
    const pid_t child = fork();
    if (child == 0) {
        if (setgid(nobody.pw_gid) != 0 || setuid(nobody.pw_uid) != 0)
            _exit(10);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, socket.c_str(), sizeof a.sun_path - 1);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        _exit(then(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), fd));
    }
    int raw = 0;
    waitpid(child, &raw, 0);
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

// Another user is kept out twice: mode 0600 refuses `nobody` the connection, and with the
// mode opened up the server's check of the peer's user id closes it without an answer.
TEST(Control, OtherUsersCannotOpenTheSocket) {
    Scratch scratch;
    const std::string socket = scratch.dir + "/ctl.sock";
    chmod(scratch.dir.c_str(), 0755);  // the directory lets others reach the socket
    ServeProcess server({"--control", socket});
    ASSERT_GT(server.port(), 0) << server.log();
    const passwd* nobody = getpwnam("nobody");
    if (geteuid() != 0 || !nobody)
        GTEST_SKIP() << "needs root and a user 'nobody' to try as another user";
    EXPECT_EQ(as_nobody(*nobody, socket,
                        [](int connected, int) {
                            return connected == 0 ? 1 : errno == EACCES ? 0 : 2;
                        }),
              0)
        << "1: connected; 2: refused otherwise; 10: no setuid";
    ASSERT_EQ(chmod(socket.c_str(), 0666), 0);
    EXPECT_EQ(as_nobody(*nobody, socket,
                        [](int connected, int fd) {
                            if (connected != 0)
                                return 2;
                            const char request[] = "status\n";
                            if (::send(fd, request, sizeof request - 1, MSG_NOSIGNAL) !=
                                ssize_t(sizeof request - 1))
                                return 0;  // closed before the request was taken
                            pollfd p{fd, POLLIN, 0};
                            if (poll(&p, 1, 10000) != 1)
                                return 3;
                            char answer[64];
                            return ::recv(fd, answer, sizeof answer, 0) > 0 ? 1 : 0;
                        }),
              0)
        << "1: answered; 2: could not connect; 3: left open; 10: no setuid";
    // Its owner still can.
    EXPECT_EQ(ctl(socket, "status"), 0);
    EXPECT_EQ(server.stop(), 0);
}

// Without --control there is no socket, and a path that holds something else is refused.
TEST(Control, OffUnlessAskedAndNeverOverAFile) {
    Scratch scratch;
    ServeProcess plain({});
    ASSERT_GT(plain.port(), 0);
    EXPECT_EQ(plain.log().find("control"), std::string::npos);
    EXPECT_EQ(plain.stop(), 0);
    const std::string file = scratch.dir + "/notes.txt";
    std::ofstream(file) << "keep me";
    ServeProcess refused({"--control", file});
    EXPECT_EQ(refused.port(), 0);
    EXPECT_EQ(refused.stop(), 2);
    EXPECT_NE(refused.log().find("is not a socket"), std::string::npos) << refused.log();
    std::ifstream in(file);
    std::string kept;
    std::getline(in, kept);
    EXPECT_EQ(kept, "keep me");
}

}  // namespace
}  // namespace kova::test
