#include "driver_control.h"

#include "le_bytes.h"

DriverClient::DriverClient() {
    handle = CreateFileA("\\\\.\\ZERVDRV", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
    openError = handle == INVALID_HANDLE_VALUE ? GetLastError() : 0;
}

DriverClient::~DriverClient() {
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
}

DriverClient::Answer DriverClient::Send(DWORD code, size_t outSize) const {
    Answer answer;
    answer.buffer.assign(outSize, 0xCC);
    DWORD returned = 0xDEADBEEF;
    SetLastError(0);
    answer.ok = DeviceIoControl(handle, code, nullptr, 0, outSize ? answer.buffer.data() : nullptr,
                                static_cast<DWORD>(outSize), &returned, nullptr) != FALSE;
    answer.error = answer.ok ? 0 : GetLastError();
    answer.returned = returned;
    return answer;
}

int DriverClient::ParallelCount() const {
    Answer answer = Send(kPortInfoCode, kPortInfoSize);
    return answer.ok ? answer.buffer[24] : -1;
}

DriverClient::Counters DriverClient::Count() const {
    Counters counters;
    Answer answer = Send(kCountersCode, kCountersSize);
    if (!answer.ok || answer.returned != 12) return counters;
    auto at = [&answer](size_t offset) { return static_cast<int64_t>(Read32(answer.buffer, offset)); };
    counters.answered = at(0);
    counters.creates = at(4);
    counters.closes = at(8);
    return counters;
}

namespace {

bool WaitForState(SC_HANDLE service, DWORD wanted) {
    // A bound on the wait only, so that a broken driver fails the test instead of hanging it.
    for (int i = 0; i < 200; ++i) {
        SERVICE_STATUS status{};
        if (!QueryServiceStatus(service, &status)) return false;
        if (status.dwCurrentState == wanted) return true;
        Sleep(50);
    }
    return false;
}

bool Control(bool start) {
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (!manager) return false;
    SC_HANDLE service = OpenServiceA(manager, "zervdrv", SERVICE_START | SERVICE_STOP | SERVICE_QUERY_STATUS);
    bool done = false;
    if (service) {
        if (start) {
            done = (StartServiceA(service, 0, nullptr) || GetLastError() == ERROR_SERVICE_ALREADY_RUNNING) &&
                   WaitForState(service, SERVICE_RUNNING);
        } else {
            SERVICE_STATUS status{};
            done = (ControlService(service, SERVICE_CONTROL_STOP, &status) ||
                    GetLastError() == ERROR_SERVICE_NOT_ACTIVE) &&
                   WaitForState(service, SERVICE_STOPPED);
        }
        CloseServiceHandle(service);
    }
    CloseServiceHandle(manager);
    return done;
}

}  // namespace

bool StopDriver() { return Control(false); }
bool StartDriver() { return Control(true); }

bool DriverRunning() {
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (!manager) return false;
    SC_HANDLE service = OpenServiceA(manager, "zervdrv", SERVICE_QUERY_STATUS);
    SERVICE_STATUS status{};
    bool running = service && QueryServiceStatus(service, &status) && status.dwCurrentState == SERVICE_RUNNING;
    if (service) CloseServiceHandle(service);
    CloseServiceHandle(manager);
    return running;
}

ScopedValue::ScopedValue(const char* keyName, const char* valueName, bool volatileKey)
    : keyPath(keyName), name(valueName) {
    DWORD disposition = 0;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, keyName, 0, nullptr,
                        volatileKey ? REG_OPTION_VOLATILE : REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr,
                        &key, &disposition) != ERROR_SUCCESS) {
        key = nullptr;
        return;
    }
    createdKey = disposition == REG_CREATED_NEW_KEY;
    DWORD size = 0;
    if (RegQueryValueExA(key, valueName, nullptr, &oldType, nullptr, &size) == ERROR_SUCCESS) {
        oldData.resize(size);
        had = RegQueryValueExA(key, valueName, nullptr, &oldType, oldData.data(), &size) == ERROR_SUCCESS;
        oldData.resize(size);
    }
}

ScopedValue::~ScopedValue() {
    if (!key) return;
    if (had) {
        RegSetValueExA(key, name.c_str(), 0, oldType, oldData.data(), static_cast<DWORD>(oldData.size()));
    } else {
        RegDeleteValueA(key, name.c_str());
    }
    RegCloseKey(key);
    if (createdKey) RegDeleteKeyA(HKEY_LOCAL_MACHINE, keyPath.c_str());
}

bool ScopedValue::Set(DWORD type, const void* data, DWORD size) {
    return key && RegSetValueExA(key, name.c_str(), 0, type, static_cast<const BYTE*>(data), size) == ERROR_SUCCESS;
}

bool ScopedValue::Remove() {
    if (!key) return false;
    LONG rc = RegDeleteValueA(key, name.c_str());
    return rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND;
}
