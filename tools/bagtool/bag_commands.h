// How bagtool's subcommands plug in. Each subcommand lives in a *_command.cpp file of its own with one
// Register function that adds its CLI11 subcommand, its options and the function that runs it; the
// list in bagtool.cpp names every Register function. Adding a subcommand is a new file and one line
// in that list.
#ifndef ZERV_TOOLS_BAGTOOL_BAG_COMMANDS_H_
#define ZERV_TOOLS_BAGTOOL_BAG_COMMANDS_H_

#include <CLI/CLI.hpp>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

// Exit statuses of every subcommand.
namespace bagexit {
constexpr int kOk = 0;
constexpr int kDamaged = 1;  // check: problems found; diff: the files differ
constexpr int kUsage = 2;
constexpr int kUnreadable = 2;  // the file cannot be read as a file at all
}  // namespace bagexit

struct BagToolOptions {
    bool json = false;  // --json, before or after the subcommand
};

class BagCommands {
public:
    using Run = std::function<int(const BagToolOptions&)>;

    explicit BagCommands(CLI::App& parent) : app(parent) {}
    // Adds a subcommand; run is called when it was chosen, with the options shared by all.
    CLI::App& Add(const std::string& name, const std::string& description, Run run) {
        CLI::App* command = app.add_subcommand(name, description);
        commands.push_back({command, std::move(run)});
        return *command;
    }
    // Runs the chosen subcommand; status 2 when none was.
    int RunChosen(const BagToolOptions& options) const {
        for (const auto& c : commands) {
            if (c.app->parsed()) {
                return c.run(options);
            }
        }
        return bagexit::kUsage;
    }

private:
    struct Command {
        CLI::App* app;
        Run run;
    };
    CLI::App& app;
    std::vector<Command> commands;
};

// The whole tool: parses argv, runs the chosen subcommand, gives its exit status.
int BagToolMain(int argc, char** argv);
// Prints j as the tool's JSON output.
void PrintJson(const nlohmann::ordered_json& j);
// Reads path for a subcommand: on failure prints "bagtool: <reason>" and returns false.
bool LoadForCommand(const std::string& path, std::vector<uint8_t>* file);

void RegisterDumpCommand(BagCommands& commands);
void RegisterShowCommand(BagCommands& commands);
void RegisterCheckCommand(BagCommands& commands);
void RegisterMapCommand(BagCommands& commands);
void RegisterDiffCommand(BagCommands& commands);
void RegisterRepairCommand(BagCommands& commands);

#endif  // ZERV_TOOLS_BAGTOOL_BAG_COMMANDS_H_
