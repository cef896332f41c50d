// Host simulator: loads ZERVGATH.DLL from its own directory the way the host service does, drives every
// gatherer through the data packet flow and prints what it got.
#include <windows.h>

#include <CLI/CLI.hpp>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "gatherer/sing_exports.h"
#include "packet_decoders.h"

namespace {

std::string OwnDirectory() {
    char path[MAX_PATH];
    DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
    if (length == 0 || length >= sizeof path) {
        return std::string();
    }
    std::string directory(path, length);
    const size_t slash = directory.find_last_of("\\/");
    return slash == std::string::npos ? std::string() : directory.substr(0, slash + 1);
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

void PrintFields(const Json& value, const std::string& indent) {
    for (auto it = value.begin(); it != value.end(); ++it) {
        const Json& field = it.value();
        if (field.is_object()) {
            std::printf("%s%s:\n", indent.c_str(), it.key().c_str());
            PrintFields(field, indent + "  ");
        } else if (field.is_array()) {
            std::printf("%s%s:\n", indent.c_str(), it.key().c_str());
            for (size_t i = 0; i < field.size(); ++i) {
                if (field[i].is_object()) {
                    std::printf("%s  [%zu]\n", indent.c_str(), i);
                    PrintFields(field[i], indent + "    ");
                } else {
                    std::printf("%s  [%zu] %s\n", indent.c_str(), i, field[i].dump(-1, ' ', false, Json::error_handler_t::replace).c_str());
                }
            }
        } else if (field.is_string()) {
            std::printf("%s%s: \"%s\"\n", indent.c_str(), it.key().c_str(), field.get<std::string>().c_str());
        } else {
            std::printf("%s%s: %s\n", indent.c_str(), it.key().c_str(), field.dump(-1, ' ', false, Json::error_handler_t::replace).c_str());
        }
    }
}

Json RunGatherer(const SingExports& x, uint32_t index) {
    Json report;
    const char* name = x.Name(index);
    report["index"] = index;
    report["name"] = name ? name : "";
    report["packetID"] = Hex(x.GetUniquePacketID(index), 8);
    report["init"] = x.Init(index);
    report["update"] = x.Update(index, 0, 0);
    const int32_t length = x.GetDataBufLen(index, 0, 0);
    report["length"] = length;
    std::vector<uint8_t> packet;
    if (length > 0 && length <= 16 * 1024 * 1024) {
        packet.assign(static_cast<size_t>(length), 0);
        report["fill"] = x.FillDataBuf(index, packet.data(), 0, 0);
        const uint32_t id = x.GetUniquePacketID(index);
        Json decoded = DecodePacket(id, packet.data(), packet.size());
        if (!decoded.is_null()) {
            report["packet"] = decoded;
        }
    }
    report["bytes"] = packet;
    return report;
}

void PrintReport(const Json& gatherer) {
    std::printf("[%u] %s  packet ID %s\n", gatherer["index"].get<unsigned>(),
                gatherer["name"].get<std::string>().c_str(), gatherer["packetID"].get<std::string>().c_str());
    std::printf("  SING_Init %d, SING_Update %d, SING_GetDataBufLen %d\n", gatherer["init"].get<int>(),
                gatherer["update"].get<int>(), gatherer["length"].get<int>());
    if (gatherer.contains("packet")) {
        PrintFields(gatherer["packet"], "    ");
    }
    const std::vector<uint8_t> bytes = gatherer["bytes"].get<std::vector<uint8_t>>();
    if (!gatherer.contains("packet") && !bytes.empty()) {
        std::printf("%s", HexDump(bytes, "    ").c_str());
    }
}

// The DMI flows as the host runs them: a refresh first, so that one event code takes in every
// gatherer; one flag word collected for the inits and one for the updates, each handed back to every
// gatherer; then every gatherer writes its groups into the bag file.
Json RunDmiFlows(const SingExports& x, unsigned count, uint32_t eventCode) {
    Json dmi;
    dmi["eventCode"] = eventCode;
    x.FlagDMIRefresh(0);
    uint32_t inits = 0;
    for (unsigned i = 0; i < count; ++i) {
        x.FlagDMIInits(i, eventCode, 0, &inits);
    }
    for (unsigned i = 0; i < count; ++i) {
        x.DMIInit(i, inits);
    }
    uint32_t updates = 0;
    for (unsigned i = 0; i < count; ++i) {
        x.FlagDMIUpdates(i, eventCode, 0, &updates);
    }
    for (unsigned i = 0; i < count; ++i) {
        x.DMIUpdate(i, updates);
    }
    dmi["initFlags"] = Hex(inits, 8);
    dmi["updateFlags"] = Hex(updates, 8);
    Json fill = Json::array();
    for (unsigned i = 0; i < count; ++i) {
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
    CLI::App app{"Loads ZERVGATH.DLL like the host service and prints every gatherer's data packet."};
    bool json = false;
    std::string library = "ZERVGATH.DLL";
    app.add_flag("--json", json, "print the report as JSON");
    app.add_option("--dll", library, "the library to load, relative to this program's directory");
    CLI11_PARSE(app, argc, argv);

    const std::string path = OwnDirectory() + library;
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    HMODULE module = LoadLibraryA(path.c_str());
    if (!module) {
        std::fprintf(stderr, "gathhost: cannot load %s (error %lu)\n", path.c_str(), GetLastError());
        return 1;
    }
    SingExports x{};
    const char* missing = ResolveSingExports(module, x);
    if (missing) {
        std::fprintf(stderr, "gathhost: %s does not export %s\n", path.c_str(), missing);
        FreeLibrary(module);
        return 1;
    }

    const unsigned count = x.NumGatherers();
    Json report;
    report["library"] = path;
    report["gatherers"] = Json::array();
    for (unsigned i = 0; i < count; ++i) {
        report["gatherers"].push_back(RunGatherer(x, i));
    }
    // Event 20 is the video gatherer's own; after the refresh every gatherer takes part in it.
    report["dmi"] = RunDmiFlows(x, count, 20);
    if (json) {
        std::printf("%s\n", report.dump(2, ' ', false, Json::error_handler_t::replace).c_str());
    } else {
        std::printf("%s: %u gatherers\n", library.c_str(), count);
        for (const Json& gatherer : report["gatherers"]) {
            PrintReport(gatherer);
        }
        PrintDmi(report["dmi"]);
    }
    for (unsigned i = 0; i < count; ++i) {
        x.Close(i);
    }
    FreeLibrary(module);
    return 0;
}
