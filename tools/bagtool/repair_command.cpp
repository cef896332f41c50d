// `bagtool repair FILE [--dry-run]`: what a writable open of the store does about an interrupted
// writer (finish or discard its journal, heal the index), offline and without the compaction.
// Exit status: 0 nothing was needed, 1 repaired (or would be, with --dry-run), 2 unreadable.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bag_commands.h"
#include "bag_decode.h"
#include "bagfile/bag_file.h"

void RegisterRepairCommand(BagCommands& commands) {
    struct Options {
        std::string path;
        bool dryRun = false;
    };
    auto o = std::make_shared<Options>();
    CLI::App& repair = commands.Add(
        "repair", "finish or discard an interrupted operation's journal and heal the index; one line per change",
        [o](const BagToolOptions& options) {
            // A directory, a device or a file too large for a bag gets its one line here, before the
            // store is asked to open it.
            std::vector<uint8_t> file;
            if (!LoadForCommand(o->path, &file)) {
                return bagexit::kUnreadable;
            }
            // The store's own healing, on a store that neither opens the file at once nor compacts it.
            BagFile bag(o->path.c_str(), 0, kDmiSignature, 20, 0xFFFFFFFFu, 0, 0);
            std::vector<std::string> notes;
            const int status = bag.Repair(o->dryRun, &notes);
            if (options.json) {
                PrintJson({{"file", o->path},
                           {"dryRun", o->dryRun},
                           {"status", status == 0 ? "sound" : status == 1 ? "repaired" : "unreadable"},
                           {"changes", notes}});
                return status;
            }
            FILE* out = status == 2 ? stderr : stdout;
            for (const std::string& note : notes) {
                std::fprintf(out, "%s: %s%s\n", o->path.c_str(), o->dryRun && status != 2 ? "would: " : "",
                             note.c_str());
            }
            if (status == 2 && notes.empty()) {
                std::fprintf(stderr, "bagtool: %s cannot be read as a bag file\n", o->path.c_str());
            } else if (status == 0) {
                std::printf("%s: nothing to repair\n", o->path.c_str());
            }
            return status;
        });
    repair.add_option("FILE", o->path, "the bag file")->required();
    repair.add_flag("--dry-run", o->dryRun, "say what would change, change nothing");
}
