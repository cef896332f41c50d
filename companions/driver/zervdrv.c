/*
 * zervdrv.sys: the kernel driver behind \\.\ZERVDRV, which tells the gatherer library how many physical
 * parallel ports the machine has.
 *
 * Device \Device\ZERVDRV, link \DosDevices\ZERVDRV. Create and close always succeed. Control codes, all
 * of device type 0x8000, buffered, any access, no input read:
 *
 *   0x80002018 (function 0x806)  port information: 36 bytes; byte 24 is the number of physical parallel
 *                                ports, the other 35 bytes are zero. An output buffer shorter than
 *                                36 bytes is refused with STATUS_BUFFER_TOO_SMALL and nothing written.
 *   0x8000201C (function 0x807)  for tests: 12 bytes, three little-endian 32-bit counts since the
 *                                driver was started: port information requests answered, creates
 *                                (opens) and closes. A shorter buffer is refused the same way.
 *
 * Every other code is refused with STATUS_INVALID_DEVICE_REQUEST.
 *
 * Where the count comes from, read again at every request so that a change needs no restart:
 *   1. A REG_DWORD value "PortCount" directly under the driver's own service key (the registry path the
 *      service manager passes to DriverEntry), when present. It lets a machine whose device map is
 *      incomplete, or a test, state the count. A value of any other type or size is ignored.
 *   2. Otherwise the number of values of HKLM\HARDWARE\DEVICEMAP\PARALLEL PORTS: the map in which the
 *      system's parallel port driver enters one value per parallel port device. A missing map means no
 *      parallel ports (0).
 * The answer has one byte for the count, so a larger count reads as 255 rather than wrapping round to a
 * small number that would look plausible.
 */
#include <ddk/wdm.h>

#include "protocol/zervdrv_protocol.h"

#define ZERV_POOL_TAG 0x7672645A /* 'Zdrv' */

/* The registry path handed to DriverEntry is only valid during that call: the driver keeps a copy. */
static UNICODE_STRING serviceKeyPath;
static LONG queriesAnswered;
static LONG createsSeen;
static LONG closesSeen;

static const WCHAR deviceName[] = L"\\Device\\ZERVDRV";
static const WCHAR linkName[] = L"\\DosDevices\\ZERVDRV";
static const WCHAR parallelMapPath[] = L"\\Registry\\Machine\\HARDWARE\\DEVICEMAP\\PARALLEL PORTS";
static const WCHAR portCountName[] = L"PortCount";

DRIVER_INITIALIZE DriverEntry;

static HANDLE OpenKey(PUNICODE_STRING path)
{
    OBJECT_ATTRIBUTES attributes;
    HANDLE key = NULL;
    InitializeObjectAttributes(&attributes, path, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);
    if (!NT_SUCCESS(ZwOpenKey(&key, KEY_READ, &attributes))) {
        return NULL;
    }
    return key;
}

/* Returns TRUE and the value when the service key holds a well-formed PortCount. */
static BOOLEAN ReadPortCountOverride(ULONG *count)
{
    /* Room for the fixed part and exactly one DWORD of data; anything longer is not a DWORD. */
    union {
        KEY_VALUE_PARTIAL_INFORMATION info;
        UCHAR bytes[sizeof(KEY_VALUE_PARTIAL_INFORMATION) + sizeof(ULONG)];
    } buffer;
    UNICODE_STRING name;
    ULONG resultLength = 0;
    NTSTATUS status;
    HANDLE key;
    const UCHAR *data;

    if (serviceKeyPath.Buffer == NULL) {
        return FALSE;
    }
    key = OpenKey(&serviceKeyPath);
    if (key == NULL) {
        return FALSE;
    }
    RtlInitUnicodeString(&name, portCountName);
    status = ZwQueryValueKey(key, &name, KeyValuePartialInformation, &buffer, sizeof(buffer), &resultLength);
    ZwClose(key);
    if (!NT_SUCCESS(status) || resultLength < FIELD_OFFSET(KEY_VALUE_PARTIAL_INFORMATION, Data) ||
        buffer.info.Type != REG_DWORD || buffer.info.DataLength != sizeof(ULONG)) {
        return FALSE;
    }
    data = buffer.info.Data;
    *count = (ULONG)data[0] | ((ULONG)data[1] << 8) | ((ULONG)data[2] << 16) | ((ULONG)data[3] << 24);
    return TRUE;
}

static ULONG CountMappedParallelPorts(void)
{
    /* The map's key has no class name, but leave room for one: only the fixed part is read. */
    union {
        KEY_FULL_INFORMATION info;
        UCHAR bytes[sizeof(KEY_FULL_INFORMATION) + 64 * sizeof(WCHAR)];
    } buffer;
    UNICODE_STRING path;
    ULONG resultLength = 0;
    NTSTATUS status;
    HANDLE key;

    RtlInitUnicodeString(&path, parallelMapPath);
    key = OpenKey(&path);
    if (key == NULL) {
        return 0;
    }
    status = ZwQueryKey(key, KeyFullInformation, &buffer, sizeof(buffer), &resultLength);
    ZwClose(key);
    /* A buffer overflow still delivers the fixed part, which holds the value count. */
    if ((NT_SUCCESS(status) || status == STATUS_BUFFER_OVERFLOW) &&
        resultLength >= FIELD_OFFSET(KEY_FULL_INFORMATION, Class)) {
        return buffer.info.Values;
    }
    return 0;
}

static UCHAR ParallelPortCount(void)
{
    ULONG count;
    if (!ReadPortCountOverride(&count)) {
        count = CountMappedParallelPorts();
    }
    return count > 255 ? 255 : (UCHAR)count;
}

static NTSTATUS CompleteRequest(PIRP irp, NTSTATUS status, ULONG_PTR information)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

static NTSTATUS NTAPI DispatchCreateClose(PDEVICE_OBJECT device, PIRP irp)
{
    UNREFERENCED_PARAMETER(device);
    if (IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_CREATE) {
        InterlockedIncrement(&createsSeen);
    } else {
        InterlockedIncrement(&closesSeen);
    }
    return CompleteRequest(irp, STATUS_SUCCESS, 0);
}

static void PutU32(UCHAR *bytes, ULONG value)
{
    bytes[0] = (UCHAR)value;
    bytes[1] = (UCHAR)(value >> 8);
    bytes[2] = (UCHAR)(value >> 16);
    bytes[3] = (UCHAR)(value >> 24);
}

static NTSTATUS NTAPI DispatchDeviceControl(PDEVICE_OBJECT device, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    ULONG outputLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
    UCHAR *output = (UCHAR *)irp->AssociatedIrp.SystemBuffer;
    UNREFERENCED_PARAMETER(device);

    switch (code) {
    case ZERVDRV_IOCTL_PORT_INFO:
        if (outputLength < ZERVDRV_PORT_INFO_SIZE || output == NULL) {
            return CompleteRequest(irp, STATUS_BUFFER_TOO_SMALL, 0);
        }
        RtlZeroMemory(output, ZERVDRV_PORT_INFO_SIZE);
        output[ZERVDRV_PARALLEL_COUNT_OFFSET] = ParallelPortCount();
        InterlockedIncrement(&queriesAnswered);
        return CompleteRequest(irp, STATUS_SUCCESS, ZERVDRV_PORT_INFO_SIZE);

    case ZERVDRV_IOCTL_COUNTERS:
        if (outputLength < ZERVDRV_COUNTERS_SIZE || output == NULL) {
            return CompleteRequest(irp, STATUS_BUFFER_TOO_SMALL, 0);
        }
        PutU32(output, (ULONG)queriesAnswered);
        PutU32(output + 4, (ULONG)createsSeen);
        PutU32(output + 8, (ULONG)closesSeen);
        return CompleteRequest(irp, STATUS_SUCCESS, ZERVDRV_COUNTERS_SIZE);

    default:
        return CompleteRequest(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
}

static void ForgetServiceKeyPath(void)
{
    if (serviceKeyPath.Buffer != NULL) {
        ExFreePoolWithTag(serviceKeyPath.Buffer, ZERV_POOL_TAG);
        serviceKeyPath.Buffer = NULL;
        serviceKeyPath.Length = 0;
        serviceKeyPath.MaximumLength = 0;
    }
}

static void NTAPI DriverUnload(PDRIVER_OBJECT driver)
{
    UNICODE_STRING link;
    RtlInitUnicodeString(&link, linkName);
    IoDeleteSymbolicLink(&link);
    if (driver->DeviceObject != NULL) {
        IoDeleteDevice(driver->DeviceObject);
    }
    ForgetServiceKeyPath();
}

static void KeepServiceKeyPath(PCUNICODE_STRING registryPath)
{
    USHORT size;
    if (registryPath == NULL || registryPath->Buffer == NULL || registryPath->Length == 0) {
        return;
    }
    /* Without the copy the driver still answers, from the device map alone. */
    size = registryPath->Length;
    serviceKeyPath.Buffer = (PWCH)ExAllocatePoolWithTag(PagedPool, size, ZERV_POOL_TAG);
    if (serviceKeyPath.Buffer == NULL) {
        return;
    }
    serviceKeyPath.Length = 0;
    serviceKeyPath.MaximumLength = size;
    RtlCopyUnicodeString(&serviceKeyPath, registryPath);
}

NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath)
{
    UNICODE_STRING device;
    UNICODE_STRING link;
    PDEVICE_OBJECT deviceObject = NULL;
    NTSTATUS status;

    queriesAnswered = 0;
    createsSeen = 0;
    closesSeen = 0;
    KeepServiceKeyPath(registryPath);

    RtlInitUnicodeString(&device, deviceName);
    status = IoCreateDevice(driver, 0, &device, ZERVDRV_DEVICE_TYPE, FILE_DEVICE_SECURE_OPEN, FALSE,
                            &deviceObject);
    if (!NT_SUCCESS(status)) {
        ForgetServiceKeyPath();
        return status;
    }
    RtlInitUnicodeString(&link, linkName);
    status = IoCreateSymbolicLink(&link, &device);
    if (!NT_SUCCESS(status)) {
        IoDeleteDevice(deviceObject);
        ForgetServiceKeyPath();
        return status;
    }

    driver->MajorFunction[IRP_MJ_CREATE] = DispatchCreateClose;
    driver->MajorFunction[IRP_MJ_CLOSE] = DispatchCreateClose;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchDeviceControl;
    driver->DriverUnload = DriverUnload;
    deviceObject->Flags |= DO_BUFFERED_IO;
    deviceObject->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}
