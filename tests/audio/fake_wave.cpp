/*
 * Stands in for the wave device so that a test decides when buffers fill and finish. A wave call
 * goes through header_call, open_call or device_call: begin logs it, flags and queues change where
 * the call affects them, and finish runs the hook. The test then moves the device along with
 * fake_wave_tick or its two halves, which change headers without logging anything. Log, queues and
 * hook are shared by the whole program, so a test starts with fake_wave_reset.
 */
#include "tests/audio/fake_wave.h"

#include <algorithm>
#include <cstring>

#include "common/anc.h"

struct WaveInDevice {
  int unused;
};
struct WaveOutDevice {
  int unused;
};

namespace {

WaveInDevice capture_device;
WaveOutDevice playback_device;
std::vector<WaveCallRecord> call_log;
// Both queues hold pointers to the caller's own headers, not copies, so flags and samples changed
// here show up in the rings under test.
std::vector<WAVEHDR*> capture_queue;
std::vector<WAVEHDR*> playback_queue;
std::function<void(const WaveCallRecord&)> on_call;

// The record starts zeroed, so fields a call doesn't set read as null or 0, and an untouched
// result equals MMSYSERR_NOERROR. The reference points into the log and holds only until the next
// call is logged.
WaveCallRecord& begin(WaveCall call, const void* device) {
  WaveCallRecord record{};
  record.call = call;
  record.device = device;
  call_log.push_back(record);
  return call_log.back();
}

void drop(std::vector<WAVEHDR*>* queue, WAVEHDR* header) {
  queue->erase(std::remove(queue->begin(), queue->end(), header), queue->end());
}

void finish(const WaveCallRecord& record) {
  if (on_call) {
    on_call(record);
  }
}

MMRESULT header_call(WaveCall call, const void* device, WAVEHDR* header, UINT size, DWORD set_flags,
                     DWORD clear_flags) {
  WaveCallRecord& record = begin(call, device);
  record.header = header;
  record.header_size = size;
  // Read once, before any change: the log shows the flags as the caller left them.
  const DWORD flags = wave_flags_load(header);
  record.header_flags = flags;
  const bool queues = call == WaveCall::in_add || call == WaveCall::out_write;
  if (queues && (flags & WHDR_INQUEUE) != 0) {
    record.result = WAVERR_STILLPLAYING; // as winmm: refused, nothing changes
    finish(record);
    return record.result;
  }
  // Bits are cleared first, then set. Adding a finished header takes DONE | PREPARED (0x3) to
  // PREPARED (0x2) and then to PREPARED | INQUEUE (0x12).
  wave_flags_store(header, (flags & ~clear_flags) | set_flags);
  if (call == WaveCall::in_add) {
    capture_queue.push_back(header);
  }
  if (call == WaveCall::out_write) {
    playback_queue.push_back(header);
    const auto* data = reinterpret_cast<const uint8_t*>(header->lpData);
    if (data != nullptr) {
      // The bytes are copied now because the ring uses the same memory again for later blocks.
      record.played.assign(data, data + header->dwBufferLength);
    }
  }
  record.result = MMSYSERR_NOERROR;
  finish(record);
  return MMSYSERR_NOERROR;
}

MMRESULT open_call(WaveCall call, const void* handle, LPCWAVEFORMATEX format, UINT device_id,
                   DWORD_PTR callback, DWORD_PTR instance, DWORD flags) {
  WaveCallRecord& record = begin(call, handle);
  record.format = format;
  // A copy beside the pointer: a format filled in after the open would show in the pointed-to
  // record but not in these bytes.
  std::memcpy(record.format_bytes.data(), format, sizeof(WAVEFORMATEX));
  record.device_id = device_id;
  record.callback = callback;
  record.instance = instance;
  record.open_flags = flags;
  finish(record);
  return MMSYSERR_NOERROR;
}

// Starting, stopping, pausing and closing change no flag and no queue here; headers queued before
// stay queued.
MMRESULT device_call(WaveCall call, const void* device) {
  finish(begin(call, device));
  return MMSYSERR_NOERROR;
}

} // namespace

const char* wave_call_name(WaveCall call) {
  // Indexed by the enum's value, so the order must stay that of WaveCall.
  static const char* const names[] = {
      "waveInOpen",           "waveInPrepareHeader",   "waveInAddBuffer", "waveInStart",
      "waveInStop",           "waveInUnprepareHeader", "waveInClose",     "waveOutOpen",
      "waveOutPrepareHeader", "waveOutWrite",          "waveOutPause",    "waveOutUnprepareHeader",
      "waveOutClose",
  };
  return names[static_cast<int>(call)];
}

void fake_wave_reset() {
  call_log.clear();
  capture_queue.clear();
  playback_queue.clear();
  // A hook may hold references to locals of the test that set it, so it must not outlive that
  // test.
  on_call = nullptr;
}

const std::vector<WaveCallRecord>& fake_wave_log() {
  return call_log;
}

HWAVEIN fake_capture_handle() {
  return &capture_device;
}

HWAVEOUT fake_playback_handle() {
  return &playback_device;
}

void fake_wave_on_call(std::function<void(const WaveCallRecord&)> hook) {
  on_call = std::move(hook);
}

void fake_wave_mark_done(WAVEHDR* header) {
  drop(&capture_queue, header);
  // Replaces the flags outright, whatever they were; a header that isn't queued can be marked too.
  wave_flags_store(header, WHDR_DONE | WHDR_PREPARED);
}

WAVEHDR* fake_wave_fill_next_capture(const int16_t* samples) {
  if (capture_queue.empty()) {
    return nullptr;
  }
  WAVEHDR* header = capture_queue.front();
  if (samples != nullptr) {
    std::memcpy(header->lpData, samples, BLOCK_LENGTH * sizeof(int16_t));
  } else {
    std::memset(header->lpData, 0, BLOCK_LENGTH * sizeof(int16_t));
  }
  fake_wave_mark_done(header);
  return header;
}

const std::vector<WAVEHDR*>& fake_wave_capture_queue() {
  return capture_queue;
}

WAVEHDR* fake_wave_finish_next_playback() {
  if (playback_queue.empty()) {
    return nullptr;
  }
  WAVEHDR* header = playback_queue.front();
  playback_queue.erase(playback_queue.begin());
  // Unlike the capture side, this keeps the other bits: 0x12 becomes 0x3, but a header without
  // PREPARED ends without it.
  wave_flags_store(header, (wave_flags_load(header) & ~WHDR_INQUEUE) | WHDR_DONE);
  return header;
}

WAVEHDR* fake_wave_tick(const int16_t* samples) {
  // The two halves are independent: an empty playback queue doesn't keep the capture buffer from
  // being filled.
  fake_wave_finish_next_playback();
  return fake_wave_fill_next_capture(samples);
}

const std::vector<WAVEHDR*>& fake_wave_playback_queue() {
  return playback_queue;
}

MMRESULT waveInOpen(LPHWAVEIN device, UINT device_id, LPCWAVEFORMATEX format, DWORD_PTR callback,
                    DWORD_PTR instance, DWORD flags) {
  *device = &capture_device;
  // The handle is stored before the call is logged, so the record and the hook see the one given
  // out.
  return open_call(WaveCall::in_open, *device, format, device_id, callback, instance, flags);
}

MMRESULT waveInPrepareHeader(HWAVEIN device, LPWAVEHDR header, UINT header_size) {
  return header_call(WaveCall::in_prepare, device, header, header_size, WHDR_PREPARED, 0);
}

MMRESULT waveInAddBuffer(HWAVEIN device, LPWAVEHDR header, UINT header_size) {
  return header_call(WaveCall::in_add, device, header, header_size, WHDR_INQUEUE, WHDR_DONE);
}

MMRESULT waveInStart(HWAVEIN device) {
  return device_call(WaveCall::in_start, device);
}

MMRESULT waveInStop(HWAVEIN device) {
  return device_call(WaveCall::in_stop, device);
}

MMRESULT waveInUnprepareHeader(HWAVEIN device, LPWAVEHDR header, UINT header_size) {
  return header_call(WaveCall::in_unprepare, device, header, header_size, 0, WHDR_PREPARED);
}

MMRESULT waveInClose(HWAVEIN device) {
  return device_call(WaveCall::in_close, device);
}

MMRESULT waveOutOpen(LPHWAVEOUT device, UINT device_id, LPCWAVEFORMATEX format, DWORD_PTR callback,
                     DWORD_PTR instance, DWORD flags) {
  *device = &playback_device;
  return open_call(WaveCall::out_open, *device, format, device_id, callback, instance, flags);
}

MMRESULT waveOutPrepareHeader(HWAVEOUT device, LPWAVEHDR header, UINT header_size) {
  return header_call(WaveCall::out_prepare, device, header, header_size, WHDR_PREPARED, 0);
}

MMRESULT waveOutWrite(HWAVEOUT device, LPWAVEHDR header, UINT header_size) {
  return header_call(WaveCall::out_write, device, header, header_size, WHDR_INQUEUE, WHDR_DONE);
}

MMRESULT waveOutPause(HWAVEOUT device) {
  return device_call(WaveCall::out_pause, device);
}

MMRESULT waveOutUnprepareHeader(HWAVEOUT device, LPWAVEHDR header, UINT header_size) {
  return header_call(WaveCall::out_unprepare, device, header, header_size, 0, WHDR_PREPARED);
}

MMRESULT waveOutClose(HWAVEOUT device) {
  return device_call(WaveCall::out_close, device);
}
