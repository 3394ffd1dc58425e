// The drive's register protocol as the driver speaks it: the register block and its bits, the
// command set and its error results, the attention codes, the parameters and the mechanical
// status flags.
//
// The drive model defines the same values again (devices/cdrom_drive.h and
// devices/cdrom_drive_state.h), on purpose: each side is written from the drive's description
// on its own, so a value one of them gets wrong fails the tests instead of being shared.
#pragma once

// ---------------------------------------------------------------------------------------------
// Drive register block, offsets from the drive's base port.
#define STATUS_REG 0       // read
#define COMMAND_REG 0      // write
#define RESULT_REG 1       // read
#define PARAM_REG 1        // write
#define DATA_REG 2         // read
#define FIFO_STATUS_REG 3  // read
#define CONTROL_REG 3      // write

// STATUS_REG
#define ST_ATTENTION 0x01
#define ST_RESULT_READY 0x02
#define ST_DATA_READY 0x04
#define ST_IRQ_ENABLES 0x38
#define ST_DATA_AVAILABLE 0x40
#define ST_BUSY 0x80

// FIFO_STATUS_REG
#define FIFO_PARAM_NOT_FULL 0x01
#define FIFO_PARAM_EMPTY 0x02
#define FIFO_RESULT_NOT_EMPTY 0x04

// CONTROL_REG
#define CTL_RESET 0x80
#define CTL_CLEAR_PARAM 0x40
#define IRQ_DATA_READY 0x20
#define IRQ_RESULT_READY 0x10
#define IRQ_ATTENTION 0x08
#define CTL_CLEAR_DATA 0x04
#define CTL_CLEAR_RESULT 0x02
#define CTL_CLEAR_ATTENTION 0x01
#define CTL_PRE_COMMAND (CTL_CLEAR_PARAM | CTL_CLEAR_DATA | CTL_CLEAR_RESULT)  // 0x46

// ---------------------------------------------------------------------------------------------
// Drive commands.
#define DRV_REQUEST_CONFIG 0x00
#define DRV_REQUEST_PARAMETER 0x02
#define DRV_REQUEST_MECH_STATUS 0x03
#define DRV_SET_PARAMETER 0x10
#define DRV_REQUEST_TOC 0x20
#define DRV_REQUEST_SUBCODE 0x21
#define DRV_REQUEST_UPC 0x22
#define DRV_REQUEST_ISRC 0x23
#define DRV_REQUEST_SESSION_TOC 0x24
#define DRV_READ_TOC 0x30
#define DRV_SEEK 0x31
#define DRV_READ 0x32
#define DRV_READ_SESSION_TOC 0x36
#define DRV_AUDIO_PLAY 0x40
#define DRV_AUDIO_STOP 0x41
#define DRV_EJECT 0x50
#define DRV_SPIN_UP 0x51
#define DRV_SPIN_DOWN 0x52

#define DRV_PLAY_MODE_NEW 0x03
#define DRV_PLAY_MODE_RESUME 0x02

// Results: a status byte and a count, then the data. The first batch is the two header bytes
// and up to 8 data bytes; every further batch up to 10 data bytes.
#define RESULT_FIRST_DATA 8
#define RESULT_BATCH 10

// Error results: status byte 0x20 plus a code.
#define DRV_ERROR_STATUS 0x20
#define DRV_ERR_BAD_PARAMETER 0x11
#define DRV_ERR_NO_DISC 0x21
#define DRV_ERR_DISC_STOPPED 0x22
#define DRV_ERR_REMOVAL_PREVENTED 0x2A
#define DRV_ERR_DISC_LOST 0x2D
#define DRV_ERR_ILLEGAL_MODE 0x40
#define DRV_ERR_NOT_AUDIO_TRACK 0x91
#define DRV_ERR_AUDIO_ADDRESS 0x93
#define DRV_ERR_AUDIO_FIRST 0x90
#define DRV_ERR_AUDIO_LAST 0x9F

// Attention codes the driver acts on.
#define ATTN_NO_DISC 0x21
#define ATTN_SPINNING 0x24
#define ATTN_STOPPED 0x27
#define ATTN_DISC_LOST_28 0x28
#define ATTN_DISC_LOST_29 0x29
#define ATTN_NOT_READY_2C 0x2C
#define ATTN_TOC_READY 0x62
#define ATTN_MEDIA_CHANGED 0x80
#define ATTN_AUDIO_DONE_90 0x90
#define ATTN_AUDIO_DONE_94 0x94
#define ATTN_DRIVE_GONE 0xFF  // with STATUS_REG reading STATUS_DRIVE_GONE: the bus floats
#define STATUS_DRIVE_GONE 0xFF

// ---------------------------------------------------------------------------------------------
// Drive parameters.
#define PARM_READ_MODE 0
#define PARM_1 1
#define PARM_BUFFER_OFFSET 2
#define PARM_AUDIO_ROUTING 3
#define PARM_VOLUME 4
#define PARM_DRIVE_FLAGS 5
#define PARM_INACTIVITY_TIMER 6

#define READ_MODE_2048 0x08
#define READ_MODE_LAYERED_ECC 0x04

#define ROUTE_CH0_OUT0 0x08
#define ROUTE_CH1_OUT0 0x04
#define ROUTE_CH0_OUT1 0x02
#define ROUTE_CH1_OUT1 0x01

// A parameter's result: status, count and up to two value bytes.
#define PARM_RESULT_SIZE 4
#define PARM_VALUE_0 2
#define PARM_VALUE_1 3

#define DRIVE_FLAG_ALWAYS 0x01
#define DRIVE_FLAG_REMOVAL_ALLOWED 0x02
#define DRIVE_FLAG_DOUBLE_SPEED 0x04

// ---------------------------------------------------------------------------------------------
// Mechanical status: data byte 0 (result byte 2) and data byte 1 (result byte 3).
#define MECH_FLAGS 2
#define MECH_BUSY 3
#define MECH_SPINNING 0x08
#define MECH_TOC_READ 0x10
#define MECH_TOC_READY_EXT 0x20
#define MECH_SPIN_BUSY 0x01
#define MECH_TOC_BUSY 0x02
#define MECH_AUDIO_PLAYING 0x10

// ---------------------------------------------------------------------------------------------
// The table of contents result (toc_buffer), the drive's numbers and times in BCD: a header,
// then on a multi-session disc its pointers (ADR 5, points above 99), then an entry a track.
#define TOC_STATUS 0
#define TOC_COUNT 1
#define TOC_SESSION 2
#define TOC_FIRST_TRACK 5
#define TOC_DISC_TYPE 6
#define TOC_LAST_TRACK 10
#define TOC_LEADOUT_CONTROL 13
#define TOC_LEADOUT_MSF 15
#define TOC_ENTRIES 18
#define TOC_ENTRY_SIZE 5
#define DISC_TYPE_CD_ROM 0x00
#define DISC_TYPE_MULTI_SESSION 0x20
#define ADR_MODE5 5
#define MODE5_ENTRY_SIZE 9
#define MODE5_POINT_ABOVE 0x63
#define CONTROL_DATA_TRACK 0x40  // control bit 2 (data), in the high nibble of control/ADR

// The sub-code result: status, count, then the control/ADR byte and the rest.
#define SUBCODE_RESULT_SIZE 12
#define SUBCODE_CONTROL 2
