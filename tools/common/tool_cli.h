// What every tool of the project shares on its command line: CLI11 set up the same way (options only
// in the --name form, so that an absolute Unix path under Wine is a path, not a Windows-style option),
// --help on stdout with status 0, --version, usage errors with status 2 and one line naming the fault,
// and Win32 errors told with the system's own text.
#pragma once

#include <CLI/CLI.hpp>

#include <cstdio>
#include <iostream>
#include <string>

#ifdef _WIN32
#include <windows.h>

#include <vector>

#include "ansi_text.h"
#endif

namespace tool {

// Exit statuses shared by the tools; each tool documents what its own 1, 3 and 4 mean.
constexpr int kOk = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;

#ifdef _WIN32
// "error 1060: The specified service does not exist as an installed service."
inline std::string Win32ErrorText(DWORD error) {
    char text[512] = {};
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error,
                                  MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), text, sizeof text - 1, nullptr);
    while (length > 0 && (text[length - 1] == '\r' || text[length - 1] == '\n' || text[length - 1] == ' ' ||
                          text[length - 1] == '.')) {
        text[--length] = '\0';
    }
    std::string out = "error " + std::to_string(error);
    if (length > 0) {
        out += ": ";
        out.append(text, length);
    }
    return out;
}

// The FileVersion of a module's VERSIONINFO resource as "a.b.c.d", or "" when it has none.
inline std::string FileVersionOf(const std::string& path) {
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeA(path.c_str(), &ignored);
    if (size == 0) {
        return std::string();
    }
    std::vector<char> data(size);
    VS_FIXEDFILEINFO* info = nullptr;
    UINT infoSize = 0;
    if (!GetFileVersionInfoA(path.c_str(), 0, size, data.data()) ||
        !VerQueryValueA(data.data(), "\\", reinterpret_cast<void**>(&info), &infoSize) || !info ||
        infoSize < sizeof *info) {
        return std::string();
    }
    return std::to_string(HIWORD(info->dwFileVersionMS)) + "." + std::to_string(LOWORD(info->dwFileVersionMS)) + "." +
           std::to_string(HIWORD(info->dwFileVersionLS)) + "." + std::to_string(LOWORD(info->dwFileVersionLS));
}

inline std::string OwnPath() {
    char path[MAX_PATH];
    const DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
    return length == 0 || length >= sizeof path ? std::string() : std::string(path, length);
}

// This program's own version, from its VERSIONINFO.
inline std::string OwnVersion() {
    const std::string version = FileVersionOf(OwnPath());
    return version.empty() ? std::string(ZERV_TOOL_VERSION) : version;
}
#else
inline std::string OwnVersion() { return ZERV_TOOL_VERSION; }
#endif

// The shared settings; call before adding options.
inline void Configure(CLI::App& app, const std::string& name) {
    app.name(name);
    app.allow_windows_style_options(false);
    app.set_version_flag("--version", [name] { return name + " " + OwnVersion(); }, "print the version and exit");
}

// Parses argv. Returns -1 when the program goes on; otherwise the status to exit with, after printing
// help or the version on stdout, or a usage error on stderr.
inline int Parse(CLI::App& app, int argc, char** argv) {
    // CLI11 would call a mistyped command a missing one; name it instead.
    if (!app.get_subcommands({}).empty()) {
        for (int i = 1; i < argc; ++i) {
            const std::string word = argv[i];
            if (word.empty() || word[0] == '-') {
                continue;
            }
            bool known = false;
            for (const CLI::App* command : app.get_subcommands({})) {
                known = known || command->check_name(word);
            }
            if (!known) {
                std::cerr << app.get_name() << ": unknown command " << word << " (--help lists the commands)" << std::endl;
                return kUsage;
            }
            break;
        }
    }
    try {
        app.parse(argc, argv);
        return -1;
    } catch (const CLI::CallForHelp&) {
        std::cout << app.help();
        return kOk;
    } catch (const CLI::CallForAllHelp&) {
        std::cout << app.help("", CLI::AppFormatMode::All);
        return kOk;
    } catch (const CLI::CallForVersion& e) {
        std::cout << e.what() << std::endl;
        return kOk;
    } catch (const CLI::ParseError& e) {
        std::cerr << app.get_name() << ": " << e.what() << " (--help lists the options)" << std::endl;
        return kUsage;
    }
}

}  // namespace tool
