// Benchmarks of the whole stack and of its parts (google-benchmark; not run by ctest).
//
// sequential_read/<blocks per request>/<spin>: SCSI READ(10)s through the port driver, the
// driver and the drive model, one after another across the disc; spin 2 is the driver's
// default (double speed), spin 1 the SPIN = 1 keyword. Counters:
//   virtual_kB_s    user data per second of virtual (simulated) time, kB = 1000 bytes; the
//                   media rate is 307.2 kB/s at double speed (150 blocks/s), 153.6 at single
//   of_media_rate   virtual_kB_s as a fraction of that media rate
//   io_per_block    port accesses per block moved (a 2048-byte block costs 2048 data reads)
//   blocks_per_s    blocks moved per second of host time (how fast the simulation runs)
// two_drives: both drives of one adapter streaming 24-block reads at once, one request
//   outstanding on each; the same counters per drive (of_media_rate is each drive's).
// latency/<command>: virtual time of one TEST UNIT READY, INQUIRY, READ TOC or READ
//   SUB-CHANNEL on a ready drive (virtual_us); bring_up: from loading the driver, with the
//   disc in a drive switched on 3 s before, to the first TEST UNIT READY that passes.
// command_mix: TEST UNIT READY, INQUIRY, READ CAPACITY, READ TOC, READ SUB-CHANNEL and a
//   4-block read, host commands per second.
// drive_model_read: the drive alone on a bus, a 16-block read through its registers.
// sector_synthesis: a synthetic data block encoded into a full frame (sync, header, EDC, ECC).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "devices/cdrom_drive.h"
#include "devices/synthetic_disc.h"
#include "miniport/kova.h"
#include "tools/cdb.h"
#include "tools/rig.h"

namespace {

using kova::devices::SyntheticDiscBuilder;
using kova::devices::TrackMode;
namespace platform = kova::platform;

using kova::cdb::read10;

// Until TEST UNIT READY passes (the first commands report the inserted disc).
bool bring_up(kova::rig::Rig& rig) {
    for (int i = 0; i < 5; ++i)
        if (rig.execute(kova::cdb::test_unit_ready()).ok())
            return true;
    return false;
}

void sequential_read(benchmark::State& state) {
    const auto per_request = static_cast<std::uint16_t>(state.range(0));
    const bool double_speed = state.range(1) == 2;
    constexpr std::uint32_t kDiscBlocks = 330000;  // 650 MB: no wrap (and seek) while measured
    kova::rig::RigOptions options;
    options.discs = {SyntheticDiscBuilder().data_track(kDiscBlocks, TrackMode::Mode1, 3).build()};
    if (!double_speed)
        options.spin = 1;
    kova::rig::Rig rig(options);
    if (!bring_up(rig))
        return state.SkipWithError("drive not ready");
    // The first read seeks; measure the stream after it.
    std::uint32_t lba = 0;
    if (!rig.execute(read10(lba, per_request), per_request * 2048u).ok())
        return state.SkipWithError("first read failed");
    lba += per_request;

    std::uint64_t blocks = 0;
    const auto io_before = rig.machine().bus().access_count();
    const auto t_before = rig.machine().clock().now();
    for (auto _ : state) {
        auto r = rig.execute(read10(lba, per_request), per_request * 2048u);
        if (!r.ok())
            return state.SkipWithError("read failed");
        blocks += per_request;
        lba += per_request;
        if (lba + per_request > kDiscBlocks)
            lba = 0;
    }
    const double virtual_s =
        double(rig.machine().clock().now() - t_before) / double(platform::kSecond);
    const double media_kB_s = (double_speed ? 150 : 75) * 2.048;
    const double kB_s = virtual_s > 0 ? double(blocks) * 2.048 / virtual_s : 0;
    state.counters["virtual_kB_s"] = kB_s;
    state.counters["of_media_rate"] = kB_s / media_kB_s;
    state.counters["io_per_block"] =
        double(rig.machine().bus().access_count() - io_before) / double(blocks ? blocks : 1);
    state.counters["blocks_per_s"] =
        benchmark::Counter(double(blocks), benchmark::Counter::kIsRate);
}
BENCHMARK(sequential_read)
    ->ArgNames({"blocks", "spin"})
    ->Args({1, 2})
    ->Args({16, 2})
    ->Args({24, 2})
    ->Args({64, 2})
    ->Args({24, 1})
    ->Unit(benchmark::kMillisecond);

void two_drives(benchmark::State& state) {
    constexpr std::uint32_t kDiscBlocks = 330000;  // 650 MB: no wrap (and seek) while measured
    constexpr std::uint16_t kBlocks = 24;
    kova::rig::RigOptions options;
    options.discs = {SyntheticDiscBuilder().data_track(kDiscBlocks, TrackMode::Mode1, 3).build(),
                     SyntheticDiscBuilder().data_track(kDiscBlocks, TrackMode::Mode1, 4).build()};
    kova::rig::Rig rig(options);
    platform::Machine& m = rig.machine();
    for (std::uint8_t t : {0, 1})
        for (int i = 0; i < 5; ++i)
            if (rig.execute(kova::cdb::test_unit_ready(), 0, t).ok())
                break;
    std::uint32_t lba[2] = {0, kDiscBlocks / 2};
    platform::RequestId id[2] = {};
    auto send = [&](int t) {
        id[t] = m.submit(rig.request(read10(lba[t], kBlocks), kBlocks * 2048u, std::uint8_t(t)));
        lba[t] = (lba[t] + kBlocks) % (kDiscBlocks - kBlocks);
    };
    // The first reads seek; measure the streams after them.
    for (int t : {0, 1})
        send(t);
    for (int t : {0, 1}) {
        m.wait(id[t]);
        if (!m.take(id[t]).ok())
            return state.SkipWithError("first read failed");
    }
    std::uint64_t blocks = 0;
    const auto io_before = m.bus().access_count();
    const auto t_before = m.clock().now();
    for (int t : {0, 1})
        send(t);
    for (auto _ : state) {
        // Requests of the same length, sent together, complete close together.
        for (int t : {0, 1}) {
            m.wait(id[t]);
            if (!m.take(id[t]).ok())
                return state.SkipWithError("read failed");
            blocks += kBlocks;
            send(t);
        }
    }
    for (int t : {0, 1})
        (void)m.wait(id[t]);
    const double virtual_s = double(m.clock().now() - t_before) / double(platform::kSecond);
    const double kB_s = virtual_s > 0 ? double(blocks) * 2.048 / virtual_s / 2 : 0;
    state.counters["virtual_kB_s"] = kB_s;
    state.counters["of_media_rate"] = kB_s / (150 * 2.048);
    state.counters["io_per_block"] =
        double(m.bus().access_count() - io_before) / double(blocks ? blocks : 1);
    state.counters["blocks_per_s"] =
        benchmark::Counter(double(blocks), benchmark::Counter::kIsRate);
}
BENCHMARK(two_drives)->Unit(benchmark::kMillisecond);

// One command's virtual time on a ready drive.
void latency(benchmark::State& state) {
    kova::rig::RigOptions options;
    options.discs = {
        SyntheticDiscBuilder().data_track(3000, TrackMode::Mode1).audio_track(30).build()};
    kova::rig::Rig rig(options);
    if (!bring_up(rig))
        return state.SkipWithError("drive not ready");
    // Each command once beforehand: the drive's table of contents and state are read by then.
    struct Command {
        std::vector<std::uint8_t> cdb;
        std::uint32_t length;
    };
    const Command commands[] = {{kova::cdb::test_unit_ready(), 0},
                                {kova::cdb::inquiry(36), 36},
                                {kova::cdb::read_toc(false, 0, 804), 804},
                                {kova::cdb::read_sub_channel(1, 16, true), 16}};
    const Command& c = commands[state.range(0)];
    if (!rig.execute(c.cdb, c.length).ok())
        return state.SkipWithError("command failed");
    platform::Nanos total = 0;
    for (auto _ : state) {
        auto r = rig.execute(c.cdb, c.length);
        if (!r.ok())
            return state.SkipWithError("command failed");
        total += r.completed_at - r.submitted_at;
    }
    state.counters["virtual_us"] = double(total) / double(state.iterations()) / 1000.0;
}
// A fixed count: the virtual time is the same in every iteration, and a host fast enough to run
// half a million READ SUB-CHANNELs in the benchmark's time would pass the two minutes after
// which the drive, set up by the driver to spin down when idle, stops the disc.
BENCHMARK(latency)
    ->ArgName("command")
    ->Arg(0)  // TEST UNIT READY
    ->Arg(1)  // INQUIRY
    ->Arg(2)  // READ TOC
    ->Arg(3)  // READ SUB-CHANNEL
    ->Iterations(20000)
    ->Unit(benchmark::kMicrosecond);

void bring_up_latency(benchmark::State& state) {
    platform::Nanos total = 0;
    for (auto _ : state) {
        kova::rig::RigOptions options;
        options.discs = {SyntheticDiscBuilder().data_track(3000, TrackMode::Mode1).build()};
        options.load_driver = false;
        kova::rig::Rig rig(options);
        const platform::Nanos start = rig.machine().clock().now();
        if (rig.load() != 0 || !bring_up(rig))
            return state.SkipWithError("drive not ready");
        total += rig.machine().clock().now() - start;
    }
    state.counters["virtual_ms"] = double(total) / double(state.iterations()) / 1e6;
}
BENCHMARK(bring_up_latency)->Unit(benchmark::kMillisecond);

void command_mix(benchmark::State& state) {
    kova::rig::RigOptions options;
    options.discs = {
        SyntheticDiscBuilder().data_track(3000, TrackMode::Mode1).audio_track(30).build()};
    kova::rig::Rig rig(options);
    if (!bring_up(rig))
        return state.SkipWithError("drive not ready");
    const auto t_before = rig.machine().clock().now();
    std::uint64_t failed = 0;
    for (auto _ : state) {
        failed += !rig.execute(kova::cdb::test_unit_ready()).ok();
        failed += !rig.execute(kova::cdb::inquiry(36), 36).ok();
        failed += !rig.execute(kova::cdb::read_capacity(), 8).ok();
        failed += !rig.execute(kova::cdb::read_toc(false, 0, 804), 804).ok();
        failed += !rig.execute(kova::cdb::read_sub_channel(1, 16, true), 16).ok();
        failed += !rig.execute(read10(100, 4), 4 * 2048).ok();
    }
    if (failed)
        state.SkipWithError("a command failed");
    const double virtual_s =
        double(rig.machine().clock().now() - t_before) / double(platform::kSecond);
    state.counters["virtual_ms_per_mix"] =
        state.iterations() ? virtual_s * 1000 / double(state.iterations()) : 0;
    state.counters["commands_per_s"] =
        benchmark::Counter(double(state.iterations() * 6), benchmark::Counter::kIsRate);
}
BENCHMARK(command_mix)->Unit(benchmark::kMicrosecond);

// The drive alone: command, parameters and data through its four ports, as a host would.
void drive_model_read(benchmark::State& state) {
    platform::Clock clock;
    platform::IoBus bus(clock);
    platform::InterruptLine irq;
    kova::devices::CdromDrive drive(bus, irq, 0x340);
    drive.insert(SyntheticDiscBuilder().data_track(20000, TrackMode::Mode1, 1).build());
    clock.advance(3 * platform::kSecond);
    auto command = [&](std::uint8_t op, std::vector<std::uint8_t> params) {
        for (std::uint8_t p : params)
            bus.write8(0x341, p);
        bus.write8(0x340, op);
    };
    // Spin up, then read the lead-in, each with its result taken.
    auto settle = [&]() {
        clock.advance(2 * platform::kSecond);
        bus.write8(0x343, CTL_CLEAR_RESULT | CTL_CLEAR_ATTENTION);
        for (int i = 0; i < 16; ++i)
            (void)bus.read8(0x341);
    };
    command(DRV_SPIN_UP, {});
    settle();
    command(DRV_READ_TOC, {});
    settle();
    std::vector<std::uint8_t> block(2048);
    std::uint32_t lba = 0;
    std::uint64_t blocks = 0;
    for (auto _ : state) {
        std::int32_t f = std::int32_t(lba) + 150;
        auto bcd = [](int v) { return std::uint8_t((v / 10) << 4 | v % 10); };
        command(DRV_READ, {bcd(f / 4500), bcd(f / 75 % 60), bcd(f % 75), 0, 0, 16});
        for (int n = 0; n < 16;) {
            if (bus.read8(0x340) & ST_DATA_AVAILABLE) {
                bus.read_buffer(0x342, block.data(), block.size());
                ++n;
            } else if (!clock.run_next()) {
                return state.SkipWithError("the drive stopped delivering");
            }
        }
        blocks += 16;
        lba = (lba + 16) % 19000;
    }
    state.counters["blocks_per_s"] =
        benchmark::Counter(double(blocks), benchmark::Counter::kIsRate);
}
BENCHMARK(drive_model_read)->Unit(benchmark::kMicrosecond);

void sector_synthesis(benchmark::State& state) {
    std::vector<std::uint8_t> user(2048), frame(2352);
    std::int32_t lba = 0;
    for (auto _ : state) {
        kova::devices::synthetic_user_data(7, lba, user.data(), user.size());
        kova::devices::encode_data_frame(TrackMode::Mode1, lba, user.data(), frame.data());
        benchmark::DoNotOptimize(frame.data());
        ++lba;
    }
    state.counters["blocks_per_s"] =
        benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(sector_synthesis);

}  // namespace
