// Checkpoints of the whole rig: a machine restored from a checkpoint runs exactly as the machine
// that was checkpointed, however the machine was disturbed in between.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "devices/synthetic_disc.h"
#include "tests/support/kova_system.h"

namespace kova::test {
namespace {

devices::DiscPtr disc() {
    static const devices::DiscPtr d = devices::SyntheticDiscBuilder()
                                          .data_track(600, devices::TrackMode::Mode1, 9)
                                          .audio_track(4.0)
                                          .build();
    return d;
}

std::unique_ptr<rig::Rig> brought_up() {
    auto r = std::make_unique<rig::Rig>(one_drive(disc()));
    EXPECT_TRUE(ready(*r));
    return r;
}

// Everything a run shows: every result whole, with its times, then the machine's and the
// drive's state, the port-access count and every port-driver call (without addresses, which
// differ between machines).
std::vector<std::string> record(rig::Rig& r, const platform::ScsiResult& res) {
    return {fmt::format("status {:02X} scsi {:02X} moved {} sense [{:02X}] data [{:02X}] at {}..{}",
                        res.srb_status, res.scsi_status, res.transferred, fmt::join(res.sense, ""),
                        fmt::join(res.data, ""), res.submitted_at, res.completed_at),
            fmt::format("now {} accesses {} events {}", r.machine().clock().now(),
                        r.machine().bus().access_count(), r.machine().clock().event_count())};
}

std::vector<std::string> run_sequence(rig::Rig& r) {
    std::vector<std::string> out;
    platform::Machine& m = r.machine();
    auto note = [&](const platform::ScsiResult& res) {
        auto lines = record(r, res);
        out.insert(out.end(), lines.begin(), lines.end());
    };
    note(r.execute(read10(16, 8), 8 * 2048));
    r.drive().faults().fail_next_commands(1, 0x30);  // a read error: the driver retries
    note(r.execute(read10(100, 4), 4 * 2048));
    r.drive().faults().change_medium_during_read(2);
    note(r.execute(read10(200, 6), 6 * 2048));
    note(r.execute(test_unit_ready()));
    // An abort of a read under way, then a device reset.
    const platform::RequestId read = m.submit(r.request(read10(300, 20), 20 * 2048, 0));
    m.run_for(40 * platform::kMillisecond);
    platform::ScsiRequest abort = srb_function(SRB_FUNCTION_ABORT_COMMAND);
    abort.abort_target = read;
    note(m.execute(abort));
    note(m.take(read));
    note(m.execute(srb_function(SRB_FUNCTION_RESET_DEVICE)));
    note(r.execute(test_unit_ready()));
    // Audio, a spurious attention, a lost result (time-out and bus reset), a disc swap.
    note(r.execute(cdb::play_audio10(620, 40)));
    note(r.execute(cdb::read_sub_channel(1, 16), 16));
    r.drive().faults().raise_spurious_attention(0x27, 5 * platform::kMillisecond);
    m.run_for(platform::kSecond);
    r.drive().faults().lose_next_results(1);
    note(r.execute(cdb::read_capacity(), 8));
    r.drive().remove();
    m.run_for(300 * platform::kMillisecond);
    r.drive().insert(disc());
    for (int i = 0; i < 20; ++i) {
        note(r.execute(test_unit_ready()));
        m.run_for(250 * platform::kMillisecond);
    }
    note(r.execute(read10(590, 10), 10 * 2048));
    out.push_back(fmt::format("drive: head {} spinning {} playing {} disc {}",
                              r.drive().head_position(), r.drive().spinning(), r.drive().playing(),
                              r.drive().has_disc()));
    for (const platform::PortCall& c : m.port_calls())
        out.push_back(fmt::format("call {} at {}: {}/{}/{} status {:02X} value {} routine {}",
                                  int(c.kind), c.time, c.path, c.target, c.lun, c.status, c.value,
                                  c.routine));
    for (std::uint8_t op : r.drive_commands(0))
        out.push_back(fmt::format("drive command {:02X}", op));
    out.push_back(fmt::format("time-outs {} resets {} after reset {}", m.timeouts(),
                              m.resets_detected(), m.completed_after_reset()));
    EXPECT_TRUE(fault_checks::no_port_faults(m));
    return out;
}

// Throws the machine off course: faults armed, the disc out, a request left outstanding, the
// drive gone from the bus.
void disturb(rig::Rig& r) {
    platform::Machine& m = r.machine();
    r.execute(read10(50, 3), 3 * 2048);
    r.drive().faults().fail_next_commands(3, 0x22);
    r.drive().faults().lose_results_of(0x32);
    m.submit(r.request(read10(400, 30), 30 * 2048, 0));
    m.run_for(30 * platform::kMillisecond);
    r.drive().remove();
    r.drive().faults().set_drive_gone(true);
    m.run_for(2 * platform::kSecond);
    m.fail_next_mappings(2);
    m.clear_port_calls();
}

TEST(Checkpoint, RestoredRigRunsExactlyAsTheFreshOne) {
    auto fresh = brought_up();
    const std::vector<std::string> expected = run_sequence(*fresh);

    auto r = brought_up();
    const rig::Rig::Checkpoint at = r->checkpoint();
    for (int round = 0; round < 3; ++round) {
        disturb(*r);
        r->restore(at);
        const std::vector<std::string> got = run_sequence(*r);
        ASSERT_EQ(got.size(), expected.size()) << "round " << round;
        for (std::size_t i = 0; i < got.size(); ++i)
            ASSERT_EQ(got[i], expected[i]) << "round " << round << ", line " << i;
    }
}

// The driver keeps pointers into its extensions: a restore puts their contents back where they
// were, and every counter the port driver keeps with them.
TEST(Checkpoint, RestorePutsTheRecordsBackInPlace) {
    auto r = brought_up();
    platform::Machine& m = r->machine();
    auto* adapter = static_cast<const std::uint8_t*>(m.device_extension(0));
    auto* unit = static_cast<const std::uint8_t*>(m.unit_extension(0, 0));
    const std::vector<std::uint8_t> adapter_bytes(adapter, adapter + sizeof(ADAPTER_EXTENSION));
    const std::vector<std::uint8_t> unit_bytes(unit, unit + sizeof(UNIT_EXTENSION));
    auto counters = [&m] {
        return fmt::format(
            "calls {} timeouts {} resets {} after reset {} find {} mappings {} "
            "level {} faults {} now {} events {} edges {} accesses {}",
            m.port_calls().size(), m.timeouts(), m.resets_detected(), m.completed_after_reset(),
            m.find_adapter_calls(), m.mapping_count(), m.interrupt_level().value_or(99),
            m.faults().size(), m.clock().now(), m.clock().event_count(), m.irq().rising_edges(),
            m.bus().access_count());
    };
    const std::string before = counters();
    const rig::Rig::Checkpoint at = r->checkpoint();
    disturb(*r);
    m.execute(srb_function(SRB_FUNCTION_RESET_BUS));
    m.clear_faults();
    r->restore(at);
    EXPECT_EQ(m.device_extension(0), adapter);
    EXPECT_EQ(m.unit_extension(0, 0), unit);
    EXPECT_EQ(std::vector<std::uint8_t>(adapter, adapter + sizeof(ADAPTER_EXTENSION)),
              adapter_bytes);
    EXPECT_EQ(std::vector<std::uint8_t>(unit, unit + sizeof(UNIT_EXTENSION)), unit_bytes);
    EXPECT_EQ(counters(), before);
}

// A checkpoint is refused while the machine holds a request, and only goes back into its rig.
TEST(Checkpoint, NeedsAMachineHoldingNoRequest) {
    auto r = brought_up();
    platform::Machine& m = r->machine();
    const platform::RequestId id = m.submit(r->request(read10(16, 2), 2 * 2048, 0));
    EXPECT_THROW(r->checkpoint(), std::logic_error);  // outstanding
    m.wait(id);
    EXPECT_THROW(r->checkpoint(), std::logic_error);  // completed, result not taken
    m.take(id);
    const rig::Rig::Checkpoint at = r->checkpoint();

    auto other = brought_up();
    EXPECT_THROW(other->restore(at), std::invalid_argument);
    rig::RigOptions echo = one_drive(disc());
    echo.board = rig::Board::EchoSpeech;
    rig::Rig card(echo);
    EXPECT_THROW(card.checkpoint(), std::logic_error);
}

}  // namespace
}  // namespace kova::test
