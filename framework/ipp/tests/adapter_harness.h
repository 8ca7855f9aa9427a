// Generated raw sub-frames fed to the processing adapter as the camera device
// and the pipeline handler feed it, the lists it emits collected, and the same
// sub-frames run through the depth library directly for comparison.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "aligned_memory.h"
#include "framegen.h"
#include "ipp_opencl.h"
#include "qx77r4_ipp_wrapper_opencl.h"

namespace adaptertest {

namespace fg = qzr::framegen;
namespace lib = QX77R4IppOpencl;
using TofFramework::IPPInterface;
using TofFramework::ProcessingConfiguration;
using TofFramework::QX77R4IppWrapperOpencl;
namespace Stream = TofFramework::Stream;

struct Output {
    std::string name;
    uint32_t code;  // framework pixel format
};

// One wall at a known distance, seen through a small window (the status
// lines need 60 columns) with every calibration term at work.
struct Scenario {
    int frequencies = 1;
    uint16_t width = 60, height = 20;
    double wallZ = 600.0;
    std::vector<Output> outputs = {{"Depth", 16}, {"Ambient", 12}, {"Amplitude", 13}, {"Confidence", 14}};
    bool perPixelMap = true;
    uint16_t firstCounter = 40;
};

inline const uint32_t kHz[3][3] = {
    {200000000u, 0u, 0u}, {200000000u, 166666667u, 0u}, {200000000u, 177777778u, 133333333u}};
// Walls within each frequency set's unambiguous range.
inline const double kWall[3] = {600.0, 4000.0, 6000.0};

inline Scenario scenario(int frequencies) {
    Scenario s;
    s.frequencies = frequencies;
    s.wallZ = kWall[frequencies - 1];
    return s;
}

inline fg::Calibration calibration(const Scenario& s) {
    fg::Calibration c;
    c.opticalCenterX = s.width / 2.0f;
    c.opticalCenterY = s.height / 2.0f;
    c.focalLengthPx = 500.0f;
    for (int f = 0; f < 3; ++f) {
        c.frequencyDelaysNs[f] = 0.4f + 0.1f * f;
        c.temperatureDrift1[f] = 0.5f;
        c.temperatureDrift2[f] = -0.25f;
        for (int j = 0; j < 6; ++j) c.columnOffsetsMm[f][j] = 3.0 * j - 7.0 + f;
    }
    if (s.perPixelMap) {
        c.perPixelMap.resize(size_t(s.width) * s.height);
        for (size_t i = 0; i < c.perPixelMap.size(); ++i) c.perPixelMap[i] = int8_t(int(i * 7 % 23) - 11);
    }
    return c;
}

inline Stream::PixelFormat rawFormat(int frequencies) { return Stream::pixelFormats[2 + frequencies]; }

inline Size inputSize(const Scenario& s) {
    return Size(s.width, 2u * s.height + 6u, "W" + std::to_string(s.width) + "xH" + std::to_string(2 * s.height + 6));
}

// The configuration the pipeline handler would pass; it points at `map`
// (the calibration's per-pixel map) when that is not empty.
inline ProcessingConfiguration configuration(const Scenario& s, const std::vector<int8_t>& map) {
    const fg::Calibration c = calibration(s);
    ProcessingConfiguration p;
    if (!map.empty()) {
        p.perPixelMapGiven = 1;
        p.perPixelMap = reinterpret_cast<const uint8_t*>(map.data());
        p.perPixelMapSize = int32_t(map.size());
    }
    p.inputs = {{"Input", rawFormat(s.frequencies), inputSize(s)}};
    const Size outSize(s.width, s.height, "W" + std::to_string(s.width) + "xH" + std::to_string(s.height));
    for (const Output& o : s.outputs) p.outputs.push_back({o.name, Stream::pixelFormats[o.code], outSize});
    for (int f = 0; f < s.frequencies; ++f) {
        p.frequencies.push_back(float(kHz[s.frequencies - 1][f]));
        p.frequencyDelays.push_back(c.frequencyDelaysNs[f]);
        p.columnOffsets.emplace_back(c.columnOffsetsMm[f], c.columnOffsetsMm[f] + 6);
        p.temperatureDrift1.push_back(c.temperatureDrift1[f]);
        p.temperatureDrift2.push_back(c.temperatureDrift2[f]);
    }
    p.binningX = p.binningY = 1.0f;
    p.filterSize = 5;
    p.opticalCenterX = c.opticalCenterX;
    p.opticalCenterY = c.opticalCenterY;
    p.lensParameter1 = c.focalLengthPx;
    p.lensParameter2 = c.distortion;
    p.statisticsEnabled = 1;
    return p;
}

// The sensor: sub-frames of the scene in the order a sequencer gives them.
class Sensor {
public:
    explicit Sensor(const Scenario& s) : sequencer_(s.frequencies, s.firstCounter) {
        fg::SensorSettings settings;
        settings.windowWidth = s.width;
        settings.windowHeight = s.height;
        settings.frequencies = s.frequencies;
        for (int f = 0; f < 3; ++f) settings.modulationHz[f] = kHz[s.frequencies - 1][f];
        fg::Scene scene;
        scene.planes.push_back(fg::Plane::wall(s.wallZ));
        scene.amplitude = 2400.0;
        gen_ = std::make_unique<fg::FrameGenerator>(settings, scene, calibration(s));
    }

    fg::SubFrameSequencer& sequencer() { return sequencer_; }
    size_t frameBytes() const { return gen_->frameBytes(); }
    std::vector<uint8_t> render(const fg::SubFrameTag& tag) { return gen_->render(tag); }

    // The next sub-frame in fresh aligned memory, as the camera device lends it.
    struct Raw {
        void* memory = nullptr;  // freed by the done callback once queued
        Buffer buffer{nullptr, 0, 0, 0, "Input"};
        fg::SubFrameTag tag;
    };
    Raw next(uint64_t alignment) {
        Raw r;
        r.tag = sequencer_.next();
        r.memory = lib::alignedAlloc(frameBytes(), alignment);
        gen_->render(r.tag, static_cast<uint8_t*>(r.memory), frameBytes());
        r.buffer.buffer = r.memory;
        r.buffer.size = int64_t(frameBytes());
        return r;
    }

private:
    std::unique_ptr<fg::FrameGenerator> gen_;
    fg::SubFrameSequencer sequencer_;
};

// What one emitted buffer held; the collector owns the image memory.
struct Delivered {
    Buffer* buffer;
    std::string label;
    void* memory;
    int64_t size;
    BufferMetadata metadata;
};

class Collector : public sigslot::has_slots {
public:
    explicit Collector(IPPInterface& processing) {
        processing.bufferReady().connect(this, [this](std::vector<Buffer*> list) { take(list); });
    }
    ~Collector() override {
        disconnect_all();
        for (auto& list : lists_)
            for (Delivered& d : list) lib::alignedFree(d.memory);
    }

    // Waits up to 20 s for that many lists in all.
    bool waitFor(size_t count) {
        std::unique_lock<std::mutex> lock(mutex_);
        return wake_.wait_for(lock, std::chrono::seconds(20), [&] { return lists_.size() >= count; });
    }
    size_t count() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lists_.size();
    }
    std::vector<Delivered>& list(size_t i) {
        std::lock_guard<std::mutex> lock(mutex_);
        return lists_.at(i);
    }
    // Called on the worker with each list once it is recorded.
    std::function<void(const std::vector<Buffer*>&)> onList;

private:
    void take(const std::vector<Buffer*>& list) {
        std::vector<Delivered> got;
        for (Buffer* b : list) {
            got.push_back({b, b->label, b->buffer, b->size, b->metadata.value_or(BufferMetadata())});
            b->buffer = nullptr;  // ours now
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            lists_.push_back(std::move(got));
        }
        wake_.notify_all();
        if (onList) onList(list);
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<std::vector<Delivered>> lists_;
};

// Done and error callbacks as the pipeline handler gives them: done frees the
// raw memory; both are counted, in the order they came.
class Callbacks {
public:
    std::function<void()> done(void* memory) {
        return [this, memory] {
            lib::alignedFree(memory);
            std::lock_guard<std::mutex> lock(mutex_);
            events_.push_back("done");
        };
    }
    std::function<void(int32_t)> error() {
        return [this](int32_t code) {
            std::lock_guard<std::mutex> lock(mutex_);
            events_.push_back("error " + std::to_string(code));
        };
    }
    std::vector<std::string> events() {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }
    void reset() {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.clear();
    }
    int count(const std::string& event) {
        const auto e = events();
        return int(std::count(e.begin(), e.end(), event));
    }

private:
    std::mutex mutex_;
    std::vector<std::string> events_;
};

inline uint64_t rawAlignment(IPPInterface& processing) {
    const auto value = processing.getInputStreamInfos().at(0)->getProperty(0);
    const int32_t* bits = std::get_if<int32_t>(&value);
    return bits && *bits > 0 ? uint64_t(*bits) : 64;
}

// Gives the adapter `perStream` buffers of every configured output, by stream.
inline std::map<std::string, std::vector<Buffer*>> lendOutputBuffers(IPPInterface& processing,
                                                                     const ProcessingConfiguration& config,
                                                                     int perStream) {
    std::map<std::string, std::vector<Buffer*>> lent;
    for (const auto& o : config.outputs) {
        std::vector<Buffer*>& buffers = lent[o.name];
        EXPECT_EQ(processing.allocateBuffers(o.name, perStream, &buffers), 0) << o.name;
        for (Buffer* b : buffers) EXPECT_EQ(processing.queueBuffer(o.name, b), 0);
    }
    return lent;
}

// The device's grouping by status: 0 and 1 collect, 2 hands the group on,
// -2 starts again with the buffer, -1 drops the buffer and the group. The
// pipeline handler then queues each buffer of a handed-on group.
class Feeder {
public:
    Feeder(IPPInterface& processing, Sensor& sensor, Callbacks& callbacks)
        : processing_(processing), sensor_(sensor), callbacks_(callbacks), alignment_(rawAlignment(processing)) {}

    // Feeds one sub-frame; returns its status.
    int32_t step() {
        auto raw = std::make_unique<Sensor::Raw>(sensor_.next(alignment_));
        IPPInterface::BufferEvent event;
        EXPECT_EQ(processing_.checkFrameStatus(&raw->buffer, event), 0);
        lastMetadata = raw->buffer.metadata;
        switch (event.event) {
        case IPPInterface::BufferEvent::SEQUENCE_START:
        case IPPInterface::BufferEvent::IN_SEQUENCE:
            group_.push_back(std::move(raw));
            break;
        case IPPInterface::BufferEvent::SEQUENCE_COMPLETE:
            group_.push_back(std::move(raw));
            for (auto& r : group_) {
                if (beforeQueue) beforeQueue(r->buffer, r->tag);
                EXPECT_EQ(processing_.queueFrame(&r->buffer, callbacks_.done(r->memory), callbacks_.error()), 0);
                r->memory = nullptr;
            }
            group_.clear();
            ++queuedDepthFrames_;
            break;
        case IPPInterface::BufferEvent::RESTART:
            dropGroup();
            group_.push_back(std::move(raw));
            break;
        default:
            dropGroup();
            lib::alignedFree(raw->memory);
            break;
        }
        return event.event;
    }
    // Feeds whole depth frames in order, all of whose sub-frames must be accepted.
    void depthFrames(int count, int frequencies) {
        for (int i = 0; i < count * 3 * frequencies; ++i) {
            const int32_t status = step();
            EXPECT_GE(status, 0) << "sub-frame " << i;
        }
    }
    int queuedDepthFrames() const { return queuedDepthFrames_; }
    std::optional<BufferMetadata> lastMetadata;  // of the last sub-frame checked
    // Runs just before a sub-frame of a complete group is queued.
    std::function<void(Buffer&, const fg::SubFrameTag&)> beforeQueue;

    ~Feeder() { dropGroup(); }

private:
    void dropGroup() {
        for (auto& r : group_) lib::alignedFree(r->memory);
        group_.clear();
    }

    IPPInterface& processing_;
    Sensor& sensor_;
    Callbacks& callbacks_;
    uint64_t alignment_;
    std::vector<std::unique_ptr<Sensor::Raw>> group_;
    int queuedDepthFrames_ = 0;
};

// The depth library called directly with the configuration the adapter
// should have made, on the same sub-frames.
class DirectLibrary {
public:
    DirectLibrary(const Scenario& s, const ProcessingConfiguration& p, const std::vector<int32_t>& libraryCodes)
        : scenario_(s) {
        ipp_.create();
        EXPECT_EQ(ipp_.init(), 0);
        lib::IppConfig c;
        c.input = {"Input", lib::pixelFormats[2 + s.frequencies], lib::Size(s.width, 2 * s.height + 6)};
        for (size_t i = 0; i < p.outputs.size(); ++i)
            c.outputs.push_back({p.outputs[i].name, lib::pixelFormats[libraryCodes[i]], lib::Size(s.width, s.height)});
        c.frequencies = p.frequencies;
        c.frequencyDelays = p.frequencyDelays;
        c.columnOffsets = p.columnOffsets;
        c.temperatureDrift1 = p.temperatureDrift1;
        c.temperatureDrift2 = p.temperatureDrift2;
        c.binningX = p.binningX;
        c.binningY = p.binningY;
        c.filterSize = p.filterSize;
        c.opticalCenterX = p.opticalCenterX;
        c.opticalCenterY = p.opticalCenterY;
        c.lensParameter1 = p.lensParameter1;
        c.lensParameter2 = p.lensParameter2;
        c.statisticsEnabled = p.statisticsEnabled;
        const fg::Calibration cal = calibration(s);
        const size_t mapBytes = size_t(s.width) * s.height;
        c.perPixelMap = lib::alignedAlloc(mapBytes, 64);
        std::memset(c.perPixelMap, 0, mapBytes);
        if (!cal.perPixelMap.empty()) std::memcpy(c.perPixelMap, cal.perPixelMap.data(), mapBytes);
        c.perPixelMapSize = int32_t(mapBytes);
        EXPECT_EQ(ipp_.configure(c), 0);
        for (const auto& o : c.outputs) {
            const size_t bytes = size_t(o.format.nbpp / 8) * size_t(o.size.size);
            for (int i = 0; i < o.format.frame; ++i) {
                memory_.emplace_back(lib::alignedAlloc(bytes, 64), &lib::alignedFree);
                outputs_.emplace_back(o.name, memory_.back().get(), 0, bytes, 1, o.name + std::to_string(i));
            }
        }
    }
    ~DirectLibrary() { ipp_.release(); }

    // Runs one whole depth frame of the sensor's next sub-frames.
    void runDepthFrame(Sensor& sensor, int32_t outputSetId) {
        for (int i = 0; i < 3 * scenario_.frequencies; ++i) {
            std::vector<uint8_t> bytes = sensor.render(sensor.sequencer().next());
            lib::Frame raw("Raw", bytes.data(), 0, bytes.size(), 0, "sensor");
            lib::FrameEvent event;
            ASSERT_EQ(ipp_.parseStatusLine(raw, event), 0);
            ASSERT_EQ(ipp_.process(raw, outputs_, outputSetId), 0);
        }
    }
    const std::vector<lib::Frame>& outputs() const { return outputs_; }

private:
    Scenario scenario_;
    IppOpencl ipp_;
    std::vector<std::unique_ptr<void, void (*)(void*)>> memory_;
    std::vector<lib::Frame> outputs_;
};

}  // namespace adaptertest
