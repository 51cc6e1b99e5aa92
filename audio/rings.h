// Capture and playback rings: one wave input and one wave output device, each
// with a ring of SLOT_COUNT one-block slots. The main loop polls the flags of the
// two headers at the cursor; no callback, event or thread of ours is involved.
//
// Capture slot s and playback slot s are partners: the block captured in capture
// slot s is processed into playback slot s, which is queued behind the 39 blocks
// already waiting, so it is heard about one second after it was captured.
#pragma once

#include "audio/wave.h"
#include "common/anc.h"

struct StreamRings {
  HWAVEIN capture_device;
  HWAVEOUT playback_device;
  WAVEFORMATEX capture_format;
  WAVEFORMATEX playback_format;
  CaptureBlock capture_memory[SLOT_COUNT];   // slot s at byte 400 s
  PlaybackBlock playback_memory[SLOT_COUNT]; // slot s at byte 800 s
  WAVEHDR capture_headers[SLOT_COUNT];
  WAVEHDR playback_headers[SLOT_COUNT];
  int32_t cursor; // the slot pair the loop is waiting for, 0 .. SLOT_COUNT - 1
};

// Opens the default capture device (mono), then the default playback device
// (stereo); both PCM, 16 bits, SAMPLE_RATE frames per second.
void rings_open(StreamRings* rings);

// Zeroes both slot memories, then queues every capture slot and writes every
// (silent) playback slot, pair by pair: playback starts at the first write.
void rings_prime(StreamRings* rings);

// Sets the cursor to slot 0 and starts capture.
void rings_start(StreamRings* rings);

// True exactly when the capture header at the cursor reads WHDR_DONE | WHDR_PREPARED.
bool capture_slot_ready(const StreamRings* rings);

// True while the playback header at the cursor is still queued at the device
// (WHDR_INQUEUE, which the device clears when it is done with the buffer). The
// device refuses a header written again while queued (WAVERR_STILLPLAYING), and
// a block processed into it then would never be heard, so the block step waits
// until this is false.
bool playback_slot_queued(const StreamRings* rings);

// The blocks of the slot pair at the cursor.
const CaptureBlock* rings_capture_block(const StreamRings* rings);
PlaybackBlock* rings_playback_block(StreamRings* rings);

// After the cursor's block has been processed: writes its playback slot, queues
// its capture slot again at the end of the capture queue, advances the cursor.
void rings_recycle(StreamRings* rings);

// Stops capture, pauses playback, unprepares every header pair by pair, closes
// capture, then playback.
void rings_shutdown(StreamRings* rings);
