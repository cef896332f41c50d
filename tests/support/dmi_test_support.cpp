#include "dmi_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include "bag_reader.h"

namespace fs = std::filesystem;

Bytes IntAttr(uint32_t id, int32_t value, uint16_t type) {
    Bytes b;
    Append32(b, id);
    Append32(b, 15);
    Append16(b, type);
    Append32(b, static_cast<uint32_t>(value));
    b.push_back(0);
    return b;
}

Bytes Int64Attr(uint32_t id, uint64_t value, uint16_t type) {
    Bytes b;
    Append32(b, id);
    Append32(b, 19);
    Append16(b, type);
    Append32(b, static_cast<uint32_t>(value));
    Append32(b, static_cast<uint32_t>(value >> 32));
    b.push_back(0);
    return b;
}

Bytes StrAttr(uint32_t id, const std::string& text, uint16_t type) {
    Bytes b;
    Append32(b, id);
    Append32(b, static_cast<uint32_t>(text.size() + 17));
    Append16(b, type);
    Append32(b, static_cast<uint32_t>(text.size()));
    b.insert(b.end(), text.begin(), text.end());
    b.insert(b.end(), 3, 0);
    return b;
}

Bytes GroupRecord(uint32_t key, uint32_t expiry, const std::vector<Bytes>& attributes) {
    Bytes b;
    Append32(b, key);
    Append32(b, expiry);
    Append32(b, static_cast<uint32_t>(attributes.size()));
    for (const Bytes& a : attributes) {
        b.insert(b.end(), a.begin(), a.end());
    }
    return b;
}

Bytes IndexRecord(uint16_t first, uint16_t last, const std::vector<IndexEntry>& entries) {
    Bytes b;
    Append32(b, static_cast<uint32_t>(entries.size()));
    Append16(b, first);
    Append16(b, last);
    for (const IndexEntry& e : entries) {
        Append16(b, e.keyValue);
        Append16(b, e.instance);
        Append16(b, e.next);
        Append16(b, e.previous);
    }
    return b;
}

Bytes DmiBagImage(const std::vector<Placed>& slots) {
    Bytes b;
    Append32(b, 0x444D4931);
    Append32(b, 0xFE348911);
    Append32(b, 20);
    Append32(b, 16);
    Append32(b, 0);
    for (size_t i = 0; i < 20; ++i) {
        if (i < slots.size()) {
            Append32(b, slots[i].key);
            Append32(b, slots[i].offset);
            Append32(b, static_cast<uint32_t>(slots[i].data.size()));
        } else {
            Append32(b, 0xFFFFFFFF);
            Append32(b, 0);
            Append32(b, 0);
        }
    }
    for (const Placed& p : slots) {
        if (b.size() < p.offset + p.data.size()) {
            b.resize(p.offset + p.data.size(), 0);
        }
        std::copy(p.data.begin(), p.data.end(), b.begin() + p.offset);
    }
    return b;
}

Bytes FreshBagWith(const std::vector<std::pair<uint32_t, Bytes>>& writes) {
    std::vector<Placed> slots;
    uint32_t offset = kFreshBagSize;
    for (const auto& w : writes) {
        slots.push_back({w.first, offset, w.second});
        offset += static_cast<uint32_t>(w.second.size());
    }
    return DmiBagImage(slots);
}

void ExpectSoundBag(const std::string& path) {
    if (!PathExists(path)) {
        return;
    }
    for (const std::string& why : ReadBag(ReadFileBytes(path), 0x444D4931).problems) {
        ADD_FAILURE() << path << ": " << why;
    }
}

void ExpectSoundContents(const std::string& path) {
    if (!PathExists(path)) {
        return;
    }
    for (const std::string& why : ReadBag(ReadFileBytes(path), 0x444D4931).AllProblems()) {
        ADD_FAILURE() << path << ": " << why;
    }
}

Bytes ReadFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        ADD_FAILURE() << "cannot read " << path;
    }
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFileBytes(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

bool PathExists(const std::string& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

ScratchDir::ScratchDir() {
    static std::atomic<unsigned> serial{0};
    std::random_device rd;
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    const fs::path p = fs::temp_directory_path() / ("zerv-dmi-" + std::to_string(rd()) + "-" +
                                                    std::to_string(stamp % 1000000007) + "-" + std::to_string(serial++));
    fs::create_directories(p);
    path_ = p.string();
}

ScratchDir::~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
}

std::string ScratchDir::Path(const std::string& name) const { return (fs::path(path_) / name).string(); }
