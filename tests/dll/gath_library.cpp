/*
 * Gives each test a loaded ZERVGATH.DLL together with a scripted or absent ZERVSINF.DLL. The
 * constructor loads the fake, resets and scripts its state, points the DLL search at the fake's
 * directory, and only then loads the product and resolves its exports into x. The destructor frees
 * the product first and the fake after it, so sinf can still be read after Unload but not once the
 * object is gone.
 */
#include "gath_library.h"

#include <gtest/gtest.h>

std::string TestDirectory() {
    char path[MAX_PATH];
    const DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
    std::string directory(path, length);
    // Without a separator find_last_of gives npos, and npos + 1 wraps to 0, so the result is an
    // empty string.
    return directory.substr(0, directory.find_last_of("\\/") + 1);
}

GathLibrary::GathLibrary(SinfVariant variant, const std::function<void(FakeSinfState&)>& script) {
    const std::string base = TestDirectory();
    std::string fakeDirectory = base + "no_sinf";
    if (variant != SinfVariant::Absent) {
        fakeDirectory = base + (variant == SinfVariant::Full ? "fake_full" : "fake_minimal");
        fake = LoadLibraryA((fakeDirectory + "\\ZERVSINF.DLL").c_str());
        EXPECT_NE(fake, nullptr) << "test ZERVSINF.DLL missing in " << fakeDirectory;
        if (fake) {
            auto state = reinterpret_cast<FakeSinfStateFunction>(
                reinterpret_cast<void*>(GetProcAddress(fake, "FakeSinf_State")));
            sinf = state ? state() : nullptr;
            if (sinf && script) {
                // Scripting comes before the product is loaded, so that calls made during its load
                // would already meet the scripted answers.
                script(*sinf);
            }
        }
    }
    // The product finds ZERVSINF.DLL by its bare name: point the search at the chosen variant.
    SetDllDirectoryA(fakeDirectory.c_str());
    module = LoadLibraryA((base + "ZERVGATH.DLL").c_str());
    EXPECT_NE(module, nullptr) << "cannot load ZERVGATH.DLL";
    if (module) {
        const char* missing = ResolveSingExports(module, x);
        EXPECT_EQ(missing, nullptr) << "missing export " << missing;
    }
}

GathLibrary::~GathLibrary() {
    Unload();
    if (fake) {
        FreeLibrary(fake);
    }
    SetDllDirectoryA(nullptr);
}

// Clearing module makes a repeated call do nothing, which the destructor relies on when the test
// has already unloaded the product.
void GathLibrary::Unload() {
    if (module) {
        FreeLibrary(module);
        module = nullptr;
    }
}

std::vector<uint8_t> Sentinel(size_t size, uint8_t fill) { return std::vector<uint8_t>(size, fill); }
