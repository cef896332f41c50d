// diff: which groups and attributes changed between two bag files, such as two publications of one
// machine. Status 0 when they hold the same groups, 1 when they differ, 2 when one cannot be read.
#include <cstdio>
#include <memory>

#include "bag_commands.h"
#include "bag_decode.h"
#include "dmi_names.h"

namespace {

// An attribute without a decoded value is represented by its bytes as text, so that it can still
// be compared and printed.
Json ValueOf(const Json& a) { return a.contains("value") ? a["value"] : Json("bytes " + a["bytes"].get<std::string>()); }

// Gives an empty map for a record without "attributes". When an id occurs twice, emplace keeps the
// first one.
std::map<uint32_t, Json> ById(const Json& record) {
    std::map<uint32_t, Json> out;
    for (const Json& a : record.value("attributes", Json::array())) {
        out.emplace(a["id"].get<uint32_t>(), a);
    }
    return out;
}

// A value as the text lines show it: the number with the name its definition gives it.
std::string Shown(const Json& value, const Json& name) {
    // The name is added only to a value that is present: 3 with the name "x" gives 3 (x), 3
    // without a name gives 3, and null gives (none).
    return value.is_null() ? "(none)" : value.dump() + (name.is_string() ? " (" + name.get<std::string>() + ")" : "");
}

// Only integers are looked up; other values, and integers the lookup has no name for, give null.
Json NameOf(uint32_t groupClass, uint32_t id, const Json& value) {
    const char* name = value.is_number_integer() ? DmiValueName(groupClass, id, value.get<int64_t>()) : nullptr;
    return name ? Json(name) : Json(nullptr);
}

std::string Label(const GroupKey& key) {
    return DmiClassLabel(key.first) + " (class " + std::to_string(key.first) + ") instance " + std::to_string(key.second);
}

}  // namespace

void RegisterDiffCommand(BagCommands& commands) {
    struct Options {
        std::string before, after;
    };
    auto o = std::make_shared<Options>();
    CLI::App& diff = commands.Add("diff", "groups and attributes that changed from bag file A to bag file B; exit 1 when they differ",
                                  [o](const BagToolOptions& options) {
        std::vector<uint8_t> a, b;
        // The second file is not loaded when the first fails. Structural problems in a file that
        // loads do not stop the comparison.
        if (!LoadForCommand(o->before, &a) || !LoadForCommand(o->after, &b)) {
            return bagexit::kUnreadable;
        }
        const std::map<GroupKey, Json> from = DecodedGroups(a, ReadBag(a, kDmiSignature));
        const std::map<GroupKey, Json> to = DecodedGroups(b, ReadBag(b, kDmiSignature));
        Json changes = Json::array();
        std::map<GroupKey, int> keys;
        // Bit 1 means the group is in the first file and bit 2 that it is in the second, so 1 is
        // removed, 2 added and 3 in both. The map also puts the output in order of class, then
        // instance.
        for (const auto& g : from) keys[g.first] |= 1;
        for (const auto& g : to) keys[g.first] |= 2;
        for (const auto& [key, where] : keys) {
            Json c{{"class", key.first}, {"className", DmiClassLabel(key.first)}, {"instance", key.second}};
            if (where != 3) {
                c["change"] = where == 1 ? "removed" : "added";
                changes.push_back(c);
                continue;
            }
            const std::map<uint32_t, Json> x = ById(from.at(key)), y = ById(to.at(key));
            Json attributes = Json::array();
            std::map<uint32_t, int> ids;
            for (const auto& e : x) ids[e.first] |= 1;
            for (const auto& e : y) ids[e.first] |= 2;
            // The same bits serve for attributes. One that is missing on a side gets null there,
            // which makes it differ from a present value and prints as (none).
            for (const auto& [id, in] : ids) {
                const Json before = in & 1 ? ValueOf(x.at(id)) : Json(nullptr);
                const Json after = in & 2 ? ValueOf(y.at(id)) : Json(nullptr);
                if (before != after) {
                    Json change{{"id", id}, {"name", DmiAttributeLabel(key.first, id)}, {"before", before}, {"after", after}};
                    const Json beforeName = NameOf(key.first, id, before), afterName = NameOf(key.first, id, after);
                    // The name fields are left out when there is no name, so the text output below
                    // must read them with a null default.
                    if (!beforeName.is_null()) {
                        change["beforeName"] = beforeName;
                    }
                    if (!afterName.is_null()) {
                        change["afterName"] = afterName;
                    }
                    attributes.push_back(change);
                }
            }
            // A group in both files is listed only if at least one attribute differs, which is why
            // an empty changes array can stand for equality.
            if (!attributes.empty()) {
                c["change"] = "changed";
                c["attributes"] = attributes;
                changes.push_back(c);
            }
        }
        if (options.json) {
            PrintJson({{"before", o->before}, {"after", o->after}, {"same", changes.empty()}, {"changes", changes}});
        } else if (changes.empty()) {
            // With no changes both maps hold the same keys, so the size of either is the count for
            // both.
            std::printf("same groups: %zu in both\n", from.size());
        } else {
            for (const Json& c : changes) {
                // The text lines are built from the same array that --json prints, so a field
                // renamed above must be renamed here too.
                const GroupKey key{c["class"].get<uint32_t>(), c["instance"].get<uint32_t>()};
                const std::string change = c["change"];
                std::printf("%s %s\n", change == "added" ? "+" : change == "removed" ? "-" : "~", Label(key).c_str());
                // Added and removed groups carry no "attributes", so they print just their heading
                // line.
                for (const Json& at : c.value("attributes", Json::array())) {
                    std::printf("    %s [%u]: %s -> %s\n", at["name"].get<std::string>().c_str(), at["id"].get<unsigned>(),
                                Shown(at["before"], at.value("beforeName", Json(nullptr))).c_str(),
                                Shown(at["after"], at.value("afterName", Json(nullptr))).c_str());
                }
            }
            std::printf("%zu groups differ\n", changes.size());
        }
        // Differing files share the status constant that check uses for damage; here it says
        // nothing about the files being unsound.
        return changes.empty() ? bagexit::kOk : bagexit::kDamaged;
    });
    diff.add_option("A", o->before, "the earlier bag file")->required();
    diff.add_option("B", o->after, "the later bag file")->required();
}
