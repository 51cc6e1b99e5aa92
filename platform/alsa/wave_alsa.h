// The wave-device calls over ALSA: what this layer adds to audio/wave.h, for
// tests only. The program itself never calls anything declared here.
//
// How the layer works
// -------------------
// waveInOpen opens ALSA's default capture device as mono S16_LE at 8000 Hz,
// waveOutOpen the default playback device as stereo S16_LE at 8000 Hz; ALSA's
// plug layer (the "default" route) converts where the hardware needs another
// format or rate. Each open device has one thread of its own, created at open
// and ended at close, and a fixed queue of WAVE_ALSA_QUEUE_CAPACITY headers
// allocated at open. After open, the threads allocate and print nothing.
//
// Capture fills the oldest queued header with what the device delivers, sets
// dwBytesRecorded, and only then stores WHDR_DONE | WHDR_PREPARED into its flags
// (release), so a header that reads done holds its whole block. Headers are
// filled in the order added; nothing is captured before waveInStart, and what
// arrives while no header is queued is dropped. Playback plays written headers
// in the order written, from the first write on; a header that has been handed
// to the device in full gets WHDR_DONE (and keeps WHDR_PREPARED).
//
// Both devices run in periods of WAVE_ALSA_PERIOD_FRAMES (25 ms). The playback
// device buffers WAVE_ALSA_PLAYBACK_PERIODS periods (100 ms) beyond the queued
// headers: a header is done when its last frame has entered that buffer, about
// 100 ms before it is heard. The capture device buffers up to
// WAVE_ALSA_CAPTURE_PERIODS periods (200 ms) against late reading, but hands over
// each period as soon as it is complete (25 ms after its first frame, plus the
// sound server's own latency).
//
// Faults stay inside, since callers need not examine results:
// - A device that cannot be opened, or a format other than PCM 16-bit 8000 Hz
//   mono (capture) / stereo (playback), leaves a null handle. Every call on a
//   null handle does nothing and returns MMSYSERR_INVALHANDLE, so no header
//   ever becomes done.
// - An xrun is recovered (the device is prepared again, and capture restarted)
//   and counted; a suspended device is resumed (or prepared again) and counted.
// - A device that fails for good (vanished, or errors that keep coming) stops
//   delivering: queued headers stay queued and never become done, every call
//   stays harmless, and close still releases everything.
// - A PCM that falls silent is asked for its state, so an overrun, suspend
//   or disconnection that does not wake the wait is still seen.
// - A PCM that should be running but moves nothing for five seconds is
//   stopped and started afresh (a fresh sound server may take two seconds to
//   start its first stream, so the bound is well above that).
//
// Where this differs from the documented wave API
// -----------------------------------------------
// - A failed open stores a null handle rather than leaving the caller's
//   variable as it was, so that a caller that ignores the result still holds a
//   harmless handle.
// - waveInClose and waveOutClose close even while headers are queued, instead
//   of refusing with WAVERR_STILLPLAYING: the thread is stopped, the device is
//   released, and the queued headers are dropped without being touched again
//   (their flags keep WHDR_INQUEUE). A program that stops capture, pauses
//   playback and closes without a reset therefore still releases its devices,
//   and its buffers are never written after close.
// - The queue holds at most WAVE_ALSA_QUEUE_CAPACITY headers; adding or
//   writing one more is refused with MMSYSERR_ERROR (and counted).
// - A header that is queued (WHDR_INQUEUE set, or already in this device's
//   queue) is refused when added or written again, with WAVERR_STILLPLAYING
//   (and counted): it is never queued twice or played torn.
// - waveOutWrite copies the buffer (up to WAVE_ALSA_COPY_BYTES; a longer one
//   is played from the caller's memory) into the queue entry, and the device
//   thread plays the copy. What is heard is the buffer as it was when written,
//   even if the caller fills the same memory again while that header is still
//   queued (as a program does that refills its slots without looking at their
//   flags, once the two devices' clocks have drifted a whole ring apart).
// - waveOutPause discards what the ALSA buffer still holds (at most 100 ms,
//   from headers already done); the queued headers stay queued and unplayed.
//   There is no restart call, so a paused device stays paused until closed.
// - A playback header is done once all of it is in ALSA's buffer, up to
//   100 ms (plus the sound server's latency) before its last frame is heard,
//   rather than once it has been heard: from then on its memory may be reused.
// - Only WAVE_MAPPER and device 0 (the default device) open, and only with
//   CALLBACK_NULL: the caller polls the flags. Other flags give
//   MMSYSERR_INVALPARAM, other devices MMSYSERR_BADDEVICEID.
// - Preparing a header that is already prepared (queued or not) changes
//   nothing and succeeds.
//
// As documented: waveInStop marks a partly filled header done with the bytes
// it holds (with 400-byte headers and 200-frame periods this does not happen
// in practice); unpreparing a queued header is refused with
// WAVERR_STILLPLAYING (and counted); adding or writing an unprepared header is
// refused with WAVERR_UNPREPARED (and counted).
#pragma once

#include <cstdint>

#include "audio/wave.h"

constexpr int WAVE_ALSA_QUEUE_CAPACITY = 64;
constexpr int WAVE_ALSA_COPY_BYTES = 4096;
constexpr int WAVE_ALSA_PERIOD_FRAMES = 200;
constexpr int WAVE_ALSA_PLAYBACK_PERIODS = 4;
constexpr int WAVE_ALSA_CAPTURE_PERIODS = 8;

// A read-only snapshot of one device's counters.
struct WaveAlsaStats {
  bool device_open;        // an ALSA device is open behind the handle
  bool device_lost;        // it failed for good and delivers no more
  uint64_t xruns;          // overruns or underruns recovered
  uint64_t suspends;       // suspends resumed
  uint64_t refusals;       // headers refused: unprepared, queued, queue full
  uint64_t blocks;         // headers completed (captured or played)
  uint64_t frames;         // frames moved to or from the device
  uint64_t dropped_frames; // captured while no header was queued
  uint32_t period_frames;  // as ALSA granted them
  uint32_t buffer_frames;
};

WaveAlsaStats wave_alsa_capture_stats(HWAVEIN device);
WaveAlsaStats wave_alsa_playback_stats(HWAVEOUT device);

// Test hook: the ALSA device names that later opens use, instead of "default".
// A null name restores "default". Call it before opening, from one thread.
void wave_alsa_use_devices_for_testing(const char* capture_name, const char* playback_name);
