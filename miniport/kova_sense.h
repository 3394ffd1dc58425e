// Error codes and sense data: how the driver names a failure (0 success, 0x80NN entry NN of
// sense_info) and what the host reads for it.
#pragma once

#include "scsiport.h"

// Error codes: 0 is success, 0x80NN selects entry NN of sense_info.
#define ERR_NONE 0x0000
#define ERR_NOT_READY 0x8002
#define ERR_INVALID_OPCODE 0x8003
#define ERR_INVALID_PARAMETER 0x8004  // a MODE SELECT parameter list field
#define ERR_RESET_OCCURRED 0x8005     // unit attention: power on or reset, same disc
#define ERR_SEEK_FAILED 0x8006
#define ERR_REMOVAL_PREVENTED 0x8007  // an eject while the host has locked the medium
#define ERR_ADDRESS_RANGE 0x8008
#define ERR_READ_FAILED 0x800B
#define ERR_HARDWARE 0x800C
#define ERR_INVALID_FIELD 0x800D
#define ERR_MEDIUM_CHANGED 0x800F
#define ERR_PARAMETER_LENGTH 0x8010
#define ERR_NOT_PLAYING 0x8011  // PAUSE/RESUME with nothing to pause: command sequence error
#define ERR_ILLEGAL_TRACK_MODE 0x8014
#define ERR_NO_MEDIUM 0x8015
#define ERR_SAVING_NOT_SUPPORTED 0x8016
#define SENSE_INFO_ENTRIES 24

// A unit's sense data: 18 bytes in SCSI's fixed format, every byte not named here 0.
#define SENSE_DATA_SIZE 18
#define SENSE_RESPONSE_BYTE 0
#define SENSE_RESPONSE_CODE 0x70  // current error, fixed format
#define SENSE_KEY_BYTE 2
#define SENSE_LENGTH_BYTE 7
#define SENSE_ADDITIONAL_LENGTH 0x0A
#define SENSE_ASC_BYTE 12
#define SENSE_ASCQ_BYTE 13

extern const UCHAR sense_info[SENSE_INFO_ENTRIES][3];

// SCSI-2's audio status codes: the qualifier of a NO SENSE report and the status byte of
// the sub-channel header.
#define AUDIO_STATUS_PLAYING 0x11
#define AUDIO_STATUS_PAUSED 0x12
#define AUDIO_STATUS_COMPLETED 0x13
#define AUDIO_STATUS_NONE 0x15
