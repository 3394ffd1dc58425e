// Buffer port accesses moved in runs against the same accesses byte by byte: each workload runs
// twice on fresh machines, once per bus mode, and the full record must match: every request's
// statuses, sense, data and virtual submission and completion times, the port-access count,
// the clock, the interrupt edges and the driver's calls to the port driver.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "devices/synthetic_disc.h"
#include "tests/support/discs.h"
#include "tests/support/kova_system.h"

namespace kova::test {
namespace {

using devices::SyntheticDiscBuilder;
using devices::TrackMode;
using platform::IoBus;
using platform::kMicrosecond;
using platform::kMillisecond;
using platform::ScsiResult;

// What one run leaves behind, filled in by run() and compared by expect_same(). All fields must be
// equal between the two bus modes except run_bytes, which must differ: it shows which path the
// bytes took.
struct Record {
    std::vector<ScsiResult> results;
    std::uint64_t accesses = 0, edges = 0, now = 0;
    std::vector<std::string> port_calls;  // kind, time and fields (the pointers differ)
    std::size_t faults = 0;
    std::uint64_t run_bytes = 0;  // bytes the bus moved in runs
};

// Everything a workload did, as seen from outside the machine.
void expect_same(const Record& bytewise, const Record& runs) {
    // Fatal, because the loop indexes both vectors by the size of one; with unequal lengths it
    // could read past the end of the shorter.
    ASSERT_EQ(bytewise.results.size(), runs.results.size());
    for (std::size_t i = 0; i < runs.results.size(); ++i) {
        SCOPED_TRACE("request " + std::to_string(i));
        const ScsiResult &a = bytewise.results[i], &b = runs.results[i];
        EXPECT_EQ(a.completed, b.completed);
        EXPECT_EQ(a.srb_status, b.srb_status);
        EXPECT_EQ(a.scsi_status, b.scsi_status);
        EXPECT_EQ(a.transferred, b.transferred);
        EXPECT_EQ(a.sense, b.sense);
        EXPECT_EQ(a.submitted_at, b.submitted_at);
        EXPECT_EQ(a.completed_at, b.completed_at);
        // Compared inside EXPECT_TRUE so that a mismatch prints a short message and not the
        // buffers, which reach 24 * 2048 = 49152 bytes here.
        EXPECT_TRUE(a.data == b.data) << "data differs";
    }
    EXPECT_EQ(bytewise.accesses, runs.accesses);
    EXPECT_EQ(bytewise.edges, runs.edges);
    EXPECT_EQ(bytewise.now, runs.now);
    // The lists are in call order and each string carries its time, so a call made early, late or
    // out of turn fails as well as a missing one.
    EXPECT_EQ(bytewise.port_calls, runs.port_calls);
    EXPECT_EQ(bytewise.faults, runs.faults);
    // And the two runs did take the two paths.
    EXPECT_EQ(bytewise.run_bytes, 0u);
    // Without this, a workload whose transfers never went through a run would compare the bytewise
    // path with itself and pass.
    EXPECT_GT(runs.run_bytes, 0u);
}

using Workload = std::function<void(rig::Rig&, std::vector<ScsiResult>&)>;

Record run(rig::RigOptions options, IoBus::Path path, const Workload& work, platform::Nanos cycle) {
    options.load_driver = false;
    rig::Rig r(options);
    r.machine().bus().set_path(path);
    r.machine().bus().set_cycle(cycle);
    Record rec;
    r.machine().bus().add_observer(
        [&rec](const platform::BusAccess& a) { rec.run_bytes += a.count; },
        platform::BusAccess::bit(platform::BusAccess::ReadRun));
    EXPECT_EQ(r.load(), 0);
    work(r, rec.results);
    rec.accesses = r.machine().bus().access_count();
    rec.edges = r.machine().irq().rising_edges();
    rec.now = r.machine().clock().now();
    for (const platform::PortCall& c : r.machine().port_calls())
        rec.port_calls.push_back(fmt::format("{} at {}: {}/{}/{} status {:02X} value {}",
                                             int(c.kind), c.time, c.path, c.target, c.lun, c.status,
                                             c.value));
    rec.faults = r.machine().faults().size();
    return rec;
}

// Streams of 24-block reads and a few scattered ones.
void reads(rig::Rig& r, std::vector<ScsiResult>& out, std::uint8_t target = 0) {
    // The answers are recorded, not checked: whatever the first requests after the load report, it
    // only has to be the same in both modes.
    for (int i = 0; i < 3; ++i)
        out.push_back(r.execute(cdb::test_unit_ready(), 0, target));
    // Eight back-to-back reads, at 0, 24, and so on to 168.
    for (std::uint32_t lba = 0; lba < 24 * 8; lba += 24)
        out.push_back(r.execute(read10(lba, 24), 24 * 2048, target));
    // The last of these asks for blocks 3999 to 4001 of a 4000-block disc, so a request that runs
    // off the end is compared too.
    for (std::uint32_t lba : {3000u, 17u, 3999u})
        out.push_back(r.execute(read10(lba, 3), 3 * 2048, target));
}

struct Case {
    const char* name;
    std::function<rig::RigOptions()> options;
    Workload work;
    platform::Nanos cycle = kMicrosecond;  // the bus's I/O cycle
    friend void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
};

class BusRuns : public ::testing::TestWithParam<Case> {};

TEST_P(BusRuns, GiveTheSameRunAsByteByByte) {
    const Case& c = GetParam();
    Record bytewise = run(c.options(), IoBus::Path::Reference, c.work, c.cycle);
    Record runs = run(c.options(), IoBus::Path::Fast, c.work, c.cycle);
    ASSERT_FALSE(runs.results.empty());
    expect_same(bytewise, runs);
}

// A digest of everything a run shows, access by access: on the reference path every port access
// (kind, port, value, time) with the count of interrupt edges so far, then every request's
// result and every driver call; on the fast path, where reads of steady registers are not seen
// one by one, every write with the edges so far and the same results and calls.
class Digest {
  public:
    void add(std::uint64_t v) {
        for (int i = 0; i < 8; ++i, v >>= 8) {
            h_ ^= v & 0xFF;
            h_ *= 0x100000001B3ULL;
        }
    }
    void add(const std::vector<std::uint8_t>& bytes) {
        add(bytes.size());
        for (std::uint8_t b : bytes) {
            h_ ^= b;
            h_ *= 0x100000001B3ULL;
        }
    }
    std::uint64_t value() const { return h_; }

  private:
    std::uint64_t h_ = 0xCBF29CE484222325ULL;
};

std::uint64_t recorded_run(rig::RigOptions options, IoBus::Path path, const Workload& work,
                           platform::Nanos cycle) {
    options.load_driver = false;
    rig::Rig r(options);
    platform::Machine& m = r.machine();
    m.bus().set_path(path);
    m.bus().set_cycle(cycle);
    Digest d;
    const unsigned kinds = path == IoBus::Path::Reference
                               ? platform::BusAccess::kAllKinds
                               : platform::BusAccess::bit(platform::BusAccess::Write8) |
                                     platform::BusAccess::bit(platform::BusAccess::Write16);
    m.bus().add_observer(
        [&d, &m](const platform::BusAccess& a) {
            d.add(a.kind);
            d.add(a.port);
            d.add(a.value);
            d.add(a.time);
            d.add(a.count);
            d.add(m.irq().rising_edges());
        },
        kinds);
    EXPECT_EQ(r.load(), 0);
    std::vector<ScsiResult> results;
    work(r, results);
    for (const ScsiResult& res : results) {
        for (std::uint64_t v : {std::uint64_t{res.completed}, std::uint64_t{res.srb_status},
                                std::uint64_t{res.scsi_status}, std::uint64_t{res.transferred},
                                res.submitted_at, res.completed_at})
            d.add(v);
        d.add(res.sense);
        d.add(res.data);
    }
    for (const platform::PortCall& c : m.port_calls())
        for (std::uint64_t v :
             {std::uint64_t{c.kind}, c.time, std::uint64_t{c.path}, std::uint64_t{c.target},
              std::uint64_t{c.lun}, std::uint64_t{c.status}, std::uint64_t{c.value}})
            d.add(v);
    for (std::uint64_t v : {m.bus().access_count(), m.irq().rising_edges(), m.clock().now(),
                            std::uint64_t{m.faults().size()}})
        d.add(v);
    return d.value();
}

// The drive drops off the bus for 37 us every 731 us: runs end at each event, and the bytes
// read while it is gone float.
void blinking_drive(rig::Rig& r, std::vector<ScsiResult>& out) {
    auto& clock = r.machine().clock();
    std::function<void()> blink = [&r, &clock, &blink] {
        r.drive().faults().set_drive_gone(true);
        clock.schedule_in(37 * kMicrosecond, [&r] { r.drive().faults().set_drive_gone(false); });
        clock.schedule_in(731 * kMicrosecond, blink);
    };
    out.push_back(r.execute(cdb::test_unit_ready()));
    out.push_back(r.execute(cdb::test_unit_ready()));
    clock.schedule_in(5 * kMillisecond, blink);
    for (std::uint32_t lba = 0; lba < 24 * 4; lba += 24)
        out.push_back(r.execute(read10(lba, 24), 24 * 2048));
    r.drive().faults().fail_randomly(3, 4, 0x30);
    for (std::uint32_t lba = 200; lba < 200 + 8 * 6; lba += 6)
        out.push_back(r.execute(read10(lba, 6), 6 * 2048));
    r.drive().faults().clear();
    clock.schedule_in(0, [&blink] { blink = [] {}; });
    r.machine().run_for(10 * kMillisecond);
}

rig::RigOptions plain() {
    return one_drive(data_disc(4000, 5));
}

// The digests of each workload as the simulation gave them before its fast paths (the bus's
// steady registers, the clock's timers, the port driver's checks at completion): a speed-up of
// the simulation leaves every access, edge, driver call and virtual time as it was. A change
// of what the driver or the drive does changes them on purpose: record them again then, from
// the values the failure prints, on the tree before any change to the simulation.
struct Recorded {
    const char* name;
    std::uint64_t reference, fast;
};
constexpr Recorded kRecorded[] = {
    {"double_speed_reads", 0x8b9ce6f332a66dbe, 0x1435b705a5fa93f3},
    {"single_speed_reads", 0xdd39e23fc893f17e, 0x09e79b38bbffacfd},
    {"raw_blocks", 0x85ea6aab9f0160f3, 0x37820e043e4860f0},
    {"results_of_every_length", 0xc336d504656568e5, 0xed138d90b0cb11ce},
    {"cut_block_and_medium_change", 0x633e5f70827ae031, 0x098a3a68059cdb6d},
    {"events_inside_transfers", 0xaa9a15dd03c4d823, 0xecc72d4cd131b7b1},
    {"abort_and_removal_mid_read", 0xd097eb0c0a9993aa, 0x3e0eedb8df87ab0b},
    {"two_drives_busy_at_once", 0xc12a54cf9621b322, 0x157b0e4571a5bff5},
    {"reads_at_a_0_3_us_cycle", 0xffed842c1efdc143, 0xb93cd8b058b1a582},
    {"reads_at_a_0_1_us_cycle", 0x065bb49a541c076a, 0x105b6b9d96425077},
    {"blinking_drive_at_a_0_3_us_cycle", 0xd0153e7cfaba1b20, 0x5db6f5e4a3506eb2},
    {"behind_a_sound_card", 0x9cabc578a7e24334, 0xa548ec70373f332d},
};

TEST_P(BusRuns, MatchesTheRecordedRun) {
    const Case& c = GetParam();
    const Recorded* want = nullptr;
    for (const Recorded& x : kRecorded)
        if (std::string(x.name) == c.name)
            want = &x;
    ASSERT_NE(want, nullptr);
    EXPECT_EQ(
        fmt::format("{:#018x}", recorded_run(c.options(), IoBus::Path::Reference, c.work, c.cycle)),
        fmt::format("{:#018x}", want->reference));
    EXPECT_EQ(
        fmt::format("{:#018x}", recorded_run(c.options(), IoBus::Path::Fast, c.work, c.cycle)),
        fmt::format("{:#018x}", want->fast));
}

INSTANTIATE_TEST_SUITE_P(
    Workloads, BusRuns,
    ::testing::Values(
        Case{"double_speed_reads", plain, [](rig::Rig& r, auto& out) { reads(r, out); }},
        Case{"single_speed_reads",
             [] {
                 auto o = plain();
                 o.spin = 1;
                 return o;
             },
             [](rig::Rig& r, auto& out) { reads(r, out); }},
        Case{"raw_blocks", plain,
             [](rig::Rig& r, auto& out) {
                 for (std::uint32_t size : {2352u, 2340u, 2048u}) {
                     auto list = cdb::mode_select_list(size);
                     out.push_back(
                         r.execute_out(cdb::mode_select(std::uint8_t(list.size())), list));
                     out.push_back(r.execute(read10(100, 20), 20 * size));
                 }
             }},
        Case{"results_of_every_length",
             [] {
                 return one_drive(SyntheticDiscBuilder()
                                      .data_track(3000, TrackMode::Mode1)
                                      .audio_track(20)
                                      .audio_track(5)
                                      .build());
             },
             [](rig::Rig& r, auto& out) {
                 out.push_back(r.execute(cdb::test_unit_ready()));
                 out.push_back(r.execute(inquiry(36), 36));
                 out.push_back(r.execute(cdb::read_toc(false, 0, 804), 804));
                 out.push_back(r.execute(cdb::read_sub_channel(1, 16, true), 16));
                 out.push_back(r.execute(read10(10, 4), 4 * 2048));
             }},
        Case{"cut_block_and_medium_change", plain,
             [](rig::Rig& r, auto& out) {
                 out.push_back(r.execute(cdb::test_unit_ready()));
                 out.push_back(r.execute(cdb::test_unit_ready()));
                 r.drive().faults().cut_block_short(3, 1000);
                 out.push_back(r.execute(read10(50, 6), 6 * 2048));
                 r.drive().faults().cut_block_short(0, 1);
                 out.push_back(r.execute(read10(50, 6), 6 * 2048));
                 r.drive().faults().change_medium_during_read(4);
                 out.push_back(r.execute(read10(80, 10), 10 * 2048));
                 for (int i = 0; i < 3; ++i)
                     out.push_back(r.execute(read10(80, 10), 10 * 2048));
             }},
        Case{"events_inside_transfers", plain, blinking_drive},
        Case{"abort_and_removal_mid_read", plain,
             [](rig::Rig& r, auto& out) {
                 out.push_back(r.execute(cdb::test_unit_ready()));
                 out.push_back(r.execute(cdb::test_unit_ready()));
                 auto read = r.machine().submit(r.request(read10(300, 24), 24 * 2048, 0));
                 r.machine().run_for(150 * kMillisecond);
                 platform::ScsiRequest abort = srb_function(SRB_FUNCTION_ABORT_COMMAND);
                 abort.abort_target = read;
                 out.push_back(r.machine().execute(abort));
                 out.push_back(r.machine().wait(read));
                 r.machine().clock().schedule_in(123457 * kMicrosecond,
                                                 [&r] { r.drive().remove(); });
                 out.push_back(r.execute(read10(0, 24), 24 * 2048));
                 out.push_back(r.execute(cdb::test_unit_ready()));
             }},
        Case{"two_drives_busy_at_once",
             [] { return two_drives(data_disc(4000, 5), data_disc(4000, 5)); },
             [](rig::Rig& r, auto& out) {
                 out.push_back(r.execute(cdb::test_unit_ready(), 0, 0));
                 for (int i = 0; i < 3; ++i)
                     out.push_back(r.execute(cdb::test_unit_ready(), 0, 1));
                 std::vector<platform::RequestId> ids;
                 for (std::uint32_t lba = 0; lba < 24 * 4; lba += 24) {
                     ids.push_back(r.machine().submit(r.request(read10(lba, 24), 24 * 2048, 0)));
                     ids.push_back(
                         r.machine().submit(r.request(read10(lba + 900, 24), 24 * 2048, 1)));
                 }
                 for (auto id : ids)
                     out.push_back(r.machine().wait(id));
             }},
        // The same at the faster I/O cycles of later machines.
        Case{"reads_at_a_0_3_us_cycle", plain, [](rig::Rig& r, auto& out) { reads(r, out); }, 300},
        Case{"reads_at_a_0_1_us_cycle", plain, [](rig::Rig& r, auto& out) { reads(r, out); }, 100},
        Case{"blinking_drive_at_a_0_3_us_cycle", plain, blinking_drive, 300},
        Case{"behind_a_sound_card",
             [] {
                 auto o = plain();
                 o.board = rig::Board::MediaVision;
                 o.port = 0x388;
                 return o;
             },
             [](rig::Rig& r, auto& out) { reads(r, out); }}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kova::test
