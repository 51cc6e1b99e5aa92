// The wave-device calls, the first of the two groups of calls that cross to the
// platform. On Windows they are the system's own (winmm). Elsewhere this header
// declares the same names, and the wave-device core (platform/wave) implements
// them over the backend chosen at start-up (ALSA, the virtual room, null); the
// tests of the rings link a recording fake instead.
//
// Contract that the rings rely on, on every platform:
// - A capture header whose buffer the device has filled reads
//   dwFlags == (WHDR_DONE | WHDR_PREPARED).
// - Buffers added with waveInAddBuffer are filled in the order added; buffers
//   written with waveOutWrite are played in the order written, and playback
//   starts at the first write.
// - The device sets dwFlags from a thread of its own while the main loop polls
//   it, so both sides touch dwFlags only through wave_flags_load and
//   wave_flags_store below: atomic, release on store, acquire on load, so the
//   block's samples are complete when the flag says so.
// - No call blocks for long, none fails loudly: a device that could not be
//   opened yields a handle on which every call is harmless.
#pragma once

#include <atomic>
#include <cstdint>

#ifdef _WIN32

#include <windows.h>

#include <mmsystem.h>

#else

typedef uint32_t DWORD;
typedef uint16_t WORD;
typedef unsigned int UINT;
typedef UINT MMRESULT;
typedef uintptr_t DWORD_PTR;
typedef char* LPSTR;

// Opaque device handles; each implementation defines the structs.
typedef struct WaveInDevice* HWAVEIN;
typedef struct WaveOutDevice* HWAVEOUT;
typedef HWAVEIN* LPHWAVEIN;
typedef HWAVEOUT* LPHWAVEOUT;

// The PCM format record: 18 bytes, packed, fields in this order.
#pragma pack(push, 1)
typedef struct tWAVEFORMATEX {
  WORD wFormatTag;
  WORD nChannels;
  DWORD nSamplesPerSec;
  DWORD nAvgBytesPerSec;
  WORD nBlockAlign;
  WORD wBitsPerSample;
  WORD cbSize;
} WAVEFORMATEX;
#pragma pack(pop)
static_assert(sizeof(WAVEFORMATEX) == 18, "the format record is 18 bytes");
typedef const WAVEFORMATEX* LPCWAVEFORMATEX;

// One buffer handed to a device. The program sets lpData, dwBufferLength and
// dwFlags; the device owns the rest while the header is queued.
typedef struct wavehdr_tag {
  LPSTR lpData;
  DWORD dwBufferLength;
  DWORD dwBytesRecorded;
  DWORD_PTR dwUser;
  DWORD dwFlags;
  DWORD dwLoops;
  struct wavehdr_tag* lpNext;
  DWORD_PTR reserved;
} WAVEHDR;
typedef WAVEHDR* LPWAVEHDR;

constexpr UINT WAVE_MAPPER = static_cast<UINT>(-1);
constexpr DWORD CALLBACK_NULL = 0x00000000;
constexpr WORD WAVE_FORMAT_PCM = 1;

constexpr DWORD WHDR_DONE = 0x00000001;     // the device has finished with the buffer
constexpr DWORD WHDR_PREPARED = 0x00000002; // prepared, may be queued
constexpr DWORD WHDR_INQUEUE = 0x00000010;  // queued at the device

constexpr MMRESULT MMSYSERR_NOERROR = 0;
constexpr MMRESULT MMSYSERR_ERROR = 1;
constexpr MMRESULT MMSYSERR_BADDEVICEID = 2;
constexpr MMRESULT MMSYSERR_ALLOCATED = 4;
constexpr MMRESULT MMSYSERR_INVALHANDLE = 5;
constexpr MMRESULT MMSYSERR_NODRIVER = 6;
constexpr MMRESULT MMSYSERR_NOMEM = 7;
constexpr MMRESULT MMSYSERR_INVALPARAM = 11;
constexpr MMRESULT WAVERR_BADFORMAT = 32;
constexpr MMRESULT WAVERR_STILLPLAYING = 33;
constexpr MMRESULT WAVERR_UNPREPARED = 34;

MMRESULT waveInOpen(LPHWAVEIN device, UINT device_id, LPCWAVEFORMATEX format, DWORD_PTR callback,
                    DWORD_PTR instance, DWORD flags);
MMRESULT waveInPrepareHeader(HWAVEIN device, LPWAVEHDR header, UINT header_size);
MMRESULT waveInAddBuffer(HWAVEIN device, LPWAVEHDR header, UINT header_size);
MMRESULT waveInStart(HWAVEIN device);
MMRESULT waveInStop(HWAVEIN device);
MMRESULT waveInUnprepareHeader(HWAVEIN device, LPWAVEHDR header, UINT header_size);
MMRESULT waveInClose(HWAVEIN device);

MMRESULT waveOutOpen(LPHWAVEOUT device, UINT device_id, LPCWAVEFORMATEX format, DWORD_PTR callback,
                     DWORD_PTR instance, DWORD flags);
MMRESULT waveOutPrepareHeader(HWAVEOUT device, LPWAVEHDR header, UINT header_size);
MMRESULT waveOutWrite(HWAVEOUT device, LPWAVEHDR header, UINT header_size);
MMRESULT waveOutPause(HWAVEOUT device);
MMRESULT waveOutUnprepareHeader(HWAVEOUT device, LPWAVEHDR header, UINT header_size);
MMRESULT waveOutClose(HWAVEOUT device);

#endif

// The one field that two threads share. Every access to dwFlags of a queued
// header, in the rings and in our device layers, goes through these two.
inline DWORD wave_flags_load(const WAVEHDR* header) {
  return std::atomic_ref<DWORD>(const_cast<WAVEHDR*>(header)->dwFlags)
      .load(std::memory_order_acquire);
}

inline void wave_flags_store(WAVEHDR* header, DWORD flags) {
  std::atomic_ref<DWORD>(header->dwFlags).store(flags, std::memory_order_release);
}
