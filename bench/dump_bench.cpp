// kova_dump_bench IMAGE [BLOCKS]: the requests `kova dump` sends for a disc's first data track
// (TEST UNIT READY until the drive is ready, READ TOC, then READ(10)s of 24 blocks from LBA 0
// to the end of the track), through the whole machine, with the data thrown away. BLOCKS
// stops after that many blocks. Prints one JSON object: blocks moved; of the READ(10)s alone
// the virtual and wall seconds, wall microseconds and port accesses per block and virtual
// seconds per wall second; the virtual time from power-on to the end (as a whole `kova dump`
// run counts it); and the peak RSS in MiB.
//
// bench/run takes the virtual length of a whole dump from here (virtual time is the same on
// every host) and the cost per block at several disc sizes.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "devices/image_disc.h"
#include "tools/cdb.h"
#include "tools/rig.h"

namespace {

namespace platform = kova::platform;

// VmHWM, the peak of this program's own memory since it started (ru_maxrss would also count
// the memory of whatever started it, which the kernel carries over the exec).
double peak_rss_mib() {
    std::FILE* f = std::fopen("/proc/self/status", "r");
    if (!f)
        return 0;
    char line[256];
    double kib = 0;
    while (std::fgets(line, sizeof line, f))
        if (std::sscanf(line, "VmHWM: %lf kB", &kib) == 1)
            break;
    std::fclose(f);
    return kib / 1024.0;
}

int run(const std::string& image, std::uint64_t limit) {
    kova::rig::RigOptions options;
    options.discs = {kova::devices::load_disc_image(image)};
    const std::int32_t end = options.discs[0]->layout().tracks.size() > 1
                                 ? options.discs[0]->layout().tracks[1].start -
                                       options.discs[0]->layout().tracks[1].pregap
                                 : options.discs[0]->layout().leadout();
    kova::rig::Rig rig(options);
    platform::Machine& m = rig.machine();
    bool ready = false;
    for (int i = 0; i < 5 && !ready; ++i)
        ready = rig.execute(kova::cdb::test_unit_ready()).ok();
    if (!ready || !rig.execute(kova::cdb::read_toc(false, 0, 804), 804).ok()) {
        std::fprintf(stderr, "kova_dump_bench: the drive did not come ready\n");
        return 1;
    }
    const auto wall_start = std::chrono::steady_clock::now();
    const platform::Nanos virtual_start = m.clock().now();
    const std::uint64_t io_start = m.bus().access_count();
    std::uint64_t blocks = 0;
    for (std::int32_t lba = 0; lba < end && blocks < limit;) {
        const std::uint64_t left = std::min(std::uint64_t(end - lba), limit - blocks);
        const auto n = std::uint16_t(std::min<std::uint64_t>(24, left));
        platform::ScsiResult r = rig.execute(kova::cdb::read10(std::uint32_t(lba), n), n * 2048u);
        if (!r.ok()) {
            std::fprintf(stderr, "kova_dump_bench: READ(10) at LBA %d failed\n", lba);
            return 1;
        }
        lba += n;
        blocks += n;
    }
    const double wall_s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    const double virtual_s = double(m.clock().now() - virtual_start) / double(platform::kSecond);
    const double io_per_block = double(m.bus().access_count() - io_start) / double(blocks);
    std::printf(
        "{\"blocks\": %llu, \"virtual_s\": %.6f, \"virtual_from_power_on_s\": %.6f, "
        "\"wall_s\": %.6f, \"wall_us_per_block\": %.4f, \"io_per_block\": %.3f, "
        "\"virtual_per_wall\": %.1f, \"peak_rss_mib\": %.1f}\n",
        static_cast<unsigned long long>(blocks), virtual_s,
        double(m.clock().now()) / double(platform::kSecond), wall_s, wall_s * 1e6 / double(blocks),
        io_per_block, virtual_s / wall_s, peak_rss_mib());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: kova_dump_bench IMAGE [BLOCKS]\n");
        return 2;
    }
    try {
        return run(argv[1], argc == 3 ? std::strtoull(argv[2], nullptr, 10) : ~0ull);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kova_dump_bench: %s\n", e.what());
        return 3;
    }
}
