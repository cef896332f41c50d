// One small owner per Win32 handle kind: "closed on every path" is then a property of the type, not of
// each early return.
#pragma once

#include <windows.h>

template <typename Traits>
class UniqueHandle {
public:
    using Type = typename Traits::Type;

    UniqueHandle() = default;
    explicit UniqueHandle(Type value) : handle(value) {}
    ~UniqueHandle() { Reset(); }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;

    Type Get() const { return handle; }
    bool Valid() const { return handle != Traits::Invalid(); }
    explicit operator bool() const { return Valid(); }

    // For calls that hand the handle out through a pointer; whatever was held is closed first.
    Type* Put() {
        Reset();
        return &handle;
    }

    void Reset(Type value = Traits::Invalid()) {
        if (handle != Traits::Invalid()) {
            Traits::Close(handle);
        }
        handle = value;
    }

private:
    Type handle = Traits::Invalid();
};

struct RegistryKeyTraits {
    using Type = HKEY;
    static Type Invalid() { return nullptr; }
    static void Close(Type key) { RegCloseKey(key); }
};
using UniqueRegistryKey = UniqueHandle<RegistryKeyTraits>;

struct DeviceContextTraits {
    using Type = HDC;
    static Type Invalid() { return nullptr; }
    static void Close(Type dc) { DeleteDC(dc); }
};
using UniqueDeviceContext = UniqueHandle<DeviceContextTraits>;

// Opens root\path for reading into key; false (and no key) when it does not open.
inline bool OpenRegistryKey(HKEY root, const char* path, UniqueRegistryKey& key) {
    if (RegOpenKeyExA(root, path, 0, KEY_READ, key.Put()) != ERROR_SUCCESS) {
        *key.Put() = nullptr;
        return false;
    }
    return true;
}
