// Without the resource library every string is missing, and the library is looked for only once.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "text/resource_strings.h"
#include "text/text_string.h"

namespace {

std::string Directory() {
    char path[MAX_PATH];
    const DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
    std::string directory(path, length);
    return directory.substr(0, directory.find_last_of("\\/") + 1);
}

TEST(ResourceStrings, MissingLibraryIsNotLookedForAgain) {
    const std::string here = Directory() + "ZERVTEXT.DLL";
    const std::string shipped = Directory() + "..\\text_test\\ZERVTEXT.DLL";
    DeleteFileA(here.c_str());
    TextString first{ResourceId{3001}};
    EXPECT_EQ(first.Text(), nullptr);
    // Once the library is present, a retry would find the text.
    ASSERT_TRUE(CopyFileA(shipped.c_str(), here.c_str(), FALSE));
    TextString second{ResourceId{3001}};
    EXPECT_EQ(second.Text(), nullptr);
    EXPECT_EQ(GetModuleHandleA("ZERVTEXT.DLL"), nullptr);
    ReleaseResourceLibrary();
    DeleteFileA(here.c_str());
}

}  // namespace
