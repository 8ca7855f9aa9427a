// One frame as the program handles it between the camera (or a playback) and
// the display: the processed images, the sensor's metadata, its place in the
// frame queue and its recording state.
#pragma once

#include <QString>
#include <QVector>

#include <atomic>
#include <cstdint>

// Bits of CFrameData::state. Producer, capture thread and recording task set
// them concurrently, each as one atomic update.
enum CFrameState : uint32_t {
    FRAME_QUEUED = 0x1,            // waiting in the queue to be handed to the display
    FRAME_DISPLAY_STARTED = 0x4,   // handed to the display
    FRAME_SHOWN = 0x8,             // the display has finished with it
    FRAME_DONE = 0x10,             // shown, at the queue's head, its display time over
    FRAME_SKIPPED = 0x20,          // too late to be shown
    FRAME_RECORD_REQUESTED = 0x40, // a recording task was started for it
    FRAME_RECORDED = 0x80,         // that recording task has finished, or its thread waits in exit
};

// One raw buffer of the stream "Sensor".
struct CSensorBufferData {
    void* data = nullptr;
    uint64_t offset = 0;
    uint64_t size = 0;
};

// Owns every image it points to (aligned memory); destroying the frame
// releases them. Not copyable: the images travel by pointer, never copied.
class CFrameData {
public:
    // An empty frame (playback fills it from files).
    CFrameData();
    // Takes over the images. sampleCount counts the samples of each of the four
    // images (depth bytes / 2).
    CFrameData(uint16_t* depth, float* ambient, float* amplitude, float* confidence,
               int32_t sampleCount, QVector<CSensorBufferData> sensorBuffers = {},
               QVector<float*> inphaseBuffers = {}, QVector<float*> quadratureBuffers = {});
    ~CFrameData();
    CFrameData(const CFrameData&) = delete;
    CFrameData& operator=(const CFrameData&) = delete;

    void setFlags(uint32_t flags) { state.fetch_or(flags, std::memory_order_acq_rel); }
    void clearFlags(uint32_t flags) { state.fetch_and(~flags, std::memory_order_acq_rel); }
    bool hasFlags(uint32_t flags) const {
        return (state.load(std::memory_order_acquire) & flags) == flags;
    }

    // Shown or skipped, and not still being recorded.
    bool isPurgeable() const;

    // Images: aligned memory, owned; null when the camera delivered none.
    uint16_t* depth = nullptr;
    float* ambient = nullptr;
    float* amplitude = nullptr;
    float* confidence = nullptr;
    int32_t sampleCount = 0;  // samples per image
    QVector<CSensorBufferData> sensorBuffers;
    QVector<float*> inphaseBuffers;
    QVector<float*> quadratureBuffers;
    int32_t iqSampleCount = 0;  // samples of the smallest in-phase or quadrature buffer

    std::atomic<uint32_t> state{FRAME_QUEUED};  // CFrameState bits

    // From the frame's metadata.
    int32_t width = 0, height = 0;
    int32_t orientation = 0;
    int32_t temperature = 0;
    bool isZCompensated = false;
    float dmax_mm = 0, xCenter = 0, yCenter = 0, focal = 0, alpha = 0, xScale = 0, yScale = 0;
    float exposure = 0;  // 0 when the metadata carries none

    // Queue and display timing, ticks in milliseconds.
    uint32_t DurationInMs = 0;
    uint64_t displayStartTick = 0;
    uint64_t InsertionTime = 0;
    int32_t serial = 0;
    // The size of the stream that made the frame, set by its producer: the
    // model's resolution may still be the last start's when the first frames
    // of a start come. The queue guarantees imageWidth * imageHeight <=
    // sampleCount, so readers may index by it.
    int32_t imageWidth = 0, imageHeight = 0;

    QString header;  // recording header text
};
