// `bagtool repair FILE [--dry-run]`: the healing a writable open does, offline, without compaction.

#ifndef ZERV_TOOLS_BAGTOOL_REPAIR_COMMAND_H_
#define ZERV_TOOLS_BAGTOOL_REPAIR_COMMAND_H_

#include <CLI/CLI.hpp>
#include <string>

struct RepairCommand {
    CLI::App* command = nullptr;
    std::string path;
    bool dryRun = false;
};

// Adds the subcommand to the tool's parser.
void AddRepairCommand(CLI::App* app, RepairCommand* repair);
// Exit status: 0 nothing was needed, 1 repaired (or would be, with --dry-run), 2 unreadable.
int RunRepairCommand(const RepairCommand& repair, uint32_t signature);

#endif  // ZERV_TOOLS_BAGTOOL_REPAIR_COMMAND_H_
