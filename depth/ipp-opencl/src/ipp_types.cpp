#include "ipp_types.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <new>
#include <sstream>
#include <unordered_map>
#include <utility>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#else
#define ASAN_POISON_MEMORY_REGION(address, size) ((void)(address), (void)(size))
#define ASAN_UNPOISON_MEMORY_REGION(address, size) ((void)(address), (void)(size))
#endif

#include "aligned_memory.h"

namespace QX77R4IppOpencl {
namespace {

std::string addressOf(const void* p) {
    std::ostringstream out;
    out << std::hex << reinterpret_cast<uintptr_t>(p);
    return out.str();
}

// Frame memory is taken and given back many times a second, in the same few
// sizes (raw sub-frames, output images), by different threads. Given back to
// the C library, the blocks spread over its per-thread arenas, which keep
// them: a streaming process grew to hold hundreds of megabytes of free frame
// memory, and fresh memory costs page faults. Blocks of frame size are
// therefore kept when freed and handed out again for the same size, up to a
// bound; the rest goes back to the library. Kept blocks are poisoned for
// AddressSanitizer, so a use after free is still reported.
class FrameMemory {
public:
    static constexpr uint64_t kSmallest = 256 * 1024;  // smaller blocks are not kept
    static constexpr size_t kKeptBlocks = 48;
    static constexpr uint64_t kKeptBytes = uint64_t(128) << 20;

    FrameMemory() { kept_.reserve(kKeptBlocks); }

    // A kept block of this size and alignment, or null.
    void* take(uint64_t size, uint64_t alignment) noexcept {
        std::lock_guard<std::mutex> lock(mutex_);
        // The most recently kept first: its memory is the likeliest in cache.
        for (auto it = kept_.rbegin(); it != kept_.rend(); ++it) {
            if (it->size != size || it->alignment % alignment != 0) continue;
            const Block block = *it;
            if (!track(block)) return nullptr;
            kept_.erase(std::next(it).base());
            keptBytes_ -= block.size;
            ASAN_UNPOISON_MEMORY_REGION(block.address, block.size);
            return block.address;
        }
        return nullptr;
    }
    // A new block of frame size, to keep once it is freed.
    void lend(void* address, uint64_t size, uint64_t alignment) noexcept {
        std::lock_guard<std::mutex> lock(mutex_);
        track(Block{address, size, alignment});
    }
    // False when the block was not lent here: the caller frees it.
    bool keep(void* address) noexcept {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = lent_.find(address);
        if (it == lent_.end()) return false;
        const Block block = it->second;
        lent_.erase(it);
        if (kept_.size() >= kKeptBlocks || keptBytes_ + block.size > kKeptBytes) return false;
        ASAN_POISON_MEMORY_REGION(block.address, block.size);
        kept_.push_back(block);
        keptBytes_ += block.size;
        return true;
    }

private:
    struct Block {
        void* address = nullptr;
        uint64_t size = 0, alignment = 0;
    };
    // Without memory to track it, a block is not kept but freed as usual.
    bool track(const Block& block) noexcept {
        try {
            lent_[block.address] = block;
            return true;
        } catch (const std::bad_alloc&) {
            return false;
        }
    }
    std::mutex mutex_;
    std::unordered_map<void*, Block> lent_;
    std::vector<Block> kept_;  // oldest first
    uint64_t keptBytes_ = 0;
};

// Never destroyed: frames may still be freed while the process ends.
FrameMemory& frameMemory() {
    static FrameMemory* memory = new FrameMemory;
    return *memory;
}

}  // namespace

std::string Object::toString() const { return std::string(); }

PixelFormat::PixelFormat(int32_t code, uint8_t nbpp, uint8_t frame, uint8_t subframe,
                         std::string label)
    : code(code), nbpp(nbpp), frame(frame), subframe(subframe), label(std::move(label)) {}

std::string PixelFormat::toString() const {
    std::ostringstream out;
    out << "PixelFormat@0x" << addressOf(this) << "{code:" << code << ", nbpp:" << unsigned(nbpp)
        << ", frame:" << unsigned(frame) << ", subframe:" << unsigned(subframe)
        << ", label:" << label << "}";
    return out.str();
}

Size::Size(int32_t width, int32_t height, std::string label)
    : width(width), height(height), size(width * height), label(std::move(label)) {}

Size::Size(int32_t width, int32_t height)
    : Size(width, height, std::to_string(width) + "x" + std::to_string(height)) {}

std::string Size::toString() const {
    std::ostringstream out;
    out << "Size@0x" << addressOf(this) << "{width:" << width << ", height:" << height
        << ", size:" << size << "}";
    return out.str();
}

std::string FrameEvent::toString() const {
    std::ostringstream out;
    out << "FrameEvent@0x" << addressOf(this) << "{event:" << event << " }";
    return out.str();
}

Frame::Frame(std::string stream_id, void* buffer, uint64_t offset, uint64_t size, int32_t flags,
             std::string label)
    : stream_id(std::move(stream_id)),
      buffer(buffer),
      offset(offset),
      size(size),
      flags(flags),
      label(std::move(label)) {}

std::string Frame::toString() const {
    std::ostringstream out;
    out << "Frame@0x" << addressOf(this) << "{stream_id:" << stream_id
        << ", buffer: 0x" << addressOf(buffer) << ", offset:" << offset << ", size:" << size
        << ", flags:" << flags << ", label:" << label << " }";
    return out.str();
}

void attachMetadata(Frame& frame, const Metadata& record) {
    frame.metadata = std::make_shared<Metadata>(record);
}

HardwareAccelerator::HardwareAccelerator(std::string vendor, std::string name, bool is_selected)
    : vendor(std::move(vendor)), name(std::move(name)), is_selected(is_selected) {}

std::string HardwareAccelerator::toString() const {
    std::ostringstream out;
    out << "HardwareAccelerator@0x" << addressOf(this) << "{vendor: " << vendor
        << ", name: " << name << ", is_selected: " << (is_selected ? 1 : 0) << " }";
    return out.str();
}

void* alignedAlloc(uint64_t size, uint64_t alignment) {
    if (size > UINT64_MAX - 63) return nullptr;
    const uint64_t rounded = (size + 63) & ~uint64_t(63);
    if (alignment == 0 || (alignment & (alignment - 1)) != 0) return nullptr;
    // posix_memalign wants at least pointer alignment; a smaller power of two is
    // satisfied by it as well.
    const uint64_t align = alignment < sizeof(void*) ? sizeof(void*) : alignment;
    const bool frameSized = rounded >= FrameMemory::kSmallest;
    if (frameSized)
        if (void* kept = frameMemory().take(rounded, align)) return kept;
    void* block = nullptr;
    if (posix_memalign(&block, align, rounded) != 0) return nullptr;
    if (frameSized) frameMemory().lend(block, rounded, align);
    return block;
}

void alignedFree(void* block) {
    if (block && !frameMemory().keep(block)) std::free(block);
}

}  // namespace QX77R4IppOpencl
