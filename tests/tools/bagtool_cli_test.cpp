// bagtool from the command line, as a user meets it: one table of invocations with the status, and
// what stdout and stderr must (and must not) say. The files are built by hand in a directory of the
// build tree, so that the Windows build can name them both as Z:\... and as absolute Unix paths.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>

#include "dmi_test_support.h"
#include "key_index_record.h"
#include "run_tool.h"

namespace {

namespace fs = std::filesystem;

Bytes Set32(Bytes b, size_t offset, uint32_t v) {
    Put32(b, offset, v);
    return b;
}

size_t Lines(const std::string& text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); }

// The bagtool under test; ZERV_BAGTOOL names another one (an older build, say) for the same cases.
std::string Bagtool() {
    const char* other = std::getenv("ZERV_BAGTOOL");
    return other && *other ? std::string(other) : NativePath(BAGTOOL);
}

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
        const ToolResult r = RunTool(Bagtool(), c.args);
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
    const ToolResult r = RunTool(Bagtool(), {"check", "--max-problems", "5", f.Native("many.bag")});
    EXPECT_EQ(Lines(r.err), 6u) << r.err;
    const ToolResult all = RunTool(Bagtool(), {"check", f.Native("many.bag")});
    EXPECT_EQ(Lines(all.err), 21u) << "20 by default, then the count";
}

// Each of the bags (tests/tools/fixtures/, with the journal beside it where there is one), or a
// file the dry run shares with the tests above: the dry run on one copy changes no byte and exits as
// the repair of the other copy does, which then says the same lines without "would: " in front.
TEST_F(BagtoolCli, DryRunSaysWhatRepairThenDoes) {
    const struct {
        const char* fixture;
        bool journal;
        int status;  // what repair does with it
    } cases[] = {
        {"repair-dry-run-empty.bag", false, 1},        // completed: a header and an empty first block
        {"repair-dry-run-header-only.bag", false, 1},  // the same behind a header
        {"repair-journal-header.bag", true, 2},        // the journal would write the header: set aside
        {"repair-journal-size.bag", true, 1},          // the journal would set a length: set aside
        {"journal-block-oom.bag", true, 1},            // the same, and the index healed
        {nullptr, false, 1},                           // bytes behind the index's last record
    };
    for (const auto& c : cases) {
        const std::string name = c.fixture ? c.fixture : "leak.bag";
        SCOPED_TRACE(name);
        Bytes leak = FreshBagWith({{0x00140001, VideoGroup(1)}});
        leak.resize(leak.size() + 40, 0xAB);
        const Bytes bag = c.fixture ? ReadAll(NativePath(std::string(ZERV_FIXTURES) + "/" + name)) : leak;
        const Bytes journal = c.journal ? ReadAll(NativePath(std::string(ZERV_FIXTURES) + "/" + name + "-journal")) : Bytes();
        for (const char* copy : {"dry-", "real-"}) {
            f.Write(copy + name, bag);
            if (c.journal) f.Write(copy + name + "-journal", journal);
        }
        const std::string dry = f.Native("dry-" + name), real = f.Native("real-" + name);
        const ToolResult would = RunTool(Bagtool(), {"repair", "--dry-run", dry});
        EXPECT_EQ(ReadAll(dry), bag) << "the dry run changed the bag";
        if (c.journal) {
            EXPECT_EQ(ReadAll(dry + "-journal"), journal) << "the dry run changed the journal";
        }
        const ToolResult did = RunTool(Bagtool(), {"repair", real});
        EXPECT_EQ(did.status, c.status) << did.out << did.err;
        EXPECT_EQ(would.status, did.status) << "dry run:\n" << would.out << would.err << "repair:\n" << did.out << did.err;
        // The dry run's lines as the repair says them: its own file's name, "would: " taken out.
        auto asRepair = [&](std::string text) {
            for (size_t at = text.find(dry); at != std::string::npos; at = text.find(dry, at)) {
                text.replace(at, dry.size(), real);
                const std::string prefix = real + ": would: ";
                if (text.compare(at, prefix.size(), prefix) == 0) text.erase(at + real.size() + 2, 7);
            }
            return text;
        };
        EXPECT_EQ(asRepair(would.out), did.out);
        EXPECT_EQ(asRepair(would.err), did.err);
        if (did.status == 1) {
            EXPECT_NE(would.out.find(": would: "), std::string::npos) << would.out;
        }
    }
}

// A journal that no commit of the store could have written (one that writes the header, one that sets
// the length to a gigabyte, one that rewrites the entries per block and asks for 1.5 GB) is set aside
// and named; the bag keeps its header and length, or heals within the bytes it has.
TEST_F(BagtoolCli, JournalsReachNoFurtherThanACommit) {
    const struct {
        const char* fixture;
        int status;
    } cases[] = {{"repair-journal-header.bag", 2}, {"repair-journal-size.bag", 1}, {"journal-block-oom.bag", 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fixture);
        const std::string name = std::string("limits-") + c.fixture;
        const Bytes bag = ReadAll(NativePath(std::string(ZERV_FIXTURES) + "/" + c.fixture));
        f.Write(name, bag);
        f.Write(name + "-journal", ReadAll(NativePath(std::string(ZERV_FIXTURES) + "/" + c.fixture + "-journal")));
        const ToolResult r = RunTool(Bagtool(), {"repair", f.Native(name)});
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_NE((r.out + r.err).find("journal set aside"), std::string::npos) << r.out << r.err;
        const Bytes after = ReadAll(f.Native(name));
        ASSERT_GE(after.size(), 16u);
        EXPECT_EQ(Bytes(after.begin(), after.begin() + 16), Bytes(bag.begin(), bag.begin() + 16)) << "the header changed";
        EXPECT_LE(after.size(), bag.size()) << "the journal set the length";
        if (c.status == 1) {
            const ToolResult check = RunTool(Bagtool(), {"check", f.Native(name)});
            EXPECT_EQ(check.status, 0) << check.out << check.err;
        } else {
            EXPECT_EQ(after, bag) << "an unreadable bag was changed";
        }
    }
}

// The reproducers too large to keep, as the script makes them.
Bytes DmiBag(const std::vector<std::pair<uint32_t, Bytes>>& records, uint32_t entries = 40) {
    Bytes b;
    for (uint32_t v : {0x444D4931u, 0xFE348911u, entries, 16u, 0u}) Append32(b, v);
    uint32_t at = 16 + 4 + 12 * entries;
    Bytes data;
    for (const auto& r : records) {
        for (uint32_t v : {r.first, at + static_cast<uint32_t>(data.size()), static_cast<uint32_t>(r.second.size())}) {
            Append32(b, v);
        }
        data.insert(data.end(), r.second.begin(), r.second.end());
    }
    for (size_t i = records.size(); i < entries; ++i) {
        for (uint32_t v : {0xFFFFFFFFu, 0u, 0u}) Append32(b, v);
    }
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

std::vector<uint16_t> Shuffled(uint32_t n) {
    std::vector<uint16_t> order(n);
    for (uint32_t i = 0; i < n; ++i) order[i] = static_cast<uint16_t>(i);
    std::shuffle(order.begin(), order.end(), std::mt19937(n));
    return order;
}

// The dump lists a key index in the order its links give, whatever order its entries are stored in.
TEST_F(BagtoolCli, KeyIndexIsListedByItsLinks) {
    const std::vector<uint16_t> order = Shuffled(65535);
    f.Write("key-index.bag", DmiBag({{0x0014FFFF, KeyIndexRecord(order)}}));
    const ToolResult r = RunTool(Bagtool(), {"dump", "--json", f.Native("key-index.bag")});
    ASSERT_EQ(r.status, 0) << r.err;
    const nlohmann::json dump = nlohmann::json::parse(r.out);
    const nlohmann::json& entries = dump["records"][0]["entries"];
    ASSERT_EQ(entries.size(), order.size());
    for (size_t i = 0; i < order.size(); ++i) {
        ASSERT_EQ(entries[i]["keyValue"], order[i]) << "entry " << i;
        ASSERT_FALSE(entries[i].contains("unlinked")) << "entry " << i;
    }
    // The problems beyond the ones kept are counted, not listed: one per entry here (no instance 1).
    EXPECT_EQ(dump["problems"].back(), "55535 more problems, not listed");
    const ToolResult check = RunTool(Bagtool(), {"check", f.Native("key-index.bag")});
    EXPECT_NE(check.err.find("damaged: 65535 problems, the first 20 shown"), std::string::npos) << check.err;
}

#ifndef _WIN32
struct ChildResult {
    int status = -1;
    long peakKilobytes = 0;
    std::string err;
};

// bagtool in a child of its own, its output into outPath, its address space limited to limitBytes
// (0: no limit); the peak of its resident memory from the kernel's own count.
ChildResult RunLimited(const std::vector<std::string>& args, const std::string& outPath, uint64_t limitBytes) {
    const std::string errPath = outPath + ".err";
    ChildResult r;
    const pid_t pid = fork();
    if (pid == 0) {
        const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, 1);
        dup2(err, 2);
        if (limitBytes != 0) {
            const rlimit limit{limitBytes, limitBytes};
            setrlimit(RLIMIT_AS, &limit);
        }
        std::vector<std::string> words = args;
        words.insert(words.begin(), Bagtool());
        std::vector<char*> argv;
        for (std::string& w : words) argv.push_back(&w[0]);
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.peakKilobytes = usage.ru_maxrss;
    const Bytes err = ReadAll(errPath);
    r.err.assign(err.begin(), err.end());
    return r;
}

std::string LastLine(const std::string& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    const std::streamoff size = in.tellg();
    const std::streamoff from = size > 4096 ? size - 4096 : 0;
    in.seekg(from);
    std::string tail(static_cast<size_t>(size - from), '\0');
    in.read(&tail[0], static_cast<std::streamsize>(tail.size()));
    if (!tail.empty() && tail.back() == '\n') tail.pop_back();
    return tail.substr(tail.rfind('\n') + 1);
}

// Bags of 16 MiB: one index block of 1,398,099 empty slots, and 32 key indexes of 65,535 entries. Every
// subcommand prints its whole result within a few times the file's size (the sanitizer build's own
// memory aside), and given less memory than that it says so in one line, status 2.
TEST_F(BagtoolCli, LargeBagsInBoundedMemory) {
    const uint32_t slots = ((16u << 20) - 20) / 12;
    Bytes empty;
    for (uint32_t v : {0x444D4931u, 0xFE348911u, slots, 16u, 0u}) Append32(empty, v);
    empty.reserve(16u << 20);
    for (uint32_t i = 0; i < slots; ++i) {
        for (uint32_t v : {0xFFFFFFFFu, 0u, 0u}) Append32(empty, v);
    }
    f.Write("empty-slots.bag", empty);
    std::vector<std::pair<uint32_t, Bytes>> indexes;
    std::vector<uint16_t> inOrder(65535);
    for (uint32_t i = 0; i < 65535; ++i) inOrder[i] = static_cast<uint16_t>(i);
    for (uint32_t c = 1; c <= 32; ++c) indexes.push_back({c << 16 | 0xFFFF, KeyIndexRecord(inOrder)});
    f.Write("key-indexes.bag", DmiBag(indexes));
    const struct {
        const char* bag;
        std::vector<std::string> args;
        std::string last;  // the output's last line
        bool starve;       // the reader's picture of a million slots outgrows twice the file's size
    } cases[] = {
        {"empty-slots.bag", {"dump"}, "records:", true},
        {"empty-slots.bag", {"dump", "--json"}, "}", true},
        {"empty-slots.bag", {"check"}, ": ok (1 index blocks, 16777208 bytes)", true},
        {"empty-slots.bag", {"map"}, "file                            16777208 bytes", true},
        {"empty-slots.bag", {"show"}, "0 groups", true},
        {"empty-slots.bag", {"repair", "--dry-run"}, ": nothing to repair", false},
        {"key-indexes.bag", {"dump"}, "problem: 2087120 more problems, not listed", false},
        {"key-indexes.bag", {"dump", "--json"}, "}", false},
        {"key-indexes.bag", {"map", "--json"}, "}", false},
    };
    for (const auto& c : cases) {
#if defined(__SANITIZE_ADDRESS__)
        // The sanitizer build's bagtool takes many seconds for each of these: the streamed text dumps
        // of both bags are what it is there to watch.
        if (c.args != std::vector<std::string>{"dump"}) continue;
#endif
        const std::string path = f.Unix(c.bag);
        std::vector<std::string> args = c.args;
        args.push_back(path);
        SCOPED_TRACE(std::string(c.bag) + " " + c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
        [[maybe_unused]] const uint64_t size = fs::file_size(path);
        const std::string out = f.Unix("large.out");
        const ChildResult r = RunLimited(args, out, 0);
        EXPECT_EQ(r.status, 0) << r.err;
        const std::string last = LastLine(out);
        EXPECT_EQ(last.substr(last.size() - std::min(last.size(), c.last.size())), c.last);
#if !defined(__SANITIZE_ADDRESS__)
        EXPECT_LT(static_cast<uint64_t>(r.peakKilobytes) * 1024, 6 * size) << "peak resident memory";
        std::printf("bagtool %s of %s: peak %ld KB\n", c.args[0].c_str(), c.bag, r.peakKilobytes);
        if (c.starve) {
            const ChildResult starved = RunLimited(args, out, size * 2);
            EXPECT_EQ(starved.status, 2) << starved.err;
            EXPECT_EQ(starved.err, "bagtool: out of memory\n");
        }
#endif
    }
}
#endif

}  // namespace
