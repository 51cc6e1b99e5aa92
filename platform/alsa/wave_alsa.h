// The ALSA backend of the wave-device core (WAVE_BACKEND_ALSA, "alsa"), and
// what it offers the tests. The program itself never calls anything declared
// here; it chooses the backend from the registry (platform/wave/wave_core.h).
//
// How the backend works
// ---------------------
// The capture device is opened as mono S16_LE at 8000 Hz, the playback device
// as stereo S16_LE at 8000 Hz, by their ALSA names ("default" unless the
// program chose others); ALSA's plug layer converts where the hardware needs
// another format or rate. The core runs one thread per device and the header
// rules, queues and counters are the core's.
//
// Both devices run in periods of WAVE_ALSA_PERIOD_FRAMES (25 ms). The playback
// device buffers WAVE_ALSA_PLAYBACK_PERIODS periods (100 ms) beyond the queued
// headers: a header is done when its last frame has entered that buffer, about
// 100 ms before it is heard. The capture device buffers up to
// WAVE_ALSA_CAPTURE_PERIODS periods (200 ms) against late reading, but hands over
// each period as soon as it is complete (25 ms after its first frame, plus the
// sound server's own latency).
//
// The latency it reports is ALSA's delay (snd_pcm_status: the frames between
// the application's pointer and the converter, the sound server's included),
// timed by the status's own monotonic timestamp where the plugin gives one; the
// core uses it to pad the loop to a whole multiple of 160 frames while priming.
// Through PulseAudio's plugin (found in the PCM's setup as ALSA dumps it) it
// reports none: those figures are the server's streams', hundreds of frames off
// the loop heard, and the core says so and leaves the loop as it is.
//
// Faults stay inside, since callers need not examine results:
// - A device that cannot be opened, or set up as above, is refused with
//   MMSYSERR_NODRIVER and one line on standard error with ALSA's reason.
// - An xrun is recovered (the device is prepared again, and capture restarted)
//   and counted; a suspended device is resumed (or prepared again) and counted.
// - A device that fails for good (vanished, or errors that keep coming) stops
//   delivering, with one line on standard error: queued headers stay queued
//   and never become done, every call stays harmless, and close still releases
//   everything.
// - A PCM that falls silent is asked for its state, so an overrun, suspend
//   or disconnection that does not wake the wait is still seen.
// - A PCM that should be running but moves nothing for five seconds is
//   stopped and started afresh (a fresh sound server may take two seconds to
//   start its first stream, so the bound is well above that).
#pragma once

#include <cstdint>

#include "audio/wave.h"
#include "platform/wave/wave_core.h"

constexpr int WAVE_ALSA_QUEUE_CAPACITY = WAVE_QUEUE_CAPACITY;
constexpr int WAVE_ALSA_COPY_BYTES = WAVE_COPY_BYTES;
constexpr int WAVE_ALSA_PERIOD_FRAMES = WAVE_PERIOD_FRAMES;
constexpr int WAVE_ALSA_PLAYBACK_PERIODS = 4;
constexpr int WAVE_ALSA_CAPTURE_PERIODS = 8;

extern const WaveBackend WAVE_BACKEND_ALSA;

// Its note on a device (WaveStats::note) that is PipeWire's ALSA plugin, whose
// latencies leave out PipeWire's resamplers: where PipeWire's graph runs at
// another rate than the stream's, the loop is padded short by their delay.
constexpr char WAVE_ALSA_NOTE_PIPEWIRE_PLUGIN[] = "pipewire-alsa-plugin";

// Where ALSA's default playback device leads (opened and closed again to see).
// Called by wave_backend_for_devices, before any device is open.
enum WaveAlsaDefault {
  WAVE_ALSA_DEFAULT_OTHER,             // anything else, or it cannot be opened
  WAVE_ALSA_DEFAULT_PIPEWIRE_PLUGIN,   // PipeWire's ALSA plugin
  WAVE_ALSA_DEFAULT_PULSE_ON_PIPEWIRE, // PulseAudio's plugin, to PipeWire's PulseAudio server
};
WaveAlsaDefault wave_alsa_default_route();

// The local socket that PulseAudio's clients reach, from their environment:
// PULSE_SERVER's first entry where it is a local one ("unix:PATH" or a path),
// else "native" in PulseAudio's runtime folder (PULSE_RUNTIME_PATH, or
// XDG_RUNTIME_DIR/pulse). False where it is another host, or unknown. Each
// argument may be null (unset).
bool wave_pulse_socket_path(const char* pulse_server, const char* pulse_runtime_path,
                            const char* xdg_runtime_dir, char* path, size_t size);

// Whether the process listening on that socket is PipeWire's (its name,
// from its peer's credentials, begins with "pipewire": the PulseAudio server
// that PipeWire's daemon or its pipewire-pulse runs). False where it cannot
// be told.
bool wave_pulse_server_is_pipewire(const char* socket_path);

// The core's counters of a device opened over ALSA.
using WaveAlsaStats = WaveStats;

inline WaveAlsaStats wave_alsa_capture_stats(HWAVEIN device) {
  return wave_in_stats(device);
}

inline WaveAlsaStats wave_alsa_playback_stats(HWAVEOUT device) {
  return wave_out_stats(device);
}

// For tests: ALSA from now on, with these device names instead of "default"
// (null restores "default"). Call it before opening, from one thread.
inline void wave_alsa_use_devices_for_testing(const char* capture_name, const char* playback_name) {
  wave_use_backend(&WAVE_BACKEND_ALSA);
  wave_use_devices(capture_name, playback_name);
}
