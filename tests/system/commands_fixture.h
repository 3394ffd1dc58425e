// Shared pieces of the command system tests: CDB builders, and a fixture that builds a rig
// around one disc with a log of every drive command (command_log.h).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "devices/synthetic_disc.h"
#include "tests/support/command_log.h"
#include "tests/support/kova_system.h"

namespace kova::test {

using cdb::be16;
using cdb::be32;
using cdb::mode_select;
using cdb::mode_select_list;
using cdb::mode_sense;
using cdb::pause_resume;
using cdb::play_audio10;
using cdb::play_audio_msf;
using cdb::prevent_allow;
using cdb::read_capacity;
using cdb::read_sub_channel;
using cdb::read_toc;
using cdb::start_stop_unit;

inline std::vector<std::uint8_t> audio_page(std::uint8_t select0, std::uint8_t volume0,
                                            std::uint8_t select1, std::uint8_t volume1) {
    return {0x0E, 0x0E, 0x04, 0, 0, 0, 0, 0, select0, volume0, select1, volume1, 0, 0, 0, 0};
}

// `n` bytes of an answer from `at`.
inline std::vector<std::uint8_t> slice(const std::vector<std::uint8_t>& d, std::size_t at,
                                       std::size_t n) {
    return {d.begin() + std::ptrdiff_t(at), d.begin() + std::ptrdiff_t(at + n)};
}

// The loudest sample of one channel of interleaved stereo, from frame `from` on.
inline double peak(const std::vector<std::int16_t>& pcm, int channel, std::size_t from = 0) {
    int p = 0;
    for (std::size_t i = 2 * from + std::size_t(channel); i < pcm.size(); i += 2)
        p = std::max(p, std::abs(int(pcm[i])));
    return p;
}

inline devices::Msf last_block_msf(const devices::Disc& disc) {
    return devices::lba_to_msf(disc.layout().leadout() - 1);
}

// One drive holding `disc`, the driver loaded and a command log on the drive.
class CommandsTest : public ::testing::Test {
  protected:
    void start(devices::DiscPtr disc, rig::RigOptions options = {}) {
        options.discs = {disc};
        disc_ = disc;
        rig_ = std::make_unique<rig::Rig>(options);
        ASSERT_TRUE(rig_->adapter_found());
        // The drive's power-on medium change is reported once, as a unit attention.
        for (int i = 0; i < 3 && rig_->execute(test_unit_ready()).sense_key() == 0x06; ++i) {
        }
        log_ = std::make_unique<CommandLog>(*rig_);
    }
    void TearDown() override {
        if (rig_) {
            EXPECT_NO_FAULTS(*rig_);
        }
    }
    platform::ScsiResult run(const std::vector<std::uint8_t>& cdb, std::uint32_t in_length = 0) {
        return rig_->execute(cdb, in_length);
    }
    platform::ScsiResult select(const std::vector<std::uint8_t>& list) {
        return rig_->execute_out(mode_select(std::uint8_t(list.size())), list);
    }
    DRIVE_INFO& drive_info() { return adapter_of(*rig_)->drive[0]; }

    devices::DiscPtr disc_;
    std::unique_ptr<rig::Rig> rig_;
    std::unique_ptr<CommandLog> log_;
};

// Three audio tracks of 10 s each.
inline devices::DiscPtr audio_disc() {
    return devices::SyntheticDiscBuilder()
        .audio_track(10.0, {440, 660})
        .audio_track(10.0, {550, 770})
        .audio_track(10.0, {330, 990})
        .mcn("0123456789012")
        .isrc(1, "USKOV9400001")
        .build();
}

}  // namespace kova::test
