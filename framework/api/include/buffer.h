// Image buffers and the per-frame description that travels with them.
#pragma once

#include <any>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "object.h"
#include "size.h"

// The frame a buffer holds, as the processing describes it. A copy shares the
// processing library's record held in values["metadata"].
struct BufferMetadata {
    Size size;             // image size of the buffer's stream
    int32_t orientation = 0;  // flip bits of the frame
    float temperature = 0.0f;
    float footerValue = 0.0f;  // temperature carried by the status-line footer
    float dmax_mm = 0.0f;      // maximum unambiguous range
    float xCenter = 0.0f;
    float yCenter = 0.0f;
    float focal = 0.0f;
    float alpha = 0.0f;  // lens distortion coefficient
    float xScale = 0.0f;  // binning factors
    float yScale = 0.0f;
    std::optional<float> confidenceStatistic;
    std::optional<float> exposure;  // ms
    uint8_t frequencyIndex = 0;
    uint16_t frameCounter = 0;
    uint8_t subframeIndex = 0;
    bool sequenceStart = false;
    bool sequenceComplete = false;
    std::map<std::string, std::any> values;
};

// One image buffer. The object that created a Buffer owns it; requests and
// lists hold plain pointers. The image memory is not the Buffer's.
class Buffer : public Object {
public:
    static constexpr int32_t FLAG_QUEUED = 2;  // lent to the device or the processing
    static constexpr int32_t FLAG_FILLED = 4;  // delivered back

    void* buffer = nullptr;
    int64_t offset = 0;
    int64_t size = 0;  // bytes
    int32_t flags = 0;
    std::string label;
    std::optional<BufferMetadata> metadata;

    Buffer(void* buffer, int64_t offset, int64_t size, int32_t flags, std::string label,
           std::optional<BufferMetadata> metadata = std::nullopt);

    // Lending sets the flags to queued; delivery clears queued and sets filled.
    void markQueued() { flags = FLAG_QUEUED; }
    void markFilled() { flags = (flags & ~FLAG_QUEUED) | FLAG_FILLED; }

    std::string toString() const override;
};
