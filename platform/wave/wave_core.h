// The wave-device core: the 13 calls of audio/wave.h, written once, over a
// small table of backends (ALSA, the virtual room, a null device, ...).
//
// What every backend obeys (the core enforces it; tests/wave holds every
// backend in the registry to it):
//
// Handles and opening
// - A call on a null handle does nothing and returns MMSYSERR_INVALHANDLE.
// - waveInOpen / waveOutOpen store a null handle first, so that a caller that
//   ignores the result holds a harmless handle. A null handle pointer gives
//   MMSYSERR_INVALPARAM; a device id other than WAVE_MAPPER or 0 gives
//   MMSYSERR_BADDEVICEID; flags other than CALLBACK_NULL give
//   MMSYSERR_INVALPARAM (the caller polls the flags); a format other than PCM,
//   16 bits, 8000 Hz, mono (capture) or stereo (playback), with its block
//   align and byte rate to match, gives WAVERR_BADFORMAT. A backend that cannot
//   open its device gives its own reason (MMSYSERR_NODRIVER, MMSYSERR_ALLOCATED)
//   and one line on standard error that names the device and why.
//
// Headers
// - A null header, or a size below sizeof(WAVEHDR), gives MMSYSERR_INVALPARAM
//   (counted as a refusal when adding or writing).
// - Prepare sets WHDR_PREPARED; preparing a prepared header, queued or not,
//   changes nothing and succeeds.
// - Add (capture) and write (playback) refuse, count, and leave the header as
//   it was: a header already queued (WHDR_INQUEUE, or in this device's queue)
//   with WAVERR_STILLPLAYING, an unprepared one with WAVERR_UNPREPARED, one
//   more than WAVE_QUEUE_CAPACITY with MMSYSERR_ERROR. An accepted header has
//   WHDR_DONE cleared and WHDR_INQUEUE set; for capture dwBytesRecorded is 0.
// - Unpreparing a queued header is refused with WAVERR_STILLPLAYING (counted);
//   otherwise it clears WHDR_PREPARED.
// - Write copies the buffer (up to WAVE_COPY_BYTES; a longer one is played
//   from the caller's memory) into the queue entry: what is played is the
//   buffer as it was when written, even if the caller refills it meanwhile.
//
// Completion
// - Capture headers are filled in the order added, playback headers played in
//   the order written. A header is handed back by storing exactly
//   WHDR_DONE | WHDR_PREPARED into its flags (release), after its samples and
//   dwBytesRecorded are in place, so a header that reads done holds its block.
// - Capture fills nothing before waveInStart; frames that arrive while no header
//   is queued are dropped and counted. waveInStop hands back a partly filled
//   header with the bytes it holds.
// - Playback plays from the first write. A playback header is done once all of
//   it has been handed to the backend (for ALSA: in its buffer, up to about
//   100 ms before it is heard). waveOutPause stops at once and keeps the queue;
//   there is no restart.
// - waveInClose / waveOutClose close even while headers are queued: the queued
//   headers are dropped without being touched again (they keep WHDR_INQUEUE),
//   and their memory is never used after close.
//
// Threads
// - Every call above may be made from one thread (the program's). A backend
//   driven by the core gets one device thread per open device, and only that
//   thread calls its start, stop, read, write and latency, so a backend needs
//   no lock of its own for its device. A backend with its own clock (the room)
//   calls wave_stream_pump from that clock instead.
// - After open, the core's threads allocate nothing and print nothing. What a
//   device thread has to say (a lost device, a loop that cannot be measured)
//   is queued (up to 8 lines; more are dropped while they wait) and printed on
//   standard error by the program's thread: at its next wave call, or at
//   wave_print_reports. Standard output is never used.
//
// The loop (backends that report their latency; platform/wave/wave_loop.h
// measures it)
// - A program that primes playback before starting capture (as the rings do)
//   hears capture frame k in playback frame k + W0, W0 being the frames written
//   before waveInStart. While playback still plays those primed frames, the
//   core measures the electrical loop (from a frame at the capture converter to
//   its partner at the playback converter) from both devices' latencies and
//   pads playback once with silence, so that the loop is a whole multiple of
//   WAVE_LOOP_MULTIPLE frames: every tone that is a multiple of 50 Hz then
//   sits at 0 degrees in the loop. Each side's figure is taken once it has
//   settled (six periods in a row, spread over their time, within 2 frames).
//   Where it cannot measure in time (a backend without answers, figures that do
//   not settle, a capture delay of exactly 0 period after period, a loop
//   outside what the buffers allow), it says so on standard error and leaves
//   the loop as it is. The figures are the backend's: where a sound server's
//   differ from its converters, the loop is off by that much.
#pragma once

#include <cstddef>
#include <cstdint>

#include "audio/wave.h"
#include "common/anc.h"

constexpr int WAVE_QUEUE_CAPACITY = 64;
constexpr int WAVE_COPY_BYTES = 4096;
// A device period is one of the program's blocks, at the program's rate: the
// only rate the layer opens a device at.
constexpr int WAVE_PERIOD_FRAMES = BLOCK_LENGTH;
constexpr int WAVE_RATE = SAMPLE_RATE;
constexpr int WAVE_MAX_CHANNELS = 2;
// The longest a backend's read or write may block before the core looks at its
// commands again: the bound on how long stop and close wait.
constexpr int WAVE_WAIT_MS = 20;
// 20 ms: every multiple of 50 Hz turns a whole number of times in it.
constexpr int WAVE_LOOP_MULTIPLE = 160;
// A backend's note on a device (WaveStats::note), its terminating 0 included.
constexpr int WAVE_NOTE_BYTES = 32;

// One open device, the core's. Backends see it only through the functions below.
struct WaveStream;

struct WaveOpenRequest {
  bool capture;
  unsigned channels; // 1 capture, 2 playback
  unsigned rate;     // WAVE_RATE
  unsigned period_frames;
  const char* device_name; // "default" unless the program chose another
};

// What a backend can say about its latency: `frames` between the stream's own
// position and the converter (capture: captured but not yet read; playback:
// written but not yet played), as it stood at `time_ns` (CLOCK_MONOTONIC).
struct WaveLatency {
  int64_t frames;
  int64_t time_ns;
};

enum WaveDriver {
  WAVE_DRIVEN_BY_CORE,    // the core runs a device thread that calls read / write
  WAVE_DRIVEN_BY_BACKEND, // the backend's own clock calls wave_stream_pump
};

// A backend: one plain table, one per kind of device. Entries marked optional
// may be null. `state` is what open returned.
struct WaveBackend {
  const char* name; // its name in the registry (wave_find_backend)
  WaveDriver driver;
  // Opens the device (calling thread). MMSYSERR_NOERROR and *state, or a
  // result and a one-line reason in `why` (the core prints it).
  MMRESULT(*open)
  (WaveStream* stream, const WaveOpenRequest* request, void** state, char* why, size_t why_size);
  // Core-driven: called from the device thread before the first read or write
  // (again after a stop). Backend-driven: from the calling thread, by
  // waveInStart (capture) and by waveOutOpen (playback). False: device gone.
  bool (*start)(void* state);
  // After waveInStop / waveOutPause: stop at once, drop what is buffered.
  void (*stop)(void* state);
  // Moves at most one period: the frames moved (> 0), 0 for none yet (after
  // waiting at most WAVE_WAIT_MS), or < 0 when the device is gone for good.
  long (*read)(void* state, int16_t* samples, uint32_t frames);
  long (*write)(void* state, const int16_t* samples, uint32_t frames);
  // Releases the device (calling thread, after the device thread has ended).
  void (*close)(void* state);
  // Optional: the latency now; false when the backend cannot tell, with a
  // reason in `why`. Called from the device thread.
  bool (*latency)(void* state, WaveLatency* latency, char* why, size_t why_size);
  // Optional: told of every add or write and its result, in the calling
  // thread, with no lock of the core held (the room's lock-step clock).
  void (*queued)(void* state, const WAVEHDR* header, MMRESULT result);
  // A capture latency of exactly 0 is one this backend measured: its
  // converter hands a period over as the period ends (PipeWire's own API at
  // 8000 Hz, where the graph's quantum is the period). Unset, a 0 period
  // after period is taken for a plugin that tells none (PulseAudio's clips a
  // monitor's negative latency to 0), and the loop is left as it is.
  bool measures_zero_capture_delay;
};

// --- Choosing the backend (before opening) -------------------------------------

// The backends of this build, in two tables that end with a null entry: the
// device backends (platform/wave/wave_backends.cpp), ALSA and then PipeWire's
// own API where it is built, and the backends with no sound device behind
// them (platform/wave/wave_virtual_backends.cpp), the virtual room and the
// null device.
extern const WaveBackend* const WAVE_DEVICE_BACKENDS[];
extern const WaveBackend* const WAVE_VIRTUAL_BACKENDS[];

// The registry: the backends a program offers by name, the first being the
// default. A program builds it at start, from its thread, before it chooses a
// backend or opens a device: anc registers the device backends, anc-room and
// the tests the virtual ones after them. Until a program registers any, the
// registry is WAVE_DEVICE_BACKENDS.
constexpr int WAVE_MOST_BACKENDS = 8;
// Adds the backends of `backends` (ending with a null entry; they outlive
// every use) after those registered, leaving out one whose name the registry
// has already. False when one did not fit (WAVE_MOST_BACKENDS).
bool wave_register_backends(const WaveBackend* const* backends);
// The registry, ending with a null entry.
const WaveBackend* const* wave_registered_backends();
// The backend of that name in the registry, or in `backends`; null if none.
const WaveBackend* wave_find_backend(const char* name);
const WaveBackend* wave_find_backend_in(const WaveBackend* const* backends, const char* name);
// The backend for these devices (null meaning "default") when the program was
// told none: ALSA, or, where both are the default ones, this build has
// PipeWire's own API and ALSA's default device leads to PipeWire, PipeWire's
// own API, whose latencies let the layer pad the loop right. ALSA's routes to
// PipeWire do not: PipeWire's ALSA plugin leaves out its resamplers (at a
// desktop's 48 kHz the loop would be padded about 59 frames short), and
// PulseAudio's plugin on PipeWire's PulseAudio server tells no latency at all.
// Where it chose PipeWire's own API, *reason (when given) says why, for a
// line on standard error; it is null otherwise.
const WaveBackend* wave_backend_for_devices(const char* capture_name, const char* playback_name,
                                            const char** reason = nullptr);

// The backend and the device names the next opens use (a null backend: the
// registry's first). Call them while no device is open, from the program's
// thread. A null name means "default".
void wave_use_backend(const WaveBackend* backend);
const WaveBackend* wave_current_backend();
void wave_use_devices(const char* capture_name, const char* playback_name);

// --- For backends -----------------------------------------------------------------

// Backend-driven: moves one period between the device's queue and the
// backend's read (capture) or write (playback), in the calling thread. Returns
// the frames that went into (capture) or came out of (playback) headers.
long wave_stream_pump(WaveStream* stream);

// Counted faults the backend recovered from.
void wave_stream_count_xrun(WaveStream* stream);
void wave_stream_count_suspend(WaveStream* stream);
// What the device gave at open, for the counters.
void wave_stream_set_buffering(WaveStream* stream, uint32_t period_frames, uint32_t buffer_frames);
// At open, from the calling thread: the backend's note on the device (see
// WaveStats::note), cut to WAVE_NOTE_BYTES - 1 characters.
void wave_stream_set_note(WaveStream* stream, const char* note);
// A line for standard error, from any thread: queued and printed by the
// program's thread (see Threads above), prefixed with the program's name.
void wave_stream_report(WaveStream* stream, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
// The name the device was opened with.
const char* wave_stream_device_name(const WaveStream* stream);

// The program's thread: prints on standard error what the device threads have
// queued (wave_stream_report). The core's own calls do it too; a program whose
// loop may make none for a while (a lost capture device) calls this between
// passes (anc has the key source call it on every key test). Costs one atomic
// load when nothing waits.
void wave_print_reports();
// What those lines, and the ones of a failed open, start with before ": "
// (a static string, or null for the program's name): "anc-room probe".
void wave_set_message_prefix(const char* text);

// --- Counters --------------------------------------------------------------------

struct WaveStats {
  bool device_open;        // a device is open behind the handle
  bool device_lost;        // it failed for good and delivers no more
  uint64_t xruns;          // overruns or underruns recovered
  uint64_t suspends;       // suspends resumed
  uint64_t refusals;       // headers refused: bad, unprepared, queued, queue full
  uint64_t blocks;         // headers completed (captured or played)
  uint64_t frames;         // frames moved to or from the backend
  uint64_t dropped_frames; // captured while no header was queued
  uint32_t period_frames;  // as the device granted them
  uint32_t buffer_frames;
  // Playback, the loop (see above): measured, the loop delay found before
  // padding (frames), and the silent frames added.
  bool loop_measured;
  double loop_delay_frames;
  int loop_pad_frames;
  // The backend's note on the device, set at open, for a program that tells
  // its user what the figures above depend on: a short word that the backend
  // defines and describes in its own header, or "" where it has none. The
  // core keeps it and never reads it.
  char note[WAVE_NOTE_BYTES];
};

// A snapshot; safe from any thread while the device is open.
WaveStats wave_in_stats(HWAVEIN device);
WaveStats wave_out_stats(HWAVEOUT device);
// The counters of the last playback device closed, kept for tools that report
// on a run once its devices are gone (zero before any was closed). From the
// program's thread.
WaveStats wave_last_playback_stats();
// Whether a playback or a capture device is open now (a tool that plays and
// records through the program's loop can stop at once when one did not open).
// From the program's thread.
bool wave_playback_open();
bool wave_capture_open();
