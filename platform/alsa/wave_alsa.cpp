// The wave-device calls over ALSA's libasound. See wave_alsa.h for what the
// layer does and where it differs from the documented wave API.
//
// Each device is one Device record: the PCM, a fixed queue of headers and the
// thread that moves audio between the two. The calling thread only queues,
// refuses and flags headers under the device's lock; the device thread alone
// touches the PCM between open and close, so no ALSA call is ever made on one
// PCM from two threads. The thread waits for the PCM with a short timeout and
// looks at its commands (start, stop, pause, close) between waits, so close
// never waits longer than about one timeout.
#include "platform/alsa/wave_alsa.h"

#include <alsa/asoundlib.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <thread>

namespace {

constexpr unsigned int RATE = 8000;
constexpr WORD CAPTURE_CHANNELS = 1;
constexpr WORD PLAYBACK_CHANNELS = 2;
constexpr DWORD SAMPLE_BYTES = 2;
constexpr DWORD BLOCK_DONE = WHDR_DONE | WHDR_PREPARED;

// The longest a device thread waits for the PCM or for a command before it
// looks at its commands again: the bound on how long close waits for it.
constexpr int WAIT_MS = 20;
// Without progress for this long while it should be running, a PCM is taken as
// stuck and started again.
constexpr int STALL_MS = 5000;
// Errors other than xruns and suspends in a row (with no frame moved between
// them) before a device is taken as gone for good.
constexpr int FAILURES_UNTIL_LOST = 8;
// How long a suspended PCM is given to resume before it is prepared afresh.
constexpr int RESUME_MS = 1000;

std::string& capture_device_name() {
  static std::string name = "default";
  return name;
}

std::string& playback_device_name() {
  static std::string name = "default";
  return name;
}

// alsa-lib reports errors on stderr by default; the program reports nothing.
void quiet_alsa_errors(const char*, int, const char*, int, const char*, ...) {}

} // namespace

struct Device {
  snd_pcm_t* pcm = nullptr;
  bool capture = false;
  DWORD frame_bytes = 0;
  uint32_t period_frames = 0;
  uint32_t buffer_frames = 0;

  // Shared with the calling thread, under `lock`.
  std::mutex lock;
  std::condition_variable wake;
  WAVEHDR* queue[WAVE_ALSA_QUEUE_CAPACITY] = {};
  int head = 0;         // the oldest queued header
  int count = 0;        // headers queued
  DWORD done = 0;       // bytes of the oldest header already filled or played
  bool running = false; // capture: started; playback: not paused
  bool closing = false;
  bool lost = false;

  // Counters, readable at any time.
  std::atomic<uint64_t> xruns{0};
  std::atomic<uint64_t> suspends{0};
  std::atomic<uint64_t> refusals{0};
  std::atomic<uint64_t> blocks{0};
  std::atomic<uint64_t> frames{0};
  std::atomic<uint64_t> dropped_frames{0};

  // The device thread's own.
  std::thread thread;
  bool pcm_active = false; // started (capture) or being fed (playback)
  int failures = 0;
  bool xrun_pending = false; // an xrun, and no frame moved since
  int idle_ms = 0;
  int16_t scratch[WAVE_ALSA_PERIOD_FRAMES * CAPTURE_CHANNELS] = {};

  // Playback: each queue entry's copy of its buffer, taken at waveOutWrite
  // under `lock` and read by the device thread while the entry is the oldest.
  char copies[WAVE_ALSA_QUEUE_CAPACITY][WAVE_ALSA_COPY_BYTES] = {};
};

struct WaveInDevice {
  Device device;
};

struct WaveOutDevice {
  Device device;
};

namespace {

// --- The queue (the caller holds device->lock) ---------------------------------

bool queue_contains(const Device* device, const WAVEHDR* header) {
  for (int i = 0; i < device->count; ++i) {
    if (device->queue[(device->head + i) % WAVE_ALSA_QUEUE_CAPACITY] == header) {
      return true;
    }
  }
  return false;
}

bool header_queued(const Device* device, const WAVEHDR* header) {
  return (wave_flags_load(header) & WHDR_INQUEUE) != 0 || queue_contains(device, header);
}

// Hands the oldest header back: its bytes are all in place (capture) or all
// handed to the PCM (playback), and the release store publishes them.
void complete_oldest(Device* device) {
  WAVEHDR* header = device->queue[device->head];
  if (device->capture) {
    header->dwBytesRecorded = device->done;
  }
  device->head = (device->head + 1) % WAVE_ALSA_QUEUE_CAPACITY;
  device->count -= 1;
  device->done = 0;
  device->blocks.fetch_add(1, std::memory_order_relaxed);
  wave_flags_store(header, BLOCK_DONE);
}

MMRESULT enqueue(Device* device, WAVEHDR* header, UINT header_size) {
  if (header == nullptr || header_size < sizeof(WAVEHDR)) {
    device->refusals.fetch_add(1, std::memory_order_relaxed);
    return MMSYSERR_INVALPARAM;
  }
  {
    std::lock_guard<std::mutex> guard(device->lock);
    const DWORD flags = wave_flags_load(header);
    MMRESULT refused = MMSYSERR_NOERROR;
    if (header_queued(device, header)) {
      refused = WAVERR_STILLPLAYING;
    } else if ((flags & WHDR_PREPARED) == 0) {
      refused = WAVERR_UNPREPARED;
    } else if (device->count == WAVE_ALSA_QUEUE_CAPACITY) {
      refused = MMSYSERR_ERROR;
    }
    if (refused != MMSYSERR_NOERROR) {
      device->refusals.fetch_add(1, std::memory_order_relaxed);
      return refused;
    }
    if (device->capture) {
      header->dwBytesRecorded = 0;
    }
    wave_flags_store(header, (flags & ~WHDR_DONE) | WHDR_INQUEUE);
    const int entry = (device->head + device->count) % WAVE_ALSA_QUEUE_CAPACITY;
    if (!device->capture && header->dwBufferLength <= WAVE_ALSA_COPY_BYTES) {
      std::memcpy(device->copies[entry], header->lpData, header->dwBufferLength);
    }
    device->queue[entry] = header;
    device->count += 1;
  }
  device->wake.notify_one();
  return MMSYSERR_NOERROR;
}

MMRESULT prepare(Device* device, WAVEHDR* header, UINT header_size) {
  if (header == nullptr || header_size < sizeof(WAVEHDR)) {
    return MMSYSERR_INVALPARAM;
  }
  std::lock_guard<std::mutex> guard(device->lock);
  wave_flags_store(header, wave_flags_load(header) | WHDR_PREPARED);
  return MMSYSERR_NOERROR;
}

MMRESULT unprepare(Device* device, WAVEHDR* header, UINT header_size) {
  if (header == nullptr || header_size < sizeof(WAVEHDR)) {
    return MMSYSERR_INVALPARAM;
  }
  std::lock_guard<std::mutex> guard(device->lock);
  if (header_queued(device, header)) {
    device->refusals.fetch_add(1, std::memory_order_relaxed);
    return WAVERR_STILLPLAYING;
  }
  wave_flags_store(header, wave_flags_load(header) & ~WHDR_PREPARED);
  return MMSYSERR_NOERROR;
}

void set_running(Device* device, bool running) {
  {
    std::lock_guard<std::mutex> guard(device->lock);
    device->running = running;
    // A capture header that already holds part of a block is handed back as
    // it stands when capture stops.
    if (device->capture && !running && device->count > 0 && device->done > 0) {
      complete_oldest(device);
    }
  }
  device->wake.notify_one();
}

// --- The device thread -------------------------------------------------------

// Sleeps up to `ms`, or less when a command arrives. False when closing.
bool rest(Device* device, int ms) {
  std::unique_lock<std::mutex> guard(device->lock);
  device->wake.wait_for(guard, std::chrono::milliseconds(ms), [device] { return device->closing; });
  return !device->closing;
}

void mark_lost(Device* device) {
  std::lock_guard<std::mutex> guard(device->lock);
  device->lost = true;
}

// Recovers from a failed PCM call. False when the device is gone for good.
bool recover(Device* device, int error) {
  snd_pcm_t* pcm = device->pcm;
  if (error == -EPIPE) {
    device->xruns.fetch_add(1, std::memory_order_relaxed);
    // Xruns back to back, with nothing moved between them, count as failures:
    // a device that does nothing else is as good as gone.
    const bool repeated = device->xrun_pending;
    device->xrun_pending = true;
    if (snd_pcm_prepare(pcm) == 0 && !repeated) {
      return true; // a capture PCM is started again before the next read
    }
  } else if (error == -ESTRPIPE) {
    device->suspends.fetch_add(1, std::memory_order_relaxed);
    int result = -EAGAIN;
    for (int waited = 0; waited < RESUME_MS; waited += WAIT_MS) {
      result = snd_pcm_resume(pcm);
      if (result != -EAGAIN || !rest(device, WAIT_MS)) {
        break;
      }
    }
    if (result == 0 || snd_pcm_prepare(pcm) == 0) {
      return true;
    }
  } else if (error == -ENODEV) {
    return false;
  } else {
    snd_pcm_prepare(pcm);
  }
  device->failures += 1;
  if (device->failures >= FAILURES_UNTIL_LOST) {
    return false;
  }
  return rest(device, WAIT_MS);
}

// Waits for the PCM to be ready. True when it is; false after a timeout or a
// failure (already handled). `gone` is set when the device is lost.
bool wait_for_pcm(Device* device, bool* gone) {
  const int result = snd_pcm_wait(device->pcm, WAIT_MS);
  if (result > 0) {
    return true;
  }
  if (result == 0) {
    // A device that has fallen silent may have been suspended, disconnected
    // or overrun without waking the wait: its state tells.
    const snd_pcm_state_t state = snd_pcm_state(device->pcm);
    const int fault = state == SND_PCM_STATE_XRUN           ? -EPIPE
                      : state == SND_PCM_STATE_SUSPENDED    ? -ESTRPIPE
                      : state == SND_PCM_STATE_DISCONNECTED ? -ENODEV
                                                            : 0;
    if (fault != 0) {
      *gone = !recover(device, fault);
      return false;
    }
    device->idle_ms += WAIT_MS;
    if (device->idle_ms >= STALL_MS) {
      // Nothing has moved for a second although it should have: start afresh.
      device->idle_ms = 0;
      snd_pcm_drop(device->pcm);
      device->pcm_active = false;
    }
    return false;
  }
  *gone = !recover(device, result);
  return false;
}

// Moves frames: true on progress, false otherwise (handled). Sets `gone`.
bool note_transfer(Device* device, snd_pcm_sframes_t result, bool* gone) {
  if (result == -EAGAIN || result == 0) {
    return false;
  }
  if (result < 0) {
    *gone = !recover(device, static_cast<int>(result));
    return false;
  }
  device->failures = 0;
  device->xrun_pending = false;
  device->idle_ms = 0;
  device->frames.fetch_add(static_cast<uint64_t>(result), std::memory_order_relaxed);
  return true;
}

void capture_thread(Device* device) {
  snd_pcm_t* pcm = device->pcm;
  bool gone = false;
  while (!gone) {
    {
      std::unique_lock<std::mutex> guard(device->lock);
      if (!device->running && device->pcm_active) {
        guard.unlock();
        snd_pcm_drop(pcm);
        device->pcm_active = false;
        continue;
      }
      device->wake.wait(guard, [device] { return device->closing || device->running; });
      if (device->closing) {
        break;
      }
    }
    if (!device->pcm_active || snd_pcm_state(pcm) == SND_PCM_STATE_PREPARED) {
      // First start, start after a stop, or restart after an xrun: a capture
      // PCM that is only prepared would never deliver.
      if (snd_pcm_state(pcm) != SND_PCM_STATE_PREPARED) {
        const int result = snd_pcm_prepare(pcm);
        if (result < 0) {
          gone = !recover(device, result);
          continue;
        }
      }
      const int result = snd_pcm_start(pcm);
      if (result < 0) {
        gone = !recover(device, result);
        continue;
      }
      device->pcm_active = true;
    }
    if (!wait_for_pcm(device, &gone)) {
      continue;
    }
    const snd_pcm_sframes_t got = snd_pcm_readi(pcm, device->scratch, WAVE_ALSA_PERIOD_FRAMES);
    if (!note_transfer(device, got, &gone)) {
      continue;
    }
    std::lock_guard<std::mutex> guard(device->lock);
    if (!device->running) {
      device->dropped_frames.fetch_add(static_cast<uint64_t>(got), std::memory_order_relaxed);
      continue;
    }
    const char* from = reinterpret_cast<const char*>(device->scratch);
    DWORD left = static_cast<DWORD>(got) * device->frame_bytes;
    while (left > 0 && device->count > 0) {
      WAVEHDR* header = device->queue[device->head];
      const DWORD room = header->dwBufferLength - device->done;
      const DWORD take = room < left ? room : left;
      std::memcpy(header->lpData + device->done, from, take);
      device->done += take;
      from += take;
      left -= take;
      if (device->done >= header->dwBufferLength) {
        complete_oldest(device);
      }
    }
    device->dropped_frames.fetch_add(left / device->frame_bytes, std::memory_order_relaxed);
  }
  if (gone) {
    mark_lost(device);
  }
}

void playback_thread(Device* device) {
  snd_pcm_t* pcm = device->pcm;
  bool gone = false;
  while (!gone) {
    WAVEHDR* header = nullptr;
    const char* data = nullptr; // what is played: the copy taken at write
    DWORD done = 0;
    {
      std::unique_lock<std::mutex> guard(device->lock);
      if (!device->running && device->pcm_active) {
        guard.unlock();
        snd_pcm_drop(pcm); // paused: stop at once
        device->pcm_active = false;
        continue;
      }
      device->wake.wait(
          guard, [device] { return device->closing || (device->running && device->count > 0); });
      if (device->closing) {
        break;
      }
      header = device->queue[device->head];
      done = device->done;
      data = header->dwBufferLength <= WAVE_ALSA_COPY_BYTES ? device->copies[device->head]
                                                            : header->lpData;
      if (header->dwBufferLength - done < device->frame_bytes) {
        complete_oldest(device); // nothing (more) in it to play
        continue;
      }
    }
    // The oldest header and its copy stay where they are until this thread
    // hands it back: the calling thread only adds behind it, and refuses to
    // unprepare it.
    if (!device->pcm_active) {
      if (snd_pcm_state(pcm) != SND_PCM_STATE_PREPARED) {
        const int result = snd_pcm_prepare(pcm);
        if (result < 0) {
          gone = !recover(device, result);
          continue;
        }
      }
      device->pcm_active = true;
    }
    if (!wait_for_pcm(device, &gone)) {
      continue;
    }
    DWORD frames = (header->dwBufferLength - done) / device->frame_bytes;
    if (frames > static_cast<DWORD>(WAVE_ALSA_PERIOD_FRAMES)) {
      frames = WAVE_ALSA_PERIOD_FRAMES;
    }
    const snd_pcm_sframes_t put = snd_pcm_writei(pcm, data + done, frames);
    if (!note_transfer(device, put, &gone)) {
      continue;
    }
    std::lock_guard<std::mutex> guard(device->lock);
    device->done += static_cast<DWORD>(put) * device->frame_bytes;
    if (header->dwBufferLength - device->done < device->frame_bytes) {
      complete_oldest(device);
    }
  }
  if (gone) {
    mark_lost(device);
  }
}

// --- Open and close -------------------------------------------------------------

bool format_supported(const WAVEFORMATEX* format, WORD channels) {
  return format->wFormatTag == WAVE_FORMAT_PCM && format->nChannels == channels &&
         format->nSamplesPerSec == RATE && format->wBitsPerSample == 16 &&
         format->nBlockAlign == channels * SAMPLE_BYTES &&
         format->nAvgBytesPerSec == RATE * channels * SAMPLE_BYTES;
}

// Opens and sets up the PCM: S16_LE, `channels`, exactly 8000 Hz (resampled by
// the plug layer where needed), 200-frame periods, non-blocking.
snd_pcm_t* open_pcm(const std::string& name, snd_pcm_stream_t stream, unsigned int channels,
                    unsigned int periods, uint32_t* period_frames, uint32_t* buffer_frames) {
  static std::once_flag quiet;
  std::call_once(quiet, [] { snd_lib_error_set_handler(quiet_alsa_errors); });

  snd_pcm_t* pcm = nullptr;
  if (snd_pcm_open(&pcm, name.c_str(), stream, SND_PCM_NONBLOCK) < 0) {
    return nullptr;
  }
  snd_pcm_hw_params_t* hw = nullptr;
  snd_pcm_hw_params_alloca(&hw);
  unsigned int rate = RATE;
  snd_pcm_uframes_t period = WAVE_ALSA_PERIOD_FRAMES;
  snd_pcm_uframes_t buffer = static_cast<snd_pcm_uframes_t>(WAVE_ALSA_PERIOD_FRAMES) * periods;
  int dir = 0;
  bool ok = snd_pcm_hw_params_any(pcm, hw) >= 0 &&
            snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED) >= 0 &&
            snd_pcm_hw_params_set_format(pcm, hw, SND_PCM_FORMAT_S16_LE) >= 0 &&
            snd_pcm_hw_params_set_channels(pcm, hw, channels) >= 0 &&
            snd_pcm_hw_params_set_rate_resample(pcm, hw, 1) >= 0 &&
            snd_pcm_hw_params_set_rate(pcm, hw, rate, 0) >= 0 &&
            snd_pcm_hw_params_set_period_size_near(pcm, hw, &period, &dir) >= 0 &&
            snd_pcm_hw_params_set_buffer_size_near(pcm, hw, &buffer) >= 0 &&
            snd_pcm_hw_params(pcm, hw) >= 0;
  if (ok) {
    snd_pcm_hw_params_get_period_size(hw, &period, &dir);
    snd_pcm_hw_params_get_buffer_size(hw, &buffer);
    snd_pcm_sw_params_t* sw = nullptr;
    snd_pcm_sw_params_alloca(&sw);
    // Playback starts with its first period, so that even one written block is
    // heard (the thread fills the rest of the buffer at once when more are
    // queued); capture is started explicitly.
    const snd_pcm_uframes_t start = stream == SND_PCM_STREAM_PLAYBACK ? period : 1;
    ok = snd_pcm_sw_params_current(pcm, sw) >= 0 &&
         snd_pcm_sw_params_set_avail_min(pcm, sw, period) >= 0 &&
         snd_pcm_sw_params_set_start_threshold(pcm, sw, start) >= 0 &&
         snd_pcm_sw_params_set_stop_threshold(pcm, sw, buffer) >= 0 &&
         snd_pcm_sw_params(pcm, sw) >= 0;
  }
  if (!ok) {
    snd_pcm_close(pcm);
    return nullptr;
  }
  *period_frames = static_cast<uint32_t>(period);
  *buffer_frames = static_cast<uint32_t>(buffer);
  return pcm;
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

// Opens `device` (already constructed) and starts its thread.
bool open_device(Device* device, const std::string& name, bool capture) {
  const unsigned int channels = capture ? CAPTURE_CHANNELS : PLAYBACK_CHANNELS;
  device->capture = capture;
  device->frame_bytes = channels * SAMPLE_BYTES;
  device->pcm = open_pcm(name, capture ? SND_PCM_STREAM_CAPTURE : SND_PCM_STREAM_PLAYBACK, channels,
                         capture ? WAVE_ALSA_CAPTURE_PERIODS : WAVE_ALSA_PLAYBACK_PERIODS,
                         &device->period_frames, &device->buffer_frames);
  if (device->pcm == nullptr) {
    return false;
  }
  // Playback plays from the first write; capture waits for its start.
  device->running = !capture;
  device->thread = std::thread(capture ? capture_thread : playback_thread, device);
  return true;
}

void close_device(Device* device) {
  {
    std::lock_guard<std::mutex> guard(device->lock);
    device->closing = true;
  }
  device->wake.notify_one();
  device->thread.join();
  // Queued headers are dropped as they are: nothing touches them after this.
  snd_pcm_drop(device->pcm);
  snd_pcm_close(device->pcm);
}

WaveAlsaStats stats_of(Device* device) {
  WaveAlsaStats stats{};
  if (device == nullptr) {
    return stats;
  }
  stats.device_open = true;
  {
    std::lock_guard<std::mutex> guard(device->lock);
    stats.device_lost = device->lost;
  }
  stats.xruns = device->xruns.load(std::memory_order_relaxed);
  stats.suspends = device->suspends.load(std::memory_order_relaxed);
  stats.refusals = device->refusals.load(std::memory_order_relaxed);
  stats.blocks = device->blocks.load(std::memory_order_relaxed);
  stats.frames = device->frames.load(std::memory_order_relaxed);
  stats.dropped_frames = device->dropped_frames.load(std::memory_order_relaxed);
  stats.period_frames = device->period_frames;
  stats.buffer_frames = device->buffer_frames;
  return stats;
}

} // namespace

// --- Capture -----------------------------------------------------------------

MMRESULT waveInOpen(LPHWAVEIN device, UINT device_id, LPCWAVEFORMATEX format, DWORD_PTR, DWORD_PTR,
                    DWORD flags) {
  if (device == nullptr) {
    return MMSYSERR_INVALPARAM;
  }
  *device = nullptr;
  const MMRESULT checked = check_open(device_id, format, flags, CAPTURE_CHANNELS);
  if (checked != MMSYSERR_NOERROR) {
    return checked;
  }
  WaveInDevice* opened = new (std::nothrow) WaveInDevice;
  if (opened == nullptr) {
    return MMSYSERR_ERROR;
  }
  if (!open_device(&opened->device, capture_device_name(), true)) {
    delete opened;
    return MMSYSERR_NODRIVER;
  }
  *device = opened;
  return MMSYSERR_NOERROR;
}

MMRESULT waveInPrepareHeader(HWAVEIN device, LPWAVEHDR header, UINT header_size) {
  return device == nullptr ? MMSYSERR_INVALHANDLE : prepare(&device->device, header, header_size);
}

MMRESULT waveInAddBuffer(HWAVEIN device, LPWAVEHDR header, UINT header_size) {
  return device == nullptr ? MMSYSERR_INVALHANDLE : enqueue(&device->device, header, header_size);
}

MMRESULT waveInStart(HWAVEIN device) {
  if (device == nullptr) {
    return MMSYSERR_INVALHANDLE;
  }
  set_running(&device->device, true);
  return MMSYSERR_NOERROR;
}

MMRESULT waveInStop(HWAVEIN device) {
  if (device == nullptr) {
    return MMSYSERR_INVALHANDLE;
  }
  set_running(&device->device, false);
  return MMSYSERR_NOERROR;
}

MMRESULT waveInUnprepareHeader(HWAVEIN device, LPWAVEHDR header, UINT header_size) {
  return device == nullptr ? MMSYSERR_INVALHANDLE : unprepare(&device->device, header, header_size);
}

MMRESULT waveInClose(HWAVEIN device) {
  if (device == nullptr) {
    return MMSYSERR_INVALHANDLE;
  }
  close_device(&device->device);
  delete device;
  return MMSYSERR_NOERROR;
}

// --- Playback ----------------------------------------------------------------

MMRESULT waveOutOpen(LPHWAVEOUT device, UINT device_id, LPCWAVEFORMATEX format, DWORD_PTR,
                     DWORD_PTR, DWORD flags) {
  if (device == nullptr) {
    return MMSYSERR_INVALPARAM;
  }
  *device = nullptr;
  const MMRESULT checked = check_open(device_id, format, flags, PLAYBACK_CHANNELS);
  if (checked != MMSYSERR_NOERROR) {
    return checked;
  }
  WaveOutDevice* opened = new (std::nothrow) WaveOutDevice;
  if (opened == nullptr) {
    return MMSYSERR_ERROR;
  }
  if (!open_device(&opened->device, playback_device_name(), false)) {
    delete opened;
    return MMSYSERR_NODRIVER;
  }
  *device = opened;
  return MMSYSERR_NOERROR;
}

MMRESULT waveOutPrepareHeader(HWAVEOUT device, LPWAVEHDR header, UINT header_size) {
  return device == nullptr ? MMSYSERR_INVALHANDLE : prepare(&device->device, header, header_size);
}

MMRESULT waveOutWrite(HWAVEOUT device, LPWAVEHDR header, UINT header_size) {
  return device == nullptr ? MMSYSERR_INVALHANDLE : enqueue(&device->device, header, header_size);
}

MMRESULT waveOutPause(HWAVEOUT device) {
  if (device == nullptr) {
    return MMSYSERR_INVALHANDLE;
  }
  set_running(&device->device, false);
  return MMSYSERR_NOERROR;
}

MMRESULT waveOutUnprepareHeader(HWAVEOUT device, LPWAVEHDR header, UINT header_size) {
  return device == nullptr ? MMSYSERR_INVALHANDLE : unprepare(&device->device, header, header_size);
}

MMRESULT waveOutClose(HWAVEOUT device) {
  if (device == nullptr) {
    return MMSYSERR_INVALHANDLE;
  }
  close_device(&device->device);
  delete device;
  return MMSYSERR_NOERROR;
}

// --- For tests ---------------------------------------------------------------

WaveAlsaStats wave_alsa_capture_stats(HWAVEIN device) {
  return stats_of(device == nullptr ? nullptr : &device->device);
}

WaveAlsaStats wave_alsa_playback_stats(HWAVEOUT device) {
  return stats_of(device == nullptr ? nullptr : &device->device);
}

void wave_alsa_use_devices_for_testing(const char* capture_name, const char* playback_name) {
  capture_device_name() = capture_name != nullptr ? capture_name : "default";
  playback_device_name() = playback_name != nullptr ? playback_name : "default";
}
