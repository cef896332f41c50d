// Runs one of the project's command-line tools as a process of its own and keeps what it said.
#pragma once

#include <string>
#include <vector>

struct ToolResult {
    int status = -1;
    std::string out;
    std::string err;
};

// program is a path in this platform's form; each argument is passed as one word, whatever it holds.
ToolResult RunTool(const std::string& program, const std::vector<std::string>& args);

// The same path in the form a Windows program under Wine names it ("Z:\..."); unchanged natively.
std::string NativePath(const std::string& unixPath);
