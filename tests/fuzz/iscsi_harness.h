// What the iSCSI fuzz target does with one input, shared by the libFuzzer target
// (fuzz_iscsi, tests/fuzz/fuzz_target.cpp) and the corpus replay
// (tests/serve/fuzz_corpus_test.cpp). Returns an empty string when the input kept every promise,
// else what broke. Every input starts from a checkpoint of one machine built once per process
// (IscsiBench).
//
// Byte 0 chooses the frame: bit 0 logs in first (a normal session), bit 1 makes it a
// discovery session, bit 2 wraps the rest as the text of one Login Request (the key parser
// and the negotiation), else the rest is the raw byte stream. Byte 1 sets the size of the
// pieces the stream arrives in. The target's answers must be whole PDUs of the target's own
// opcodes; at the end every task is gone and the port driver saw no fault.
#pragma once

#include <fmt/format.h>

#include <exception>
#include <memory>
#include <stdexcept>
#include <string>

#include "devices/synthetic_disc.h"
#include "tests/fuzz/fast_drive.h"
#include "tests/fuzz/from_checkpoint.h"
#include "tools/rig.h"
#include "tools/serve/pdu.h"
#include "tools/serve/target.h"
#include "tools/serve/text.h"

namespace kova::fuzz {

inline serve::Bytes login_request(bool discovery, const serve::Bytes* text) {
    serve::Pdu p(serve::op::kLoginRequest | 0x40);
    p.bhs[1] = 0x80 | 1 << 2 | 3;
    p.bhs[8] = 0x40;
    p.set_itt(1);
    if (text) {
        p.data = *text;
    } else {
        serve::append_key(p.data, "InitiatorName", "iqn.2026-01.invalid.kova:fuzz");
        if (discovery) {
            serve::append_key(p.data, "SessionType", "Discovery");
        } else {
            serve::append_key(p.data, "TargetName", serve::TargetOptions{}.name);
            serve::append_key(p.data, "MaxRecvDataSegmentLength", "4096");
        }
    }
    serve::Bytes out;
    serve::append_pdu(out, p);
    return out;
}

// Checks that `out` is a run of whole PDUs a target may send.
inline std::string check_output(const serve::Bytes& out) {
    std::size_t at = 0;
    while (at < out.size()) {
        if (out.size() - at < serve::kBhsLength)
            return "output ends inside a header";
        serve::Pdu p;
        std::copy(out.begin() + long(at), out.begin() + long(at + serve::kBhsLength),
                  p.bhs.begin());
        const std::uint8_t op = p.opcode();
        if (op < 0x20 || (op > 0x26 && op != 0x31 && op != 0x32 && op != 0x3F))
            return fmt::format("output has opcode 0x{:02X}", op);
        const std::size_t length =
            serve::kBhsLength + p.ahs_length() + ((p.data_segment_length() + 3) & ~3u);
        if (out.size() - at < length)
            return "output ends inside a data segment";
        at += length;
    }
    return {};
}

// The machine every input starts from: one (fast) drive with a data + audio disc, built once per
// process and checkpointed as it stands after power-on (driver loaded, the unit attention not
// yet taken), so each input meets a machine just as it would a freshly built one.
struct IscsiBench {
    devices::DiscPtr disc = devices::SyntheticDiscBuilder()
                                .data_track(300, devices::TrackMode::Mode1, 5)
                                .audio_track(2.0)
                                .build();
    std::unique_ptr<rig::Rig> rig;
    rig::Rig::Checkpoint start;

    IscsiBench() {
        rig::RigOptions options;
        options.discs = {disc};
        options.drive_config = fast_drive();
        rig = std::make_unique<rig::Rig>(options);
        if (!rig->adapter_found())
            throw std::runtime_error("fuzz_iscsi: no adapter found");
        start = rig->checkpoint();
    }
};

inline IscsiBench& iscsi_bench() {
    // Never destroyed: the machine must not outlive the thread's record of machines.
    static IscsiBench* b = new IscsiBench();
    return *b;
}

// One input against `rig`, a machine just brought up.
inline std::string iscsi_run(rig::Rig& rig, const std::uint8_t* data, std::size_t size) {
    try {
        serve::Target target(rig, serve::TargetOptions{});
        const serve::ConnectionId id = target.open("127.0.0.1:3260");
        const std::uint8_t mode = data[0];
        const std::size_t piece = std::size_t(data[1]) * 16 + 1;
        serve::Bytes stream;
        if (mode & 1)
            stream = login_request(mode & 2, nullptr);
        serve::Bytes rest(data + 2, data + size);
        if (mode & 4) {
            serve::Bytes login = login_request(mode & 2, &rest);
            stream.insert(stream.end(), login.begin(), login.end());
        } else {
            stream.insert(stream.end(), rest.begin(), rest.end());
        }

        serve::Bytes output;
        auto pump = [&]() -> std::string {
            // Bounded: a target that keeps asking to run again at once is stuck.
            for (int i = 0; i < 100000; ++i) {
                std::optional<platform::Nanos> wait = target.run();
                const std::span<const std::uint8_t> out = target.output(id);
                output.insert(output.end(), out.begin(), out.end());
                target.sent(id, out.size());
                if (wait != std::optional<platform::Nanos>(0))
                    return {};
            }
            return "the target never settles";
        };
        for (std::size_t at = 0; at < stream.size() && !target.finished(id); at += piece) {
            const std::size_t n = std::min(piece, stream.size() - at);
            target.receive(id, stream.data() + at, n);
            if (std::string e = pump(); !e.empty())
                return e;
        }
        if (std::string e = check_output(output); !e.empty())
            return e;
        target.close(id);
        if (target.task_count(id))
            return "tasks left after the connection closed";
        rig.machine().run_until_idle(120 * platform::kSecond);
        if (std::string e = pump(); !e.empty())
            return e;
        if (rig.machine().outstanding_count())
            return "requests outstanding at the end";
        if (!rig.machine().faults().empty())
            return "port-driver fault: " + rig.machine().faults().front().what;
    } catch (const std::exception& e) {
        return std::string("exception: ") + e.what();
    }
    return {};
}

inline std::string iscsi_one(const std::uint8_t* data, std::size_t size) {
    if (size < 2)
        return {};
    IscsiBench& b = iscsi_bench();
    return from_checkpoint(*b.rig, b.start, [&] { return iscsi_run(*b.rig, data, size); });
}

}  // namespace kova::fuzz
