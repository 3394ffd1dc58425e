// kova: runs the kova driver on the simulated machine and talks SCSI to its drives, as NT's
// CD-ROM class driver does. Here only the common options are parsed and the command chosen
// dispatched: every command registers itself from its own file (command.h).
#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tools/cli/command.h"
#include "tools/cli/session.h"

namespace {

using namespace kova::cli;

// Standard output is flushed first, so that what the command already printed comes before the
// error when both streams go to the same terminal or file. The status is handed back unchanged,
// which lets callers end main with one return statement.
int fail(int status, const std::string& message) {
    std::fflush(stdout);
    std::fprintf(stderr, "kova: %s\n", message.c_str());
    return status;
}

// The first word that is neither an option nor an option's value: what the user meant as
// the command.
std::string first_command_word(CLI::App& app, int argc, char** argv) {
    // Starts at 1 because argv[0] is the program. For "--image disc.iso foo" the loop meets
    // --image, steps over disc.iso and returns foo.
    for (int i = 1; i < argc; ++i) {
        std::string word = argv[i];
        // rfind with position 0 is a starts-with test, so a word with a dash further in, such as
        // my-disc, still counts as a command word.
        if (word.rfind("-", 0) != 0)
            return word;
        // In the --name=value form the value is part of the same word, so there is no following
        // word to skip.
        if (word.find('=') != std::string::npos)
            continue;
        try {
            const CLI::Option* option = app.get_option(word);
            // A flag such as --json expects no items, so the word after it stays a candidate. An
            // option that takes a value consumes the next word.
            if (option->get_items_expected_min() > 0)
                ++i;  // skip its value
        } catch (const CLI::OptionNotFound&) {
        }
    }
    // An empty result tells main that no command word was typed, and it then prints the parser's
    // own message.
    return {};
}

}  // namespace

// CLI11 throws while the command line is built only for a programming error (an option added
// twice), which ends the program.
int main(int argc, char** argv) {  // NOLINT(bugprone-exception-escape)
    CLI::App app{
        "kova: the kova CD-ROM miniport on a simulated machine, spoken to as NT's CD-ROM "
        "class driver speaks to it.\nExit status: 0 success, 1 the device reported a "
        "failure, 2 usage error, 3 an image that cannot be used, 4 an output that cannot be "
        "written."};
    app.require_subcommand(1);
    app.fallthrough();  // global options may follow the command

    GlobalOptions g;
    std::string image2;
    std::string args;
    unsigned speed = 0;
    app.add_option("--image", g.image,
                   "disc image for drive 0 (.iso, .cue, .toc, .nrg), 'demo' for the "
                   "built-in demo disc, 'none' for an empty drive")
        ->capture_default_str();
    app.add_option("--image2", image2,
                   "disc image for a second drive (drive 1); 'none' for an empty one");
    app.add_option("--args", args,
                   "the argument string handed to discovery (NT's DriverParameter), "
                   "e.g. \"BASE = 340 IRQ = 5\"");
    app.add_option("--board", g.board,
                   "the interface: plain, echo (Echo Speech) or mediavision (Media Vision)")
        ->check(CLI::IsMember({"plain", "echo", "mediavision"}))
        ->capture_default_str();
    app.add_option("--port", g.port, "where the interface sits, in hex")->capture_default_str();
    app.add_option("--irq", g.irq, "interrupt level")
        ->capture_default_str()
        ->check(CLI::Range(0u, 15u));
    app.add_option("--speed", speed, "1 or 2: the SPIN keyword of the argument string")
        ->check(CLI::Range(1u, 2u));
    app.add_option("--seed", g.seed, "seed of the drive's random fault injection")
        ->capture_default_str();
    app.add_option("--trace", g.trace, "write a Chrome trace-event JSON file of the whole run");
    app.add_flag("--json", g.json, "print JSON instead of text");
    app.add_option("--target", g.target, "the drive the command addresses (0, or 1 with --image2)")
        ->capture_default_str();

    Dispatch dispatch{g, {}, {}};
    add_commands(app, dispatch);

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        if (app.get_subcommands().empty()) {
            if (std::string word = first_command_word(app, argc, argv); !word.empty())
                return fail(kExitUsage,
                            "unknown command '" + word + "' (kova --help lists the commands)");
        }
        return fail(kExitUsage, std::string(e.what()) + " (kova --help lists the commands)");
    }
    if (!image2.empty())
        g.image2 = image2;
    if (app.count("--args"))
        g.args = args;
    if (speed)
        g.speed = speed;

    try {
        if (dispatch.check)
            dispatch.check();
        Session session(g);
        dispatch.action(session);
        session.finish();
    } catch (const UsageError& e) {
        return fail(kExitUsage, e.what());
    } catch (const ImageError& e) {
        return fail(kExitImage, e.what());
    } catch (const DeviceError& e) {
        return fail(kExitDevice, e.what());
    } catch (const WriteError& e) {
        return fail(kExitWrite, e.what());
    } catch (const std::exception& e) {
        return fail(kExitDevice, std::string("internal error: ") + e.what());
    }
    // What the command printed must have reached stdout (a full disk, a closed pipe).
    errno = 0;
    if (std::fflush(stdout) != 0 || std::ferror(stdout))
        return fail(kExitWrite, std::string("cannot write to standard output: ") +
                                    (errno ? std::strerror(errno) : "the write failed"));
    return kExitOk;
}
