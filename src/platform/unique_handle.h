// One small owner per Win32 handle kind: "closed on every path" is then a property of the type, not of
// each early return. An owner can be moved (the source is left empty) and can give its handle up.
#pragma once

#include <windows.h>

#include <utility>

template <typename Traits>
class UniqueHandle {
public:
    using Type = typename Traits::Type;

    // constexpr where the kind's invalid value is a constant, so that a static owner is valid before
    // any static constructor runs.
    constexpr UniqueHandle() noexcept : handle(Traits::Invalid()) {}
    explicit UniqueHandle(Type value) : handle(value) {}
    ~UniqueHandle() { Reset(); }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;
    UniqueHandle(UniqueHandle&& other) noexcept : handle(other.Release()) {}
    UniqueHandle& operator=(UniqueHandle&& other) noexcept {
        if (this != &other) {
            Reset(other.Release());
        }
        return *this;
    }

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

    // Gives the handle up without closing it; the owner is empty afterwards.
    Type Release() { return std::exchange(handle, Traits::Invalid()); }

private:
    Type handle;
};

struct RegistryKeyTraits {
    using Type = HKEY;
    static constexpr Type Invalid() { return nullptr; }
    static void Close(Type key) { RegCloseKey(key); }
};
using UniqueRegistryKey = UniqueHandle<RegistryKeyTraits>;

struct DeviceContextTraits {
    using Type = HDC;
    static constexpr Type Invalid() { return nullptr; }
    static void Close(Type dc) { DeleteDC(dc); }
};
using UniqueDeviceContext = UniqueHandle<DeviceContextTraits>;

// CreateFileA reports failure as INVALID_HANDLE_VALUE, not null.
struct FileTraits {
    using Type = HANDLE;
    static Type Invalid() { return INVALID_HANDLE_VALUE; }
    static void Close(Type file) { CloseHandle(file); }
};
using UniqueFile = UniqueHandle<FileTraits>;

struct MutexTraits {
    using Type = HANDLE;
    static constexpr Type Invalid() { return nullptr; }
    static void Close(Type mutex) { CloseHandle(mutex); }
};
using UniqueMutex = UniqueHandle<MutexTraits>;

struct ModuleTraits {
    using Type = HMODULE;
    static constexpr Type Invalid() { return nullptr; }
    static void Close(Type module) { FreeLibrary(module); }
};
using UniqueModule = UniqueHandle<ModuleTraits>;

// Opens root\path for reading into key; false (and no key) when it does not open.
inline bool OpenRegistryKey(HKEY root, const char* path, UniqueRegistryKey& key) {
    if (RegOpenKeyExA(root, path, 0, KEY_READ, key.Put()) != ERROR_SUCCESS) {
        *key.Put() = nullptr;
        return false;
    }
    return true;
}
