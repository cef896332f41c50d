#include "gatherers/printer_gatherer.h"

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "gatherers/packet_writer.h"
#include "platform/unique_handle.h"

namespace {

// The value as text when it fits the field with its NUL, whatever its registry type; empty otherwise.
// Registry data need not end in a NUL, so the text ends at the first NUL within the bytes returned or
// at their end, and a value that fills the whole field without one does not fit.
void ReadValueText(HKEY key, const char* valueName, TextString& text) {
    char value[PrinterGatherer::kFieldSize];
    DWORD size = sizeof value;
    const LONG result = RegQueryValueExA(key, valueName, nullptr, nullptr, reinterpret_cast<BYTE*>(value), &size);
    if (result != ERROR_SUCCESS || size > sizeof value) {
        text.Assign("");
        return;
    }
    if (!std::memchr(value, 0, size)) {
        if (size >= sizeof value) {
            text.Assign("");
            return;
        }
        value[size] = '\0';
    }
    text.Assign(value);
}

std::unique_ptr<TextString[]> NewTexts(uint32_t count) {
    return std::unique_ptr<TextString[]>(new (std::nothrow) TextString[count]);
}

// An empty or never assigned text still marks its field with a NUL.
void PutEntryText(uint8_t* field, const TextString& text) {
    const char* chars = text.Text();
    if (!chars) {
        field[0] = 0;
        return;
    }
    PutFieldText(field, reinterpret_cast<const uint8_t*>(chars), PrinterGatherer::kFieldSize);
}

}  // namespace

PrinterGatherer::PrinterGatherer(const char* keyPath)
    : Gatherer("PrinterData", kPacketID), printersKeyPath(keyPath ? keyPath : kPrintersKeyPath) {}

void PrinterGatherer::ReleaseLists() {
    driverNames.reset();
    printerNames.reset();
    portNames.reset();
    printerCount = 0;
    gathered = 0;
}

int32_t PrinterGatherer::Update() {
    ReleaseLists();
    const char* keyPath = printersKeyPath.Text();
    UniqueRegistryKey printers;
    if (!keyPath || !OpenRegistryKey(HKEY_LOCAL_MACHINE, keyPath, printers)) {
        return 1;
    }
    DWORD subKeys = 0;
    if (RegQueryInfoKeyA(printers.Get(), nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, nullptr, nullptr,
                         nullptr, nullptr, nullptr) != ERROR_SUCCESS) {
        return 1;
    }
    // The packet counts printers in 16 bits: beyond that we report the first 65535 rather than a count
    // that wrapped round, and never look at more keys than we have entries for.
    printerCount = static_cast<uint16_t>(subKeys > kMaxPrinters ? kMaxPrinters : subKeys);
    if (printerCount != 0) {
        driverNames = NewTexts(printerCount);
        printerNames = NewTexts(printerCount);
        portNames = NewTexts(printerCount);
        if (!driverNames || !printerNames || !portNames) {
            return 1;
        }
    }
    for (uint32_t i = 0; i < printerCount; ++i) {
        char keyName[kFieldSize];
        DWORD nameSize = sizeof keyName;
        if (RegEnumKeyExA(printers.Get(), i, keyName, &nameSize, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS ||
            nameSize >= sizeof keyName) {
            continue;
        }
        keyName[nameSize] = '\0';
        ReadPrinter(i, keyName);
    }
    gathered = 1;
    return 1;
}

void PrinterGatherer::ReadPrinter(uint32_t index, const char* keyName) {
    char path[512];
    const int written = std::snprintf(path, sizeof path, "%s\\%s", printersKeyPath.Text(), keyName);
    if (written < 0 || static_cast<size_t>(written) >= sizeof path) {
        return;
    }
    UniqueRegistryKey printer;
    if (!OpenRegistryKey(HKEY_LOCAL_MACHINE, path, printer)) {
        return;
    }
    ReadValueText(printer.Get(), "Name", printerNames[index]);
    ReadValueText(printer.Get(), "Port", portNames[index]);
    ReadValueText(printer.Get(), "Printer Driver", driverNames[index]);
}

int32_t PrinterGatherer::GetDataBufLen() {
    return gathered ? static_cast<int32_t>(static_cast<uint32_t>(printerCount) * kEntrySize + kHeaderLength) : 0;
}

int32_t PrinterGatherer::FillDataBuf(uint8_t* buffer) {
    if (!buffer) {
        return 0;
    }
    // Without a finished gather the packet is 0 bytes long, so nothing of it goes into the buffer.
    if (!gathered) {
        return 1;
    }
    PutU32(buffer, 0, static_cast<uint32_t>(GetDataBufLen()));
    PutU32(buffer, 4, GetUniquePacketID());
    PutU32(buffer, 8, 0);
    PutU32(buffer, 12, printerCount);
    PutU32(buffer, 16, kEntrySize);
    PutU32(buffer, 20, kHeaderLength);
    for (uint32_t i = 0; i < printerCount; ++i) {
        uint8_t* entry = buffer + kHeaderLength + static_cast<size_t>(i) * kEntrySize;
        PutEntryText(entry, driverNames[i]);
        PutEntryText(entry + kFieldSize, printerNames[i]);
        PutEntryText(entry + 2 * kFieldSize, portNames[i]);
        entry[3 * kFieldSize] = 0;
    }
    return 1;
}
