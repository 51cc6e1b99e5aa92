// The ALSA backend of the wave-device core (libasound). See wave_alsa.h for
// what it does with the device, and platform/wave/wave_core.h for the calls.
//
// The core's device thread is the only caller of everything below except open
// and close, so no ALSA call is ever made on one PCM from two threads. Waits
// last at most WAVE_WAIT_MS, so the core sees its commands (stop, pause,
// close) between them.
#include "platform/alsa/wave_alsa.h"

#include <alsa/asoundlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

namespace {

// Without progress for this long while it should be running, a PCM is taken as
// stuck and started again (a fresh sound server may take two seconds to start
// its first stream, so the bound is well above that).
constexpr int STALL_MS = 5000;
// Errors other than xruns and suspends in a row (with no frame moved between
// them) before a device is taken as gone for good.
constexpr int FAILURES_UNTIL_LOST = 8;
// How long a suspended PCM is given to resume before it is prepared afresh.
constexpr int RESUME_MS = 1000;

struct AlsaDevice {
  WaveStream* stream;
  snd_pcm_t* pcm;
  bool capture;
  unsigned channels;
  bool started;      // capture: snd_pcm_start done since the last prepare
  bool xrun_pending; // an xrun, and no frame moved since
  int failures;
  int idle_ms;
  int resuming_ms; // >= 0 while a suspended PCM is being resumed
  uint32_t buffer_frames;
  bool server_figures; // its delay is PulseAudio's, not the converter's (see alsa_latency)
};

// alsa-lib reports errors on stderr by default; the core says what matters once.
void quiet_alsa_errors(const char*, int, const char*, int, const char*, ...) {}

void pause_ms(int ms) {
  const timespec pause{0, static_cast<long>(ms) * 1000000};
  nanosleep(&pause, nullptr);
}

int64_t monotonic_ns() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

const char* direction(const AlsaDevice* device) {
  return device->capture ? "capture" : "playback";
}

// The device is gone for good: said once, and the core stops calling. A
// capture device delivers no more blocks; a playback device accepts none.
long lost(AlsaDevice* device, int error) {
  wave_stream_report(device->stream, "%s device '%s' is lost: %s; it %s no more", direction(device),
                     wave_stream_device_name(device->stream), snd_strerror(error),
                     device->capture ? "delivers" : "accepts");
  return -1;
}

// Recovers from a failed PCM call: 0 to go on, -1 when the device is gone.
long recover(AlsaDevice* device, int error) {
  snd_pcm_t* pcm = device->pcm;
  if (error == -EPIPE) {
    wave_stream_count_xrun(device->stream);
    // Xruns back to back, with nothing moved between them, count as failures:
    // a device that does nothing else is as good as gone.
    const bool repeated = device->xrun_pending;
    device->xrun_pending = true;
    device->started = false;
    if (snd_pcm_prepare(pcm) == 0 && !repeated) {
      return 0; // a capture PCM is started again before the next read
    }
  } else if (error == -ESTRPIPE) {
    wave_stream_count_suspend(device->stream);
    device->resuming_ms = 0;
    return 0;
  } else if (error == -ENODEV) {
    return lost(device, error);
  } else {
    device->started = false;
    snd_pcm_prepare(pcm);
  }
  device->failures += 1;
  if (device->failures >= FAILURES_UNTIL_LOST) {
    return lost(device, error);
  }
  pause_ms(WAVE_WAIT_MS);
  return 0;
}

// A suspended PCM: one resume attempt per call, for up to RESUME_MS, then
// prepared afresh. 0 to go on (nothing moved), -1 when gone.
long resume(AlsaDevice* device) {
  const int result = snd_pcm_resume(device->pcm);
  if (result == -EAGAIN && device->resuming_ms < RESUME_MS) {
    device->resuming_ms += WAVE_WAIT_MS;
    pause_ms(WAVE_WAIT_MS);
    return 0;
  }
  device->resuming_ms = -1;
  device->started = false;
  if (result == 0 || snd_pcm_prepare(device->pcm) == 0) {
    return 0;
  }
  return recover(device, result);
}

// Waits for the PCM: 1 when it is ready, 0 after a timeout or a recovered
// fault, -1 when the device is gone.
long wait_for_pcm(AlsaDevice* device) {
  const int result = snd_pcm_wait(device->pcm, WAVE_WAIT_MS);
  if (result > 0) {
    return 1;
  }
  if (result < 0) {
    return recover(device, result);
  }
  // A device that has fallen silent may have been suspended, disconnected or
  // overrun without waking the wait: its state tells.
  const snd_pcm_state_t state = snd_pcm_state(device->pcm);
  const int fault = state == SND_PCM_STATE_XRUN           ? -EPIPE
                    : state == SND_PCM_STATE_SUSPENDED    ? -ESTRPIPE
                    : state == SND_PCM_STATE_DISCONNECTED ? -ENODEV
                                                          : 0;
  if (fault != 0) {
    return recover(device, fault);
  }
  device->idle_ms += WAVE_WAIT_MS;
  if (device->idle_ms >= STALL_MS) {
    // Nothing has moved for a long while although it should have: start afresh.
    device->idle_ms = 0;
    snd_pcm_drop(device->pcm);
    device->started = false;
    snd_pcm_prepare(device->pcm);
  }
  return 0;
}

// The result of a transfer: frames moved, 0 for none (handled), -1 gone.
long transferred(AlsaDevice* device, snd_pcm_sframes_t result) {
  if (result == -EAGAIN || result == 0) {
    return 0;
  }
  if (result < 0) {
    return recover(device, static_cast<int>(result));
  }
  device->failures = 0;
  device->xrun_pending = false;
  device->idle_ms = 0;
  return static_cast<long>(result);
}

// Before each transfer: a PCM that is suspended, or a capture PCM that is only
// prepared (first start, after a stop or an xrun), is brought back to running.
long ready_to_move(AlsaDevice* device) {
  if (device->resuming_ms >= 0) {
    return resume(device);
  }
  if (device->capture && !device->started) {
    if (snd_pcm_state(device->pcm) != SND_PCM_STATE_PREPARED) {
      const int result = snd_pcm_prepare(device->pcm);
      if (result < 0) {
        return recover(device, result);
      }
    }
    const int result = snd_pcm_start(device->pcm);
    if (result < 0) {
      return recover(device, result);
    }
    device->started = true;
  }
  return wait_for_pcm(device);
}

// Opens and sets up the PCM: S16_LE, `channels`, exactly 8000 Hz (resampled by
// the plug layer where needed), 200-frame periods, non-blocking. Null, with
// the reason in `why`, when it cannot.
// ALSA's own messages on standard error kept out, for the layer's one line
// (before the first open of any device, the default's look included).
void quiet_alsa() {
  static std::once_flag quiet;
  std::call_once(quiet, [] { snd_lib_error_set_handler(quiet_alsa_errors); });
}

snd_pcm_t* open_pcm(const char* name, bool capture, unsigned int channels, unsigned int periods,
                    uint32_t* period_frames, uint32_t* buffer_frames, char* why, size_t why_size) {
  quiet_alsa();

  snd_pcm_t* pcm = nullptr;
  int result = snd_pcm_open(&pcm, name, capture ? SND_PCM_STREAM_CAPTURE : SND_PCM_STREAM_PLAYBACK,
                            SND_PCM_NONBLOCK);
  if (result < 0) {
    // A sound server's plugin that cannot reach its server fails the open as a
    // missing device does (PulseAudio's with ENOENT, PipeWire's with
    // EHOSTDOWN or ECONNREFUSED): say both, in the user's words.
    const char* hint =
        result == -ENOENT ? capture ? " (no such device, or its sound server is not running; "
                                      "'arecord -L' lists the devices)"
                                    : " (no such device, or its sound server is not running; "
                                      "'aplay -L' lists the devices)"
        : result == -EHOSTDOWN || result == -ECONNREFUSED ? " (its sound server is not answering)"
                                                          : "";
    std::snprintf(why, why_size, "%s%s", snd_strerror(result), hint);
    return nullptr;
  }
  snd_pcm_hw_params_t* hw = nullptr;
  snd_pcm_hw_params_alloca(&hw);
  unsigned int rate = WAVE_RATE;
  snd_pcm_uframes_t period = WAVE_ALSA_PERIOD_FRAMES;
  snd_pcm_uframes_t buffer = static_cast<snd_pcm_uframes_t>(WAVE_ALSA_PERIOD_FRAMES) * periods;
  int dir = 0;
  const char* step = "its hardware parameters";
  if ((result = snd_pcm_hw_params_any(pcm, hw)) >= 0 &&
      (result = snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED)) >= 0 &&
      (step = "16-bit samples",
       result = snd_pcm_hw_params_set_format(pcm, hw, SND_PCM_FORMAT_S16_LE)) >= 0 &&
      (step = capture ? "one channel" : "two channels",
       result = snd_pcm_hw_params_set_channels(pcm, hw, channels)) >= 0 &&
      (step = "8000 Hz", result = snd_pcm_hw_params_set_rate_resample(pcm, hw, 1)) >= 0 &&
      (result = snd_pcm_hw_params_set_rate(pcm, hw, rate, 0)) >= 0 &&
      (step = "25 ms periods",
       result = snd_pcm_hw_params_set_period_size_near(pcm, hw, &period, &dir)) >= 0 &&
      (result = snd_pcm_hw_params_set_buffer_size_near(pcm, hw, &buffer)) >= 0 &&
      (step = "its hardware parameters", result = snd_pcm_hw_params(pcm, hw)) >= 0) {
    snd_pcm_hw_params_get_period_size(hw, &period, &dir);
    snd_pcm_hw_params_get_buffer_size(hw, &buffer);
    snd_pcm_sw_params_t* sw = nullptr;
    snd_pcm_sw_params_alloca(&sw);
    // Playback starts with its first period, so that even one written block is
    // heard (the thread fills the rest of the buffer at once when more are
    // queued); capture is started explicitly.
    const snd_pcm_uframes_t start = capture ? 1 : period;
    step = "its software parameters";
    if ((result = snd_pcm_sw_params_current(pcm, sw)) >= 0 &&
        (result = snd_pcm_sw_params_set_avail_min(pcm, sw, period)) >= 0 &&
        (result = snd_pcm_sw_params_set_start_threshold(pcm, sw, start)) >= 0 &&
        (result = snd_pcm_sw_params_set_stop_threshold(pcm, sw, buffer)) >= 0) {
      // Timestamps on the monotonic clock, where the device gives them.
      snd_pcm_sw_params_set_tstamp_mode(pcm, sw, SND_PCM_TSTAMP_ENABLE);
      snd_pcm_sw_params_set_tstamp_type(pcm, sw, SND_PCM_TSTAMP_TYPE_MONOTONIC);
      result = snd_pcm_sw_params(pcm, sw);
    }
  }
  if (result < 0) {
    std::snprintf(why, why_size, "cannot set %s: %s", step, snd_strerror(result));
    snd_pcm_close(pcm);
    return nullptr;
  }
  *period_frames = static_cast<uint32_t>(period);
  *buffer_frames = static_cast<uint32_t>(buffer);
  return pcm;
}

// True when the PCM's setup, as ALSA dumps it (slaves included), names `name`:
// the I/O plugins of PulseAudio and PipeWire name themselves there.
bool dump_names(snd_pcm_t* pcm, const char* name) {
  snd_output_t* out = nullptr;
  if (snd_output_buffer_open(&out) < 0) {
    return false;
  }
  bool found = false;
  if (snd_pcm_dump(pcm, out) >= 0) {
    char* text = nullptr;
    const size_t size = snd_output_buffer_string(out, &text);
    found = text != nullptr && memmem(text, size, name, std::strlen(name)) != nullptr;
  }
  snd_output_close(out);
  return found;
}

// PulseAudio's I/O plugin (the private server, or PipeWire's pulse route).
bool through_pulseaudio(snd_pcm_t* pcm) {
  return dump_names(pcm, "PulseAudio");
}

// --- The backend table's entries ---------------------------------------------------

MMRESULT alsa_open(WaveStream* stream, const WaveOpenRequest* request, void** state, char* why,
                   size_t why_size) {
  uint32_t period = 0;
  uint32_t buffer = 0;
  snd_pcm_t* pcm =
      open_pcm(request->device_name, request->capture, request->channels,
               request->capture ? WAVE_ALSA_CAPTURE_PERIODS : WAVE_ALSA_PLAYBACK_PERIODS, &period,
               &buffer, why, why_size);
  if (pcm == nullptr) {
    return MMSYSERR_NODRIVER;
  }
  AlsaDevice* device = new (std::nothrow)
      AlsaDevice{stream, pcm, request->capture, request->channels,      false, false, 0,
                 0,      -1,  buffer,           through_pulseaudio(pcm)};
  if (device == nullptr) {
    snd_pcm_close(pcm);
    std::snprintf(why, why_size, "out of memory");
    return MMSYSERR_NOMEM;
  }
  wave_stream_set_buffering(stream, period, buffer);
  if (dump_names(pcm, "PipeWire")) {
    wave_stream_set_note(stream, WAVE_ALSA_NOTE_PIPEWIRE_PLUGIN);
  }
  *state = device;
  return MMSYSERR_NOERROR;
}

bool alsa_start(void* state) {
  AlsaDevice* device = static_cast<AlsaDevice*>(state);
  device->started = false;
  device->idle_ms = 0;
  if (snd_pcm_state(device->pcm) != SND_PCM_STATE_PREPARED) {
    const int result = snd_pcm_prepare(device->pcm);
    if (result < 0 && recover(device, result) < 0) {
      return false;
    }
  }
  return true;
}

void alsa_stop(void* state) {
  AlsaDevice* device = static_cast<AlsaDevice*>(state);
  snd_pcm_drop(device->pcm); // stop at once, dropping what is buffered
  device->started = false;
}

long alsa_read(void* state, int16_t* samples, uint32_t frames) {
  AlsaDevice* device = static_cast<AlsaDevice*>(state);
  const long ready = ready_to_move(device);
  if (ready <= 0) {
    return ready;
  }
  return transferred(device, snd_pcm_readi(device->pcm, samples, frames));
}

long alsa_write(void* state, const int16_t* samples, uint32_t frames) {
  AlsaDevice* device = static_cast<AlsaDevice*>(state);
  const long ready = ready_to_move(device);
  if (ready <= 0) {
    return ready;
  }
  return transferred(device, snd_pcm_writei(device->pcm, samples, frames));
}

void alsa_close(void* state) {
  AlsaDevice* device = static_cast<AlsaDevice*>(state);
  snd_pcm_drop(device->pcm);
  snd_pcm_close(device->pcm);
  delete device;
}

// What ALSA reports: the delay (frames between the application's pointer and
// the converter, the sound server's latency included), with the status's own
// timestamp where the plugin gives one on the monotonic clock, else the
// middle of the call.
bool alsa_latency(void* state, WaveLatency* latency, char* why, size_t why_size) {
  AlsaDevice* device = static_cast<AlsaDevice*>(state);
  // PulseAudio's plugin reports its server's stream latencies, not the
  // converters': on the private server at 8 kHz (a null sink, its monitor the
  // source) they give a loop of about the primed frames (8000.8, 8025) where
  // hundreds fewer are heard, off by an amount that changes from start to
  // start, so padding by them turns a loop of whole periods into one at any
  // phase. They are not used.
  if (device->server_figures) {
    std::snprintf(why, why_size,
                  "PulseAudio's plugin reports the server's latencies, not the device's (on "
                  "PipeWire's PulseAudio server, --backend pipewire measures them)");
    return false;
  }
  // PipeWire's plugin counts the frames its adapter's resampler holds as
  // played (playback) or not yet taken (capture): where the graph runs at
  // another rate than the stream's, both delays are short by the resamplers'
  // (about 59 frames together at 48 kHz with the server's default quality, 16
  // at its lowest), and nothing ALSA reports tells how much.
  // tests/alsa/latency_log.cpp measures it against the loop heard.
  snd_pcm_status_t* status = nullptr;
  snd_pcm_status_alloca(&status);
  const int64_t before = monotonic_ns();
  const int result = snd_pcm_status(device->pcm, status);
  const int64_t after = monotonic_ns();
  if (result < 0) {
    std::snprintf(why, why_size, "%s", snd_strerror(result));
    return false;
  }
  const snd_pcm_state_t pcm_state = snd_pcm_status_get_state(status);
  if (pcm_state != SND_PCM_STATE_RUNNING) {
    std::snprintf(why, why_size, "the device is not running (%s)", snd_pcm_state_name(pcm_state));
    return false;
  }
  // A delay a period or more below what ALSA's own buffer still holds
  // (playback) or has ready (capture) is not this stream's: a plugin that
  // cannot tell says 0. (A little below is the plugin's pointer moving in
  // chunks.)
  const snd_pcm_sframes_t delay = snd_pcm_status_get_delay(status);
  const snd_pcm_uframes_t avail = snd_pcm_status_get_avail(status);
  const snd_pcm_sframes_t held = device->capture
                                     ? static_cast<snd_pcm_sframes_t>(avail)
                                     : static_cast<snd_pcm_sframes_t>(device->buffer_frames) -
                                           static_cast<snd_pcm_sframes_t>(avail);
  if (delay + static_cast<snd_pcm_sframes_t>(WAVE_ALSA_PERIOD_FRAMES) <= held) {
    std::snprintf(why, why_size, "ALSA reports a delay of %ld frames with %ld in its own buffer",
                  static_cast<long>(delay), static_cast<long>(held));
    return false;
  }
  snd_htimestamp_t stamp{};
  snd_pcm_status_get_htstamp(status, &stamp);
  const int64_t stamped = static_cast<int64_t>(stamp.tv_sec) * 1000000000 + stamp.tv_nsec;
  // A stamp on another clock (or none) is far from the call's own time.
  const bool usable = stamped > before - 1000000000 && stamped <= after;
  latency->frames = static_cast<int64_t>(delay);
  latency->time_ns = usable ? stamped : before + (after - before) / 2;
  return true;
}

} // namespace

bool wave_pulse_socket_path(const char* pulse_server, const char* pulse_runtime_path,
                            const char* xdg_runtime_dir, char* path, size_t size) {
  if (pulse_server != nullptr && pulse_server[0] != '\0') {
    // The first of the listed servers is the one a client tries first.
    const char* first = pulse_server + std::strspn(pulse_server, " ");
    const size_t length = std::strcspn(first, " ");
    const char* local = nullptr;
    if (std::strncmp(first, "unix:", 5) == 0) {
      local = first + 5;
    } else if (first[0] == '/') {
      local = first;
    }
    if (local == nullptr || local[0] != '/') {
      return false; // another host (tcp:, {machine}...), or not a path
    }
    const size_t path_length = length - static_cast<size_t>(local - first);
    if (path_length + 1 > size) {
      return false;
    }
    std::memcpy(path, local, path_length);
    path[path_length] = '\0';
    return true;
  }
  int written = -1;
  if (pulse_runtime_path != nullptr && pulse_runtime_path[0] == '/') {
    written = std::snprintf(path, size, "%s/native", pulse_runtime_path);
  } else if (xdg_runtime_dir != nullptr && xdg_runtime_dir[0] == '/') {
    written = std::snprintf(path, size, "%s/pulse/native", xdg_runtime_dir);
  }
  return written > 0 && static_cast<size_t>(written) < size;
}

bool wave_pulse_server_is_pipewire(const char* socket_path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (std::strlen(socket_path) >= sizeof(address.sun_path)) {
    return false;
  }
  std::memcpy(address.sun_path, socket_path, std::strlen(socket_path) + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return false;
  }
  ucred peer{};
  socklen_t peer_size = sizeof(peer);
  const bool connected =
      connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 &&
      getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &peer_size) == 0;
  close(fd);
  if (!connected || peer.pid <= 0) {
    return false; // a peer in another pid namespace shows as 0
  }
  char comm_path[64];
  std::snprintf(comm_path, sizeof(comm_path), "/proc/%d/comm", static_cast<int>(peer.pid));
  FILE* comm = std::fopen(comm_path, "re");
  if (comm == nullptr) {
    return false;
  }
  char name[32] = "";
  const bool read = std::fgets(name, sizeof(name), comm) != nullptr;
  std::fclose(comm);
  return read && std::strncmp(name, "pipewire", 8) == 0;
}

WaveAlsaDefault wave_alsa_default_route() {
  quiet_alsa();
  snd_pcm_t* pcm = nullptr;
  if (snd_pcm_open(&pcm, "default", SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK) < 0) {
    return WAVE_ALSA_DEFAULT_OTHER;
  }
  const bool pipewire_plugin = dump_names(pcm, "PipeWire");
  const bool pulse_plugin = !pipewire_plugin && through_pulseaudio(pcm);
  snd_pcm_close(pcm);
  if (pipewire_plugin) {
    return WAVE_ALSA_DEFAULT_PIPEWIRE_PLUGIN;
  }
  char socket_path[256];
  if (pulse_plugin &&
      wave_pulse_socket_path(std::getenv("PULSE_SERVER"), std::getenv("PULSE_RUNTIME_PATH"),
                             std::getenv("XDG_RUNTIME_DIR"), socket_path, sizeof(socket_path)) &&
      wave_pulse_server_is_pipewire(socket_path)) {
    return WAVE_ALSA_DEFAULT_PULSE_ON_PIPEWIRE;
  }
  return WAVE_ALSA_DEFAULT_OTHER;
}

extern const WaveBackend WAVE_BACKEND_ALSA = {
    .name = "alsa",
    .driver = WAVE_DRIVEN_BY_CORE,
    .open = alsa_open,
    .start = alsa_start,
    .stop = alsa_stop,
    .read = alsa_read,
    .write = alsa_write,
    .close = alsa_close,
    .latency = alsa_latency,
    .queued = nullptr,
    .measures_zero_capture_delay = false, // PulseAudio's plugin tells a monitor's delay as 0
};
