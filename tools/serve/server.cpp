/*
 * Runs the target behind a TCP listener in a single-threaded poll loop. Each pass lets the target
 * work, enforces the login, idle and control deadlines, hands the output to the sender thread,
 * then sleeps in ppoll until a socket, the sender, a signal or the nearest deadline needs
 * attention. Input received after that reaches the target's work on the next pass. Connections
 * live in a vector whose order matches the polled descriptors, so accepting new ones comes last. A
 * first signal starts an orderly stop with a time limit, a second ends the loop at once.
 */
#include "tools/serve/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <malloc.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/pacing.h"
#include "tools/serve/sender.h"

namespace kova::serve {

namespace {

// Counts SIGINT and SIGTERM. The handler does nothing but add to it, as little else may be done in
// a signal handler; the loop reads it at the top of each pass.
volatile std::sig_atomic_t g_signals = 0;

void on_signal(int) {
    g_signals = g_signals + 1;
}

void log_line(const std::string& what) {
    std::fprintf(stderr, "kova serve: %s\n", what.c_str());
}

// "ADDR:PORT" of a socket address, brackets around IPv6.
std::string address_text(const sockaddr_storage& a) {
    char host[INET6_ADDRSTRLEN] = "?";
    unsigned port = 0;
    if (a.ss_family == AF_INET) {
        auto* v4 = reinterpret_cast<const sockaddr_in*>(&a);
        inet_ntop(AF_INET, &v4->sin_addr, host, sizeof host);
        port = ntohs(v4->sin_port);
        return fmt::format("{}:{}", host, port);
    }
    // Any family other than AF_INET is read as IPv6.
    auto* v6 = reinterpret_cast<const sockaddr_in6*>(&a);
    inet_ntop(AF_INET6, &v6->sin6_addr, host, sizeof host);
    port = ntohs(v6->sin6_port);
    return fmt::format("[{}]:{}", host, port);
}

std::string local_address(int fd) {
    sockaddr_storage a{};
    socklen_t length = sizeof a;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0)
        return "?";
    return address_text(a);
}

// Binds the first address that works among those the name resolves to and returns a listening fd
// the caller must close. Throws ServeError with the last failure when none does.
int listen_on(const std::string& text) {
    auto [host, port] = split_listen_address(text);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (int e = getaddrinfo(host.c_str(), port.c_str(), &hints, &found); e != 0)
        throw ServeError(fmt::format("cannot listen on {}: {}", text, gai_strerror(e)));
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owned(found, freeaddrinfo);
    std::string why = "no address";
    for (addrinfo* a = found; a; a = a->ai_next) {
        // Non-blocking, because serve() accepts in a loop until accept4 fails; a blocking listener
        // would hang there once no connection is waiting.
        int fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            why = std::strerror(errno);
            continue;
        }
        int on = 1;
        // Lets a restarted server bind again while connections of the previous run linger in
        // TIME_WAIT.
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, 16) == 0)
            return fd;
        why = std::strerror(errno);
        ::close(fd);
    }
    throw ServeError(fmt::format("cannot listen on {}: {}", text, why));
}

// Entry i belongs to the i-th peer descriptor of the current poll. Entries are removed through
// `drop`, which also tells the target and the sender.
struct Peer {
    int fd;
    ConnectionId id;
    std::string address;
    platform::Nanos login_deadline;  // wall time by which the login must be complete
    // Also set on accept and after each idle check that fires, so it marks the start of the
    // current silent interval.
    platform::Nanos heard;           // wall time the initiator last sent something
};

// A `kova ctl` client: its request line, then the answer.
struct ControlClient {
    int fd;
    std::string line;
    platform::Nanos deadline;
};
// Tested after each receive that leaves the line without a newline, so the stored text can pass it
// by less than one receive buffer.
constexpr std::size_t kMaxControlLine = 4096;
constexpr std::uint32_t kFastPiece = 1024 * 1024;
// Further clients are accepted and closed at once, so they do not stay in the listen queue and
// keep the poll waking.
constexpr std::size_t kMaxControlClients = 4;

}  // namespace

// Splits at the colon before the port; an IPv6 address needs brackets because it has colons
// itself. "[::1]:3260" gives "::1" and "3260", while "::1:3260" is refused. The host is not
// resolved here.
std::pair<std::string, std::string> split_listen_address(const std::string& text) {
    std::string host, port;
    if (!text.empty() && text[0] == '[') {
        const auto close = text.find(']');
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':')
            throw ServeError("--listen '" + text + "' is not [ADDRESS]:PORT");
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        const auto colon = text.rfind(':');
        if (colon == std::string::npos || text.find(':') != colon)
            throw ServeError("--listen '" + text + "' is not ADDRESS:PORT");
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    // At most five digits and nothing else, so the stoul below can neither throw nor overflow;
    // 99999 passes this test and fails the range check.
    const bool digits = !port.empty() && port.size() <= 5 &&
                        port.find_first_not_of("0123456789") == std::string::npos;
    if (host.empty() || !digits || std::stoul(port) > 65535)
        throw ServeError("--listen '" + text + "': give an address and a port of 0 to 65535");
    return {host, port};
}

// Blocks until a signal stops it. Failures to resolve, bind, open the control socket or poll come
// out as ServeError.
void serve(rig::Rig& rig, const ServeOptions& options) {
    // Requests' buffers and the output of reads come and go by the megabyte: kept in the
    // heap, not mapped and unmapped (and faulted in again) each time.
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    mallopt(M_TRIM_THRESHOLD, 128 << 20);
    // A copy, since the log and the piece size may be filled in below and the caller's options are
    // const.
    TargetOptions to = options.target;
    if (!to.log)
        to.log = log_line;
    // Unpaced, a piece takes microseconds of wall time whatever its size: larger pieces cost
    // fewer requests, and a command of another session still waits next to nothing.
    if (!options.pace)
        to.piece = kFastPiece;
    const int listener = listen_on(options.listen);
    Target target(rig, std::move(to));
    // Stops at the shorter of the two: a LUN without a name keeps its state as it was, and surplus
    // names are ignored.
    for (unsigned lun = 0; lun < target.lun_count() && lun < options.disc_names.size(); ++lun)
        target.unit_state(lun).disc_name = options.disc_names[lun];
    std::unique_ptr<ControlSocket> control;
    if (!options.control.empty()) {
        try {
            control = std::make_unique<ControlSocket>(options.control);
        } catch (const ControlError& e) {
            ::close(listener);
            throw ServeError(e.what());
        }
    }
    std::vector<ControlClient> controls;
    const platform::Nanos login_time = platform::Nanos(options.login_seconds) * platform::kSecond;
    const platform::Nanos idle_time = platform::Nanos(options.idle_seconds) * platform::kSecond;

    // SIGINT and SIGTERM are taken only inside ppoll, so none is lost between checks.
    sigset_t blocked, during_poll;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGINT);
    sigaddset(&blocked, SIGTERM);
    sigprocmask(SIG_BLOCK, &blocked, &during_poll);
    // sigprocmask stored the mask from before the block here. Both signals are also taken out of
    // it, so ppoll admits them even if the caller had them blocked.
    sigdelset(&during_poll, SIGINT);
    sigdelset(&during_poll, SIGTERM);
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    struct sigaction old_int {
    }, old_term{};
    sigaction(SIGINT, &action, &old_int);
    sigaction(SIGTERM, &action, &old_term);
    // Clears what an earlier call in the same process may have counted.
    g_signals = 0;
    // The sender's thread starts with SIGINT and SIGTERM blocked: they reach ppoll here.
    const int wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake < 0)
        throw ServeError(fmt::format("eventfd failed: {}", std::strerror(errno)));
    auto sender = std::make_unique<Sender>(wake);

    if (options.pace)
        rig.machine().set_pacing(platform::steady_wall_clock(), *options.pace);
    // Asks the socket instead of repeating the option: with port 0 the kernel picks the port, and
    // this line shows which.
    std::printf("kova serve: listening on %s\n", local_address(listener).c_str());
    std::printf("kova serve: target %s, %u LUN%s, %s\n", target.options().name.c_str(),
                target.lun_count(), target.lun_count() > 1 ? "s" : "",
                options.pace ? fmt::format("paced at {}x real time", *options.pace).c_str()
                             : "fast (virtual time runs while requests wait)");
    if (control)
        std::printf("kova serve: control socket %s\n", control->path().c_str());
    // Stdout to a pipe or file is buffered in full, so without the flush a program waiting for
    // these lines would not see them.
    std::fflush(stdout);

    std::vector<Peer> peers;
    int listen_fd = listener;
    bool stopping = false;
    platform::Nanos stop_deadline = 0;
    platform::WallClock& wall = platform::steady_wall_clock();
    // Ends connection i: the target forgets it first, the sender next, and the fd is closed after
    // that because the sender may be writing to it until remove() returns. The erase moves later
    // peers down by one, so a forward loop must not advance after a drop. A null `why` ends it
    // without a log line.
    auto drop = [&](std::size_t i, const char* why) {
        if (why)
            log_line(fmt::format("connection {} from {}: {}", peers[i].id, peers[i].address, why));
        target.close(peers[i].id);
        sender->remove(peers[i].id);
        ::close(peers[i].fd);
        peers.erase(peers.begin() + static_cast<long>(i));
    };

    for (;;) {
        // New connections end here, while the existing ones get the grace period plus one second
        // to log out. The listener becomes -1 so that it is neither polled nor closed again.
        if (g_signals && !stopping) {
            stopping = true;
            ::close(listen_fd);
            listen_fd = -1;
            log_line("stopping: asking the initiators to log out");
            target.request_logout();
            stop_deadline =
                wall.now() + (target.options().logout_grace_seconds + 1ull) * platform::kSecond;
        }
        if (g_signals > 1 || (stopping && (peers.empty() || wall.now() >= stop_deadline)))
            break;

        // The result is how long the loop may sleep before the target needs to run again; nullopt
        // means the target sets no limit. The deadlines below can shorten it.
        std::optional<platform::Nanos> wait = target.run();
        platform::Nanos now = wall.now();
        auto sooner = [&](platform::Nanos left) { wait = wait ? std::min(*wait, left) : left; };
        for (std::size_t i = 0; i < peers.size();) {
            Peer& p = peers[i];
            // (A session that logged out is finished, not late: it goes below, once written.)
            if (!target.logged_in(p.id) && !target.finished(p.id) && now >= p.login_deadline) {
                drop(i, fmt::format("no login within {} seconds", options.login_seconds).c_str());
                continue;
            }
            if (!target.logged_in(p.id)) {
                if (!target.finished(p.id))
                    sooner(p.login_deadline - now);
            } else if (idle_time > 0) {
                // Silent for the idle time: a ping; silent as long again: closed.
                if (now - p.heard >= idle_time) {
                    target.idle(p.id);
                    // Restarts the interval, so idle() is called once per idle time and not on
                    // each pass, and the subtraction below stays positive.
                    p.heard = now;
                }
                sooner(p.heard + idle_time - now);
            }
            ++i;
        }
        // The deadline covers the whole exchange and is not extended by input, so a client that
        // sends nothing, or sends slowly, cannot hold its place.
        for (std::size_t i = 0; i < controls.size();) {
            if (now >= controls[i].deadline) {
                ::close(controls[i].fd);
                controls.erase(controls.begin() + static_cast<long>(i));
                continue;
            }
            sooner(controls[i].deadline - now);
            ++i;
        }
        // What the target produced goes to the sender; what it has not written yet counts
        // against the connection's backlog.
        for (std::size_t i = 0; i < peers.size();) {
            const ConnectionId id = peers[i].id;
            // Queue first, then read the unsent count, so that the target's backlog includes what
            // was just handed over.
            sender->queue(id, target.take_output(id));
            const std::size_t unsent = sender->unsent(id);
            target.set_unwritten(id, unsent);
            // A finished connection stays until its last bytes are written, or the initiator would
            // miss the final answer. The sender's wake-up brings the loop back here when the queue
            // drains.
            if (sender->broken(id)) {
                drop(i, "the connection broke");
            } else if (target.finished(id) && unsent == 0) {
                drop(i, nullptr);
            } else {
                ++i;
            }
        }
        std::vector<pollfd> fds;
        if (listen_fd >= 0)
            fds.push_back({listen_fd, POLLIN, 0});
        // The positions are noted because the listener and the control socket are optional: with
        // both, two peers and no control client, the order is listener 0, wake 1, control 2, peers
        // 3 and 4.
        const std::size_t wake_at = fds.size();
        fds.push_back({wake, POLLIN, 0});
        const std::size_t control_at = fds.size();
        if (control)
            fds.push_back({control->fd(), POLLIN, 0});
        for (const ControlClient& c : controls)
            fds.push_back({c.fd, POLLIN, 0});
        const std::size_t peers_at = fds.size();
        // With events 0 the kernel still reports errors and hang-ups, so a connection the target
        // takes no input from is held back by TCP but its loss is noticed.
        for (const Peer& p : peers)
            fds.push_back({p.fd, short(target.wants_input(p.id) ? POLLIN : 0), 0});
        // The deadline may have passed since the check at the top of the pass, hence the floor of
        // 0.
        if (stopping)
            sooner(stop_deadline > now ? stop_deadline - now : 0);
        // Whole seconds and the remainder: a wait of 1.5 s becomes 1 and 500000000. Without a
        // wait, ppoll gets a null timeout and sleeps until something happens.
        timespec ts{};
        if (wait) {
            ts.tv_sec = time_t(*wait / platform::kSecond);
            ts.tv_nsec = long(*wait % platform::kSecond);
        }
        const int ready = ppoll(fds.data(), fds.size(), wait ? &ts : nullptr, &during_poll);
        if (ready < 0) {
            // A signal arrived: back to the top, where the count is checked.
            if (errno == EINTR)
                continue;
            throw ServeError(fmt::format("poll failed: {}", std::strerror(errno)));
        }
        // Reading resets the counter; left alone, it would keep the eventfd readable and ppoll
        // would return at once each time.
        if (fds[wake_at].revents & POLLIN) {
            std::uint64_t count;
            (void)!::read(wake, &count, sizeof count);
        }
        // Read again, because ppoll may have slept for long and the times stored below must not
        // lie that far back.
        now = wall.now();
        // Peers first: the indexes of the polled ones hold until new ones are accepted.
        for (std::size_t i = fds.size() - peers_at; i-- > 0;) {
            // Going from the last peer to the first, a drop moves only entries already handled, so
            // i still matches its descriptor.
            const short revents = fds[peers_at + i].revents;
            if (revents & POLLIN) {
                std::uint8_t buffer[65536];
                // One read per peer and pass, so a busy connection cannot starve the others. What
                // is left makes the next ppoll return at once.
                ssize_t n = ::recv(peers[i].fd, buffer, sizeof buffer, 0);
                if (n > 0) {
                    peers[i].heard = now;
                    target.receive(peers[i].id, buffer, std::size_t(n));
                } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
                    // A close after a finished session is expected and goes unlogged.
                    drop(i, target.finished(peers[i].id) ? nullptr : "the initiator closed it");
                    continue;
                }
            } else if (revents & (POLLERR | POLLHUP | POLLNVAL)) {
                drop(i, "the connection broke");
            }
        }
        if (control) {
            for (std::size_t i = controls.size(); i-- > 0;) {
                ControlClient& c = controls[i];
                // The control clients' descriptors follow the control socket's, in the order of
                // the vector; this loop also runs backwards so that erasing keeps them matched.
                if (!fds[control_at + 1 + i].revents)
                    continue;
                char buf[512];
                const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
                if (n > 0)
                    c.line.append(buf, std::size_t(n));
                // Searches the whole collected line, since a request may arrive in several pieces.
                const std::size_t end = c.line.find('\n');
                std::string answer;
                // A complete line is answered even if it is over the limit. A client that closes
                // or fails before its newline matches no branch, leaves the answer empty and is
                // closed below.
                if (end != std::string::npos)
                    answer = run_control(target, options.load_disc, c.line.substr(0, end));
                else if (c.line.size() > kMaxControlLine)
                    answer = "usage: a request line longer than 4096 bytes\n";
                else if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)))
                    continue;
                if (!answer.empty())
                    (void)!::send(c.fd, answer.data(), answer.size(), MSG_NOSIGNAL);
                ::close(c.fd);
                controls.erase(controls.begin() + static_cast<long>(i));
            }
            // After the loop above, because a client added earlier would have no descriptor in
            // this poll.
            if (fds[control_at].revents & POLLIN) {
                for (int fd; (fd = control->accept_client()) >= 0;) {
                    if (controls.size() >= kMaxControlClients) {
                        ::close(fd);
                        continue;
                    }
                    controls.push_back({fd, {}, now + 5 * platform::kSecond});
                }
            }
        }
        // The listener is at index 0 whenever it is open, as it is pushed first.
        if (listen_fd >= 0 && (fds[0].revents & POLLIN)) {
            for (;;) {
                sockaddr_storage from{};
                socklen_t length = sizeof from;
                int fd = accept4(listen_fd, reinterpret_cast<sockaddr*>(&from), &length,
                                 SOCK_NONBLOCK | SOCK_CLOEXEC);
                if (fd < 0)
                    break;
                int on = 1;
                // Sends small segments at once; otherwise Nagle's algorithm could hold a short
                // answer until earlier data is acknowledged.
                setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
                std::optional<ConnectionId> dropped;
                // Opening may end another connection, which the target reports through `dropped`;
                // its socket and sender entry are released here.
                const ConnectionId id = target.open(local_address(fd), &dropped);
                // The target logged why it closed that one.
                for (std::size_t i = 0; dropped && i < peers.size(); ++i)
                    if (peers[i].id == *dropped) {
                        drop(i, nullptr);
                        break;
                    }
                // Before the next pass, which queues output under this id.
                sender->add(id, fd);
                peers.push_back({fd, id, address_text(from), now + login_time, now});
            }
        }
    }

    for (std::size_t i = controls.size(); i-- > 0;)
        ::close(controls[i].fd);
    // Closes whoever is left after a second signal or an expired grace period. Output the sender
    // has not written is lost.
    for (std::size_t i = peers.size(); i-- > 0;)
        drop(i, nullptr);
    // Joins the sender's thread before `wake` is closed, since the thread writes to that
    // descriptor.
    sender.reset();
    ::close(wake);
    if (listen_fd >= 0)
        ::close(listen_fd);
    rig.machine().clear_pacing();
    // A signal still pending lands in our handler before the old ones come back.
    sigprocmask(SIG_UNBLOCK, &blocked, nullptr);
    sigaction(SIGINT, &old_int, nullptr);
    sigaction(SIGTERM, &old_term, nullptr);
    log_line("stopped");
}

}  // namespace kova::serve
