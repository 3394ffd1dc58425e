// Whole-disc read over iSCSI against `kova dump`, in one run (not run by ctest).
//
//   kova_serve_bench [IMAGE]    (default: an ISO of about 20 MB made with xorriso)
//
// Times `kova dump` of the disc, then `kova serve --pace fast` with libiscsi reading every
// data block with READ(10)s of 64 KiB (and of 256 KiB), and prints both wall times, the
// host rates and their ratio. The bytes read over iSCSI are compared with the dump.
#include <iscsi/iscsi.h>
#include <iscsi/scsi-lowlevel.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

const std::string kKova = KOVA_BINARY_DIR "/tools/kova";
constexpr const char* kTarget = "iqn.2026-01.invalid.kova:kova";

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Reads to the end of the file through stream-buffer iterators, which skip no whitespace, so the
// bytes come back exactly as stored. The whole file is held in memory.
std::vector<unsigned char> slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::string make_iso(const fs::path& dir) {
    fs::create_directories(dir / "root");
    // The fixed seed gives the same file contents on every run, so timings of separate runs cover
    // the same data.
    std::mt19937 random(3);
    std::ofstream f(dir / "root/data.bin", std::ios::binary);
    // 20u << 20 is 20,971,520 bytes, one generator draw for each, of which the cast to char keeps
    // the low eight bits.
    for (unsigned i = 0; i < (20u << 20); ++i)
        f.put(char(random()));
    // Closing flushes the stream's buffer to disk. xorriso runs as a separate process and would
    // otherwise see a file missing its tail.
    f.close();
    const std::string iso = (dir / "disc.iso").string();
    const std::string cmd = "xorriso -as mkisofs -quiet -o " + iso + " " + (dir / "root").string();
    if (std::system(cmd.c_str()) != 0)
        throw std::runtime_error("xorriso failed");
    return iso;
}

// `kova serve` on a free port; returns its pid and port.
pid_t start_server(const std::string& image, int& port) {
    // The child's standard output goes into this pipe, since the port is chosen at bind time (port
    // 0) and the parent can only learn it from what the server prints.
    int out[2];
    if (pipe(out) != 0)
        throw std::runtime_error("pipe");
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        ::close(out[0]);
        execl(kKova.c_str(), kKova.c_str(), "serve", "--listen", "127.0.0.1:0", "--pace", "fast",
              "--image", image.c_str(), static_cast<char*>(nullptr));
        // Reached only when execl fails. _exit skips the exit handlers and stdio buffers inherited
        // from the parent. The child's end of the pipe then closes, so the parent's read returns 0
        // and start_server throws.
        _exit(127);
    }
    ::close(out[1]);
    std::string text;
    char buf[256];
    // A read may return part of a line, so the pieces are gathered until a newline arrives. End of
    // file can show up here only because the parent has already closed its own write end.
    while (text.find('\n') == std::string::npos) {
        ssize_t n = read(out[0], buf, sizeof buf);
        if (n <= 0)
            throw std::runtime_error("kova serve did not start");
        text.append(buf, std::size_t(n));
    }
    ::close(out[0]);
    port = std::stoi(text.substr(text.find("127.0.0.1:") + 10));
    return pid;
}

}  // namespace

int main(int argc, char** argv) {
    // The process id in the name keeps the files of simultaneous runs apart.
    const fs::path dir =
        fs::temp_directory_path() / ("kova_serve_bench_" + std::to_string(getpid()));
    fs::create_directories(dir);
    const std::string image = argc > 1 ? argv[1] : make_iso(dir);

    // kova dump: the same machine driven by the program itself.
    const fs::path dump = dir / "dump.bin";
    auto t0 = Clock::now();
    const std::string cmd =
        kKova + " --image " + image + " dump -o " + dump.string() + " >/dev/null";
    if (std::system(cmd.c_str()) != 0) {
        std::fprintf(stderr, "kova dump failed\n");
        return 1;
    }
    // Taken before the dump is read back, so slurp is not counted in the baseline.
    const double dump_s = seconds_since(t0);
    const std::vector<unsigned char> expected = slurp(dump);
    // Counts whole 2048-byte blocks; this is also the end of the iSCSI read loop below.
    const std::uint32_t blocks = std::uint32_t(expected.size() / 2048);

    std::printf("disc: %s, %u data blocks (%.1f MB)\n", image.c_str(), blocks,
                expected.size() / 1e6);
    std::printf("%-34s %9s %10s %8s\n", "", "wall s", "MB/s host", "vs dump");
    std::printf("%-34s %9.3f %10.2f %8s\n", "kova dump (whole run)", dump_s,
                expected.size() / 1e6 / dump_s, "1.00");

    int status = 0;
    // Blocks per request: 32 * 2048 bytes is 64 KiB and 128 * 2048 is 256 KiB. Each size gets a
    // fresh server, so neither pass starts from what the other left behind.
    for (std::uint32_t chunk : {32u, 128u}) {
        int port = 0;
        // Restarted before the server is launched: the time covers startup, login, reads and
        // shutdown, to compare with a whole dump process.
        t0 = Clock::now();
        const pid_t server = start_server(image, port);
        iscsi_context* c = iscsi_create_context("iqn.2026-01.invalid.kova:bench");
        iscsi_set_targetname(c, kTarget);
        iscsi_set_session_type(c, ISCSI_SESSION_NORMAL);
        const std::string portal = "127.0.0.1:" + std::to_string(port);
        if (iscsi_full_connect_sync(c, portal.c_str(), 0) != 0) {
            std::fprintf(stderr, "login failed: %s\n", iscsi_get_error(c));
            return 1;
        }
        bool same = true;
        for (std::uint32_t lba = 0; lba < blocks;) {
            // The last request shrinks to what is left: with 100 blocks and a chunk of 32, the
            // fourth read starts at 96 and asks for 4.
            const std::uint32_t n = std::min(chunk, blocks - lba);
            scsi_task* t = iscsi_read10_sync(c, 0, lba, n * 2048, 2048, 0, 0, 0, 0, 0);
            if (!t || t->status != SCSI_STATUS_GOOD || t->datain.size != int(n * 2048)) {
                std::fprintf(stderr, "READ(10) at %u failed\n", lba);
                return 1;
            }
            // After a first mismatch the comparison is skipped but the reads go on, so the row
            // still times the whole disc and is marked as differing.
            same = same && std::equal(t->datain.data, t->datain.data + t->datain.size,
                                      expected.begin() + std::ptrdiff_t(lba) * 2048);
            scsi_free_scsi_task(t);
            lba += n;
        }
        iscsi_logout_sync(c);
        iscsi_destroy_context(c);
        kill(server, SIGTERM);
        // Waits until the server has exited, which reaps the child and keeps it from overlapping
        // the next pass.
        waitpid(server, nullptr, 0);
        const double s = seconds_since(t0);
        char label[64];
        std::snprintf(label, sizeof label, "iSCSI READ(10) x %u KiB (whole run)", chunk * 2);
        // The last figure is time relative to the dump, so above 1.00 means slower than `kova
        // dump`.
        std::printf("%-34s %9.3f %10.2f %8.2f%s\n", label, s, expected.size() / 1e6 / s, s / dump_s,
                    same ? "" : "  DATA DIFFERS");
        status |= same ? 0 : 1;
    }
    fs::remove_all(dir);
    return status;
}
