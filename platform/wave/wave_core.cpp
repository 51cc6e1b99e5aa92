// The wave-device core: the 13 calls over a backend table. See wave_core.h for
// the contract.
//
// Each open device is one WaveStream: a fixed queue of headers (with a copy of
// each playback buffer), the counters, and for a core-driven backend the
// device thread that moves audio between the queue and the backend. The
// calling thread only queues, refuses and flags headers under the stream's
// lock; the device thread alone calls the backend between open and close.
#include "platform/wave/wave_core.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

#include "platform/wave/wave_loop.h"

namespace {

// What the core's lines start with (wave_set_message_prefix), or the program's
// name.
std::atomic<const char*> prefix{nullptr};
const char* message_prefix() {
  const char* set = prefix.load(std::memory_order_acquire);
  return set != nullptr ? set : program_invocation_short_name;
}

constexpr DWORD BLOCK_DONE = WHDR_DONE | WHDR_PREPARED;
constexpr int MESSAGE_SLOTS = 8;
constexpr int MESSAGE_BYTES = 320;

} // namespace

struct WaveStream {
  const WaveBackend* backend = nullptr;
  void* state = nullptr;
  bool capture = false;
  DWORD frame_bytes = 0;
  unsigned channels = 0;
  char device_name[128] = {};

  // Shared with the calling thread, under `lock`.
  std::mutex lock;
  std::condition_variable wake;
  WAVEHDR* queue[WAVE_QUEUE_CAPACITY] = {};
  int head = 0;         // the oldest queued header
  int count = 0;        // headers queued
  DWORD done = 0;       // bytes of the oldest header already filled or played
  bool running = false; // capture: started; playback: not paused
  bool closing = false;
  bool lost = false;
  uint64_t accepted_frames = 0;  // playback: frames accepted by waveOutWrite
  uint64_t delivered_frames = 0; // capture: frames put into headers

  // Counters, readable at any time.
  std::atomic<uint64_t> xruns{0};
  std::atomic<uint64_t> suspends{0};
  std::atomic<uint64_t> refusals{0};
  std::atomic<uint64_t> blocks{0};
  std::atomic<uint64_t> frames{0};
  std::atomic<uint64_t> dropped_frames{0};
  std::atomic<uint32_t> period_frames{0};
  std::atomic<uint32_t> buffer_frames{0};

  // The device thread's own (or the backend clock's, for a backend-driven one).
  std::thread thread;
  bool active = false;        // the backend has been started
  uint64_t handed_frames = 0; // playback: frames handed to the backend (pad excluded)
  int16_t scratch[WAVE_PERIOD_FRAMES * WAVE_MAX_CHANNELS] = {};

  // The loop (wave_loop.h). Set by waveInStart under `lock` (playback: armed,
  // w0), then the device thread's own; the playback thread tests `loop_armed`
  // after each write without the lock, so it is atomic.
  std::atomic<bool> loop_armed{false};
  uint64_t loop_w0 = 0;
  WaveLoopSide loop;
  std::atomic<bool> loop_measured{false};
  std::atomic<double> loop_delay{0.0};
  std::atomic<int> loop_pad{0};
  char note[WAVE_NOTE_BYTES] = {}; // set at open, read-only after

  // Playback: each queue entry's copy of its buffer, taken at waveOutWrite.
  // Backends are handed its frames as int16_t samples: aligned for them.
  alignas(int16_t) char copies[WAVE_QUEUE_CAPACITY][WAVE_COPY_BYTES] = {};
};

struct WaveInDevice {
  WaveStream stream;
};

struct WaveOutDevice {
  WaveStream stream;
};

namespace {

// The registry (wave_register_backends), and the backend chosen from it.
const WaveBackend* registry[WAVE_MOST_BACKENDS + 1] = {};
int registered = 0;
const WaveBackend* chosen_backend = nullptr;
char capture_name[128] = "default";
char playback_name[128] = "default";
// The open playback device whose loop a capture start measures, and the open
// capture device (for wave_capture_open).
WaveStream* open_playback = nullptr;
WaveStream* open_capture = nullptr;

// The capture side of the loop's measurement, published to the playback
// thread.
WaveLoopShared loop_capture;

// --- Messages for standard error ----------------------------------------------------

struct MessageSlot {
  std::atomic<int> state{0}; // 0 free, 1 being written, 2 ready to print
  char text[MESSAGE_BYTES] = {};
};
MessageSlot messages[MESSAGE_SLOTS];
std::atomic<int> messages_ready{0};

void post_message(const char* text) {
  for (MessageSlot& slot : messages) {
    int expected = 0;
    if (slot.state.compare_exchange_strong(expected, 1, std::memory_order_acquire)) {
      const int length = std::snprintf(slot.text, sizeof(slot.text), "%s: ", message_prefix());
      const size_t used = length > 0 ? static_cast<size_t>(length) : 0;
      std::snprintf(slot.text + used, sizeof(slot.text) - used, "%.*s\n",
                    static_cast<int>(sizeof(slot.text) - used - 2), text);
      slot.state.store(2, std::memory_order_release);
      messages_ready.fetch_add(1, std::memory_order_release);
      return;
    }
  }
}

// The program's thread: prints what the device threads queued.
void flush_messages() {
  if (messages_ready.load(std::memory_order_acquire) == 0) {
    return;
  }
  for (MessageSlot& slot : messages) {
    if (slot.state.load(std::memory_order_acquire) == 2) {
      std::fputs(slot.text, stderr);
      slot.state.store(0, std::memory_order_release);
      messages_ready.fetch_sub(1, std::memory_order_relaxed);
    }
  }
}

// --- The queue (the caller holds stream->lock) ------------------------------------

bool queue_contains(const WaveStream* stream, const WAVEHDR* header) {
  for (int i = 0; i < stream->count; ++i) {
    if (stream->queue[(stream->head + i) % WAVE_QUEUE_CAPACITY] == header) {
      return true;
    }
  }
  return false;
}

bool header_queued(const WaveStream* stream, const WAVEHDR* header) {
  return (wave_flags_load(header) & WHDR_INQUEUE) != 0 || queue_contains(stream, header);
}

// Hands the oldest header back: its bytes are all in place (capture) or all
// handed to the backend (playback), and the release store publishes them.
void complete_oldest(WaveStream* stream) {
  WAVEHDR* header = stream->queue[stream->head];
  if (stream->capture) {
    header->dwBytesRecorded = stream->done;
  }
  stream->head = (stream->head + 1) % WAVE_QUEUE_CAPACITY;
  stream->count -= 1;
  stream->done = 0;
  stream->blocks.fetch_add(1, std::memory_order_relaxed);
  wave_flags_store(header, BLOCK_DONE);
}

bool header_usable(const WAVEHDR* header, UINT header_size) {
  return header != nullptr && header_size >= sizeof(WAVEHDR);
}

MMRESULT enqueue(WaveStream* stream, WAVEHDR* header, UINT header_size) {
  MMRESULT result = MMSYSERR_NOERROR;
  if (!header_usable(header, header_size)) {
    result = MMSYSERR_INVALPARAM;
  } else {
    std::lock_guard<std::mutex> guard(stream->lock);
    const DWORD flags = wave_flags_load(header);
    if (header_queued(stream, header)) {
      result = WAVERR_STILLPLAYING;
    } else if ((flags & WHDR_PREPARED) == 0) {
      result = WAVERR_UNPREPARED;
    } else if (stream->count == WAVE_QUEUE_CAPACITY) {
      result = MMSYSERR_ERROR;
    } else {
      if (stream->capture) {
        header->dwBytesRecorded = 0;
      }
      wave_flags_store(header, (flags & ~WHDR_DONE) | WHDR_INQUEUE);
      const int entry = (stream->head + stream->count) % WAVE_QUEUE_CAPACITY;
      if (!stream->capture) {
        if (header->dwBufferLength <= WAVE_COPY_BYTES) {
          std::memcpy(stream->copies[entry], header->lpData, header->dwBufferLength);
        }
        stream->accepted_frames += header->dwBufferLength / stream->frame_bytes;
      }
      stream->queue[entry] = header;
      stream->count += 1;
    }
  }
  if (result == MMSYSERR_NOERROR) {
    stream->wake.notify_one();
  } else {
    stream->refusals.fetch_add(1, std::memory_order_relaxed);
  }
  if (stream->backend->queued != nullptr) {
    stream->backend->queued(stream->state, header, result);
  }
  return result;
}

MMRESULT prepare(WaveStream* stream, WAVEHDR* header, UINT header_size) {
  if (!header_usable(header, header_size)) {
    return MMSYSERR_INVALPARAM;
  }
  std::lock_guard<std::mutex> guard(stream->lock);
  wave_flags_store(header, wave_flags_load(header) | WHDR_PREPARED);
  return MMSYSERR_NOERROR;
}

MMRESULT unprepare(WaveStream* stream, WAVEHDR* header, UINT header_size) {
  if (!header_usable(header, header_size)) {
    return MMSYSERR_INVALPARAM;
  }
  std::lock_guard<std::mutex> guard(stream->lock);
  if (header_queued(stream, header)) {
    stream->refusals.fetch_add(1, std::memory_order_relaxed);
    return WAVERR_STILLPLAYING;
  }
  wave_flags_store(header, wave_flags_load(header) & ~WHDR_PREPARED);
  return MMSYSERR_NOERROR;
}

void set_running(WaveStream* stream, bool running) {
  bool changed = false;
  {
    std::lock_guard<std::mutex> guard(stream->lock);
    changed = stream->running != running;
    stream->running = running;
    // A capture header that already holds part of a block is handed back as
    // it stands when capture stops.
    if (stream->capture && !running && stream->count > 0 && stream->done > 0) {
      complete_oldest(stream);
    }
  }
  stream->wake.notify_one();
  if (stream->backend->driver == WAVE_DRIVEN_BY_BACKEND && changed) {
    if (running) {
      stream->active = stream->backend->start(stream->state);
    } else if (stream->active) {
      stream->backend->stop(stream->state);
      stream->active = false;
    }
  }
}

// --- Moving audio -------------------------------------------------------------------

// Capture: puts `got` frames from scratch into the oldest queued headers.
// Returns the frames that went into headers.
long deliver(WaveStream* stream, long got) {
  std::lock_guard<std::mutex> guard(stream->lock);
  stream->frames.fetch_add(static_cast<uint64_t>(got), std::memory_order_relaxed);
  if (!stream->running) {
    stream->dropped_frames.fetch_add(static_cast<uint64_t>(got), std::memory_order_relaxed);
    return 0;
  }
  const char* from = reinterpret_cast<const char*>(stream->scratch);
  DWORD left = static_cast<DWORD>(got) * stream->frame_bytes;
  while (left > 0 && stream->count > 0) {
    WAVEHDR* header = stream->queue[stream->head];
    const DWORD room = header->dwBufferLength - stream->done;
    const DWORD take = room < left ? room : left;
    std::memcpy(header->lpData + stream->done, from, take);
    stream->done += take;
    from += take;
    left -= take;
    if (stream->done >= header->dwBufferLength) {
      complete_oldest(stream);
    }
  }
  const long delivered = got - static_cast<long>(left / stream->frame_bytes);
  stream->delivered_frames += static_cast<uint64_t>(delivered);
  stream->dropped_frames.fetch_add(left / stream->frame_bytes, std::memory_order_relaxed);
  return delivered;
}

// Playback: the oldest header's next frames (at most one period), or false
// when nothing is queued or playback is paused. Completes empty headers.
bool next_playback(WaveStream* stream, const int16_t** data, uint32_t* frames) {
  std::lock_guard<std::mutex> guard(stream->lock);
  while (stream->running && stream->count > 0) {
    WAVEHDR* header = stream->queue[stream->head];
    const DWORD left = header->dwBufferLength - stream->done;
    if (left < stream->frame_bytes) {
      complete_oldest(stream); // nothing (more) in it to play
      continue;
    }
    // The oldest entry and its copy stay where they are until it is handed
    // back: the calling thread only adds behind it, and refuses to unprepare it.
    const char* base =
        header->dwBufferLength <= WAVE_COPY_BYTES ? stream->copies[stream->head] : header->lpData;
    *data = reinterpret_cast<const int16_t*>(base + stream->done);
    const DWORD available = left / stream->frame_bytes;
    *frames = std::min<DWORD>(available, WAVE_PERIOD_FRAMES);
    return true;
  }
  return false;
}

void played(WaveStream* stream, long put) {
  std::lock_guard<std::mutex> guard(stream->lock);
  stream->frames.fetch_add(static_cast<uint64_t>(put), std::memory_order_relaxed);
  stream->handed_frames += static_cast<uint64_t>(put);
  stream->done += static_cast<DWORD>(put) * stream->frame_bytes;
  if (stream->count > 0 &&
      stream->queue[stream->head]->dwBufferLength - stream->done < stream->frame_bytes) {
    complete_oldest(stream);
  }
}

void mark_lost(WaveStream* stream) {
  std::lock_guard<std::mutex> guard(stream->lock);
  stream->lost = true;
}

// --- The loop -----------------------------------------------------------------------

WaveLoopDevice loop_device(const WaveStream* stream) {
  return WaveLoopDevice{stream->backend, stream->state, stream->device_name};
}

// Capture thread, after each delivered period.
void measure_capture(WaveStream* stream) {
  uint64_t delivered = 0;
  {
    std::lock_guard<std::mutex> guard(stream->lock);
    delivered = stream->delivered_frames;
  }
  char said[MESSAGE_BYTES];
  wave_loop_capture_period(&loop_capture, &stream->loop, loop_device(stream), delivered, said,
                           sizeof(said));
  if (said[0] != '\0') {
    wave_stream_report(stream, "%s", said);
  }
}

// Playback thread: writes `pad` silent frames before the next header's frames.
bool write_silence(WaveStream* stream, int pad) {
  static const int16_t silence[WAVE_PERIOD_FRAMES * WAVE_MAX_CHANNELS] = {};
  while (pad > 0) {
    const long put = stream->backend->write(stream->state, silence, static_cast<uint32_t>(pad));
    if (put < 0) {
      return false;
    }
    {
      std::lock_guard<std::mutex> guard(stream->lock);
      if (stream->closing || !stream->running) {
        return true;
      }
    }
    pad -= static_cast<int>(put);
  }
  return true;
}

// Playback thread, after each write while the loop is armed. False when the
// device is gone.
bool measure_playback(WaveStream* stream) {
  if (!stream->loop_armed || stream->loop.finished) {
    return true;
  }
  uint64_t handed = 0;
  uint64_t w0 = 0;
  {
    std::lock_guard<std::mutex> guard(stream->lock);
    handed = stream->handed_frames;
    w0 = stream->loop_w0;
  }
  double delay = 0.0;
  int pad = 0;
  char said[MESSAGE_BYTES];
  const WaveLoopVerdict verdict =
      wave_loop_playback_period(&loop_capture, &stream->loop, loop_device(stream), handed, w0,
                                &delay, &pad, said, sizeof(said));
  if (said[0] != '\0') {
    wave_stream_report(stream, "%s", said);
  }
  if (verdict != WAVE_LOOP_PAD) {
    return true;
  }
  stream->loop_delay.store(delay, std::memory_order_relaxed);
  stream->loop_pad.store(pad, std::memory_order_relaxed);
  stream->loop_measured.store(true, std::memory_order_release);
  return write_silence(stream, pad);
}

// --- The device thread ------------------------------------------------------------

// Waits for a command; returns false when closing. Starts or stops the backend
// as `running` says; true when the backend runs and may move audio.
bool await_work(WaveStream* stream, bool* go) {
  *go = false;
  std::unique_lock<std::mutex> guard(stream->lock);
  if (stream->closing) {
    return false;
  }
  if (!stream->running && stream->active) {
    guard.unlock();
    stream->backend->stop(stream->state);
    stream->active = false;
    return true;
  }
  stream->wake.wait(guard, [stream] {
    return stream->closing || (stream->running && (stream->capture || stream->count > 0));
  });
  if (stream->closing) {
    return false;
  }
  guard.unlock();
  if (!stream->active) {
    if (!stream->backend->start(stream->state)) {
      return false;
    }
    stream->active = true;
  }
  *go = true;
  return true;
}

void capture_thread(WaveStream* stream) {
  bool go = false;
  bool gone = false;
  while (!gone && await_work(stream, &go)) {
    if (!go) {
      continue;
    }
    const long got = stream->backend->read(stream->state, stream->scratch, WAVE_PERIOD_FRAMES);
    if (got < 0) {
      gone = true;
    } else if (got > 0) {
      deliver(stream, got);
      if (stream->backend->latency != nullptr) {
        measure_capture(stream);
      }
    }
  }
  std::lock_guard<std::mutex> guard(stream->lock);
  gone = gone || !stream->closing;
  stream->lost = gone;
}

void playback_thread(WaveStream* stream) {
  bool go = false;
  bool gone = false;
  while (!gone && await_work(stream, &go)) {
    const int16_t* data = nullptr;
    uint32_t frames = 0;
    if (!go || !next_playback(stream, &data, &frames)) {
      continue;
    }
    const long put = stream->backend->write(stream->state, data, frames);
    if (put < 0) {
      gone = true;
    } else if (put > 0) {
      played(stream, put);
      if (stream->backend->latency != nullptr && !measure_playback(stream)) {
        gone = true;
      }
    }
  }
  std::lock_guard<std::mutex> guard(stream->lock);
  gone = gone || !stream->closing;
  stream->lost = gone;
}

// --- Open and close -------------------------------------------------------------------

bool format_supported(const WAVEFORMATEX* format, WORD channels) {
  return format->wFormatTag == WAVE_FORMAT_PCM && format->nChannels == channels &&
         format->nSamplesPerSec == static_cast<DWORD>(WAVE_RATE) && format->wBitsPerSample == 16 &&
         format->nBlockAlign == channels * 2 &&
         format->nAvgBytesPerSec == static_cast<DWORD>(WAVE_RATE) * channels * 2;
}

MMRESULT check_open(UINT device_id, const WAVEFORMATEX* format, DWORD flags, WORD channels) {
  if (device_id != WAVE_MAPPER && device_id != 0) {
    return MMSYSERR_BADDEVICEID;
  }
  if (flags != CALLBACK_NULL) {
    return MMSYSERR_INVALPARAM; // no callbacks: the flags are polled
  }
  if (format == nullptr || !format_supported(format, channels)) {
    return WAVERR_BADFORMAT;
  }
  return MMSYSERR_NOERROR;
}

MMRESULT open_stream(WaveStream* stream, bool capture) {
  const unsigned channels = capture ? 1 : 2;
  stream->backend = wave_current_backend();
  stream->capture = capture;
  stream->channels = channels;
  stream->frame_bytes = channels * 2;
  std::snprintf(stream->device_name, sizeof(stream->device_name), "%s",
                capture ? capture_name : playback_name);
  const WaveOpenRequest request{capture, channels, WAVE_RATE, WAVE_PERIOD_FRAMES,
                                stream->device_name};
  char why[256] = "";
  const MMRESULT result = stream->backend->open(stream, &request, &stream->state, why, sizeof(why));
  if (result != MMSYSERR_NOERROR) {
    // The calling thread, before any device runs: said at once.
    std::fprintf(stderr, "%s: cannot open %s device '%s': %s\n", message_prefix(),
                 capture ? "capture" : "playback", stream->device_name,
                 why[0] != '\0' ? why : "the backend refused");
    return result;
  }
  // Playback plays from the first write; capture waits for its start.
  stream->running = !capture;
  if (stream->backend->driver == WAVE_DRIVEN_BY_CORE) {
    stream->thread = std::thread(capture ? capture_thread : playback_thread, stream);
  } else if (!capture) {
    stream->active = stream->backend->start(stream->state);
  }
  return MMSYSERR_NOERROR;
}

void close_stream(WaveStream* stream) {
  if (stream->backend->driver == WAVE_DRIVEN_BY_CORE) {
    {
      std::lock_guard<std::mutex> guard(stream->lock);
      stream->closing = true;
    }
    stream->wake.notify_one();
    stream->thread.join();
    if (stream->active) {
      stream->backend->stop(stream->state);
    }
  } else {
    {
      std::lock_guard<std::mutex> guard(stream->lock);
      stream->closing = true;
      stream->running = false;
    }
    if (stream->active) {
      stream->backend->stop(stream->state);
    }
  }
  // Queued headers are dropped as they are: nothing touches them after this.
  stream->backend->close(stream->state);
  if (stream == open_playback) {
    open_playback = nullptr;
  }
  if (stream == open_capture) {
    open_capture = nullptr;
  }
  if (stream->capture) {
    wave_loop_disarm(&loop_capture);
  }
  flush_messages();
}

WaveStats stats_of(WaveStream* stream) {
  WaveStats stats{};
  if (stream == nullptr) {
    return stats;
  }
  stats.device_open = true;
  {
    std::lock_guard<std::mutex> guard(stream->lock);
    stats.device_lost = stream->lost;
  }
  stats.xruns = stream->xruns.load(std::memory_order_relaxed);
  stats.suspends = stream->suspends.load(std::memory_order_relaxed);
  stats.refusals = stream->refusals.load(std::memory_order_relaxed);
  stats.blocks = stream->blocks.load(std::memory_order_relaxed);
  stats.frames = stream->frames.load(std::memory_order_relaxed);
  stats.dropped_frames = stream->dropped_frames.load(std::memory_order_relaxed);
  stats.period_frames = stream->period_frames.load(std::memory_order_relaxed);
  stats.buffer_frames = stream->buffer_frames.load(std::memory_order_relaxed);
  stats.loop_measured = stream->loop_measured.load(std::memory_order_acquire);
  stats.loop_delay_frames = stream->loop_delay.load(std::memory_order_relaxed);
  stats.loop_pad_frames = stream->loop_pad.load(std::memory_order_relaxed);
  std::memcpy(stats.note, stream->note, sizeof(stats.note));
  return stats;
}

template <typename Device> MMRESULT open_device(Device** device, bool capture) {
  Device* opened = new (std::nothrow) Device;
  if (opened == nullptr) {
    return MMSYSERR_ERROR;
  }
  const MMRESULT result = open_stream(&opened->stream, capture);
  if (result != MMSYSERR_NOERROR) {
    delete opened;
    return result;
  }
  *device = opened;
  return MMSYSERR_NOERROR;
}

} // namespace

// --- Choosing the backend -------------------------------------------------------------

const WaveBackend* const* wave_registered_backends() {
  return registered > 0 ? registry : WAVE_DEVICE_BACKENDS;
}

bool wave_register_backends(const WaveBackend* const* backends) {
  for (int i = 0; backends[i] != nullptr; ++i) {
    if (wave_find_backend_in(registry, backends[i]->name) != nullptr) {
      continue;
    }
    if (registered == WAVE_MOST_BACKENDS) {
      return false;
    }
    registry[registered] = backends[i];
    registered += 1;
  }
  return true;
}

const WaveBackend* wave_find_backend_in(const WaveBackend* const* backends, const char* name) {
  for (int i = 0; backends[i] != nullptr; ++i) {
    if (std::strcmp(backends[i]->name, name) == 0) {
      return backends[i];
    }
  }
  return nullptr;
}

const WaveBackend* wave_find_backend(const char* name) {
  return wave_find_backend_in(wave_registered_backends(), name);
}

void wave_use_backend(const WaveBackend* backend) {
  chosen_backend = backend;
}

const WaveBackend* wave_current_backend() {
  return chosen_backend != nullptr ? chosen_backend : wave_registered_backends()[0];
}

void wave_use_devices(const char* capture, const char* playback) {
  std::snprintf(capture_name, sizeof(capture_name), "%s", capture != nullptr ? capture : "default");
  std::snprintf(playback_name, sizeof(playback_name), "%s",
                playback != nullptr ? playback : "default");
}

// --- For backends -----------------------------------------------------------------------

long wave_stream_pump(WaveStream* stream) {
  if (stream->capture) {
    const long got = stream->backend->read(stream->state, stream->scratch, WAVE_PERIOD_FRAMES);
    if (got < 0) {
      mark_lost(stream);
    }
    return got > 0 ? deliver(stream, got) : 0;
  }
  const int16_t* data = nullptr;
  uint32_t frames = 0;
  if (!next_playback(stream, &data, &frames)) {
    return 0;
  }
  const long put = stream->backend->write(stream->state, data, frames);
  if (put < 0) {
    mark_lost(stream);
  }
  if (put <= 0) {
    return 0;
  }
  played(stream, put);
  return put;
}

void wave_stream_count_xrun(WaveStream* stream) {
  stream->xruns.fetch_add(1, std::memory_order_relaxed);
}

void wave_stream_count_suspend(WaveStream* stream) {
  stream->suspends.fetch_add(1, std::memory_order_relaxed);
}

void wave_stream_set_note(WaveStream* stream, const char* note) {
  std::snprintf(stream->note, sizeof(stream->note), "%s", note);
}

void wave_stream_set_buffering(WaveStream* stream, uint32_t period, uint32_t buffer) {
  stream->period_frames.store(period, std::memory_order_relaxed);
  stream->buffer_frames.store(buffer, std::memory_order_relaxed);
}

void wave_stream_report(WaveStream*, const char* format, ...) {
  char text[MESSAGE_BYTES];
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(text, sizeof(text), format, arguments);
  va_end(arguments);
  post_message(text);
}

void wave_print_reports() {
  flush_messages();
}

const char* wave_stream_device_name(const WaveStream* stream) {
  return stream->device_name;
}

WaveStats wave_in_stats(HWAVEIN device) {
  return stats_of(device == nullptr ? nullptr : &device->stream);
}

WaveStats wave_out_stats(HWAVEOUT device) {
  return stats_of(device == nullptr ? nullptr : &device->stream);
}

namespace {
WaveStats last_playback{};
} // namespace

void wave_set_message_prefix(const char* text) {
  prefix.store(text, std::memory_order_release);
}

WaveStats wave_last_playback_stats() {
  return last_playback;
}

bool wave_playback_open() {
  return open_playback != nullptr;
}

bool wave_capture_open() {
  return open_capture != nullptr;
}

// --- Capture ------------------------------------------------------------------------------

MMRESULT waveInOpen(LPHWAVEIN device, UINT device_id, LPCWAVEFORMATEX format, DWORD_PTR, DWORD_PTR,
                    DWORD flags) {
  flush_messages();
  if (device == nullptr) {
    return MMSYSERR_INVALPARAM;
  }
  *device = nullptr;
  const MMRESULT checked = check_open(device_id, format, flags, 1);
  if (checked != MMSYSERR_NOERROR) {
    return checked;
  }
  const MMRESULT result = open_device(device, true);
  if (result == MMSYSERR_NOERROR) {
    open_capture = &(*device)->stream;
  }
  return result;
}

MMRESULT waveInPrepareHeader(HWAVEIN device, LPWAVEHDR header, UINT header_size) {
  return device == nullptr ? MMSYSERR_INVALHANDLE : prepare(&device->stream, header, header_size);
}

MMRESULT waveInAddBuffer(HWAVEIN device, LPWAVEHDR header, UINT header_size) {
  flush_messages();
  return device == nullptr ? MMSYSERR_INVALHANDLE : enqueue(&device->stream, header, header_size);
}

MMRESULT waveInStart(HWAVEIN device) {
  flush_messages();
  if (device == nullptr) {
    return MMSYSERR_INVALHANDLE;
  }
  WaveStream* stream = &device->stream;
  // The first start after the playback device was primed: measure the loop
  // where both backends can tell their latency.
  WaveStream* playback = open_playback;
  if (playback != nullptr && stream->backend->latency != nullptr &&
      playback->backend->latency != nullptr && !stream->loop_armed) {
    stream->loop_armed = true;
    std::lock_guard<std::mutex> guard(playback->lock);
    if (!playback->loop_armed && playback->accepted_frames > 0) {
      wave_loop_arm(&loop_capture);
      playback->loop_armed = true;
      playback->loop_w0 = playback->accepted_frames;
    }
  }
  set_running(stream, true);
  return MMSYSERR_NOERROR;
}

MMRESULT waveInStop(HWAVEIN device) {
  flush_messages();
  if (device == nullptr) {
    return MMSYSERR_INVALHANDLE;
  }
  set_running(&device->stream, false);
  return MMSYSERR_NOERROR;
}

MMRESULT waveInUnprepareHeader(HWAVEIN device, LPWAVEHDR header, UINT header_size) {
  return device == nullptr ? MMSYSERR_INVALHANDLE : unprepare(&device->stream, header, header_size);
}

MMRESULT waveInClose(HWAVEIN device) {
  flush_messages();
  if (device == nullptr) {
    return MMSYSERR_INVALHANDLE;
  }
  close_stream(&device->stream);
  delete device;
  return MMSYSERR_NOERROR;
}

// --- Playback -----------------------------------------------------------------------------

MMRESULT waveOutOpen(LPHWAVEOUT device, UINT device_id, LPCWAVEFORMATEX format, DWORD_PTR,
                     DWORD_PTR, DWORD flags) {
  flush_messages();
  if (device == nullptr) {
    return MMSYSERR_INVALPARAM;
  }
  *device = nullptr;
  const MMRESULT checked = check_open(device_id, format, flags, 2);
  if (checked != MMSYSERR_NOERROR) {
    return checked;
  }
  const MMRESULT result = open_device(device, false);
  if (result == MMSYSERR_NOERROR) {
    open_playback = &(*device)->stream;
  }
  return result;
}

MMRESULT waveOutPrepareHeader(HWAVEOUT device, LPWAVEHDR header, UINT header_size) {
  return device == nullptr ? MMSYSERR_INVALHANDLE : prepare(&device->stream, header, header_size);
}

MMRESULT waveOutWrite(HWAVEOUT device, LPWAVEHDR header, UINT header_size) {
  flush_messages();
  return device == nullptr ? MMSYSERR_INVALHANDLE : enqueue(&device->stream, header, header_size);
}

MMRESULT waveOutPause(HWAVEOUT device) {
  flush_messages();
  if (device == nullptr) {
    return MMSYSERR_INVALHANDLE;
  }
  set_running(&device->stream, false);
  return MMSYSERR_NOERROR;
}

MMRESULT waveOutUnprepareHeader(HWAVEOUT device, LPWAVEHDR header, UINT header_size) {
  return device == nullptr ? MMSYSERR_INVALHANDLE : unprepare(&device->stream, header, header_size);
}

MMRESULT waveOutClose(HWAVEOUT device) {
  flush_messages();
  if (device == nullptr) {
    return MMSYSERR_INVALHANDLE;
  }
  last_playback = wave_out_stats(device);
  close_stream(&device->stream);
  delete device;
  return MMSYSERR_NOERROR;
}
