// The bag's bytes in memory while a store holds the file open. Held writable the file is shared with
// nobody, held read-only only with readers, so nothing but this store changes it: every read is served
// from memory and every write goes to the file first and then to the copy. A write or length change
// that fails or falls short leaves the file's bytes unknown, so the copy is dropped and reads go to the
// file again.

#ifndef ZERV_BAGFILE_BAG_FILE_IMAGE_H_
#define ZERV_BAGFILE_BAG_FILE_IMAGE_H_

#include <cstdint>
#include <memory>

#include "bagfile/bag_env.h"

namespace bagimage {

// Files longer than this are read from disk as before: the copy is for the bags a host keeps, not
// for a file of any size.
constexpr uint64_t kMaxImage = 16u << 20;

// `file` with a copy of its first `size` bytes (its whole length) in front, or `file` itself when the
// copy cannot be had (too long, no memory, a failed read).
std::unique_ptr<BagHandle> Hold(std::unique_ptr<BagHandle> file, uint64_t size);

// The copy's bytes [offset, offset + count) when handle holds a copy that long, else null. They are
// to be changed only right before the same span is written through handle from this very pointer:
// the write then makes the file match, or its failure drops the copy.
uint8_t* Span(BagHandle* handle, uint32_t offset, uint32_t count);

}  // namespace bagimage

#endif  // ZERV_BAGFILE_BAG_FILE_IMAGE_H_
