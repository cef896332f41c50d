// The Win32 backend: the bag file through CreateFileA and friends, the lock through an unnamed mutex.

#include <windows.h>

#include <cstdint>
#include <new>
#include <utility>

#include "bagfile/bag_env.h"
#include "platform/unique_handle.h"

namespace {

constexpr DWORD kFileFlags = FILE_FLAG_RANDOM_ACCESS | FILE_ATTRIBUTE_NORMAL;

class Win32BagHandle : public BagHandle {
public:
    explicit Win32BagHandle(UniqueFile file) : file_(std::move(file)) {}

    uint32_t ReadAt(uint32_t offset, void* buffer, uint32_t count) override {
        DWORD got = 0;
        if (!MoveTo(offset) || !ReadFile(file_.Get(), buffer, count, &got, nullptr)) return 0;
        return got;
    }

    uint32_t WriteAt(uint32_t offset, const void* data, uint32_t count) override {
        DWORD put = 0;
        if (!MoveTo(offset) || !WriteFile(file_.Get(), data, count, &put, nullptr)) return 0;
        return put;
    }

    bool Size(uint64_t* size) override {
        LONG high = 0;
        SetLastError(NO_ERROR);
        DWORD low = SetFilePointer(file_.Get(), 0, &high, FILE_END);
        if (low == INVALID_SET_FILE_POINTER && GetLastError() != NO_ERROR) return false;
        *size = static_cast<uint64_t>(static_cast<DWORD>(high)) << 32 | low;
        return true;
    }

    bool SetEnd(uint32_t size) override { return MoveTo(size) && SetEndOfFile(file_.Get()); }

    bool Flush() override { return FlushFileBuffers(file_.Get()) != 0; }

private:
    // With a high word the whole unsigned 32-bit range is reachable, not just the first 2 GB.
    bool MoveTo(uint32_t offset) {
        LONG high = 0;
        SetLastError(NO_ERROR);
        DWORD low = SetFilePointer(file_.Get(), static_cast<LONG>(offset), &high, FILE_BEGIN);
        return !(low == INVALID_SET_FILE_POINTER && GetLastError() != NO_ERROR);
    }

    UniqueFile file_;
};

// Every wait on or release of a mutex is a call into the kernel (under Wine a round trip to its server),
// and a transaction's operations take the lock again inside it. So a thread counts its own nested takes
// in a thread-local slot of this lock's: only the outermost take waits, only the matching last release
// releases. The count lives and dies with its thread, so a thread that ends holding the lock leaves no
// count behind for a later thread to find: that one waits, and the wait hands it the abandoned mutex.
class Win32BagLock : public BagLock {
public:
    Win32BagLock(UniqueMutex mutex, DWORD slot) : mutex_(std::move(mutex)), slot_(slot) {}
    ~Win32BagLock() override { TlsFree(slot_); }
    Win32BagLock(const Win32BagLock&) = delete;
    Win32BagLock& operator=(const Win32BagLock&) = delete;

    bool Lock() override {
        const uintptr_t depth = Depth();
        if (depth > 0) return TlsSetValue(slot_, reinterpret_cast<void*>(depth + 1)) != 0;
        // An abandoned mutex is still ours; the state it guards is checked by every operation anyway.
        DWORD r = WaitForSingleObject(mutex_.Get(), INFINITE);
        if (r != WAIT_OBJECT_0 && r != WAIT_ABANDONED) return false;
        if (!TlsSetValue(slot_, reinterpret_cast<void*>(uintptr_t{1}))) {
            ReleaseMutex(mutex_.Get());
            return false;
        }
        return true;
    }
    void Unlock() override {
        // A release by a thread that does not hold the lock changes nothing, as ReleaseMutex refuses it.
        const uintptr_t depth = Depth();
        if (depth == 0) return;
        TlsSetValue(slot_, reinterpret_cast<void*>(depth - 1));
        if (depth == 1) ReleaseMutex(mutex_.Get());
    }

private:
    uintptr_t Depth() const { return reinterpret_cast<uintptr_t>(TlsGetValue(slot_)); }

    UniqueMutex mutex_;
    DWORD slot_;
};

class Win32BagEnv : public BagEnv {
public:
    BagOpenResult OpenExisting(const char* path, bool readOnly, std::unique_ptr<BagHandle>* handle) override {
        DWORD access = readOnly ? GENERIC_READ : GENERIC_READ | GENERIC_WRITE;
        DWORD share = readOnly ? FILE_SHARE_READ : 0;
        UniqueFile file(CreateFileA(path, access, share, nullptr, OPEN_EXISTING, kFileFlags, nullptr));
        if (!file) {
            DWORD error = GetLastError();
            if (error == ERROR_FILE_NOT_FOUND) return BagOpenResult::kMissing;
            if (error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION) return BagOpenResult::kBusy;
            return BagOpenResult::kFailed;
        }
        return Adopt(std::move(file), handle) ? BagOpenResult::kOpened : BagOpenResult::kFailed;
    }

    bool Create(const char* path, std::unique_ptr<BagHandle>* handle) override {
        // CREATE_NEW rather than CREATE_ALWAYS: a file that appeared since the open found none belongs to
        // someone else by now, and replacing it would lose their records.
        UniqueFile file(CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW, kFileFlags, nullptr));
        return file && Adopt(std::move(file), handle);
    }

    bool Remove(const char* path) override { return DeleteFileA(path) != 0; }

    // Without MOVEFILE_REPLACE_EXISTING the move refuses an existing target, atomically.
    bool Rename(const char* from, const char* to) override {
        return MoveFileExA(from, to, MOVEFILE_WRITE_THROUGH) != 0;
    }

    void Sleep(uint32_t milliseconds) override { ::Sleep(milliseconds); }

    std::unique_ptr<BagLock> NewLock() override {
        UniqueMutex mutex(CreateMutexA(nullptr, FALSE, nullptr));
        if (!mutex) return nullptr;
        // Through kernel32's own entry: the library's import cell of TlsAlloc notes the indexes the
        // compiler runtime makes, to give them back at unload (dll/runtime_unload.cpp), and this one the
        // lock gives back itself.
        using TlsAllocFunction = DWORD(WINAPI*)();
        HMODULE kernel = GetModuleHandleA("kernel32.dll");
        auto allocate = kernel ? reinterpret_cast<TlsAllocFunction>(
                                     reinterpret_cast<void (*)()>(GetProcAddress(kernel, "TlsAlloc")))
                               : nullptr;
        if (allocate == nullptr) return nullptr;
        const DWORD slot = allocate();
        if (slot == TLS_OUT_OF_INDEXES) return nullptr;
        std::unique_ptr<BagLock> lock(new (std::nothrow) Win32BagLock(std::move(mutex), slot));
        if (!lock) TlsFree(slot);
        return lock;
    }

private:
    // A failed allocation leaves the file with its owner here, which closes it.
    static bool Adopt(UniqueFile file, std::unique_ptr<BagHandle>* handle) {
        handle->reset(new (std::nothrow) Win32BagHandle(std::move(file)));
        return *handle != nullptr;
    }
};

}  // namespace

BagEnv* BagEnv::Default() {
    static Win32BagEnv env;
    return &env;
}
