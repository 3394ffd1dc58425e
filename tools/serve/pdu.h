// iSCSI PDUs (RFC 7143): the 48-byte basic header segment with its big-endian fields, the
// framing of a byte stream into PDUs with every length bounded before anything is kept, and
// the serialisation of the PDUs the target sends. No digests: both are negotiated to None.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kova::serve {

using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kBhsLength = 48;
constexpr std::uint32_t kNoTag = 0xFFFFFFFF;  // the reserved task tag

namespace op {
// Initiator to target.
constexpr std::uint8_t kNopOut = 0x00;
constexpr std::uint8_t kScsiCommand = 0x01;
constexpr std::uint8_t kTaskRequest = 0x02;
constexpr std::uint8_t kLoginRequest = 0x03;
constexpr std::uint8_t kTextRequest = 0x04;
constexpr std::uint8_t kDataOut = 0x05;
constexpr std::uint8_t kLogoutRequest = 0x06;
constexpr std::uint8_t kSnack = 0x10;
// Target to initiator.
constexpr std::uint8_t kNopIn = 0x20;
constexpr std::uint8_t kScsiResponse = 0x21;
constexpr std::uint8_t kTaskResponse = 0x22;
constexpr std::uint8_t kLoginResponse = 0x23;
constexpr std::uint8_t kTextResponse = 0x24;
constexpr std::uint8_t kDataIn = 0x25;
constexpr std::uint8_t kLogoutResponse = 0x26;
constexpr std::uint8_t kR2t = 0x31;
constexpr std::uint8_t kAsyncMessage = 0x32;
constexpr std::uint8_t kReject = 0x3F;
}  // namespace op

// Reject reasons.
namespace reject {
constexpr std::uint8_t kProtocolError = 0x04;
constexpr std::uint8_t kCommandNotSupported = 0x05;
constexpr std::uint8_t kImmediateCommandReject = 0x06;
constexpr std::uint8_t kInvalidPduField = 0x09;
constexpr std::uint8_t kOutOfResources = 0x0A;
constexpr std::uint8_t kWaitingForLogout = 0x0C;
}  // namespace reject

struct Pdu {
    std::array<std::uint8_t, kBhsLength> bhs{};
    Bytes ahs;   // additional header segments, as received (a multiple of 4 bytes)
    Bytes data;  // the data segment without its padding

    Pdu() = default;
    explicit Pdu(std::uint8_t opcode) { bhs[0] = opcode; }

    std::uint8_t opcode() const { return bhs[0] & 0x3F; }
    bool immediate() const { return (bhs[0] & 0x40) != 0; }
    bool final_bit() const { return (bhs[1] & 0x80) != 0; }
    std::uint8_t flags() const { return bhs[1]; }

    std::uint32_t u32(std::size_t at) const {
        return std::uint32_t(bhs[at]) << 24 | std::uint32_t(bhs[at + 1]) << 16 |
               std::uint32_t(bhs[at + 2]) << 8 | bhs[at + 3];
    }
    std::uint16_t u16(std::size_t at) const { return std::uint16_t(bhs[at] << 8 | bhs[at + 1]); }
    void set_u32(std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i)
            bhs[at + i] = std::uint8_t(v >> (24 - 8 * i));
    }
    void set_u16(std::size_t at, std::uint16_t v) {
        bhs[at] = std::uint8_t(v >> 8);
        bhs[at + 1] = std::uint8_t(v);
    }

    // Fields most PDUs share.
    std::uint32_t itt() const { return u32(16); }
    void set_itt(std::uint32_t v) { set_u32(16, v); }
    std::uint32_t cmd_sn() const { return u32(24); }
    std::uint32_t data_segment_length() const {
        return std::uint32_t(bhs[5]) << 16 | std::uint32_t(bhs[6]) << 8 | bhs[7];
    }
    std::uint32_t ahs_length() const { return std::uint32_t(bhs[4]) * 4; }
    void copy_lun(const Pdu& from) {
        for (int i = 8; i < 16; ++i)
            bhs[i] = from.bhs[i];
    }
};

// Splits a byte stream into PDUs. A header announcing a data segment longer than
// `max_data` is a framing error: the stream cannot be trusted past it.
class PduReader {
  public:
    explicit PduReader(std::uint32_t max_data) : max_data_(max_data) {}
    void set_max_data(std::uint32_t max_data) { max_data_ = max_data; }

    // Consumes bytes up to the end of one PDU at most; returns how many it used.
    std::size_t feed(const std::uint8_t* data, std::size_t size);
    bool ready() const { return state_ == State::Ready; }
    bool failed() const { return state_ == State::Failed; }
    const std::string& error() const { return error_; }
    // The completed PDU; the reader then starts on the next one.
    Pdu take();

  private:
    enum class State : std::uint8_t { Header, Body, Ready, Failed };
    std::uint32_t max_data_;
    State state_ = State::Header;
    Pdu pdu_;
    std::size_t got_ = 0;   // bytes of the current part
    std::size_t body_ = 0;  // AHS + data + padding
    Bytes body_bytes_;
    std::string error_;
};

// A run of output bytes in a buffer it shares (a read's data goes out without a copy).
struct OutSegment {
    std::shared_ptr<const Bytes> buffer;
    std::size_t begin = 0, end = 0;
    std::size_t size() const { return end - begin; }
    const std::uint8_t* data() const { return buffer->data() + begin; }
};

// Appends `pdu` to `out`: its lengths set from its AHS and data, the data padded to 4 bytes.
void append_pdu(Bytes& out, Pdu& pdu);
// Only its header (lengths for a data segment of `length` bytes that the caller adds, with
// its padding).
void append_pdu_header(Bytes& out, Pdu& pdu, std::size_t length);
// The same with the data segment taken from `data` (pdu.data is ignored).
void append_pdu(Bytes& out, Pdu& pdu, const std::uint8_t* data, std::size_t length);

}  // namespace kova::serve
