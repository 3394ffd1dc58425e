// `kova serve --pace fast` against tgt (tgtd, the reference target) in one interleaved run
// (not run by ctest; bench/run calls it and keeps its figures in bench/results.json).
//
//   kova_serve_bench IMAGE [ROUNDS] [READS]     (as root: tgtd needs it)
//
// Both targets serve the same ISO (tgt as a read-only CD). After a warm-up round that is not
// counted, each round reads it whole with
// `qemu-img convert` from kova, then from tgt: the wall time (MB/s) and the server's CPU time
// (user + system, all its threads) per 650 MB. Then READS one-block READ(10)s from each, in
// alternating batches of 100, through libiscsi: the latency of a one-block read. The copies are
// compared with the image. The figures go to stdout as JSON; progress to stderr.
#include <iscsi/iscsi.h>
#include <iscsi/scsi-lowlevel.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

const std::string kKova = KOVA_BINARY_DIR "/tools/kova";

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

int free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    // A socket that could not be bound has port 0, as getsockname would report it.
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return 0;
    }
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    ::close(fd);
    return ntohs(a.sin_port);
}

// User + system CPU seconds of process `pid` and its threads so far.
double cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(in)), {});
    std::size_t at = s.rfind(')');
    std::vector<std::string> f;
    std::string word;
    for (std::size_t i = at + 2; i <= s.size(); ++i) {
        if (i == s.size() || s[i] == ' ') {
            f.push_back(word);
            word.clear();
        } else {
            word += s[i];
        }
    }
    // Fields 14 and 15 (utime, stime), counted from 1 with the state as field 3.
    return (std::stod(f.at(11)) + std::stod(f.at(12))) / double(sysconf(_SC_CLK_TCK));
}

pid_t spawn(const std::vector<std::string>& argv, const std::string& log) {
    pid_t pid = fork();
    if (pid == 0) {
        FILE* f = std::fopen(log.c_str(), "w");
        dup2(fileno(f), 1);
        dup2(fileno(f), 2);
        std::vector<char*> c;
        for (const auto& a : argv)
            c.push_back(const_cast<char*>(a.c_str()));
        c.push_back(nullptr);
        execvp(c[0], c.data());
        _exit(127);
    }
    return pid;
}

bool run(const std::string& command) {
    return std::system(command.c_str()) == 0;
}

struct Target {
    std::string name;
    pid_t pid = -1;
    std::string url;
    std::vector<double> mb_s, cpu_per_650mb, read1_us;
    bool same = true;
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty()      ? 0
           : v.size() % 2 ? v[v.size() / 2]
                          : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

std::string json_list(const std::vector<double>& v) {
    std::string s = "[";
    for (std::size_t i = 0; i < v.size(); ++i)
        s += (i ? ", " : "") + std::to_string(v[i]);
    return s + "]";
}

// One-block READ(10)s at spread addresses; appends each one's wall time in microseconds.
bool read_latency(Target& t, int count, std::uint32_t blocks, int& next) {
    iscsi_url* url = nullptr;
    iscsi_context* c = iscsi_create_context("iqn.2026-01.invalid.kova:bench");
    url = iscsi_parse_full_url(c, t.url.c_str());
    iscsi_set_targetname(c, url->target);
    iscsi_set_session_type(c, ISCSI_SESSION_NORMAL);
    if (iscsi_full_connect_sync(c, url->portal, url->lun) != 0) {
        std::fprintf(stderr, "%s: login failed: %s\n", t.name.c_str(), iscsi_get_error(c));
        return false;
    }
    // The unit is started (and any attention taken) before the clock runs.
    for (int i = 0; i < 5; ++i)
        if (scsi_task* r = iscsi_testunitready_sync(c, url->lun))
            scsi_free_scsi_task(r);
    for (int i = 0; i < count; ++i) {
        const std::uint32_t lba = std::uint32_t(next++ * 7919u % blocks);
        const auto t0 = Clock::now();
        scsi_task* r = iscsi_read10_sync(c, url->lun, lba, 2048, 2048, 0, 0, 0, 0, 0);
        const double us = seconds_since(t0) * 1e6;
        if (!r || r->status != SCSI_STATUS_GOOD) {
            std::fprintf(stderr, "%s: READ(10) at %u failed\n", t.name.c_str(), lba);
            return false;
        }
        scsi_free_scsi_task(r);
        t.read1_us.push_back(us);
    }
    iscsi_logout_sync(c);
    iscsi_destroy_url(url);
    iscsi_destroy_context(c);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: kova_serve_bench IMAGE [ROUNDS] [READS]\n");
        return 2;
    }
    const std::string image = fs::absolute(argv[1]).string();
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    const int reads = argc > 3 ? std::atoi(argv[3]) : 2000;
    const double mb = double(fs::file_size(image)) / 1e6;
    const std::uint32_t blocks = std::uint32_t(fs::file_size(image) / 2048);
    const fs::path dir =
        fs::temp_directory_path() / ("kova_serve_bench_" + std::to_string(getpid()));
    fs::create_directories(dir);

    Target kova, tgt;
    kova.name = "kova";
    tgt.name = "tgt";
    const int kova_port = free_port(), tgt_port = free_port(), control = 10000 + getpid() % 20000;
    kova.pid = spawn({kKova, "serve", "--listen", "127.0.0.1:" + std::to_string(kova_port),
                      "--pace", "fast", "--image", image},
                     (dir / "kova.log").string());
    kova.url =
        "iscsi://127.0.0.1:" + std::to_string(kova_port) + "/iqn.2026-01.invalid.kova:kova/0";
    tgt.pid = spawn({"tgtd", "-f", "-C", std::to_string(control), "--iscsi",
                     "portal=127.0.0.1:" + std::to_string(tgt_port)},
                    (dir / "tgtd.log").string());
    tgt.url = "iscsi://127.0.0.1:" + std::to_string(tgt_port) + "/iqn.2026-01.invalid.kova:tgt/1";
    usleep(500000);
    const std::string adm = "tgtadm -C " + std::to_string(control) + " --lld iscsi ";
    if (!run(adm + "--op new --mode target --tid 1 -T iqn.2026-01.invalid.kova:tgt") ||
        !run(adm + "--op new --mode logicalunit --tid 1 --lun 1 --device-type cd -b " + image) ||
        !run(adm + "--op update --mode logicalunit --tid 1 --lun 1 --params readonly=1") ||
        !run(adm + "--op bind --mode target --tid 1 -I ALL")) {
        std::fprintf(stderr, "tgtd could not be set up (root? tgt installed?)\n");
        return 1;
    }

    int status = 0;
    // Round 0 warms up (the image in the page cache, kova's drive spun up) and is not counted.
    for (int r = 0; r <= rounds; ++r) {
        for (Target* t : {&kova, &tgt}) {
            const std::string out = (dir / (t->name + ".raw")).string();
            const double cpu0 = cpu_seconds(t->pid);
            const auto t0 = Clock::now();
            if (!run("qemu-img convert -O raw '" + t->url + "' " + out + " 2>/dev/null")) {
                std::fprintf(stderr, "%s: qemu-img convert failed\n", t->name.c_str());
                return 1;
            }
            const double s = seconds_since(t0);
            const double cpu = cpu_seconds(t->pid) - cpu0;
            if (r == 0) {
                t->same = run("cmp -s " + out + " " + image);
            } else {
                t->mb_s.push_back(mb / s);
                t->cpu_per_650mb.push_back(cpu * 650 / mb);
            }
            fs::remove(out);
            std::fprintf(stderr, "round %d %s: %.0f MB/s, %.2f s CPU per 650 MB%s\n", r,
                         t->name.c_str(), mb / s, cpu * 650 / mb, r ? "" : " (warm-up)");
        }
    }
    int next_kova = 0, next_tgt = 0;
    for (int done = 0; done < reads; done += 100) {
        const int n = std::min(100, reads - done);
        if (!read_latency(kova, n, blocks, next_kova) || !read_latency(tgt, n, blocks, next_tgt))
            return 1;
    }
    for (Target* t : {&kova, &tgt}) {
        kill(t->pid, t == &tgt ? SIGKILL : SIGTERM);
        waitpid(t->pid, nullptr, 0);
        status |= t->same ? 0 : 1;
    }
    auto mean = [](const std::vector<double>& v) {
        return std::accumulate(v.begin(), v.end(), 0.0) / double(v.size());
    };
    std::printf("{\"image_mb\": %.1f, \"rounds\": %d, \"reads\": %d", mb, rounds, reads);
    for (Target* t : {&kova, &tgt})
        std::printf(
            ",\n \"%s\": {\"same_data\": %s, \"mb_s\": %s, \"mb_s_median\": %.1f, "
            "\"cpu_s_per_650mb\": %s, \"cpu_s_per_650mb_median\": %.3f, "
            "\"read1_us_median\": %.1f, \"read1_us_mean\": %.1f}",
            t->name.c_str(), t->same ? "true" : "false", json_list(t->mb_s).c_str(),
            median(t->mb_s), json_list(t->cpu_per_650mb).c_str(), median(t->cpu_per_650mb),
            median(t->read1_us), mean(t->read1_us));
    std::printf(",\n \"kova_over_tgt\": {\"mb_s\": %.3f, \"cpu\": %.3f, \"read1_us\": %.3f}}\n",
                median(kova.mb_s) / median(tgt.mb_s),
                median(kova.cpu_per_650mb) / median(tgt.cpu_per_650mb),
                median(kova.read1_us) / median(tgt.read1_us));
    fs::remove_all(dir);
    return status;
}
