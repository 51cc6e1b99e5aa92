// The PipeWire backend of the wave-device core (libpipewire-0.3). See
// wave_pipewire.h for what it does with the device, and
// platform/wave/wave_core.h for the calls.
//
// Four threads touch a device:
// - the program's thread opens and closes it (under the thread loop's lock);
// - the pw_thread_loop's thread runs the stream's events (state changes);
// - PipeWire's real-time data thread calls process (PW_STREAM_FLAG_RT_PROCESS);
// - the core's device thread calls start, stop, read, write and latency.
//
// The audio moves through a single-producer, single-consumer ring (capture:
// the data thread produces, the device thread consumes; playback the other
// way round): two monotonically increasing frame counters, each written by one
// side only (release) and read by the other (acquire), over a fixed array in
// the device, allocated at open. Neither side allocates, locks or prints.
//
// The device thread waits for the ring on an eventfd: process writes 1 to it
// after every cycle (one non-blocking write(2), which neither locks nor
// allocates and cannot block: the counter would need 2^64 cycles to fill), and
// the device thread polls it with the time left of WAVE_WAIT_MS. An eventfd's
// count is level-triggered, so a cycle that ends between the device thread's
// look at the ring and its poll still wakes it: no wake-up is lost. The
// thread loop's own signal (pw_thread_loop_signal) was not used: its condition
// wants the loop's lock held by the waiter, which would put a lock between the
// device thread and PipeWire's event thread on every period, and the data
// thread does not hold that lock, so a signal from it could be missed.
//
// PipeWire's time report (pw_time) is taken in process, together with the
// ring counter it belongs to, and published to the device thread by a
// sequence lock of atomics (the writer never waits; the reader retries).
#include "platform/pipewire/wave_pipewire.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>

namespace {

constexpr uint32_t RING_MASK = WAVE_PIPEWIRE_RING_FRAMES - 1;
static_assert((WAVE_PIPEWIRE_RING_FRAMES & RING_MASK) == 0, "the ring is a power of two");
static_assert(WAVE_PIPEWIRE_CAPTURE_FRAMES <= WAVE_PIPEWIRE_RING_FRAMES, "capture fits");

struct PipeWireDevice {
  WaveStream* stream;
  bool capture;
  unsigned channels;
  uint32_t limit; // the ring's usable frames
  pw_thread_loop* loop;
  pw_context* context;
  pw_core* core;
  pw_stream* pw;
  spa_hook listener;
  spa_hook core_listener; // the connection's errors (the server gone)
  bool core_listened;
  int wake; // eventfd: a cycle ended, or the stream failed

  // The ring: frames [read, written) hold audio. `written` belongs to the
  // producer, `read` to the consumer.
  std::atomic<uint64_t> written;
  std::atomic<uint64_t> read;
  // Playback: the consumer (process) drops everything written before this
  // count (a stop); 0 when nothing waits to be dropped.
  std::atomic<uint64_t> drop_before;
  // Playback: process gives audio only while started (after start, before stop).
  std::atomic<bool> started;
  // Counted on the data thread, passed to the core by the device thread.
  std::atomic<uint64_t> xruns;
  uint64_t xruns_counted;

  // The last time report (see publish_time): a sequence lock, odd while written.
  std::atomic<uint32_t> time_seq;
  std::atomic<int64_t> time_now_ns; // pw_time.now; 0 before the first cycle
  std::atomic<uint64_t> time_ring;  // the ring counter the report goes with
  std::atomic<double> time_beyond;  // frames between the ring and the converter

  // The stream's state, set by its event thread.
  std::atomic<int> state; // enum pw_stream_state
  std::atomic<bool> failed;
  char error[128];
  bool reported_lost;

  int16_t ring[WAVE_PIPEWIRE_RING_FRAMES * WAVE_MAX_CHANNELS];
};

int64_t monotonic_ns() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

const char* direction(const PipeWireDevice* device) {
  return device->capture ? "capture" : "playback";
}

void wake_device_thread(PipeWireDevice* device) {
  const uint64_t one = 1;
  const ssize_t put = write(device->wake, &one, sizeof(one));
  (void)put; // can only fail when the count is full, and then it wakes anyway
}

// --- The data thread ----------------------------------------------------------------

// What PipeWire's report says lies between the ring and the converter, in
// frames at 8000 Hz, from the stream's side of the graph:
// - delay: the graph's time from the stream's port to the device (the sink's
//   or source's own latency and every filter between), in graph ticks of
//   pw_time.rate (1/48000 on a desktop), converted to 8000 Hz frames. On the
//   private server's null sink it is 0 both ways;
// - buffered: the samples inside the stream's adapter, its resampler's
//   history. This is the part ALSA's plugin leaves out of snd_pcm_delay. It
//   counts the resampler's input: the stream's rate for playback (8000 Hz
//   frames: 32 at 48 kHz with the default quality), the graph's for capture
//   (172 at 48 kHz, which is 28.7 frames at 8000 Hz), so capture's is converted
//   like the delay. (PipeWire 0.3.65's header says "the stream's rate" for
//   both; taken as 8000 Hz frames, capture's puts the loop 143.3 frames short,
//   16.7 past a multiple of 160, in every start measured.)
// - queued: the frames in buffers handed over but not yet processed (playback:
//   pw_buffer.size, set to frames below; capture: every buffer is dequeued in
//   the cycle it arrives, so it is normally 0).
// Capture counts them toward the frames already at the converter and not yet
// in the ring, playback toward the frames out of the ring and not yet played.
double frames_beyond_ring(const pw_time& time, bool capture) {
  double graph_to_stream = 0.0;
  if (time.rate.denom != 0) {
    graph_to_stream = static_cast<double>(WAVE_RATE) * time.rate.num / time.rate.denom;
  }
  const double delay = static_cast<double>(time.delay) * graph_to_stream;
  const double buffered = capture ? static_cast<double>(time.buffered) * graph_to_stream
                                  : static_cast<double>(time.buffered);
  return delay + buffered + static_cast<double>(time.queued);
}

// Publishes the report of this cycle with the ring counter it belongs to.
void publish_time(PipeWireDevice* device, uint64_t ring_count) {
  pw_time time{};
  if (pw_stream_get_time_n(device->pw, &time, sizeof(time)) < 0 || time.now == 0) {
    return;
  }
  // Sequentially consistent throughout (no fences, which ThreadSanitizer
  // cannot follow): a reader that sees any field of this update sees the odd
  // count or the next one.
  const uint32_t seq = device->time_seq.load();
  device->time_seq.store(seq + 1);
  device->time_now_ns.store(time.now);
  device->time_ring.store(ring_count);
  device->time_beyond.store(frames_beyond_ring(time, device->capture));
  device->time_seq.store(seq + 2);
}

void process_capture(PipeWireDevice* device) {
  const uint32_t frame_bytes = 2 * device->channels;
  pw_buffer* buffer = nullptr;
  while ((buffer = pw_stream_dequeue_buffer(device->pw)) != nullptr) {
    spa_data* data = &buffer->buffer->datas[0];
    if (data->data != nullptr && data->chunk != nullptr) {
      const uint32_t offset = std::min(data->chunk->offset, data->maxsize);
      const uint32_t bytes = std::min(data->chunk->size, data->maxsize - offset);
      const int16_t* samples =
          reinterpret_cast<const int16_t*>(static_cast<const uint8_t*>(data->data) + offset);
      uint64_t written = device->written.load(std::memory_order_relaxed);
      const uint64_t read = device->read.load(std::memory_order_acquire);
      const uint32_t frames = bytes / frame_bytes;
      const uint32_t room = device->limit - static_cast<uint32_t>(written - read);
      const uint32_t take = std::min(frames, room);
      for (uint32_t i = 0; i < take; ++i) {
        const uint32_t slot = static_cast<uint32_t>(written + i) & RING_MASK;
        std::memcpy(&device->ring[slot * device->channels], &samples[i * device->channels],
                    frame_bytes);
      }
      written += take;
      device->written.store(written, std::memory_order_release);
      if (take < frames) {
        device->xruns.fetch_add(1, std::memory_order_relaxed);
      }
    }
    pw_stream_queue_buffer(device->pw, buffer);
  }
  publish_time(device, device->written.load(std::memory_order_relaxed));
}

void process_playback(PipeWireDevice* device) {
  pw_buffer* buffer = pw_stream_dequeue_buffer(device->pw);
  if (buffer == nullptr) {
    return;
  }
  uint64_t read = device->read.load(std::memory_order_relaxed);
  const uint64_t drop = device->drop_before.exchange(0, std::memory_order_acquire);
  if (drop > read) {
    read = drop;
  }
  // The first frame of the buffer queued now is frame `read` of the ring, which
  // is what the report of this cycle is about.
  publish_time(device, read);
  spa_data* data = &buffer->buffer->datas[0];
  const uint32_t frame_bytes = 2 * device->channels;
  if (data->data == nullptr || data->chunk == nullptr) {
    pw_stream_queue_buffer(device->pw, buffer);
    return;
  }
  uint32_t wanted = data->maxsize / frame_bytes;
  if (buffer->requested != 0 && buffer->requested < wanted) {
    wanted = static_cast<uint32_t>(buffer->requested);
  }
  int16_t* samples = static_cast<int16_t*>(data->data);
  uint32_t take = 0;
  if (device->started.load(std::memory_order_acquire)) {
    const uint64_t written = device->written.load(std::memory_order_acquire);
    take = std::min(wanted, static_cast<uint32_t>(written - read));
    for (uint32_t i = 0; i < take; ++i) {
      const uint32_t slot = static_cast<uint32_t>(read + i) & RING_MASK;
      std::memcpy(&samples[i * device->channels], &device->ring[slot * device->channels],
                  frame_bytes);
    }
    // Short after it was fed: the program did not keep up.
    if (take < wanted && written > 0) {
      device->xruns.fetch_add(1, std::memory_order_relaxed);
    }
  }
  std::memset(&samples[take * device->channels], 0, (wanted - take) * frame_bytes);
  device->read.store(read + take, std::memory_order_release);
  data->chunk->offset = 0;
  data->chunk->stride = static_cast<int32_t>(frame_bytes);
  data->chunk->size = wanted * frame_bytes;
  buffer->size = wanted; // pw_time.queued counts frames
  pw_stream_queue_buffer(device->pw, buffer);
}

void on_process(void* data) {
  PipeWireDevice* device = static_cast<PipeWireDevice*>(data);
  if (device->capture) {
    process_capture(device);
  } else {
    process_playback(device);
  }
  wake_device_thread(device);
}

// --- The event thread ----------------------------------------------------------------

void on_state_changed(void* data, pw_stream_state, pw_stream_state state, const char* error) {
  PipeWireDevice* device = static_cast<PipeWireDevice*>(data);
  if (state == PW_STREAM_STATE_ERROR && !device->failed.load(std::memory_order_relaxed)) {
    std::snprintf(device->error, sizeof(device->error), "%s",
                  error != nullptr ? error : "the stream failed");
    device->failed.store(true, std::memory_order_release);
  }
  device->state.store(state, std::memory_order_release);
  pw_thread_loop_signal(device->loop, false); // open waits for the stream under the lock
  wake_device_thread(device);
}

// The connection itself failed (the server went away: EPIPE): the stream
// says nothing then, so the device is lost from here.
void on_core_error(void* data, uint32_t id, int, int res, const char* message) {
  PipeWireDevice* device = static_cast<PipeWireDevice*>(data);
  if (id != PW_ID_CORE || device->failed.load(std::memory_order_relaxed)) {
    return;
  }
  std::snprintf(device->error, sizeof(device->error), "%s",
                res == -EPIPE ? "the connection to the server was lost"
                              : (message != nullptr ? message : std::strerror(-res)));
  device->failed.store(true, std::memory_order_release);
  pw_thread_loop_signal(device->loop, false);
  wake_device_thread(device);
}

const pw_core_events CORE_EVENTS = [] {
  pw_core_events events{};
  events.version = PW_VERSION_CORE_EVENTS;
  events.error = on_core_error;
  return events;
}();

const pw_stream_events STREAM_EVENTS = [] {
  pw_stream_events events{};
  events.version = PW_VERSION_STREAM_EVENTS;
  events.state_changed = on_state_changed;
  events.process = on_process;
  return events;
}();

// --- The device thread -------------------------------------------------------------------

// The device is gone for good: said once, and the core stops calling.
long lost(PipeWireDevice* device) {
  if (!device->reported_lost) {
    device->reported_lost = true;
    wave_stream_report(device->stream, "%s device '%s' is lost: PipeWire: %s; it %s no more",
                       direction(device), wave_stream_device_name(device->stream), device->error,
                       device->capture ? "delivers" : "accepts");
  }
  return -1;
}

// Passes the data thread's xruns to the core's counter.
void count_xruns(PipeWireDevice* device) {
  const uint64_t xruns = device->xruns.load(std::memory_order_relaxed);
  while (device->xruns_counted < xruns) {
    wave_stream_count_xrun(device->stream);
    ++device->xruns_counted;
  }
}

// Waits until `ready` holds, at most WAVE_WAIT_MS: 1 ready, 0 not yet, -1 lost.
template <typename Ready> long wait_for_ring(PipeWireDevice* device, Ready ready) {
  const int64_t deadline = monotonic_ns() + int64_t{WAVE_WAIT_MS} * 1000000;
  for (;;) {
    if (device->failed.load(std::memory_order_acquire)) {
      return lost(device);
    }
    count_xruns(device);
    if (ready()) {
      return 1;
    }
    const int64_t left_ms = (deadline - monotonic_ns() + 999999) / 1000000;
    if (left_ms <= 0) {
      return 0;
    }
    pollfd wake{device->wake, POLLIN, 0};
    if (poll(&wake, 1, static_cast<int>(left_ms)) > 0) {
      uint64_t count = 0;
      const ssize_t got = ::read(device->wake, &count, sizeof(count));
      (void)got; // non-blocking: nothing to read is fine
    }
  }
}

// --- The backend table's entries ---------------------------------------------------------

// Builds the stream's one format: S16LE, 8000 Hz, mono or stereo.
const spa_pod* stream_format(spa_pod_builder* builder, unsigned channels) {
  spa_audio_info_raw info{};
  info.format = SPA_AUDIO_FORMAT_S16_LE;
  info.rate = WAVE_RATE;
  info.channels = channels;
  if (channels == 1) {
    info.position[0] = SPA_AUDIO_CHANNEL_MONO;
  } else {
    info.position[0] = SPA_AUDIO_CHANNEL_FL;
    info.position[1] = SPA_AUDIO_CHANNEL_FR;
  }
  return spa_format_audio_raw_build(builder, SPA_PARAM_EnumFormat, &info);
}

void release(PipeWireDevice* device) {
  if (device->loop != nullptr) {
    pw_thread_loop_stop(device->loop);
  }
  if (device->pw != nullptr) {
    spa_hook_remove(&device->listener);
    pw_stream_destroy(device->pw);
  }
  if (device->core_listened) {
    spa_hook_remove(&device->core_listener);
  }
  if (device->core != nullptr) {
    pw_core_disconnect(device->core);
  }
  if (device->context != nullptr) {
    pw_context_destroy(device->context);
  }
  if (device->loop != nullptr) {
    pw_thread_loop_destroy(device->loop);
  }
  if (device->wake >= 0) {
    ::close(device->wake);
  }
  delete device;
}

// Looking for the node a device name names, in the registry's first listing.
struct NodeSearch {
  const char* name;
  pw_thread_loop* loop;
  int sync; // the core's sync that ends the listing
  bool listed;
  bool found;
};

void on_global(void* data, uint32_t, uint32_t, const char* type, uint32_t, const spa_dict* props) {
  NodeSearch* search = static_cast<NodeSearch*>(data);
  if (props == nullptr || std::strcmp(type, PW_TYPE_INTERFACE_Node) != 0) {
    return;
  }
  const char* name = spa_dict_lookup(props, PW_KEY_NODE_NAME);
  const char* serial = spa_dict_lookup(props, PW_KEY_OBJECT_SERIAL);
  if ((name != nullptr && std::strcmp(name, search->name) == 0) ||
      (serial != nullptr && std::strcmp(serial, search->name) == 0)) {
    search->found = true;
  }
}

void on_core_done(void* data, uint32_t id, int seq) {
  NodeSearch* search = static_cast<NodeSearch*>(data);
  if (id == PW_ID_CORE && seq == search->sync) {
    search->listed = true;
    pw_thread_loop_signal(search->loop, false);
  }
}

// Whether a node of that name (node.name, or its object.serial) exists, the
// loop's lock held: the session manager links a stream whose target is
// missing to the default device instead, which would play to, and hear, a
// device the user did not name without a word. Null, or the reason.
const char* find_node(PipeWireDevice* device, const char* name) {
  static const pw_registry_events registry_events = [] {
    pw_registry_events events{};
    events.version = PW_VERSION_REGISTRY_EVENTS;
    events.global = on_global;
    return events;
  }();
  static const pw_core_events core_events = [] {
    pw_core_events events{};
    events.version = PW_VERSION_CORE_EVENTS;
    events.done = on_core_done;
    return events;
  }();
  NodeSearch search{name, device->loop, 0, false, false};
  pw_registry* registry = pw_core_get_registry(device->core, PW_VERSION_REGISTRY, 0);
  if (registry == nullptr) {
    return "cannot list PipeWire's nodes";
  }
  spa_hook registry_listener{};
  spa_hook core_listener{};
  pw_registry_add_listener(registry, &registry_listener, &registry_events, &search);
  pw_core_add_listener(device->core, &core_listener, &core_events, &search);
  search.sync = pw_core_sync(device->core, PW_ID_CORE, 0);
  const int64_t deadline = monotonic_ns() + int64_t{WAVE_PIPEWIRE_CONNECT_MS} * 1000000;
  while (!search.listed && monotonic_ns() < deadline) {
    pw_thread_loop_timed_wait(device->loop, 1);
  }
  spa_hook_remove(&core_listener);
  spa_hook_remove(&registry_listener);
  pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry));
  if (!search.listed) {
    return "PipeWire did not list its nodes in time";
  }
  if (!search.found) {
    std::snprintf(device->error, sizeof(device->error),
                  "no node named '%s' ('pw-cli ls Node' lists them, as node.name)", name);
    return device->error;
  }
  return nullptr;
}

// Creates and connects the stream (the loop's lock held): null, or the reason.
const char* connect_stream(PipeWireDevice* device, const WaveOpenRequest* request) {
  device->context = pw_context_new(pw_thread_loop_get_loop(device->loop), nullptr, 0);
  if (device->context == nullptr) {
    return "cannot create a PipeWire context";
  }
  device->core = pw_context_connect(device->context, nullptr, 0);
  if (device->core == nullptr) {
    return "cannot connect to the PipeWire server";
  }
  pw_core_add_listener(device->core, &device->core_listener, &CORE_EVENTS, device);
  device->core_listened = true;
  pw_properties* props = pw_properties_new(
      PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, request->capture ? "Capture" : "Playback",
      PW_KEY_MEDIA_ROLE, "Communication", PW_KEY_NODE_NAME,
      request->capture ? "anc-capture" : "anc-playback", PW_KEY_NODE_LATENCY, "200/8000",
      "channelmix.normalize", "true", nullptr);
  if (props == nullptr) {
    return "out of memory";
  }
  const char* name = request->device_name;
  if (name != nullptr && std::strcmp(name, "default") != 0) {
    if (const char* missing = find_node(device, name)) {
      pw_properties_free(props);
      return missing;
    }
    pw_properties_set(props, PW_KEY_TARGET_OBJECT, name);
  }
  device->pw =
      pw_stream_new(device->core, request->capture ? "anc capture" : "anc playback", props);
  if (device->pw == nullptr) {
    return "cannot create a PipeWire stream";
  }
  pw_stream_add_listener(device->pw, &device->listener, &STREAM_EVENTS, device);
  uint8_t storage[1024];
  spa_pod_builder builder{};
  spa_pod_builder_init(&builder, storage, sizeof(storage));
  const spa_pod* params[1] = {stream_format(&builder, device->channels)};
  const auto flags =
      static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_INACTIVE |
                                   PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS);
  if (pw_stream_connect(device->pw, request->capture ? PW_DIRECTION_INPUT : PW_DIRECTION_OUTPUT,
                        PW_ID_ANY, flags, params, 1) < 0) {
    return "cannot connect a PipeWire stream";
  }
  // Connected once the stream is paused (linked, waiting for start).
  const int64_t deadline = monotonic_ns() + int64_t{WAVE_PIPEWIRE_CONNECT_MS} * 1000000;
  for (;;) {
    const int state = device->state.load(std::memory_order_acquire);
    if (device->failed.load(std::memory_order_acquire)) {
      return device->error;
    }
    if (state == PW_STREAM_STATE_PAUSED || state == PW_STREAM_STATE_STREAMING) {
      return nullptr;
    }
    const int64_t left = deadline - monotonic_ns();
    if (left <= 0) {
      return "the stream was not connected in time";
    }
    pw_thread_loop_timed_wait(device->loop, static_cast<int>(left / 1000000000 + 1));
  }
}

MMRESULT pipewire_open(WaveStream* stream, const WaveOpenRequest* request, void** state, char* why,
                       size_t why_size) {
  static std::once_flag initialised;
  std::call_once(initialised, [] { pw_init(nullptr, nullptr); });

  PipeWireDevice* device = new (std::nothrow) PipeWireDevice{};
  if (device == nullptr) {
    std::snprintf(why, why_size, "out of memory");
    return MMSYSERR_NOMEM;
  }
  device->stream = stream;
  device->capture = request->capture;
  device->channels = request->channels;
  device->limit = request->capture ? WAVE_PIPEWIRE_CAPTURE_FRAMES : WAVE_PIPEWIRE_PLAYBACK_FRAMES;
  device->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  device->state.store(PW_STREAM_STATE_UNCONNECTED);
  device->loop =
      pw_thread_loop_new(request->capture ? "anc-pw-capture" : "anc-pw-playback", nullptr);
  if (device->wake < 0 || device->loop == nullptr) {
    std::snprintf(why, why_size, "PipeWire: %s", std::strerror(errno));
    release(device);
    return MMSYSERR_NODRIVER;
  }
  if (pw_thread_loop_start(device->loop) < 0) {
    std::snprintf(why, why_size, "PipeWire: cannot start its thread");
    release(device);
    return MMSYSERR_NODRIVER;
  }
  pw_thread_loop_lock(device->loop);
  const int saved = errno;
  errno = 0;
  const char* failure = connect_stream(device, request);
  if (failure != nullptr) {
    if (errno != 0 && device->core == nullptr) {
      std::snprintf(why, why_size, "PipeWire: %s: %s (is PipeWire running for this user?)", failure,
                    std::strerror(errno));
    } else {
      std::snprintf(why, why_size, "PipeWire: %s", failure);
    }
  }
  errno = saved;
  pw_thread_loop_unlock(device->loop);
  if (failure != nullptr) {
    release(device);
    return MMSYSERR_NODRIVER;
  }
  wave_stream_set_buffering(stream, WAVE_PERIOD_FRAMES, device->limit);
  *state = device;
  return MMSYSERR_NOERROR;
}

void set_active(PipeWireDevice* device, bool active) {
  pw_thread_loop_lock(device->loop);
  pw_stream_set_active(device->pw, active);
  pw_thread_loop_unlock(device->loop);
}

bool pipewire_start(void* state) {
  PipeWireDevice* device = static_cast<PipeWireDevice*>(state);
  if (device->failed.load(std::memory_order_acquire)) {
    lost(device);
    return false;
  }
  if (device->capture) {
    // What was captured before (or since) a stop is not this start's.
    device->read.store(device->written.load(std::memory_order_acquire), std::memory_order_release);
  }
  device->started.store(true, std::memory_order_release);
  set_active(device, true);
  return true;
}

void pipewire_stop(void* state) {
  PipeWireDevice* device = static_cast<PipeWireDevice*>(state);
  device->started.store(false, std::memory_order_release);
  set_active(device, false);
  if (device->capture) {
    device->read.store(device->written.load(std::memory_order_acquire), std::memory_order_release);
  } else {
    // The data thread owns `read`: it drops the frames written so far.
    device->drop_before.store(device->written.load(std::memory_order_relaxed),
                              std::memory_order_release);
  }
}

long pipewire_read(void* state, int16_t* samples, uint32_t frames) {
  PipeWireDevice* device = static_cast<PipeWireDevice*>(state);
  // Waits for the whole period, as the write waits for its room: a quantum
  // shorter than a period (128 frames) would otherwise hand over each cycle's
  // frames as they come, and the core's loop measurement, which wants its
  // figures spread over the periods' time, would never see a steady loop.
  const long ready = wait_for_ring(device, [device, frames] {
    return device->written.load(std::memory_order_acquire) -
               device->read.load(std::memory_order_relaxed) >=
           std::min<uint64_t>(frames, device->limit);
  });
  if (ready <= 0) {
    return ready;
  }
  const uint64_t read = device->read.load(std::memory_order_relaxed);
  const uint64_t written = device->written.load(std::memory_order_acquire);
  const uint32_t take = std::min(frames, static_cast<uint32_t>(written - read));
  for (uint32_t i = 0; i < take; ++i) {
    const uint32_t slot = static_cast<uint32_t>(read + i) & RING_MASK;
    std::memcpy(&samples[i * device->channels], &device->ring[slot * device->channels],
                2 * device->channels);
  }
  device->read.store(read + take, std::memory_order_release);
  return static_cast<long>(take);
}

long pipewire_write(void* state, const int16_t* samples, uint32_t frames) {
  PipeWireDevice* device = static_cast<PipeWireDevice*>(state);
  // Waits for room for the whole period (as ALSA's avail_min of a period), so
  // that a period goes in at one write: a write of the few frames left over
  // from the last cycle would only wake the thread twice a cycle.
  const long ready = wait_for_ring(device, [device, frames] {
    return device->written.load(std::memory_order_relaxed) -
               device->read.load(std::memory_order_acquire) +
               std::min<uint64_t>(frames, device->limit) <=
           device->limit;
  });
  if (ready <= 0) {
    return ready;
  }
  const uint64_t written = device->written.load(std::memory_order_relaxed);
  uint64_t read = device->read.load(std::memory_order_acquire);
  const uint64_t drop = device->drop_before.load(std::memory_order_acquire);
  if (drop > read) {
    read = drop; // frames a stop dropped leave their room
  }
  const uint32_t room = device->limit - static_cast<uint32_t>(written - read);
  const uint32_t put = std::min(frames, room);
  for (uint32_t i = 0; i < put; ++i) {
    const uint32_t slot = static_cast<uint32_t>(written + i) & RING_MASK;
    std::memcpy(&device->ring[slot * device->channels], &samples[i * device->channels],
                2 * device->channels);
  }
  device->written.store(written + put, std::memory_order_release);
  return static_cast<long>(put);
}

void pipewire_close(void* state) {
  PipeWireDevice* device = static_cast<PipeWireDevice*>(state);
  pw_thread_loop_lock(device->loop);
  pw_stream_disconnect(device->pw);
  pw_thread_loop_unlock(device->loop);
  release(device);
}

// The frames between the stream's own position and the converter (see
// wave_core.h), at pw_time.now, the start of the last cycle:
// - capture: the ring's frames not yet read by the core (those produced up to
//   that cycle, less those read by now), plus what PipeWire's report says is
//   on its way from the converter to the ring (frames_beyond_ring: the graph's
//   delay, the resampler's frames, the buffers not yet dequeued);
// - playback: the frames written into the ring and not yet taken by the data
//   thread as of that cycle (all written now, less those taken before it), plus
//   what the report says lies between the ring and the converter.
bool pipewire_latency(void* state, WaveLatency* latency, char* why, size_t why_size) {
  PipeWireDevice* device = static_cast<PipeWireDevice*>(state);
  int64_t now = 0;
  uint64_t ring = 0;
  double beyond = 0.0;
  for (int tries = 0;; ++tries) {
    const uint32_t before = device->time_seq.load();
    now = device->time_now_ns.load();
    ring = device->time_ring.load();
    beyond = device->time_beyond.load();
    if ((before & 1) == 0 && device->time_seq.load() == before) {
      break;
    }
    if (tries == 100) {
      std::snprintf(why, why_size, "PipeWire's time report keeps changing");
      return false;
    }
  }
  if (now == 0) {
    std::snprintf(why, why_size, "PipeWire has not reported the stream's time yet");
    return false;
  }
  const double held = device->capture
                          ? static_cast<double>(ring) -
                                static_cast<double>(device->read.load(std::memory_order_relaxed))
                          : static_cast<double>(device->written.load(std::memory_order_relaxed)) -
                                static_cast<double>(ring);
  // Moved on to the time of this call, as PipeWire's documentation extrapolates
  // its report: the converter has taken (playback) or given (capture) this
  // many frames since the cycle began. Two calls within one cycle then carry
  // their own times, not the cycle's twice.
  const int64_t called = monotonic_ns();
  const double elapsed = static_cast<double>(called - now) * (WAVE_RATE / 1e9);
  const double frames = device->capture ? held + beyond + elapsed : held + beyond - elapsed;
  latency->frames = static_cast<int64_t>(std::llround(frames));
  latency->time_ns = called;
  return true;
}

} // namespace

// A capture delay of 0 is measured here: at 8000 Hz with a 200-frame quantum
// the stream's buffer is the period, dequeued in the cycle it arrives, and
// the report can read 0 start after start.
extern const WaveBackend WAVE_BACKEND_PIPEWIRE = {
    .name = "pipewire",
    .driver = WAVE_DRIVEN_BY_CORE,
    .open = pipewire_open,
    .start = pipewire_start,
    .stop = pipewire_stop,
    .read = pipewire_read,
    .write = pipewire_write,
    .close = pipewire_close,
    .latency = pipewire_latency,
    .queued = nullptr,
    .measures_zero_capture_delay = true,
};
