// Sense reporting: the table that turns an error code into sense key, ASC and ASCQ, and the
// routines that fill and clear a unit's 18-byte fixed-format sense data, and the audio status
// SCSI reports.
#include "kova.h"

// Sense key, additional sense code, qualifier; entry NN serves error code 0x80NN.
const UCHAR sense_info[SENSE_INFO_ENTRIES][3] = {
    {0x05, 0x20, 0x00},  // 0x00 not used
    {0x00, 0x00, 0x00},  // 0x01 not used
    {0x02, 0x04, 0x00},  // ERR_NOT_READY: logical unit not ready
    {0x05, 0x20, 0x00},  // ERR_INVALID_OPCODE: invalid command operation code
    {0x05, 0x26, 0x00},  // ERR_INVALID_PARAMETER: invalid field in parameter list
    {0x06, 0x29, 0x00},  // ERR_RESET_OCCURRED: power on, reset or bus device reset occurred
    {0x0B, 0x02, 0x00},  // ERR_SEEK_FAILED: no seek complete
    {0x05, 0x53, 0x02},  // ERR_REMOVAL_PREVENTED: medium removal prevented
    {0x05, 0x21, 0x00},  // ERR_ADDRESS_RANGE: logical block address out of range
    {0x00, 0x00, 0x00},  // 0x09 not used
    {0x00, 0x00, 0x00},  // 0x0A not used
    {0x0B, 0x11, 0x00},  // ERR_READ_FAILED: unrecovered read error
    {0x04, 0x00, 0x00},  // ERR_HARDWARE
    {0x05, 0x24, 0x00},  // ERR_INVALID_FIELD: invalid field in CDB
    {0x00, 0x00, 0x00},  // 0x0E not used
    {0x06, 0x28, 0x00},  // ERR_MEDIUM_CHANGED: not ready to ready transition
    {0x05, 0x1A, 0x00},  // ERR_PARAMETER_LENGTH: parameter list length error
    {0x05, 0x2C, 0x00},  // ERR_NOT_PLAYING: command sequence error (nothing plays)
    {0x00, 0x00, 0x00},  // 0x12 not used
    {0x00, 0x00, 0x13},  // 0x13 not used
    {0x05, 0x64, 0x00},  // ERR_ILLEGAL_TRACK_MODE: illegal mode for this track
    {0x02, 0x3A, 0x00},  // ERR_NO_MEDIUM: medium not present
    {0x05, 0x39, 0x00},  // ERR_SAVING_NOT_SUPPORTED: saving parameters not supported
    {0x00, 0x00, 0x00},  // 0x17 not used
};

VOID setup_sense_data(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit, USHORT code) {
    ULONG index = code & 0xFF;
    // A code without an entry would read past the table; report it as a hardware error
    // rather than as whatever lies beyond.
    if (index >= SENSE_INFO_ENTRIES) {
        index = ERR_HARDWARE & 0xFF;
    }
    clear_sense_data(adapter, unit);
    unit->sense[SENSE_KEY_BYTE] = sense_info[index][0];
    unit->sense[SENSE_ASC_BYTE] = sense_info[index][1];
    unit->sense[SENSE_ASCQ_BYTE] = sense_info[index][2];
}

VOID clear_sense_data(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit) {
    (void)adapter;
    fill_bytes(unit->sense, 0, SENSE_DATA_SIZE);
    unit->sense[SENSE_RESPONSE_BYTE] = SENSE_RESPONSE_CODE;
    unit->sense[SENSE_LENGTH_BYTE] = SENSE_ADDITIONAL_LENGTH;
}

UCHAR report_audio_status(DRIVE_INFO* drive) {
    switch (drive->audio_status) {
        case AUDIO_PLAYING:
            return AUDIO_STATUS_PLAYING;
        case AUDIO_PAUSED:
            return AUDIO_STATUS_PAUSED;
        case AUDIO_COMPLETED:
            drive->audio_status = AUDIO_NONE;
            return AUDIO_STATUS_COMPLETED;
        default:
            return AUDIO_STATUS_NONE;
    }
}
