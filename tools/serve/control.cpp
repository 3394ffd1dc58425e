/*
 * Lets a local user drive a running target with one-line text commands over a Unix domain socket.
 * ControlSocket owns the listening end: it claims the path when constructed, hands out accepted
 * clients one by one and removes the path when destroyed. run_control turns one command line into
 * calls on the target and returns the answer as text. control_request is the asking side: it
 * connects, sends a line and collects the answer until the peer closes. Both ends build their
 * address through address_of, so they accept the same paths.
 */
#include "tools/serve/control.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <vector>

namespace kova::serve {

namespace {

std::vector<std::string> words_of(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string w; in >> w;)
        words.push_back(w);
    return words;
}

// The path must fit with its terminating zero: where sun_path holds 108 bytes, as on Linux, 107
// characters pass and 108 throw.
sockaddr_un address_of(const std::string& path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof a.sun_path)
        throw ControlError("control socket path '" + path + "' is empty or longer than " +
                           std::to_string(sizeof a.sun_path - 1) + " bytes");
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    return a;
}

}  // namespace

std::string run_control(Target& target, const DiscLoader& load, const std::string& line) {
    const std::vector<std::string> w = words_of(line);
    const char* usage = "usage: insert LUN IMAGE|demo|none, remove LUN, button LUN or status\n";
    if (w.empty())
        return usage;
    if (w[0] == "status" && w.size() == 1)
        return "ok\n" + target.status();
    const bool takes_image = w[0] == "insert";
    if ((w[0] != "insert" && w[0] != "remove" && w[0] != "button") ||
        w.size() != (takes_image ? 3u : 2u))
        return usage;
    unsigned lun = 0;
    // The order matters: only one to three digits reach stoul, so it can neither throw nor wrap a
    // minus sign, and lun is set before the range test reads it. With two LUNs, "1" and "001" pass
    // while "2" is refused.
    if (w[1].empty() || w[1].size() > 3 ||
        w[1].find_first_not_of("0123456789") != std::string::npos ||
        (lun = unsigned(std::stoul(w[1]))) >= target.lun_count())
        return "usage: no LUN " + w[1] + " (the target has " + std::to_string(target.lun_count()) +
               ")\n";
    if (w[0] == "remove") {
        target.remove(lun);
        return "ok: LUN " + w[1] + ": the disc is out, the tray open\n";
    }
    if (w[0] == "button")
        return "ok: LUN " + w[1] + ": " + target.press_button(lun) + "\n";
    // The image is loaded before the target is touched; a null disc from the loader means an empty
    // drive, not a failure.
    devices::DiscPtr disc;
    try {
        disc = load(w[2]);
    } catch (const std::exception& e) {
        // The disc in the drive stays.
        return std::string("image: ") + e.what() + "\n";
    }
    if (!disc) {
        target.remove(lun);
        return "ok: LUN " + w[1] + ": the drive is empty, the tray open\n";
    }
    target.insert(lun, std::move(disc), w[2]);
    return "ok: LUN " + w[1] + ": " + w[2] + " is in\n";
}

ControlSocket::ControlSocket(std::string path) : path_(std::move(path)) {
    const sockaddr_un a = address_of(path_);
    struct stat st {};
    // lstat judges the path itself, so a symbolic link is refused even when it points to a socket.
    if (lstat(path_.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode))
            throw ControlError("--control " + path_ + " exists and is not a socket");
        // A socket: in use by a running server, or left by one that is gone.
        int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // A leftover socket file with no listener refuses the connection; it must then be
        // unlinked, because bind fails on an existing path.
        const bool answered =
            probe >= 0 && connect(probe, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
        if (probe >= 0)
            ::close(probe);
        if (answered)
            throw ControlError("--control " + path_ + ": another server answers there");
        ::unlink(path_.c_str());
    }
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0)
        throw ControlError(std::string("control socket: ") + std::strerror(errno));
    // Owner only from the moment it exists: bind makes it with the umask's mode.
    const mode_t old = umask(0177);
    // With the mask at 0177 the socket gets at most mode 0600. The mask is process-wide, so it is
    // restored at once, with bind's errno kept first.
    const int bound = bind(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a);
    const int saved = errno;
    umask(old);
    // listen comes last, so no client can connect before the mode is set.
    if (bound != 0 || chmod(path_.c_str(), 0600) != 0 || listen(fd_, 4) != 0) {
        const std::string why = std::strerror(bound != 0 ? saved : errno);
        ::close(fd_);
        fd_ = -1;
        throw ControlError("--control " + path_ + ": " + why);
    }
}

ControlSocket::~ControlSocket() {
    if (fd_ >= 0) {
        ::close(fd_);
        ::unlink(path_.c_str());
    }
}

// Returns a non-blocking descriptor the caller must close, or -1 when accept4 fails, as it does
// when nobody is waiting. A refused peer is closed and the next one tried.
int ControlSocket::accept_client() const {
    for (;;) {
        int c = accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (c < 0)
            return -1;
        // The mode keeps others out; the peer's credentials say so again.
        ucred peer{};
        socklen_t length = sizeof peer;
        if (getsockopt(c, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 &&
            (peer.uid == geteuid() || peer.uid == 0))
            return c;
        ::close(c);
    }
}

std::string control_request(const std::string& path, const std::string& line) {
    const sockaddr_un a = address_of(path);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        const std::string why = std::strerror(errno);
        if (fd >= 0)
            ::close(fd);
        throw ControlError("cannot reach kova serve at " + path + ": " + why);
    }
    const std::string request = line + "\n";
    std::string answer;
    // MSG_NOSIGNAL turns a vanished server into a failed send instead of a fatal SIGPIPE; a
    // partial send counts as failure too.
    bool ok = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size());
    while (ok) {
        pollfd p{fd, POLLIN, 0};
        // The 30 seconds apply to each wait, not the whole answer; a timeout discards what has
        // already arrived.
        if (poll(&p, 1, 30000) <= 0) {
            ok = false;
            break;
        }
        char buf[4096];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        answer.append(buf, std::size_t(n));
    }
    ::close(fd);
    if (!ok || answer.empty())
        throw ControlError("kova serve at " + path + " gave no answer");
    return answer;
}

}  // namespace kova::serve
