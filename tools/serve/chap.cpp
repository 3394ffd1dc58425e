/*
 * Reads a user name and secret from a private file, makes random CHAP challenges and checks the
 * answers to them. The challenge from make_chap_challenge has to be kept until the response
 * arrives, since chap_response_ok recomputes the digest from its id and bytes together with the
 * secret. Problems with the file or the random source throw ChapError, whereas a wrong response
 * simply returns false.
 */
#include "tools/serve/chap.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>

#include <fstream>

namespace kova::serve {

namespace {

// Dropping \r lets files with CRLF line ends parse like others. Once a first kept character
// exists, the search for the last one cannot fail.
std::string trim(const std::string& s) {
    const auto b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos)
        return {};
    return s.substr(b, s.find_last_not_of(" \t\r") - b + 1);
}

}  // namespace

ChapCredentials read_chap_file(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0)
        throw ChapError("cannot read the CHAP file '" + path + "'");
    // Any group or other permission bit is refused, not just read: 0600 passes, 0640 and 0610 do
    // not.
    if (st.st_mode & (S_IRWXG | S_IRWXO))
        throw ChapError("the CHAP file '" + path +
                        "' may be read by others: it holds a secret (chmod 600 it)");
    std::ifstream in(path);
    if (!in)
        throw ChapError("cannot read the CHAP file '" + path + "'");
    ChapCredentials c;
    bool have_user = false, have_secret = false;
    for (std::string line; std::getline(in, line);) {
        line = trim(line);
        if (line.empty() || line[0] == '#')
            continue;
        // Only the first '=' splits the line, so a secret may contain more of them. Spaces around
        // the value are trimmed and are not part of the secret. A line without '=' fails both
        // tests below and is rejected.
        const auto eq = line.find('=');
        const std::string key = eq == std::string::npos ? line : trim(line.substr(0, eq));
        const std::string value = eq == std::string::npos ? "" : trim(line.substr(eq + 1));
        if (key == "user" && eq != std::string::npos) {
            c.user = value;
            // If a key is repeated the last line wins, so an empty later 'user =' undoes an
            // earlier name.
            have_user = !value.empty();
        } else if (key == "secret" && eq != std::string::npos) {
            c.secret.assign(value.begin(), value.end());
            have_secret = true;
        } else {
            throw ChapError("the CHAP file '" + path + "' has a line that is neither 'user = " +
                            "NAME' nor 'secret = SECRET'");
        }
    }
    if (!have_user || !have_secret)
        throw ChapError("the CHAP file '" + path + "' needs both a 'user =' and a 'secret =' line");
    if (c.secret.size() < 12 || c.secret.size() > 255)
        throw ChapError("the CHAP secret must be 12 to 255 bytes long (it is " +
                        std::to_string(c.secret.size()) + ")");
    return c;
}

ChapChallenge make_chap_challenge() {
    ChapChallenge c;
    c.challenge.resize(16);
    std::uint8_t id = 0;
    if (RAND_bytes(c.challenge.data(), int(c.challenge.size())) != 1 || RAND_bytes(&id, 1) != 1)
        throw ChapError("no random bytes for a CHAP challenge");
    c.id = id;
    return c;
}

bool chap_response_ok(const ChapCredentials& credentials, const ChapChallenge& challenge,
                      const Bytes& response) {
    Bytes message;
    // CHAP with MD5 hashes the id, the secret and the challenge in exactly this order; the user
    // name takes no part in the result.
    message.push_back(challenge.id);
    message.insert(message.end(), credentials.secret.begin(), credentials.secret.end());
    message.insert(message.end(), challenge.challenge.begin(), challenge.challenge.end());
    std::uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(message.data(), message.size(), digest, &length, EVP_md5(), nullptr) != 1)
        return false;
    OPENSSL_cleanse(message.data(), message.size());
    // The size is compared first because CRYPTO_memcmp reads `length` bytes from the response, 16
    // for MD5. Its running time does not depend on where the bytes differ.
    return response.size() == length && CRYPTO_memcmp(digest, response.data(), length) == 0;
}

}  // namespace kova::serve
