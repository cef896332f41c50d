// check: the file's structure and its records' contents. Status 0 sound, 1 damaged, 2 unreadable.
#include <cstdio>
#include <memory>

#include "bag_commands.h"
#include "bag_decode.h"

void RegisterCheckCommand(BagCommands& commands) {
    struct Options {
        std::string path;
        size_t maxProblems = 20;
    };
    // The parser writes into these fields and the callback reads them after this function has
    // returned, so the callback's copy of the pointer keeps them alive.
    auto o = std::make_shared<Options>();
    CLI::App& check = commands.Add(
        "check", "verify structure and record contents; exit 0 sound, 1 damaged, 2 unreadable",
        [o](const BagToolOptions& options) {
            std::vector<uint8_t> file;
            if (!LoadForCommand(o->path, &file)) {
                return bagexit::kUnreadable;
            }
            const BagPicture picture = ReadBag(file, kDmiSignature);
            const std::vector<std::string> problems = picture.AllProblems();
            // total also counts problems that the picture left out past its limit, so it can
            // exceed problems.size(). With 50 problems and the default limit, 20 are listed and 50
            // reported. Structural problems come first in the list, so a short limit cuts the
            // content problems first.
            const uint64_t total = picture.ProblemCount();
            const size_t shown = problems.size() < o->maxProblems ? problems.size() : o->maxProblems;
            const std::vector<std::string> listed(problems.begin(), problems.begin() + static_cast<std::ptrdiff_t>(shown));
            if (options.json) {
                PrintJson({{"file", o->path},
                           {"ok", total == 0},
                           {"problemCount", total},
                           {"problems", listed},
                           {"indexBlocks", picture.blocks.size()},
                           {"size", picture.fileSize}});
            } else if (total == 0) {
                std::printf("%s: ok (%zu index blocks, %llu bytes)\n", o->path.c_str(), picture.blocks.size(),
                            static_cast<unsigned long long>(picture.fileSize));
            } else {
                for (const std::string& why : listed) {
                    std::fprintf(stderr, "%s: %s\n", o->path.c_str(), why.c_str());
                }
                // The temporary string behind c_str() lives until the whole call ends, so the
                // pointer stays valid while it is printed.
                std::fprintf(stderr, "%s: damaged: %llu problem%s%s\n", o->path.c_str(),
                             static_cast<unsigned long long>(total), total == 1 ? "" : "s",
                             shown < total ? (", the first " + std::to_string(shown) + " shown").c_str() : "");
            }
            // The status follows the full count, so --max-problems 0 silences the list but still
            // reports damage.
            return total == 0 ? bagexit::kOk : bagexit::kDamaged;
        });
    check.add_option("FILE", o->path, "the bag file")->required();
    check.add_option("--max-problems", o->maxProblems, "list at most N problems, then their count (default 20)")
        ->check(CLI::Range(static_cast<size_t>(0), static_cast<size_t>(1000000)));
}
