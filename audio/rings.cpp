// Capture and playback rings over the wave-device calls, by polling.
//
// Playback is primed with a whole ring of silence before capture starts, and both
// devices run at SAMPLE_RATE, so playback slot s has nearly always finished its
// previous turn by the time capture slot s is full. Nearly: the two devices run
// on clocks of their own, and where playback's completions come in bursts (Wine
// marks its buffers done every 10 ms, from its own clock) capture slot s can be
// full first. The main loop therefore also asks playback_slot_queued before it
// takes a block, and a refused write never loses one. No result of a wave call
// is examined; the device layers absorb their own faults.
#include "audio/rings.h"

#include <cstring>

namespace {

constexpr UINT HEADER_SIZE = sizeof(WAVEHDR);
constexpr DWORD BLOCK_DONE = WHDR_DONE | WHDR_PREPARED;

void fill_format(WAVEFORMATEX* format, WORD channels) {
  format->wFormatTag = WAVE_FORMAT_PCM;
  format->nChannels = channels;
  format->nSamplesPerSec = SAMPLE_RATE;
  format->nAvgBytesPerSec = SAMPLE_RATE * channels * 2;
  format->nBlockAlign = static_cast<WORD>(channels * 2);
  format->wBitsPerSample = 16;
  format->cbSize = 0;
}

void set_header(WAVEHDR* header, void* data, DWORD length) {
  std::memset(header, 0, sizeof(WAVEHDR));
  header->lpData = static_cast<LPSTR>(data);
  header->dwBufferLength = length;
  header->dwFlags = 0;
}

} // namespace

void rings_open(StreamRings* rings) {
  fill_format(&rings->capture_format, 1);
  waveInOpen(&rings->capture_device, WAVE_MAPPER, &rings->capture_format, 0, 0, CALLBACK_NULL);
  fill_format(&rings->playback_format, 2);
  waveOutOpen(&rings->playback_device, WAVE_MAPPER, &rings->playback_format, 0, 0, CALLBACK_NULL);
}

void rings_prime(StreamRings* rings) {
  std::memset(rings->capture_memory, 0, sizeof(rings->capture_memory));
  std::memset(rings->playback_memory, 0, sizeof(rings->playback_memory));
  for (int s = 0; s < SLOT_COUNT; ++s) {
    WAVEHDR* capture = &rings->capture_headers[s];
    set_header(capture, &rings->capture_memory[s], sizeof(CaptureBlock));
    waveInPrepareHeader(rings->capture_device, capture, HEADER_SIZE);
    waveInAddBuffer(rings->capture_device, capture, HEADER_SIZE);

    WAVEHDR* playback = &rings->playback_headers[s];
    set_header(playback, &rings->playback_memory[s], sizeof(PlaybackBlock));
    waveOutPrepareHeader(rings->playback_device, playback, HEADER_SIZE);
    waveOutWrite(rings->playback_device, playback, HEADER_SIZE);
  }
}

void rings_start(StreamRings* rings) {
  rings->cursor = 0;
  waveInStart(rings->capture_device);
}

bool capture_slot_ready(const StreamRings* rings) {
  return wave_flags_load(&rings->capture_headers[rings->cursor]) == BLOCK_DONE;
}

bool playback_slot_queued(const StreamRings* rings) {
  return (wave_flags_load(&rings->playback_headers[rings->cursor]) & WHDR_INQUEUE) != 0;
}

const CaptureBlock* rings_capture_block(const StreamRings* rings) {
  return &rings->capture_memory[rings->cursor];
}

PlaybackBlock* rings_playback_block(StreamRings* rings) {
  return &rings->playback_memory[rings->cursor];
}

void rings_recycle(StreamRings* rings) {
  const int s = rings->cursor;
  waveOutWrite(rings->playback_device, &rings->playback_headers[s], HEADER_SIZE);
  wave_flags_store(&rings->capture_headers[s], 0);
  waveInPrepareHeader(rings->capture_device, &rings->capture_headers[s], HEADER_SIZE);
  waveInAddBuffer(rings->capture_device, &rings->capture_headers[s], HEADER_SIZE);
  rings->cursor = (s + 1) % SLOT_COUNT;
}

void rings_shutdown(StreamRings* rings) {
  waveInStop(rings->capture_device);
  waveOutPause(rings->playback_device);
  for (int s = 0; s < SLOT_COUNT; ++s) {
    waveInUnprepareHeader(rings->capture_device, &rings->capture_headers[s], HEADER_SIZE);
    waveOutUnprepareHeader(rings->playback_device, &rings->playback_headers[s], HEADER_SIZE);
  }
  waveInClose(rings->capture_device);
  waveOutClose(rings->playback_device);
}
