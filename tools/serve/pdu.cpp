/*
 * Cuts an incoming byte stream into PDUs and serialises outgoing ones. A reader collects the fixed
 * header, works out from it how many bytes follow, collects those and then waits in Ready until
 * take() hands the PDU over and resets it for the next header. The append functions go the other
 * way: they write the length fields into the PDU's own header, then add header, AHS, data and zero
 * padding to the caller's buffer.
 */
#include "tools/serve/pdu.h"

#include <algorithm>
#include <stdexcept>

namespace kova::serve {

namespace {
// Rounds up to a multiple of 4: 5 gives 8, and 8 stays 8.
std::size_t padded(std::size_t n) {
    return (n + 3) & ~std::size_t{3};
}
}  // namespace

// Returns fewer bytes than `size` when a PDU ends inside the input, so the caller takes the PDU
// and feeds the rest. In Ready or Failed it uses nothing and returns 0.
std::size_t PduReader::feed(const std::uint8_t* data, std::size_t size) {
    std::size_t used = 0;
    if (state_ == State::Header) {
        const std::size_t n = std::min(size, kBhsLength - got_);
        std::copy(data, data + n, pdu_.bhs.begin() + static_cast<long>(got_));
        got_ += n;
        used += n;
        if (got_ < kBhsLength)
            return used;
        const std::uint32_t length = pdu_.data_segment_length();
        // Checked before the body is reserved, so a peer's length field cannot make the reader
        // allocate beyond the limit.
        if (length > max_data_) {
            state_ = State::Failed;
            error_ = "a data segment of " + std::to_string(length) + " bytes (at most " +
                     std::to_string(max_data_) + " accepted)";
            return used;
        }
        // With one AHS word and 5 data bytes this is 4 + 8 = 12.
        body_ = pdu_.ahs_length() + padded(length);
        body_bytes_.clear();
        body_bytes_.reserve(body_);
        got_ = 0;
        state_ = State::Body;
    }
    // Not an else: a header completed above goes straight on, and one without AHS or data has a
    // body of 0 bytes and becomes Ready in the same call.
    if (state_ == State::Body) {
        const std::size_t n = std::min(size - used, body_ - got_);
        body_bytes_.insert(body_bytes_.end(), data + used, data + used + n);
        got_ += n;
        used += n;
        if (got_ == body_) {
            const std::size_t ahs = pdu_.ahs_length();
            pdu_.ahs.assign(body_bytes_.begin(), body_bytes_.begin() + static_cast<long>(ahs));
            // Stops at the stated length, which leaves the padding out.
            pdu_.data.assign(
                body_bytes_.begin() + static_cast<long>(ahs),
                body_bytes_.begin() + static_cast<long>(ahs + pdu_.data_segment_length()));
            body_bytes_.clear();
            state_ = State::Ready;
        }
    }
    return used;
}

Pdu PduReader::take() {
    if (state_ != State::Ready)
        throw std::logic_error("PduReader::take without a complete PDU");
    Pdu p = std::move(pdu_);
    pdu_ = Pdu();
    got_ = 0;
    state_ = State::Header;
    return p;
}

void append_pdu(Bytes& out, Pdu& pdu) {
    append_pdu(out, pdu, pdu.data.data(), pdu.data.size());
}

// The header has 24 bits for the data length and one byte for the AHS length in words, hence the
// limits. Changes `pdu` as well as `out`.
void append_pdu_header(Bytes& out, Pdu& pdu, std::size_t length) {
    if (length > 0xFFFFFF || pdu.ahs.size() % 4 || pdu.ahs.size() > 255 * 4)
        throw std::logic_error("append_pdu: segment lengths out of range");
    pdu.bhs[4] = std::uint8_t(pdu.ahs.size() / 4);
    pdu.bhs[5] = std::uint8_t(length >> 16);
    pdu.bhs[6] = std::uint8_t(length >> 8);
    pdu.bhs[7] = std::uint8_t(length);
    out.insert(out.end(), pdu.bhs.begin(), pdu.bhs.end());
    out.insert(out.end(), pdu.ahs.begin(), pdu.ahs.end());
}

// `data` must not point into `out`, which may reallocate while it grows.
void append_pdu(Bytes& out, Pdu& pdu, const std::uint8_t* data, std::size_t length) {
    append_pdu_header(out, pdu, length);
    out.insert(out.end(), data, data + length);
    out.resize(out.size() + padded(length) - length, 0);
}

}  // namespace kova::serve
