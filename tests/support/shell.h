// Running outside programs from a test: the image tools the disc tests compare against and
// the kova program the CLI tests drive.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace kova::test {

// What a shell command printed on stdout. `status`, when given, gets its exit status (-1 when
// it could not start or did not exit normally).
inline std::string shell(const std::string& command, int* status = nullptr) {
    std::string out;
    if (status)
        *status = -1;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buf[4096];
        for (std::size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;)
            out.append(buf, n);
        const int raw = pclose(p);
        if (status)
            *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    }
    return out;
}

inline bool have_tool(const char* path) {
    return access(path, X_OK) == 0;
}

}  // namespace kova::test
