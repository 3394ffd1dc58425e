// The network side of `kova serve`: one listening TCP socket, the connections' sockets and
// one event loop (POSIX poll) that moves bytes between them and the target, and waits as
// long as the machine says its next work is due. SIGINT and SIGTERM ask the initiators to
// log out and end the loop; a second signal ends it at once.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tools/rig.h"
#include "tools/serve/control.h"
#include "tools/serve/target.h"

namespace kova::serve {

struct ServeError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct ServeOptions {
    std::string listen = "127.0.0.1:3260";  // ADDR:PORT, [ADDR]:PORT for IPv6; port 0 = any
    std::optional<double> pace = 1.0;       // virtual time to wall time; nullopt = fast
    TargetOptions target;
    std::string control;                  // the control socket's path; empty: none
    DiscLoader load_disc;                 // for the control channel's insert
    std::vector<std::string> disc_names;  // what each drive holds at the start, for status
    unsigned login_seconds = 15;          // to complete a login
    unsigned idle_seconds = 30;           // of silence before a ping; as many again to answer
};

// Splits "ADDR:PORT" ("[ADDR]:PORT"); throws ServeError when it is not of that form.
std::pair<std::string, std::string> split_listen_address(const std::string& text);

// Serves until a signal ends it. Prints one line "kova serve: listening on ADDR:PORT" (the
// port actually bound) on stdout once the socket listens. Throws ServeError when it cannot
// listen or the WAV file cannot be created.
void serve(rig::Rig& rig, const ServeOptions& options);

}  // namespace kova::serve
