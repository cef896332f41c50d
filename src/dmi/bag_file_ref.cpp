#include "dmi/bag_file_ref.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "bagfile/bag_file.h"

using namespace bagref;

BagFileRef::BagFileRef(const char* filePath, uint32_t fileSignature, int32_t readOnly) : signature(fileSignature) {
    std::snprintf(path, sizeof path, "%s", filePath ? filePath : "");
    try {
        store.reset(new (std::nothrow) BagFile(path, 0, signature, kEntriesPerBlock, kNoSizeLimit,
                                               readOnly != 0 ? 1u : 0u, 0u));
        if (store) call.reset(new (std::nothrow) BagFile::Transaction(store.get()));
    } catch (...) {
        // The store's own buffers could not be had: no store, and the publication writes nothing.
        call.reset();
        store.reset();
    }
    // Opened as the store's open-now does, as the first work of the call's transaction.
    if (call) store->OpenNow();
}

// The call ends with the ref: what it did is committed then, if the caller has not done so already.
BagFileRef::~BagFileRef() {
    Commit();
    call.reset();
    store.reset();
}

int BagFileRef::Commit() {
    if (!call) return committed;
    committed = call->Commit();
    call.reset();
    return committed;
}

std::unique_ptr<uint8_t[]> bagref::ReadRecord(BagFile* store, uint32_t key, uint8_t* ahead, uint32_t aheadSize,
                                              uint32_t* held, bool* failed) {
    *failed = false;
    uint32_t stored = aheadSize;
    if (!store->Read(key, ahead, &stored)) {
        // A store that lost its file on the way failed; one still open just has no such record.
        *failed = !store->IsOpen();
        return nullptr;
    }
    if (stored == 0) return nullptr;
    std::unique_ptr<uint8_t[]> bytes(new (std::nothrow) uint8_t[stored]);
    if (!bytes) {
        *failed = true;
        return nullptr;
    }
    if (stored <= aheadSize) {
        std::memcpy(bytes.get(), ahead, stored);
        *held = stored;
        return bytes;
    }
    uint32_t read = stored;
    if (!store->Read(key, bytes.get(), &read)) {
        *failed = true;
        return nullptr;
    }
    *held = read < stored ? read : stored;
    return bytes;
}
