// The printers the print spooler records in the registry, each with its name, port and driver.
#pragma once

#include <cstdint>
#include <memory>

#include "gatherer/gatherer.h"
#include "text/text_string.h"

class PrinterGatherer : public Gatherer {
public:
    static constexpr uint32_t kPacketID = 0x1020304C;
    static constexpr const char* kPrintersKeyPath = "SYSTEM\\CurrentControlSet\\Control\\Print\\Printers";
    static constexpr uint32_t kHeaderLength = 24;
    static constexpr uint32_t kEntrySize = 512;
    // Every text field of an entry, and so every name and value we keep, fits 127 characters and a NUL.
    static constexpr uint32_t kFieldSize = 128;
    static constexpr uint32_t kMaxPrinters = 0xFFFF;

    // printersKeyPath names the printers key under HKEY_LOCAL_MACHINE; the library's own gatherer uses
    // the spooler's key, a test instance a key of its own.
    explicit PrinterGatherer(const char* printersKeyPath = kPrintersKeyPath);
    ~PrinterGatherer() = default;

    int32_t Update() override;
    int32_t GetDataBufLen() override;
    int32_t FillDataBuf(uint8_t* buffer) override;

    uint32_t PrinterCount() const { return printerCount; }
    bool Gathered() const { return gathered != 0; }

private:
    void ReleaseLists();
    void ReadPrinter(uint32_t index, const char* keyName);

    TextString printersKeyPath;
    std::unique_ptr<TextString[]> driverNames;
    std::unique_ptr<TextString[]> printerNames;
    std::unique_ptr<TextString[]> portNames;
    uint16_t printerCount = 0;
    uint32_t gathered = 0;
};
