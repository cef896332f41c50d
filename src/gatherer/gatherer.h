// Base of every gatherer: fifteen virtual operations in the slot order the entry points rely on.
#pragma once

#include <cstdint>

class BagFileRef;

// In every operation, reserved, reserved1 and reserved2 are words the host passes along with the event
// code and that carry nothing for us: no gatherer reads them.
class Gatherer {
public:
    Gatherer(const char* name, uint32_t packetID);
    Gatherer(const Gatherer&) = delete;
    Gatherer& operator=(const Gatherer&) = delete;

    virtual int32_t Init();
    virtual int32_t FlagDMIInits(uint32_t eventCode, uint32_t reserved, uint32_t* flags);
    virtual int32_t DMIInit(uint32_t flags);
    virtual void Close();
    virtual int32_t UpdateSelected(uint32_t selector, uint32_t argument);
    virtual int32_t Update();
    virtual int32_t FlagDMIUpdates(uint32_t eventCode, uint32_t reserved, uint32_t* flags);
    virtual int32_t DMIUpdate(uint32_t flags);
    virtual int32_t GetDataBufLenSelected(uint32_t selector, uint32_t argument);
    virtual int32_t GetDataBufLen();
    virtual uint32_t GetUniquePacketID();
    virtual int32_t FillDataBufSelected(uint8_t* buffer, uint32_t selector, uint32_t argument);
    virtual int32_t FillDataBuf(uint8_t* buffer);
    virtual int32_t FillDMIInfo(uint32_t eventCode, uint32_t reserved1, uint32_t reserved2, BagFileRef* bag);
    virtual void Print();

    const char* Name() const { return name; }

protected:
    // Gatherers are static objects destroyed by their own type, never through this base.
    ~Gatherer();

    // DMIUpdate of a gatherer that owns updateBit of the flag word: it collects again, through its own
    // Update, when the host set that bit, and answers 1 either way.
    int32_t UpdateIfFlagged(uint32_t flags, uint32_t updateBit);

private:
    char* name = nullptr;
    uint32_t packetID = 0;
    int32_t registryIndex = -1;
};
