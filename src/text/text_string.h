// Owned, growable, NUL-terminated 8-bit text used for every name, description and device name.
#pragma once

#include <cstdint>

struct ResourceId {
    uint32_t value;
};

class TextString {
public:
    TextString() = default;
    explicit TextString(const char* text);
    // The string-table entry of the resource library; no buffer when the entry is missing or empty.
    explicit TextString(ResourceId id);
    // The decimal text of value, right-aligned in width characters filled with fill.
    TextString(int32_t value, uint32_t width, char fill);
    TextString(const TextString& other);
    TextString& operator=(const TextString& other);
    ~TextString();

    const char* Text() const { return buffer; }
    uint32_t Length() const;
    uint32_t Capacity() const { return capacity; }

    TextString& Assign(const char* text);
    void AssignHex(uint32_t value, uint32_t width, char fill);
    int32_t Compare(const char* text) const;
    int32_t Differs(const char* text) const { return Compare(text) != 0 ? 1 : 0; }

    static TextString Concat(const TextString& left, const TextString& right);

private:
    void Release();
    // Replaces the text with an exact-size copy of text (capacity = length + 1); no buffer when the
    // allocation fails.
    void CopyExact(const char* text, uint32_t length);
    void AssignNumber(uint32_t value, bool hexadecimal, uint32_t width, char fill);

    uint32_t capacity = 0;
    char* buffer = nullptr;
};
