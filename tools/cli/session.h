// What every kova command shares: the global options, the errors that become exit statuses,
// and a session (the assembled machine with the driver loaded) that sends SCSI commands the
// way NT's CD-ROM class driver does.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "devices/disc.h"
#include "platform/machine.h"
#include "tools/cli/output_file.h"
#include "tools/rig.h"

namespace kova::cli {

// Exit statuses.
constexpr int kExitOk = 0;
constexpr int kExitDevice = 1;  // the device (or the driver) reported a failure
constexpr int kExitUsage = 2;   // the command line or a script is wrong
constexpr int kExitImage = 3;   // an image that cannot be used
constexpr int kExitWrite = 4;   // an output (file, WAV, trace, stdout) could not be written

struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
struct DeviceError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
struct ImageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
struct WriteError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct GlobalOptions {
    std::string image = "demo";
    std::optional<std::string> image2;
    std::optional<std::string> args;
    std::string board = "plain";
    std::string port = "340";
    unsigned irq = 5;
    std::optional<unsigned> speed;
    std::uint64_t seed = 1;
    std::string trace;
    bool json = false;
    unsigned target = 0;  // the drive the commands address
};

// "demo" is the built-in demo disc, "none" an empty drive, anything else an image file.
// Throws ImageError naming the file and the problem.
devices::DiscPtr load_disc(const std::string& asked);

// A numeric argument, with a clear usage error when it is not one. `hex` takes hex digits
// with or without 0x; otherwise decimal, or hex with 0x.
std::uint64_t parse_number(const std::string& text, const std::string& what, bool hex = false);

class Session {
  public:
    explicit Session(const GlobalOptions& options);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    rig::Rig& rig() { return *rig_; }
    platform::Machine& machine() { return rig_->machine(); }
    const GlobalOptions& options() const { return options_; }
    std::uint8_t target() const { return static_cast<std::uint8_t>(options_.target); }

    // One request, whatever its outcome.
    platform::ScsiResult send(const std::vector<std::uint8_t>& cdb, std::uint32_t in_length = 0,
                              std::uint8_t target = 0);
    platform::ScsiResult send_out(const std::vector<std::uint8_t>& cdb,
                                  const std::vector<std::uint8_t>& out, std::uint8_t target = 0);
    // The same, throwing DeviceError ("<what> failed: <status and sense in words>") unless
    // the request succeeded.
    platform::ScsiResult must(const std::string& what, const std::vector<std::uint8_t>& cdb,
                              std::uint32_t in_length = 0, std::uint8_t target = 0);
    platform::ScsiResult must_out(const std::string& what, const std::vector<std::uint8_t>& cdb,
                                  const std::vector<std::uint8_t>& out, std::uint8_t target = 0);

    // What the class driver does before it hands a unit to its users: TEST UNIT READY until
    // the pending unit attention (power-on, medium change) has been reported. Returns the
    // last TEST UNIT READY's result (not ready is left for the command to report).
    platform::ScsiResult start_unit(std::uint8_t target = 0);

    // Writes the trace, if one was asked for. Called once at the end of the run.
    void finish();

  private:
    GlobalOptions options_;
    std::unique_ptr<OutputFile> trace_;  // created before the run, so a bad path fails first
    std::unique_ptr<rig::Rig> rig_;
    bool finished_ = false;
};

// "<SRB status>[, <SCSI status>][: <sense in words>]" for a failed request.
std::string describe_failure(const platform::ScsiResult& result);
std::string scsi_status_name(std::uint8_t status);

}  // namespace kova::cli
