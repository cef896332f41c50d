/*
 * Quotes a program and its arguments into one command line, runs it with both output streams sent
 * to scratch files, waits for it, then reads those files into a ToolResult and deletes them. The
 * Windows and POSIX branches define the same functions, so a change of behavior in one usually
 * needs its twin in the other. The quoting must match whoever splits the line again: the started
 * program's argument parser on Windows, the shell elsewhere.
 */
#include "run_tool.h"

#include <cstdio>
#include <fstream>
#include <sstream>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A fresh name at every run: under Wine, a service that the tool's first Windows process starts
// inherits its standard handles and keeps the files open long after the tool has ended.
std::string Scratch(const char* what) {
    // Counts up across the whole process, so the out and err names of one run differ too; the
    // process id keeps test programs running side by side apart.
    static unsigned serial = 0;
    const std::string run = std::to_string(serial++) + "-";
#ifdef _WIN32
    char dir[MAX_PATH] = {};
    GetTempPathA(sizeof dir, dir);
    return std::string(dir) + "zerv-tool-" + std::to_string(GetCurrentProcessId()) + "-" + run + what;
#else
    return "/tmp/zerv-tool-" + std::to_string(getpid()) + "-" + run + what;
#endif
}

}  // namespace

#ifdef _WIN32
// The Windows command line: every word quoted, backslashes before a quote doubled.
std::string Quoted(const std::string& word) {
    std::string out = "\"";
    size_t slashes = 0;
    // Backslashes are held back until the next character shows what they mean. One backslash and a
    // quote come out as three backslashes and the quote; one before a letter stays single.
    for (char c : word) {
        if (c == '\\') {
            ++slashes;
            continue;
        }
        if (c == '"') {
            out.append(2 * slashes + 1, '\\');
        } else {
            out.append(slashes, '\\');
        }
        slashes = 0;
        out += c;
    }
    out.append(2 * slashes, '\\');
    return out + "\"";
}

ToolResult RunTool(const std::string& program, const std::vector<std::string>& args) {
    ToolResult r;
    std::string line = Quoted(program);
    for (const std::string& a : args) {
        line += " " + Quoted(a);
    }
    const std::string outPath = Scratch("out"), errPath = Scratch("err");
    // The handles must be inheritable, and CreateProcessA must be told to pass them on, or the
    // child could not write to the files.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    HANDLE out = CreateFileA(outPath.c_str(), GENERIC_WRITE, share, &inherit, CREATE_ALWAYS, 0, nullptr);
    HANDLE err = CreateFileA(errPath.c_str(), GENERIC_WRITE, share, &inherit, CREATE_ALWAYS, 0, nullptr);
    if (out == INVALID_HANDLE_VALUE || err == INVALID_HANDLE_VALUE) {
        r.err = "the test could not create " + outPath;
        return r;
    }
    HANDLE in = CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
    STARTUPINFOA si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = in;
    si.hStdOutput = out;
    si.hStdError = err;
    PROCESS_INFORMATION pi{};
    // CreateProcessA takes a pointer to writable characters, hence this copy with its own NUL.
    std::vector<char> mutableLine(line.begin(), line.end());
    mutableLine.push_back('\0');
    // If the process cannot be started, status stays -1 and both texts come back empty.
    if (CreateProcessA(nullptr, mutableLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
        WaitForSingleObject(pi.hProcess, 120000);
        DWORD code = 0;
        GetExitCodeProcess(pi.hProcess, &code);
        r.status = static_cast<int>(code);
        CloseHandle(pi.hProcess);
        CloseHandle(pi.hThread);
    }
    CloseHandle(in);
    CloseHandle(out);
    CloseHandle(err);
    r.out = Slurp(outPath);
    r.err = Slurp(errPath);
    DeleteFileA(outPath.c_str());
    DeleteFileA(errPath.c_str());
    return r;
}

std::string NativePath(const std::string& unixPath) {
    // "/tmp/a" becomes "Z:\tmp\a"; Wine maps drive Z: to the Unix root by default.
    std::string p = "Z:" + unixPath;
    for (char& c : p) {
        c = c == '/' ? '\\' : c;
    }
    return p;
}
#else
std::string Quoted(const std::string& word) {
    std::string out = "'";
    for (char c : word) {
        // Nothing can be escaped inside single quotes, so the word is closed, an escaped quote
        // added and the word reopened: it's becomes 'it'\''s'.
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return out + "'";
}

ToolResult RunTool(const std::string& program, const std::vector<std::string>& args) {
    ToolResult r;
    std::string line = Quoted(program);
    for (const std::string& a : args) {
        line += " " + Quoted(a);
    }
    const std::string outPath = Scratch("out"), errPath = Scratch("err");
    const int raw = std::system((line + " </dev/null >" + outPath + " 2>" + errPath).c_str());
    // An exit with 3 gives 3; an end by signal 9 gives 128 + 9 = 137, as shells report it.
    r.status = raw != -1 && WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + (WIFSIGNALED(raw) ? WTERMSIG(raw) : 0);
    r.out = Slurp(outPath);
    r.err = Slurp(errPath);
    std::remove(outPath.c_str());
    std::remove(errPath.c_str());
    return r;
}

std::string NativePath(const std::string& unixPath) { return unixPath; }
#endif
