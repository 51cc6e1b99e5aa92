// The wave-device calls over the virtual room. One room: one capture device and
// one playback device at most, sharing one model of the air between them.
//
// Everything the two sides share (the queues, the model, the counters) sits
// behind one mutex. The device thread of the real-time clock takes it once per
// tick; it allocates nothing and prints nothing after waveInStart. The flags of
// queued headers are only touched through wave_flags_load / wave_flags_store,
// since the main loop polls them without the lock.
#include "platform/room/room.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "audio/wave.h"

struct WaveInDevice {
  int unused;
};
struct WaveOutDevice {
  int unused;
};

namespace {

constexpr int QUEUE_CAPACITY = 256;
constexpr auto TICK = std::chrono::microseconds(1000000 * BLOCK_LENGTH / SAMPLE_RATE);

// A fixed ring of queued headers, oldest first.
struct HeaderQueue {
  WAVEHDR* items[QUEUE_CAPACITY];
  int head;
  int size;
};

bool queue_push(HeaderQueue* queue, WAVEHDR* header) {
  if (queue->size == QUEUE_CAPACITY) {
    return false;
  }
  queue->items[(queue->head + queue->size) % QUEUE_CAPACITY] = header;
  ++queue->size;
  return true;
}

WAVEHDR* queue_pop(HeaderQueue* queue) {
  if (queue->size == 0) {
    return nullptr;
  }
  WAVEHDR* header = queue->items[queue->head];
  queue->head = (queue->head + 1) % QUEUE_CAPACITY;
  --queue->size;
  return header;
}

struct Room {
  std::mutex lock;
  std::condition_variable wake; // real time: waveInStop wakes the device thread
  RoomConfig config;
  RoomModel model;
  GuardDetector guard;
  HeaderQueue capture_queue;
  HeaderQueue playback_queue;
  bool capture_open;
  bool playback_open;
  bool capturing;
  bool stopping;
  uint64_t owed_ticks; // lock step
  double drift_blocks; // playback's lead over capture, in blocks not yet acted on
  RoomCounters counters;
  std::thread device_thread;
  WaveInDevice in_device;
  WaveOutDevice out_device;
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

const PlaybackBlock silent_block = {};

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
    if (WAVEHDR* extra = queue_pop(&room.playback_queue)) {
      CaptureBlock unheard;
      RoomBlockLevels levels;
      if (extra->lpData != nullptr && extra->dwBufferLength >= sizeof(PlaybackBlock)) {
        room_model_hear(&room.model, reinterpret_cast<const PlaybackBlock*>(extra->lpData),
                        &unheard, &levels);
      }
      wave_flags_store(extra, WHDR_DONE | WHDR_PREPARED);
      ++room.counters.blocks_heard;
    } else {
      ++room.counters.underruns;
    }
  }
  return true;
}

// One tick of the clock, with the lock held.
void tick_locked(Room& room) {
  const PlaybackBlock* heard = &silent_block;
  const bool plays = drift_locked(room);
  WAVEHDR* played = plays ? queue_pop(&room.playback_queue) : nullptr;
  if (played != nullptr) {
    if (played->lpData != nullptr && played->dwBufferLength >= sizeof(PlaybackBlock)) {
      heard = reinterpret_cast<const PlaybackBlock*>(played->lpData);
    }
    ++room.counters.blocks_heard;
  } else if (plays) {
    ++room.counters.underruns;
  } else if (room.config.clock == ROOM_LOCK_STEP) {
    // The lost block's capture still comes, and the program now waits for the
    // playback slot that this tick did not finish; the next tick, which
    // finishes it, is owed at once, since no write will come to pay for it.
    ++room.owed_ticks;
  }

  CaptureBlock mic;
  RoomBlockLevels levels;
  room_model_hear(&room.model, heard, &mic, &levels);
  if (played != nullptr) {
    wave_flags_store(played, WHDR_DONE | WHDR_PREPARED);
  }
  room.counters.tone_rms = levels.tone_rms;
  room.counters.mic_rms = levels.mic_rms;

  WAVEHDR* capture = queue_pop(&room.capture_queue);
  if (capture == nullptr) {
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
      std::memcpy(room.config.mic_log + index * BLOCK_LENGTH, mic.samples, sizeof(mic.samples));
    }
    if (room.config.speaker_log != nullptr) {
      std::memcpy(room.config.speaker_log + index * BLOCK_LENGTH, heard->frames,
                  sizeof(heard->frames));
    }
  }
  const size_t bytes = std::min<size_t>(capture->dwBufferLength, sizeof(mic.samples));
  if (capture->lpData != nullptr) {
    std::memcpy(capture->lpData, mic.samples, bytes);
  }
  capture->dwBytesRecorded = static_cast<DWORD>(bytes);
  wave_flags_store(capture, WHDR_DONE | WHDR_PREPARED);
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

void flags_set(WAVEHDR* header, DWORD bits) {
  wave_flags_store(header, wave_flags_load(header) | bits);
}

void flags_clear(WAVEHDR* header, DWORD bits) {
  wave_flags_store(header, wave_flags_load(header) & ~bits);
}

bool format_supported(LPCWAVEFORMATEX format, WORD channels) {
  return format != nullptr && format->wFormatTag == WAVE_FORMAT_PCM &&
         format->nChannels == channels && format->nSamplesPerSec == SAMPLE_RATE &&
         format->wBitsPerSample == 16;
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
  if (room.capture_open || room.playback_open) {
    return "the room's devices are open";
  }
  room.config = *config;
  room_model_init(&room.model, &config->model);
  guard_detector_init(&room.guard);
  room.capture_queue = HeaderQueue{};
  room.playback_queue = HeaderQueue{};
  room.capturing = false;
  room.stopping = false;
  room.owed_ticks = 0;
  room.drift_blocks = 0.0;
  room.counters = RoomCounters{};
  room_configured = true;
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

MMRESULT waveInOpen(LPHWAVEIN device, UINT, LPCWAVEFORMATEX format, DWORD_PTR, DWORD_PTR, DWORD) {
  Room& room = the_room();
  if (device == nullptr) {
    return MMSYSERR_INVALPARAM;
  }
  *device = nullptr;
  if (!format_supported(format, 1)) {
    return WAVERR_BADFORMAT;
  }
  std::lock_guard<std::mutex> guard(room.lock);
  room.capture_open = true;
  *device = &room.in_device;
  return MMSYSERR_NOERROR;
}

MMRESULT waveInPrepareHeader(HWAVEIN device, LPWAVEHDR header, UINT) {
  if (device == nullptr || header == nullptr) {
    return MMSYSERR_INVALHANDLE;
  }
  flags_set(header, WHDR_PREPARED);
  return MMSYSERR_NOERROR;
}

MMRESULT waveInAddBuffer(HWAVEIN device, LPWAVEHDR header, UINT) {
  if (device == nullptr || header == nullptr) {
    return MMSYSERR_INVALHANDLE;
  }
  Room& room = the_room();
  std::lock_guard<std::mutex> guard(room.lock);
  if ((wave_flags_load(header) & WHDR_PREPARED) == 0) {
    return WAVERR_UNPREPARED;
  }
  if (!queue_push(&room.capture_queue, header)) {
    return MMSYSERR_ERROR;
  }
  // Queued and not done: the ready test (exactly DONE | PREPARED) reads false.
  wave_flags_store(header, WHDR_PREPARED | WHDR_INQUEUE);
  return MMSYSERR_NOERROR;
}

MMRESULT waveInStart(HWAVEIN device) {
  if (device == nullptr) {
    return MMSYSERR_INVALHANDLE;
  }
  Room& room = the_room();
  std::lock_guard<std::mutex> guard(room.lock);
  if (room.capturing) {
    return MMSYSERR_NOERROR;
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
  return MMSYSERR_NOERROR;
}

MMRESULT waveInStop(HWAVEIN device) {
  if (device == nullptr) {
    return MMSYSERR_INVALHANDLE;
  }
  stop_capture(the_room());
  return MMSYSERR_NOERROR;
}

MMRESULT waveInUnprepareHeader(HWAVEIN device, LPWAVEHDR header, UINT) {
  if (device == nullptr || header == nullptr) {
    return MMSYSERR_INVALHANDLE;
  }
  Room& room = the_room();
  std::lock_guard<std::mutex> guard(room.lock);
  // A header still queued is dropped from the queue: its memory may go away.
  HeaderQueue kept{};
  while (WAVEHDR* queued = queue_pop(&room.capture_queue)) {
    if (queued != header) {
      queue_push(&kept, queued);
    }
  }
  room.capture_queue = kept;
  flags_clear(header, WHDR_PREPARED | WHDR_INQUEUE);
  return MMSYSERR_NOERROR;
}

MMRESULT waveInClose(HWAVEIN device) {
  if (device == nullptr) {
    return MMSYSERR_INVALHANDLE;
  }
  Room& room = the_room();
  stop_capture(room);
  std::lock_guard<std::mutex> guard(room.lock);
  room.capture_open = false;
  room.capture_queue = HeaderQueue{};
  return MMSYSERR_NOERROR;
}

MMRESULT waveOutOpen(LPHWAVEOUT device, UINT, LPCWAVEFORMATEX format, DWORD_PTR, DWORD_PTR, DWORD) {
  Room& room = the_room();
  if (device == nullptr) {
    return MMSYSERR_INVALPARAM;
  }
  *device = nullptr;
  if (!format_supported(format, 2)) {
    return WAVERR_BADFORMAT;
  }
  std::lock_guard<std::mutex> guard(room.lock);
  room.playback_open = true;
  *device = &room.out_device;
  return MMSYSERR_NOERROR;
}

MMRESULT waveOutPrepareHeader(HWAVEOUT device, LPWAVEHDR header, UINT) {
  if (device == nullptr || header == nullptr) {
    return MMSYSERR_INVALHANDLE;
  }
  flags_set(header, WHDR_PREPARED);
  return MMSYSERR_NOERROR;
}

MMRESULT waveOutWrite(HWAVEOUT device, LPWAVEHDR header, UINT) {
  if (device == nullptr || header == nullptr) {
    return MMSYSERR_INVALHANDLE;
  }
  Room& room = the_room();
  std::lock_guard<std::mutex> guard(room.lock);
  if ((wave_flags_load(header) & WHDR_PREPARED) == 0) {
    return WAVERR_UNPREPARED;
  }
  if ((wave_flags_load(header) & WHDR_INQUEUE) != 0) {
    // Written again while still queued (playback has fallen behind): refused,
    // so that no header is ever queued twice. The queued turn plays what the
    // buffer holds when it comes; in lock step that is always a whole block,
    // since ticks run in the writer's thread. The room's clock does not wait
    // for the program: the tick this write owes still runs.
    ++room.counters.refused_writes;
    if (room.capturing && room.config.clock == ROOM_LOCK_STEP) {
      ++room.owed_ticks;
      if (room.config.advance_on_write) {
        run_owed_ticks_locked(room);
      }
    }
    return WAVERR_STILLPLAYING;
  }
  if (!queue_push(&room.playback_queue, header)) {
    return MMSYSERR_ERROR;
  }
  wave_flags_store(header, WHDR_PREPARED | WHDR_INQUEUE);
  if (!room.capturing) {
    return MMSYSERR_NOERROR; // priming: heard once capture runs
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
  if (room.config.clock == ROOM_LOCK_STEP) {
    ++room.owed_ticks;
    if (room.config.advance_on_write) {
      run_owed_ticks_locked(room);
    }
  }
  return MMSYSERR_NOERROR;
}

MMRESULT waveOutPause(HWAVEOUT device) {
  if (device == nullptr) {
    return MMSYSERR_INVALHANDLE;
  }
  // Capture is stopped first by the rings, so nothing more is heard anyway.
  return MMSYSERR_NOERROR;
}

MMRESULT waveOutUnprepareHeader(HWAVEOUT device, LPWAVEHDR header, UINT) {
  if (device == nullptr || header == nullptr) {
    return MMSYSERR_INVALHANDLE;
  }
  Room& room = the_room();
  std::lock_guard<std::mutex> guard(room.lock);
  HeaderQueue kept{};
  while (WAVEHDR* queued = queue_pop(&room.playback_queue)) {
    if (queued != header) {
      queue_push(&kept, queued);
    }
  }
  room.playback_queue = kept;
  flags_clear(header, WHDR_PREPARED | WHDR_INQUEUE);
  return MMSYSERR_NOERROR;
}

MMRESULT waveOutClose(HWAVEOUT device) {
  if (device == nullptr) {
    return MMSYSERR_INVALHANDLE;
  }
  Room& room = the_room();
  std::lock_guard<std::mutex> guard(room.lock);
  room.playback_open = false;
  room.playback_queue = HeaderQueue{};
  return MMSYSERR_NOERROR;
}
