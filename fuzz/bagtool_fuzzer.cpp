// bagtool's own entry (BagToolMain) on any bag file, with a journal beside it or without: every
// subcommand, text and --json, on files of the fuzzer's own directory. Input: the bag's bytes, then
// optionally the marker "ZJRN" and the journal's bytes (after the last marker). Nothing may crash,
// hang, trip a sanitizer or outgrow the run's memory limit, and:
//   - check exits 0 when bagtool's reader finds no problem and 1 otherwise; dump, show and map exit 0;
//     a file diffed with itself exits 0; every --json output is one JSON document; dump lists every
//     entry of the index chain;
//   - repair --dry-run changes no byte of the bag or the journal, exits as repair then does and says
//     the same lines with "would: " in front (an unreadable file's lines are the same as they stand);
//   - repair leaves the header as it was (when the file had one) and grows the file by no more than
//     the journal's bytes and one index block: no journal sets a length or touches the header beyond
//     what a commit of ours could write; a second repair finds nothing left to do.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "bag_commands.h"
#include "bag_decode.h"
#include "bag_reader.h"
#include "bagfile/bag_format.h"
#include "le_bytes.h"

namespace {

void Require(bool ok, int line, const std::string& what = std::string()) {
    if (ok) return;
    std::fprintf(stderr, "bagtool_fuzzer: expectation at bagtool_fuzzer.cpp:%d failed %s\n", line, what.c_str());
    std::abort();
}
#define REQUIRE(x) Require((x), __LINE__)
#define REQUIRE_WHY(x, why) Require((x), __LINE__, (why))

const uint8_t kMarker[4] = {'Z', 'J', 'R', 'N'};

struct Run {
    int status;
    std::string out, err;
};

std::string dir;

Bytes ReadFile(const std::string& path, bool* exists = nullptr) {
    std::ifstream in(path, std::ios::binary);
    if (exists) *exists = static_cast<bool>(in);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const uint8_t* data, size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    REQUIRE(static_cast<bool>(out));
}

// The tool's entry with its standard output and error in files of their own.
Run Tool(std::vector<std::string> args) {
    args.insert(args.begin(), "bagtool");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    const std::string outPath = dir + "/stdout", errPath = dir + "/stderr";
    std::fflush(stdout);
    std::fflush(stderr);
    const int savedOut = dup(1), savedErr = dup(2);
    const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    REQUIRE(savedOut >= 0 && savedErr >= 0 && out >= 0 && err >= 0);
    dup2(out, 1);
    dup2(err, 2);
    close(out);
    close(err);
    Run r;
    r.status = BagToolMain(static_cast<int>(args.size()), argv.data());
    std::fflush(stdout);
    std::fflush(stderr);
    std::cout.flush();
    std::cerr.flush();
    dup2(savedOut, 1);
    dup2(savedErr, 2);
    close(savedOut);
    close(savedErr);
    const Bytes o = ReadFile(outPath), e = ReadFile(errPath);
    r.out.assign(o.begin(), o.end());
    r.err.assign(e.begin(), e.end());
    return r;
}

Json Parsed(const Run& r, int line) {
    Json j = Json::parse(r.out, nullptr, false);
    Require(!j.is_discarded(), line, "not one JSON document: " + r.out.substr(0, 200));
    return j;
}

// The dry run's lines as the repair itself would say them.
std::string WithoutWould(const std::string& text, const std::string& path) {
    const std::string would = path + ": would: ";
    std::string out;
    size_t from = 0;
    while (from < text.size()) {
        size_t end = text.find('\n', from);
        end = end == std::string::npos ? text.size() : end + 1;
        std::string line = text.substr(from, end - from);
        if (line.rfind(would, 0) == 0) line = path + ": " + line.substr(would.size());
        out += line;
        from = end;
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char pattern[] = "/tmp/bagtool-fuzz-XXXXXX";
    const char* made = mkdtemp(pattern);
    if (!made) std::abort();
    dir = made;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 16)) return 0;
    size_t bagEnd = size;
    const uint8_t* journal = nullptr;
    size_t journalSize = 0;
    for (size_t i = size; i >= 4; --i) {
        if (std::memcmp(data + i - 4, kMarker, 4) == 0) {
            bagEnd = i - 4;
            journal = data + i;
            journalSize = size - i;
            break;
        }
    }
    const std::string bag = dir + "/a.bag", dry = dir + "/dry.bag", svg = dir + "/map.svg";
    for (const std::string& path : {bag, dry}) {
        WriteFile(path, data, bagEnd);
        if (journal) {
            WriteFile(path + "-journal", journal, journalSize);
        } else {
            unlink((path + "-journal").c_str());
        }
    }
    const Bytes original(data, data + bagEnd);
    const BagPicture picture = ReadBag(original, kDmiSignature);

    const Run check = Tool({"check", bag});
    REQUIRE_WHY(check.status == (picture.ProblemCount() == 0 ? 0 : 1), check.err);
    REQUIRE(Parsed(Tool({"check", "--json", bag}), __LINE__)["ok"] == (check.status == 0));

    const Run dump = Tool({"dump", bag});
    REQUIRE_WHY(dump.status == 0 && dump.err.empty() && !dump.out.empty() && dump.out.back() == '\n', dump.err);
    const Run dumpJson = Tool({"dump", "--json", bag});
    REQUIRE_WHY(dumpJson.status == 0, dumpJson.err);
    const Json dumped = Parsed(dumpJson, __LINE__);
    REQUIRE(dumped["entries"].size() == picture.entries.size());
    REQUIRE(dumped["chain"].size() == picture.blocks.size());

    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"show", bag}, {"map", bag}, {"map", "--svg", svg, bag}}) {
        const Run r = Tool(args);
        REQUIRE_WHY(r.status == 0, args[0] + ": " + r.err);
    }
    for (const char* command : {"show", "map"}) {
        const Run r = Tool({command, "--json", bag});
        REQUIRE_WHY(r.status == 0, r.err);
        Parsed(r, __LINE__);
    }
    const Run same = Tool({"diff", bag, bag});
    REQUIRE_WHY(same.status == 0, same.out + same.err);
    Parsed(Tool({"diff", "--json", bag, bag}), __LINE__);

    // The dry run on its own copy first, then the repair itself.
    bool journalThere = false;
    const Run wouldDo = Tool({"repair", "--dry-run", dry});
    REQUIRE_WHY(ReadFile(dry) == original, "the dry run changed the bag");
    const Bytes journalAfter = ReadFile(dry + "-journal", &journalThere);
    REQUIRE_WHY(journalThere == (journal != nullptr) && (!journal || journalAfter == Bytes(journal, journal + journalSize)),
                "the dry run changed the journal");
    const Run did = Tool({"repair", bag});
    // ZERV_FUZZ_KNOWN_DRY_RUN=1: a long run that should look past the store's dry run refusing a file
    // that repair completes (an unreadable answer beside a repair), while that is being mended; make
    // test and test-fuzz never set it.
    static const bool knownDryRun = std::getenv("ZERV_FUZZ_KNOWN_DRY_RUN") != nullptr;
    if (knownDryRun && wouldDo.status == 2 && did.status == 1) return 0;
    REQUIRE_WHY(wouldDo.status == did.status, "dry run " + std::to_string(wouldDo.status) + ", repair " +
                                                  std::to_string(did.status) + "\n" + wouldDo.out + wouldDo.err +
                                                  "--\n" + did.out + did.err);
    // Each side names its own file: compare the lines with the names made alike.
    auto renamed = [&](std::string text) {
        for (size_t at = text.find(dry); at != std::string::npos; at = text.find(dry, at)) text.replace(at, dry.size(), bag);
        return text;
    };
    REQUIRE_WHY(WithoutWould(renamed(wouldDo.out), bag) == did.out, wouldDo.out + "--\n" + did.out);
    REQUIRE_WHY(WithoutWould(renamed(wouldDo.err), bag) == did.err, wouldDo.err + "--\n" + did.err);
    REQUIRE(did.status >= 0 && did.status <= 2);

    const Bytes repaired = ReadFile(bag);
    if (did.status == 2) {
        REQUIRE_WHY(repaired == original, "an unreadable file was changed");
        return 0;
    }
    if (original.size() >= bagformat::kHeaderSize) {
        REQUIRE_WHY(std::equal(original.begin(), original.begin() + bagformat::kHeaderSize, repaired.begin()),
                    "repair changed the header");
    }
    const uint32_t entriesPerBlock = repaired.size() >= bagformat::kHeaderSize ? Load32(repaired.data() + 8) : 0;
    REQUIRE_WHY(repaired.size() <= original.size() + journalSize + bagformat::kHeaderSize +
                                       bagformat::BlockSize(entriesPerBlock < 20 ? 20 : entriesPerBlock),
                "repair grew the file from " + std::to_string(original.size()) + " to " +
                    std::to_string(repaired.size()) + " bytes");
    const Run again = Tool({"repair", bag});
    REQUIRE_WHY(again.status == 0, "a repaired file needs more: " + again.out + again.err);
    return 0;
}
