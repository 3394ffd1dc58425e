/*
 * Registers a subcommand that turns its words into one request line, sends it over the control
 * socket and turns the answer into output or an exception. Parsing only fills the settings and
 * sets the caller's two hooks; the exchange happens when `check` is run. The answer's first word
 * picks the exception type, and only "ok" prints.
 */
#include "tools/serve/ctl_command.h"

#include <cstdio>
#include <filesystem>
#include <memory>

#include "tools/serve/control.h"

namespace kova::serve {

void add_ctl_command(CLI::App& app, std::function<void(cli::Session&)>& action,
                     std::function<void()>& check) {
    struct Settings {
        std::string control;
        std::vector<std::string> words;
    };
    // Shared because the parser writes into these fields after this function has returned, and
    // `check` reads them later still.
    auto settings = std::make_shared<Settings>();
    auto* ctl =
        app.add_subcommand("ctl",
                           "change the discs of a running `kova serve --control PATH`: insert LUN "
                           "IMAGE|demo|none, remove LUN, button LUN, status");
    ctl->add_option("--control", settings->control, "the server's control socket")->required();
    ctl->add_option("REQUEST", settings->words,
                    "insert LUN IMAGE|demo|none, remove LUN, button LUN or status")
        ->required();
    // `check` and `action` are held by reference, so the caller's objects must outlive the parse.
    ctl->callback([&, settings] {
        // The client asks the server before the program builds its (unused) machine.
        check = [settings] {
            // With /home/u/d as working directory, "insert 0 ../a.iso" is sent as "insert 0
            // /home/u/a.iso".
            std::vector<std::string> w = settings->words;
            // The server may run elsewhere in the file system: an image goes by its full path.
            if (w.size() == 3 && w[0] == "insert" && w[2] != "demo" && w[2] != "none")
                w[2] = std::filesystem::absolute(w[2]).lexically_normal().string();
            std::string line;
            for (const std::string& word : w)
                line += (line.empty() ? "" : " ") + word;
            std::string answer;
            try {
                answer = control_request(settings->control, line);
            } catch (const ControlError& e) {
                // An unreachable server thus ends like an "error:" answer.
                throw cli::DeviceError(e.what());
            }
            const std::string first = answer.substr(0, answer.find_first_of(" :\n"));
            // Cuts at the first colon only, so "image: x: bad" gives "x: bad"; without a colon,
            // npos + 1 wraps to 0 and the whole answer is kept.
            auto rest = [&] {
                std::string r = answer.substr(answer.find(':') + 1);
                while (!r.empty() && (r.front() == ' '))
                    r.erase(r.begin());
                while (!r.empty() && r.back() == '\n')
                    r.pop_back();
                return r;
            };
            if (first == "usage")
                throw cli::UsageError(rest());
            if (first == "image")
                throw cli::ImageError(rest());
            // Also catches an empty or unknown first word.
            if (first != "ok")
                throw cli::DeviceError(rest());
            // "ok: what happened" or "ok" and then the status lines.
            std::fputs(answer.c_str() + (answer.rfind("ok: ", 0) == 0 ? 4 : 3), stdout);
            std::fflush(stdout);
        };
        action = [](cli::Session&) {};
    });
}

}  // namespace kova::serve
