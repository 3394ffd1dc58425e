#include "tools/serve/scsi.h"

#include <algorithm>

namespace kova::serve {

std::uint8_t cdb_length(std::uint8_t opcode) {
    switch (opcode >> 5) {
        case 0:
            return 6;
        case 1:
        case 2:
            return 10;
        case 5:
            return 12;
        default:
            return 16;  // group 4, and the reserved and vendor groups
    }
}

std::optional<std::uint32_t> allocation_length(const std::uint8_t* cdb) {
    auto be16 = [cdb](int at) { return std::uint32_t(cdb[at] << 8 | cdb[at + 1]); };
    switch (cdb[0]) {
        case 0x03:  // REQUEST SENSE
        case 0x1A:  // MODE SENSE(6)
            return cdb[4];
        case 0x12:  // INQUIRY (SPC-3: two bytes)
            return be16(3);
        case 0x25:  // READ CAPACITY
            return 8;
        case 0x1C:  // RECEIVE DIAGNOSTIC RESULTS
            return be16(3);
        case 0x42:  // READ SUB-CHANNEL
        case 0x43:  // READ TOC
        case 0x44:  // READ HEADER
        case 0x46:  // GET CONFIGURATION
        case 0x4A:  // GET EVENT STATUS NOTIFICATION
        case 0x4D:  // LOG SENSE
        case 0x51:  // READ DISC INFORMATION
        case 0x52:  // READ TRACK INFORMATION
        case 0x5A:  // MODE SENSE(10)
            return be16(7);
        case 0xA0:  // REPORT LUNS
            return be16(6) << 16 | be16(8);
        case 0xBD:  // MECHANISM STATUS
            return be16(8);
        default:
            return std::nullopt;
    }
}

Bytes report_luns(unsigned count) {
    Bytes d(8 + 8 * std::size_t(count), 0);
    const std::uint32_t length = 8 * count;
    d[0] = std::uint8_t(length >> 24);
    d[1] = std::uint8_t(length >> 16);
    d[2] = std::uint8_t(length >> 8);
    d[3] = std::uint8_t(length);
    for (unsigned i = 0; i < count; ++i)
        d[8 + 8 * i + 1] = std::uint8_t(i);
    return d;
}

Bytes inquiry_no_unit() {
    Bytes d(36, ' ');
    std::fill(d.begin(), d.begin() + 8, 0);
    d[0] = 0x7F;  // qualifier 3: no unit can be here; type 0x1F: unknown
    d[2] = 2;     // SCSI-2
    d[3] = 2;     // response data format
    d[4] = 31;    // additional length
    return d;
}

std::optional<unsigned> decode_lun(const std::uint8_t* field) {
    for (int i = 2; i < 8; ++i)
        if (field[i])
            return std::nullopt;
    switch (field[0] >> 6) {
        case 0:  // peripheral device addressing: bus 0 only
            if (field[0] & 0x3F)
                return std::nullopt;
            return field[1];
        case 1:  // flat space addressing
            return unsigned(field[0] & 0x3F) << 8 | field[1];
        default:
            return std::nullopt;
    }
}

}  // namespace kova::serve
