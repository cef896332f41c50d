// The entry points, the registry behind them and the base behaviour of every gatherer, through the
// exports of the loaded library.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>
#include <string>

#include "gath_library.h"

namespace {

struct Registered {
    uint32_t index;
    const char* name;
    uint32_t packetID;
};

const Registered kGatherers[] = {
    {0, "Keyboard", 0x10203047},  {1, "VideoSubsys", 0x10203046}, {2, "IOPorts", 0x1020304A},
    {3, "MouseData", 0x10203048}, {4, "PrinterData", 0x1020304C},
};

TEST(Registry, FiveGatherersInOrderWithTheirPacketIDs) {
    GathLibrary lib;
    ASSERT_TRUE(lib.Loaded());
    EXPECT_EQ(lib.x.NumGatherers(), 5);
    for (const Registered& g : kGatherers) {
        ASSERT_NE(lib.x.Name(g.index), nullptr) << g.index;
        EXPECT_STREQ(lib.x.Name(g.index), g.name);
        EXPECT_EQ(lib.x.GetUniquePacketID(g.index), g.packetID) << g.name;
        // Only the low 16 bits of the index count.
        EXPECT_STREQ(lib.x.Name(g.index | 0x10000), g.name);
        EXPECT_EQ(lib.x.GetUniquePacketID(g.index | 0xABCD0000), g.packetID);
    }
}

TEST(Registry, IndexesWithoutAGathererGiveZeroAndTouchNothing) {
    GathLibrary lib;
    ASSERT_TRUE(lib.Loaded());
    for (uint32_t index : {5u, 19u, 20u, 0xFFFFu, 0x10005u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(index);
        uint32_t flags = 0x12345678;
        std::vector<uint8_t> buffer = Sentinel(64);
        EXPECT_EQ(lib.x.Name(index), nullptr);
        EXPECT_EQ(lib.x.Init(index), 0);
        EXPECT_EQ(lib.x.FlagDMIInits(index, 1, 0, &flags), 0);
        EXPECT_EQ(lib.x.DMIInit(index, 0xFFFFFFFF), 0);
        EXPECT_EQ(lib.x.FlagDMIUpdates(index, 1, 0, &flags), 0);
        EXPECT_EQ(lib.x.DMIUpdate(index, 0xFFFFFFFF), 0);
        EXPECT_EQ(lib.x.Update(index, 0, 0), 0);
        EXPECT_EQ(lib.x.Update(index, 1, 0), 0);
        EXPECT_EQ(lib.x.GetDataBufLen(index, 0, 0), 0);
        EXPECT_EQ(lib.x.GetUniquePacketID(index), 0u);
        EXPECT_EQ(lib.x.FillDataBuf(index, buffer.data(), 0, 0), 0);
        lib.x.Close(index);
        lib.x.Print(index);
        EXPECT_EQ(flags, 0x12345678u);
        EXPECT_EQ(buffer, Sentinel(64));
    }
}

TEST(Registry, SelectorsKeepTheBaseBehaviourForEveryGatherer) {
    GathLibrary lib;
    ASSERT_TRUE(lib.Loaded());
    for (const Registered& g : kGatherers) {
        SCOPED_TRACE(g.name);
        std::vector<uint8_t> buffer = Sentinel(2048);
        EXPECT_EQ(lib.x.GetDataBufLen(g.index, 5, 0), 0);
        EXPECT_EQ(lib.x.FillDataBuf(g.index, buffer.data(), 1, 0), 0);
        EXPECT_EQ(buffer, Sentinel(2048));
        EXPECT_EQ(lib.x.Update(g.index, 1, 77), lib.x.Update(g.index, 0, 0));
    }
}

TEST(Registry, SelectedUpdateGathersLikeThePlainOne) {
    // A failing fill is the one result a gather reports, so it shows which operation ran.
    GathLibrary lib(SinfVariant::Full, [](FakeSinfState& s) { s.keyboard.fillResult = 0; });
    ASSERT_TRUE(lib.Loaded());
    EXPECT_EQ(lib.x.Update(0, 1, 0), 0);
    EXPECT_EQ(lib.sinf->keyboard.fillCalls, 1u);
    EXPECT_EQ(lib.x.Update(0, 0, 0), 0);
    EXPECT_EQ(lib.sinf->keyboard.fillCalls, 2u);
}

TEST(Registry, CloseAndPrintChangeNothing) {
    GathLibrary lib(SinfVariant::Full, [](FakeSinfState& s) {
        s.keyboard.record[2] = 3;
        s.keyboard.record[4] = 'U';
    });
    ASSERT_TRUE(lib.Loaded());
    ASSERT_EQ(lib.x.Update(0, 0, 0), 1);
    std::vector<uint8_t> before = Sentinel(32);
    lib.x.FillDataBuf(0, before.data(), 0, 0);
    for (const Registered& g : kGatherers) {
        lib.x.Close(g.index);
        lib.x.Print(g.index);
    }
    std::vector<uint8_t> after = Sentinel(32);
    lib.x.FillDataBuf(0, after.data(), 0, 0);
    EXPECT_EQ(before, after);
    EXPECT_EQ(lib.x.NumGatherers(), 5);
}

TEST(Registry, PrinterInitGathersNothing) {
    GathLibrary lib;
    ASSERT_TRUE(lib.Loaded());
    EXPECT_EQ(lib.x.Init(4), 1);
    EXPECT_EQ(lib.x.GetDataBufLen(4, 0, 0), 0);
}

TEST(Registry, RefreshFlagIsSetByAnyArgumentAndStaysForTheLoad) {
    {
        GathLibrary lib;
        ASSERT_TRUE(lib.Loaded());
        uint32_t flags = 0;
        lib.x.FlagDMIUpdates(0, 7, 0, &flags);
        EXPECT_EQ(flags, 0u) << "event 7 is refresh-gated";
        lib.x.FlagDMIRefresh(0xDEADBEEF);
        for (uint32_t event : {7u, 2u, 27u, 1u, 7u}) {
            flags = 0;
            lib.x.FlagDMIUpdates(0, event, 0, &flags);
            EXPECT_EQ(flags, 0x0200u) << event;
        }
    }
    // A new load starts with the flag clear.
    GathLibrary reloaded;
    ASSERT_TRUE(reloaded.Loaded());
    uint32_t flags = 0;
    reloaded.x.FlagDMIUpdates(0, 7, 0, &flags);
    EXPECT_EQ(flags, 0u);
}

// The refresh-gated gatherers: each sets its own bit in FlagDMIUpdates, in the gated events only once a
// refresh was asked for, leaves the other bits as they are and takes no part in FlagDMIInits.
TEST(Registry, FlagWordFollowsTheRefreshGate) {
    struct Case {
        const char* name;
        uint32_t index;
        uint32_t bit;
        uint32_t others;              // the bits already in the word
        uint32_t othersAfterRefresh;  // likewise, once the refresh flag is set
        int32_t packetLength;         // before any gather
        uint32_t (*libraryCalls)(const FakeSinfState&);
    };
    const Case cases[] = {
        {"Keyboard", 0, 0x0200, 0x80000001, 0x80000001, 32,
         [](const FakeSinfState& s) { return s.keyboard.sizeCalls + s.keyboard.fillCalls; }},
        {"MouseData", 3, 0x0100, 0x80000001, 0x80000001, 39,
         [](const FakeSinfState& s) { return s.mouse.sizeCalls + s.mouse.fillCalls; }},
        {"IOPorts", 2, 0x1000, 0x00000201, 0, 0, [](const FakeSinfState& s) { return s.serialCalls; }},
    };
    const uint32_t gated[] = {2, 7, 19, 20, 23, 24, 25, 27};
    const uint32_t open[] = {0, 1, 3, 21, 26, 28, 0xFFFFFFFF};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GathLibrary lib;
        ASSERT_TRUE(lib.Loaded());
        for (uint32_t event : gated) {
            uint32_t flags = c.others;
            EXPECT_EQ(lib.x.FlagDMIUpdates(c.index, event, 0, &flags), 1);
            EXPECT_EQ(flags, c.others) << "event " << event;
        }
        for (uint32_t event : open) {
            uint32_t flags = c.others;
            EXPECT_EQ(lib.x.FlagDMIUpdates(c.index, event, 0, &flags), 1);
            EXPECT_EQ(flags, c.others | c.bit) << "event " << event;
        }
        uint32_t inits = 0;
        EXPECT_EQ(lib.x.FlagDMIInits(c.index, 1, 0, &inits), 1);
        EXPECT_EQ(inits, 0u) << "it takes part in updates only";
        EXPECT_EQ(lib.x.FlagDMIUpdates(c.index, 1, 0, nullptr), 1);
        lib.x.FlagDMIRefresh(0);
        for (uint32_t event : gated) {
            uint32_t flags = c.othersAfterRefresh;
            lib.x.FlagDMIUpdates(c.index, event, 0, &flags);
            EXPECT_EQ(flags, c.othersAfterRefresh | c.bit) << "event " << event;
        }
        EXPECT_EQ(lib.x.GetDataBufLen(c.index, 0, 0), c.packetLength) << "flagging does not gather";
        ASSERT_NE(lib.sinf, nullptr);
        EXPECT_EQ(c.libraryCalls(*lib.sinf), 0u) << "flagging does not ask the library";
    }
}

TEST(Lifecycle, SinfIsInitialisedAtLoadAndClosedAndReleasedAtUnload) {
    GathLibrary lib;
    ASSERT_TRUE(lib.Loaded());
    ASSERT_NE(lib.sinf, nullptr);
    EXPECT_EQ(lib.sinf->initCalls, 1u);
    EXPECT_EQ(lib.sinf->closeCalls, 0u);
    EXPECT_EQ(lib.sinf->keyboard.sizeCalls, 0u) << "nothing is gathered at load";
    lib.Unload();
    EXPECT_EQ(lib.sinf->closeCalls, 1u);
    // The test holds the only reference left: one FreeLibrary must unload the fake.
    HMODULE fake = GetModuleHandleA("ZERVSINF.DLL");
    ASSERT_NE(fake, nullptr);
    char path[MAX_PATH];
    GetModuleFileNameA(fake, path, sizeof path);
    FreeLibrary(fake);
    EXPECT_EQ(GetModuleHandleA("ZERVSINF.DLL"), nullptr) << "ZERVGATH.DLL kept its reference";
    LoadLibraryA(path);  // the harness releases its own reference at the end
}

TEST(Lifecycle, StringTableIsLoadedOnFirstUseAndReleasedAtUnload) {
    GathLibrary lib;
    ASSERT_TRUE(lib.Loaded());
    EXPECT_EQ(GetModuleHandleA("ZERVTEXT.DLL"), nullptr) << "not loaded before a text is wanted";
    ASSERT_EQ(lib.x.Init(1), 1);  // the video gather takes its default texts from the string table
    EXPECT_NE(GetModuleHandleA("ZERVTEXT.DLL"), nullptr);
    lib.Unload();
    EXPECT_EQ(GetModuleHandleA("ZERVTEXT.DLL"), nullptr);
}

TEST(Lifecycle, UninitialisedSinfIsNeitherCalledNorClosed) {
    GathLibrary lib(SinfVariant::Full, [](FakeSinfState& s) { s.initResult = 0; });
    ASSERT_TRUE(lib.Loaded());
    EXPECT_EQ(lib.sinf->initCalls, 1u);
    EXPECT_EQ(lib.x.Update(0, 0, 0), 1);
    EXPECT_EQ(lib.sinf->keyboard.sizeCalls, 0u);
    lib.Unload();
    EXPECT_EQ(lib.sinf->closeCalls, 0u);
}

TEST(Lifecycle, LoadsWithoutTheSystemInformationLibrary) {
    GathLibrary lib(SinfVariant::Absent);
    ASSERT_TRUE(lib.Loaded());
    EXPECT_EQ(GetModuleHandleA("ZERVSINF.DLL"), nullptr);
    EXPECT_EQ(lib.x.NumGatherers(), 5);
}

// The image as the loader mapped it: its export names and the DLLs it imports from.
struct ImageTables {
    WORD machine = 0;
    std::set<std::string> exports;
    std::set<std::string> imports;
};

ImageTables ReadTables(HMODULE module) {
    ImageTables tables;
    auto base = reinterpret_cast<const uint8_t*>(module);
    auto dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    // The headers of this build's own kind: the optional header of a 64-bit image is laid out
    // differently, and its data directories lie further on.
    auto nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    tables.machine = nt->FileHeader.Machine;
    const IMAGE_DATA_DIRECTORY& exportDir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    if (exportDir.VirtualAddress) {
        auto exports = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base + exportDir.VirtualAddress);
        auto names = reinterpret_cast<const DWORD*>(base + exports->AddressOfNames);
        for (DWORD i = 0; i < exports->NumberOfNames; ++i) {
            tables.exports.insert(reinterpret_cast<const char*>(base + names[i]));
        }
    }
    const IMAGE_DATA_DIRECTORY& importDir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (importDir.VirtualAddress) {
        for (auto d = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + importDir.VirtualAddress); d->Name;
             ++d) {
            std::string name = reinterpret_cast<const char*>(base + d->Name);
            for (char& c : name) {
                c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
            }
            tables.imports.insert(name);
        }
    }
    return tables;
}

TEST(Image, ExportsTheFifteenPlainNamesAndImportsOnlySystemLibraries) {
    GathLibrary lib;
    ASSERT_TRUE(lib.Loaded());
    const ImageTables tables = ReadTables(lib.module);
    const std::set<std::string> expected = {
        "SING_Init",         "SING_FlagDMIRefresh", "SING_FlagDMIInits", "SING_DMIInit",
        "SING_FlagDMIUpdates", "SING_DMIUpdate",    "SING_FillDMIInfo",  "SING_Close",
        "SING_NumGatherers", "SING_Name",           "SING_Update",       "SING_GetDataBufLen",
        "SING_GetUniquePacketID", "SING_FillDataBuf", "SING_PRINT",
    };
    EXPECT_EQ(tables.exports, expected);
    const std::set<std::string> system = {"KERNEL32.DLL", "USER32.DLL", "GDI32.DLL", "ADVAPI32.DLL", "MSVCRT.DLL"};
    for (const std::string& name : tables.imports) {
        EXPECT_TRUE(system.count(name)) << "imports " << name;
    }
    EXPECT_EQ(tables.machine, sizeof(void*) == 8 ? IMAGE_FILE_MACHINE_AMD64 : IMAGE_FILE_MACHINE_I386);
}

// Whoever installs the library must be able to tell which host can load it.
TEST(Image, VersionInformationNamesTheMachine) {
    GathLibrary lib;
    ASSERT_TRUE(lib.Loaded());
    char path[MAX_PATH];
    const DWORD length = GetModuleFileNameA(lib.module, path, sizeof path);
    ASSERT_TRUE(length > 0 && length < sizeof path);
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeA(path, &ignored);
    ASSERT_GT(size, 0u);
    std::vector<uint8_t> info(size);
    ASSERT_TRUE(GetFileVersionInfoA(path, 0, size, info.data()));
    char* text = nullptr;
    UINT textLength = 0;
    ASSERT_TRUE(VerQueryValueA(info.data(), "\\StringFileInfo\\040904B0\\FileDescription",
                               reinterpret_cast<void**>(&text), &textLength));
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, sizeof(void*) == 8 ? "Hardware inventory gatherers (x64)" : "Hardware inventory gatherers (x86)");
}

}  // namespace
