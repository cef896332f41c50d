// Store and SQLite side by side on the same keyed workload, on real files in a temporary directory.
// Beside the time, the store's OS calls per operation come from the counting backend.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bagfile/bag_file.h"
#include "bagfile/fault_bag_env.h"

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kSignature = 0x444D4931;
constexpr uint32_t kEntries = 20;

std::vector<uint8_t> Record(std::mt19937& rng) {
    std::vector<uint8_t> r(50 + rng() % 251);
    for (uint8_t& b : r) b = static_cast<uint8_t>(rng());
    return r;
}

void Put32(std::vector<uint8_t>& f, size_t at, uint32_t v) {
    if (f.size() < at + 4) f.resize(at + 4);
    for (int i = 0; i < 4; ++i) f[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

class Scratch {
public:
    Scratch() {
        dir_ = fs::temp_directory_path() / ("zerv-bench-" + std::to_string(getpid()));
        fs::create_directories(dir_);
    }
    ~Scratch() {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    std::string Path(const std::string& name) const { return (dir_ / name).string(); }

private:
    fs::path dir_;
};

Scratch& Dir() {
    static Scratch s;
    return s;
}

// A store of n records under keys 0..n-1, laid out as the store itself lays out appended records
// (each block followed by the data of its records), written directly so that set-up stays quick.
std::string MakeStore(uint32_t n) {
    std::string path = Dir().Path("bench.bag");
    std::mt19937 rng(n);
    std::vector<uint8_t> f;
    Put32(f, 0, kSignature);
    Put32(f, 4, 0xFE348911);
    Put32(f, 8, kEntries);
    Put32(f, 12, 16);
    const uint32_t blockSize = 4 + 12 * kEntries;
    uint32_t block = 16;
    for (uint32_t first = 0; first < n || first == 0; first += kEntries) {
        uint32_t at = block + blockSize;
        for (uint32_t i = 0; i < kEntries; ++i) {
            uint32_t key = first + i;
            uint32_t e = block + 4 + 12 * i;
            if (key < n) {
                std::vector<uint8_t> r = Record(rng);
                Put32(f, e, key);
                Put32(f, e + 4, at);
                Put32(f, e + 8, static_cast<uint32_t>(r.size()));
                f.resize(at);
                f.insert(f.end(), r.begin(), r.end());
                at += static_cast<uint32_t>(r.size());
            } else {
                Put32(f, e, 0xFFFFFFFF);
                Put32(f, e + 4, 0);
                Put32(f, e + 8, 0);
            }
        }
        bool last = first + kEntries >= n;
        Put32(f, block, last ? 0 : at);
        f.resize(at);
        block = at;
        if (last) break;
    }
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(f.data()), static_cast<std::streamsize>(f.size()));
    return path;
}

struct CallSnapshot {
    uint64_t reads, writes, flushes, setEnds;
    explicit CallSnapshot(const FaultBagEnv& env)
        : reads(env.Count(BagCall::kRead)),
          writes(env.Count(BagCall::kWrite)),
          flushes(env.Count(BagCall::kFlush)),
          setEnds(env.Count(BagCall::kSetEnd)) {}
};

// OS calls made while the clock ran, per timed operation.
struct CallTally {
    uint64_t reads = 0, writes = 0, flushes = 0, setEnds = 0;
    void Add(const CallSnapshot& a, const CallSnapshot& b) {
        reads += b.reads - a.reads;
        writes += b.writes - a.writes;
        flushes += b.flushes - a.flushes;
        setEnds += b.setEnds - a.setEnds;
    }
    void Report(benchmark::State& state) const {
        auto avg = benchmark::Counter::kAvgIterations;
        state.counters["reads"] = benchmark::Counter(static_cast<double>(reads), avg);
        state.counters["writes"] = benchmark::Counter(static_cast<double>(writes), avg);
        state.counters["flushes"] = benchmark::Counter(static_cast<double>(flushes), avg);
        state.counters["setEnds"] = benchmark::Counter(static_cast<double>(setEnds), avg);
    }
};

enum class Op { kWrite, kRead, kExists, kDelete, kCompact };

void BagBench(benchmark::State& state, Op op) {
    const uint32_t n = static_cast<uint32_t>(state.range(0));
    std::string path = MakeStore(n);
    FaultBagEnv env;
    // Held open for the whole run, as the product holds it for one call: the constructor's open.
    BagFile bag(path.c_str(), 0, kSignature, kEntries, 0xFFFFFFFF, 0, 1, &env);
    std::mt19937 rng(42);
    std::vector<uint8_t> buffer(400);
    CallTally tally;
    for (auto _ : state) {
        uint32_t key = static_cast<uint32_t>(rng() % n);
        std::vector<uint8_t> r = Record(rng);
        if (op == Op::kDelete || op == Op::kCompact) {
            // Un-timed: a record to delete, or some disorder for the compaction to sort out.
            state.PauseTiming();
            if (op == Op::kCompact) bag.Delete(key);
            if (!bag.Write(key, r.data(), static_cast<uint32_t>(r.size()))) state.SkipWithError("write failed");
            state.ResumeTiming();
        }
        CallSnapshot before(env);
        switch (op) {
            case Op::kWrite:
                benchmark::DoNotOptimize(bag.Write(key, r.data(), static_cast<uint32_t>(r.size())));
                break;
            case Op::kRead: {
                uint32_t length = static_cast<uint32_t>(buffer.size());
                benchmark::DoNotOptimize(bag.Read(key, buffer.data(), &length));
                break;
            }
            case Op::kExists:
                benchmark::DoNotOptimize(bag.Exists(key));
                break;
            case Op::kDelete:
                benchmark::DoNotOptimize(bag.Delete(key));
                break;
            case Op::kCompact:
                bag.Compact();
                break;
        }
        tally.Add(before, CallSnapshot(env));
    }
    tally.Report(state);
    state.counters["records"] = n;
}

// SQLite with one durable transaction per operation.
class Sqlite {
public:
    explicit Sqlite(uint32_t n) {
        std::string path = Dir().Path("bench.sqlite");
        fs::remove(path);
        sqlite3_open(path.c_str(), &db_);
        Exec("PRAGMA synchronous=FULL");
        Exec("CREATE TABLE bag (key INTEGER PRIMARY KEY, data BLOB)");
        std::mt19937 rng(n);
        Exec("BEGIN");
        sqlite3_prepare_v2(db_, "INSERT OR REPLACE INTO bag (key, data) VALUES (?, ?)", -1, &put_, nullptr);
        for (uint32_t k = 0; k < n; ++k) Put(k, Record(rng));
        Exec("COMMIT");
        sqlite3_prepare_v2(db_, "SELECT data FROM bag WHERE key = ?", -1, &get_, nullptr);
        sqlite3_prepare_v2(db_, "SELECT 1 FROM bag WHERE key = ?", -1, &has_, nullptr);
        sqlite3_prepare_v2(db_, "DELETE FROM bag WHERE key = ?", -1, &del_, nullptr);
    }
    ~Sqlite() {
        for (sqlite3_stmt* s : {put_, get_, has_, del_}) sqlite3_finalize(s);
        sqlite3_close(db_);
    }
    void Exec(const char* sql) { sqlite3_exec(db_, sql, nullptr, nullptr, nullptr); }
    bool Put(uint32_t key, const std::vector<uint8_t>& r) {
        sqlite3_bind_int64(put_, 1, key);
        sqlite3_bind_blob(put_, 2, r.data(), static_cast<int>(r.size()), SQLITE_STATIC);
        return Step(put_) == SQLITE_DONE;
    }
    bool Get(uint32_t key, std::vector<uint8_t>* out) {
        sqlite3_bind_int64(get_, 1, key);
        bool found = sqlite3_step(get_) == SQLITE_ROW;
        if (found) {
            const void* p = sqlite3_column_blob(get_, 0);
            size_t len = static_cast<size_t>(sqlite3_column_bytes(get_, 0));
            std::memcpy(out->data(), p, std::min(len, out->size()));
        }
        sqlite3_reset(get_);
        return found;
    }
    bool Has(uint32_t key) {
        sqlite3_bind_int64(has_, 1, key);
        return Step(has_) == SQLITE_ROW;
    }
    bool Del(uint32_t key) {
        sqlite3_bind_int64(del_, 1, key);
        return Step(del_) == SQLITE_DONE;
    }

private:
    static int Step(sqlite3_stmt* s) {
        int r = sqlite3_step(s);
        sqlite3_reset(s);
        return r;
    }
    sqlite3* db_ = nullptr;
    sqlite3_stmt *put_ = nullptr, *get_ = nullptr, *has_ = nullptr, *del_ = nullptr;
};

void SqliteBench(benchmark::State& state, Op op) {
    const uint32_t n = static_cast<uint32_t>(state.range(0));
    Sqlite db(n);
    std::mt19937 rng(42);
    std::vector<uint8_t> buffer(400);
    for (auto _ : state) {
        uint32_t key = static_cast<uint32_t>(rng() % n);
        std::vector<uint8_t> r = Record(rng);
        if (op == Op::kDelete || op == Op::kCompact) {
            state.PauseTiming();
            if (op == Op::kCompact) db.Del(key);
            db.Put(key, r);
            state.ResumeTiming();
        }
        switch (op) {
            case Op::kWrite:
                benchmark::DoNotOptimize(db.Put(key, r));
                break;
            case Op::kRead:
                benchmark::DoNotOptimize(db.Get(key, &buffer));
                break;
            case Op::kExists:
                benchmark::DoNotOptimize(db.Has(key));
                break;
            case Op::kDelete:
                benchmark::DoNotOptimize(db.Del(key));
                break;
            case Op::kCompact:
                db.Exec("VACUUM");
                break;
        }
    }
    state.counters["records"] = n;
}

void Sizes(benchmark::internal::Benchmark* b) {
    for (int n : {10, 100, 1000, 10000}) b->Arg(n);
    b->Unit(benchmark::kMicrosecond);
}

}  // namespace

BENCHMARK_CAPTURE(BagBench, Write, Op::kWrite)->Apply(Sizes);
BENCHMARK_CAPTURE(SqliteBench, Write, Op::kWrite)->Apply(Sizes);
BENCHMARK_CAPTURE(BagBench, Read, Op::kRead)->Apply(Sizes);
BENCHMARK_CAPTURE(SqliteBench, Read, Op::kRead)->Apply(Sizes);
BENCHMARK_CAPTURE(BagBench, Exists, Op::kExists)->Apply(Sizes);
BENCHMARK_CAPTURE(SqliteBench, Exists, Op::kExists)->Apply(Sizes);
BENCHMARK_CAPTURE(BagBench, Delete, Op::kDelete)->Apply(Sizes);
BENCHMARK_CAPTURE(SqliteBench, Delete, Op::kDelete)->Apply(Sizes);
BENCHMARK_CAPTURE(BagBench, Compact, Op::kCompact)->Apply(Sizes);
BENCHMARK_CAPTURE(SqliteBench, Compact, Op::kCompact)->Apply(Sizes);

BENCHMARK_MAIN();
