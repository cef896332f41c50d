/*
 * Reads and writes whole files as bytes, and gives a test a directory under the system's temporary
 * one that lives as long as its TempDir object.
 */
#include "test_files.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

namespace fs = std::filesystem;

Bytes ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // A store that still holds the file keeps everyone else out; an empty answer would compare equal
    // to another empty answer and prove nothing.
    if (!in) ADD_FAILURE() << "cannot read " << path;
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteAll(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

bool FileExists(const std::string& path) {
    // The error_code overload reports errors without throwing; a path that cannot be queried
    // counts as absent.
    std::error_code ec;
    return fs::exists(path, ec);
}

TempDir::TempDir() {
    // Shared by all instances, so names differ within one process even if the clock and random
    // parts repeat; those parts keep parallel processes apart.
    static std::atomic<unsigned> serial{0};
    std::random_device rd;
    auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    fs::path p = fs::temp_directory_path() /
                 ("zerv-bag-" + std::to_string(rd()) + "-" + std::to_string(stamp % 1000000007) + "-" +
                  std::to_string(serial++));
    fs::create_directories(p);
    path_ = p.string();
}

TempDir::~TempDir() {
    // An exception leaving a destructor would end the process, so a failed removal is ignored and
    // may leave files behind.
    std::error_code ec;
    fs::remove_all(path_, ec);
}

std::string TempDir::Path(const std::string& name) const { return (fs::path(path_) / name).string(); }
