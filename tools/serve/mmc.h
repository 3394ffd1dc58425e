// What the front end adds to the SCSI-2 unit for initiators of today (SPC-3, MMC): the
// standard INQUIRY data as SPC-3 reads it and the vital product data pages, the CD
// capabilities page (0x2A), MODE SENSE(10) from MODE SENSE(6), GET CONFIGURATION, GET EVENT
// STATUS NOTIFICATION, READ DISC INFORMATION and READ TRACK INFORMATION. Every answer is
// built from the unit's own answers (its INQUIRY data, its table of contents, whether it is
// ready) and from what the drive is (its speed, its lock): nothing here claims what the drive
// cannot do. Pure functions; the jobs (jobs.h) gather the unit's answers they need.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/serve/pdu.h"

namespace kova::serve {

// --- INQUIRY ---------------------------------------------------------------------------
// The unit's 36 bytes of standard data as an SPC-3 device server states them: version 5,
// response data format 2, the additional length of the 36 bytes (31) whatever the unit said.
Bytes standard_inquiry(const Bytes& unit_data);
// A serial number that stays the same for a target name and LUN: 12 hex digits.
std::string unit_serial(const std::string& target_name, unsigned lun);
// VPD pages 0x00 (supported pages), 0x80 (unit serial number) and 0x83 (device
// identification: a T10 vendor designator and the LUN's SCSI name string); nullopt for a
// page the target does not have.
std::optional<Bytes> vpd_page(std::uint8_t page, std::uint8_t device_type,
                              const std::string& vendor_product, const std::string& target_name,
                              unsigned lun);

// --- the drive as MMC describes it --------------------------------------------------------
struct DriveFacts {
    bool double_speed = true;  // the drive reads at 2x
    bool current_double = true;
    bool locked = false;         // medium removal prevented
    unsigned buffer_kib = 64;    // its read-ahead buffer
    bool media_present = false;  // the unit has a disc (it answered as ready)
    bool tray_open = false;
};

// Page 0x2A (MM capabilities and mechanical status), 22 bytes: CD-ROM reading, analog audio
// play, ISRC and catalogue number, the lock and its state, eject, a tray, the drive's speeds;
// no CD-R/RW, no digital audio extraction.
Bytes capabilities_page(const DriveFacts& facts);
// The MODE SENSE(6) answer `six` as MODE SENSE(10) gives it (8-byte header).
Bytes mode_sense10_from6(const Bytes& six);
// A MODE SENSE(6) answer with page 0x2A after the unit's pages (for page code 0x3F).
Bytes append_page(const Bytes& six, const Bytes& page);
// A MODE SENSE(6) or (10) answer of one page with no block descriptor.
Bytes mode_answer(const Bytes& page, bool ten);

// GET CONFIGURATION for its request type (0 all, 1 current, 2 one) from `start`.
Bytes configuration(std::uint8_t request_type, std::uint16_t start, const DriveFacts& facts);

// GET EVENT STATUS NOTIFICATION (polled) for `class_request`: the media class with `event`
// (0 none, 1 eject request, 2 new media, 3 media removal), or no event of another class.
Bytes event_status(std::uint8_t class_request, std::uint8_t event, const DriveFacts& facts);

// --- the table of contents as MMC reads it ---------------------------------------------------
struct TocTrack {
    std::uint8_t number = 0;
    std::uint8_t control = 0;  // the control nibble (bit 2: data track)
    std::uint32_t lba = 0;
};
struct Toc {
    std::uint8_t first = 0, last = 0;
    std::vector<TocTrack> tracks;  // first .. last
    std::uint32_t lead_out = 0;
    std::uint8_t first_session = 1, last_session = 1;
    std::uint8_t last_session_first_track = 1;
};
// The unit's READ TOC answers, track form (LBA) and session form; nullopt when malformed.
std::optional<Toc> parse_toc(const Bytes& track_form, const Bytes& session_form);
Bytes disc_information(const Toc& toc);
// READ TRACK INFORMATION for address type 0 (LBA), 1 (track) or 2 (session); nullopt for a
// track or address the disc does not have.
std::optional<Bytes> track_information(const Toc& toc, std::uint8_t type, std::uint32_t number);

// --- lengths ---------------------------------------------------------------------------------
// How many bytes of the unit's answer to `cdb` are its answer, from the answer's own length
// fields (the unit reports its whole buffer as transferred); nullopt when the command has no
// such field.
std::optional<std::uint32_t> answer_length(const std::uint8_t* cdb, const Bytes& data);

}  // namespace kova::serve
