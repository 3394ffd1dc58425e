// What each fuzz target does with one input, shared by the libFuzzer targets (tests/fuzz/
// fuzz_target.cpp, clang builds) and the corpus replay test
// (tests/reliability/fuzz_replay_test.cpp, every build). Each returns an empty string when the
// input kept every promise, else what broke.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "devices/cdrom_drive.h"
#include "devices/synthetic_disc.h"
#include "miniport/kova.h"
#include "platform/bus.h"
#include "platform/clock.h"
#include "tests/fuzz/cdb_harness.h"
#include "tests/fuzz/image_harness.h"

namespace kova::fuzz {

// ---- the argument string -------------------------------------------------------------------

// Arbitrary bytes (cut at the first NUL) through the tokenizer and the number parsers, as
// discovery runs them: every position returned lies inside the string and past the one given,
// ids are known ones, the loop ends.
inline std::string args_one(const std::uint8_t* data, std::size_t size) {
    std::vector<CHAR> text(data, data + size);
    text.push_back(0);  // exactly one byte past the input: anything beyond is an overrun
    const CHAR* begin = text.data();
    const CHAR* end = begin + std::strlen(begin);
    const CHAR* p = begin;
    for (std::size_t steps = 0; p; ++steps) {
        if (steps > size + 2)
            return "the parse loop does not end";
        ULONG id = 0xDEADBEEF;
        const CHAR* next = ParseToken(p, &id);
        if (id > 7)
            return fmt::format("ParseToken gave id {}", id);
        if (!next) {
            if (*p != 0)
                return fmt::format("ParseToken gave null at offset {}", p - begin);
            break;
        }
        if (next <= p || next > end)
            return fmt::format("ParseToken moved from {} to {} in a string of {}", p - begin,
                               next - begin, end - begin);
        if (id >= 1 && id <= 7) {
            ULONG value = 0xDEADBEEF;
            const CHAR* after = id == 2 ? ParseHexValue(next, &value) : ParseDecValue(next, &value);
            if (!after) {
                if (*next != 0)
                    return "a value parser gave null inside the string";
                if (value != 0)
                    return "a value parser gave null and a value";
                break;
            }
            if (after <= next || after > end)
                return fmt::format("a value parser moved from {} to {} in a string of {}",
                                   next - begin, after - begin, end - begin);
            next = after;
        }
        p = next;
    }
    return {};
}

// ---- the drive model's registers -----------------------------------------------------------

// Arbitrary port reads and writes, time steps and the user's hands against one drive: no
// crash, no exception, the FIFO status's fixed bits stay set, time always moves on.
inline std::string drive_one(const std::uint8_t* data, std::size_t size) {
    static const devices::DiscPtr disc = devices::SyntheticDiscBuilder()
                                             .data_track(300, devices::TrackMode::Mode1, 4)
                                             .audio_track(2.0)
                                             .build();
    try {
        platform::Clock clock;
        platform::IoBus bus(clock);
        platform::InterruptLine irq;
        devices::CdromDrive drive(bus, irq, 0x340);
        drive.insert(disc);
        clock.advance(3 * platform::kSecond);
        Input in(data, size);
        for (unsigned n = 0; n < 4096 && !in.empty(); ++n) {
            std::uint8_t op = in.byte();
            platform::Port port = platform::Port(0x340 + ((op >> 3) & 3));
            switch (op & 7) {
                case 0:
                case 1: {
                    std::uint8_t v = bus.read8(port);
                    if (port == 0x343 && (v & 0xF0) != 0xF0)
                        return fmt::format("FIFO status 0x{:02X} without its fixed bits", v);
                    break;
                }
                case 2:
                case 3:
                    bus.write8(port, in.byte());
                    break;
                case 4:
                    clock.advance(platform::Nanos(in.byte()) * 4 * platform::kMillisecond);
                    break;
                case 5: {
                    std::uint8_t b[256];
                    bus.read_buffer(0x342, b, sizeof b);
                    break;
                }
                case 6:
                    switch ((op >> 3) & 3) {
                        case 0:
                            drive.insert(disc);
                            break;
                        case 1:
                            drive.remove();
                            break;
                        case 2:
                            drive.press_eject();
                            break;
                        default:
                            drive.faults().raise_spurious_attention(in.byte());
                            break;
                    }
                    break;
                default:
                    if (clock.event_count() > 10000)
                        return fmt::format("{} events queued", clock.event_count());
                    clock.run_next();
                    break;
            }
        }
        // Whatever state the input left, the drive settles: ten virtual minutes run out.
        platform::Nanos before = clock.now();
        clock.advance(600 * platform::kSecond);
        if (clock.now() != before + 600 * platform::kSecond)
            return "time did not advance";
    } catch (const std::exception& e) {
        return std::string("exception: ") + e.what();
    }
    return {};
}

}  // namespace kova::fuzz
