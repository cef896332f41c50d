// Host simulator: loads ZERVGATH.DLL from its own directory the way the host service does, drives the
// chosen gatherers through the data packet flow and the DMI flows, and prints what it got, as text or
// as one JSON document (the report schema is described in the README).
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <set>
#include <string>
#include <vector>

#include "../common/tool_cli.h"
#include "le_bytes.h"
#include "bagfile/bag_format.h"
#include "protocol/sing_exports.h"
#include "packet_decoders.h"
#include "prometheus_text.h"

namespace {

// Version of the JSON report's layout: raised whenever a field changes name, type or meaning.
constexpr int kSchemaVersion = 1;
// Event 20 is the video gatherer's own; after the refresh every gatherer takes part in it.
constexpr uint32_t kDmiEvent = 20;
constexpr uint32_t kDmiSignature = 0x444D4931;
constexpr const char* kBagName = "ZERVDMI.BAG";
constexpr const char* kParametersKey = "SOFTWARE\\Varnox\\Tesmar\\Parameters";

// Exit statuses beyond the shared ones.
constexpr int kNoBagWritten = 3;

struct Companion {
    const char* file;
    const char* without;
};

constexpr Companion kCompanions[] = {
    {"ZERVSINF.DLL", "the keyboard, mouse and serial port facts read as zeros"},
    {"ZERVHOST.DLL", "the video registry facts are skipped and the bag file goes to the current directory"},
    {"ZERVTEXT.DLL", "the resource texts (keyboard, adapter and monitor defaults) are empty"},
};

std::string OwnDirectory() {
    const std::string path = tool::OwnPath();
    const size_t slash = path.find_last_of("\\/");
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

bool FileExists(const std::string& path) {
    const DWORD attributes = GetFileAttributesA(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

std::string HexString(const std::vector<uint8_t>& bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    return out;
}

std::string HexDump(const std::vector<uint8_t>& bytes, const char* indent) {
    std::string out;
    char line[128];
    for (size_t row = 0; row < bytes.size(); row += 16) {
        int used = std::snprintf(line, sizeof line, "%s%04zx ", indent, row);
        for (size_t i = row; i < row + 16 && i < bytes.size(); ++i) {
            used += std::snprintf(line + used, sizeof line - static_cast<size_t>(used), " %02x", bytes[i]);
        }
        out += line;
        out += '\n';
    }
    return out;
}

std::string Dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

void PrintFields(const Json& value, const std::string& indent) {
    for (auto it = value.begin(); it != value.end(); ++it) {
        const Json& field = it.value();
        if (field.is_object()) {
            std::printf("%s%s:\n", indent.c_str(), it.key().c_str());
            PrintFields(field, indent + "  ");
        } else if (field.is_array() && !field.empty() && field[0].is_object()) {
            std::printf("%s%s:\n", indent.c_str(), it.key().c_str());
            for (size_t i = 0; i < field.size(); ++i) {
                std::printf("%s  [%zu]\n", indent.c_str(), i);
                PrintFields(field[i], indent + "    ");
            }
        } else if (field.is_string()) {
            std::printf("%s%s: \"%s\"\n", indent.c_str(), it.key().c_str(), field.get<std::string>().c_str());
        } else {
            std::printf("%s%s: %s\n", indent.c_str(), it.key().c_str(), Dump(field).c_str());
        }
    }
}

std::string UtcNow() {
    SYSTEMTIME t{};
    GetSystemTime(&t);
    char text[32];
    std::snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02uZ", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute,
                  t.wSecond);
    return text;
}

Json ComputerName() {
    char name[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD size = sizeof name;
    if (!GetComputerNameA(name, &size)) {
        return nullptr;
    }
    return tool::AnsiToUtf8(std::string(name, size < sizeof name ? size : sizeof name - 1));
}

// Where the library will put the bag file, found the way it finds it: DMIPATH, else the system
// directory when the host library's query says so, else the current directory; a directory that does
// not fit the library's buffers leaves the bare name there too.
std::string BagPath(const std::string& directory) {
    constexpr size_t kPathSize = 256;
    constexpr UINT kSystemDirectorySize = 64;
    HKEY key = nullptr;
    std::string folder;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kParametersKey, 0, KEY_READ, &key) == ERROR_SUCCESS) {
        char value[kPathSize] = {};
        DWORD size = sizeof value;
        if (RegQueryValueExA(key, "DMIPATH", nullptr, nullptr, reinterpret_cast<BYTE*>(value), &size) == ERROR_SUCCESS &&
            std::memchr(value, 0, sizeof value) != nullptr) {
            folder = value;
        }
        RegCloseKey(key);
    } else {
        HMODULE host = LoadLibraryA((directory + "ZERVHOST.DLL").c_str());
        using Query = int32_t(WINAPI*)();
        const Query query = host ? reinterpret_cast<Query>(reinterpret_cast<void*>(GetProcAddress(host, MAKEINTRESOURCEA(38)))) : nullptr;
        char system[kSystemDirectorySize] = {};
        if (query && query() != 0) {
            const UINT length = GetSystemDirectoryA(system, sizeof system);
            if (length > 0 && length < sizeof system) {
                folder = system;
            }
        }
        if (host) {
            FreeLibrary(host);
        }
    }
    std::string relative = folder.empty() ? std::string(kBagName) : folder + "\\" + kBagName;
    if (relative.size() >= kPathSize) {
        relative = kBagName;
    }
    char full[MAX_PATH] = {};
    const DWORD length = GetFullPathNameA(relative.c_str(), sizeof full, full, nullptr);
    return length == 0 || length >= sizeof full ? relative : std::string(full, length);
}

struct FileStamp {
    bool exists = false;
    FILETIME written{};
    DWORD sizeLow = 0;
};

FileStamp StampOf(const std::string& path) {
    FileStamp s;
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data) && !(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        s.exists = true;
        s.written = data.ftLastWriteTime;
        s.sizeLow = data.nFileSizeLow;
    }
    return s;
}

// Seconds since 1970 UTC, for the exposition's timestamp.
int64_t UnixSeconds() {
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    const uint64_t ticks = (static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    constexpr uint64_t kTicksPerSecond = 10000000, kEpochSeconds = 11644473600;
    return static_cast<int64_t>(ticks / kTicksPerSecond - kEpochSeconds);
}

ExpositionExtras ExtrasOf(const std::string& bagPath, bool written, int64_t when) {
    ExpositionExtras extras;
    extras.unixSeconds = when;
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (written && GetFileAttributesExA(bagPath.c_str(), GetFileExInfoStandard, &data)) {
        extras.bagSizeKnown = true;
        extras.bagSizeBytes = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    }
    return extras;
}

// Whether the publication left a DMI bag at path, and if not, why: the library says nothing of it.
Json BagOutcome(const std::string& path, const FileStamp& before) {
    Json bag;
    bag["path"] = tool::AnsiToUtf8(path);
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        const size_t slash = path.find_last_of('\\');
        const std::string folder = slash == std::string::npos ? std::string(".") : path.substr(0, slash);
        const DWORD attributes = GetFileAttributesA(folder.c_str());
        bag["written"] = false;
        bag["reason"] = attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)
                            ? "the directory " + tool::AnsiToUtf8(folder) + " does not exist"
                            : "the file cannot be opened: " + tool::Win32ErrorText(error);
        return bag;
    }
    uint8_t header[16] = {};
    DWORD got = 0;
    const BOOL read = ReadFile(file, header, sizeof header, &got, nullptr);
    CloseHandle(file);
    if (!read || got < sizeof header || Load32(header + bagformat::kHeaderSignature) != kDmiSignature ||
        Load32(header + bagformat::kHeaderMagic) != bagformat::kMagic) {
        bag["written"] = false;
        bag["reason"] = "the file is not a DMI bag file; the library left it alone";
        return bag;
    }
    const FileStamp after = StampOf(path);
    const bool changed = !before.exists || after.sizeLow != before.sizeLow ||
                         CompareFileTime(&after.written, &before.written) != 0;
    bag["written"] = true;
    bag["reason"] = changed ? Json(nullptr) : Json("the file kept its bytes: every group was already stored as published");
    return bag;
}

Json RunGatherer(const SingExports& x, uint32_t index, std::vector<uint8_t>& packet) {
    Json report;
    const char* name = x.Name(index);
    report["index"] = index;
    report["name"] = name ? name : "";
    const uint32_t id = x.GetUniquePacketID(index);
    report["packetId"] = Hex(id, 8);
    report["initResult"] = x.Init(index);
    report["updateResult"] = x.Update(index, 0, 0);
    const int32_t length = x.GetDataBufLen(index, 0, 0);
    report["packetLength"] = length;
    packet.clear();
    report["fillResult"] = nullptr;
    report["packet"] = nullptr;
    if (length > 0 && length <= 16 * 1024 * 1024) {
        packet.assign(static_cast<size_t>(length), 0);
        report["fillResult"] = x.FillDataBuf(index, packet.data(), 0, 0);
        report["packet"] = DecodePacket(id, packet.data(), packet.size());
    }
    report["raw"] = HexString(packet);
    return report;
}

void PrintReport(const Json& gatherer, const std::vector<uint8_t>& bytes) {
    std::printf("[%u] %s  packet ID %s\n", gatherer["index"].get<unsigned>(),
                gatherer["name"].get<std::string>().c_str(), gatherer["packetId"].get<std::string>().c_str());
    std::printf("  SING_Init %d, SING_Update %d, SING_GetDataBufLen %d\n", gatherer["initResult"].get<int>(),
                gatherer["updateResult"].get<int>(), gatherer["packetLength"].get<int>());
    if (!gatherer["packet"].is_null()) {
        PrintFields(gatherer["packet"], "    ");
    } else if (!bytes.empty()) {
        std::printf("%s", HexDump(bytes, "    ").c_str());
    }
}

// The DMI flows as the host runs them: a refresh first, so that one event code takes in every
// gatherer; one flag word collected for the inits and one for the updates, each handed back to every
// gatherer; then every gatherer writes its groups into the bag file.
Json RunDmiFlows(const SingExports& x, const std::vector<uint32_t>& chosen, uint32_t eventCode) {
    Json dmi;
    dmi["eventCode"] = eventCode;
    x.FlagDMIRefresh(0);
    uint32_t inits = 0;
    for (uint32_t i : chosen) {
        x.FlagDMIInits(i, eventCode, 0, &inits);
    }
    for (uint32_t i : chosen) {
        x.DMIInit(i, inits);
    }
    uint32_t updates = 0;
    for (uint32_t i : chosen) {
        x.FlagDMIUpdates(i, eventCode, 0, &updates);
    }
    for (uint32_t i : chosen) {
        x.DMIUpdate(i, updates);
    }
    dmi["initFlags"] = Hex(inits, 8);
    dmi["updateFlags"] = Hex(updates, 8);
    Json fill = Json::array();
    for (uint32_t i : chosen) {
        const char* name = x.Name(i);
        fill.push_back({{"index", i}, {"name", name ? name : ""}, {"result", x.FillDMIInfo(i, eventCode, 0, 0)}});
    }
    dmi["fillDMIInfo"] = fill;
    return dmi;
}

void PrintDmi(const Json& dmi) {
    std::printf("DMI flows, event %u after SING_FlagDMIRefresh: init flags %s, update flags %s\n",
                dmi["eventCode"].get<unsigned>(), dmi["initFlags"].get<std::string>().c_str(),
                dmi["updateFlags"].get<std::string>().c_str());
    for (const Json& g : dmi["fillDMIInfo"]) {
        std::printf("  SING_FillDMIInfo [%u] %s: %d\n", g["index"].get<unsigned>(), g["name"].get<std::string>().c_str(),
                    g["result"].get<int>());
    }
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Loads ZERVGATH.DLL like the host service, prints every gatherer's data packet and runs the DMI flows."};
    tool::Configure(app, "gathhost");
    bool json = false;
    bool prometheus = false;
    std::string library = "ZERVGATH.DLL";
    std::vector<std::string> only;
    CLI::Option* jsonFlag = app.add_flag("--json", json, "print the report as one JSON document");
    app.add_flag("--prometheus", prometheus,
                 "print the inventory in the Prometheus text exposition format, for a textfile collector")
        ->excludes(jsonFlag);
    app.add_option("--dll", library, "the library to load, relative to this program's directory");
    app.add_option("--only", only, "run only these gatherers (names as SING_Name gives them)")->delimiter(',');
    const int parsed = tool::Parse(app, argc, argv);
    if (parsed >= 0) {
        return parsed;
    }

    const std::string directory = OwnDirectory();
    Json warnings = Json::array();
    for (const Companion& c : kCompanions) {
        if (!FileExists(directory + c.file)) {
            const std::string text = c.file + std::string(" is missing beside gathhost.exe: ") + c.without;
            std::fprintf(stderr, "gathhost: warning: %s\n", text.c_str());
            warnings.push_back(text);
        }
    }
    const std::string path = directory + library;
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    HMODULE module = LoadLibraryA(path.c_str());
    if (!module) {
        std::fprintf(stderr, "gathhost: cannot load %s: %s\n", path.c_str(), tool::Win32ErrorText(GetLastError()).c_str());
        return tool::kFailed;
    }
    SingExports x{};
    const char* missing = ResolveSingExports(module, x);
    if (missing) {
        std::fprintf(stderr, "gathhost: %s does not export %s\n", path.c_str(), missing);
        FreeLibrary(module);
        return tool::kFailed;
    }

    const unsigned count = x.NumGatherers();
    std::vector<uint32_t> chosen;
    std::set<std::string> unknown(only.begin(), only.end());
    std::string names;
    for (unsigned i = 0; i < count; ++i) {
        const char* name = x.Name(i);
        const std::string text = name ? name : "";
        names += (names.empty() ? "" : ", ") + text;
        if (only.empty() || unknown.erase(text) != 0 || std::find(only.begin(), only.end(), text) != only.end()) {
            chosen.push_back(i);
        }
    }
    if (!unknown.empty()) {
        std::fprintf(stderr, "gathhost: --only: no gatherer is named %s (the gatherers are %s)\n",
                     unknown.begin()->c_str(), names.c_str());
        FreeLibrary(module);
        return tool::kUsage;
    }

    Json report;
    report["schema"] = kSchemaVersion;
    report["tool"] = {{"name", "gathhost"}, {"version", tool::OwnVersion()}};
    const std::string dllVersion = tool::FileVersionOf(path);
    report["library"] = {{"path", tool::AnsiToUtf8(path)},
                         {"version", dllVersion.empty() ? Json(nullptr) : Json(dllVersion)}};
    const int64_t started = UnixSeconds();
    report["time"] = UtcNow();
    report["computerName"] = ComputerName();
    report["warnings"] = warnings;
    report["gatherers"] = Json::array();
    std::vector<std::vector<uint8_t>> packets;
    for (uint32_t i : chosen) {
        packets.emplace_back();
        report["gatherers"].push_back(RunGatherer(x, i, packets.back()));
    }
    const std::string bagPath = BagPath(directory);
    const FileStamp before = StampOf(bagPath);
    report["dmi"] = RunDmiFlows(x, chosen, kDmiEvent);
    const Json bag = BagOutcome(bagPath, before);
    report["dmi"]["bagFile"] = bag;
    for (uint32_t i : chosen) {
        x.Close(i);
    }
    FreeLibrary(module);

    if (bag["written"].get<bool>()) {
        std::fprintf(stderr, "gathhost: DMI bag file written: %s\n", bagPath.c_str());
    } else {
        std::fprintf(stderr, "gathhost: DMI bag file not written at %s: %s\n", bagPath.c_str(),
                     bag["reason"].get<std::string>().c_str());
    }
    if (prometheus) {
        // The format's lines end in a line feed alone; a text-mode stdout would add carriage returns.
        std::fflush(stdout);
        _setmode(_fileno(stdout), _O_BINARY);
        std::printf("%s", PrometheusText(report, ExtrasOf(bagPath, bag["written"].get<bool>(), started)).c_str());
    } else if (json) {
        std::printf("%s\n", report.dump(2, ' ', false, Json::error_handler_t::replace).c_str());
    } else {
        std::printf("%s %s, %s: %u gatherers, %zu run\n", library.c_str(), dllVersion.c_str(),
                    report["computerName"].is_null() ? "?" : report["computerName"].get<std::string>().c_str(), count,
                    chosen.size());
        for (size_t k = 0; k < chosen.size(); ++k) {
            PrintReport(report["gatherers"][k], packets[k]);
        }
        PrintDmi(report["dmi"]);
        std::printf("DMI bag file: %s%s%s\n", bag["path"].get<std::string>().c_str(),
                    bag["written"].get<bool>() ? "" : " not written: ",
                    bag["written"].get<bool>() ? "" : bag["reason"].get<std::string>().c_str());
    }
    std::fflush(stdout);
    return bag["written"].get<bool>() ? tool::kOk : kNoBagWritten;
}
