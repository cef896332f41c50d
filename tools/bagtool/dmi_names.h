// The names of the DMI groups and attributes that the gatherers publish: the one table every view of
// bagtool takes them from.
#ifndef ZERV_TOOLS_BAGTOOL_DMI_NAMES_H_
#define ZERV_TOOLS_BAGTOOL_DMI_NAMES_H_

#include <cstdint>
#include <string>

struct DmiAttributeName {
    uint32_t id;
    const char* name;
    const char* unit;  // "" when the value has none
};

struct DmiClassName {
    uint32_t groupClass;
    const char* name;
    const char* title;  // as a section heading
    const DmiAttributeName* attributes;
    uint32_t attributeCount;
};

// The class's entry, or null for a class no gatherer publishes.
const DmiClassName* FindDmiClass(uint32_t groupClass);
// A class by number or by name ("video", "serial port", "serial-port"); null when none matches.
const DmiClassName* FindDmiClass(const std::string& nameOrNumber);
// "video" or "class 42".
std::string DmiClassLabel(uint32_t groupClass);
// The attribute's name, or "attribute N" where the table has none.
std::string DmiAttributeLabel(uint32_t groupClass, uint32_t id);
// The attribute's unit, "" where it has none.
std::string DmiAttributeUnit(uint32_t groupClass, uint32_t id);
// The name the group's definition gives an enumerated attribute's value ("MDA" for video type 7), or
// null where it gives none.
const char* DmiValueName(uint32_t groupClass, uint32_t id, int64_t value);
// "Keyboard #1", "Parallel port #17", "Parallel port key index", "Class 42 #3": a record by its key.
std::string DmiRecordLabel(uint32_t key);
// Every class of the table, for help texts: "keyboard (29), video (20), ...".
std::string DmiClassList();

#endif  // ZERV_TOOLS_BAGTOOL_DMI_NAMES_H_
