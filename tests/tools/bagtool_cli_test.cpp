// bagtool from the command line, as a user meets it: one table of invocations with the status, and
// what stdout and stderr must (and must not) say. The files are built by hand in a directory of the
// build tree, so that the Windows build can name them both as Z:\... and as absolute Unix paths.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "dmi_test_support.h"
#include "run_tool.h"

namespace {

namespace fs = std::filesystem;

Bytes Set32(Bytes b, size_t offset, uint32_t v) {
    Put32(b, offset, v);
    return b;
}

size_t Lines(const std::string& text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); }

struct Fixture {
    // Unix form of the scratch directory; the test writes through the platform's own form.
    std::string unixDir = std::string(ZERV_SCRATCH_ROOT) + "/bagtool-cli-" + std::to_string(
#ifdef _WIN32
        GetCurrentProcessId()
#else
        getpid()
#endif
    );
    std::string Unix(const std::string& name) const { return unixDir + "/" + name; }
    std::string Native(const std::string& name) const { return NativePath(Unix(name)); }
    void Write(const std::string& name, const Bytes& bytes) const { WriteAll(Native(name), bytes); }
};

Bytes VideoGroup(int32_t kilobytes, int32_t videoType = 7) {
    return GroupRecord(0x00140001, 0xFFFFFFFF,
                       {IntAttr(1, 1), IntAttr(2, videoType), IntAttr(7, kilobytes), IntAttr(10, 768), IntAttr(4, -1)});
}

Bytes MouseGroup(int32_t deviceType) { return GroupRecord(0x001C0001, 0xFFFFFFFF, {IntAttr(1, deviceType), IntAttr(2, -1)}); }

const Bytes kIndex = IndexRecord(1, 1, {{1, 1, 0xFFFF, 0xFFFF}});
const Bytes kKeyboard = GroupRecord(0x001D0001, 0xFFFFFFFF, {StrAttr(1, "Enhanced"), StrAttr(2, "Enhanced")});

class BagtoolCli : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        fs::create_directories(NativePath(f.unixDir));
        f.Write("sound.bag", FreshBagWith({{0x0014FFFF, kIndex}, {0x00140001, VideoGroup(2048)}, {0x001D0001, kKeyboard},
                                           {0x001C0001, MouseGroup(3)}}));
        // A video type that its definition does not name, a pointing device type that it does.
        f.Write("changed.bag",
                FreshBagWith({{0x0014FFFF, kIndex}, {0x00140001, VideoGroup(4096, 99)}, {0x001D0001, kKeyboard},
                              {0x000C0001, GroupRecord(0x000C0001, 0xFFFFFFFF, {IntAttr(1, 1), StrAttr(4, "COM1")})},
                              {0x001C0001, MouseGroup(4)}}));
        // The string's count at 22: 12 bytes of group header, 10 of attribute header.
        f.Write("count.bag", FreshBagWith({{0x001D0001, Set32(GroupRecord(0x001D0001, 0, {StrAttr(1, "COM1")}), 22, 9)}}));
        f.Write("dangling.bag", FreshBagWith({{0x0014FFFF, IndexRecord(1, 3, {{1, 1, 3, 0xFFFF}, {3, 3, 0xFFFF, 1}})},
                                              {0x00140001, VideoGroup(1)}}));
        // Slot 0's offset word at 16 + 4 + 4.
        f.Write("offset0.bag", Set32(FreshBagWith({{0x00140001, VideoGroup(1)}}), 24, 0));
        f.Write("many.bag", FreshBagWith({{0x00140001, GroupRecord(0x00140001, 0, std::vector<Bytes>(30, IntAttr(1, 1)))}}));
        f.Write("text.bag", Bytes{'h', 'e', 'l', 'l', 'o'});
        // 40 bytes behind everything the index describes, as an interrupted writer leaves them.
        Bytes leak = FreshBagWith({{0x00140001, VideoGroup(1)}});
        leak.resize(leak.size() + 40, 0xAB);
        f.Write("leak.bag", leak);
        std::error_code ec;
        fs::resize_file(NativePath(f.Unix("huge.bag")), 0, ec);
        std::ofstream(NativePath(f.Unix("huge.bag"))).close();
        fs::resize_file(NativePath(f.Unix("huge.bag")), (256ull << 20) + 1, ec);
    }
    static void TearDownTestSuite() {
        std::error_code ec;
        fs::remove_all(NativePath(f.unixDir), ec);
    }
    static Fixture f;
};

Fixture BagtoolCli::f;

TEST_F(BagtoolCli, TableOfInvocations) {
    const std::string sound = f.Native("sound.bag");
    const std::string svg = f.Native("map.svg");
    const struct {
        const char* what;
        std::vector<std::string> args;
        int status;
        std::string out, err;        // must appear ("" = anything)
        std::string notOut, notErr;  // must not appear
    } cases[] = {
        {"help on stdout", {"--help"}, 0, "Subcommands:", "", "", "?"},
        {"help of a subcommand", {"check", "--help"}, 0, "--max-problems", "", "", "?"},
        {"version", {"--version"}, 0, "bagtool 1.", "", "", "?"},
        {"no subcommand", {}, 2, "", "subcommand", "", ""},
        {"an unknown option", {"check", "--frob", sound}, 2, "", "--frob", "", ""},
        {"a word with a slash is a path, not an option", {"check", "/json"}, 2, "", "/json", "", "required"},
        {"a sound file", {"check", sound}, 0, ": ok", "", "", "?"},
        {"the same file by its Unix path", {"check", f.Unix("sound.bag")}, 0, ": ok", "", "", "?"},
        {"--json after", {"check", sound, "--json"}, 0, "\"ok\": true", "", "", "?"},
        {"--json before", {"--json", "check", sound}, 0, "\"problemCount\": 0", "", "", "?"},
        {"dump names attributes", {"dump", sound}, 0, "attribute 7 (video memory size) type 5: 2048", "", "", "?"},
        {"dump names classes", {"dump", sound}, 0, "key index of class 20 (video)", "", "", "?"},
        {"dump --json", {"dump", "--json", sound}, 0, "\"className\": \"video\"", "", "", "?"},
        {"dump names an enumerated value", {"dump", sound}, 0, "attribute 2 (video type) type 5: 7 (MDA)", "", "", "?"},
        {"show", {"show", sound}, 0, "video memory size: 2048 KB", "", "", "?"},
        {"show names an enumerated value by its number", {"show", sound}, 0, "\tvideo type: 7 (MDA)", "", "", "?"},
        {"show names the pointing device type", {"show", sound}, 0, "\tpointing device type: 3 (Mouse)", "", "", "?"},
        {"show says unknown for an enumerated -1", {"show", sound}, 0, "\tinterface: unknown", "", "(Unknown)", "?"},
        {"show --json carries both", {"show", "--json", sound}, 0, "\"valueName\": \"MDA\"", "", "", "?"},
        {"show says unknown for -1", {"show", sound}, 0, "minimum refresh rate: unknown", "", "minimum refresh rate: -1", "?"},
        {"inventory --class by name", {"inventory", "--class", "keyboard", sound}, 0, "Keyboard (class 29), instance 1", "", "Video", "?"},
        {"show --class by number", {"show", "--class", "20", sound}, 0, "Video (class 20), instance 1", "", "Keyboard", "?"},
        {"show --class unknown", {"show", "--class", "sound card", sound}, 2, "", "no class sound card", "", ""},
        {"show --json", {"show", "--json", sound}, 0, "\"groups\"", "", "", "?"},
        {"map totals", {"map", sound}, 0, "totals:", "", "", "?"},
        {"map --svg", {"map", "--svg", svg, sound}, 0, "record ", "", "", "?"},
        {"map --json", {"map", sound, "--json"}, 0, "\"totals\"", "", "", "?"},
        {"diff of a file with itself", {"diff", sound, sound}, 0, "same groups", "", "", "?"},
        {"diff names the change", {"diff", sound, f.Native("changed.bag")}, 1, "video memory size [7]: 2048 -> 4096", "", "", "?"},
        {"diff names the new group", {"diff", sound, f.Native("changed.bag")}, 1, "+ serial port (class 12) instance 1", "", "", "?"},
        {"diff --json", {"--json", "diff", sound, f.Native("changed.bag")}, 1, "\"change\": \"added\"", "", "", "?"},
        {"diff names enumerated values", {"diff", sound, f.Native("changed.bag")}, 1,
         "pointing device type [1]: 3 (Mouse) -> 4 (Track Ball)", "", "", "?"},
        {"diff keeps a value its definition does not name", {"diff", sound, f.Native("changed.bag")}, 1,
         "video type [2]: 7 (MDA) -> 99", "", "", "?"},
        {"diff --json carries the names", {"--json", "diff", sound, f.Native("changed.bag")}, 1,
         "\"beforeName\": \"Mouse\",", "", "", "?"},
        {"diff --json carries the names after", {"--json", "diff", sound, f.Native("changed.bag")}, 1,
         "\"afterName\": \"Track Ball\"", "", "", "?"},
        {"diff of an unreadable file", {"diff", sound, f.Native("missing.bag")}, 2, "", "no such file", "", ""},
        {"a string's count past its attribute", {"check", f.Native("count.bag")}, 1, "", "counts 9 characters", "", ""},
        {"a key index entry with no instance", {"check", f.Native("dangling.bag")}, 1, "",
         "key value 3 names instance 3, which has no record", "", ""},
        {"a record at offset 0", {"check", f.Native("offset0.bag")}, 1, "", "over the file header", "", "outside the file"},
        {"at most N problems, then the count", {"check", "--max-problems", "5", f.Native("many.bag")}, 1, "",
         "damaged: 29 problems, the first 5 shown", "", ""},
        {"--max-problems not a number", {"check", "--max-problems", "x", sound}, 2, "", "max-problems", "", ""},
        {"a directory", {"check", NativePath(f.unixDir)}, 2, "", "is a directory", "", ""},
        {"a directory for dump", {"dump", NativePath(f.unixDir)}, 2, "", "is a directory", "", ""},
        {"a huge file", {"dump", f.Native("huge.bag")}, 2, "", "more than the 256 MiB", "", ""},
        {"a missing file", {"show", f.Native("missing.bag")}, 2, "", "no such file", "", ""},
        {"not a bag at all", {"check", f.Native("text.bag")}, 1, "", "no 16-byte header", "", ""},
        {"repair of a sound file", {"repair", sound}, 0, "nothing to repair", "", "would:", "?"},
        {"repair --dry-run says and changes nothing", {"repair", "--dry-run", f.Native("leak.bag")}, 1, "would: ", "", "", "?"},
        {"repair heals what the dry run named", {"repair", f.Native("leak.bag"), "--json"}, 1, "\"repaired\"", "", "would:", "?"},
        {"a repaired file needs nothing more", {"repair", f.Native("leak.bag")}, 0, "nothing to repair", "", "", "?"},
        {"repair of a directory", {"repair", NativePath(f.unixDir)}, 2, "", "is a directory", "", ""},
        {"repair of what is no bag", {"repair", f.Native("text.bag")}, 2, "", "text.bag", "", ""},
#ifndef _WIN32
        {"a device", {"check", "/dev/null"}, 2, "", "not a regular file", "", ""},
#endif
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const ToolResult r = RunTool(NativePath(BAGTOOL), c.args);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        if (!c.notOut.empty()) {
            EXPECT_EQ(r.out.find(c.notOut), std::string::npos) << r.out;
        }
        if (c.notErr == "?") {
            EXPECT_EQ(r.err, "") << "nothing on stderr";
        } else if (!c.notErr.empty()) {
            EXPECT_EQ(r.err.find(c.notErr), std::string::npos) << r.err;
        }
        if (c.status == 2) {
            EXPECT_EQ(Lines(r.err), 1u) << "one line: " << r.err;
        }
    }
    const Bytes bytes = ReadAll(svg);
    const std::string picture(bytes.begin(), bytes.end());
    EXPECT_EQ(picture.substr(0, 4), "<svg");
    // Records by class and instance, the key in the tooltip; the key index's 16 bytes leave no room for
    // its name in the bar.
    for (const char* part : {">Keyboard #1</text>", ">Video #1</text>", "<title>Keyboard #1: record key 0x001D0001 at ",
                             "<title>Video key index: record key 0x0014FFFF at "}) {
        EXPECT_NE(picture.find(part), std::string::npos) << part << " in\n" << picture;
    }
    EXPECT_EQ(picture.find(">Video key index</text>"), std::string::npos) << picture;
    EXPECT_EQ(picture.find(">key 0x"), std::string::npos) << picture;
}

TEST_F(BagtoolCli, CheckListsAtMostNProblems) {
    const ToolResult r = RunTool(NativePath(BAGTOOL), {"check", "--max-problems", "5", f.Native("many.bag")});
    EXPECT_EQ(Lines(r.err), 6u) << r.err;
    const ToolResult all = RunTool(NativePath(BAGTOOL), {"check", f.Native("many.bag")});
    EXPECT_EQ(Lines(all.err), 21u) << "20 by default, then the count";
}

}  // namespace
