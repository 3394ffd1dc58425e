// The little SCSI the front end knows itself: CDB lengths by operation group, allocation
// lengths of the data-in commands (so an SRB's buffer is as large as the command asks and an
// overflow is measured, not guessed), and the answers it gives for REPORT LUNS and for units
// that do not exist. Sense data is tools/sense.h's.
#pragma once

#include <cstdint>
#include <optional>

#include "tools/serve/pdu.h"

namespace kova::serve {

constexpr std::uint8_t kStatusGood = 0x00;
constexpr std::uint8_t kStatusCheckCondition = 0x02;
constexpr std::uint8_t kStatusTaskAborted = 0x40;

constexpr std::uint8_t kReportLuns = 0xA0;
constexpr std::uint8_t kInquiry = 0x12;
constexpr std::uint8_t kRequestSense = 0x03;

// The CDB length of `opcode`'s group (6, 10, 12 or 16 bytes).
std::uint8_t cdb_length(std::uint8_t opcode);
// The allocation length a data-in CDB states, for the commands that state one.
std::optional<std::uint32_t> allocation_length(const std::uint8_t* cdb);

// REPORT LUNS parameter data for LUNs 0 .. count-1 (peripheral device addressing).
Bytes report_luns(unsigned count);
// Standard INQUIRY data of a LUN with no unit behind it: qualifier 3, type 0x1F.
Bytes inquiry_no_unit();

// The 8-byte LUN field as a LUN number: peripheral (bus 0) or flat addressing of one level.
std::optional<unsigned> decode_lun(const std::uint8_t* field);

}  // namespace kova::serve
