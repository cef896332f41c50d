// Arbitrary bytes as a bag file: open it, compact it, run a few record operations on it. Nothing may
// crash, hang or trip a sanitizer; and when the input is a sound store, it must stay sound and hold
// exactly the records that the operations say it holds. A second store, which walks the chain on disk
// instead of holding the index in memory, gets the same operations on a copy of the file: both must
// answer alike and leave the same bytes after every step.

#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <map>
#include <vector>

#include "../tests/bagfile/bag_image.h"
#include "bagfile/bag_file.h"
#include "mem_bag_env.h"

namespace {

void Require(bool ok) {
    if (!ok) std::abort();
}

const char kPath[] = "bag";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 16)) return 0;
    MemBagEnv env, walkEnv;
    env[kPath] = std::make_shared<MemBagEnv::File>(data, data + size);
    walkEnv[kPath] = std::make_shared<MemBagEnv::File>(data, data + size);
    const MemBagEnv::File& file = *env[kPath];
    const MemBagEnv::File& walkFile = *walkEnv[kPath];

    std::map<uint32_t, Bytes> model;
    const bool sound = CheckBag(Bytes(data, data + size), 0, kDmiSignature, &model);
    auto stillSound = [&] {
        if (!sound) return;
        std::map<uint32_t, Bytes> now;
        Require(CheckBag(file, 0, kDmiSignature, &now));
        Require(now == model);
    };

    // The operations come from the input too, so that mutations explore them.
    uint32_t x = 2166136261u;
    for (size_t i = 0; i < size; ++i) x = (x ^ data[i]) * 16777619u;
    std::vector<uint32_t> keys = {0, 1, 0x00140001, 0x0014FFFF};
    for (const auto& record : model) keys.push_back(record.first);

    {
        BagFile bag(kPath, 0, kDmiSignature, 20, 0xFFFFFFFF, 0, 1, &env);
        BagFile walk(kPath, 0, kDmiSignature, 20, 0xFFFFFFFF, 0, 1, &walkEnv, false);
        auto alike = [&] {
            Require(file == walkFile);
            Require(bag.IsOpen() == walk.IsOpen() && bag.Cursor() == walk.Cursor() &&
                    bag.CachedBlockOffset() == walk.CachedBlockOffset() && bag.DeleteCount() == walk.DeleteCount());
        };
        alike();
        stillSound();
        for (int step = 0; step < 12; ++step) {
            x = x * 1103515245u + 12345;
            uint32_t key = keys[(x >> 8) % keys.size()];
            uint32_t length = 20;
            Bytes buffer(400);
            switch ((x >> 20) % 5) {
                case 0:
                case 1: {
                    Bytes record = Pattern((x >> 4) % 300, x);
                    int ok = bag.Write(key, record.data(), static_cast<uint32_t>(record.size()));
                    Require(ok == walk.Write(key, record.data(), static_cast<uint32_t>(record.size())));
                    if (sound) {
                        Require(ok == 1);
                        model[key] = record;
                    }
                    break;
                }
                case 2: {
                    int found = bag.Delete(key);
                    Require(found == walk.Delete(key));
                    if (sound) Require(found == static_cast<int>(model.erase(key)));
                    break;
                }
                case 3: {
                    length = static_cast<uint32_t>(buffer.size());
                    int found = bag.Read(key, buffer.data(), &length);
                    Bytes walkBuffer(buffer.size());
                    uint32_t walkLength = static_cast<uint32_t>(walkBuffer.size());
                    Require(found == walk.Read(key, walkBuffer.data(), &walkLength) && length == walkLength);
                    if (found) {
                        uint32_t n = std::min<uint32_t>(length, static_cast<uint32_t>(buffer.size()));
                        Require(std::equal(buffer.begin(), buffer.begin() + n, walkBuffer.begin()));
                    }
                    if (sound) {
                        auto it = model.find(key);
                        Require(found == (it != model.end()));
                        if (found) {
                            Require(length == it->second.size());
                            uint32_t n = std::min<uint32_t>(length, static_cast<uint32_t>(buffer.size()));
                            Require(Bytes(buffer.begin(), buffer.begin() + n) ==
                                    Bytes(it->second.begin(), it->second.begin() + n));
                        }
                    }
                    break;
                }
                default:
                    if (step % 2) {
                        bag.Compact();
                        walk.Compact();
                    } else {
                        int found = bag.Exists(key);
                        Require(found == walk.Exists(key));
                        if (sound) Require(found == static_cast<int>(model.count(key)));
                    }
            }
            alike();
            stillSound();
        }
        bag.Compact();
        walk.Compact();
        alike();
        stillSound();
    }

    // A reader on whatever is left.
    BagFile reader(kPath, 0, kDmiSignature, 20, 0xFFFFFFFF, 1, 1, &env);
    for (uint32_t key : keys) {
        uint32_t length = 0;
        reader.Read(key, nullptr, &length);
        reader.Exists(key);
    }
    return 0;
}
