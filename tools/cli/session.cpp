/*
 * Turns the global options into a running machine and carries SCSI requests to it. The Session
 * constructor checks the options, builds the rig and refuses to go on without an adapter. After
 * that send and send_out hand back whatever came of a request, while must and must_out turn a
 * failed one into a DeviceError worded by describe_failure. start_unit belongs before the first
 * real request, so that a pending unit attention does not fail it. finish writes the trace at the
 * end, with the destructor as its fallback.
 */
#include "tools/cli/session.h"

#include <fmt/format.h>

#include <cctype>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "devices/demo_disc.h"
#include "devices/image_disc.h"
#include "miniport/kova.h"
#include "platform/trace.h"
#include "tools/cli/output.h"

namespace kova::cli {

devices::DiscPtr load_disc(const std::string& asked) {
    if (asked == "demo")
        return devices::make_demo_disc();
    // A null disc stands for an empty drive: the rig still builds the drive but inserts nothing.
    if (asked == "none")
        return nullptr;
    try {
        return devices::load_disc_image(asked);
    } catch (const devices::DiscImageError& e) {
        throw ImageError(e.what());
    } catch (const std::invalid_argument& e) {
        // A layout no drive could hold (the builder's checks).
        throw ImageError(asked + ": " + e.what());
    }
}

// "0x" alone keeps its prefix and fails on the x. Sixteen hex digits fill 64 bits exactly, so the
// length limit keeps stoull from overflowing. With `hex`, "340" gives 0x340, without it 340;
// "0x10" gives 16 either way. Signs and spaces fail the digit test, though stoull alone would
// accept them.
std::uint64_t parse_number(const std::string& text, const std::string& what, bool hex) {
    std::string digits = text;
    int base = hex ? 16 : 10;
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        digits = digits.substr(2);
        base = 16;
    }
    bool ok = !digits.empty() && digits.size() <= 16;
    for (char c : digits)
        ok = ok && (base == 16 ? std::isxdigit(static_cast<unsigned char>(c)) != 0
                               : std::isdigit(static_cast<unsigned char>(c)) != 0);
    if (!ok)
        throw UsageError(fmt::format("{} '{}' is not a {} number", what, text,
                                     base == 16 ? "hexadecimal" : "decimal"));
    return std::stoull(digits, nullptr, base);
}

namespace {

rig::Board parse_board(const std::string& name) {
    if (name == "plain")
        return rig::Board::Plain;
    if (name == "echo")
        return rig::Board::EchoSpeech;
    if (name == "mediavision")
        return rig::Board::MediaVision;
    throw UsageError("--board must be plain, echo or mediavision, not '" + name + "'");
}

}  // namespace

Session::Session(const GlobalOptions& options) : options_(options) {
    if (!options.trace.empty())
        trace_ = std::make_unique<OutputFile>(options.trace, OutputFile::Use::ByName);
    rig::RigOptions o;
    o.discs = {load_disc(options.image)};
    if (options.image2)
        o.discs.push_back(load_disc(*options.image2));
    o.board = parse_board(options.board);
    // Compared as 64 bits before the cast, which would cut 0x10340 down to 0x340. A base of 0xFFF8
    // leaves eight ports, room for two drives four apart.
    const std::uint64_t port = parse_number(options.port, "--port", true);
    if (port > 0xFFF8)
        throw UsageError(fmt::format("--port {} is beyond the I/O space", options.port));
    o.port = static_cast<platform::Port>(port);
    o.irq = options.irq;
    o.args = options.args;
    if (options.speed) {
        if (*options.speed != 1 && *options.speed != 2)
            throw UsageError("--speed must be 1 or 2");
        o.spin = *options.speed;
    }
    o.trace = !options.trace.empty();
    // Drives count from 0, and an empty one counts too: with a single image only target 0 passes.
    if (options.target >= o.discs.size())
        throw UsageError(
            fmt::format("--target {}: the machine has {} drive{} (--image2 adds drive 1)",
                        options.target, o.discs.size(), o.discs.size() > 1 ? "s" : ""));
    rig_ = std::make_unique<rig::Rig>(o);
    if (!rig_->adapter_found()) {
        const std::string problem = rig_->discovery_problem();
        throw DeviceError(fmt::format(
            "the driver found no adapter ({} at {:X}, argument string \"{}\", DriverEntry status "
            "0x{:08X}){}",
            rig::board_name(o.board), o.port, rig_->effective_args(),
            static_cast<std::uint32_t>(rig_->load_status()),
            problem.empty() ? "" : ": " + problem));
    }
}

Session::~Session() {
    // A destructor must not throw, so a write failure is lost here; call finish directly to have
    // it reported.
    try {
        finish();
    } catch (...) {
    }
}

void Session::finish() {
    if (finished_)
        return;
    // Set before the write, so that the destructor does not try again after a failure.
    finished_ = true;
    if (!trace_ || !machine().trace())
        return;
    try {
        machine().trace()->write(trace_->scratch_path());
    } catch (const std::runtime_error&) {
        throw WriteError("cannot write the trace to '" + options_.trace + "'");
    }
    trace_->commit();
}

platform::ScsiResult Session::send(const std::vector<std::uint8_t>& cdb, std::uint32_t in_length,
                                   std::uint8_t target) {
    return rig_->execute(cdb, in_length, target);
}

platform::ScsiResult Session::send_out(const std::vector<std::uint8_t>& cdb,
                                       const std::vector<std::uint8_t>& out, std::uint8_t target) {
    return rig_->execute_out(cdb, out, target);
}

platform::ScsiResult Session::must(const std::string& what, const std::vector<std::uint8_t>& cdb,
                                   std::uint32_t in_length, std::uint8_t target) {
    platform::ScsiResult r = send(cdb, in_length, target);
    if (!r.ok())
        throw DeviceError(what + " failed: " + describe_failure(r));
    return r;
}

platform::ScsiResult Session::must_out(const std::string& what,
                                       const std::vector<std::uint8_t>& cdb,
                                       const std::vector<std::uint8_t>& out, std::uint8_t target) {
    platform::ScsiResult r = send_out(cdb, out, target);
    if (!r.ok())
        throw DeviceError(what + " failed: " + describe_failure(r));
    return r;
}

// Sends at most four TEST UNIT READYs, stopping at the first success or at a sense key other than
// 0x06, UNIT ATTENTION. With one attention pending, the first command reports it and the second
// one's result is returned. A fourth attention in a row is returned as it is, without an
// exception.
platform::ScsiResult Session::start_unit(std::uint8_t target) {
    const std::vector<std::uint8_t> tur = {0x00, 0, 0, 0, 0, 0};
    platform::ScsiResult r;
    for (int i = 0; i < 4; ++i) {
        r = send(tur, 0, target);
        if (r.ok() || r.sense_key() != 0x06)
            break;
    }
    return r;
}

std::string scsi_status_name(std::uint8_t status) {
    switch (status) {
        case SCSISTAT_GOOD:
            return "GOOD";
        case SCSISTAT_CHECK_CONDITION:
            return "CHECK CONDITION";
        case 0x08:
            return "BUSY";
        default:
            return fmt::format("0x{:02X}", status);
    }
}

// An uncompleted request is answered first, before its status fields are looked at. Otherwise the
// parts are joined as they apply, as in "ERROR, CHECK CONDITION, sense ..."; a GOOD status and an
// empty sense text are left out.
std::string describe_failure(const platform::ScsiResult& r) {
    if (!r.completed)
        return "no completion (the request is still outstanding)";
    std::string text = rig::srb_status_name(r.srb_status);
    if (r.scsi_status != SCSISTAT_GOOD)
        text += ", " + scsi_status_name(r.scsi_status);
    if (const std::string sense = sense_text(r.sense); !sense.empty())
        text += ", sense " + sense;
    return text;
}

}  // namespace kova::cli
