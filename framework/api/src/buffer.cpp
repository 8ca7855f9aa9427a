/*
 * Describes a piece of memory without allocating or checking it: the constructor stores the
 * address, offset, size and flags as given, and toString prints them but leaves the metadata out.
 */
#include "buffer.h"

#include <sstream>
#include <utility>

Buffer::Buffer(void* buffer, int64_t offset, int64_t size, int32_t flags, std::string label,
               std::optional<BufferMetadata> metadata)
    : buffer(buffer),
      offset(offset),
      size(size),
      flags(flags),
      label(std::move(label)),
      metadata(std::move(metadata)) {}

std::string Buffer::toString() const {
    std::ostringstream out;
    out << textHead("Buffer") << ": {buffer:" << buffer << ", offset:" << offset
        << ", size:" << size << ", flags:" << flags << ", label:" << label << "}";
    return out.str();
}
