/*
 * Sets up the registry and the host library for the video tests and works out the packet they
 * should see. ScopedKey records what it creates or changes and undoes it in its destructor, and
 * TestHost does likewise with the library's answer. DefaultGather asks the display and the text
 * library for the expected figures, and ExpectedPacket lays them out as bytes, with PacketLength
 * giving the size. Tests adjust the VideoPacket between those two steps.
 */
#include "video_fixtures.h"

#include <cstring>

namespace {

// Widens character by character without a code page, which is right for ASCII names.
std::wstring Wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

// The first query asks only for the size, the second fetches the data. The wide calls return
// strings as the UTF-16 bytes the registry stores, so the destructor can write them back
// unconverted.
std::optional<RegValue> Read(HKEY key, const std::string& name) {
    const std::wstring wideName = Wide(name);
    DWORD type = 0;
    DWORD size = 0;
    if (RegQueryValueExW(key, wideName.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    RegValue value{type, Bytes(size)};
    if (RegQueryValueExW(key, wideName.c_str(), nullptr, &type, value.data.data(), &size) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    value.data.resize(size);
    return value;
}

std::string TestDirectory() {
    char path[MAX_PATH];
    const DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
    std::string directory(path, length);
    // Keeps the trailing separator, so a file name can be appended directly: C:\t\video.exe gives
    // C:\t\.
    return directory.substr(0, directory.find_last_of("\\/") + 1);
}

}  // namespace

Bytes Utf16(const std::u16string& text, bool withNul) {
    Bytes bytes;
    // Low byte first, as Windows stores UTF-16: 'A' becomes 41 00.
    for (char16_t c : text) {
        bytes.push_back(static_cast<uint8_t>(c));
        bytes.push_back(static_cast<uint8_t>(c >> 8));
    }
    if (withNul) {
        bytes.push_back(0);
        bytes.push_back(0);
    }
    return bytes;
}

Bytes Ansi(const std::string& text, bool withNul) {
    Bytes bytes(text.begin(), text.end());
    if (withNul) {
        bytes.push_back(0);
    }
    return bytes;
}

// Only when every level has opened is key set; after a failure Set and Remove do nothing, yet the
// destructor still removes the levels made so far.
ScopedKey::ScopedKey(const std::string& path, DWORD options) {
    // Level by level, so that only the keys made here are removed again.
    HKEY parent = HKEY_LOCAL_MACHINE;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('\\', start);
        if (end == std::string::npos) {
            end = path.size();
        }
        HKEY child = nullptr;
        DWORD disposition = 0;
        const std::string part = path.substr(start, end - start);
        const LONG result = RegCreateKeyExA(parent, part.c_str(), 0, nullptr, options, KEY_ALL_ACCESS, nullptr,
                                            &child, &disposition);
        // A level's handle is needed only to open the next one. The predefined root was not opened
        // here and is left alone.
        if (parent != HKEY_LOCAL_MACHINE) {
            RegCloseKey(parent);
        }
        if (result != ERROR_SUCCESS) {
            return;
        }
        // Just the topmost new level is kept, since the deeper ones go with it: if A exists and B
        // and C do not, A\B\C records A\B.
        if (disposition == REG_CREATED_NEW_KEY && firstCreated.empty()) {
            firstCreated = path.substr(0, end);
        }
        parent = child;
        start = end + 1;
    }
    key = parent;
}

ScopedKey::~ScopedKey() {
    // Old values matter only when the key was there before; a key created here is deleted whole.
    if (key && firstCreated.empty()) {
        for (const auto& [name, value] : originals) {
            // An empty optional means the value did not exist before the test, so restoring it
            // means deleting it.
            if (value) {
                RegSetValueExW(key, Wide(name).c_str(), 0, value->type, value->data.data(),
                               static_cast<DWORD>(value->data.size()));
            } else {
                RegDeleteValueW(key, Wide(name).c_str());
            }
        }
    }
    if (key) {
        RegCloseKey(key);
    }
    if (!firstCreated.empty()) {
        // The tree goes first because RegDeleteKeyA refuses a key that still has subkeys.
        RegDeleteTreeA(HKEY_LOCAL_MACHINE, firstCreated.c_str());
        RegDeleteKeyA(HKEY_LOCAL_MACHINE, firstCreated.c_str());
    }
}

void ScopedKey::Remember(const std::string& name) {
    // Just the first change of a name is recorded; a second Set would otherwise store the test's
    // own value as the original. Callers must therefore come here before they write or delete.
    if (originals.find(name) == originals.end()) {
        originals[name] = Read(key, name);
    }
}

void ScopedKey::Set(const std::string& name, const RegValue& value) {
    if (!key) {
        return;
    }
    Remember(name);
    RegSetValueExA(key, name.c_str(), 0, value.type, value.data.data(), static_cast<DWORD>(value.data.size()));
}

void ScopedKey::Set(const std::string& name, const std::optional<RegValue>& value) {
    if (value) {
        Set(name, *value);
    } else {
        Remove(name);
    }
}

void ScopedKey::Remove(const std::string& name) {
    if (!key) {
        return;
    }
    Remember(name);
    RegDeleteValueA(key, name.c_str());
}

TestHost::TestHost(int32_t answer) {
    module = LoadLibraryA((TestDirectory() + "ZERVHOST.DLL").c_str());
    if (!module) {
        return;
    }
    setAnswer = reinterpret_cast<void(WINAPI*)(int32_t)>(
        reinterpret_cast<void*>(GetProcAddress(module, "TestHost_SetAnswer")));
    calls = reinterpret_cast<uint32_t(WINAPI*)()>(reinterpret_cast<void*>(GetProcAddress(module, "TestHost_Calls")));
    // TestHost_SetAnswer also sets the call count to zero, so calls are counted from this point.
    if (setAnswer) {
        setAnswer(answer);
    }
}

TestHost::~TestHost() {
    // 1 is the answer the library starts with. It is put back before FreeLibrary because the
    // module, and its state, stay loaded while another reference is held.
    if (setAnswer) {
        setAnswer(1);
    }
    if (module) {
        FreeLibrary(module);
    }
}

std::string WineVideoDeviceKey() {
    // The context is dropped at once; opening it makes the system load the display driver before
    // the device map is read.
    if (HDC dc = CreateICA("DISPLAY", nullptr, nullptr, nullptr)) {
        DeleteDC(dc);
    }
    HKEY map = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\VIDEO", 0, KEY_READ, &map) != ERROR_SUCCESS) {
        return std::string();
    }
    char link[512] = {};
    // One byte is held back, so the zeroed buffer still ends in NUL when the stored link has none,
    // and strstr stops.
    DWORD size = sizeof link - 1;
    const LONG result = RegQueryValueExA(map, "\\Device\\Video0", nullptr, nullptr, reinterpret_cast<LPBYTE>(link), &size);
    RegCloseKey(map);
    if (result != ERROR_SUCCESS) {
        return std::string();
    }
    // The search is case-sensitive, and what follows is a path below HKEY_LOCAL_MACHINE.
    const char* system = std::strstr(link, "System");
    return system ? std::string(system) : std::string();
}

std::string ResourceText(uint32_t id) {
    // Loaded as a data file, the library gives its strings without its code being run.
    HMODULE text = LoadLibraryExA((TestDirectory() + "ZERVTEXT.DLL").c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    if (!text) {
        return std::string();
    }
    char buffer[256] = {};
    const int length = LoadStringA(text, id, buffer, sizeof buffer);
    FreeLibrary(text);
    return std::string(buffer, length > 0 ? static_cast<size_t>(length) : 0);
}

VideoPacket DefaultGather() {
    VideoPacket p;
    HDC dc = CreateICA("DISPLAY", nullptr, nullptr, nullptr);
    if (dc) {
        p.horizontalSize = GetDeviceCaps(dc, HORZSIZE);
        p.verticalSize = GetDeviceCaps(dc, VERTSIZE);
        p.horizontalResolution = GetDeviceCaps(dc, HORZRES);
        p.verticalResolution = GetDeviceCaps(dc, VERTRES);
        int depth = GetDeviceCaps(dc, BITSPIXEL) * GetDeviceCaps(dc, PLANES);
        // A 32-bit screen counts as 24 bits of color, so colorCount becomes 1 << 24 = 16777216.
        if (depth == 32) {
            depth = 24;
        }
        p.colorCount = depth >= 0 && depth < 32 ? 1u << depth : 0;
        DeleteDC(dc);
    }
    p.gatherMark = 0xFFFF;
    const std::string adapter = ResourceText(11009);
    const std::string monitor = ResourceText(11016);
    p.texts = {adapter, monitor, adapter, monitor, monitor, ""};
    return p;
}

uint32_t PacketLength(const VideoPacket& p) {
    // The fixed part takes 123 bytes, then come the texts, each with its NUL; an empty text still
    // takes one byte. Texts of 2, 1, 2, 1, 1 and 0 characters add 13, for 136 in all.
    uint32_t length = 123;
    for (const std::string& text : p.texts) {
        length += static_cast<uint32_t>(text.size()) + 1;
    }
    return length;
}

// bufferSize must be at least PacketLength(p), because the writes below are not clipped to the
// buffer. Bytes past the packet keep the fill value, so a comparison also shows whether a gatherer
// wrote beyond its end.
Bytes ExpectedPacket(const VideoPacket& p, size_t bufferSize, uint8_t fill) {
    Bytes bytes(bufferSize, fill);
    const uint32_t length = PacketLength(p);
    std::memset(bytes.data(), 0, std::min<size_t>(length, bufferSize));
    Put32(bytes, 0, length);
    Put32(bytes, 4, 0x10203046);
    Put32(bytes, 8, 3);
    Put32(bytes, 16, p.memorySize);
    Put32(bytes, 28, p.colorCount);
    Put32(bytes, 32, static_cast<uint32_t>(p.horizontalResolution));
    Put32(bytes, 36, static_cast<uint32_t>(p.horizontalSize));
    Put32(bytes, 40, static_cast<uint32_t>(p.verticalResolution));
    Put32(bytes, 44, static_cast<uint32_t>(p.verticalSize));
    Put32(bytes, 48, 94);
    Put16(bytes, 66, p.gatherMark);
    Put16(bytes, 92, 19);
    size_t offset = 123;
    for (size_t i = 0; i < p.texts.size(); ++i) {
        // The six offsets fill bytes 68 to 91, right up to the word at 92. The first is 123; after
        // a text of two characters the next is 126.
        Put32(bytes, 68 + 4 * i, static_cast<uint32_t>(offset));
        std::memcpy(bytes.data() + offset, p.texts[i].c_str(), p.texts[i].size() + 1);
        offset += p.texts[i].size() + 1;
    }
    return bytes;
}
