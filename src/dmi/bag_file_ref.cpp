#include "dmi/bag_file_ref.h"

#include <cstdio>
#include <new>

#include "bagfile/bag_file.h"

using namespace bagref;

BagFileRef::BagFileRef(const char* filePath, uint32_t fileSignature, int32_t readOnly) : signature(fileSignature) {
    std::snprintf(path, sizeof path, "%s", filePath ? filePath : "");
    try {
        store.reset(new (std::nothrow) BagFile(path, 0, signature, kEntriesPerBlock, kNoSizeLimit,
                                               readOnly != 0 ? 1u : 0u, 1u));
    } catch (...) {
        // The store's own buffers could not be had: no store, and the publication writes nothing.
        store.reset();
    }
}

BagFileRef::~BagFileRef() = default;
