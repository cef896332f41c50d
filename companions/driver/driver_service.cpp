// Installs, starts, stops and removes the zervdrv kernel-driver service through the service manager.
//
//   driver_service install [IMAGE]   create the service (or point an existing one at IMAGE); IMAGE
//                                    defaults to zervdrv.sys beside this program
//   driver_service start             start it and wait until it runs
//   driver_service stop              stop it and wait until it has stopped (nothing to do when stopped)
//   driver_service remove            stop it and delete the service (nothing to do when absent)
//   driver_service status            prints running, stopped, pending or absent
//
// Exit status 0 on success, 1 on failure with the Win32 error and its text on stderr, 2 for a usage
// error; status exits 0 running, 3 stopped (or pending), 4 absent. The service manager must create
// the service: a key written into the registry behind its back is not seen while it runs.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "tool_cli.h"

namespace {

constexpr const char* kServiceName = "zervdrv";
constexpr const char* kDisplayName = "ZERVDRV parallel port information driver";
// Waiting for a state change is bounded so that a driver that never starts cannot hang a test run.
constexpr int kWaitSteps = 200;
constexpr DWORD kWaitStepMs = 50;

struct ServiceHandle {
    SC_HANDLE h = nullptr;
    explicit ServiceHandle(SC_HANDLE handle) : h(handle) {}
    ~ServiceHandle() {
        if (h) CloseServiceHandle(h);
    }
    ServiceHandle(const ServiceHandle&) = delete;
    ServiceHandle& operator=(const ServiceHandle&) = delete;
    explicit operator bool() const { return h != nullptr; }
};

constexpr int kStopped = 3;
constexpr int kAbsent = 4;

int Fail(const char* what) {
    const DWORD error = GetLastError();
    std::fprintf(stderr, "driver_service: %s failed: %s\n", what, tool::Win32ErrorText(error).c_str());
    return tool::kFailed;
}

std::string ImageBesideProgram() {
    char path[MAX_PATH];
    DWORD n = GetModuleFileNameA(nullptr, path, sizeof(path));
    if (n == 0 || n >= sizeof(path)) return std::string();
    std::string image(path, n);
    size_t slash = image.find_last_of("\\/");
    image.erase(slash == std::string::npos ? 0 : slash + 1);
    return image + "zervdrv.sys";
}

std::string Absolute(const std::string& path) {
    char full[MAX_PATH];
    DWORD n = GetFullPathNameA(path.c_str(), sizeof(full), full, nullptr);
    if (n == 0 || n >= sizeof(full)) return std::string();
    return std::string(full, n);
}

bool QueryState(SC_HANDLE service, DWORD* state) {
    SERVICE_STATUS status{};
    if (!QueryServiceStatus(service, &status)) return false;
    *state = status.dwCurrentState;
    return true;
}

bool WaitForState(SC_HANDLE service, DWORD wanted) {
    for (int i = 0; i < kWaitSteps; ++i) {
        DWORD state = 0;
        if (!QueryState(service, &state)) return false;
        if (state == wanted) return true;
        Sleep(kWaitStepMs);
    }
    SetLastError(ERROR_TIMEOUT);
    return false;
}

int Install(SC_HANDLE manager, const std::string& imageArg) {
    std::string image = Absolute(imageArg.empty() ? ImageBesideProgram() : imageArg);
    if (image.empty()) return Fail("finding the driver image");
    if (GetFileAttributesA(image.c_str()) == INVALID_FILE_ATTRIBUTES) return Fail(("finding " + image).c_str());
    ServiceHandle created(CreateServiceA(manager, kServiceName, kDisplayName, SERVICE_ALL_ACCESS,
                                         SERVICE_KERNEL_DRIVER, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                         image.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
    if (created) return 0;
    if (GetLastError() != ERROR_SERVICE_EXISTS) return Fail("CreateServiceA");
    ServiceHandle existing(OpenServiceA(manager, kServiceName, SERVICE_CHANGE_CONFIG));
    if (!existing) return Fail("OpenServiceA");
    if (!ChangeServiceConfigA(existing.h, SERVICE_KERNEL_DRIVER, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                              image.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, kDisplayName)) {
        return Fail("ChangeServiceConfigA");
    }
    return 0;
}

int Start(SC_HANDLE manager) {
    ServiceHandle service(OpenServiceA(manager, kServiceName, SERVICE_START | SERVICE_QUERY_STATUS));
    if (!service) return Fail("OpenServiceA");
    if (!StartServiceA(service.h, 0, nullptr) && GetLastError() != ERROR_SERVICE_ALREADY_RUNNING) {
        return Fail("StartServiceA");
    }
    return WaitForState(service.h, SERVICE_RUNNING) ? 0 : Fail("waiting for the driver to run");
}

// A service that does not exist or does not run has nothing to stop.
int Stop(SC_HANDLE manager) {
    ServiceHandle service(OpenServiceA(manager, kServiceName, SERVICE_STOP | SERVICE_QUERY_STATUS));
    if (!service) {
        return GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST ? 0 : Fail("OpenServiceA");
    }
    SERVICE_STATUS status{};
    if (!ControlService(service.h, SERVICE_CONTROL_STOP, &status) &&
        GetLastError() != ERROR_SERVICE_NOT_ACTIVE) {
        return Fail("ControlService");
    }
    return WaitForState(service.h, SERVICE_STOPPED) ? 0 : Fail("waiting for the driver to stop");
}

int Remove(SC_HANDLE manager) {
    if (Stop(manager) != 0) return 1;
    ServiceHandle service(OpenServiceA(manager, kServiceName, DELETE));
    if (!service) {
        return GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST ? 0 : Fail("OpenServiceA");
    }
    if (!DeleteService(service.h) && GetLastError() != ERROR_SERVICE_MARKED_FOR_DELETE) {
        return Fail("DeleteService");
    }
    return 0;
}

int Status(SC_HANDLE manager) {
    ServiceHandle service(OpenServiceA(manager, kServiceName, SERVICE_QUERY_STATUS));
    if (!service) {
        if (GetLastError() != ERROR_SERVICE_DOES_NOT_EXIST) return Fail("OpenServiceA");
        std::puts("absent");
        return kAbsent;
    }
    DWORD state = 0;
    if (!QueryState(service.h, &state)) return Fail("QueryServiceStatus");
    std::puts(state == SERVICE_RUNNING ? "running" : state == SERVICE_STOPPED ? "stopped" : "pending");
    return state == SERVICE_RUNNING ? tool::kOk : kStopped;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Installs and controls the zervdrv kernel-driver service."};
    tool::Configure(app, "driver_service");
    app.require_subcommand(1, 1);
    std::string image;
    CLI::App* install = app.add_subcommand("install", "create the service, or point the existing one at IMAGE");
    install->add_option("IMAGE", image, "the driver image; zervdrv.sys beside this program when not given");
    CLI::App* start = app.add_subcommand("start", "start the driver and wait until it runs");
    CLI::App* stop = app.add_subcommand("stop", "stop the driver and wait until it has stopped");
    CLI::App* remove = app.add_subcommand("remove", "stop the driver and delete the service");
    CLI::App* status = app.add_subcommand("status", "print running, stopped, pending or absent; exit 0, 3, 3 or 4");
    const int parsed = tool::Parse(app, argc, argv);
    if (parsed >= 0) return parsed;
    ServiceHandle manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!manager) return Fail("OpenSCManagerA");
    if (install->parsed()) return Install(manager.h, image);
    if (start->parsed()) return Start(manager.h);
    if (stop->parsed()) return Stop(manager.h);
    if (remove->parsed()) return Remove(manager.h);
    (void)status;
    return Status(manager.h);
}
