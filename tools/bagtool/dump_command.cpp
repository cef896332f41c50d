// dump: header, index chain, every entry and every record decoded, with DMI names; written as it is
// decoded, text or JSON alike.
#include <cstdio>
#include <memory>

#include "bag_commands.h"
#include "bag_decode.h"
#include "json_stream.h"

namespace {

const char* StateName(EntryState s) {
    return s == EntryState::kLive ? "live" : s == EntryState::kFree ? "free" : "empty";
}

bool Decodable(const BagEntry& e, const std::vector<uint8_t>& file) {
    return e.state == EntryState::kLive && !e.overlapsEarlier && e.offset != 0 && e.offset <= file.size() &&
           e.length <= file.size() - e.offset;
}

std::string LeftOut(const BagPicture& p) {
    return std::to_string(p.problemsLeftOut) + " more problems, not listed";
}

bool StreamsIndexEntries(const Json& r) { return r.contains("entries") && r["entries"].is_null(); }

Json EntryJson(const BagEntry& e) {
    return {{"block", e.block}, {"slot", e.slot}, {"state", StateName(e.state)}, {"key", Hex(e.key)},
            {"offset", e.offset}, {"length", e.length}};
}

// Entries and records are written one at a time: a file of a million empty slots or of key indexes
// with thousands of entries each never becomes one document in memory.
void DumpJson(const std::string& path, const std::vector<uint8_t>& file, const BagPicture& p) {
    JsonStream out(stdout);
    out.BeginObject();
    out.Key("file").Value(path);
    out.Key("size").Value(p.fileSize);
    if (p.headerRead) {
        out.Key("header").Value({{"signature", Hex(p.signature)},
                                 {"magic", Hex(p.magic)},
                                 {"entriesPerBlock", p.entriesPerBlock},
                                 {"firstBlockOffset", p.firstBlockOffset}});
    }
    out.Key("chain").BeginArray();
    for (const BagBlock& b : p.blocks) {
        out.Value({{"offset", b.offset}, {"next", b.next}});
    }
    out.EndArray();
    out.Key("entries").BeginArray();
    for (const BagEntry& e : p.entries) {
        out.Value(EntryJson(e));
    }
    out.EndArray();
    out.Key("records").BeginArray();
    for (const BagEntry& e : p.entries) {
        if (!Decodable(e, file)) {
            continue;
        }
        const Json r = DecodeRecord(e, file, false);
        out.BeginObject();
        for (const auto& member : r.items()) {
            out.Key(member.key());
            if (member.key() == "entries" && member.value().is_null()) {
                out.BeginArray();
                ForEachKeyIndexEntry(file.data() + e.offset, [&out](const Json& entry) { out.Value(entry); });
                out.EndArray();
            } else {
                out.Value(member.value());
            }
        }
        out.EndObject();
    }
    out.EndArray();
    out.Key("problems").BeginArray();
    for (const std::string& why : p.problems) {
        out.Value(why);
    }
    for (const std::string& why : p.contentProblems) {
        out.Value(why);
    }
    if (p.problemsLeftOut != 0) {
        out.Value(LeftOut(p));
    }
    out.EndArray();
    out.EndObject();
    out.Finish();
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

void PrintIndexEntry(const Json& e) {
    std::printf("    key value %u -> instance %u (next %u, previous %u)%s\n", e["keyValue"].get<unsigned>(),
                e["instance"].get<unsigned>(), e["next"].get<unsigned>(), e["previous"].get<unsigned>(),
                e.contains("unlinked") ? " not linked" : "");
}

void PrintRecord(const Json& r, const uint8_t* data) {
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
            if (StreamsIndexEntries(r)) {
                ForEachKeyIndexEntry(data, PrintIndexEntry);
            } else {
                for (const Json& e : r["entries"]) {
                    PrintIndexEntry(e);
                }
            }
        } else {
            std::printf("\n");
        }
    }
    for (const Json& why : r.value("problems", Json::array())) {
        std::printf("    problem: %s\n", why.get<std::string>().c_str());
    }
}

void PrintDump(const std::string& path, const std::vector<uint8_t>& file, const BagPicture& p) {
    std::printf("%s: %llu bytes\n", path.c_str(), static_cast<unsigned long long>(p.fileSize));
    if (p.headerRead) {
        std::printf("header: signature %s, magic %s, %u entries per block, first block at %u\n",
                    Hex(p.signature).c_str(), Hex(p.magic).c_str(), p.entriesPerBlock, p.firstBlockOffset);
    }
    std::printf("index chain:");
    for (const BagBlock& b : p.blocks) {
        std::printf(" %u", b.offset);
    }
    std::printf("\nentries:\n");
    for (const BagEntry& e : p.entries) {
        std::printf("  %u/%-3u %-5s key %s offset %u length %u\n", e.block, e.slot, StateName(e.state),
                    Hex(e.key).c_str(), e.offset, e.length);
    }
    std::printf("records:\n");
    for (const BagEntry& e : p.entries) {
        if (Decodable(e, file)) {
            PrintRecord(DecodeRecord(e, file, false), file.data() + e.offset);
        }
    }
    for (const auto* list : {&p.problems, &p.contentProblems}) {
        for (const std::string& why : *list) {
            std::printf("problem: %s\n", why.c_str());
        }
    }
    if (p.problemsLeftOut != 0) {
        std::printf("problem: %s\n", LeftOut(p).c_str());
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
                                      const BagPicture picture = ReadBag(file, kDmiSignature);
                                      if (options.json) {
                                          DumpJson(*path, file, picture);
                                      } else {
                                          PrintDump(*path, file, picture);
                                      }
                                      return bagexit::kOk;
                                  });
    dump.add_option("FILE", *path, "the bag file")->required();
}
