// Where the DMI bag file lies on this machine: the directory the host's parameters name, else the system
// directory where the host library says so, else the bare file name in the current directory.
#pragma once

#include <cstddef>
#include <cstdint>

namespace bagref {
constexpr const char* kParametersKey = "SOFTWARE\\Varnox\\Tesmar\\Parameters";
constexpr const char* kPathValue = "DMIPATH";
constexpr uint32_t kSystemDirectorySize = 64;
}  // namespace bagref

// Writes the path of fileName into path (size bytes, always terminated). A directory that does not fit
// leaves the bare file name.
void LocateBagFile(const char* fileName, char* path, size_t size);
