// What the statically linked compiler runtime leaves behind when a library of ours is freed, given
// back at the end of the unload. Every shipped library links this file and enters through
// ZervDllEntry (cmake/ZervShippedDll.cmake).
//
// The runtime (the win32 thread model's libgcc and libstdc++ of GCC 12) makes a few objects once per
// load and never destroys them, because it was written for a process that ends with it:
// - the unwinder's registry of frame tables (32-bit only) locks a mutex, a counter and a semaphore,
//   that it creates when the first table is registered, which the start-up code does at every load;
// - the lock around function-local statics, a recursive mutex with a semaphore, made at the first
//   such static;
// - emulated thread-locals, a mutex with a semaphore and a TLS index, made at the first thread-local
//   (the exception globals are one, so at the first throw);
// - the heap arena kept for exceptions thrown when memory is short (19 KB in the 32-bit build, 73 KB
//   in the 64-bit one).
// libgcc makes its two mutexes with the Win32 calls written inline, so no call of its own can be
// intercepted: the image's import cells of CreateSemaphoreW and TlsAlloc are ours instead, and note
// every semaphore and TLS index the runtime makes. Our own code must make none with these two calls: one
// it closed itself would be closed again here. Those the runtime destroys itself are forgotten on the
// way; what is left is released after the C run time's own detach, which deregisters the frame tables
// and runs the static destructors, so after the runtime's last use.
#include <windows.h>

#include <bits/gthr.h>

#include <cstdint>

// Compiled by the win32 thread model's compiler (src/dll/CMakeLists.txt): its thread layer's types are
// the ones the runtime we link lays its mutexes out by.
#if !__GTHREAD_HIDE_WIN32API
#error "runtime_unload.cpp needs the win32 thread model's headers"
#endif

namespace __gnu_cxx {
void __freeres() noexcept;
}

namespace {

// Slots claimed and cleared with interlocked exchanges, so that host threads may make runtime objects
// at the same time; no allocation. The runtime makes a handful; one that finds no slot is left as the
// runtime leaves it. A slot holds value + 1, since a TLS index may be 0.
constexpr int kSlots = 32;

class Slots {
public:
    void Add(uintptr_t value) {
        for (auto& slot : slots) {
            if (InterlockedCompareExchangePointer(&slot, Cell(value), nullptr) == nullptr) {
                return;
            }
        }
    }
    void Remove(uintptr_t value) {
        for (auto& slot : slots) {
            if (InterlockedCompareExchangePointer(&slot, nullptr, Cell(value)) == Cell(value)) {
                return;
            }
        }
    }
    template <typename Release>
    void ReleaseAll(Release release) {
        for (auto& slot : slots) {
            if (void* cell = InterlockedExchangePointer(&slot, nullptr)) {
                release(reinterpret_cast<uintptr_t>(cell) - 1);
            }
        }
    }

private:
    static void* Cell(uintptr_t value) { return reinterpret_cast<void*>(value + 1); }
    void* volatile slots[kSlots] = {};
};

Slots semaphores;
Slots tlsIndexes;

HANDLE WINAPI NotedCreateSemaphoreW(LPSECURITY_ATTRIBUTES attributes, LONG initial, LONG maximum, LPCWSTR name) {
    // The same object CreateSemaphoreW makes, through an import cell of its own.
    HANDLE semaphore = CreateSemaphoreExW(attributes, initial, maximum, name, 0, SEMAPHORE_ALL_ACCESS);
    if (semaphore) {
        semaphores.Add(reinterpret_cast<uintptr_t>(semaphore));
    }
    return semaphore;
}

DWORD WINAPI NotedTlsAlloc() {
    // TlsAlloc named here would come back through our own cell.
    using TlsAllocFunction = DWORD(WINAPI*)();
    const auto systemTlsAlloc = reinterpret_cast<TlsAllocFunction>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "TlsAlloc")));
    const DWORD index = systemTlsAlloc ? systemTlsAlloc() : TLS_OUT_OF_INDEXES;
    if (index != TLS_OUT_OF_INDEXES) {
        tlsIndexes.Add(index);
    }
    return index;
}

void ReleaseRuntimeLeftovers() {
    semaphores.ReleaseAll([](uintptr_t semaphore) { CloseHandle(reinterpret_cast<HANDLE>(semaphore)); });
    tlsIndexes.ReleaseAll([](uintptr_t index) { TlsFree(static_cast<DWORD>(index)); });
    __gnu_cxx::__freeres();
}

}  // namespace

#if defined(_WIN64)
#define ZERV_IMPORT_CELL(name, decorated) "__imp_" #name
#else
#define ZERV_IMPORT_CELL(name, decorated) "__imp__" #name "@" #decorated
#endif

extern "C" {

// The cells the runtime's code calls through; being defined here, the linker takes no import entry
// for these two names.
decltype(&NotedCreateSemaphoreW) zervCreateSemaphoreW asm(ZERV_IMPORT_CELL(CreateSemaphoreW, 16)) =
    &NotedCreateSemaphoreW;
decltype(&NotedTlsAlloc) zervTlsAlloc asm(ZERV_IMPORT_CELL(TlsAlloc, 0)) = &NotedTlsAlloc;

// The runtime's own destruction of a mutex or a key (its thread layer's calls, --wrap): what it gives
// back itself is not given back again.
void __real___gthr_win32_mutex_destroy(__gthread_mutex_t* mutex);
int __real___gthr_win32_recursive_mutex_destroy(__gthread_recursive_mutex_t* mutex);
int __real___gthr_win32_key_delete(__gthread_key_t key);

void __wrap___gthr_win32_mutex_destroy(__gthread_mutex_t* mutex) {
    semaphores.Remove(reinterpret_cast<uintptr_t>(mutex->sema));
    __real___gthr_win32_mutex_destroy(mutex);
}

int __wrap___gthr_win32_recursive_mutex_destroy(__gthread_recursive_mutex_t* mutex) {
    semaphores.Remove(reinterpret_cast<uintptr_t>(mutex->sema));
    return __real___gthr_win32_recursive_mutex_destroy(mutex);
}

int __wrap___gthr_win32_key_delete(__gthread_key_t key) {
    tlsIndexes.Remove(key);
    return __real___gthr_win32_key_delete(key);
}

BOOL WINAPI DllMainCRTStartup(HANDLE instance, DWORD reason, LPVOID reserved);

// At process exit nothing is given back: the system takes the process's handles and indexes, and the
// runtime's objects may still be in use by the other threads it stopped.
BOOL WINAPI ZervDllEntry(HANDLE instance, DWORD reason, LPVOID reserved) {
    const BOOL result = DllMainCRTStartup(instance, reason, reserved);
    if (reason == DLL_PROCESS_DETACH && reserved == nullptr) {
        ReleaseRuntimeLeftovers();
    }
    return result;
}

}  // extern "C"
