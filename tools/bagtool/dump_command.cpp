// dump: header, index chain, every entry and every record decoded, with DMI names.
#include <cstdio>
#include <memory>

#include "bag_commands.h"
#include "bag_decode.h"

namespace {

const char* StateName(EntryState s) {
    return s == EntryState::kLive ? "live" : s == EntryState::kFree ? "free" : "empty";
}

Json Dump(const std::string& path, const std::vector<uint8_t>& file, const BagPicture& p) {
    Json j;
    j["file"] = path;
    j["size"] = p.fileSize;
    if (p.headerRead) {
        j["header"] = {{"signature", Hex(p.signature)},
                       {"magic", Hex(p.magic)},
                       {"entriesPerBlock", p.entriesPerBlock},
                       {"firstBlockOffset", p.firstBlockOffset}};
    }
    Json chain = Json::array();
    for (const BagBlock& b : p.blocks) {
        chain.push_back({{"offset", b.offset}, {"next", b.next}});
    }
    j["chain"] = chain;
    Json entries = Json::array();
    Json records = Json::array();
    for (const BagEntry& e : p.entries) {
        entries.push_back({{"block", e.block}, {"slot", e.slot}, {"state", StateName(e.state)}, {"key", Hex(e.key)},
                           {"offset", e.offset}, {"length", e.length}});
        if (e.state == EntryState::kLive && !e.overlapsEarlier && e.offset != 0 && e.offset <= file.size() &&
            e.length <= file.size() - e.offset) {
            records.push_back(DecodeRecord(e, file));
        }
    }
    j["entries"] = entries;
    j["records"] = records;
    j["problems"] = p.AllProblems();
    return j;
}

std::string ValueText(const Json& a) {
    if (!a.contains("value")) {
        return "bytes " + a["bytes"].get<std::string>();
    }
    if (a["value"].is_string()) {
        return "\"" + a["value"].get<std::string>() + "\"";
    }
    return a["value"].dump() + (a.contains("valueName") ? " (" + a["valueName"].get<std::string>() + ")" : "");
}

void PrintDump(const Json& j) {
    std::printf("%s: %llu bytes\n", j["file"].get<std::string>().c_str(), j["size"].get<unsigned long long>());
    if (j.contains("header")) {
        const Json& h = j["header"];
        std::printf("header: signature %s, magic %s, %u entries per block, first block at %u\n",
                    h["signature"].get<std::string>().c_str(), h["magic"].get<std::string>().c_str(),
                    h["entriesPerBlock"].get<unsigned>(), h["firstBlockOffset"].get<unsigned>());
    }
    std::printf("index chain:");
    for (const Json& b : j["chain"]) {
        std::printf(" %u", b["offset"].get<unsigned>());
    }
    std::printf("\nentries:\n");
    for (const Json& e : j["entries"]) {
        std::printf("  %u/%-3u %-5s key %s offset %u length %u\n", e["block"].get<unsigned>(), e["slot"].get<unsigned>(),
                    e["state"].get<std::string>().c_str(), e["key"].get<std::string>().c_str(),
                    e["offset"].get<unsigned>(), e["length"].get<unsigned>());
    }
    std::printf("records:\n");
    for (const Json& r : j["records"]) {
        if (r["kind"] == "group") {
            std::printf("  %s group class %u (%s) instance %u, %u bytes at %u, expiry %s\n",
                        r["key"].get<std::string>().c_str(), r["class"].get<unsigned>(),
                        r["className"].get<std::string>().c_str(), r["instance"].get<unsigned>(),
                        r["length"].get<unsigned>(), r["offset"].get<unsigned>(),
                        r.value("expiry", std::string("-")).c_str());
            for (const Json& a : r.value("attributes", Json::array())) {
                std::printf("    attribute %u (%s) type %u: %s\n", a["id"].get<unsigned>(),
                            a["name"].get<std::string>().c_str(), a["type"].get<unsigned>(), ValueText(a).c_str());
            }
        } else {
            std::printf("  %s key index of class %u (%s), %u bytes at %u", r["key"].get<std::string>().c_str(),
                        r["class"].get<unsigned>(), r["className"].get<std::string>().c_str(),
                        r["length"].get<unsigned>(), r["offset"].get<unsigned>());
            if (r.contains("first")) {
                std::printf(", first %u, last %u\n", r["first"].get<unsigned>(), r["last"].get<unsigned>());
                for (const Json& e : r["entries"]) {
                    std::printf("    key value %u -> instance %u (next %u, previous %u)%s\n", e["keyValue"].get<unsigned>(),
                                e["instance"].get<unsigned>(), e["next"].get<unsigned>(), e["previous"].get<unsigned>(),
                                e.contains("unlinked") ? " not linked" : "");
                }
            } else {
                std::printf("\n");
            }
        }
        for (const Json& why : r.value("problems", Json::array())) {
            std::printf("    problem: %s\n", why.get<std::string>().c_str());
        }
    }
    for (const Json& why : j["problems"]) {
        std::printf("problem: %s\n", why.get<std::string>().c_str());
    }
}

}  // namespace

void RegisterDumpCommand(BagCommands& commands) {
    auto path = std::make_shared<std::string>();
    CLI::App& dump = commands.Add("dump", "header, index chain, every entry and every record, with DMI names",
                                  [path](const BagToolOptions& options) {
                                      std::vector<uint8_t> file;
                                      if (!LoadForCommand(*path, &file)) {
                                          return bagexit::kUnreadable;
                                      }
                                      const Json j = Dump(*path, file, ReadBag(file, kDmiSignature));
                                      if (options.json) {
                                          PrintJson(j);
                                      } else {
                                          PrintDump(j);
                                      }
                                      return bagexit::kOk;
                                  });
    dump.add_option("FILE", *path, "the bag file")->required();
}
