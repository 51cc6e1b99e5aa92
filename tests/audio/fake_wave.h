// A recording fake of the 13 wave-device calls, for the tests of the rings and
// the main loop. Every call is logged in order with its arguments and result.
// The fake keeps the flags as winmm does (prepare sets WHDR_PREPARED, add and
// write set WHDR_INQUEUE and clear WHDR_DONE, unprepare clears WHDR_PREPARED;
// a buffer the device is done with reads WHDR_DONE | WHDR_PREPARED), refuses a
// header written or added again while it is queued (WAVERR_STILLPLAYING, flags
// untouched), and fills capture buffers and finishes playback buffers only when
// a test says so, each in the order they were queued.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "audio/wave.h"

enum class WaveCall {
  in_open,
  in_prepare,
  in_add,
  in_start,
  in_stop,
  in_unprepare,
  in_close,
  out_open,
  out_prepare,
  out_write,
  out_pause,
  out_unprepare,
  out_close,
};

// "waveInOpen" and so on, for messages.
const char* wave_call_name(WaveCall call);

struct WaveCallRecord {
  WaveCall call;
  const void* device;                   // the handle passed; for an open, the handle it gave
  const WAVEHDR* header;                // calls that take a header
  UINT header_size;                     //   and the size passed with it
  DWORD header_flags;                   //   and its dwFlags when the call was made
  const WAVEFORMATEX* format;           // opens: the record passed,
  std::array<uint8_t, 18> format_bytes; //   its 18 bytes when the call was made,
  UINT device_id;                       //   and the other arguments
  DWORD_PTR callback;
  DWORD_PTR instance;
  DWORD open_flags;
  std::vector<uint8_t> played; // out_write: the buffer's bytes when written
  MMRESULT result;             // what the call returned
};

// Forgets every call, the capture queue and the hook.
void fake_wave_reset();

const std::vector<WaveCallRecord>& fake_wave_log();

// The handles that the opens give out.
HWAVEIN fake_capture_handle();
HWAVEOUT fake_playback_handle();

// Called after each call has been logged (and its flags updated).
void fake_wave_on_call(std::function<void(const WaveCallRecord&)> hook);

// Sets a capture header's flags to WHDR_DONE | WHDR_PREPARED, as the device
// does once the buffer is full. Takes it out of the capture queue if queued.
void fake_wave_mark_done(WAVEHDR* header);

// Fills the oldest queued capture buffer with `samples` (BLOCK_LENGTH of them;
// null for silence) and marks it done. Returns it, or null if none is queued.
WAVEHDR* fake_wave_fill_next_capture(const int16_t* samples);

// Capture headers added and not yet filled, oldest first.
const std::vector<WAVEHDR*>& fake_wave_capture_queue();

// Finishes the oldest queued playback buffer: WHDR_INQUEUE cleared, WHDR_DONE
// set. Returns it, or null if none is queued.
WAVEHDR* fake_wave_finish_next_playback();

// One period of two devices on one clock: the oldest playback buffer finishes
// and the oldest capture buffer is filled with `samples` (null for silence).
// Returns the capture header filled, or null if none was queued.
WAVEHDR* fake_wave_tick(const int16_t* samples);

// Playback headers written and not yet finished, oldest first.
const std::vector<WAVEHDR*>& fake_wave_playback_queue();
