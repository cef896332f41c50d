// Transactions change when the bytes reach the disk, never which bytes: a sequence run operation by
// operation and the same sequence cut into transactions at random leave the same file at every
// commit, and each operation returns the same inside a transaction as outside one.

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bag_differential.h"

namespace {

// The only place that names the transaction API.
struct Call {
    explicit Call(BagFile* store) : transaction(new BagFile::Transaction(store)) {}
    int Commit() { return transaction->Commit(); }
    void Abandon() { transaction.reset(); }
    // The host call's shape: a store constructed without opening, whose open-time work joins the call.
    static void OpenInside(BagFile* store) { store->OpenNow(); }
    std::unique_ptr<BagFile::Transaction> transaction;
};

constexpr uint32_t kNoLimit = 0xFFFFFFFF;

// The sequence operation by operation (the model checks that run in bag_model_test.cpp): each step's
// outcome and the file after it.
struct Reference {
    std::vector<BagOutcome> outcomes;
    std::vector<Bytes> files;  // files[i]: after step i
    Bytes start;
};

class StoreRun {
public:
    explicit StoreRun(const BagModel::Config& shape) : shape_(shape) { Construct(1); }

    void Construct(uint32_t openNow) {
        store_.reset();
        store_.reset(new BagFile(path_.c_str(), shape_.baseOffset, shape_.signature, shape_.entriesPerBlock,
                                 shape_.maxFileSize, 0, openNow, &files_));
    }
    BagFile* Store() { return store_.get(); }
    Bytes File() const {
        const Bytes* f = files_.Find(path_);
        return f != nullptr ? *f : Bytes();
    }

private:
    BagModel::Config shape_;
    CrashBagEnv files_;
    std::string path_ = "ZERVDMI.BAG";
    std::unique_ptr<BagFile> store_;
};

void RunCutIntoTransactions(const BagModel::Config& shape, uint32_t seed, size_t steps) {
    BagOpSource source(seed, 4 + 12 * shape.entriesPerBlock);
    std::vector<BagOp> ops;
    for (size_t i = 0; i < steps; ++i) ops.push_back(source.Next());
    Reference ref;
    {
        StoreRun plain(shape);
        ref.start = plain.File();
        for (const BagOp& op : ops) {
            if (op.kind == BagOp::kReopen) plain.Construct(1);
            ref.outcomes.push_back(op.kind == BagOp::kReopen ? BagOutcome() : RunOn(*plain.Store(), op));
            ref.files.push_back(plain.File());
        }
    }

    std::mt19937 random(seed * 7919 + shape.entriesPerBlock);
    StoreRun run(shape);
    const std::string where = "N " + std::to_string(shape.entriesPerBlock) + ", max " +
                              std::to_string(shape.maxFileSize) + ", seed " + std::to_string(seed);
    size_t i = 0;
    while (i < ops.size()) {
        const bool reopen = ops[i].kind == BagOp::kReopen;
        const size_t span = 1 + random() % 8;
        size_t end = i + (reopen ? 1 : 0);
        while (end < ops.size() && end < i + span && ops[end].kind != BagOp::kReopen) ++end;
        const Bytes before = i == 0 ? ref.start : ref.files[i - 1];
        // A span that does not begin with a reopen is tried once and abandoned now and then: nothing of
        // it may stay, in the file or in the store's memory, so that running it again gives the same.
        const bool abandonFirst = !reopen && random() % 5 == 0;
        for (int attempt = abandonFirst ? 0 : 1; attempt < 2; ++attempt) {
            if (reopen) run.Construct(0);
            Call call(run.Store());
            if (reopen) Call::OpenInside(run.Store());
            for (size_t k = i + (reopen ? 1 : 0); k < end; ++k) {
                const BagOutcome got = RunOn(*run.Store(), ops[k]);
                ASSERT_TRUE(got == ref.outcomes[k])
                    << where << ", step " << k << " " << Describe(ops[k]) << " returned " << got.result
                    << " inside a transaction, " << ref.outcomes[k].result << " outside";
            }
            if (attempt == 0) {
                call.Abandon();
                ASSERT_EQ(FirstDifference(run.File(), before), "")
                    << where << ", a transaction of steps " << i << ".." << end - 1 << " abandoned";
                continue;
            }
            ASSERT_EQ(call.Commit(), 1) << where << ", steps " << i << ".." << end - 1;
            ASSERT_EQ(FirstDifference(run.File(), ref.files[end - 1]), "")
                << where << ", after committing steps " << i << ".." << end - 1 << ": "
                << Describe(ops, end - 1);
        }
        i = end;
    }
}

TEST(BagTransactionEquivalence, RandomCutsLeaveTheBytesOfTheOperationByOperationRun) {
    struct Case {
        uint32_t entries, maxSize;
    };
    const Case cases[] = {{1, kNoLimit}, {2, kNoLimit}, {3, kNoLimit}, {20, kNoLimit}, {2, 1100}, {20, 2000}};
    for (const Case& c : cases) {
        BagModel::Config shape;
        shape.entriesPerBlock = c.entries;
        shape.maxFileSize = c.maxSize;
        for (uint32_t seed = 1; seed <= 2; ++seed) {
            RunCutIntoTransactions(shape, seed, 500);
            if (HasFatalFailure()) return;
        }
    }
}

}  // namespace
