/*
 * Ties each gatherer's lifetime to a registry slot and a private copy of its name, and supplies
 * the default answers a derived gatherer overrides as needed. By default the update and DMI
 * operations do nothing and report 1, while the packet operations report no data.
 */
#include "gatherer/gatherer.h"

#include <cstring>
#include <new>

#include "gatherer/registry.h"

Gatherer::Gatherer(const char* nameText, uint32_t id) : packetID(id) {
    registryIndex = gRegistry.Register(this);
    if (nameText) {
        const size_t length = std::strlen(nameText);
        // If this allocation fails the gatherer still works, but Name() returns null, as it does
        // for a null nameText.
        name = new (std::nothrow) char[length + 1];
        if (name) {
            std::memcpy(name, nameText, length + 1);
        }
    }
}

Gatherer::~Gatherer() {
    // An index of -1, left by a full table, is ignored there.
    gRegistry.Unregister(registryIndex);
    delete[] name;
}

int32_t Gatherer::Init() { return 1; }
int32_t Gatherer::FlagDMIInits(uint32_t, uint32_t, uint32_t*) { return 1; }
int32_t Gatherer::DMIInit(uint32_t) { return 1; }
void Gatherer::Close() {}
int32_t Gatherer::UpdateSelected(uint32_t, uint32_t) { return Update(); }
int32_t Gatherer::Update() { return 1; }
int32_t Gatherer::FlagDMIUpdates(uint32_t, uint32_t, uint32_t*) { return 1; }
int32_t Gatherer::DMIUpdate(uint32_t) { return 1; }
// Unlike UpdateSelected, this does not forward to its plain counterpart: overriding GetDataBufLen
// alone leaves it at 0.
int32_t Gatherer::GetDataBufLenSelected(uint32_t, uint32_t) { return 0; }
int32_t Gatherer::GetDataBufLen() { return 0; }
uint32_t Gatherer::GetUniquePacketID() { return packetID; }
int32_t Gatherer::FillDataBufSelected(uint8_t*, uint32_t, uint32_t) { return 0; }
int32_t Gatherer::FillDataBuf(uint8_t*) { return 0; }
int32_t Gatherer::FillDMIInfo(uint32_t, uint32_t, uint32_t, BagFileRef*) { return 1; }
void Gatherer::Print() {}

int32_t Gatherer::UpdateIfFlagged(uint32_t flags, uint32_t updateBit) {
    if (flags & updateBit) {
        Update();
    }
    return 1;
}
