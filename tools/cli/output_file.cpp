#include "tools/cli/output_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "tools/cli/session.h"

namespace kova::cli {

namespace {

mode_t new_file_mode() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

// Scratch files still open, so that Ctrl-C (or a kill) removes them instead of leaving hidden
// .NAME.kova-XXXXXX files behind. The handler may only unlink: fixed slots, no allocation.
constexpr int kScratchSlots = 8;
char g_scratch[kScratchSlots][PATH_MAX];
volatile std::sig_atomic_t g_scratch_used[kScratchSlots];

void remove_scratch_and_die(int signal) {
    for (int i = 0; i < kScratchSlots; ++i)
        if (g_scratch_used[i])
            ::unlink(g_scratch[i]);
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

int remember_scratch(const std::string& path) {
    static bool installed = false;
    if (!installed) {
        installed = true;
        for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
            struct sigaction old {};
            if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_DFL)
                std::signal(sig, remove_scratch_and_die);
        }
    }
    if (path.size() >= PATH_MAX)
        return -1;
    for (int i = 0; i < kScratchSlots; ++i) {
        if (!g_scratch_used[i]) {
            std::memcpy(g_scratch[i], path.c_str(), path.size() + 1);
            g_scratch_used[i] = 1;
            return i;
        }
    }
    return -1;
}

void forget_scratch(int slot) {
    if (slot >= 0)
        g_scratch_used[slot] = 0;
}

}  // namespace

OutputFile::OutputFile(const std::string& path, Use use) : path_(path), target_(path) {
    if (path == "-") {
        file_ = stdout;
        scratch_ = path;
        in_place_ = true;
        return;
    }
    struct stat st {};
    mode_t mode = new_file_mode();
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode))
            fail("cannot write", EISDIR);
        if (!S_ISREG(st.st_mode)) {
            // A device or a FIFO: there is nothing to keep, and no folder to rename in.
            in_place_ = true;
            scratch_ = path;
            if (use == Use::Stream && !(file_ = std::fopen(path.c_str(), "wb")))
                fail("cannot write", errno);
            return;
        }
        mode = st.st_mode & 07777;
        if (char* real = ::realpath(path.c_str(), nullptr)) {  // a symlink's file is replaced
            target_ = real;
            std::free(real);
        }
    } else if (errno != ENOENT) {
        fail("cannot write", errno);
    }
    const auto slash = target_.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "" : target_.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? target_ : target_.substr(slash + 1);
    std::string tmpl = folder + "." + name + ".kova-XXXXXX";
    const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0)
        fail("cannot create", errno);
    scratch_ = tmpl;
    scratch_slot_ = remember_scratch(scratch_);
    if (::fchmod(fd, mode) != 0 || !(file_ = ::fdopen(fd, "wb"))) {
        const int e = errno;
        ::close(fd);
        ::unlink(scratch_.c_str());
        forget_scratch(scratch_slot_);
        scratch_.clear();
        fail("cannot create", e);
    }
    if (use == Use::ByName) {
        std::fclose(file_);
        file_ = nullptr;
        return;
    }
}

namespace {

// Writes of 256 KiB: the kernel takes them in larger page-cache folios, where a stream of the
// default 4 KiB (or of one request's 48 KiB) costs it half as much again per byte. (Writes of
// a megabyte were slower again here whenever other programs had just written in small pieces.)
constexpr std::size_t kBuffer = std::size_t{256} << 10;

}  // namespace

// The stream's data goes out on a thread of its own: the kernel's copy into the page cache (as
// long as the simulation that makes the data, in a whole-disc dump) runs beside the simulation
// instead of after each piece of it. One buffer is written while the next one fills.
class OutputFile::Writer {
  public:
    explicit Writer(int fd) : fd_(fd), thread_([this] { run(); }) {}
    ~Writer() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    // Takes `full` to write (giving back the storage of the one before, emptied) once the
    // previous buffer is out. Returns the errno of a write that failed, or 0.
    int send(std::vector<std::uint8_t>& full) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return !busy_; });
        if (error_)
            return error_;
        pending_.swap(full);
        full.clear();
        busy_ = true;
        changed_.notify_all();
        return 0;
    }
    // Waits until everything sent is out; the errno of a write that failed, or 0.
    int finish() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return !busy_; });
        return error_;
    }

  private:
    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [this] { return busy_ || stop_; });
            if (!busy_)
                return;
            lock.unlock();
            const int e = write_all(pending_.data(), pending_.size());
            lock.lock();
            if (e && !error_)
                error_ = e;
            busy_ = false;
            changed_.notify_all();
        }
    }
    int write_all(const std::uint8_t* p, std::size_t n) const {
        while (n > 0) {
            const ssize_t k = ::write(fd_, p, n);
            if (k < 0 && errno == EINTR)
                continue;
            if (k <= 0)
                return k < 0 ? errno : EIO;
            p += k;
            n -= static_cast<std::size_t>(k);
        }
        return 0;
    }

    const int fd_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::uint8_t> pending_;  // being written while busy_
    bool busy_ = false, stop_ = false;
    int error_ = 0;
    std::thread thread_;
};

OutputFile::~OutputFile() {
    if (committed_)
        return;
    // What was written before a failure still goes out to a device or a pipe (a file is
    // removed anyway).
    if (writer_ && (in_place_ || file_ == stdout) && !filled_.empty()) {
        if (writer_->send(filled_) == 0)
            writer_->finish();
    }
    writer_.reset();
    if (file_ && file_ != stdout)
        std::fclose(file_);
    if (!in_place_ && !scratch_.empty())
        ::unlink(scratch_.c_str());
    forget_scratch(scratch_slot_);
}

void OutputFile::fail(const std::string& what, int error) const {
    throw WriteError(fmt::format("{} {}: {}", what,
                                 is_stdout() ? "to standard output" : "'" + path_ + "'",
                                 error ? std::strerror(error) : "the write failed"));
}

void OutputFile::write(const std::uint8_t* data, std::size_t n) {
    if (!writer_) {
        // Nothing went through the stream before: its buffer is empty.
        writer_ = std::make_unique<Writer>(::fileno(file_));
        filled_.reserve(kBuffer);
    }
    while (n > 0) {
        const std::size_t k = std::min(n, kBuffer - filled_.size());
        filled_.insert(filled_.end(), data, data + k);
        data += k;
        n -= k;
        if (filled_.size() == kBuffer)
            send_filled();
    }
}

void OutputFile::send_filled() {
    if (const int e = writer_->send(filled_))
        fail("cannot write", e);
    filled_.reserve(kBuffer);
}

void OutputFile::commit() {
    if (writer_) {
        if (!filled_.empty())
            send_filled();
        const int e = writer_->finish();
        writer_.reset();
        if (e)
            fail("cannot write", e);
    }
    if (file_) {
        errno = 0;
        const bool flushed = std::fflush(file_) == 0 && !std::ferror(file_);
        const int e = errno;
        const bool closed = file_ == stdout || std::fclose(file_) == 0;
        const int close_error = errno;
        file_ = nullptr;
        if (!flushed)
            fail("cannot write", e);
        if (!closed)
            fail("cannot write", close_error);
    }
    if (!in_place_ && ::rename(scratch_.c_str(), target_.c_str()) != 0)
        fail("cannot write", errno);
    forget_scratch(scratch_slot_);
    committed_ = true;
}

}  // namespace kova::cli
