# Turns QEMU's SCSI trace (-trace 'scsi_req_parsed*' -trace 'scsi_generic_*'
# -trace scsi_req_build_sense) into one line per command the guest's virtio-scsi sent: its
# CDB as it went to the device, its status and the bytes it returned, then a count per
# opcode. Commands QEMU answered itself (LUNs it has no device for, the unit attention of
# its own reset, everything for its own scsi-cd) are marked. Tag 0 is the firmware's (SeaBIOS probes before the kernel).
#   awk -f scsi-commands.awk qemu-trace.log

function hex32(v,    s, d) {
    if (v < 0) v += 4294967296
    s = ""
    do { d = v % 16; s = substr("0123456789abcdef", d + 1, 1) s; v = (v - d) / 16 } while (v > 0)
    return s
}
function field(name,    i) {
    for (i = 1; i <= NF; i++) if ($i == name) return $(i + 1)
    return ""
}
BEGIN {
    split("00 TEST_UNIT_READY 03 REQUEST_SENSE 12 INQUIRY 15 MODE_SELECT(6) 1a MODE_SENSE(6) " \
          "1b START_STOP_UNIT 1e PREVENT_ALLOW 25 READ_CAPACITY 28 READ(10) 2b SEEK(10) " \
          "42 READ_SUB-CHANNEL 43 READ_TOC 44 READ_HEADER 45 PLAY_AUDIO(10) 46 GET_CONFIGURATION " \
          "47 PLAY_AUDIO_MSF 4a GET_EVENT_STATUS 4b PAUSE_RESUME 51 READ_DISC_INFORMATION " \
          "52 READ_TRACK_INFORMATION 5a MODE_SENSE(10) a0 REPORT_LUNS a8 READ(12) ad READ_DVD_STRUCTURE " \
          "b9 READ_CD_MSF bb SET_CD_SPEED be READ_CD", t, " ")
    for (i = 1; i in t; i += 2) { name[t[i]] = t[i + 1]; gsub("_", " ", name[t[i]]) }
    split("0 GOOD 2 CHECK_CONDITION 8 BUSY 24 RESERVATION_CONFLICT 40 TASK_SET_FULL", t, " ")
    for (i = 1; i in t; i += 2) { sname[t[i]] = t[i + 1]; gsub("_", " ", sname[t[i]]) }
}
/^scsi_req_parsed / {
    tag = hex32(field("tag") + 0)
    n++
    cur[tag] = n
    lun[n] = field("lun")
    op[n] = sprintf("%02x", field("command") + 0)
    firmware[n] = (tag == "0")
    last = n
    next
}
# QEMU's own CD-ROM (scsi-cd) emulates every command.
/^scsi_disk_new_request/ {
    sub(/.*data= */, "")
    gsub(/0x/, "")
    cdb[last] = $0
    emulated[last] = 1
    next
}
/^scsi_generic_send_command/ {
    sub(/.*data= /, "")
    gsub(/0x/, "")
    cdb[last] = $0
    next
}
/^scsi_req_build_sense/ {
    i = cur[hex32(field("tag") + 0)]
    sense[i] = sprintf("%s/%s/%s", substr(field("key"), 3), substr(field("asc"), 3), substr(field("ascq"), 3))
    next
}
/^scsi_generic_read_complete/ {
    match($0, /tag=0x[0-9a-f]+/)
    tag = substr($0, RSTART + 6, RLENGTH - 6)
    match($0, /len=[0-9]+/)
    bytes[cur[tag]] += substr($0, RSTART + 4, RLENGTH - 4)
    next
}
/^scsi_generic_command_complete_noio/ {
    match($0, /tag=0x[0-9a-f]+/)
    tag = substr($0, RSTART + 6, RLENGTH - 6)
    match($0, /status=[0-9]+/)
    status[cur[tag]] = substr($0, RSTART + 7, RLENGTH - 7)
    next
}
END {
    for (i = 1; i <= n; i++) {
        who = firmware[i] ? "firmware" : "guest"
        what = name[op[i]] != "" ? name[op[i]] : "opcode " op[i]
        if (cdb[i] == "" || emulated[i]) {
            line = "answered by QEMU" (sense[i] != "" ? ", sense " sense[i] : "")
            printf "%-8s LUN %s  %-22s %-32s %s\n", who, lun[i], what, cdb[i], line
            continue
        }
        st = status[i] in sname ? sname[status[i]] : (status[i] == "" ? "no status" : "status " status[i])
        if (status[i] == 0 && bytes[i] > 0) st = st ", " bytes[i] " bytes"
        printf "%-8s LUN %s  %-22s %-32s %s\n", who, lun[i], what, cdb[i], st
        if (!(what in count)) seen[++kinds] = what
        count[what]++
        if (status[i] == 2) refused[what]++
    }
    if (kinds == 0) exit
    print ""
    print "commands passed through to the device, by opcode (refused with CHECK CONDITION):"
    for (k = 1; k <= kinds; k++) printf "  %-24s %5d  (%d)\n", seen[k], count[seen[k]], refused[seen[k]] + 0
}
