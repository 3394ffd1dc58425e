// The ScsiPort* services as the host-built driver links them: each forwards to the port
// driver of the active machine. Port accesses decode the opaque address back to a port
// number and go through the I/O bus.
#include <fmt/format.h>

#include <cstdarg>
#include <stdexcept>
#include <string>

#include "machine.h"
#include "port_driver.h"

using kova::platform::Machine;
using kova::platform::Port;
using kova::platform::PortDriver;

namespace {

// The rare paths stay out of line, so the port accesses around them stay small.
[[noreturn, gnu::cold, gnu::noinline]] void no_machine(const char* service) {
    // The message names the service the driver called. Since this never returns, machine() can
    // dereference its pointer right after the check.
    throw std::logic_error(std::string(service) + " called with no active machine");
}

// The active machine is looked up afresh on every service call and never cached here, so the
// services follow whichever machine is active at that moment.
Machine& machine(const char* service) {
    Machine* m = Machine::active();
    if (!m) [[unlikely]]
        no_machine(service);
    return *m;
}

// Records the fault and returns instead of throwing, so the driver runs on with a floating access,
// as it would on real hardware.
[[gnu::cold, gnu::noinline]] void not_an_io_address(Machine& m, const volatile void* address) {
    m.port_driver().fault(fmt::format("port access through {}, which is not an I/O address",
                                      const_cast<const void*>(address)));
}

// Decodes a port address for an access; an address outside the I/O space is the driver's
// fault (an unchecked failed mapping, a stray pointer), and the access floats.
bool decode(Machine& m, const volatile void* address, Port& port) {
    // Has to come before the access: an interrupt that is waiting while a CallEnableInterrupts
    // routine runs is dealt with first, so the access sees the device as it stands afterwards. It
    // runs even when the address then proves bad.
    m.port_driver().before_port_access();
    if (kova::platform::io_port_of(address, port)) [[likely]]
        return true;
    not_an_io_address(m, address);
    // Callers declare `port` without a value, so they must not use it after a false return.
    return false;
}

}  // namespace

extern "C" {

ULONG NTAPI ScsiPortInitialize(PVOID Argument1, PVOID Argument2,
                               PHW_INITIALIZATION_DATA HwInitializationData, PVOID HwContext) {
    return machine("ScsiPortInitialize")
        .port_driver()
        .initialize(Argument1, Argument2, HwInitializationData, HwContext);
}

PVOID NTAPI ScsiPortGetDeviceBase(PVOID HwDeviceExtension, INTERFACE_TYPE BusType,
                                  ULONG SystemIoBusNumber, SCSI_PHYSICAL_ADDRESS IoAddress,
                                  ULONG NumberOfBytes, BOOLEAN InIoSpace) {
    return machine("ScsiPortGetDeviceBase")
        .port_driver()
        .get_device_base(HwDeviceExtension, BusType, SystemIoBusNumber, IoAddress, NumberOfBytes,
                         InIoSpace);
}

VOID NTAPI ScsiPortFreeDeviceBase(PVOID HwDeviceExtension, PVOID MappedAddress) {
    machine("ScsiPortFreeDeviceBase")
        .port_driver()
        .free_device_base(HwDeviceExtension, MappedAddress);
}

SCSI_PHYSICAL_ADDRESS NTAPI ScsiPortConvertUlongToPhysicalAddress(ULONG UlongAddress) {
    SCSI_PHYSICAL_ADDRESS a;
    // ULONG is unsigned, so widening fills the upper half with zeros: 0xFFFFFFFF becomes
    // 0x00000000FFFFFFFF, not -1.
    a.QuadPart = UlongAddress;
    return a;
}

PVOID NTAPI ScsiPortGetLogicalUnit(PVOID HwDeviceExtension, UCHAR PathId, UCHAR TargetId,
                                   UCHAR Lun) {
    return machine("ScsiPortGetLogicalUnit")
        .port_driver()
        .get_logical_unit(HwDeviceExtension, PathId, TargetId, Lun);
}

// The notification type alone decides how many variable arguments are read and as what types, so
// each case must match what the driver passes for it. The list carries no type information to
// check against.
VOID ScsiPortNotification(SCSI_NOTIFICATION_TYPE NotificationType, PVOID HwDeviceExtension, ...) {
    // Looked up before va_start, so the throw for a missing machine cannot leave an argument list
    // open.
    PortDriver& p = machine("ScsiPortNotification").port_driver();
    va_list ap;
    va_start(ap, HwDeviceExtension);
    switch (NotificationType) {
        case RequestComplete:
            p.request_complete(HwDeviceExtension, va_arg(ap, PSCSI_REQUEST_BLOCK));
            break;
        case NextRequest:
            p.next_request(HwDeviceExtension);
            break;
        case NextLuRequest: {
            // UCHAR arguments arrive promoted to int.
            UCHAR path = static_cast<UCHAR>(va_arg(ap, int));
            // One va_arg per statement: the evaluation order of call arguments is unspecified, so
            // reading all three inside the call could swap path, target and lun.
            UCHAR target = static_cast<UCHAR>(va_arg(ap, int));
            UCHAR lun = static_cast<UCHAR>(va_arg(ap, int));
            p.next_lu_request(HwDeviceExtension, path, target, lun);
            break;
        }
        case ResetDetected:
            p.reset_detected(HwDeviceExtension);
            break;
        case CallDisableInterrupts:
            p.call_disable_interrupts(HwDeviceExtension, va_arg(ap, PHW_INTERRUPT));
            break;
        case CallEnableInterrupts:
            p.call_enable_interrupts(HwDeviceExtension, va_arg(ap, PHW_INTERRUPT));
            break;
        case RequestTimerCall: {
            // Read into locals for the same reason: the routine comes first in the list, then the
            // microseconds.
            PHW_TIMER routine = va_arg(ap, PHW_TIMER);
            ULONG value = va_arg(ap, ULONG);
            p.request_timer(HwDeviceExtension, routine, value);
            break;
        }
        default:
            // The variable arguments stay unread, since their types are unknown for such a code.
            p.unknown_notification(static_cast<int>(NotificationType), HwDeviceExtension);
            break;
    }
    va_end(ap);
}

VOID NTAPI ScsiPortCompleteRequest(PVOID HwDeviceExtension, UCHAR PathId, UCHAR TargetId, UCHAR Lun,
                                   UCHAR SrbStatus) {
    machine("ScsiPortCompleteRequest")
        .port_driver()
        .complete_request(HwDeviceExtension, PathId, TargetId, Lun, SrbStatus);
}

VOID NTAPI ScsiPortStallExecution(ULONG Delay) {
    machine("ScsiPortStallExecution").port_driver().stall(Delay);
}

namespace {

// The full path of a byte read: it raises the error for a missing machine, handles a waiting
// interrupt and reports a bad address, which reads as 0xFF.
[[gnu::noinline]] UCHAR read_port_uchar(PUCHAR address) {
    Machine& m = machine("ScsiPortReadPortUchar");
    kova::platform::Port port;
    return decode(m, address, port) ? m.bus().read8(port) : 0xFF;
}

}  // namespace

// The driver's polling loops read a steady register (the drive's status) a million times in a
// start: that read is done here in full without a call; every other goes the whole way.
UCHAR NTAPI ScsiPortReadPortUchar(PUCHAR Port) {
    // Asks for the machine without throwing; a null one falls through to read_port_uchar, which
    // throws with the service's name.
    Machine* m = Machine::active();
    kova::platform::Port port;
    // The order matters: the null test guards the dereference, and a waiting interrupt sends the
    // read to the full path, where it is handled before the port is touched.
    if (m && m->port_driver().quiet_for_port_access() && kova::platform::io_port_of(Port, port))
        [[likely]] {
        // A null pointer means the bus has no steady value to offer for this port, and the full
        // path then starts over with its own checks.
        if (const std::uint8_t* v = m->bus().quiet_steady_read(port))
            return *v;
    }
    return read_port_uchar(Port);
}

USHORT NTAPI ScsiPortReadPortUshort(PUSHORT Port) {
    Machine& m = machine("ScsiPortReadPortUshort");
    // The type is qualified because the parameter named Port hides it.
    kova::platform::Port port;
    return decode(m, Port, port) ? m.bus().read16(port) : 0xFFFF;
}

VOID NTAPI ScsiPortWritePortUchar(PUCHAR Port, UCHAR Value) {
    Machine& m = machine("ScsiPortWritePortUchar");
    kova::platform::Port port;
    // After a bad address the write is dropped; the recorded fault is its only trace.
    if (decode(m, Port, port))
        m.bus().write8(port, Value);
}

VOID NTAPI ScsiPortWritePortUshort(PUSHORT Port, USHORT Value) {
    Machine& m = machine("ScsiPortWritePortUshort");
    kova::platform::Port port;
    if (decode(m, Port, port))
        m.bus().write16(port, Value);
}

VOID NTAPI ScsiPortReadPortBufferUchar(PUCHAR Port, PUCHAR Buffer, ULONG Count) {
    Machine& m = machine("ScsiPortReadPortBufferUchar");
    kova::platform::Port port;
    if (decode(m, Port, port)) {
        // The address is decoded once for the whole transfer, so decode checks for a waiting
        // interrupt before the first byte only, not between bytes.
        m.bus().read_buffer(port, Buffer, Count);
    } else {
        // Fills the whole buffer with what a floating bus shows, so the driver gets defined bytes
        // and not its old contents. A Count of 0 writes nothing.
        for (ULONG i = 0; i < Count; ++i)
            Buffer[i] = 0xFF;
    }
}

VOID NTAPI ScsiPortWritePortBufferUchar(PUCHAR Port, PUCHAR Buffer, ULONG Count) {
    Machine& m = machine("ScsiPortWritePortBufferUchar");
    kova::platform::Port port;
    // A bad address drops the whole block and records one fault for the call, not one per byte.
    if (decode(m, Port, port))
        m.bus().write_buffer(port, Buffer, Count);
}
}
