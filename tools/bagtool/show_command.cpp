// show (also inventory): the groups as an administrator reads them, one section per instance, with
// the names and units of the DMI table and "unknown" for what the machine does not report.
#include <cstdio>
#include <memory>

#include "bag_commands.h"
#include "bag_decode.h"
#include "dmi_names.h"

namespace {

constexpr int32_t kUnknown = -1;

std::string Shown(const Json& a) {
    if (!a.contains("value")) {
        return "bytes " + a["bytes"].get<std::string>();
    }
    const Json& v = a["value"];
    if (v.is_number_integer()) {
        if (v.get<int64_t>() == kUnknown) {
            return "unknown";
        }
        const std::string unit = a.value("unit", std::string());
        const std::string name = a.value("valueName", std::string());
        return v.dump() + (unit.empty() ? "" : " " + unit) + (name.empty() ? "" : " (" + name + ")");
    }
    const std::string text = v.get<std::string>();
    if (text == "0xFFFFFFFFFFFFFFFF") {
        return "unknown";
    }
    return a["type"] == 8 ? (text.empty() ? "(none)" : text) : text;
}

}  // namespace

void RegisterShowCommand(BagCommands& commands) {
    struct Options {
        std::string path;
        std::string className;
    };
    auto o = std::make_shared<Options>();
    CLI::App& show = commands.Add("show", "the DMI groups as an inventory, one section per instance", [o](const BagToolOptions& options) {
        const DmiClassName* only = nullptr;
        if (!o->className.empty()) {
            only = FindDmiClass(o->className);
            if (!only) {
                std::fprintf(stderr, "bagtool: --class: no class %s (the classes are %s)\n", o->className.c_str(),
                             DmiClassList().c_str());
                return bagexit::kUsage;
            }
        }
        std::vector<uint8_t> file;
        if (!LoadForCommand(o->path, &file)) {
            return bagexit::kUnreadable;
        }
        const BagPicture picture = ReadBag(file, kDmiSignature);
        Json groups = Json::array();
        for (const auto& [key, record] : DecodedGroups(file, picture)) {
            if (only && key.first != only->groupClass) {
                continue;
            }
            Json g;
            g["class"] = key.first;
            g["className"] = DmiClassLabel(key.first);
            g["instance"] = key.second;
            g["attributes"] = record.value("attributes", Json::array());
            groups.push_back(g);
        }
        if (options.json) {
            PrintJson({{"file", o->path}, {"groups", groups}});
            return bagexit::kOk;
        }
        for (const Json& g : groups) {
            const DmiClassName* c = FindDmiClass(g["class"].get<uint32_t>());
            std::printf("%s (class %u), instance %u\n", c ? c->title : g["className"].get<std::string>().c_str(),
                        g["class"].get<unsigned>(), g["instance"].get<unsigned>());
            for (const Json& a : g["attributes"]) {
                std::printf("\t%s: %s\n", a["name"].get<std::string>().c_str(), Shown(a).c_str());
            }
            std::printf("\n");
        }
        std::printf("%zu groups\n", groups.size());
        return bagexit::kOk;
    });
    show.alias("inventory");
    show.add_option("FILE", o->path, "the bag file")->required();
    show.add_option("--class", o->className, "only this class, by name or number: " + DmiClassList());
}
