// Runs the built `kova serve` on a free loopback port for a test, and connects libiscsi (a
// real initiator) to it. The server is stopped with SIGTERM, as a user stops it.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <iscsi/iscsi.h>
#include <iscsi/scsi-lowlevel.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace kova::test {

constexpr const char* kTargetName = "iqn.2026-01.invalid.kova:kova";

// A `kova serve --pace fast` process. Its stderr (the target's log) goes to a file.
class ServeProcess {
  public:
    explicit ServeProcess(const std::vector<std::string>& args) {
        char tmpl[] = "/tmp/kova_serve_XXXXXX";
        if (!mkdtemp(tmpl))
            throw std::runtime_error("no scratch directory");
        dir_ = tmpl;
        int out[2];
        if (pipe(out) != 0)
            throw std::runtime_error("no pipe");
        // Unpaced unless the test paces the target itself.
        std::vector<std::string> argv = {std::string(KOVA_BINARY_DIR) + "/tools/kova", "serve",
                                         "--listen", "127.0.0.1:0"};
        if (std::find(args.begin(), args.end(), "--pace") == args.end())
            argv.insert(argv.end(), {"--pace", "fast"});
        argv.insert(argv.end(), args.begin(), args.end());
        const std::string err = (dir_ / "stderr").string();
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(fd, 2);
            ::close(out[0]);
            std::vector<char*> c;
            for (auto& a : argv)
                c.push_back(a.data());
            c.push_back(nullptr);
            execv(c[0], c.data());
            _exit(127);
        }
        ::close(out[1]);
        out_ = out[0];
        // The "listening" line names the port the server bound.
        std::string text;
        while (text.find('\n') == std::string::npos) {
            pollfd p{out_, POLLIN, 0};
            if (poll(&p, 1, 30000) <= 0)
                break;
            char buf[256];
            ssize_t n = read(out_, buf, sizeof buf);
            if (n <= 0)
                break;
            text.append(buf, std::size_t(n));
        }
        const std::string marker = "listening on 127.0.0.1:";
        const auto at = text.find(marker);
        if (at != std::string::npos)
            port_ = std::stoi(text.substr(at + marker.size()));
    }
    ~ServeProcess() {
        stop();
        ::close(out_);
        std::filesystem::remove_all(dir_);
    }

    int port() const { return port_; }
    std::string portal() const { return "127.0.0.1:" + std::to_string(port_); }
    std::string url(int lun) const {
        return "iscsi://" + portal() + "/" + kTargetName + "/" + std::to_string(lun);
    }
    const std::filesystem::path& dir() const { return dir_; }
    std::string log() const {
        std::ifstream in(dir_ / "stderr");
        return {std::istreambuf_iterator<char>(in), {}};
    }
    // SIGTERM, then the exit status (-1 if it did not exit normally).
    int stop() {
        if (pid_ <= 0)
            return status_;
        kill(pid_, SIGTERM);
        int raw = 0;
        waitpid(pid_, &raw, 0);
        pid_ = -1;
        status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        return status_;
    }
    pid_t pid() const { return pid_; }

  private:
    std::filesystem::path dir_;
    pid_t pid_ = -1;
    int out_ = -1;
    int port_ = 0;
    int status_ = -1;
};

struct ContextDeleter {
    void operator()(iscsi_context* c) const { iscsi_destroy_context(c); }
};
using Context = std::unique_ptr<iscsi_context, ContextDeleter>;

struct TaskDeleter {
    void operator()(scsi_task* t) const {
        if (t)
            scsi_free_scsi_task(t);
    }
};
using Task = std::unique_ptr<scsi_task, TaskDeleter>;

// A logged-in normal session, without libiscsi's own TEST UNIT READY round (so the unit
// attention is left for the test to see). Null on failure, with the reason in `error`.
inline Context login(const ServeProcess& server,
                     const std::string& initiator = "iqn.2026-01.invalid.kova:test",
                     std::string* error = nullptr, const char* user = nullptr,
                     const char* password = nullptr) {
    Context c(iscsi_create_context(initiator.c_str()));
    iscsi_set_targetname(c.get(), kTargetName);
    iscsi_set_session_type(c.get(), ISCSI_SESSION_NORMAL);
    iscsi_set_header_digest(c.get(), ISCSI_HEADER_DIGEST_NONE);
    iscsi_set_noautoreconnect(c.get(), 1);
    if (user)
        iscsi_set_initiator_username_pwd(c.get(), user, password);
    if (iscsi_connect_sync(c.get(), server.portal().c_str()) != 0 ||
        iscsi_login_sync(c.get()) != 0) {
        if (error)
            *error = iscsi_get_error(c.get());
        return nullptr;
    }
    return c;
}

// One CDB on `lun` with a data-in buffer of `length` bytes (0: no data).
inline Task command(iscsi_context* c, int lun, std::vector<std::uint8_t> cdb, int length = 0) {
    scsi_task* t = scsi_create_task(int(cdb.size()), cdb.data(),
                                    length ? SCSI_XFER_READ : SCSI_XFER_NONE, length);
    if (!t)
        return nullptr;
    if (!iscsi_scsi_command_sync(c, lun, t, nullptr)) {
        scsi_free_scsi_task(t);
        return nullptr;
    }
    return Task(t);
}

inline std::vector<std::uint8_t> data_of(const scsi_task* t) {
    return {t->datain.data, t->datain.data + t->datain.size};
}

// The task brought exactly `count` blocks of `disc` from `lba` (all of them, nothing else).
inline ::testing::AssertionResult holds_blocks(const scsi_task* t,
                                               const std::vector<std::uint8_t>& disc,
                                               std::uint32_t lba, std::uint32_t count) {
    const std::size_t at = std::size_t(lba) * 2048, size = std::size_t(count) * 2048;
    if (std::size_t(t->datain.size) != size)
        return ::testing::AssertionFailure()
               << t->datain.size << " bytes instead of " << size << " (LBA " << lba << ")";
    if (at + size > disc.size() ||
        !std::equal(t->datain.data, t->datain.data + size, disc.begin() + std::ptrdiff_t(at)))
        return ::testing::AssertionFailure() << "not the disc's blocks from LBA " << lba;
    return ::testing::AssertionSuccess();
}

// Services the contexts until `done` holds (or the servers stop answering).
inline bool service_until(const std::vector<iscsi_context*>& contexts,
                          const std::function<bool()>& done) {
    for (int rounds = 0; rounds < 100000 && !done(); ++rounds) {
        std::vector<pollfd> fds;
        for (iscsi_context* c : contexts)
            fds.push_back({iscsi_get_fd(c), short(iscsi_which_events(c)), 0});
        if (poll(fds.data(), fds.size(), 10000) <= 0)
            return false;
        for (std::size_t i = 0; i < contexts.size(); ++i)
            if (fds[i].revents && iscsi_service(contexts[i], fds[i].revents) < 0)
                return false;
    }
    return done();
}

}  // namespace kova::test
