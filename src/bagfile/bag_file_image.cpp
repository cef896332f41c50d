/*
 * Wraps an open file in a handle that answers reads and size queries from a vector, while writes,
 * length changes and flushes go to the file. Hold fills the vector before Adopt hands over the
 * file that the other calls forward to. The flag held_ chooses between copy and file; once cleared
 * it stays so, leaving a plain pass-through.
 */
#include "bagfile/bag_file_image.h"

#include <cstring>
#include <new>
#include <vector>

namespace bagimage {
namespace {

class ImageHandle : public BagHandle {
public:
    explicit ImageHandle(std::vector<uint8_t> image) : image_(std::move(image)) {}
    void Adopt(std::unique_ptr<BagHandle> file) { file_ = std::move(file); }

    uint32_t ReadAt(uint32_t offset, void* buffer, uint32_t count) override {
        if (!held_) return file_->ReadAt(offset, buffer, count);
        if (offset >= image_.size()) return 0;
        const uint64_t left = image_.size() - offset;
        // Cut at the copy's end: with 100 bytes held, 20 asked for at offset 90 give 10.
        const uint32_t n = left < count ? static_cast<uint32_t>(left) : count;
        std::memcpy(buffer, image_.data() + offset, n);
        return n;
    }

    uint32_t WriteAt(uint32_t offset, const void* data, uint32_t count) override {
        const uint32_t moved = file_->WriteAt(offset, data, count);
        if (!held_) return moved;
        if (moved != count) {
            Drop();
            return moved;
        }
        const uint64_t end = uint64_t{offset} + count;
        try {
            // Bytes lent by Span lie inside the copy, so writing them back never resizes; other
            // writes may grow it and invalidate earlier Span pointers.
            if (end > image_.size()) image_.resize(static_cast<size_t>(end));
        } catch (...) {
            Drop();
            return moved;
        }
        // A span written from the copy itself is there already.
        if (count != 0 && data != image_.data() + offset) std::memcpy(image_.data() + offset, data, count);
        return moved;
    }

    bool Size(uint64_t* size) override {
        if (!held_) return file_->Size(size);
        *size = image_.size();
        return true;
    }

    bool SetEnd(uint32_t size) override {
        const bool done = file_->SetEnd(size);
        if (!held_) return done;
        if (!done) {
            Drop();
            return false;
        }
        try {
            image_.resize(size);
        } catch (...) {
            // The file already has its new length, so the call still succeeds without the copy.
            Drop();
        }
        return true;
    }

    bool Flush() override { return file_->Flush(); }

    uint8_t* Span(uint32_t offset, uint32_t count) {
        // The sum is 64-bit: offset 0xFFFFFFFF plus count 2 would wrap to 1 and seem to fit.
        if (!held_ || uint64_t{offset} + count > image_.size()) return nullptr;
        return image_.data() + offset;
    }

private:
    void Drop() {
        held_ = false;
        // Swapping releases the memory, which clear() need not do.
        std::vector<uint8_t>().swap(image_);
    }

    std::unique_ptr<BagHandle> file_;
    std::vector<uint8_t> image_;
    bool held_ = true;
};

}  // namespace

std::unique_ptr<BagHandle> Hold(std::unique_ptr<BagHandle> file, uint64_t size) {
    if (!file || size > kMaxImage) return file;
    std::vector<uint8_t> image;
    try {
        image.resize(static_cast<size_t>(size));
    } catch (...) {
        return file;
    }
    if (size != 0 && file->ReadAt(0, image.data(), static_cast<uint32_t>(size)) != size) return file;
    // file is moved only after this allocation succeeds, so it can still be returned unwrapped.
    std::unique_ptr<ImageHandle> held(new (std::nothrow) ImageHandle(std::move(image)));
    if (!held) return file;
    held->Adopt(std::move(file));
    return held;
}

uint8_t* Span(BagHandle* handle, uint32_t offset, uint32_t count) {
    ImageHandle* image = dynamic_cast<ImageHandle*>(handle);
    return image != nullptr ? image->Span(offset, count) : nullptr;
}

}  // namespace bagimage
