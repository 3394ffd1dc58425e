// READ(6), READ(10), SEEK(6), SEEK(10) and REZERO UNIT, turned into the drive's DRV_READ and
// DRV_SEEK. The handlers validate the address, send the command and return with the request
// outstanding; the interrupt path moves the data and completes it.
#include "kova.h"

namespace {

enum { SCSIOP_READ6 = 0x08, SCSIOP_SEEK6 = 0x0B };

ULONG bytes_be(const UCHAR* p, ULONG count) {
    ULONG value = 0;
    for (ULONG i = 0; i < count; i++)
        value = (value << 8) | p[i];
    return value;
}

// Minute, second and frame of `lba` (two-second offset included), in BCD, at `out`.
VOID put_bcd_msf(ULONG lba, PUCHAR out) {
    LONG block = static_cast<LONG>(lba);
    UCHAR msf[3];
    hsg_to_disc_red(&block, msf);
    out[0] = bin_to_bcd(msf[0]);
    out[1] = bin_to_bcd(msf[1]);
    out[2] = bin_to_bcd(msf[2]);
}

// READ(6)/SEEK(6) address: bits 4-0 of byte 1, then bytes 2 and 3.
ULONG short_cdb_address(const UCHAR* cdb) {
    return (static_cast<ULONG>(cdb[1] & 0x1F) << 16) | bytes_be(cdb + 2, 2);
}

// Speed rule, spin mode 2 only: after an abort the drive stays at single speed for a number
// of reads, then double speed is switched back on.
VOID apply_speed_rule(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit) {
    if (adapter->spin_mode != 2)
        return;
    DRIVE_INFO* drive = CURRENT_DRIVE(adapter);
    if (drive->speed_countdown > 0) {
        drive->speed_countdown--;
    } else if ((drive->drive_flags & DRIVE_FLAG_DOUBLE_SPEED) == 0) {
        drive->drive_flags |= DRIVE_FLAG_DOUBLE_SPEED;
        send_new_parms(adapter, unit, PARM_DRIVE_FLAGS, &drive->drive_flags, NULL);
    }
}

}  // namespace

VOID read_cdb_range(const SCSI_REQUEST_BLOCK* request, ULONG* start_lba, ULONG* block_count) {
    const UCHAR* cdb = request->Cdb;
    if (cdb[0] == SCSIOP_READ6) {
        *start_lba = short_cdb_address(cdb);
        *block_count = cdb[4] != 0 ? cdb[4] : 256;
    } else {
        *start_lba = bytes_be(cdb + 2, 4);
        *block_count = bytes_be(cdb + 7, 2);
    }
}

ULONG read_block_size(const DRIVE_INFO* drive) {
    if (drive->data_mode == DATA_MODE_2352)
        return 2352;
    if (drive->data_mode == DATA_MODE_2340)
        return 2340;
    return 2048;
}

VOID read_cmd(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit, PSCSI_REQUEST_BLOCK request) {
    apply_speed_rule(adapter, unit);

    read_cdb_range(request, &unit->start_lba, &unit->block_count);
    unit->data_ptr = static_cast<PUCHAR>(request->DataBuffer);
    unit->on_failure = read_retry;
    unit->on_success = read_operation_done;
    unit->retries_left = 5;

    // Every block of the read must be on the disc, the last as well as the first: the drive
    // would deliver the blocks up to the lead-out and then fail, which a class driver retries
    // as an unrecovered read error.
    if (!valid_start_addr(adapter, unit, &unit->start_lba) ||
        unit->block_count > CURRENT_DRIVE(adapter)->last_lba - unit->start_lba + 1) {
        fail_unit_request(adapter, unit, ERR_ADDRESS_RANGE, KOVA_COMPLETER(read_cmd));
        return;
    }
    // READ(10) with transfer length 0: no blocks, not an error; the drive is not asked.
    if (unit->block_count == 0) {
        request->DataTransferLength = 0;
        complete_unit_request(adapter, unit, SRB_STATUS_SUCCESS, KOVA_COMPLETER(read_cmd));
        return;
    }
    // The data path stores whole blocks at data_ptr: a buffer that cannot hold them all
    // is refused before anything is sent.
    ULONG needed = unit->block_count * read_block_size(CURRENT_DRIVE(adapter));
    if (request->DataBuffer == NULL || request->DataTransferLength < needed) {
        fail_unit_request(adapter, unit, ERR_INVALID_FIELD, KOVA_COMPLETER(read_cmd));
        return;
    }
    unit->failure_code = ERR_READ_FAILED;
    issue_read_cmd(adapter, unit);
}

BOOLEAN issue_read_cmd(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit) {
    DRIVE_COMMAND* cmd = &unit->cmd;
    cmd->length = 7;
    cmd->opcode = DRV_READ;
    put_bcd_msf(unit->start_lba, cmd->params);
    cmd->params[3] = static_cast<UCHAR>(unit->block_count >> 16);
    cmd->params[4] = static_cast<UCHAR>(unit->block_count >> 8);
    cmd->params[5] = static_cast<UCHAR>(unit->block_count);

    ScsiPortReadPortUchar(CURRENT_PORT(adapter, STATUS_REG));
    EnableDataandReadyInterrupt(adapter);
    unit->phase_done = 0;
    if (!send_cmd(adapter, unit, cmd)) {
        cmd_failed_completion(adapter, unit, ERR_READ_FAILED, KOVA_COMPLETER(issue_read_cmd));
        return FALSE;
    }
    return TRUE;
}

VOID seek_cmd(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit, PSCSI_REQUEST_BLOCK request) {
    const UCHAR* cdb = request->Cdb;
    unit->start_lba = cdb[0] == SCSIOP_SEEK6 ? short_cdb_address(cdb) : bytes_be(cdb + 2, 4);
    unit->data_ptr = NULL;
    unit->block_count = 0;
    if (!valid_start_addr(adapter, unit, &unit->start_lba)) {
        fail_unit_request(adapter, unit, ERR_ADDRESS_RANGE, KOVA_COMPLETER(seek_cmd));
        return;
    }
    issue_seek_cmd(adapter, unit);
}

VOID rezero_unit_cmd(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit,
                     PSCSI_REQUEST_BLOCK request) {
    (void)request;
    unit->start_lba = 0;
    unit->data_ptr = NULL;
    unit->block_count = 0;
    if (!valid_start_addr(adapter, unit, &unit->start_lba)) {
        fail_unit_request(adapter, unit, ERR_ADDRESS_RANGE, KOVA_COMPLETER(rezero_unit_cmd));
        return;
    }
    issue_seek_cmd(adapter, unit);
}

BOOLEAN issue_seek_cmd(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit) {
    DRIVE_COMMAND* cmd = &unit->cmd;
    cmd->length = 4;
    cmd->opcode = DRV_SEEK;
    put_bcd_msf(unit->start_lba, cmd->params);

    EnableResultReadyInterrupt(adapter);
    unit->phase_done = 1;
    unit->failure_code = ERR_SEEK_FAILED;
    if (!send_cmd(adapter, unit, cmd)) {
        cmd_failed_completion(adapter, unit, ERR_SEEK_FAILED, KOVA_COMPLETER(seek_cmd));
        return FALSE;
    }
    return TRUE;
}
