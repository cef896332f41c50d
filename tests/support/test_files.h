// File and directory plumbing for the tests.

#ifndef ZERV_TESTS_SUPPORT_TEST_FILES_H_
#define ZERV_TESTS_SUPPORT_TEST_FILES_H_

#include <string>

#include "le_bytes.h"

// A file that cannot be opened adds a failure and reads as empty.
Bytes ReadAll(const std::string& path);
void WriteAll(const std::string& path, const Bytes& bytes);
bool FileExists(const std::string& path);

// A directory of its own for one test, removed with everything in it afterwards.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string Path(const std::string& name) const;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

#endif  // ZERV_TESTS_SUPPORT_TEST_FILES_H_
