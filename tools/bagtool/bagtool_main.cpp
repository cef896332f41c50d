// bagtool: reads a DMI bag file and shows what is in it (dump, show), whether it is sound (check), how
// its space is used (map) and what changed between two of them (diff). Only repair ever changes a file,
// and only as a writable open of the store would. The entry lies apart from main so that the fuzzer
// runs the very same one.
#include <cstdio>
#include <exception>
#include <new>

#include "bag_commands.h"
#include "bag_decode.h"
#include "tool_cli.h"

namespace {

using Register = void (*)(BagCommands&);

// Every subcommand, in the order --help lists them.
constexpr Register kCommands[] = {
    RegisterDumpCommand, RegisterShowCommand, RegisterCheckCommand, RegisterMapCommand, RegisterDiffCommand,
    RegisterRepairCommand,
};

}  // namespace

void PrintJson(const Json& j) { std::printf("%s\n", j.dump(2, ' ', false, Json::error_handler_t::replace).c_str()); }

bool LoadForCommand(const std::string& path, std::vector<uint8_t>* file) {
    std::string error;
    if (!LoadBagFile(path, file, &error)) {
        std::fprintf(stderr, "bagtool: %s\n", error.c_str());
        return false;
    }
    return true;
}

int BagToolMain(int argc, char** argv) {
    // Whatever the file holds, the answer is one line and a status, never an abort. Memory runs out
    // as a std::bad_alloc from wherever it was asked for; nothing of ours throws from a destructor, so
    // it reaches this handler.
    try {
        CLI::App app{"Reads DMI bag files; only repair changes one."};
        tool::Configure(app, "bagtool");
        // Options of the tool itself may also follow the subcommand.
        app.fallthrough();
        app.require_subcommand(1, 1);
        BagToolOptions options;
        app.add_flag("--json", options.json, "print JSON (any subcommand)");
        BagCommands commands(app);
        for (Register add : kCommands) {
            add(commands);
        }
        const int parsed = tool::Parse(app, argc, argv);
        if (parsed >= 0) {
            return parsed;
        }
        const int status = commands.RunChosen(options);
        std::fflush(stdout);
        return status;
    } catch (const std::bad_alloc&) {
        std::fflush(stdout);
        std::fprintf(stderr, "bagtool: out of memory\n");
    } catch (const std::exception& e) {
        std::fflush(stdout);
        std::fprintf(stderr, "bagtool: %s\n", e.what());
    }
    return bagexit::kUnreadable;
}
