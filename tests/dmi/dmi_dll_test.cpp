// DMI publication through the exports: where the bag file goes, and the whole file afterwards.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "dmi_test_support.h"
#include "gath_library.h"
#include "parameters_key.h"

namespace {

constexpr uint32_t kKeyboard = 0;
constexpr uint32_t kPrinter = 4;
constexpr uint32_t kKeyboardKey = 0x001D0001;

// A file the test may create at a place outside its own directory, put back as it was afterwards.
class FileGuard {
public:
    // Members are initialized in the order of their declaration, so path has to stay declared
    // before existed, which is computed from it; where has already been moved from by then.
    explicit FileGuard(std::string where) : path(std::move(where)), existed(FileExists(path)) {
        if (existed) {
            saved = ReadAll(path);
        }
    }
    ~FileGuard() {
        if (existed) {
            WriteAll(path, saved);
        } else {
            DeleteFileA(path.c_str());
        }
    }
    // The saved bytes stay untouched, so the destructor still restores the original file however
    // often the test removes it.
    void Remove() { DeleteFileA(path.c_str()); }
    const std::string path;

private:
    bool existed;
    Bytes saved;
};

std::string SystemBagPath() {
    char directory[MAX_PATH] = {};
    GetSystemDirectoryA(directory, sizeof directory);
    return std::string(directory) + "\\ZERVDMI.BAG";
}

// A bare file name resolves against the process's current directory, so this is where the bag is
// expected when no directory is joined to its name.
std::string CurrentBagPath() {
    char directory[MAX_PATH] = {};
    GetCurrentDirectoryA(sizeof directory, directory);
    return std::string(directory) + "\\ZERVDMI.BAG";
}

// The answer goes through the process environment, so a test can change it while the library stays
// loaded, as WhereTheBagFileGoes does for each row.
void HostAnswers(int answer) { SetEnvironmentVariableA("ZERV_TEST_HOST_PLATFORM", std::to_string(answer).c_str()); }

// Cut or padded with zeros to exactly kFreshBagSize bytes, because the tests compare whole files.
Bytes FreshBag() {
    Bytes b = FreshBagWith({});
    b.resize(kFreshBagSize);
    return b;
}

std::string Description(uint32_t id) {
    // Mapped as data only: the strings can be read without running any code of the DLL.
    // LoadStringA copies the text into buffer, so the DLL can be freed before the result is built;
    // an id without a string fails the test and gives an empty text.
    HMODULE text = LoadLibraryExA((TestDirectory() + "ZERVTEXT.DLL").c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    EXPECT_NE(text, nullptr);
    char buffer[256] = {};
    const int n = text ? LoadStringA(text, id, buffer, sizeof buffer) : 0;
    if (text) {
        FreeLibrary(text);
    }
    EXPECT_GT(n, 0) << id;
    return std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0);
}

Bytes KeyboardRecord(const std::string& description) {
    return GroupRecord(kKeyboardKey, 0xFFFFFFFF,
                       {StrAttr(1, description), StrAttr(2, description), IntAttr(3, -1), IntAttr(4, -1), IntAttr(5, -1)});
}

// Each test starts with DMIPATH naming the temporary directory and the host answering 1. TearDown
// runs after the test body's own GathLibrary has been destroyed but while the members still live,
// and checks whatever bag file the test left behind.
class DmiDll : public ::testing::Test {
protected:
    void SetUp() override {
        HostAnswers(1);
        parameters.Path(dir.path());
        bag = dir.Path("ZERVDMI.BAG");
    }
    void TearDown() override {
        SetEnvironmentVariableA("ZERV_TEST_HOST_PLATFORM", nullptr);
        ExpectSoundContents(bag);
    }

    TempDir dir;
    ParametersKey parameters;
    std::string bag;
};

TEST_F(DmiDll, WhereTheBagFileGoes) {
    GathLibrary lib;
    ASSERT_TRUE(lib.Loaded());
    FileGuard system(SystemBagPath());
    FileGuard current(CurrentBagPath());
    // The directory comes to 251 characters, and the 12 of "\ZERVDMI.BAG" make 263, more than the
    // 260 of MAX_PATH. The length of dir.path() must not exceed 250, or the subtraction wraps.
    const std::string longDirectory = dir.path() + "\\" + std::string(250 - dir.path().size(), 'd');
    const std::string unterminated(256, 'u');
    const std::string binaryPath = dir.path() + "\\bin";  // REG_BINARY, no NUL of its own
    CreateDirectoryA(binaryPath.c_str(), nullptr);
    const struct {
        const char* what;
        // A plain function pointer takes only lambdas without captures, so the strings a row may
        // need are handed in as arguments.
        void (*set)(ParametersKey&, const std::string&, const std::string&, const std::string&);
        int host;
        std::string expected;
    } cases[] = {
        {"DMIPATH", [](ParametersKey& k, const std::string& d, const std::string&, const std::string&) { k.Path(d); }, 0,
         bag},
        {"key without DMIPATH: bare name even where the host says system directory",
         [](ParametersKey& k, const std::string&, const std::string&, const std::string&) { k.WithoutValue(); }, 1,
         current.path},
        {"no key, host says system directory",
         [](ParametersKey& k, const std::string&, const std::string&, const std::string&) { k.Absent(); }, 1,
         system.path},
        {"no key, host says bare name",
         [](ParametersKey& k, const std::string&, const std::string&, const std::string&) { k.Absent(); }, 0,
         current.path},
        {"DMIPATH too long to join",
         [](ParametersKey& k, const std::string&, const std::string& l, const std::string&) { k.Path(l); }, 1,
         current.path},
        {"DMIPATH filling its buffer without a NUL",
         [](ParametersKey& k, const std::string&, const std::string&, const std::string& u) {
             // As binary data the value holds just these 256 bytes, with no NUL added.
             k.Value(REG_BINARY, u.data(), 256);
         },
         1, current.path},
        {"DMIPATH longer than its buffer",
         [](ParametersKey& k, const std::string&, const std::string&, const std::string& u) { k.Path(u + u); }, 1,
         current.path},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.set(parameters, dir.path(), longDirectory, unterminated);
        HostAnswers(c.host);
        // All three candidate files go first, so a file found after the call can only come from
        // this row. The library is loaded once for the whole table, which requires the place to be
        // worked out anew on each call.
        system.Remove();
        current.Remove();
        DeleteFileA(bag.c_str());
        EXPECT_EQ(lib.x.FillDMIInfo(7, 1, 0, 0), 0) << "no gatherer, but the bag is opened and closed";
        EXPECT_EQ(ReadAll(c.expected), FreshBag());
        for (const std::string& other : {bag, system.path, current.path}) {
            if (other != c.expected) {
                EXPECT_FALSE(FileExists(other)) << other;
            }
        }
    }
    // Any value type is read as text; the zero-filled buffer ends one that brings no NUL of its own.
    parameters.Value(REG_BINARY, binaryPath.data(), static_cast<DWORD>(binaryPath.size()));
    EXPECT_EQ(lib.x.FillDMIInfo(7, 1, 0, 0), 0);
    EXPECT_EQ(ReadAll(binaryPath + "\\ZERVDMI.BAG"), FreshBag());
    // RemoveDirectoryA removes only an empty directory, so the bag file has to go first.
    DeleteFileA((binaryPath + "\\ZERVDMI.BAG").c_str());
    RemoveDirectoryA(binaryPath.c_str());
}

TEST_F(DmiDll, KeyboardGroupByType) {
    // Types 4 and 0xAB41 share one description, and type 5, which has none of its own, gets 3010,
    // the same text as a keyboard about which nothing was gathered.
    const struct {
        uint16_t libraryType;
        uint32_t description;
    } cases[] = {{4, 3002}, {0xAB41, 3002}, {3, 3004}, {0xAB54, 3001}, {0xAB86, 3003},
                 {0xAB90, 3005}, {0xAB91, 3006}, {0xAB92, 3007}, {5, 3010}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.libraryType);
        // Starts each row without a file, so the comparison of the whole file sees one publication
        // and nothing left by the row before.
        DeleteFileA(bag.c_str());
        GathLibrary lib(SinfVariant::Full, [&](FakeSinfState& s) { Put16(s.keyboard.record + 2, c.libraryType); });
        ASSERT_TRUE(lib.Loaded());
        // FillDMIInfo publishes what the last gather found; without this Update each row would
        // yield the unknown keyboard, 3010.
        ASSERT_EQ(lib.x.Update(kKeyboard, 0, 0), 1);
        EXPECT_EQ(lib.x.FillDMIInfo(kKeyboard, 1, 0, 0), 1);
        EXPECT_EQ(ReadAll(bag), FreshBagWith({{kKeyboardKey, KeyboardRecord(Description(c.description))}}));
    }
}

TEST_F(DmiDll, NothingGatheredYetPublishesTheUnknownKeyboard) {
    // No Update is called either, so the publication works from the facts as they stand right
    // after loading.
    GathLibrary lib(SinfVariant::Absent);
    ASSERT_TRUE(lib.Loaded());
    EXPECT_EQ(lib.x.FillDMIInfo(kKeyboard, 1, 0, 0), 1);
    EXPECT_EQ(ReadAll(bag), FreshBagWith({{kKeyboardKey, KeyboardRecord(Description(3010))}}));
}

TEST_F(DmiDll, EventFilterAndRefresh) {
    GathLibrary lib;
    ASSERT_TRUE(lib.Loaded());
    const Bytes published = FreshBagWith({{kKeyboardKey, KeyboardRecord(Description(3010))}});
    // A gated event is still answered with 1 and still creates the empty bag file; only the
    // keyboard's record is held back.
    for (uint32_t gated : {2u, 7u, 19u, 20u, 23u, 24u, 25u, 27u}) {
        DeleteFileA(bag.c_str());
        EXPECT_EQ(lib.x.FillDMIInfo(kKeyboard, gated, 0, 0), 1);
        EXPECT_EQ(ReadAll(bag), FreshBag()) << gated;
    }
    for (uint32_t open : {0u, 1u, 3u, 21u, 26u, 28u, 0xFFFFFFFFu}) {
        DeleteFileA(bag.c_str());
        EXPECT_EQ(lib.x.FillDMIInfo(kKeyboard, open, 0, 0), 1);
        EXPECT_EQ(ReadAll(bag), published) << open;
    }
    DeleteFileA(bag.c_str());
    EXPECT_EQ(lib.x.FillDMIInfo(kPrinter, 1, 0, 0), 1);
    // The id is still accepted with 0x10000 set: the answer is 1, whereas id 7, which has no
    // gatherer, gets 0.
    EXPECT_EQ(lib.x.FillDMIInfo(kPrinter | 0x10000, 20, 0, 0), 1);
    EXPECT_EQ(ReadAll(bag), FreshBag()) << "the printer writes nothing";
    // Has to come after the gated loop, because it lifts the filter: event 20 wrote no record
    // there and writes one now.
    lib.x.FlagDMIRefresh(0);
    EXPECT_EQ(lib.x.FillDMIInfo(kKeyboard, 20, 0, 0), 1);
    EXPECT_EQ(ReadAll(bag), published) << "after a refresh every event counts";
}

TEST_F(DmiDll, PublishingTwiceRewritesTheRecordInPlace) {
    GathLibrary lib;
    ASSERT_TRUE(lib.Loaded());
    ASSERT_EQ(lib.x.FillDMIInfo(kKeyboard, 1, 0, 0), 1);
    const Bytes once = ReadAll(bag);
    EXPECT_EQ(once, FreshBagWith({{kKeyboardKey, KeyboardRecord(Description(3010))}}));
    ASSERT_EQ(lib.x.FillDMIInfo(kKeyboard, 1, 0, 0), 1);
    // Equal bytes show that the second publication neither took another slot nor made the file
    // longer.
    EXPECT_EQ(ReadAll(bag), once);
}

TEST_F(DmiDll, DamagedStoredRecordIsReplaced) {
    // Another writer left the keyboard's record cut short: it is not read, and the new record goes in
    // a slot of its own behind it while the old space stays free.
    const Bytes damaged = {0x01, 0x00, 0x1D, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x05, 0x00};
    // The ten bytes hold the key, the second header field and half of the 4-byte attribute count,
    // so the record ends 2 bytes short of a full 12-byte header.
    WriteAll(bag, DmiBagImage({{kKeyboardKey, kFreshBagSize, damaged}}));
    GathLibrary lib;
    ASSERT_TRUE(lib.Loaded());
    EXPECT_EQ(lib.x.FillDMIInfo(kKeyboard, 1, 0, 0), 1);
    // The first slot keeps its offset and length and only its key turns into 0xFFFFFFFF, the mark
    // of a free extent. The new record is longer than the 10 free bytes, so it starts right behind
    // them.
    EXPECT_EQ(ReadAll(bag),
              DmiBagImage({{0xFFFFFFFF, kFreshBagSize, damaged},
                        {kKeyboardKey, kFreshBagSize + 10, KeyboardRecord(Description(3010))}}));
}

TEST_F(DmiDll, UnusableBagFileIsLeftAlone) {
    GathLibrary lib;
    ASSERT_TRUE(lib.Loaded());
    Bytes foreign = FreshBag();
    // The signature 0x444D4931 is stored with its low byte first, so this turns it into
    // 0x444D4932.
    foreign[0] = 0x32;  // another signature
    WriteAll(bag, foreign);
    // The result is 1 although nothing can be published, so only the unchanged file shows that the
    // bag was refused.
    EXPECT_EQ(lib.x.FillDMIInfo(kKeyboard, 1, 0, 0), 1);
    EXPECT_EQ(ReadAll(bag), foreign);
    DeleteFileA(bag.c_str());  // foreign on purpose: not one for the soundness check
    // This directory was never created; the call must neither fail nor create it.
    parameters.Path(dir.Path("missing"));
    EXPECT_EQ(lib.x.FillDMIInfo(kKeyboard, 1, 0, 0), 1);
    EXPECT_FALSE(FileExists(dir.Path("missing")));
}

}  // namespace
