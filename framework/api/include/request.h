// One capture request: the buffers lent per stream for one depth frame, and
// copies of the delivered output buffers by stream name.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "buffer.h"
#include "object.h"
#include "stream.h"

namespace TofFramework {

class TOF;

class Request : public Object {
public:
    static constexpr int32_t STATUS_NEW = 0;
    static constexpr int32_t STATUS_QUEUED = 1;
    static constexpr int32_t STATUS_WITH_DEVICE = 2;   // sensor buffers lent to the device
    static constexpr int32_t STATUS_PROCESSING = 3;    // raw frame handed to the processing
    static constexpr int32_t STATUS_COMPLETED = 4;

    using BufferMap = std::map<Stream::Stream*, std::vector<Buffer*>>;

    // Output buffers delivered for this request, by stream name; written by
    // the pipeline, read by the client once the request is completed.
    std::map<std::string, std::vector<Buffer>> completed;

    explicit Request(TOF* owner);
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;

    // Without locking: -22 for a null stream, -17 when the stream already has
    // buffers (the first list stays), else 0.
    int insertBuffers(Stream::Stream* stream, const std::vector<Buffer*>& buffers);
    // The same under the request's mutex.
    int addBuffers(Stream::Stream* stream, const std::vector<Buffer*>& buffers);
    // Inserts every list of this request into the other one, which must not be
    // shared yet.
    void copyBuffersTo(Request* other) const;
    // A copy of the stream's list, or an empty list.
    std::vector<Buffer*> getBuffers(Stream::Stream* stream) const;
    // A copy of every list, in stream order.
    BufferMap getBufferMap() const;
    // Status 3 and every buffer of every active stream filled.
    bool isComplete() const;

    int32_t getStatus() const { return status_.load(); }
    // Only the pipeline changes the status (under its queue mutex).
    void setStatus(int32_t status) { status_.store(status); }
    TOF* getOwner() const { return owner_; }

    std::string toString() const override;

private:
    std::atomic<int32_t> status_{STATUS_NEW};
    TOF* owner_;  // not owned
    BufferMap buffers_;
    mutable std::mutex mutex_;  // guards buffers_
};

}  // namespace TofFramework
