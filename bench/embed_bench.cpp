// The drive library's data port as emulators use it (google-benchmark; not run by ctest).
//
// embed_data_read/<path>: the host's cost per data byte once blocks are in the drive's
// buffer, read with one call per byte (kova_drive_read of the DATA register: what QEMU and
// most emulators do, since they see a REP INSB as single reads) or with one call per block
// (kova_drive_read_data, kova_drive_read_data_at for the second drive); path 3 reads one
// byte a call behind the Media Vision card, whose drive block is not where the drive's own
// registers are (the card passes each read on). Each access is
// 100 ns of emulated time after the one before, so the drive's own events (the head filling
// the buffer) fall among the reads as they do in an emulator. Counter:
//   ns_per_byte   host nanoseconds per data byte (what bench/run reports)
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "kova_drive.h"

namespace {

constexpr unsigned kBlock = 2048;
// The demo disc's data track is 300 blocks: reads of 256 from its start, each filling the
// buffer before it is read out.
constexpr unsigned kReadAhead = 256;
constexpr std::uint64_t kAccessNs = 100;

enum Path { kSingle, kBulk, kBulkSecond, kSingleMediaVision };

struct Host {
    kova_drive* d = nullptr;
    std::uint64_t now = 0;
    unsigned base = 0;  // register 0 of the drive read

    std::uint8_t in(unsigned reg) { return kova_drive_read(d, base + reg, now += kAccessNs); }
    void out(unsigned reg, std::uint8_t v) { kova_drive_write(d, base + reg, v, now += kAccessNs); }
    void idle(std::uint64_t ns) {
        now += ns;
        kova_drive_advance(d, now);
    }
    // Takes any attention codes off the drive, then sends a command.
    void command(std::uint8_t op, std::initializer_list<std::uint8_t> params) {
        while (in(KOVA_DRIVE_STATUS)&0x01) {
            (void)in(KOVA_DRIVE_RESULT);
            out(KOVA_DRIVE_CONTROL, 0x01);
        }
        out(KOVA_DRIVE_CONTROL, 0x46);
        for (std::uint8_t p : params)
            out(KOVA_DRIVE_RESULT, p);
        out(KOVA_DRIVE_STATUS, op);
    }
};

void embed_data_read(benchmark::State& state) {
    const auto path = static_cast<Path>(state.range(0));
    char err[256];
    const char* options = path == kBulkSecond ? "read_ahead_blocks=256,image2=demo"
                          : path == kSingleMediaVision
                              ? "read_ahead_blocks=256,board=mediavision,port=0x388,irq=5"
                              : "read_ahead_blocks=256";
    Host h;
    h.d = kova_drive_create("demo", options, err, sizeof err);
    if (!h.d)
        return state.SkipWithError(err);
    h.base = path == kBulkSecond ? KOVA_DRIVE_SECOND : 0;
    if (path == kSingleMediaVision) {
        // The card's wake-up sequence puts it at 0x388, its drive block 0x1C00 above.
        for (int i = 0; i < 20; ++i) {
            h.out(KOVA_DRIVE_PORT(0x388 + 0x9679), 0xBC);
            h.out(KOVA_DRIVE_PORT(0x388 + 0x9679), 0x388 / 4);
        }
        const std::uint8_t features = h.in(KOVA_DRIVE_PORT(0x388 + 0x8003));
        h.out(KOVA_DRIVE_PORT(0x388 + 0x8003), features | 0x24);  // the CD-ROM port on
        h.base = KOVA_DRIVE_PORT(0x388 + 0x1C00);
    }
    // The disc is spun up and its lead-in read by the drive itself.
    h.idle(5000000000ull);
    std::vector<std::uint8_t> block(kBlock);
    std::uint64_t bytes = 0;
    unsigned left = 0;  // blocks of the read still to come
    std::uint64_t timer = 0;
    const unsigned data_reg = h.base + KOVA_DRIVE_DATA;
    for (auto _ : state) {
        if (left == 0) {
            state.PauseTiming();
            // READ of a buffer's worth from LBA 0 (00:02:00), then let the buffer fill.
            h.command(0x32, {0x00, 0x02, 0x00, 0, kReadAhead >> 8, kReadAhead & 0xFF});
            h.idle(kReadAhead * 1000000000ull / 150 + 1000000000ull);
            if (!(h.in(KOVA_DRIVE_STATUS)&0x40)) {
                kova_drive_destroy(h.d);
                return state.SkipWithError("no block at the data port");
            }
            h.out(KOVA_DRIVE_CONTROL, 0x04);
            left = kReadAhead;
            state.ResumeTiming();
        }
        if (path == kSingle || path == kSingleMediaVision) {
            for (unsigned i = 0; i < kBlock; ++i) {
                h.now += kAccessNs;
                kova_drive_advance(h.d, h.now);
                block[i] = kova_drive_read(h.d, data_reg, h.now);
                timer = kova_drive_next_event(h.d);
            }
        } else if (path == kBulk) {
            h.now += kAccessNs * kBlock;
            kova_drive_advance(h.d, h.now);
            kova_drive_read_data(h.d, block.data(), kBlock, h.now);
            timer = kova_drive_next_event(h.d);
        } else {
            h.now += kAccessNs * kBlock;
            kova_drive_read_data_at(h.d, data_reg, block.data(), kBlock, h.now);
        }
        benchmark::DoNotOptimize(block.data());
        benchmark::DoNotOptimize(timer);
        bytes += kBlock;
        --left;
    }
    kova_drive_destroy(h.d);
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    state.counters["ns_per_byte"] =
        benchmark::Counter(static_cast<double>(bytes) / 1e9,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(embed_data_read)
    ->ArgName("path")
    ->Arg(kSingle)
    ->Arg(kBulk)
    ->Arg(kBulkSecond)
    ->Arg(kSingleMediaVision);

}  // namespace
