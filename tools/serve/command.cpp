/*
 * Adds the `serve` subcommand and fills in the caller's two hooks when it is chosen. CLI11 writes
 * the raw option values into one shared Settings; the `check` hook turns them into ServeOptions or
 * throws a UsageError, and the `action` hook runs the target on the session's rig with the result.
 * `check` has to run first, because `action` reads the parsed options and the WAV file that
 * `check` prepared.
 */
#include "tools/serve/command.h"

#include <algorithm>
#include <cctype>
#include <memory>

#include "devices/wav_writer.h"
#include "tools/cli/commands.h"
#include "tools/cli/output_file.h"
#include "tools/serve/server.h"

namespace kova::serve {

namespace {

// The strings and numbers are what CLI11 writes to, still unparsed; `parsed` is what the check
// hook makes of them. Defaults come from default-constructed TargetOptions and ServeOptions, so
// the help text and the server cannot disagree about them.
struct Settings {
    std::string listen = "127.0.0.1:3260";
    std::string pace = "real";
    std::string wav;
    std::string iqn = TargetOptions{}.name;
    std::string chap_file;
    unsigned max_connections = TargetOptions{}.max_sessions;
    std::string control;
    unsigned login_seconds = ServeOptions{}.login_seconds;
    unsigned idle_seconds = ServeOptions{}.idle_seconds;
    ServeOptions parsed;
    std::unique_ptr<cli::OutputFile> wav_file;  // created up front, committed when serve ends
};

// Drive 0's analog output goes to the WAV writer while the target runs, whatever ends it.
struct PcmToWav {
    // Held by reference, so the drive must outlive this object.
    devices::CdromDrive& drive;
    std::unique_ptr<devices::WavWriter> writer;
    // A destructor body runs before the members are destroyed, so the drive lets go of the sink
    // while the writer behind it still exists.
    ~PcmToWav() {
        if (writer)
            drive.set_pcm_sink(nullptr);
    }
};

// An iSCSI name as RFC 3720 writes them: "iqn.", "eui." or "naa." and then lower-case
// letters, digits, '.', '-' and ':', at most 223 bytes. Nothing else can reach a text key.
bool valid_name(const std::string& name) {
    // Five bytes is the four-byte prefix and at least one more character.
    if (name.size() < 5 || name.size() > 223)
        return false;
    // rfind() with position 0 can match only at the start, which makes it a prefix test.
    if (name.rfind("iqn.", 0) != 0 && name.rfind("eui.", 0) != 0 && name.rfind("naa.", 0) != 0)
        return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == ':';
    });
}

// An empty result is not an error: it means no pacing at all ("fast"). "real" gives 1.0 and "2"
// gives 2.0, while bad text throws.
std::optional<double> parse_pace(const std::string& text) {
    if (text == "real")
        return 1.0;
    if (text == "fast")
        return std::nullopt;
    try {
        std::size_t used = 0;
        const double f = std::stod(text, &used);
        // stod stops at the first character it cannot use, so "2x" gives 2 with `used` at 1 of 2
        // characters and is refused here. A NaN fails `f > 0`. Text that is no number throws, is
        // caught, and ends in the same usage error.
        if (used == text.size() && f > 0 && f <= 1000)
            return f;
    } catch (const std::exception&) {
    }
    throw cli::UsageError("--pace must be real, fast or a factor above 0 (1 = real time), not '" +
                          text + "'");
}

}  // namespace

void add_serve_command(CLI::App& app, std::function<void(cli::Session&)>& action,
                       std::function<void()>& check) {
    // Shared because CLI11 keeps references to these fields and the hooks run after this function
    // has returned; each lambda holds its own share.
    auto settings = std::make_shared<Settings>();
    auto* serve =
        app.add_subcommand("serve",
                           "serve the drives as an iSCSI target (LUN 0 = drive 0, LUN 1 = drive 1) "
                           "until SIGINT or SIGTERM");
    serve
        ->add_option("--listen", settings->listen,
                     "ADDRESS:PORT to listen on ([ADDRESS]:PORT for IPv6; port 0 picks a free "
                     "one, printed on the 'listening' line)")
        ->capture_default_str();
    serve
        ->add_option("--pace", settings->pace,
                     "real: virtual time held to the wall clock; fast: as fast as events "
                     "allow while requests wait; or a factor (2 = twice real time)")
        ->capture_default_str();
    serve->add_option("--wav", settings->wav, "write drive 0's analog output to this WAV file");
    serve->add_option("--iqn", settings->iqn, "the target's iSCSI name")->capture_default_str();
    serve->add_option("--chap", settings->chap_file,
                      "require CHAP with the credentials in this file ('user = NAME' and "
                      "'secret = SECRET' lines; readable by its owner only)");
    serve
        ->add_option("--max-connections", settings->max_connections,
                     "sessions served at once (connections still logging in have 8 slots of "
                     "their own, the oldest given up for a new one)")
        ->capture_default_str()
        ->check(CLI::Range(1u, 256u));
    serve->add_option(
        "--control", settings->control,
        "a control socket for `kova ctl` at this path (mode 0600); none unless given");
    serve
        ->add_option("--login-timeout", settings->login_seconds,
                     "seconds a connection has to complete its login")
        ->capture_default_str()
        ->check(CLI::Range(1u, 3600u));
    serve
        ->add_option("--idle-timeout", settings->idle_seconds,
                     "seconds of silence before a session is pinged (NOP-In) and as many again "
                     "before it is closed; 0: never")
        ->capture_default_str()
        ->check(CLI::Range(0u, 86400u));
    // Runs when the command line names `serve`. It captures `action` and `check` by reference, so
    // both must still exist when the line is parsed.
    serve->callback([&, settings] {
        check = [settings] {
            Settings& s = *settings;
            try {
                // Called for its exception only; the split result is dropped and the address is
                // passed on as text.
                split_listen_address(s.listen);
            } catch (const ServeError& e) {
                throw cli::UsageError(e.what());
            }
            if (!valid_name(s.iqn))
                throw cli::UsageError("--iqn '" + s.iqn +
                                      "' is not an iSCSI name (iqn.YYYY-MM.reversed.domain:name, "
                                      "lower case)");
            s.parsed.listen = s.listen;
            s.parsed.pace = parse_pace(s.pace);
            // Comes after the address, name and pace checks, so an error in one of those is
            // reported before the output file is touched.
            if (!s.wav.empty())
                s.wav_file = std::make_unique<cli::OutputFile>(s.wav, cli::OutputFile::Use::ByName);
            s.parsed.target.name = s.iqn;
            s.parsed.target.max_sessions = s.max_connections;
            s.parsed.control = s.control;
            s.parsed.login_seconds = s.login_seconds;
            s.parsed.idle_seconds = s.idle_seconds;
            // An image that cannot be loaded is rethrown as a plain runtime_error, so the server
            // needs to know nothing of the cli error types.
            s.parsed.load_disc = [](const std::string& image) {
                try {
                    return cli::load_disc(image);
                } catch (const cli::ImageError& e) {
                    throw std::runtime_error(e.what());
                }
            };
            // The credentials are read here, so a bad file stops the program before the machine is
            // built.
            if (!s.chap_file.empty()) {
                try {
                    s.parsed.target.chap = read_chap_file(s.chap_file);
                } catch (const ChapError& e) {
                    throw cli::UsageError(e.what());
                }
            }
        };
        action = [settings](cli::Session& session) {
            PcmToWav wav{session.rig().drive(0), nullptr};
            if (settings->wav_file) {
                wav.writer = cli::open_wav(*settings->wav_file);
                wav.drive.set_pcm_sink(wav.writer->sink());
            }
            // The order matters: index 0 is drive 0's image, index 1 drive 1's when a second image
            // was given.
            settings->parsed.disc_names = {session.options().image};
            if (session.options().image2)
                settings->parsed.disc_names.push_back(*session.options().image2);
            try {
                serve::serve(session.rig(), settings->parsed);
            } catch (const ServeError& e) {
                throw cli::UsageError(e.what());
            }
            // Reached only when serve returns normally. The sink is detached first, so no sample
            // can arrive while the file is being finished. If serve throws, the destructor of
            // `wav` does the detaching and close_wav() is not called.
            if (wav.writer) {
                wav.drive.set_pcm_sink(nullptr);
                cli::close_wav(*wav.writer, *settings->wav_file);
            }
        };
    });
}

}  // namespace kova::serve
