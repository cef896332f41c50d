/*
 * Keeps the last keyboard record read from the system information library and serves it in two
 * forms, a 32-byte packet and a DMI group. Update must run first, since FillDataBuf and
 * FillDMIInfo only read the stored record and never gather; until then they report its initial
 * zeros. Events reach Update through the flag word: FlagDMIUpdates sets this gatherer's bit if the
 * gate allows it, and DMIUpdate gathers when that bit is set.
 */
#include "gatherers/keyboard_gatherer.h"

#include "devices/sinf_library.h"
#include "dmi/bag_file_ref.h"
#include "dmi/dmi_publication.h"
#include "gatherer/event_gate.h"
#include "gatherers/packet_writer.h"
#include "text/resource_strings.h"

namespace {

constexpr size_t kTypeOffset = 2;
constexpr size_t kShortTextOffset = 4;
constexpr size_t kShortTextSize = 3;
constexpr size_t kLongTextOffset = 7;
constexpr size_t kLongTextSize = 5;
constexpr size_t kValue1Offset = 12;
constexpr size_t kValue2Offset = 14;
constexpr size_t kValue3Offset = 16;

// Types 4 and 7 both become 0xAB83, which KeyboardDescriptionId maps to string 3002; type 3
// becomes 0xAB84, string 3004. Other codes pass unchanged, including translated ones, so a second
// translation does no harm.
uint32_t TranslateKeyboardType(uint32_t type) {
    switch (type) {
        case 3:
            return 0xAB84;
        case 4:
        case 7:
            return 0xAB83;
        default:
            return type;
    }
}

// The string table's description of a keyboard of the (translated) type; empty when it cannot be
// loaded.
void PublishKeyboardGroup(BagFile* store, uint32_t keyboardType) {
    if (!store) {
        return;
    }
    // Longer than any description in the string table; a missing entry leaves the text empty.
    char description[256] = "";
    if (LoadResourceText(KeyboardDescriptionId(keyboardType), description, sizeof description) <= 0) {
        description[0] = 0;
    }
    // Guarantees a terminator whatever the load wrote, because the text is passed on as a C
    // string.
    description[sizeof description - 1] = 0;
    PublishKeyboardDescription(store, description);
}

}  // namespace

KeyboardGatherer::KeyboardGatherer(SinfLibrary& sinfLibrary, const EventGate& eventGate)
    : Gatherer("Keyboard", kPacketID), sinf(sinfLibrary), gate(eventGate) {}

int32_t KeyboardGatherer::Update() {
    switch (sinf.ReadRecord(SinfEntry::GetKeybdConfiguration, KeyboardConfiguration, kRecordSize)) {
        case SinfLibrary::RecordResult::Nothing:
            return 1;
        case SinfLibrary::RecordResult::Failed:
            return 0;
        case SinfLibrary::RecordResult::Filled:
            break;
    }
    // Replaces the type inside the record, so the packet and the DMI group both carry the
    // translated code.
    PutU16(KeyboardConfiguration, kTypeOffset, TranslateKeyboardType(GetU16(KeyboardConfiguration, kTypeOffset)));
    return 1;
}

int32_t KeyboardGatherer::FlagDMIUpdates(uint32_t eventCode, uint32_t, uint32_t* flags) {
    gate.FlagUpdate(eventCode, kUpdateBit, flags);
    return 1;
}

int32_t KeyboardGatherer::DMIUpdate(uint32_t flags) { return UpdateIfFlagged(flags, kUpdateBit); }

int32_t KeyboardGatherer::GetDataBufLen() { return kPacketLength; }

int32_t KeyboardGatherer::FillDataBuf(uint8_t* buffer) {
    if (!buffer) {
        return 0;
    }
    PutU32(buffer, 0, static_cast<uint32_t>(GetDataBufLen()));
    PutU32(buffer, 4, GetUniquePacketID());
    PutU32(buffer, 8, 0);
    PutU16(buffer, 12, GetU16(KeyboardConfiguration, kTypeOffset));
    // The text fields abut: 3 bytes from 14 end at 17, and 5 bytes from 17 end at 22, where the
    // next word starts.
    PutFieldText(buffer + 14, KeyboardConfiguration + kShortTextOffset, kShortTextSize);
    PutFieldText(buffer + 17, KeyboardConfiguration + kLongTextOffset, kLongTextSize);
    PutU16(buffer, 22, GetU16(KeyboardConfiguration, kValue1Offset));
    PutU16(buffer, 24, GetU16(KeyboardConfiguration, kValue2Offset));
    PutU16(buffer, 26, GetU16(KeyboardConfiguration, kValue3Offset));
    PutU16(buffer, 30, 0);
    return 1;
}

int32_t KeyboardGatherer::FillDMIInfo(uint32_t eventCode, uint32_t, uint32_t, BagFileRef* bag) {
    if (bag && gate.TakesPartInEvent(eventCode)) {
        PublishKeyboardGroup(bag->Store(), KeyboardType());
    }
    return 1;
}

uint32_t KeyboardGatherer::KeyboardType() const { return GetU16(KeyboardConfiguration, kTypeOffset); }
