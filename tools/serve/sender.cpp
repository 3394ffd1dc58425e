/*
 * Writes queued output to many sockets from one background thread. The caller registers a
 * connection, queues segments for it and reads back how much is unsent or whether it broke; the
 * thread writes the chunks in order and polls for room when a socket is full. One mutex guards the
 * connection table but is released during the thread's writes, with a per-connection flag marking
 * the write. Two eventfds carry the wake-ups: one tells the thread of new chunks or of the stop,
 * the other tells the owner that a connection drained or failed.
 */
#include "tools/serve/sender.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace kova::serve {

namespace {
// Largest hand-over, in bytes, that queue() tries to send on the calling thread.
constexpr std::size_t kInline = 16 * 1024;
}  // namespace

Sender::Sender(int wake) : wake_main_(wake), wake_self_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    if (wake_self_ < 0)
        throw std::runtime_error("eventfd failed");
    thread_ = std::thread([this] { loop(); });
}

// Whatever is still queued is dropped. The eventfd is closed after the join because the thread
// polls it until then.
Sender::~Sender() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    signal(wake_self_);
    thread_.join();
    ::close(wake_self_);
}

// Adds 1 to the eventfd's counter, so several signals before a read merge into one wake-up and one
// sent before the poll is still seen by it.
void Sender::signal(int fd) {
    const std::uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
}

// Must come before queue() for this id, which discards output for an id it does not know.
void Sender::add(std::uint64_t id, int fd) {
    std::lock_guard<std::mutex> lock(mutex_);
    outs_[id].fd = fd;
}

void Sender::remove(std::uint64_t id) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The thread uses the fd without the lock while `writing` is set. Were the caller to close it
    // then, a new connection could get the same number and receive the old one's bytes.
    written_.wait(lock, [&] {
        auto it = outs_.find(id);
        return it == outs_.end() || !it->second.writing;
    });
    outs_.erase(id);
}

void Sender::queue(std::uint64_t id, std::vector<OutSegment> segments) {
    if (segments.empty())
        return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = outs_.find(id);
        if (it == outs_.end() || it->second.broken)
            return;
        Out& out = it->second;
        std::size_t total = 0;
        for (const OutSegment& seg : segments)
            total += seg.size();
        std::size_t skip = 0;
        // Both conditions keep the byte order: sending here with chunks waiting, or with a write
        // under way, would overtake earlier output.
        if (out.chunks.empty() && !out.writing && total <= kInline) {
            // A short answer with nothing ahead of it goes out at once, from here: the hop
            // to the thread would cost more than the write.
            iovec iov[16];
            int n = 0;
            for (std::size_t i = 0; i < segments.size() && n < 16; ++i)
                iov[n++] = {const_cast<std::uint8_t*>(segments[i].data()), segments[i].size()};
            msghdr m{};
            m.msg_iov = iov;
            m.msg_iovlen = std::size_t(n);
            const ssize_t sent = ::sendmsg(out.fd, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
            // An error is not handled here: skip stays 0, everything is queued, and the thread
            // meets the same socket and judges the result.
            if (sent > 0)
                skip = std::size_t(sent);
        }
        for (OutSegment& seg : segments) {
            // Drops what was sent and trims the segment where the send stopped. With segments of
            // 48 and 100 bytes and 60 sent, the first goes and the second starts 12 bytes in.
            // Empty segments are dropped too, so each stored chunk has bytes to send.
            if (skip >= seg.size()) {
                skip -= seg.size();
                continue;
            }
            seg.begin += skip;
            skip = 0;
            out.unsent += seg.size();
            out.chunks.push_back(std::move(seg));
        }
        if (out.chunks.empty())
            return;
    }
    signal(wake_self_);
}

std::size_t Sender::unsent(std::uint64_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = outs_.find(id);
    return it == outs_.end() ? 0 : it->second.unsent;
}

bool Sender::broken(std::uint64_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = outs_.find(id);
    return it != outs_.end() && it->second.broken;
}

void Sender::loop() {
    std::vector<pollfd> fds;
    for (;;) {
        fds.assign(1, {wake_self_, POLLIN, 0});
        bool tell_main = false;
        std::unique_lock<std::mutex> lock(mutex_);
        if (stop_)
            return;
        for (auto& [id, out] : outs_) {
            // As much as the socket takes now, from the chunks in order. Chunks are only
            // appended meanwhile, which leaves the ones written from where they are.
            while (!out.chunks.empty() && !out.broken) {
                iovec iov[16];
                int n = 0;
                std::size_t at = out.offset;
                // The offset applies to the first chunk alone; the loop step sets it to 0 for the
                // others.
                for (auto c = out.chunks.begin(); c != out.chunks.end() && n < 16; ++c, at = 0)
                    iov[n++] = {const_cast<std::uint8_t*>(c->data()) + at, c->size() - at};
                out.writing = true;
                const int fd = out.fd;
                lock.unlock();
                msghdr m{};
                m.msg_iov = iov;
                m.msg_iovlen = std::size_t(n);
                const ssize_t sent = ::sendmsg(fd, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
                // Copied before the lock is taken again, since later library calls may overwrite
                // errno.
                const int error = errno;
                lock.lock();
                out.writing = false;
                written_.notify_all();
                if (sent < 0) {
                    if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR)
                        break;
                    out.broken = true;
                    out.chunks.clear();
                    out.unsent = 0;
                    tell_main = true;
                    break;
                }
                std::size_t left = std::size_t(sent);
                out.unsent -= left;
                // A send can end anywhere in the chunks. With offset 40 in a 100-byte chunk, a
                // 200-byte one behind it and 100 bytes sent, the first 60 finish the front chunk
                // and the other 40 become the offset into the next.
                while (left > 0) {
                    const std::size_t here = out.chunks.front().size() - out.offset;
                    if (left < here) {
                        out.offset += left;
                        left = 0;
                    } else {
                        left -= here;
                        out.chunks.pop_front();
                        out.offset = 0;
                    }
                }
                if (out.chunks.empty())
                    tell_main = true;
            }
            // POLLOUT is asked for only while chunks remain; an idle socket is nearly always
            // writable and would make the poll return at once, over and over.
            if (!out.chunks.empty() && !out.broken)
                fds.push_back({out.fd, POLLOUT, 0});
        }
        lock.unlock();
        if (tell_main)
            signal(wake_main_);
        poll(fds.data(), fds.size(), -1);
        if (fds[0].revents & POLLIN) {
            std::uint64_t count;
            (void)!::read(wake_self_, &count, sizeof count);
        }
    }
}

}  // namespace kova::serve
