// The constants and block types that every part of the program shares.
#pragma once

#include <cstdint>

constexpr int SAMPLE_RATE = 8000; // frames per second, capture and playback
constexpr int BLOCK_LENGTH = 200; // frames per slot: 25 ms
constexpr int SLOT_COUNT = 40;    // slots per ring: one second of audio
constexpr int TAP_COUNT = 128;    // taps of the adaptive filter
constexpr int TONE_PERIOD = 8000; // modulus of the tone's sample counter

// 2 pi, the one value every phase is formed from: the tone's
// ((f * TWO_PI) / SAMPLE_RATE) * n computed anywhere is the canceller's.
constexpr double TWO_PI = 6.283185307179586;

// One capture slot: 200 signed 16-bit mono samples, 400 bytes.
struct CaptureBlock {
  int16_t samples[BLOCK_LENGTH];
};

// One playback frame: the reference tone on the left, the anti-noise on the right.
struct PlaybackFrame {
  int16_t left;
  int16_t right;
};

// One playback slot: 200 stereo frames, left first, 800 bytes.
struct PlaybackBlock {
  PlaybackFrame frames[BLOCK_LENGTH];
};

static_assert(sizeof(CaptureBlock) == 400, "a capture slot is 400 bytes");
static_assert(sizeof(PlaybackBlock) == 800, "a playback slot is 800 bytes");
