// What the video tests share: registry keys and values that are put back as they were, the display's
// own facts, and the packet a gather should give, built field by field.
#pragma once

#include <windows.h>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "le_bytes.h"

// The UTF-16 bytes of text, with its NUL unless told otherwise.
Bytes Utf16(const std::u16string& text, bool withNul = true);
// The bytes of an 8-bit text, with its NUL unless told otherwise.
Bytes Ansi(const std::string& text, bool withNul = true);

struct RegValue {
    DWORD type;
    Bytes data;
};

// A key below HKEY_LOCAL_MACHINE for one test. A key that did not exist is created (with whatever
// parents it lacks, all with options) and removed with its whole tree at the end; in a key that existed,
// every value the test sets or removes gets its old state back.
class ScopedKey {
public:
    explicit ScopedKey(const std::string& path, DWORD options = REG_OPTION_NON_VOLATILE);
    ~ScopedKey();
    ScopedKey(const ScopedKey&) = delete;
    ScopedKey& operator=(const ScopedKey&) = delete;

    bool Valid() const { return key != nullptr; }
    bool Created() const { return !firstCreated.empty(); }
    void Set(const std::string& name, const RegValue& value);
    void Set(const std::string& name, const std::optional<RegValue>& value);
    void Remove(const std::string& name);

private:
    void Remember(const std::string& name);

    HKEY key = nullptr;
    std::string firstCreated;
    std::map<std::string, std::optional<RegValue>> originals;
};

// The test ZERVHOST.DLL beside the test, held loaded with the answer given; its call count starts at 0.
// Put back to a non-zero answer at the end.
class TestHost {
public:
    explicit TestHost(int32_t answer);
    ~TestHost();
    TestHost(const TestHost&) = delete;
    TestHost& operator=(const TestHost&) = delete;

    bool Loaded() const { return setAnswer != nullptr && calls != nullptr; }
    uint32_t Calls() const { return calls ? calls() : 0; }

private:
    HMODULE module = nullptr;
    void(WINAPI* setAnswer)(int32_t) = nullptr;
    uint32_t(WINAPI* calls)() = nullptr;
};

// The device key that Wine's "\Device\Video0" names, as a path below HKEY_LOCAL_MACHINE; empty when
// there is none. Opens a display context first, which makes Wine build its device map.
std::string WineVideoDeviceKey();

// String-table entry id of ZERVTEXT.DLL beside the test, "" when missing.
std::string ResourceText(uint32_t id);

struct VideoPacket {
    uint32_t memorySize = 0;
    uint32_t colorCount = 0;
    int32_t horizontalResolution = 0;
    int32_t horizontalSize = 0;
    int32_t verticalResolution = 0;
    int32_t verticalSize = 0;
    uint16_t gatherMark = 0;
    std::array<std::string, 6> texts;
};

// The GDI facts of this display, the default texts and an empty chip type: what a gather that reads no
// registry value reports.
VideoPacket DefaultGather();

// The packet for p in a buffer of bufferSize bytes that held fill before: the 123 fixed bytes, the six
// texts with their NULs, and the fill behind them.
Bytes ExpectedPacket(const VideoPacket& p, size_t bufferSize, uint8_t fill = 0xCC);
uint32_t PacketLength(const VideoPacket& p);
