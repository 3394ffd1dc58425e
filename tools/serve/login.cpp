/*
 * Runs the target's side of one iSCSI login, one request at a time. Each request is checked
 * against the state left by the ones before it (stage, ISID, CHAP progress), and its text is
 * joined with earlier fragments until it is complete. The keys then go to the security or the
 * operational handling, which append their answers to one reply. Only after that is the move to
 * the next stage decided. A failure at any point replaces the reply with a status and keeps the
 * reason for the log.
 */
#include "tools/serve/login.h"

#include <algorithm>
#include <sstream>

namespace kova::serve {

namespace {

// Bits of header byte 1, which also holds the current stage in bits 2-3 and the next stage in bits
// 0-1. For example, 0x87 asks to move from stage 1 to stage 3.
constexpr std::uint8_t kTransit = 0x80;
constexpr std::uint8_t kContinue = 0x40;
constexpr std::uint8_t kFullFeature = 3;
// Bounds the joined text of one run of C-bit requests, the last one included.
constexpr std::size_t kMaxPendingText = 65536;
constexpr std::uint32_t kMaxLength = 0xFFFFFF;  // 2^24 - 1, the range of the length keys

// Items are not trimmed, so "CHAP, None" yields " None" with its space. An empty value yields an
// empty list, in which nothing is found.
std::vector<std::string> split_list(const std::string& value) {
    std::vector<std::string> items;
    std::stringstream in(value);
    for (std::string item; std::getline(in, item, ',');)
        items.push_back(item);
    return items;
}

bool has(const std::vector<std::string>& list, const char* item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

// The first match wins when a key is repeated. The pointer leads into `keys` and lasts only as
// long as that vector is left alone.
const KeyValue* find(const std::vector<KeyValue>& keys, const char* name) {
    for (const KeyValue& kv : keys)
        if (kv.key == name)
            return &kv;
    return nullptr;
}

// A Yes/No value; nullopt for anything else.
std::optional<bool> yes_no(const std::string& v) {
    if (v == "Yes")
        return true;
    if (v == "No")
        return false;
    return std::nullopt;
}

// Both bounds are inclusive. Text that is no number and a number out of range look the same to the
// caller.
std::optional<std::uint32_t> in_range(const std::string& v, std::uint32_t low, std::uint32_t high) {
    auto n = parse_key_number(v);
    if (!n || *n < low || *n > high)
        return std::nullopt;
    return n;
}

// Answers the initiator gives to offers, and its own "Irrelevant" words, need no reply.
bool answer_word(const std::string& v) {
    return v == "Reject" || v == "NotUnderstood" || v == "Irrelevant";
}

}  // namespace

// The status is split over two bytes: 0x0201 puts 2 in byte 36 and 1 in byte 37. Clearing the data
// drops keys already put in the response, and the T bit stays off, so a failed login never appears
// to change stage.
Login::Outcome Login::fail(Pdu& response, std::uint16_t status, std::string why) {
    response.bhs[1] = std::uint8_t(stage_ << 2);
    response.bhs[36] = std::uint8_t(status >> 8);
    response.bhs[37] = std::uint8_t(status);
    response.data.clear();
    failure_ = std::move(why);
    return Outcome::Failed;
}

Login::Outcome Login::on_request(const Pdu& request, Pdu& response) {
    response = Pdu(op::kLoginResponse);
    for (int i = 8; i < 16; ++i)
        response.bhs[i] = request.bhs[i];  // ISID and TSIH as the initiator gave them
    response.set_itt(request.itt());
    if (request.opcode() != op::kLoginRequest)
        return fail(response, login_status::kInitiatorError, "a PDU other than Login during login");

    const std::uint8_t flags = request.flags();
    const bool transit = flags & kTransit, more = flags & kContinue;
    const std::uint8_t csg = (flags >> 2) & 3, nsg = flags & 3;
    // Kept in a local because first_ is cleared just below, while the TargetName check and the
    // portal group tag still need the answer further down.
    const bool first_request = first_;
    if (first_) {
        first_ = false;
        // Version-min in byte 3: the only version there is, 0, must be acceptable.
        if (request.bhs[3] != 0)
            return fail(response, login_status::kUnsupportedVersion,
                        "an iSCSI version other than 0");
        if (request.u16(14) != 0)
            return fail(response, login_status::kSessionDoesNotExist,
                        "a connection for an existing session (one connection per session)");
        // The six ISID bytes are recorded once; every later request must repeat them.
        std::copy(request.bhs.begin() + 8, request.bhs.begin() + 14, params_.isid.begin());
        params_.cid = request.u16(20);
        // The initiator chooses where to start, and the check below leaves only stage 0 or 1.
        // Starting at 1 skips the security stage, which is caught later if CHAP is required.
        stage_ = csg;
    } else if (!std::equal(params_.isid.begin(), params_.isid.end(), request.bhs.begin() + 8)) {
        return fail(response, login_status::kInitiatorError, "the ISID changed during login");
    }
    if (csg != stage_ || csg == 2 || csg == kFullFeature)
        return fail(response, login_status::kInitiatorError, "a login stage out of order");
    if (transit && more)
        return fail(response, login_status::kInitiatorError, "both T and C set");

    // Tested before the insert, so pending_ never grows past the limit: with 60000 bytes held, a
    // further 6000 is refused.
    if (pending_.size() + request.data.size() > kMaxPendingText)
        return fail(response, login_status::kInitiatorError, "login text too long");
    pending_.insert(pending_.end(), request.data.begin(), request.data.end());
    if (more) {
        // The rest of the text follows: acknowledge with an empty response.
        response.bhs[1] = std::uint8_t(stage_ << 2);
        return Outcome::Continue;
    }
    // Parsing waits for the joined bytes because a key or value may be cut anywhere between two
    // requests. The buffer is emptied afterwards so that the next request starts a new text.
    std::string why;
    auto keys = parse_text(pending_.data(), pending_.size(), &why);
    pending_.clear();
    if (!keys)
        return fail(response, login_status::kInitiatorError, "login text: " + why);

    // The names come with the first request; later ones may repeat them.
    if (const KeyValue* kv = find(*keys, "InitiatorName"))
        params_.initiator_name = kv->value;
    if (const KeyValue* kv = find(*keys, "SessionType")) {
        if (kv->value == "Discovery")
            params_.type = SessionType::Discovery;
        else if (kv->value == "Normal")
            params_.type = SessionType::Normal;
        else
            return fail(response, login_status::kSessionTypeUnsupported,
                        "session type '" + kv->value + "'");
    }
    // The name is kept in params_, so later requests pass without repeating it. An empty value
    // counts as missing.
    if (params_.initiator_name.empty())
        return fail(response, login_status::kMissingParameter, "no InitiatorName");
    const KeyValue* target_name = find(*keys, "TargetName");
    if (params_.type == SessionType::Normal) {
        if (target_name && target_name->value != target_.name)
            return fail(response, login_status::kNotFound,
                        "no target named '" + target_name->value + "'");
        if (!target_name && first_request)
            return fail(response, login_status::kMissingParameter, "no TargetName");
    }

    // Answers gather here and reach the response only once the stage checks below have passed.
    Bytes reply;
    std::uint16_t status = login_status::kSuccess;
    if (stage_ == 0) {
        if (!security(*keys, reply, status, why))
            return fail(response, status, why);
    } else {
        // Reached with auth_ short of Done when the initiator starts directly in stage 1.
        if (target_.chap && auth_ != Auth::Done)
            return fail(response, login_status::kAuthenticationFailure,
                        "the security stage was skipped but CHAP is required");
        for (const KeyValue& kv : *keys)
            if (!negotiate(kv, reply, why))
                return fail(response, login_status::kInitiatorError, why);
    }

    // Transit when asked, unless CHAP still has rounds to go.
    bool go = transit;
    // A transit asked for too early is not an error: the response has T clear, the stage stays 0
    // and the next CHAP round follows.
    if (go && stage_ == 0 && target_.chap && auth_ != Auth::Done)
        go = false;
    // A move must go forward, and stage 2 does not exist: 0 to 1, 0 to 3 and 1 to 3 are accepted,
    // 1 to 1 is not.
    if (go && (nsg <= stage_ || nsg == 2))
        return fail(response, login_status::kInitiatorError, "a next stage out of order");
    // The portal group goes in the first response of a normal session; the target's receive
    // limit with the operational stage, or with the move to full feature phase.
    if (first_request && params_.type == SessionType::Normal)
        append_key(reply, "TargetPortalGroupTag", std::to_string(target_.portal_group));
    // stage_ is still the stage of this request here. The second condition covers a jump from 0
    // straight to 3, which never visits stage 1; declared_ keeps the key from being sent twice.
    if (!declared_ && (stage_ == 1 || (go && nsg == kFullFeature))) {
        declared_ = true;
        append_key(reply, "MaxRecvDataSegmentLength", std::to_string(target_.max_recv_data));
    }
    response.data = std::move(reply);
    if (!go) {
        response.bhs[1] = std::uint8_t(stage_ << 2);
        return Outcome::Continue;
    }
    // Byte 1 names the stage being left, so it is written before stage_ changes: leaving 1 for 3
    // gives 0x87. The next request must then carry the new stage as its current one.
    response.bhs[1] = std::uint8_t(kTransit | stage_ << 2 | nsg);
    stage_ = nsg;
    return nsg == kFullFeature ? Outcome::FullFeature : Outcome::Continue;
}

// The status starts as an authentication failure, so the CHAP branches need only set `why`. It
// becomes an initiator error for a bad operational key and success at the end.
bool Login::security(const std::vector<KeyValue>& keys, Bytes& reply, std::uint16_t& status,
                     std::string& why) {
    status = login_status::kAuthenticationFailure;
    const KeyValue* method = find(keys, "AuthMethod");
    if (!target_.chap) {
        if (method) {
            if (!has(split_list(method->value), "None")) {
                why =
                    "the initiator offers only authentication methods the target has no "
                    "secret for ('" +
                    method->value + "')";
                return false;
            }
            append_key(reply, "AuthMethod", "None");
        }
        auth_ = Auth::Done;
    } else {
        // Each request advances auth_ by one state at most, so CHAP takes three requests: the
        // method, the algorithm, then the name and response.
        switch (auth_) {
            case Auth::Start:
                if (!method || !has(split_list(method->value), "CHAP")) {
                    why = "the initiator does not offer CHAP, which the target requires";
                    return false;
                }
                append_key(reply, "AuthMethod", "CHAP");
                auth_ = Auth::MethodChosen;
                break;
            case Auth::MethodChosen: {
                const KeyValue* algorithms = find(keys, "CHAP_A");
                if (!algorithms || !has(split_list(algorithms->value), "5")) {
                    why = "the initiator does not offer CHAP with MD5";
                    return false;
                }
                // Held in a member because the initiator's response to it comes with the next
                // request.
                challenge_ = make_chap_challenge();
                append_key(reply, "CHAP_A", "5");
                append_key(reply, "CHAP_I", std::to_string(challenge_.id));
                append_key(reply, "CHAP_C", hex_value(challenge_.challenge));
                auth_ = Auth::ChallengeSent;
                break;
            }
            case Auth::ChallengeSent: {
                const KeyValue* name = find(keys, "CHAP_N");
                const KeyValue* answer = find(keys, "CHAP_R");
                if (find(keys, "CHAP_I") || find(keys, "CHAP_C")) {
                    why =
                        "the initiator asks the target to authenticate itself (mutual CHAP), "
                        "which this target does not do";
                    return false;
                }
                std::optional<Bytes> response;
                if (answer)
                    response = parse_key_binary(answer->value);
                // The order matters: `response` is dereferenced only after the test that it is
                // set. A missing name, an unreadable response, a wrong user and a wrong digest all
                // end in the same status.
                if (!name || !response || name->value != target_.chap->user ||
                    !chap_response_ok(*target_.chap, challenge_, *response)) {
                    why = "CHAP authentication failed for '" + (name ? name->value : "") + "'";
                    return false;
                }
                auth_ = Auth::Done;
                break;
            }
            // The initiator may stay in stage 0 after authenticating; only its other keys are then
            // handled.
            case Auth::Done:
                break;
        }
    }
    for (const KeyValue& kv : keys) {
        // These must be skipped, since negotiate() would answer AuthMethod and the CHAP_ keys with
        // "Irrelevant". The rfind from position 0 is a prefix test.
        if (kv.key == "AuthMethod" || kv.key.rfind("CHAP_", 0) == 0 || kv.key == "InitiatorName" ||
            kv.key == "TargetName" || kv.key == "SessionType" || kv.key == "InitiatorAlias")
            continue;
        // Operational keys offered early are answered at once.
        if (!negotiate(kv, reply, why)) {
            status = login_status::kInitiatorError;
            return false;
        }
    }
    status = login_status::kSuccess;
    return true;
}

// Returns false only for a bad MaxRecvDataSegmentLength, which ends the login. Other unusable
// values are answered with "Reject", leaving params_ as it was.
bool Login::negotiate(const KeyValue& kv, Bytes& reply, std::string& why) {
    const std::string& k = kv.key;
    const std::string& v = kv.value;
    auto answer = [&](const std::string& value) { append_key(reply, k, value); };
    if (k == "InitiatorName" || k == "InitiatorAlias" || k == "TargetName" || k == "SessionType")
        return true;  // declarations, taken above
    // Comes before the key tests so that a reply is never itself replied to.
    if (answer_word(v))
        return true;
    if (k == "HeaderDigest" || k == "DataDigest") {
        answer(has(split_list(v), "None") ? "None" : "Reject");
    } else if (k == "MaxRecvDataSegmentLength") {
        auto n = in_range(v, 512, kMaxLength);
        if (!n) {
            why = "MaxRecvDataSegmentLength=" + v + " out of range";
            return false;
        }
        // A declaration, not an offer: it limits what the target may send and gets no answer.
        params_.send_limit = *n;
    } else if (k == "MaxBurstLength" || k == "FirstBurstLength") {
        auto n = in_range(v, 512, kMaxLength);
        if (!n) {
            answer("Reject");
        } else if (k == "MaxBurstLength") {
            params_.max_burst = *n;
            answer(std::to_string(*n));
        } else {
            // The target takes at most 65536: an offer of 262144 is answered 65536, one of 16384
            // is kept.
            params_.first_burst = std::min<std::uint32_t>(*n, 65536);
            answer(std::to_string(params_.first_burst));
        }
    } else if (k == "MaxConnections" || k == "MaxOutstandingR2T") {
        // The lower value wins for these keys, so any valid offer comes down to 1.
        answer(in_range(v, 1, 65535) ? "1" : "Reject");
    } else if (k == "ErrorRecoveryLevel") {
        answer(in_range(v, 0, 2) ? "0" : "Reject");
    } else if (k == "DefaultTime2Wait") {
        auto n = in_range(v, 0, 3600);
        answer(n ? std::to_string(*n) : "Reject");
    } else if (k == "DefaultTime2Retain") {
        answer(in_range(v, 0, 3600) ? "0" : "Reject");
    } else if (k == "InitialR2T" || k == "DataPDUInOrder" || k == "DataSequenceInOrder") {
        // One side's "Yes" settles these keys, so the answer is "Yes" even to an offer of "No".
        answer(yes_no(v) ? "Yes" : "Reject");
    } else if (k == "ImmediateData") {
        auto b = yes_no(v);
        if (b)
            params_.immediate_data = *b;
        answer(b ? v : "Reject");
    } else if (k == "IFMarker" || k == "OFMarker") {
        answer(yes_no(v) ? "No" : "Reject");
    } else if (k == "TaskReporting") {
        answer("RFC3720");
    } else if (k == "iSCSIProtocolLevel") {
        // The lower level wins: an offer of 2 is answered 1, an offer of 0 stays 0.
        auto n = in_range(v, 0, 31);
        answer(n ? std::to_string(std::min<std::uint32_t>(*n, 1)) : "Reject");
    } else if (k == "IFMarkInt" || k == "OFMarkInt" || k == "AuthMethod" ||
               k.rfind("CHAP_", 0) == 0 || k == "SendTargets" || k == "TargetAlias" ||
               k == "TargetAddress" || k == "TargetPortalGroupTag") {
        // Markers are off, and these belong to another stage or are the target's to send.
        answer("Irrelevant");
    } else {
        // An unknown key is answered rather than failed, so the login goes on without it.
        answer("NotUnderstood");
    }
    return true;
}

}  // namespace kova::serve
