// kova: runs the kova driver on the simulated machine and talks SCSI to its drives, as NT's
// CD-ROM class driver does.
#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>

#include "tools/cli/commands.h"
#include "tools/cli/demo.h"
#include "tools/cli/script.h"
#include "tools/cli/session.h"
#include "tools/serve/command.h"
#include "tools/serve/ctl_command.h"

namespace {

using namespace kova::cli;

int fail(int status, const std::string& message) {
    std::fflush(stdout);
    std::fprintf(stderr, "kova: %s\n", message.c_str());
    return status;
}

// The first word that is neither an option nor an option's value: what the user meant as
// the command.
std::string first_command_word(CLI::App& app, int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        std::string word = argv[i];
        if (word.rfind("-", 0) != 0)
            return word;
        if (word.find('=') != std::string::npos)
            continue;
        try {
            const CLI::Option* option = app.get_option(word);
            if (option->get_items_expected_min() > 0)
                ++i;  // skip its value
        } catch (const CLI::OptionNotFound&) {
        }
    }
    return {};
}

}  // namespace

int main(int argc, char** argv) {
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

    std::function<void(Session&)> action;
    std::function<void()> check;         // usage checks made before the machine is built
    std::unique_ptr<OutputFile> output;  // what the command writes, created by `check`

    auto* demo = app.add_subcommand("demo", "the guided tour on the built-in disc");
    std::string demo_wav;
    demo->add_option("--wav", demo_wav,
                     "where the demo writes its few seconds of track 2 "
                     "(default: kova-demo-track2.wav in the temporary directory)");
    demo->callback([&] {
        check = [&] {
            check_demo(g);
            output = std::make_unique<OutputFile>(demo_wav.empty() ? default_demo_wav() : demo_wav,
                                                  OutputFile::Use::ByName);
        };
        action = [&](Session& s) { run_demo(s, *output); };
    });

    app.add_subcommand("info", "what discovery found, the drives and their discs")->callback([&] {
        action = [](Session& s) { cmd_info(s); };
    });

    auto* toc = app.add_subcommand("toc", "the table of contents (READ TOC)");
    bool toc_msf = false, toc_sessions = false;
    toc->add_flag("--msf", toc_msf, "ask for addresses as minutes, seconds and frames");
    toc->add_flag("--sessions", toc_sessions, "also the session form (first and last session)");
    toc->callback([&] { action = [&](Session& s) { cmd_toc(s, toc_msf, toc_sessions); }; });

    app.add_subcommand("capacity", "last block and block length (READ CAPACITY)")->callback([&] {
        action = [](Session& s) { cmd_capacity(s); };
    });
    app.add_subcommand("inquiry", "the drive's identification (INQUIRY)")->callback([&] {
        action = [](Session& s) { cmd_inquiry(s); };
    });

    auto* modes = app.add_subcommand("modes", "mode pages (MODE SENSE(6))");
    std::string page;
    unsigned pc = 0;
    modes->add_option("--page", page, "page code: decimal, 0x.. or ..h (default 0x3F, every page)");
    modes->add_option("--pc", pc, "page control: 0 current, 1 changeable, 2 default, 3 saved")
        ->capture_default_str();
    modes->callback([&] { action = [&](Session& s) { cmd_modes(s, page, pc); }; });

    auto* read = app.add_subcommand("read", "read blocks to a file (READ(10))");
    std::uint32_t read_lba = 0, read_count = 0, read_block = 2048;
    std::string read_file;
    read->add_option("LBA", read_lba, "first block")->required();
    read->add_option("COUNT", read_count, "number of blocks")->required();
    read->add_option("--block", read_block,
                     "block size: 2048, 2340 or 2352 (set through MODE SELECT)")
        ->capture_default_str();
    read->add_option("-o,--output", read_file, "output file ('-' for stdout)")->required();
    read->callback([&] {
        check = [&] {
            check_read(read_lba, read_count, read_block);
            output = std::make_unique<OutputFile>(read_file);
        };
        action = [&](Session& s) { cmd_read(s, read_lba, read_count, read_block, *output); };
    });

    auto* dump = app.add_subcommand(
        "dump", "every data block of the disc to a file, with a progress bar on a terminal");
    std::string dump_file;
    std::uint32_t dump_block = 2048;
    dump->add_option("-o,--output", dump_file, "output file ('-' for stdout)")->required();
    dump->add_option("--block", dump_block, "block size: 2048, 2340 or 2352")
        ->capture_default_str();
    dump->callback([&] {
        check = [&] {
            check_block(dump_block);
            output = std::make_unique<OutputFile>(dump_file);
        };
        action = [&](Session& s) { cmd_dump(s, *output, dump_block); };
    });

    auto* play = app.add_subcommand(
        "play", "play audio through the drive's output, optionally to a WAV file");
    PlayOptions po;
    int play_track = 0;
    play->add_option("--track", play_track, "a whole track");
    play->add_option("--msf", po.msf, "MM:SS:FF-MM:SS:FF, absolute times (PLAY AUDIO MSF)");
    play->add_option("--lba", po.lba, "START+COUNT in blocks (PLAY AUDIO(10))");
    play->add_option("--wav", po.wav, "render the drive's output to this WAV file");
    play->add_option("--volume", po.volume, "L,R output volumes 0-255 (MODE SELECT page 0x0E)");
    play->add_flag("--swap", po.swap, "left output from the right channel and the other way round");
    play->add_flag("--realtime", po.realtime, "pace virtual time to the wall clock");
    play->callback([&] {
        if (play->count("--track"))
            po.track = play_track;
        check = [&] {
            check_play_options(po);
            if (!po.wav.empty())
                output = std::make_unique<OutputFile>(po.wav, OutputFile::Use::ByName);
        };
        action = [&](Session& s) { cmd_play(s, po, output.get()); };
    });

    auto* sub = app.add_subcommand("subchannel",
                                   "the position, catalogue number or ISRC (READ SUB-CHANNEL)");
    bool sub_msf = false;
    std::string sub_format = "position";
    int sub_track = 0;
    sub->add_flag("--msf", sub_msf, "position as minutes, seconds and frames");
    sub->add_option("--format", sub_format, "position, mcn or isrc")
        ->check(CLI::IsMember({"position", "mcn", "isrc"}))
        ->capture_default_str();
    sub->add_option("--track", sub_track,
                    "the track whose ISRC to read (the head is moved there first)");
    sub->callback([&] {
        std::optional<int> t;
        if (sub->count("--track"))
            t = sub_track;
        action = [&, t](Session& s) { cmd_subchannel(s, sub_msf, sub_format, t); };
    });

    for (const char* name : {"eject", "load", "lock", "unlock"}) {
        static const std::map<std::string, std::string> help = {
            {"eject", "open the tray (START STOP UNIT, LoEj)"},
            {"load",
             "spin the disc up and read its table of contents (START STOP UNIT, Start and LoEj)"},
            {"lock", "prevent medium removal"},
            {"unlock", "allow medium removal"}};
        std::string action_name = name;
        app.add_subcommand(name, help.at(name))->callback([&, action_name] {
            action = [action_name](Session& s) { cmd_unit(s, action_name); };
        });
    }

    auto* raw = app.add_subcommand(
        "raw", "send one CDB, like sg_raw: status, sense in words and data in hex");
    std::vector<std::string> raw_cdb;
    std::uint32_t raw_in = 0;
    std::string raw_out;
    RawRequest raw_request;
    raw->add_option("CDB-HEX", raw_cdb,
                    "the CDB bytes in hex (\"12 00 00 00 24 00\" or \"120000002400\")")
        ->required();
    raw->add_option("--in", raw_in, "a data-in buffer of N bytes");
    raw->add_option("--out-data", raw_out, "data-out bytes, one unspaced hex string");
    raw->callback([&] {
        std::optional<std::uint32_t> in;
        if (raw->count("--in"))
            in = raw_in;
        check = [&, in] { raw_request = parse_raw(raw_cdb, in, raw_out); };
        action = [&](Session& s) { cmd_raw(s, raw_request); };
    });

    auto* script =
        app.add_subcommand("script", "run a session of steps from a file ('-' for stdin)");
    std::string script_file;
    Script parsed;
    script->add_option("FILE", script_file, "the script")->required();
    script->callback([&] {
        check = [&] { parsed = parse_script(script_file); };
        action = [&](Session& s) { run_script(s, parsed); };
    });

    kova::serve::add_serve_command(app, action, check);
    kova::serve::add_ctl_command(app, action, check);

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
        if (check)
            check();
        Session session(g);
        action(session);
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
