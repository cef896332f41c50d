#include "repair_command.h"

#include <cstdio>
#include <string>
#include <vector>

#include "bagfile/bag_file.h"

void AddRepairCommand(CLI::App* app, RepairCommand* repair) {
    repair->command = app->add_subcommand(
        "repair", "finish or discard an interrupted operation's journal and heal the index; one line per change");
    repair->command->add_option("FILE", repair->path, "the bag file")->required();
    repair->command->add_flag("--dry-run", repair->dryRun, "say what would change, change nothing");
}

int RunRepairCommand(const RepairCommand& repair, uint32_t signature) {
    // The store's own healing, on a store that neither opens the file at once nor compacts it.
    BagFile bag(repair.path.c_str(), 0, signature, 20, 0xFFFFFFFFu, 0, 0);
    std::vector<std::string> notes;
    const int status = bag.Repair(repair.dryRun, &notes);
    FILE* out = status == 2 ? stderr : stdout;
    for (const std::string& note : notes) {
        std::fprintf(out, "%s: %s%s\n", repair.path.c_str(), repair.dryRun && status != 2 ? "would: " : "", note.c_str());
    }
    if (status == 2 && notes.empty()) std::fprintf(stderr, "%s: cannot be read as a bag file\n", repair.path.c_str());
    return status;
}
