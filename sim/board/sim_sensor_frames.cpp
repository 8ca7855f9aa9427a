// The simulated sensor's frame thread: the sub-frame sequence, its pacing,
// and rendering each sub-frame straight into the grabber's transfer.
#include <algorithm>

#include "sim_sensor_impl.h"

namespace qzrsim {

namespace fg = qzr::framegen;

namespace {
// A paced stream that fell this far behind (a stalled machine) starts its
// timeline again instead of sending the backlog in a burst.
constexpr auto kResync = std::chrono::milliseconds(100);
// How long an unpaced stream waits for the grabber between checks.
constexpr int kWaitMs = 5;
}  // namespace

double SensorDevice::Impl::sub_frame_seconds(int c) const {
  const double clock = double(get(r.pixel_clock));
  return clock > 0 ? ctx[c].frame_length * double(get(r.line_length)) / clock / 3.0 : 0.0;
}

void SensorDevice::Impl::latch_context(int c) {
  Context &x = ctx[c];
  x.frame_length = uint16_t(get(r.frame_length[c]));
  x.repeat = uint8_t(get(r.repeat[c]));
  x.next = uint8_t(get(r.next[c]));
  const uint64_t exposure = get(r.exposure[c]);
  x.coarse = uint16_t(exposure >> 16);
  x.fine = uint16_t(exposure);
  x.itof = uint32_t(get(r.itof[c]));
  x.gpo = uint8_t(get(r.gpo[c]));
}

void SensorDevice::Impl::start_stream(SensorClock::time_point now) {
  ++epoch;
  // The ring of contexts from context 0 (START_STREAM checked it closes).
  ring_len = 0;
  int c = 0;
  do {
    latch_context(c);
    ring[ring_len++] = c;
    c = ctx[c].next;
  } while (c != 0 && ring_len < 3);
  cur = 0;
  sub = 1;
  freq_pos = 0;
  repeat_left = ctx[0].repeat;
  stream_index = 0;
  last_job.reset();
  next_due = now + std::chrono::duration_cast<SensorClock::duration>(
                       std::chrono::duration<double>(sub_frame_seconds(0)));
  cv.notify_all();
}

void SensorDevice::Impl::refresh_scene() {
  const double factor = light ? std::max(0.0, light()) : 1.0;
  const double pedestal = get(r.darkcal_mode) ? double(get(r.pedestal)) : rendering.scene.pedestal;
  if (scene && factor == scene_light && pedestal == scene_pedestal && scene_rendering == rendering_version)
    return;
  auto s = std::make_shared<fg::Scene>(rendering.scene);
  s->amplitude *= factor;
  s->pedestal = pedestal;
  scene = std::move(s);
  scene_light = factor;
  scene_pedestal = pedestal;
  scene_rendering = rendering_version;
  ++scene_version;
}

void SensorDevice::Impl::refresh_calibration() {
  uint32_t hz[3] = {0, 0, 0};
  for (int f = 0; f < ring_len; ++f) hz[f] = ctx[ring[f]].itof;
  const uint64_t key[8] = {rendering_version, hz[0], hz[1], hz[2], get(r.win_x), get(r.win_y), get(r.win_w),
                           get(r.win_h)};
  if (calibration && std::equal(key, key + 8, calibration_key)) return;
  std::copy(key, key + 8, calibration_key);
  calibration = std::make_shared<fg::Calibration>(calibration_for(
      rendering.calibration, hz, int(key[4]), int(key[5]), int(key[6]), int(key[7])));
  ++calibration_version;
}

// Takes the next sub-frame of the sequence (board lock held): true with a
// job to send, false when a fault swallows it.
bool SensorDevice::Impl::take_subframe(Job *job) {
  const auto period = std::chrono::duration_cast<SensorClock::duration>(
      std::chrono::duration<double>(sub_frame_seconds(cur)));
  const uint64_t index = stream_index++;
  auto applies = [this, index](SensorFault::Kind kind, SensorFault *f) {
    return take_fault_if([&](const SensorFault &x) { return x.kind == kind && index >= x.after; }, f);
  };
  SensorFault f;
  next_due += period;
  if (last_job && applies(SensorFault::kRepeat, &f)) {
    *job = *last_job;
    job->epoch = epoch;
    return true;
  }

  // The start of a context's period: its registers and the laser driver's.
  if (sub == 1) {
    latch_context(cur);
    if (spi_peer) {
      uint8_t buf[kLaserRegs];
      spi_peer->bridge_read(0, buf, kLaserRegs);
      for (int i = 0; i < kLaserRegs; ++i) set(r.ld_status[i], buf[i]);
    }
  }
  refresh_scene();
  refresh_calibration();

  Job j;
  j.epoch = epoch;
  j.tag.frameCounter = counter;
  j.tag.frequencyIndex = uint8_t(freq_pos);
  j.tag.subFrameIndex = uint8_t(sub);
  fg::SensorSettings &s = j.settings;
  s.modelId = uint32_t(get(r.model_id));
  s.windowX = uint16_t(get(r.win_x));
  s.windowY = uint16_t(get(r.win_y));
  s.windowWidth = uint16_t(get(r.win_w));
  s.windowHeight = uint16_t(get(r.win_h));
  s.frequencies = ring_len;
  for (int k = 0; k < ring_len; ++k) {
    const Context &x = ctx[ring[k]];
    s.modulationHz[k] = x.itof;
    s.exposureCoarse[k] = x.coarse;
    s.exposureFine[k] = x.fine;
    s.globalPhaseOffset[k] = int16_t(x.gpo);
  }
  s.pixelClockHz = uint32_t(get(r.pixel_clock));
  s.lineLength = uint16_t(get(r.line_length));
  for (int k = 0; k < 6; ++k) s.columnPhaseOffsets[k] = uint8_t(get(r.col_phase[k]) % 12);
  for (int k = 0; k < 3; ++k) s.phaseStarts[k] = uint8_t(get(r.phase_start[k]) % 12);
  s.orientation = uint8_t(get(r.orientation) & 3);
  s.sensorTemperature = rendering.sensor_temperature;
  s.footerTemperature = rendering.footer_temperature;
  j.scene = scene;
  j.scene_version = scene_version;
  j.calibration = calibration;
  j.calibration_version = calibration_version;
  j.noise = rendering.noise;
  j.seed = rendering.seed;
  j.noise_version = rendering_version;
  j.paced = rendering.paced;

  if (applies(SensorFault::kMiscount, &f)) j.tag.frameCounter = uint16_t(j.tag.frameCounter + f.delta);
  if (applies(SensorFault::kCorrupt, &f)) {
    fg::Corruption &c = j.corruption;
    switch (f.damage) {
      case SensorFault::kBadStart: c.badStartLine = f.line; break;
      case SensorFault::kShort: c.shortLine = f.line; break;
      case SensorFault::kAddress: c.outOfRangeAddressLine = f.line; break;
      case SensorFault::kTag: c.unknownTagLine = f.line; break;
      case SensorFault::kModel: c.wrongModelId = true; break;
      case SensorFault::kTruncate: c.truncateTo = f.value; break;
    }
  }
  const bool lose = applies(SensorFault::kLose, &f);

  if (!lose) {
    set(r.counter, j.tag.frameCounter);
    set(r.sub_index, sub);
    set(r.freq_index, freq_pos);
    set(r.active_ctx, cur);
    const Context &x = ctx[cur];
    set(r.cur_exposure, uint32_t(x.coarse) << 16 | x.fine);
    set(r.cur_itof, x.itof);
    set(r.cur_gpo, x.gpo);
  }

  // On to the next sub-frame: three per period, then the next period of
  // this context or the next context.
  if (++sub > 3) {
    sub = 1;
    ++counter;
    // The ring stays as the stream started, whatever NEXT_CONTEXT says now.
    if (--repeat_left <= 0) {
      freq_pos = (freq_pos + 1) % ring_len;
      cur = ring[freq_pos];
      repeat_left = std::max<int>(1, int(get(r.repeat[cur])));
    }
  }
  if (lose) {
    ++skipped;
    return false;
  }
  last_job = std::make_unique<Job>(j);
  *job = std::move(j);
  return true;
}

bool SensorDevice::Impl::deliver(fg::FrameGenerator &gen, const Job &job, Seen &seen) {
  if (job.scene_version != seen.scene) {
    gen.setScene(*job.scene);
    seen.scene = job.scene_version;
  }
  if (job.calibration_version != seen.calibration) {
    gen.setCalibration(*job.calibration);
    seen.calibration = job.calibration_version;
  }
  if (job.noise_version != seen.noise) {
    gen.setNoise(job.noise, job.seed);
    seen.noise = job.noise_version;
  }
  gen.setSettings(job.settings);
  for (bool waited = false;; waited = true) {
    GrabberDevice::InputFrame f;
    GrabberDevice::Take take;
    bool paced;
    {
      // A buffer is taken under the lock the stop takes: no sub-frame starts
      // once the stream stopped, though a host read may have freed a buffer.
      std::lock_guard<std::recursive_mutex> lk(mu);
      if (epoch != job.epoch) return waited;
      take = grabber->begin_input(opt.input, &f);
      // A stream turned paced while this sub-frame waited for space loses it
      // like any paced one: its timeline runs on whether the host reads or not.
      paced = (job.paced || rendering.paced) && !rendering.lossless;
    }
    if (take == GrabberDevice::Take::kOk) {
      const size_t n = gen.render(job.tag, f.data, f.capacity, job.corruption);
      grabber->end_input(f, n);
      if (n) {
        ++sent;
      } else {  // larger than the grabber's buffer
        grabber->input_lost(opt.input);
        ++lost;
      }
      return waited;
    }
    if (paced) {
      if (take == GrabberDevice::Take::kNoBuffer) {
        grabber->input_lost(opt.input);
        ++lost;
      } else {
        ++unrouted;
      }
      return waited;
    }
    grabber->wait_input_space(opt.input, kWaitMs);
  }
}

void SensorDevice::Impl::frame_loop() {
  fg::FrameGenerator gen;
  Seen seen;
  std::unique_lock<std::recursive_mutex> lk(mu);
  while (!quit) {
    const SensorClock::time_point now = SensorClock::now();
    advance(now);
    SensorClock::time_point wake = next_event();
    if (powered && get(r.fsm) == kFsmStreaming) {
      if (rendering.paced && now < next_due) {
        wake = std::min(wake, next_due);
      } else {
        // Unpaced, the timeline stays at the present, so that pacing resumes from now.
        if (!rendering.paced || now - next_due > kResync) next_due = now;
        Job job;
        if (take_subframe(&job)) {
          lk.unlock();
          const bool waited = deliver(gen, job, seen);
          lk.lock();
          // Lossless, the timeline stood still while the sub-frame waited.
          if (waited && rendering.paced) next_due = std::max(next_due, SensorClock::now());
        }
        continue;
      }
    }
    if (wake == SensorClock::time_point::max())
      cv.wait(lk);
    else
      cv.wait_until(lk, wake);
  }
}

}  // namespace qzrsim
