#include "tools/cli/output_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>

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
            if (file_)
                buffer();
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
    buffer();
}

// Writes of 256 KiB: the kernel takes them in larger page-cache folios, where a stream of the
// default 4 KiB (or of one request's 48 KiB) costs it half as much again per byte. (Writes of
// a megabyte were slower again here whenever other programs had just written in small pieces.)
void OutputFile::buffer() {
    constexpr std::size_t kBuffer = std::size_t{256} << 10;
    buffer_.reset(static_cast<char*>(std::aligned_alloc(64, kBuffer)));
    if (buffer_)
        std::setvbuf(file_, buffer_.get(), _IOFBF, kBuffer);
}

OutputFile::~OutputFile() {
    if (committed_)
        return;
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
    errno = 0;
    if (std::fwrite(data, 1, n, file_) != n)
        fail("cannot write", errno);
}

void OutputFile::commit() {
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
