/*
 * Keeps the buffers a client attached to each stream and decides when all of them are filled.
 * Buffers are added once per stream and read back as copies, so callers never hold a reference
 * into the guarded map. The request stores pointers only and does not delete the buffers.
 */
#include "request.h"

#include <glog/logging.h>

namespace TofFramework {

Request::Request(TOF* owner) : owner_(owner) {}

// Takes no lock itself; addBuffers holds the mutex around it. A second call for a stream returns
// -17 and keeps the first buffers.
int Request::insertBuffers(Stream::Stream* stream, const std::vector<Buffer*>& buffers) {
    if (!stream) {
        LOG(ERROR) << "Invalid stream";
        return -22;
    }
    if (!buffers_.emplace(stream, buffers).second) {
        LOG(ERROR) << "Buffer already set for stream";
        return -17;
    }
    return 0;
}

int Request::addBuffers(Stream::Stream* stream, const std::vector<Buffer*>& buffers) {
    if (!stream) return insertBuffers(stream, buffers);
    std::lock_guard<std::mutex> lock(mutex_);
    return insertBuffers(stream, buffers);
}

void Request::copyBuffersTo(Request* other) const {
    if (!other) return;
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& entry : buffers_) other->insertBuffers(entry.first, entry.second);
}

std::vector<Buffer*> Request::getBuffers(Stream::Stream* stream) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = buffers_.find(stream);
    return it == buffers_.end() ? std::vector<Buffer*>() : it->second;
}

Request::BufferMap Request::getBufferMap() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return buffers_;
}

bool Request::isComplete() const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (status_.load() != STATUS_PROCESSING) return false;
    // Starts with every bit set and ANDs in each buffer's flags, so a single unfilled buffer
    // clears the filled bit. Streams that are not active don't count.
    int32_t all = ~0;
    for (const auto& entry : buffers_) {
        if (!entry.first->is_active) continue;
        for (const Buffer* b : entry.second) all &= b->flags;
    }
    return (all & Buffer::FLAG_FILLED) != 0;
}

std::string Request::toString() const {
    return textHead("Request") + "{status:" + std::to_string(status_.load()) + "}";
}

}  // namespace TofFramework
