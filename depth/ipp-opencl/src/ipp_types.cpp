#include "ipp_types.h"

#include <cstdlib>
#include <sstream>
#include <utility>

#include "aligned_memory.h"

namespace QX77R4IppOpencl {
namespace {

std::string addressOf(const void* p) {
    std::ostringstream out;
    out << std::hex << reinterpret_cast<uintptr_t>(p);
    return out.str();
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
    void* block = nullptr;
    if (posix_memalign(&block, align, rounded) != 0) return nullptr;
    return block;
}

void alignedFree(void* block) { std::free(block); }

}  // namespace QX77R4IppOpencl
