/*
 * Moves a request through its cycle: queued, with the device for its raw sub-frames, in the
 * processing, then completed or failed. serveQueue lends buffers whenever a request arrives or
 * leaves; returning buffers are looked up in pending_ and go through decide and process when they
 * are raw, or to deliverOutput when they are images. Those steps share their state under the
 * pipeline mutex. configure joins calibration, sensor values and switches into one processing
 * configuration, and has to succeed before start does anything.
 */
#include "brenix_pipeline_handler.h"

#include <glog/logging.h>
#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <set>
#include <stdexcept>
#include <utility>

#include "aligned_memory.h"
#include "brenix_board_parts.h"
#include "tof.h"

namespace TofFramework {

using Stream::StreamConfig;

namespace {

// Owner ids given to the streams in match. The lending methods and buffersCompleted use them to
// tell raw buffers from processed images.
constexpr int32_t kSensorOwner = 0;
constexpr int32_t kProcessingOwner = 1;
// Dropping starts when this many requests are ahead of a raw frame in the
// processing, and ends with the frame that finds at most kResumeAhead.
constexpr int kDropAhead = 5;
constexpr int kResumeAhead = 1;

// Sensor mode and frequency count of each profile id.
struct ProfileMode {
    int32_t id;
    uint8_t sensorMode;
    int frequencies;
};
// Ids 2, 3 and 5 all use three frequencies but differ in sensor mode, so the mode cannot be
// derived from the frequency count. Id 3, for example, gives sensor mode 6 with three frequencies.
const ProfileMode kProfileModes[] = {{0, 1, 1}, {1, 2, 2}, {2, 3, 3}, {3, 6, 3}, {4, 4, 2}, {5, 5, 3}};

const ProfileMode* profileMode(int32_t id) {
    for (const ProfileMode& p : kProfileModes)
        if (p.id == id) return &p;
    return nullptr;
}

// Sensor, in-phase and quadrature formats by frequency count.
const Stream::PixelFormat& sensorFormat(int frequencies) { return Stream::pixelFormats[2 + frequencies]; }
// The formats of one kind must lie in three consecutive table entries: one to three frequencies
// select entries 3 to 5 for the sensor, 6 to 8 for in-phase and 9 to 11 for quadrature. Reordering
// Stream::pixelFormats changes what these functions return.
const Stream::PixelFormat& inphaseFormat(int frequencies) { return Stream::pixelFormats[5 + frequencies]; }
const Stream::PixelFormat& quadratureFormat(int frequencies) { return Stream::pixelFormats[8 + frequencies]; }

// Frees the images but keeps the list entries, whose pointers are nulled so that none of them
// dangles.
void freeImages(std::vector<Buffer>& list) {
    for (Buffer& b : list) {
        QX77R4IppOpencl::alignedFree(b.buffer);
        b.buffer = nullptr;
    }
}

// Keeps an exception from leaving a slot. On the release thread it would end the process, and in
// complete it would skip deleting the request and serving the queue.
template <typename Call>
void callSlots(const char* signal, Call call) {
    try {
        call();
    } catch (const std::exception& e) {
        LOG(ERROR) << "Exception in a " << signal << " slot: " << e.what();
    } catch (...) {
        LOG(ERROR) << "Exception in a " << signal << " slot";
    }
}

}  // namespace

// Takes the pipeline mutex and marks this thread as its holder, so that a
// slot called from inside does not take it again.
class BrenixPipelineHandler::PipelineLock {
public:
    explicit PipelineLock(BrenixPipelineHandler& handler)
        : handler_(handler), lock_(handler.pipelineMutex_) {
        // Written only once the mutex is held, since lock_ is constructed before this body runs.
        // Other threads read the owner without the mutex in insidePipeline, which is why it is
        // atomic.
        handler_.pipelineOwner_ = std::this_thread::get_id();
    }
    // The body runs before lock_ is destroyed, so the mark is cleared while the mutex is still
    // held. Cleared after the unlock, it could wipe out the mark of the next holder.
    ~PipelineLock() { handler_.pipelineOwner_ = std::thread::id(); }
    PipelineLock(const PipelineLock&) = delete;
    PipelineLock& operator=(const PipelineLock&) = delete;

private:
    BrenixPipelineHandler& handler_;
    std::lock_guard<std::mutex> lock_;
};

// The thread requestReleased is emitted on. run() hands it one job and waits
// until the job has returned.
class BrenixPipelineHandler::ReleaseThread {
public:
    ReleaseThread() : thread_([this] { loop(); }) {}
    ~ReleaseThread() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            exit_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }

    // Takes one caller at a time, because a second job would overwrite the first. process, which
    // calls it, holds the pipeline mutex and so keeps to that. The job must not call run itself:
    // it would wait for its own end.
    void run(std::function<void()> job) {
        std::unique_lock<std::mutex> lock(mutex_);
        job_ = std::move(job);
        wake_.notify_all();
        // job_ stays set while the job runs and is emptied afterwards, so an empty job_ means
        // finished and not merely picked up.
        wake_.wait(lock, [this] { return !job_; });
    }

    bool onThread() const { return std::this_thread::get_id() == thread_.get_id(); }

private:
    void loop() {
        pthread_setname_np(pthread_self(), "tof-release");
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            // Both directions use the one condition variable, hence notify_all and a predicate on
            // each side. A pending job is tested before the exit flag, so a job handed over before
            // destruction still runs.
            wake_.wait(lock, [this] { return exit_ || job_; });
            if (job_) {
                // The job runs unlocked, so a slot that takes its time does not hold this mutex.
                lock.unlock();
                job_();
                lock.lock();
                job_ = nullptr;
                wake_.notify_all();
            } else {
                return;
            }
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::function<void()> job_;
    bool exit_ = false;
    std::thread thread_;  // last: starts once the rest is there
};

// Raw frame memory the processing still reads, and which of it to free once
// the processing lets go. Shared with the done callbacks, which may run after
// the handler is gone (frames left to a processing being destroyed).
class BrenixPipelineHandler::RawMemory {
public:
    // The processing reads the memory from now on.
    void lend(void* memory) {
        std::lock_guard<std::mutex> lock(mutex_);
        // False means that the handler still wants the memory. release turns it to true, and done
        // then frees. With lend, release, done the last call frees; with lend, done, release it is
        // again the last one, so either order frees once.
        held_[memory] = false;
    }
    // The processing no longer reads it: freed when it was released meanwhile.
    void done(void* memory) {
        bool release = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto it = held_.find(memory);
            // Memory without an entry is not lent, or done has already been called for it, so
            // there is nothing to free here.
            if (it == held_.end()) return;
            release = it->second;
            held_.erase(it);
        }
        // Freed outside the lock. The entry is already gone, so a later lend of the same address
        // starts a fresh record.
        if (release) QX77R4IppOpencl::alignedFree(memory);
    }
    // Frees the memory now, or once the processing lets go of it.
    void release(void* memory) {
        if (!memory) return;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto it = held_.find(memory);
            if (it != held_.end()) {
                it->second = true;
                return;
            }
        }
        QX77R4IppOpencl::alignedFree(memory);
    }

private:
    std::mutex mutex_;
    std::map<void*, bool> held_;  // memory -> free when done
};

// ------------------------------------------------------------ construction

BrenixPipelineHandler::BrenixPipelineHandler(TofManager* manager)
    : BrenixPipelineHandler(manager, boardParts()) {}

BrenixPipelineHandler::BrenixPipelineHandler(TofManager* manager, BrenixPipelineParts parts)
    : AbstractPipelineHandler(manager, std::make_unique<BrenixDeviceEnumerator>(), std::move(parts.device),
                              std::move(parts.processing)),
      platform_(std::move(parts.platform)),
      profiles_(std::begin(Stream::streamProfiles), std::end(Stream::streamProfiles)),
      rawMemory_(std::make_shared<RawMemory>()),
      releaser_(std::make_unique<ReleaseThread>()) {
    // The release thread is already running when this throws. Unwinding destroys releaser_, whose
    // destructor joins the thread.
    if (!platform_) throw std::invalid_argument("The pipeline handler needs its capture platform");
}

BrenixPipelineHandler::~BrenixPipelineHandler() {
    // Nothing is delivered after this; frames the processing never took give
    // their memory back through the shared record.
    shutdown();
    // The release thread is joined before any request is deleted, so no requestReleased slot can
    // still be looking at one.
    releaser_.reset();
    while (Request* r = popFrontRequest()) discard(r);
}

// ------------------------------------------------------------ detection and configuration

int BrenixPipelineHandler::match() {
    // A stream counts as downscalable when its first format comes in more than one size; the other
    // formats are not looked at. streams_ owns the Stream objects, while the camera registered
    // below gets plain pointers to them.
    auto add = [this](int32_t owner, const Stream::StreamInfo& info) {
        bool downscalable = false;
        if (!info.formats.empty()) {
            auto sizes = info.sizes.find(info.formats.front());
            downscalable = sizes != info.sizes.end() && sizes->second.size() > 1;
        }
        streams_[info.name] = std::make_unique<Stream::Stream>(owner, Stream::streamProfiles[0], info.name,
                                                               info.formats, info.sizes, downscalable);
    };
    // Of the device's streams only the one named Sensor is offered, whereas the processing
    // contributes all of its outputs.
    for (Stream::StreamInfo* info : device_->getStreamInfos())
        if (info && info->name == "Sensor") add(kSensorOwner, *info);
    for (Stream::StreamInfo* info : processing_->getOutputStreamInfos())
        if (info) add(kProcessingOwner, *info);
    std::set<Stream::Stream*> cameraStreams;
    for (auto& entry : streams_) cameraStreams.insert(entry.second.get());
    registerTof(TOF::create(kCameraName, std::move(cameraStreams), this));
    return 0;
}

std::vector<Stream::StreamProfile> BrenixPipelineHandler::getStreamProfiles(const std::shared_ptr<TOF>&) {
    return profiles_;
}

Stream::Stream* BrenixPipelineHandler::stream(const std::string& name) const {
    auto it = streams_.find(name);
    return it == streams_.end() ? nullptr : it->second.get();
}

std::vector<StreamConfig> BrenixPipelineHandler::generateConfiguration(const std::shared_ptr<TOF>&,
                                                                       const Stream::StreamProfile& profile) {
    {
        PipelineLock lock(*this);
        // The flags are cleared even when the profile turns out to be unsupported, in which case
        // an empty list is returned.
        for (auto& entry : streams_) entry.second->is_active = entry.second->is_configured = false;
    }
    const ProfileMode* mode = profileMode(profile.id);
    if (!mode) {
        LOG(ERROR) << "Unsupported profile" << profile.toString();
        return {};
    }
    std::vector<StreamConfig> configs;
    auto add = [&](Stream::Stream* s, const Stream::PixelFormat& format, bool active) {
        StreamConfig c;
        c.profile = profile;
        c.pixelFormat = format;
        // One buffer per sub-frame of each frame: a format with 3 frames of 3 sub-frames gives a
        // count of 9.
        c.m_buffer_count = int32_t(format.frame) * format.subframe;
        c.size = s->sizeFor(format);
        c.sizes = s->getSizes();
        c.stream = s;
        c.m_is_active = active;
        c.is_downscalable = s->is_downscalable;
        configs.push_back(std::move(c));
    };
    // The raw stream is offered but marked inactive, unlike the outputs. If it is missing, that is
    // logged and the list is still returned without it.
    if (Stream::Stream* s = stream("Sensor"))
        add(s, sensorFormat(mode->frequencies), false);
    else
        LOG(ERROR) << "Stream not found " << "Sensor";
    // The in-phase and quadrature streams depend on the switch as it stands now, so it has to be
    // set before the configuration is generated.
    if (iqOutput_) {
        if (Stream::Stream* s = stream("Inphase")) add(s, inphaseFormat(mode->frequencies), true);
        if (Stream::Stream* s = stream("Quadrature")) add(s, quadratureFormat(mode->frequencies), true);
    }
    for (const char* name : {"Ambient", "Amplitude", "Confidence", "Depth"})
        if (Stream::Stream* s = stream(name))
            if (!s->formats.empty()) add(s, s->formats.front(), true);
    return configs;
}

int BrenixPipelineHandler::configure(const std::shared_ptr<TOF>&, const std::vector<StreamConfig>& configs) {
    // Everything is checked before anything is applied. While frames flow the
    // worker and dispatch threads read the configuration without a lock, and
    // the library's configure rebuilds the memory its chain runs on.
    if (streaming_) {
        LOG(ERROR) << "Cannot configure the camera while it streams";
        return 22;
    }
    if (configs.empty()) {
        LOG(ERROR) << "Empty configuration";
        return 22;
    }
    const ProfileMode* mode = profileMode(configs.front().profile.id);
    if (!mode) {
        LOG(ERROR) << "Unsupported profile" << configs.front().profile.toString();
        return 22;
    }
    const StreamConfig* depth = nullptr;
    for (const StreamConfig& c : configs) {
        // Compares the pointer as well as the name: a stream of the same name that belongs to
        // another camera is refused.
        if (!c.stream || stream(c.stream->name) != c.stream) {
            LOG(ERROR) << "Stream not of camera " << kCameraName << ": "
                       << (c.stream ? c.stream->name : std::string("null"));
            return 22;
        }
        const auto& offered = c.stream->formats;
        if (std::find(offered.begin(), offered.end(), c.pixelFormat) == offered.end()) {
            LOG(ERROR) << "Stream " << c.stream->name << " does not offer " << c.pixelFormat.label;
            return 22;
        }
        if (c.stream->name == "Depth") depth = &c;
    }
    if (!depth || depth->size.width == 0 || depth->size.height == 0) {
        LOG(ERROR) << "The configuration has no Depth stream with a size";
        return 22;
    }
    const std::vector<Stream::StreamInfo*> deviceStreams = device_->getStreamInfos();
    const std::string rawName = deviceStreams.empty() || !deviceStreams.front() ? "" : deviceStreams.front()->name;
    const StreamConfig* scaled = nullptr;
    // The downscalable outputs must agree on one size. The first one sets it and a later one that
    // differs is refused; the raw stream and streams of fixed size are left out of the comparison.
    for (const StreamConfig& c : configs) {
        if (c.stream->name == rawName || !c.is_downscalable) continue;
        if (scaled && (c.size.width != scaled->size.width || c.size.height != scaled->size.height)) return 22;
        scaled = &c;
    }
    Stream::Stream* sensor = stream("Sensor");
    if (!sensor) {
        LOG(ERROR) << "Stream not found " << "Sensor";
        return 22;
    }

    // Applied from here on.
    PipelineLock lock(*this);
    // From here a failure leaves the camera unconfigured, and start refuses it until a later
    // configure succeeds. The flag is set again only at the very end.
    configured_ = false;
    for (auto& entry : streams_) entry.second->is_configured = false;
    std::vector<std::pair<int32_t, int32_t>> defects;
    if (device_->getDefectivePixels(&defects) != 0) {
        LOG(ERROR) << "Failed to get the defective pixels map";
        return -16;
    }
    for (const StreamConfig& c : configs) {
        // The stream keeps its own copy of the entry. The raw format below and the buffer count in
        // allocateBuffers are read from that copy, not from the caller's list.
        c.stream->config = c;
        c.stream->is_active = c.m_is_active;
        c.stream->is_configured = true;
    }

    const StreamConfig& raw = sensor->config;
    device_->setFormat(raw.pixelFormat, raw.size);
    Control<QuillfinDarkCalConfig> darkCalibration(CTRL_ID_DARK_CALIBRATION, QuillfinDarkCalConfig());
    Control<unsigned char> sensorMode(CTRL_ID_PROFILE, mode->sensorMode);
    Control<unsigned int> orientation(CTRL_ID_ORIENTATION, 0);
    // The sensor mode is set before the context frequencies are read, since those are asked of the
    // sensor itself. The control objects are locals and the device gets their addresses for this
    // call.
    device_->setControls({&darkCalibration, &sensorMode, &orientation});

    // The calibration group of each context's frequency, by whole MHz.
    if (platform_->readCalibration(&calibration_) != 0) {
        LOG(ERROR) << "Failed to read the calibration of the capture platform";
        return 22;
    }
    // Group 0 is the default for all three contexts, so the loop that fills the processing
    // configuration can dereference every entry. The pointers lead into calibration_, which must
    // not be read anew while they are in use.
    const FrequencyCalibration* matched[3] = {&calibration_.groups[0], &calibration_.groups[0],
                                              &calibration_.groups[0]};
    float frequencies[3] = {0.0f, 0.0f, 0.0f};
    for (int c = 0; c < mode->frequencies; ++c) {
        double mhz = 0.0;
        if (platform_->contextFrequencyMhz(c, &mhz) != 0) {
            LOG(ERROR) << "Failed to read the modulation frequency of sensor context " << c;
            return 22;
        }
        frequencies[c] = float(mhz * 1000000.0);
        auto group = std::find_if(calibration_.groups.begin(), calibration_.groups.end(),
                                  [mhz](const FrequencyCalibration& g) {
                                      // Both sides are cut to whole MHz, so a reading of 60.9
                                      // matches a group at 60.2. The reading passes through float
                                      // first, which turns 59.99999999 into 60 before the cut and
                                      // keeps it out of group 59. The first matching group wins.
                                      return int64_t(g.frequencyMhz) == int64_t(float(mhz));
                                  });
        if (group == calibration_.groups.end()) {
            LOG(ERROR) << "Invalid sensor configuration versus calibration !\n";
            return 22;
        }
        matched[c] = &*group;
    }
    double maxExposure = 0.0;
    if (platform_->maxExposureMs(&maxExposure) != 0) {
        LOG(ERROR) << "Failed to read the maximum exposure time of the sensor";
        return 22;
    }
    maxExposure_ = float(maxExposure);

    // Contexts the profile leaves unused get 0 Hz and group 0's values.
    ProcessingConfiguration pc;
    pc.inputs.push_back({sensor->name, raw.pixelFormat, raw.size});
    std::vector<std::string> outputNames;
    for (Stream::StreamInfo* info : processing_->getOutputStreamInfos())
        if (info) outputNames.push_back(info->name);
    configuredOutputs_.clear();
    for (const StreamConfig& c : configs) {
        // Entries that are no output of the processing, such as the raw stream, are skipped. The
        // names that remain are kept in configuredOutputs_, by which outputsCovered later judges
        // whether a request brought a buffer for each output.
        if (std::find(outputNames.begin(), outputNames.end(), c.stream->name) == outputNames.end()) continue;
        pc.outputs.push_back({c.stream->name, c.pixelFormat, c.size});
        configuredOutputs_.push_back(c.stream->name);
    }
    pc.defectPixels = std::move(defects);
    pc.tapPhaseStep = 15;
    pc.tapPhases = {0, 60, 120, 180, 240, 300};
    // Three entries are pushed whatever the profile. With two frequencies of 60 and 80 MHz the
    // list becomes 60000000, 80000000 and 0, and the third context takes its delay, offsets and
    // drifts from group 0.
    for (int c = 0; c < 3; ++c) {
        pc.frequencies.push_back(frequencies[c]);
        pc.frequencyDelays.push_back(float(matched[c]->hwDelayNs));
        pc.columnOffsets.emplace_back(matched[c]->colDzeroMm.begin(), matched[c]->colDzeroMm.end());
        pc.temperatureDrift1.push_back(float(matched[c]->driftRxMmPerC));
        pc.temperatureDrift2.push_back(float(matched[c]->driftTxMmPerC));
    }
    pc.downscaling = 0;
    pc.binningX = float(raw.size.width / depth->size.width);
    pc.binningY = float((raw.size.height - 6) >> 1) / float(depth->size.height);
    Control<int> filter(CTRL_ID_PROCESSING, 0);
    processing_->getControl(filter);
    // Only the low byte of the control's value is passed on: 0x103 would give 3.
    pc.filterSize = uint8_t(filter.value & 0xff);
    pc.opticalCenterX = float(calibration_.xCenter);
    pc.opticalCenterY = float(calibration_.yCenter);
    pc.lensParameter1 = float(calibration_.fPix);
    pc.lensParameter2 = float(calibration_.alpha);
    // The map is borrowed from the capture platform, so this pointer must not be used once the
    // platform has gone down.
    pc.perPixelMap = calibration_.perPixelMap;
    pc.perPixelMapSize = int32_t(calibration_.mapWidth) * int32_t(calibration_.mapHeight);
    // The three switches are sampled here. Changing one later through setControls stores the flag,
    // but the processing gets the new value with the next configure.
    pc.statisticsEnabled = autoExposure_ ? 1 : 0;
    pc.perPixelMapGiven = perPixelCalibration_ ? 1 : 0;
    pc.iqOutputsExternal = iqOutput_ ? 1 : 0;

    const int result = processing_->configure(pc);
    if (result != 0) {
        LOG(ERROR) << "The processing refused the configuration: " << result;
        return result;
    }
    // The device is given the processing only after the configuration has been accepted. It
    // receives a plain pointer; the ownership stays here.
    device_->setProcessing(processing_.get());
    configured_ = true;
    return 0;
}

int BrenixPipelineHandler::allocateBuffers(const std::shared_ptr<TOF>&, Stream::Stream* s,
                                           std::vector<Buffer*>* buffers) {
    if (!s || !buffers) return 22;
    // Buffers are allocated once per stream; a second call is refused and leaves the caller's list
    // as it was.
    if (allocated_.count(s)) {
        LOG(ERROR) << "Buffers already allocated for stream";
        return -16;
    }
    const std::vector<Stream::StreamInfo*> inputs = processing_->getInputStreamInfos();
    // Raw memory is allocated by the device but read by the processing, so the alignment comes
    // from the processing's first input. The property is a variant, and anything but an int32_t in
    // it is refused.
    const Stream::PropertyValue alignment =
        inputs.empty() || !inputs.front() ? Stream::PropertyValue() : inputs.front()->getProperty(0);
    if (!std::holds_alternative<int32_t>(alignment)) {
        LOG(ERROR) << "The processing gives no memory alignment for raw frames";
        return 22;
    }
    auto named = [s](const Stream::StreamInfo* info) { return info && info->name == s->name; };
    const std::vector<Stream::StreamInfo*> deviceStreams = device_->getStreamInfos();
    const std::vector<Stream::StreamInfo*> outputs = processing_->getOutputStreamInfos();
    // The caller's list may already hold buffers of other streams. Only those behind this position
    // are recorded for the stream: with 4 present and 9 added, entries 4 to 12.
    const size_t before = buffers->size();
    int result;
    if (std::any_of(deviceStreams.begin(), deviceStreams.end(), named)) {
        result = device_->allocateBuffers(uint32_t(s->config.m_buffer_count), buffers, std::get<int32_t>(alignment));
    } else if (std::any_of(outputs.begin(), outputs.end(), named)) {
        result = processing_->allocateBuffers(s->name, s->config.m_buffer_count, buffers);
    } else {
        LOG(ERROR) << "Unknown stream";
        return 0;
    }
    if (result != 0) {
        LOG(ERROR) << "Failed to allocate buffers";
        return -1;
    }
    allocated_[s].assign(buffers->begin() + std::ptrdiff_t(before), buffers->end());
    return 0;
}

std::vector<HardwareAccelerator> BrenixPipelineHandler::getHardwareAccelerators() {
    return processing_->getHardwareAccelerators();
}

int BrenixPipelineHandler::setHardwareAccelerator(const HardwareAccelerator& accelerator) {
    return processing_->setHardwareAccelerator(accelerator);
}

// ------------------------------------------------------------ controls, start and stop

std::atomic<bool>* BrenixPipelineHandler::pipelineSwitch(int32_t id) {
    switch (id) {
    case CTRL_ID_AUTO_EXPOSURE:
        return &autoExposure_;
    case CTRL_ID_IQ_OUTPUT:
        return &iqOutput_;
    case CTRL_ID_PER_PIXEL_CALIBRATION:
        return &perPixelCalibration_;
    default:
        return nullptr;
    }
}

int BrenixPipelineHandler::getControls(const std::vector<IControlId*>& controls) {
    int result = 0;
    for (IControlId* c : controls) {
        if (!c) return 22;
        if (std::atomic<bool>* flag = pipelineSwitch(c->id)) {
            // A switch is read through a bool control. A control of another type ends the call
            // with 22, and the values filled in before it stay.
            auto* value = controlAs<bool>(c);
            if (!value) return 22;
            value->value = *flag;
        } else if (c->id == CTRL_ID_PROCESSING) {
            result = processing_->getControl(*c);
        } else {
            result = device_->getControl(c);
        }
    }
    if (result != 0) LOG(ERROR) << "Failed to get controls";
    return result;
}

int BrenixPipelineHandler::setControls(const std::vector<IControlId*>& controls) {
    // A control that cannot be read is skipped like a switch whose result is
    // not used: the rest of the list still applies, and the call reports 22.
    int skipped = 0;
    for (IControlId* c : controls) {
        int result = 0;
        std::atomic<bool>* flag = c ? pipelineSwitch(c->id) : nullptr;
        if (!c) {
            LOG(ERROR) << "Null control skipped";
            skipped = 22;
        } else if (flag) {
            if (const auto* value = controlAs<bool>(c)) {
                *flag = value->value;
            } else {
                LOG(ERROR) << "Control " << c->id << " does not hold a bool: skipped";
                skipped = 22;
            }
        } else if (c->id == CTRL_ID_EXPOSURE) {
            // While automatic exposure is on, a manual exposure is refused with -1, as
            // regulateExposure would overwrite it. That method talks to the device directly and so
            // is not stopped by this check.
            result = autoExposure_ ? -1 : device_->setControls({c});
        } else if (c->id == CTRL_ID_PROCESSING) {
            result = processing_->setControl(*c);
        } else {
            device_->setControls({c});  // the device reports its own failures
        }
        if (result != 0) {
            LOG(ERROR) << "Failed to set controls";
            // Ends the list at the first refusal by the exposure or processing control. Controls
            // before it remain applied and those behind it are not tried.
            return result;
        }
    }
    if (skipped != 0) LOG(ERROR) << "Failed to set controls";
    return skipped;
}

int BrenixPipelineHandler::start(const std::shared_ptr<TOF>& camera) {
    const std::string name = camera ? camera->getName() : kCameraName;
    if (streaming_) {
        LOG(ERROR) << "Camera " << name << " is already started";
        return 22;
    }
    if (!configured_) {
        LOG(ERROR) << "Camera " << name << " is not configured: not started";
        return 22;
    }
    // The processing starts before the device, so that its worker is there when the first raw
    // frames arrive. If the device then fails, both are stopped again and streaming_ stays false.
    int result = processing_->startCapture();
    if (result != 0) {
        LOG(ERROR) << "Failed to start IPP " << name;
        return result;
    }
    result = device_->startCapture();
    if (result != 0) {
        // A device may leave threads running after a failed start.
        device_->stopCapture();
        processing_->stopCapture();
        LOG(ERROR) << "Failed to start VideoDevice" << name;
        return result;
    }
    {
        PipelineLock lock(*this);
        // Each start begins with fresh regulation state. The lock is needed because completed
        // requests step the same object on the processing's worker.
        regulation_.reset();
    }
    streaming_ = true;
    return 0;
}

int BrenixPipelineHandler::stop(const std::shared_ptr<TOF>& camera) {
    // The processing finishes the frames it holds; their requests complete.
    const int result = device_->stopCapture();
    // The source is stopped before the consumer. streaming_ is cleared even when the device
    // reports a failure, so configure and start are open again; the result returned is the
    // device's.
    processing_->stopCapture();
    streaming_ = false;
    if (result != 0) {
        LOG(ERROR) << "Failed to stop " << (camera ? camera->getName() : kCameraName);
        return result;
    }
    return 0;
}

// ------------------------------------------------------------ request cycle

bool BrenixPipelineHandler::insidePipeline() const {
    // On the release thread the mutex is held by another thread that waits for the slot to return,
    // so locking there would deadlock. The null test covers the time after the destructor has
    // reset releaser_.
    return pipelineOwner_.load() == std::this_thread::get_id() || (releaser_ && releaser_->onThread());
}

int BrenixPipelineHandler::queueRequest(Request* request) {
    if (!request) return 22;
    // Appended before the test below, so a request queued from a slot is already in the list when
    // the outer method serves the queue: buffersCompleted after a release, complete after a
    // completion.
    appendRequest(request);
    // The thread inside the pipeline lends once its slot has returned.
    if (insidePipeline()) return 0;
    PipelineLock lock(*this);
    serveQueue();
    return 0;
}

// Can be called at any time with the mutex held: it does nothing when the front request has its
// outputs lent and the device is busy. Output buffers go to the front request alone, since
// finished images belong to the oldest depth frame.
void BrenixPipelineHandler::serveQueue() {
    Request* front = frontRequest();
    if (front && front != outputsLentTo_) {
        lendOutputBuffers(front);
        // Remembers the request so that its buffers are lent once. forget clears the mark, which
        // prevents a new request at the same address from being taken for the old one.
        outputsLentTo_ = front;
    }
    // The device fills one request at a time, the oldest waiting.
    if (!firstRequestWithStatus(Request::STATUS_WITH_DEVICE))
        if (Request* next = firstRequestWithStatus(Request::STATUS_QUEUED)) lendSensorBuffers(next);
}

void BrenixPipelineHandler::lendSensorBuffers(Request* request) {
    setRequestStatus(request, Request::STATUS_WITH_DEVICE);
    std::vector<Buffer*> lent;
    for (const auto& [s, list] : request->getBufferMap()) {
        if (s->owner_id != kSensorOwner) continue;
        for (Buffer* b : list) {
            // A buffer that is still lent keeps its entry and is not queued a second time.
            if (!pending_.emplace(b, Lent{request, s}).second) continue;  // already with the device
            b->markQueued();
            lent.push_back(b);
        }
    }
    // Queued in a second pass, when all of them are in pending_. A buffer that came back without
    // an entry there would be logged as unknown and ignored.
    for (Buffer* b : lent) device_->queueBuffer(b);
}

void BrenixPipelineHandler::lendOutputBuffers(Request* request) {
    for (const auto& [s, list] : request->getBufferMap()) {
        if (s->owner_id != kProcessingOwner) continue;
        for (Buffer* b : list) {
            auto it = pending_.find(b);
            if (it != pending_.end()) {
                // Still lent for a request that failed: it is filled with the
                // next depth frame, which is this request's.
                if (!it->second.request) it->second = Lent{request, s};
                continue;
            }
            pending_.emplace(b, Lent{request, s});
            b->markQueued();
            processing_->queueBuffer(s->name, b);
        }
    }
}

void BrenixPipelineHandler::buffersCompleted(std::vector<Buffer*> buffers) {
    PipelineLock lock(*this);
    RawFrame frame;
    for (Buffer* b : buffers) {
        auto it = b ? pending_.find(b) : pending_.end();
        if (it == pending_.end()) {
            LOG(ERROR) << "Unknown buffer " << (b ? b->toString() : std::string("null"));
            continue;
        }
        // Copied and erased before anything else happens, because delivering an image may complete
        // the request, delete it and lend new buffers, all of which change pending_.
        const Lent lent = it->second;
        pending_.erase(it);
        b->markFilled();
        if (lent.stream->owner_id == kProcessingOwner) {
            deliverOutput(b, lent);
            continue;
        }
        if (!lent.request) {  // no request takes it any more
            rawMemory_->release(b->buffer);
            b->buffer = nullptr;
            continue;
        }
        // Sub-frames of two requests are never mixed. When the list moves on to another request,
        // what was gathered for the earlier one is incomplete and goes back to the device.
        if (frame.request && frame.request != lent.request) giveBack(frame);
        frame.request = lent.request;
        frame.stream = lent.stream;
        frame.buffers.push_back(b);
        if (b->metadata && b->metadata->sequenceComplete) decide(frame);
    }
    // A depth frame without its last sub-frame cannot be processed.
    if (frame.request) giveBack(frame);
    serveQueue();
}

void BrenixPipelineHandler::decide(RawFrame& frame) {
    // Decided once for the whole depth frame before any of it is posted: a
    // dropped frame costs no processing.
    int ahead = indexOfFirstRequestWithStatus(Request::STATUS_WITH_DEVICE);
    // The index of the request the device is filling equals the number of requests in front of it.
    // If there is none, the frame is treated as having nothing ahead.
    if (ahead < 0) {
        LOG(ERROR) << "Request not found";
        ahead = 0;
    }
    if (dropping_ || ahead >= kDropAhead) {
        // With 5 ahead, dropping starts and the frame goes back. A frame that finds 3 is dropped
        // too, as 3 is above 1. One that finds 1 clears the flag but is itself still given back,
        // and the next frame is processed. The gap between the limits stops the handler from
        // switching at every frame.
        dropping_ = ahead > kResumeAhead;
        giveBack(frame);
        return;
    }
    if (process(frame))
        frame = RawFrame();
    else
        giveBack(frame);
}

bool BrenixPipelineHandler::process(RawFrame& frame) {
    Request* r = frame.request;
    // The error callback carries this id instead of the request pointer, since the request may be
    // deleted before an error arrives. An id is not reused, even when the frame is refused.
    const uint64_t id = nextFrameId_++;
    for (Buffer* b : frame.buffers) {
        const bool last = b == frame.buffers.back();
        void* image = b->buffer;
        // Lent before it is queued: the worker may finish with the image, and call done, before
        // queueFrame has returned.
        rawMemory_->lend(image);
        std::function<void(int32_t)> error;
        // Only the error of the last sub-frame takes the request out. Errors of the earlier ones
        // are merely reported, so one depth frame does not fail several times.
        if (last)
            error = [this, id](int32_t code) { failed(id, code); };
        else
            error = [this](int32_t code) { onProcessingError(code); };
        const int result =
            processing_->queueFrame(b, [ledger = rawMemory_, image] { ledger->done(image); }, std::move(error));
        if (result != 0) {
            LOG(ERROR) << "The processing refused a raw frame: " << result;
            rawMemory_->done(image);  // never read: freed with the others
            // Without its last sub-frame the depth frame never completes.
            if (last) return false;
        }
    }
    // Reached only when the last sub-frame was accepted. After a refusal the status stays with the
    // device, which suits giveBack, as the device then fills the same request again.
    setRequestStatus(r, Request::STATUS_PROCESSING);
    // Entered after posting, yet an early error still finds it: failed waits for the pipeline
    // mutex, which this thread holds.
    inProcessing_[id] = r;

    // Returns when the slots have. The raw memory is released only afterwards, so the slots can
    // still read the images even if the processing has finished with them.
    releaser_->run([this, r] { callSlots("requestReleased", [&] { requestReleased.emit(r); }); });
    // Creates an empty list under the raw stream's name. No raw image is put into it, as the
    // memory is given up just below.
    r->completed[frame.stream->name];
    for (Buffer* b : frame.buffers) {
        rawMemory_->release(b->buffer);
        b->buffer = nullptr;
    }
    if (!firstRequestWithStatus(Request::STATUS_QUEUED)) LOG(WARNING) << "No pending request";
    return true;
}

void BrenixPipelineHandler::giveBack(RawFrame& frame) {
    // The device fills the same request again.
    for (Buffer* b : frame.buffers) {
        // Memory of sub-frames that were already posted is not freed here but by their done
        // callback. The pointer is nulled either way, so the buffer goes back to the device
        // without an image.
        rawMemory_->release(b->buffer);
        b->buffer = nullptr;
        // The buffers are entered again for the same request, whose status is still with the
        // device, so serveQueue does not lend another request's sensor buffers meanwhile.
        pending_[b] = Lent{frame.request, frame.stream};
        b->markQueued();
    }
    for (Buffer* b : frame.buffers) device_->queueBuffer(b);
    frame = RawFrame();
}

void BrenixPipelineHandler::deliverOutput(Buffer* b, const Lent& lent) {
    Request* r = lent.request;
    if (!r) {  // filled for a request that is gone
        // With no request to take the image, it is freed here; otherwise nobody would hold its
        // address any more.
        QX77R4IppOpencl::alignedFree(b->buffer);
        b->buffer = nullptr;
        return;
    }
    // Stores a copy of the Buffer with the image's address, not a copy of the pixels. discard
    // later frees images through these copies. The request may be deleted by the next line, so it
    // must not be used after that.
    r->completed[lent.stream->name].push_back(*b);
    if (r->isComplete()) complete(r);
}

void BrenixPipelineHandler::complete(Request* r) {
    setRequestStatus(r, Request::STATUS_COMPLETED);
    // The processing finishes depth frames in queue order.
    if (!isFrontRequest(r)) LOG(ERROR) << "Completed request is not the front request: " << r->toString();
    // Taken out of the queue and the maps before the slots run, so a request queued by a slot is
    // not lined up behind a finished one and no entry points to the request once it is deleted.
    forget(r);
    // Runs before the slots, while the metadata of the completed images is certain to be as
    // delivered.
    regulateExposure(r->completed);
    callSlots("requestCompleted", [&] { requestCompleted.emit(r); });
    delete r;
    // Lends for requests that a slot has just queued, and gives the new front request its output
    // buffers.
    serveQueue();
}

void BrenixPipelineHandler::failed(uint64_t frameId, int32_t code) {
    onProcessingError(code);
    PipelineLock lock(*this);
    auto it = inProcessing_.find(frameId);
    // Nothing is found when the request has already left, for instance through an earlier error of
    // the same frame, or when its last sub-frame was refused and the id was never entered.
    if (it == inProcessing_.end()) return;
    Request* r = it->second;
    // A missing output buffer is reported as an error too; the buffers that
    // were there still complete the request.
    if (!outputsCovered(r)) return;
    // Its depth frame gives no images. The client has already queued the
    // next request when this one was released.
    forget(r);
    discard(r);
    serveQueue();
}

bool BrenixPipelineHandler::outputsCovered(Request* r) {
    // Output buffers that were not lent for this request cannot have been there for its frame. A
    // request also fails the test when one configured output is absent: with Confidence and Depth
    // configured, one that brings only Depth gives false.
    if (outputsLentTo_ != r) return false;
    const Request::BufferMap buffers = r->getBufferMap();
    for (const std::string& name : configuredOutputs_) {
        auto it = std::find_if(buffers.begin(), buffers.end(),
                               [&](const auto& entry) { return entry.first->name == name; });
        if (it == buffers.end() || it->second.empty()) return false;
    }
    return true;
}

// Removes every reference to the request but does not delete it; the callers do that afterwards.
void BrenixPipelineHandler::forget(Request* r) {
    removeRequest(r);
    for (auto it = inProcessing_.begin(); it != inProcessing_.end();)
        it = it->second == r ? inProcessing_.erase(it) : std::next(it);
    for (auto& entry : pending_)
        if (entry.second.request == r) entry.second.request = nullptr;
    if (outputsLentTo_ == r) outputsLentTo_ = nullptr;
}

void BrenixPipelineHandler::discard(Request* r) {
    // Images already delivered for the request have no other taker and are freed before the
    // request is deleted.
    for (auto& entry : r->completed) freeImages(entry.second);
    delete r;
}

void BrenixPipelineHandler::regulateExposure(const std::map<std::string, std::vector<Buffer>>& completed) {
    if (!autoExposure_) return;
    auto depth = completed.find("Depth");
    if (depth == completed.end() || depth->second.empty()) return;
    const std::optional<BufferMetadata>& metadata = depth->second.front().metadata;
    // Both values are optional in the metadata. Without the statistic, as when the processing was
    // configured with statistics off, or without the exposure the image was taken with, this step
    // is left out and the exposure stays.
    if (!metadata || !metadata->confidenceStatistic || !metadata->exposure) return;
    // The step starts from the exposure recorded with the image, not from the latest one set,
    // because several frames may be under way between the two. maxExposure_ is the sensor's limit
    // read in configure.
    const float exposure = regulation_.step(*metadata->confidenceStatistic, *metadata->exposure, maxExposure_);
    Control<double> control(CTRL_ID_EXPOSURE, double(exposure));
    if (device_->setControls({&control}) != 0) LOG(ERROR) << "Failed to set controls";
}

// ------------------------------------------------------------ factory

BrenixPipelineHandlerFactory::BrenixPipelineHandlerFactory()
    : BrenixPipelineHandlerFactory("BrenixPipelineHandler", boardParts) {}

BrenixPipelineHandlerFactory::BrenixPipelineHandlerFactory(std::string name, PartsMaker makeParts)
    : PipelineHandlerFactory(std::move(name)), makeParts_(std::move(makeParts)) {}

AbstractPipelineHandler* BrenixPipelineHandlerFactory::create(TofManager* manager) {
    // Makes a new set of parts for each handler, which takes them over. An exception from the
    // maker or the constructor reaches the caller.
    return new BrenixPipelineHandler(manager, makeParts_());
}

}  // namespace TofFramework
