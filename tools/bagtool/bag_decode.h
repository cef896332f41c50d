// Reading a bag file from disk without ever aborting, and the decoded records every view shares.
#ifndef ZERV_TOOLS_BAGTOOL_BAG_DECODE_H_
#define ZERV_TOOLS_BAGTOOL_BAG_DECODE_H_

#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "bag_reader.h"

using Json = nlohmann::ordered_json;

constexpr uint32_t kDmiSignature = 0x444D4931;
// Offsets in a bag file are 32-bit; reading more than this into memory would serve nobody.
constexpr uint64_t kLargestReadable = 256ull << 20;

// Reads the whole file at path into file. On failure returns false with a one-line reason in error
// (missing, a directory, a device, too large, a read error).
bool LoadBagFile(const std::string& path, std::vector<uint8_t>* file, std::string* error);

// A stored text as the output's UTF-8: under Windows converted from the ANSI code page, elsewhere
// bytes outside printable ASCII escaped as \xNN.
std::string DisplayText(const uint8_t* text, uint32_t count);
std::string Hex(uint64_t v, int width = 8);

// One attribute record as {id, name, type, value | bytes}, with valueName beside an integer value that
// the group's definition names; size is the record's length.
Json DecodeAttribute(uint32_t groupClass, const uint8_t* a, uint32_t size);
// One live record, group or key index, with its problems. Without withIndexEntries a sound key index's
// "entries" is null, for a caller that lists them one at a time through ForEachKeyIndexEntry.
Json DecodeRecord(const BagEntry& e, const std::vector<uint8_t>& file, bool withIndexEntries = true);
// The entries of a sound key index record (data: the record) in the order its links give, then those
// the links miss, marked "unlinked"; each as {keyValue, instance, next, previous}.
void ForEachKeyIndexEntry(const uint8_t* data, const std::function<void(const Json&)>& visit);

// The live group records of a picture, by (class, instance), each as its decoded record.
using GroupKey = std::pair<uint32_t, uint32_t>;
std::map<GroupKey, Json> DecodedGroups(const std::vector<uint8_t>& file, const BagPicture& picture);

#endif  // ZERV_TOOLS_BAGTOOL_BAG_DECODE_H_
