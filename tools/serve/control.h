// The control channel of `kova serve`: a Unix socket (mode 0600, owner only) through which
// `kova ctl` changes discs while the target serves, as tgtadm and QEMU's monitor do. One
// request line per connection, one answer:
//   insert LUN IMAGE|demo|none   the disc in drive LUN replaced (an image refused keeps the
//                                disc that is in)
//   remove LUN                   the disc taken out, the tray left open
//   button LUN                   the drive's button (opens or closes the tray; a locked disc
//                                stays and the initiators are told someone asked for it)
//   status                       the drives and the sessions
// The answer's first word is "ok", "usage:" (a bad request), "image:" (an image that cannot
// be used) or "error:"; the client turns it into its exit status.
#pragma once

#include <functional>
#include <string>

#include "devices/disc.h"
#include "tools/serve/target.h"

namespace kova::serve {

// Loads "demo", "none" or an image file; throws std::runtime_error saying what is wrong
// with the image.
using DiscLoader = std::function<devices::DiscPtr(const std::string&)>;

// Carries out one request line on the target; returns the answer.
std::string run_control(Target& target, const DiscLoader& load, const std::string& line);

// The listening socket: created at `path` with mode 0600 (a stale socket left there is
// replaced; anything else at the path, or a socket a server still answers on, is an error:
// ControlError), removed when destroyed.
struct ControlError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
class ControlSocket {
  public:
    explicit ControlSocket(std::string path);
    ~ControlSocket();
    ControlSocket(const ControlSocket&) = delete;
    ControlSocket& operator=(const ControlSocket&) = delete;
    int fd() const { return fd_; }
    const std::string& path() const { return path_; }
    // Takes a waiting client if it is this user's (or root's); -1 when there is none.
    int accept_client() const;

  private:
    std::string path_;
    int fd_ = -1;
};

// The client side: sends `line` to the socket at `path`, returns the answer. Throws
// ControlError when the socket cannot be reached.
std::string control_request(const std::string& path, const std::string& line);

}  // namespace kova::serve
