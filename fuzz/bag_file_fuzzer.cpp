// Arbitrary bytes as a bag file and a program of record operations and faults: open it, run the
// program, reopen it. Nothing may crash, hang or trip a sanitizer. When the input is a sound store (or
// there is no file, which the store creates), the store must stay sound and hold what the operations'
// results say:
//   - until a fault has fired, after every step: sound, and exactly the records that the operations
//     leave;
//   - once calls have failed or come back short: an operation that reported success holds its new
//     state, one that failed holds the old or the new one; at the end the next writable open leaves a
//     sound file with no byte undescribed, holding for every key an allowed value.
//
// Input: bag bytes, then optionally the marker "ZOPS" and the program (after the last marker). With no
// marker the operations come from a hash of the input, as older corpora expect; "ZOPS" at the very
// start means no file at all, so that creation is fuzzed too.
//
// Beside the store, the reference model (tests/support/bag_model.h, the format written out on its own)
// gets the same operations when the input is no file or a sound one whose every byte an entry
// describes (a file the model would have left). Until a fault fires, both must answer alike and hold
// the same file, byte for byte, after every step.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "../tests/support/bag_image.h"
#include "../tests/support/bag_model.h"
#include "../tools/bagtool/bag_reader.h"
#include "bagfile/bag_file.h"
#include "bagfile/crash_bag_env.h"
#include "bagfile/fault_bag_env.h"

namespace {

// With tracing, what the store did, told before stopping.
std::function<void()> beforeStopping;

// Names the broken expectation before stopping, so that a finding says what went wrong.
void Require(bool ok, int line) {
    if (ok) return;
    if (beforeStopping) beforeStopping();
    std::fprintf(stderr, "bagfile_fuzzer: expectation at bag_file_fuzzer.cpp:%d failed\n", line);
    std::abort();
}
#define REQUIRE(x) Require((x), __LINE__)

const char kPath[] = "bag";
const uint8_t kMarker[4] = {'Z', 'O', 'P', 'S'};

using Value = std::optional<Bytes>;  // nullopt: no record under the key

// Each key's values that the operations so far leave possible: what the store may hold once faults
// have fired, when the reference model can no longer say which one.
class Model {
public:
    explicit Model(const std::map<uint32_t, Bytes>& start) {
        for (const auto& r : start) values_[r.first] = {r.second};
    }
    std::vector<Value>& At(uint32_t key) {
        auto& v = values_[key];
        if (v.empty()) v.push_back(std::nullopt);
        return v;
    }
    bool Allows(uint32_t key, const Value& v) {
        const auto& a = At(key);
        return std::find(a.begin(), a.end(), v) != a.end();
    }
    void Set(uint32_t key, const Value& v) { At(key) = {v}; }
    void Add(uint32_t key, const Value& v) {
        if (!Allows(key, v)) At(key).push_back(v);
    }
    bool MaybePresent(uint32_t key) {
        for (const Value& v : At(key)) {
            if (v) return true;
        }
        return false;
    }
    bool MaybeAbsent(uint32_t key) { return Allows(key, std::nullopt); }
    // The one state the model allows, when every key has a single value.
    bool Exact(std::map<uint32_t, Bytes>* records) const {
        records->clear();
        for (const auto& k : values_) {
            if (k.second.size() != 1) return false;
            if (k.second[0]) (*records)[k.first] = *k.second[0];
        }
        return true;
    }
    const std::map<uint32_t, std::vector<Value>>& values() const { return values_; }

private:
    std::map<uint32_t, std::vector<Value>> values_;
};

struct FaultKind {
    BagCall kind;
    bool shorten;
};

const FaultKind kFaultKinds[] = {
    {BagCall::kRead, false}, {BagCall::kRead, true},   {BagCall::kWrite, false}, {BagCall::kWrite, true},
    {BagCall::kFlush, false}, {BagCall::kSetEnd, false}, {BagCall::kSize, false}, {BagCall::kOpen, false},
    {BagCall::kCreate, false}, {BagCall::kRename, false}, {BagCall::kRemove, false}, {BagCall::kLock, false},
};

// Reads the program one byte at a time; zeros once it runs out.
class Program {
public:
    Program(const uint8_t* p, size_t n, uint32_t seed) : p_(p), n_(n), x_(seed) {}
    bool derived() const { return p_ == nullptr; }
    bool done() const { return derived() ? steps_ >= 12 : at_ >= n_; }
    uint8_t Next() {
        if (derived()) {
            x_ = x_ * 1103515245u + 12345;
            return static_cast<uint8_t>(x_ >> 16);
        }
        return at_ < n_ ? p_[at_++] : 0;
    }
    uint8_t Peek() const { return !derived() && at_ < n_ ? p_[at_] : 0; }
    void Step() { ++steps_; }
    int steps() const { return steps_; }

private:
    const uint8_t* p_;
    size_t n_;
    size_t at_ = 0;
    uint32_t x_;
    int steps_ = 0;
};

// The record under the key, whatever its length; nullopt when there is none. For the store and the
// model alike.
template <typename Store>
bool ReadValue(Store& bag, uint32_t key, Value* seen) {
    uint32_t length = 0;
    *seen = std::nullopt;
    if (!bag.Read(key, nullptr, &length)) return false;
    Bytes buffer(length);
    uint32_t got = length;
    if (length != 0 && (!bag.Read(key, buffer.data(), &got) || got != length)) return false;
    *seen = buffer;
    return true;
}

// The program begins behind the last marker; without one the whole input is the bag.
void SplitInput(const uint8_t* data, size_t size, size_t* bagEnd, const uint8_t** program, size_t* programSize) {
    for (size_t i = size; i >= 4; --i) {
        if (std::memcmp(data + i - 4, kMarker, 4) == 0) {
            *bagEnd = i - 4;
            *program = data + i;
            *programSize = size - i;
            return;
        }
    }
}

// With tracing, what the file holds after a step.
void TraceFile(const Bytes& file) {
    uint64_t undescribed = 0;
    for (const BagRegion& r : SpaceMap(ReadBag(file, kDmiSignature))) {
        if (r.kind == "undescribed") undescribed += r.length;
    }
    std::map<uint32_t, Bytes> held;
    std::string why;
    const bool ok = CheckBag(file, 0, kDmiSignature, &held, &why);
    std::string keysHeld;
    for (const auto& r : held) keysHeld += " " + std::to_string(r.first) + "/" + std::to_string(r.second.size());
    std::fprintf(stderr, "  after it: %zu bytes, %llu undescribed, %s%s; records%s\n", file.size(),
                 static_cast<unsigned long long>(undescribed), ok ? "sound" : "unsound: ", why.c_str(),
                 keysHeld.c_str());
}

// Once the faults are over: a writable open of whatever is left, and for a sound input what it must
// leave.
void ReopenAfterFaults(CrashBagEnv& env, Model& model, bool sound) {
    // The faults are over; the next writable open must leave everything the operations allow.
    {
        BagFile bag(kPath, 0, kDmiSignature, 20, 0xFFFFFFFF, 0, 1, &env);
        if (sound) {
            REQUIRE(bag.OpenFile() == 1);
            bag.CloseFile();
            for (const auto& k : model.values()) {
                Value seen;
                ReadValue(bag, k.first, &seen);
                REQUIRE(model.Allows(k.first, seen));
            }
        }
    }
    if (!sound) return;
    const Bytes* file = env.Find(kPath);
    REQUIRE(file != nullptr);
    std::map<uint32_t, Bytes> now;
    REQUIRE(CheckBag(*file, 0, kDmiSignature, &now));
    for (const auto& r : now) {
        if (model.Allows(r.first, r.second)) continue;
        std::fprintf(stderr, "record 0x%08X of %zu bytes; the model allows:", r.first, r.second.size());
        for (const Value& v : model.At(r.first)) {
            std::fprintf(stderr, " %s", v ? std::to_string(v->size()).c_str() : "absent");
        }
        std::fprintf(stderr, "\n");
        REQUIRE(false);
    }
    // The writable open describes every byte again, whatever the input or the faults left.
    // Zero-length free extents no longer excuse any: the compaction empties them before it counts.
    const std::vector<BagRegion> map = SpaceMap(ReadBag(*file, kDmiSignature));
    for (const BagRegion& r : map) {
        if (r.kind != "undescribed") continue;
        // The map goes with the finding, so that the reproducer speaks for itself.
        for (const BagRegion& m : map) {
            std::fprintf(stderr, "%10llu %10llu  %-11s %s\n", static_cast<unsigned long long>(m.offset),
                         static_cast<unsigned long long>(m.length), m.kind.c_str(), m.detail.c_str());
        }
        REQUIRE(false);
    }
}

// A reader on whatever is left.
void ReadWhatIsLeft(CrashBagEnv& env, const std::vector<uint32_t>& keys) {
    BagFile reader(kPath, 0, kDmiSignature, 20, 0xFFFFFFFF, 1, 1, &env);
    for (uint32_t key : keys) {
        uint32_t length = 0;
        reader.Read(key, nullptr, &length);
        reader.Exists(key);
    }
}

// The reference model beside the store, while it can follow it: from a sound, wholly described file (or
// none) until the first fault.
class Reference {
public:
    void Start(bool fileExists, const Bytes& image) {
        BagModel::Config config;
        config.signature = kDmiSignature;
        config.entriesPerBlock = 20;
        config.maxFileSize = 0xFFFFFFFF;
        model_.reset(new BagModel(config, fileExists, image));
    }
    void Stop() { model_.reset(); }
    BagModel* operator->() { return model_.get(); }
    explicit operator bool() const { return model_ != nullptr; }

    // The store's file and delete count are the model's.
    void Same(const Bytes* file, BagFile& bag) {
        if (!model_) return;
        REQUIRE(file != nullptr);
        if (*file != model_->File()) {
            const size_t common = std::min(file->size(), model_->File().size());
            size_t i = 0;
            while (i < common && (*file)[i] == model_->File()[i]) ++i;
            std::fprintf(stderr, "bagfile_fuzzer: the store's file (%zu bytes) and the model's (%zu) differ from byte %zu\n",
                         file->size(), model_->File().size(), i);
            REQUIRE(false);
        }
        REQUIRE(bag.DeleteCount() == model_->DeleteCount());
    }

private:
    std::unique_ptr<BagModel> model_;
};

// A sound file in which every byte is described: what a sound run of the store leaves.
bool WhollyDescribed(const Bytes& image) {
    for (const BagRegion& r : SpaceMap(ReadBag(image, kDmiSignature))) {
        if (r.kind == "undescribed") return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 16)) return 0;
    size_t bagEnd = size;
    const uint8_t* program = nullptr;
    size_t programSize = 0;
    SplitInput(data, size, &bagEnd, &program, &programSize);
    const Bytes image(data, data + bagEnd);
    // ZERV_FUZZ_TRACE=1 with a reproducer: the steps, the calls and the faults as they go.
    static const bool trace = std::getenv("ZERV_FUZZ_TRACE") != nullptr;
    const bool noFile = program != nullptr && bagEnd == 0;

    CrashBagEnv env;
    if (!noFile) env.Put(kPath, image);
    if (trace) {
        env.StartRecording();
        beforeStopping = [&env] {
            for (const std::string& line : env.Describe()) std::fprintf(stderr, "call: %s\n", line.c_str());
        };
    }
    FaultBagEnv fault(&env);
    Reference reference;

    std::map<uint32_t, Bytes> start;
    const bool sound = noFile || CheckBag(image, 0, kDmiSignature, &start);
    Model model(start);
    std::vector<uint32_t> keys = {0, 1, 2, 3, 0x00140001, 0x0014FFFF};
    for (const auto& record : start) keys.push_back(record.first);

    uint32_t seed = 2166136261u;
    for (size_t i = 0; i < size; ++i) seed = (seed ^ data[i]) * 16777619u;
    Program prog(program, programSize, seed);

    // Each planned fault fires at a known count of its kind's calls; a sticky one fails every call of
    // its kind from there on.
    struct Plan {
        BagCall kind;
        uint64_t firesAt;
        bool sticky;
    };
    std::vector<Plan> plans;
    bool everFired = false;
    // How many of the planned faults have fired; within one step the plans stay as they are.
    auto firedCount = [&] {
        size_t n = 0;
        for (const Plan& p : plans) n += fault.Count(p.kind) >= p.firesAt;
        return n;
    };
    auto fired = [&] { return firedCount() != 0; };
    auto failing = [&] {
        for (const Plan& p : plans) {
            if (p.sticky && fault.Count(p.kind) >= p.firesAt) return true;
        }
        return false;
    };
    auto planFault = [&] {
        const FaultKind& f = kFaultKinds[prog.Next() % (sizeof kFaultKinds / sizeof kFaultKinds[0])];
        const uint64_t nth = 1 + prog.Next();
        const uint8_t how = prog.Next();
        plans.erase(std::remove_if(plans.begin(), plans.end(), [&](const Plan& p) { return p.kind == f.kind; }),
                    plans.end());
        const bool sticky = !f.shorten && how % 4 == 0;
        plans.push_back({f.kind, fault.Count(f.kind) + nth, sticky});
        if (trace) {
            std::fprintf(stderr, "  fault: call kind %d, the %llu-th from now%s%s (keep %u)\n", static_cast<int>(f.kind),
                         static_cast<unsigned long long>(nth), f.shorten ? ", short" : "", sticky ? ", from then on" : "",
                         how);
        }
        if (f.shorten) {
            fault.ShortenAt(f.kind, nth, how);
        } else if (sticky) {
            fault.FailFrom(f.kind, nth);  // a disk that has died (or is full) from there on
        } else {
            fault.FailAt(f.kind, nth);
        }
    };
    // Faults at the head of the program come before the first open, so that they reach creation.
    while (!prog.derived() && !prog.done() && prog.Peek() % 10 == 9) {
        prog.Next();
        planFault();
    }

    auto current = [&]() -> const Bytes* { return env.Find(kPath); };
    auto strictCheck = [&] {
        if (!sound || everFired) return;
        std::map<uint32_t, Bytes> now, want;
        const Bytes* file = current();
        REQUIRE(file != nullptr);
        REQUIRE(CheckBag(*file, 0, kDmiSignature, &now));
        REQUIRE(model.Exact(&want));
        REQUIRE(now == want);
    };

    {
        std::unique_ptr<BagFile> bag(new BagFile(kPath, 0, kDmiSignature, 20, 0xFFFFFFFF, 0, 1, &fault));
        if (fired()) everFired = true;
        if (!everFired && (noFile || (sound && WhollyDescribed(image)))) reference.Start(!noFile, image);
        // Once a fault has fired the model cannot tell which of the allowed states the store is in.
        auto alike = [&] {
            if (everFired) reference.Stop();
            reference.Same(current(), *bag);
        };
        alike();
        strictCheck();
        // A file with huge index blocks makes every step dear: the program ends when it has cost enough.
        while (!prog.done() && prog.steps() < 400 && env.Written() < (16u << 20)) {
            prog.Step();
            const uint8_t op = prog.Next();
            const uint32_t key = keys[prog.Next() % keys.size()];
            const size_t before = firedCount();
            // Results are judged after the step: did a call of it fail or come back short?
            auto faulted = [&] { return firedCount() > before || failing(); };
            if (trace) std::fprintf(stderr, "step %d: op %u key 0x%08X, calls so far r%llu w%llu f%llu\n", prog.steps(),
                                    op % 10, key, (unsigned long long)fault.Count(BagCall::kRead),
                                    (unsigned long long)fault.Count(BagCall::kWrite),
                                    (unsigned long long)fault.Count(BagCall::kFlush));
            switch (op % 10) {
                case 0:
                case 1:
                case 2: {
                    const uint32_t length = prog.derived() ? prog.Next() % 300 : prog.Next() * 3u % 700u;
                    Bytes record = Pattern(length, seed + static_cast<uint32_t>(prog.steps()));
                    int ok = bag->Write(key, record.data(), static_cast<uint32_t>(record.size()));
                    if (reference && !faulted())
                        REQUIRE(reference->Write(key, record.data(), static_cast<uint32_t>(record.size())) == ok);
                    if (trace) std::fprintf(stderr, "  write of %u bytes: %d, faulted %d\n", length, ok, faulted());
                    if (!sound) break;
                    if (!faulted() && !everFired) REQUIRE(ok == 1);
                    if (ok == 1) {
                        model.Set(key, record);
                    } else {
                        model.Add(key, record);
                    }
                    break;
                }
                case 3: {
                    int found = bag->Delete(key);
                    if (reference && !faulted()) REQUIRE(reference->Delete(key) == found);
                    if (trace) std::fprintf(stderr, "  delete: %d, faulted %d\n", found, faulted());
                    if (!sound) break;
                    if (!faulted()) {
                        REQUIRE(found ? model.MaybePresent(key) : model.MaybeAbsent(key));
                        model.Set(key, std::nullopt);
                    } else if (found) {
                        model.Set(key, std::nullopt);
                    } else {
                        model.Add(key, std::nullopt);
                    }
                    break;
                }
                case 4: {
                    Value seen;
                    const bool found = ReadValue(*bag, key, &seen);
                    if (reference && !faulted()) {
                        Value modelSeen;
                        REQUIRE(ReadValue(*reference.operator->(), key, &modelSeen) == found && modelSeen == seen);
                    }
                    if (!sound || faulted()) break;
                    (void)found;
                    REQUIRE(model.Allows(key, seen));
                    model.Set(key, seen);
                    break;
                }
                case 5: {
                    int found = bag->Exists(key);
                    if (reference && !faulted()) REQUIRE(reference->Exists(key) == found);
                    if (trace) {
                        std::fprintf(stderr, "  exists: %d; the model allows %zu values, present %d absent %d; faulted %d; "
                                     "reads %llu opens %llu\n",
                                     found, model.At(key).size(), model.MaybePresent(key), model.MaybeAbsent(key),
                                     faulted(), (unsigned long long)fault.Count(BagCall::kRead),
                                     (unsigned long long)fault.Count(BagCall::kOpen));
                    }
                    if (!sound || faulted()) break;
                    REQUIRE(found ? model.MaybePresent(key) : model.MaybeAbsent(key));
                    break;
                }
                case 6:
                    bag->Compact();
                    if (reference && !faulted()) reference->Compact();
                    break;
                case 7:
                    // Another session: the open-time compaction (and whatever healing the open does).
                    bag.reset();
                    bag.reset(new BagFile(kPath, 0, kDmiSignature, 20, 0xFFFFFFFF, 0, 1, &fault));
                    if (reference && !faulted()) reference->Reopen();
                    break;
                case 8: {
                    // Many deletions in a row, so that the hundredth one and its compaction are near.
                    const uint32_t count = prog.Next();
                    for (uint32_t i = 0; i < count && env.Written() < (16u << 20); ++i) {
                        const uint32_t k = 0x00500000u + i % 37;
                        const size_t b = firedCount();
                        Bytes record = Pattern(i % 50, i);
                        int ok = bag->Write(k, record.data(), static_cast<uint32_t>(record.size()));
                        int found = bag->Delete(k);
                        const bool hit = firedCount() > b || failing();
                        if (reference && !hit) {
                            REQUIRE(reference->Write(k, record.data(), static_cast<uint32_t>(record.size())) == ok);
                            REQUIRE(reference->Delete(k) == found);
                        }
                        if (hit) everFired = true;
                        alike();
                        if (!sound) continue;
                        if (!hit && !everFired) REQUIRE(ok == 1 && found == 1);
                        if (ok == 1 && found == 1) {
                            model.Set(k, std::nullopt);
                        } else {
                            model.Add(k, record);
                            model.Add(k, std::nullopt);
                        }
                        if (fired()) everFired = true;
                    }
                    break;
                }
                default:
                    planFault();  // a fault among the next calls
            }
            if (fired()) everFired = true;
            alike();
            if (trace && current() != nullptr) TraceFile(*current());
            strictCheck();
        }
    }

    ReopenAfterFaults(env, model, sound);
    beforeStopping = nullptr;

    ReadWhatIsLeft(env, keys);
    return 0;
}
