#include "text/text_string.h"

#include <windows.h>

#include <cstdint>
#include <cstring>
#include <new>

#include "text/resource_strings.h"

namespace {

uint32_t MeasureText(const char* text) { return text ? static_cast<uint32_t>(std::strlen(text)) : 0; }

}  // namespace

TextString::TextString(const char* text) { CopyExact(text ? text : "", MeasureText(text)); }

TextString::TextString(ResourceId id) {
    char text[256];
    int loaded = LoadResourceText(id.value, text, sizeof text);
    if (loaded > 0) {
        text[sizeof text - 1] = '\0';
        CopyExact(text, MeasureText(text));
    }
}

TextString::TextString(int32_t value, uint32_t width, char fill) {
    AssignNumber(static_cast<uint32_t>(value), false, width, fill);
}

TextString::TextString(const TextString& other) {
    if (other.buffer) {
        CopyExact(other.buffer, other.Length());
    }
}

TextString& TextString::operator=(const TextString& other) {
    if (this != &other) {
        if (other.buffer) {
            CopyExact(other.buffer, other.Length());
        } else {
            Release();
        }
    }
    return *this;
}

TextString::~TextString() { Release(); }

uint32_t TextString::Length() const { return MeasureText(buffer); }

void TextString::Release() {
    delete[] buffer;
    buffer = nullptr;
    capacity = 0;
}

void TextString::CopyExact(const char* text, uint32_t length) {
    char* copy = new (std::nothrow) char[static_cast<size_t>(length) + 1];
    if (copy) {
        std::memcpy(copy, text, length);
        copy[length] = '\0';
    }
    Release();
    if (copy) {
        buffer = copy;
        capacity = length + 1;
    }
}

TextString& TextString::Assign(const char* text) {
    if (!text) {
        text = "";
    }
    const uint32_t needed = MeasureText(text) + 1;
    // Grow when too small, shrink when more than twice too large; half again as much as needed leaves
    // room for texts that vary a little from one gather to the next.
    if (needed > capacity || 2ull * needed < capacity) {
        const uint32_t size = static_cast<uint32_t>((3ull * needed) / 2);
        char* fresh = new (std::nothrow) char[size];
        if (!fresh) {
            return *this;
        }
        // Copy before releasing: the text may lie inside the buffer being replaced.
        std::memcpy(fresh, text, needed);
        Release();
        buffer = fresh;
        capacity = size;
        return *this;
    }
    std::memmove(buffer, text, needed);
    return *this;
}

void TextString::AssignHex(uint32_t value, uint32_t width, char fill) { AssignNumber(value, true, width, fill); }

void TextString::AssignNumber(uint32_t value, bool hexadecimal, uint32_t width, char fill) {
    const uint32_t minimum = hexadecimal ? 9 : 13;
    const uint64_t wanted = static_cast<uint64_t>(width) + 1;
    // A field as wide as the address space cannot be had; the size must not wrap to a small buffer.
    if (wanted > 0xFFFFFFFFull || wanted > SIZE_MAX) {
        return;
    }
    const size_t size = static_cast<size_t>(wanted > minimum ? wanted : minimum);
    char* scratch = new (std::nothrow) char[size];
    if (!scratch) {
        return;
    }
    char digits[16];
    uint32_t count = 0;
    if (hexadecimal) {
        static const char kHex[] = "0123456789ABCDEF";
        do {
            digits[count++] = kHex[value & 0xF];
            value >>= 4;
        } while (value != 0);
    } else {
        const int32_t signedValue = static_cast<int32_t>(value);
        // Work on the magnitude as unsigned so that the most negative value has one.
        uint32_t magnitude = signedValue < 0 ? 0u - value : value;
        do {
            digits[count++] = static_cast<char>('0' + magnitude % 10);
            magnitude /= 10;
        } while (magnitude != 0);
        if (signedValue < 0) {
            digits[count++] = '-';
        }
    }
    uint32_t position = 0;
    if (count < width) {
        for (; position < width - count; ++position) {
            scratch[position] = fill;
        }
    }
    while (count > 0) {
        scratch[position++] = digits[--count];
    }
    scratch[position] = '\0';
    Assign(scratch);
    delete[] scratch;
}

int32_t TextString::Compare(const char* text) const {
    const int result = lstrcmpA(buffer ? buffer : "", text ? text : "");
    return result > 0 ? 1 : (result < 0 ? -1 : 0);
}

TextString TextString::Concat(const TextString& left, const TextString& right) {
    const uint32_t leftLength = left.Length();
    const uint32_t rightLength = right.Length();
    TextString result;
    const uint64_t total = static_cast<uint64_t>(leftLength) + rightLength;
    if (total >= 0xFFFFFFFFull) {
        return result;
    }
    char* joined = new (std::nothrow) char[static_cast<size_t>(total) + 1];
    if (!joined) {
        return result;
    }
    if (leftLength) {
        std::memcpy(joined, left.buffer, leftLength);
    }
    if (rightLength) {
        std::memcpy(joined + leftLength, right.buffer, rightLength);
    }
    joined[total] = '\0';
    result.buffer = joined;
    result.capacity = static_cast<uint32_t>(total) + 1;
    return result;
}
