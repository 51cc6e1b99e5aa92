// The virtual room as a backend of the wave-device core. One room: one capture
// device and one playback device at most, sharing one model of the air.
//
// The room's state (the model, the clock, the counters) sits behind one mutex,
// taken before the core's own (the core calls the room with none of its locks
// held). The device thread of the real-time clock takes it once per tick; it
// allocates nothing and prints nothing after waveInStart.
#include "platform/room/room.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "audio/wave.h"
#include "platform/wave/wave_core.h"

namespace {

constexpr auto TICK = std::chrono::microseconds(1000000 * BLOCK_LENGTH / SAMPLE_RATE);

struct Room {
  std::mutex lock;
  std::condition_variable wake; // real time: waveInStop wakes the device thread
  RoomConfig config;
  RoomModel model;
  GuardDetector guard;
  WaveStream* capture_stream; // the core's devices, while open
  WaveStream* playback_stream;
  bool capturing;
  bool stopping;
  uint64_t owed_ticks; // lock step
  double drift_blocks; // playback's lead over capture, in blocks not yet acted on
  RoomCounters counters;
  std::thread device_thread;
  // One tick's audio, between the core's pumps and the model.
  PlaybackBlock heard;
  CaptureBlock mic;
};

Room room_instance;
bool room_configured = false;

Room& the_room() {
  if (!room_configured) {
    const RoomConfig defaults = room_defaults();
    room_configure(&defaults);
  }
  return room_instance;
}

// The backend's state for each direction.
struct RoomEnd {
  bool capture;
};
RoomEnd capture_end{true};
RoomEnd playback_end{false};

// Hears the oldest queued playback block (from the core's queue) into
// room.heard; false when none is queued.
bool hear_next_locked(Room& room) {
  room.heard = PlaybackBlock{};
  return room.playback_stream != nullptr && wave_stream_pump(room.playback_stream) > 0;
}

// Clock drift (RoomConfig::playback_drift_ppm). Returns false when playback
// has fallen a whole block behind, so that this tick plays nothing; plays one
// extra block first when it has gained one.
bool drift_locked(Room& room) {
  if (room.config.playback_drift_ppm == 0.0) {
    return true;
  }
  room.drift_blocks += room.config.playback_drift_ppm * 1e-6;
  if (room.drift_blocks <= -1.0) {
    room.drift_blocks += 1.0;
    ++room.counters.drift_lost;
    return false;
  }
  if (room.drift_blocks >= 1.0) {
    room.drift_blocks -= 1.0;
    ++room.counters.drift_gained;
    if (hear_next_locked(room)) {
      CaptureBlock unheard;
      RoomBlockLevels levels;
      room_model_hear(&room.model, &room.heard, &unheard, &levels);
      ++room.counters.blocks_heard;
    } else {
      ++room.counters.underruns;
    }
  }
  return true;
}

// One tick of the clock, with the lock held: the core hands the room the
// oldest playback block and takes what the microphone heard into the oldest
// capture header.
void tick_locked(Room& room) {
  const bool plays = drift_locked(room);
  bool heard_one = false;
  if (plays) {
    heard_one = hear_next_locked(room);
    if (heard_one) {
      ++room.counters.blocks_heard;
    } else {
      ++room.counters.underruns;
    }
  } else if (room.config.clock == ROOM_LOCK_STEP) {
    // The lost block's capture still comes, and the program now waits for the
    // playback slot that this tick did not finish; the next tick, which
    // finishes it, is owed at once, since no write will come to pay for it.
    ++room.owed_ticks;
  }
  if (!heard_one) {
    room.heard = PlaybackBlock{};
  }

  RoomBlockLevels levels;
  room_model_hear(&room.model, &room.heard, &room.mic, &levels);
  room.counters.tone_rms = levels.tone_rms;
  room.counters.mic_rms = levels.mic_rms;

  if (room.capture_stream == nullptr || wave_stream_pump(room.capture_stream) == 0) {
    ++room.counters.overruns;
    return;
  }
  const uint64_t index = room.counters.blocks_captured++;
  if (index < room.config.log_blocks) {
    if (room.config.level_log != nullptr) {
      room.config.level_log[index].tone_rms = levels.tone_rms;
      room.config.level_log[index].mic_rms = levels.mic_rms;
    }
    if (room.config.mic_log != nullptr) {
      std::memcpy(room.config.mic_log + index * BLOCK_LENGTH, room.mic.samples,
                  sizeof(room.mic.samples));
    }
    if (room.config.speaker_log != nullptr) {
      std::memcpy(room.config.speaker_log + index * BLOCK_LENGTH, room.heard.frames,
                  sizeof(room.heard.frames));
    }
  }
}

void run_owed_ticks_locked(Room& room) {
  while (room.owed_ticks > 0 && room.capturing) {
    --room.owed_ticks;
    tick_locked(room);
  }
}

void device_thread_main() {
  Room& room = room_instance;
  std::unique_lock<std::mutex> guard(room.lock);
  auto next = std::chrono::steady_clock::now() + TICK;
  while (!room.stopping) {
    if (room.wake.wait_until(guard, next, [&room] { return room.stopping; })) {
      break;
    }
    tick_locked(room);
    next += TICK;
  }
}

void stop_capture(Room& room) {
  std::thread finished;
  {
    std::lock_guard<std::mutex> guard(room.lock);
    room.capturing = false;
    room.owed_ticks = 0;
    room.stopping = true;
    finished = std::move(room.device_thread);
  }
  room.wake.notify_all();
  if (finished.joinable()) {
    finished.join();
  }
}

// --- The backend table's entries -------------------------------------------------

MMRESULT room_open(WaveStream* stream, const WaveOpenRequest* request, void** state, char* why,
                   size_t why_size) {
  Room& room = the_room();
  std::lock_guard<std::mutex> guard(room.lock);
  WaveStream** slot = request->capture ? &room.capture_stream : &room.playback_stream;
  if (*slot != nullptr) {
    std::snprintf(why, why_size, "the room has one %s device, and it is open",
                  request->capture ? "capture" : "playback");
    return MMSYSERR_ALLOCATED;
  }
  *slot = stream;
  wave_stream_set_buffering(stream, BLOCK_LENGTH, BLOCK_LENGTH);
  *state = request->capture ? &capture_end : &playback_end;
  return MMSYSERR_NOERROR;
}

bool room_start(void* state) {
  if (!static_cast<RoomEnd*>(state)->capture) {
    return true; // playback is heard once capture runs the clock
  }
  Room& room = the_room();
  std::lock_guard<std::mutex> guard(room.lock);
  if (room.capturing) {
    return true;
  }
  room.capturing = true;
  room.stopping = false;
  if (room.config.clock == ROOM_REAL_TIME) {
    room.device_thread = std::thread(device_thread_main);
  } else {
    room.owed_ticks = 1;
    if (room.config.advance_on_write) {
      run_owed_ticks_locked(room);
    }
  }
  return true;
}

void room_stop(void* state) {
  // Playback: capture is stopped first by the rings, so nothing more is heard.
  if (static_cast<RoomEnd*>(state)->capture) {
    stop_capture(the_room());
  }
}

// Called by the core's pumps inside a tick, with the room's lock held.
long room_read(void*, int16_t* samples, uint32_t frames) {
  const uint32_t count = std::min<uint32_t>(frames, BLOCK_LENGTH);
  std::memcpy(samples, room_instance.mic.samples, count * sizeof(int16_t));
  return static_cast<long>(count);
}

long room_write(void*, const int16_t* samples, uint32_t frames) {
  const uint32_t count = std::min<uint32_t>(frames, BLOCK_LENGTH);
  std::memcpy(room_instance.heard.frames, samples, count * sizeof(PlaybackFrame));
  return static_cast<long>(count);
}

void room_close(void* state) {
  Room& room = the_room();
  if (static_cast<RoomEnd*>(state)->capture) {
    stop_capture(room);
  }
  std::lock_guard<std::mutex> guard(room.lock);
  (static_cast<RoomEnd*>(state)->capture ? room.capture_stream : room.playback_stream) = nullptr;
}

// Every write the program makes: the lock-step clock owes a tick for each once
// capture runs, refused ones included (the room's clock does not wait for the
// program); the guard detector reads each accepted block as written.
void room_queued(void* state, const WAVEHDR* header, MMRESULT result) {
  if (static_cast<RoomEnd*>(state)->capture ||
      (result != MMSYSERR_NOERROR && result != WAVERR_STILLPLAYING)) {
    return;
  }
  Room& room = the_room();
  std::lock_guard<std::mutex> guard(room.lock);
  if (result == WAVERR_STILLPLAYING) {
    ++room.counters.refused_writes;
  } else {
    if (!room.capturing) {
      return; // priming: heard once capture runs
    }
    const uint64_t index = room.counters.blocks_written++;
    if (header->lpData != nullptr && header->dwBufferLength >= sizeof(PlaybackBlock)) {
      const int events =
          guard_detector_feed(&room.guard, reinterpret_cast<const PlaybackBlock*>(header->lpData));
      room.counters.guard_events += events;
      if (room.config.level_log != nullptr && index < room.config.log_blocks) {
        room.config.level_log[index].guard_events = events;
      }
    }
  }
  if (room.capturing && room.config.clock == ROOM_LOCK_STEP) {
    ++room.owed_ticks;
    if (room.config.advance_on_write) {
      run_owed_ticks_locked(room);
    }
  }
}

} // namespace

RoomConfig room_defaults() {
  RoomConfig config;
  config.model = room_model_defaults();
  config.clock = ROOM_LOCK_STEP;
  config.advance_on_write = true;
  config.level_log = nullptr;
  config.mic_log = nullptr;
  config.speaker_log = nullptr;
  config.log_blocks = 0;
  config.playback_drift_ppm = 0.0;
  return config;
}

const char* room_configure(const RoomConfig* config) {
  const char* problem = room_model_check(&config->model);
  if (problem != nullptr) {
    return problem;
  }
  if (!(std::fabs(config->playback_drift_ppm) <= 100000.0)) {
    return "the playback drift must be within 100000 ppm either way";
  }
  Room& room = room_instance;
  std::lock_guard<std::mutex> guard(room.lock);
  if (room.capture_stream != nullptr || room.playback_stream != nullptr) {
    return "the room's devices are open";
  }
  room.config = *config;
  room_model_init(&room.model, &config->model);
  guard_detector_init(&room.guard);
  room.capturing = false;
  room.stopping = false;
  room.owed_ticks = 0;
  room.drift_blocks = 0.0;
  room.counters = RoomCounters{};
  room_configured = true;
  wave_use_backend(&WAVE_BACKEND_ROOM);
  return nullptr;
}

bool room_advance() {
  Room& room = the_room();
  std::lock_guard<std::mutex> guard(room.lock);
  if (room.config.clock != ROOM_LOCK_STEP || !room.capturing || room.owed_ticks == 0) {
    return false;
  }
  --room.owed_ticks;
  tick_locked(room);
  return true;
}

RoomCounters room_counters() {
  Room& room = the_room();
  std::lock_guard<std::mutex> guard(room.lock);
  return room.counters;
}

extern const WaveBackend WAVE_BACKEND_ROOM = {
    .name = "room",
    .driver = WAVE_DRIVEN_BY_BACKEND,
    .open = room_open,
    .start = room_start,
    .stop = room_stop,
    .read = room_read,
    .write = room_write,
    .close = room_close,
    .latency = nullptr, // block b is heard in capture block b + 40 by construction
    .queued = room_queued,
    .measures_zero_capture_delay = false,
};
