// Text of the ANSI code page as UTF-8, for the tools' output; Win32 only.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace tool {

// Text of the ANSI code page (registry values, profile strings, the companions' strings) as UTF-8.
// Bytes the code page has no character for come out as U+FFFD rather than breaking the output.
inline std::string AnsiToUtf8(const std::string& ansi) {
    if (ansi.empty()) {
        return ansi;
    }
    const int count = static_cast<int>(ansi.size());
    std::vector<wchar_t> wide(ansi.size());
    const int characters = MultiByteToWideChar(CP_ACP, 0, ansi.data(), count, wide.data(), count);
    if (characters <= 0) {
        return std::string();
    }
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, wide.data(), characters, nullptr, 0, nullptr, nullptr);
    if (bytes <= 0) {
        return std::string();
    }
    std::string utf8(static_cast<size_t>(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), characters, &utf8[0], bytes, nullptr, nullptr);
    return utf8;
}

}  // namespace tool
