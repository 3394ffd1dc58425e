// CHAP (RFC 1994 with MD5, as iSCSI uses it) for the login's security stage: the
// credentials file, challenges from the system's random source and the check of the
// initiator's answer. The secret only ever comes from a file the owner alone can read.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "tools/serve/pdu.h"

namespace kova::serve {

struct ChapError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct ChapCredentials {
    std::string user;  // the CHAP_N the initiator must give
    Bytes secret;
};

// Reads "user = NAME" and "secret = SECRET" lines ('#' starts a comment). Throws ChapError
// when the file cannot be read, is readable by group or others, lacks either line, or holds
// a secret shorter than 12 bytes (96 bits) or longer than 255.
ChapCredentials read_chap_file(const std::string& path);

struct ChapChallenge {
    std::uint8_t id = 0;
    Bytes challenge;  // 16 random bytes
};
ChapChallenge make_chap_challenge();

// True when `response` is MD5(id, secret, challenge), compared in constant time.
bool chap_response_ok(const ChapCredentials& credentials, const ChapChallenge& challenge,
                      const Bytes& response);

}  // namespace kova::serve
