// The login phase of one connection (RFC 7143): the security stage (none, or CHAP when the
// target has credentials), operational parameter negotiation and the move to full feature
// phase. Each Login Request gets its Login Response; a failure carries its status class and
// detail, after which the connection is closed.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/serve/chap.h"
#include "tools/serve/pdu.h"
#include "tools/serve/text.h"

namespace kova::serve {

// What a login is checked against, and what the target declares.
struct TargetIdentity {
    std::string name;                       // the target's IQN
    const ChapCredentials* chap = nullptr;  // set: the security stage must pass CHAP
    std::uint32_t max_recv_data = 65536;    // the longest data segment the target accepts
    std::uint16_t portal_group = 1;
};

enum class SessionType : std::uint8_t { Normal, Discovery };

// What the negotiation settled.
struct SessionParams {
    SessionType type = SessionType::Normal;
    std::string initiator_name;
    std::array<std::uint8_t, 6> isid{};
    std::uint16_t cid = 0;
    std::uint32_t send_limit = 8192;  // the initiator's MaxRecvDataSegmentLength
    std::uint32_t max_burst = 262144;
    std::uint32_t first_burst = 65536;
    bool immediate_data = true;
};

// Login status class and detail (byte 36 and 37 of a Login Response).
namespace login_status {
constexpr std::uint16_t kSuccess = 0x0000;
constexpr std::uint16_t kInitiatorError = 0x0200;
constexpr std::uint16_t kAuthenticationFailure = 0x0201;
constexpr std::uint16_t kNotFound = 0x0203;
constexpr std::uint16_t kUnsupportedVersion = 0x0205;
constexpr std::uint16_t kMissingParameter = 0x0207;
constexpr std::uint16_t kSessionTypeUnsupported = 0x0209;
constexpr std::uint16_t kSessionDoesNotExist = 0x020A;
constexpr std::uint16_t kTargetError = 0x0300;
}  // namespace login_status

class Login {
  public:
    explicit Login(const TargetIdentity& target) : target_(target) {}

    enum class Outcome : std::uint8_t { Continue, FullFeature, Failed };
    // Handles one Login Request: fills `response` (a Login Response without StatSN, ExpCmdSN,
    // MaxCmdSN and TSIH, which belong to the connection) and says what follows.
    Outcome on_request(const Pdu& request, Pdu& response);

    const SessionParams& params() const { return params_; }
    // Why the login failed, in words, for the log.
    const std::string& failure() const { return failure_; }

  private:
    enum class Auth : std::uint8_t { Start, MethodChosen, ChallengeSent, Done };
    Outcome fail(Pdu& response, std::uint16_t status, std::string why);
    // Answers one key of the operational stage into `reply`.
    bool negotiate(const KeyValue& kv, Bytes& reply, std::string& why);
    bool security(const std::vector<KeyValue>& keys, Bytes& reply, std::uint16_t& status,
                  std::string& why);

    const TargetIdentity& target_;
    SessionParams params_;
    bool first_ = true;
    bool declared_ = false;  // MaxRecvDataSegmentLength sent
    std::uint8_t stage_ = 0;
    Auth auth_ = Auth::Start;
    ChapChallenge challenge_;
    Bytes pending_;  // text of Login Requests sent with the C bit, not yet answered
    std::string failure_;
};

}  // namespace kova::serve
