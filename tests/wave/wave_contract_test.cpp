// The contract of the wave-device core (platform/wave/wave_core.h), held
// against every backend of the registry: the same 13 calls, the same results
// and refusals, the same flags and order, and the same counters. The backends
// run without a sound server: ALSA on its "null" device (playback discards,
// capture gives zeros, both as fast as they are asked), the null backend, and
// the room on its real-time clock; PipeWire's, which has no null device, on a
// private PipeWire server that its first case starts (scripts/sound-session)
// and the program stops at its end. Where a backend cannot take part in a case
// the table says why.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "audio/rings.h"
#include "platform/alsa/wave_alsa.h"
#include "platform/room/room.h"
#include "platform/wave/wave_core.h"
#include "tests/alsa/wave_test_support.h"

#ifdef ANC_HAVE_PIPEWIRE
#include <cstdlib>

#include "tests/alsa/stack_support.h"
#endif

namespace {

using std::chrono::milliseconds;

// One row per backend under test. The fixtures call `unavailable` first and `choose` only when it
// gave null, then compare what the opened devices report with the frame counts here. The pointers
// are plain function pointers, so a lambda in the table cannot capture.
struct BackendCase {
  const char* name;
  const char* registry_name;
  void (*choose)();
  uint32_t capture_buffer_frames; // as the backend reports them
  uint32_t playback_buffer_frames;
  // Playback moves on its own clock, without capture running (the room's one
  // clock is its capture's: it hears playback only while capture runs).
  bool playback_runs_alone;
  // Null when the backend can run here, else why not (the case is skipped).
  const char* (*unavailable)();
};

const char* always_available() {
  return nullptr;
}

#ifdef ANC_HAVE_PIPEWIRE
// PipeWire's backend needs a running server: a private one (the null sink
// "anc", its monitor the default source), started once for the program's
// cases and stopped when they have all run. The user's own server is never
// used. A server that cannot be started fails the case: its rows must run.
struct PipeWireServer : ::testing::Environment {
  PulseSession session;
  bool tried = false;
  std::string error;
  void TearDown() override {
    pulse_session_stop(&session);
  }
};
PipeWireServer* const pipewire_server =
    static_cast<PipeWireServer*>(::testing::AddGlobalTestEnvironment(new PipeWireServer));

const char* without_pipewire_server() {
  if (!pipewire_server->tried) {
    pipewire_server->tried = true;
    // The PulseAudio protocol's route: ALSA's default device is no concern of
    // these cases, and it needs no unpacked plugin.
    setenv("ANC_STACK_SERVER", "pipewire", 1);
    setenv("PIPEWIRE_SESSION_ROUTE", "pulse", 1);
    pulse_session_start(&pipewire_server->session, &pipewire_server->error);
  }
  if (pipewire_server->error.empty()) {
    return nullptr;
  }
  ADD_FAILURE() << "no private PipeWire server for the pipewire backend: "
                << pipewire_server->error;
  return "no PipeWire server";
}
#endif

// This program's registry: every backend of this build, as anc-room registers
// them.
struct Registered : ::testing::Environment {
  void SetUp() override {
    ASSERT_TRUE(wave_register_backends(WAVE_DEVICE_BACKENDS));
    ASSERT_TRUE(wave_register_backends(WAVE_VIRTUAL_BACKENDS));
  }
};
[[maybe_unused]] ::testing::Environment* const registered =
    ::testing::AddGlobalTestEnvironment(new Registered);

// `name` becomes part of the test's name, `registry_name` is what the registry knows the backend
// by; the two may differ, as in "alsa_null_device" and "alsa". At 8000 Hz, 1600 frames are 200 ms,
// 800 are 100 ms and 200 are 25 ms.
const BackendCase BACKENDS[] = {
    {"alsa_null_device", "alsa", [] { wave_alsa_use_devices_for_testing("null", "null"); }, 1600,
     800, true, always_available},
#ifdef ANC_HAVE_PIPEWIRE
    {"pipewire", "pipewire",
     [] {
       wave_use_backend(wave_find_backend("pipewire"));
       wave_use_devices(nullptr, nullptr);
     },
     1600, 800, true, without_pipewire_server},
#endif
    {"null", "null",
     [] {
       wave_use_backend(wave_find_backend("null"));
       wave_use_devices(nullptr, nullptr);
     },
     200, 800, true, always_available},
    {"room_real_time", "room",
     [] {
       // The defaults with the clock replaced. `room_configure` answers null when it accepts the
       // settings. A failed ASSERT returns from this lambda alone, but googletest does not run a
       // test's body after a fatal failure within SetUp.
       RoomConfig config = room_defaults();
       config.clock = ROOM_REAL_TIME;
       ASSERT_EQ(room_configure(&config), nullptr);
     },
     200, 200, false, always_available},
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// BackendCase. Without it a failing case would print the struct as raw bytes.
void PrintTo(const BackendCase& backend, std::ostream* out) {
  *out << backend.name;
}

// googletest accepts only letters, digits and underscores here, and each name once per suite. A
// new row in BACKENDS must therefore have a `name` without spaces, unlike the names in
// FORMAT_CASES, which go only to SCOPED_TRACE.
std::string backend_name(const ::testing::TestParamInfo<BackendCase>& info) {
  return info.param.name;
}

// Runs each Contract test once per row of BACKENDS, with the backend chosen before the body opens
// a device. TearDown also runs after a skip, so it must work when `choose` was never called.
class Contract : public ::testing::TestWithParam<BackendCase> {
protected:
  void SetUp() override {
    if (const char* why = GetParam().unavailable()) {
      GTEST_SKIP() << why;
    }
    GetParam().choose();
  }
  void TearDown() override {
    // The choice is made through free functions and not kept in the fixture, so without this reset
    // it would carry over to the next test in the process.
    wave_use_backend(nullptr);
    wave_use_devices(nullptr, nullptr);
  }
};

INSTANTIATE_TEST_SUITE_P(EveryBackend, Contract, ::testing::ValuesIn(BACKENDS), backend_name);

// Every backend the registry has is in the table above.
TEST(Registry, EveryBackendIsHeldToTheContract) {
  const WaveBackend* const* registry = wave_registered_backends();
  for (int i = 0; registry[i] != nullptr; ++i) {
    const bool tested = std::any_of(std::begin(BACKENDS), std::end(BACKENDS), [&](const auto& b) {
      return std::string(b.registry_name) == registry[i]->name;
    });
    EXPECT_TRUE(tested) << registry[i]->name;
    EXPECT_EQ(wave_find_backend(registry[i]->name), registry[i]);
  }
  EXPECT_EQ(wave_find_backend("no such backend"), nullptr);
}

// The registry is built in the order the program registers, the device
// backends first; registering a table again adds nothing.
TEST(Registry, IsTheDeviceBackendsThenTheVirtualOnes) {
  EXPECT_TRUE(wave_register_backends(WAVE_VIRTUAL_BACKENDS));
  EXPECT_TRUE(wave_register_backends(WAVE_DEVICE_BACKENDS));
  std::vector<const WaveBackend*> expected;
  for (const WaveBackend* const* table : {WAVE_DEVICE_BACKENDS, WAVE_VIRTUAL_BACKENDS}) {
    for (int i = 0; table[i] != nullptr; ++i) {
      expected.push_back(table[i]);
    }
  }
  std::vector<const WaveBackend*> registry;
  for (int i = 0; wave_registered_backends()[i] != nullptr; ++i) {
    registry.push_back(wave_registered_backends()[i]);
  }
  EXPECT_EQ(registry, expected);
  EXPECT_EQ(wave_current_backend(), WAVE_DEVICE_BACKENDS[0]);
  EXPECT_STREQ(wave_current_backend()->name, "alsa");
  // The device backends are what anc offers: no virtual one among them.
  EXPECT_EQ(wave_find_backend_in(WAVE_DEVICE_BACKENDS, "room"), nullptr);
  EXPECT_EQ(wave_find_backend_in(WAVE_DEVICE_BACKENDS, "null"), nullptr);
  EXPECT_EQ(wave_find_backend_in(WAVE_VIRTUAL_BACKENDS, "room"), wave_find_backend("room"));
}

// --- Opening -----------------------------------------------------------------

struct FormatCase {
  const char* name;
  WORD channels; // the device's own: 1 capture, 2 playback
  // Gets the format that the direction accepts and breaks it in place, so that a refusal can be
  // put down to the change made here.
  void (*spoil)(WAVEFORMATEX*);
};

const FormatCase FORMAT_CASES[] = {
    {"float samples", 1, [](WAVEFORMATEX* f) { f->wFormatTag = 3; }},
    {"stereo capture", 1, [](WAVEFORMATEX* f) { *f = pcm_format(2); }},
    {"mono playback", 2, [](WAVEFORMATEX* f) { *f = pcm_format(1); }},
    {"44100 Hz", 2, [](WAVEFORMATEX* f) { f->nSamplesPerSec = 44100; }},
    {"8-bit", 1,
     [](WAVEFORMATEX* f) {
       // Block align and byte rate are changed along with the sample size: mono at 8 bits is 1
       // byte a frame, and 8000 frames a second make 8000 bytes. The format agrees with itself, so
       // the sample size is what must be refused.
       f->wBitsPerSample = 8;
       f->nBlockAlign = 1;
       f->nAvgBytesPerSec = 8000;
     }},
    {"block align", 2, [](WAVEFORMATEX* f) { f->nBlockAlign = 2; }},
    {"bytes per second", 1, [](WAVEFORMATEX* f) { f->nAvgBytesPerSec = 8000; }},
};

TEST_P(Contract, FormatsOtherThan16BitPcmAt8000HzAreRefused) {
  for (const FormatCase& c : FORMAT_CASES) {
    SCOPED_TRACE(c.name);
    WAVEFORMATEX format = pcm_format(c.channels);
    c.spoil(&format);
    if (c.channels == 1) {
      // Any non-null value would do as a start; the address is not used as a device. Starting from
      // null, the check below could not tell a handle cleared by the failed open from one left
      // alone.
      HWAVEIN device = reinterpret_cast<HWAVEIN>(&format); // must be overwritten
      EXPECT_EQ(waveInOpen(&device, WAVE_MAPPER, &format, 0, 0, CALLBACK_NULL), WAVERR_BADFORMAT);
      EXPECT_EQ(device, nullptr);
    } else {
      HWAVEOUT device = reinterpret_cast<HWAVEOUT>(&format);
      EXPECT_EQ(waveOutOpen(&device, WAVE_MAPPER, &format, 0, 0, CALLBACK_NULL), WAVERR_BADFORMAT);
      EXPECT_EQ(device, nullptr);
    }
  }
  HWAVEIN device = nullptr;
  // A missing format counts as a bad format, not as an invalid parameter.
  EXPECT_EQ(waveInOpen(&device, WAVE_MAPPER, nullptr, 0, 0, CALLBACK_NULL), WAVERR_BADFORMAT);
}

TEST_P(Contract, OnlyTheDefaultDeviceWithoutCallbacksOpens) {
  const WAVEFORMATEX mono = pcm_format(1);
  const WAVEFORMATEX stereo = pcm_format(2);
  HWAVEIN capture = nullptr;
  HWAVEOUT playback = nullptr;
  // The formats are good in these three calls, so each refusal comes from the one argument that is
  // off: device 3 in the first two, a flags value other than CALLBACK_NULL in the third.
  EXPECT_EQ(waveInOpen(&capture, 3, &mono, 0, 0, CALLBACK_NULL), MMSYSERR_BADDEVICEID);
  EXPECT_EQ(waveOutOpen(&playback, 3, &stereo, 0, 0, CALLBACK_NULL), MMSYSERR_BADDEVICEID);
  EXPECT_EQ(waveInOpen(&capture, WAVE_MAPPER, &mono, 0, 0, 0x00030000), MMSYSERR_INVALPARAM);
  EXPECT_EQ(capture, nullptr);
  EXPECT_EQ(playback, nullptr);

  // Device 0, the only one, is the default device too.
  ASSERT_EQ(waveInOpen(&capture, 0, &mono, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
  ASSERT_EQ(waveOutOpen(&playback, 0, &stereo, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
  const WaveStats in = wave_in_stats(capture);
  const WaveStats out = wave_out_stats(playback);
  EXPECT_TRUE(in.device_open);
  // A period is one block of the program: 200 frames, 25 ms at 8000 Hz. It is the same for each
  // backend, while the buffer sizes come from the table.
  EXPECT_EQ(in.period_frames, 200u);
  EXPECT_EQ(in.buffer_frames, GetParam().capture_buffer_frames);
  EXPECT_EQ(out.period_frames, 200u);
  EXPECT_EQ(out.buffer_frames, GetParam().playback_buffer_frames);
  EXPECT_EQ(waveInClose(capture), MMSYSERR_NOERROR);
  EXPECT_EQ(waveOutClose(playback), MMSYSERR_NOERROR);
}

// --- The backend's note ------------------------------------------------------

// The null backend under another name, noting at open what its case says.
const char* note_to_set = nullptr;

MMRESULT open_noting(WaveStream* stream, const WaveOpenRequest* request, void** state, char* why,
                     size_t why_size) {
  const MMRESULT result = wave_find_backend("null")->open(stream, request, state, why, why_size);
  if (result == MMSYSERR_NOERROR && note_to_set != nullptr) {
    wave_stream_set_note(stream, note_to_set);
  }
  return result;
}

struct NoteCase {
  const char* name;
  const char* set; // null: the backend sets none
  const char* kept;
};

const NoteCase NOTE_CASES[] = {
    {"NoneSet", nullptr, ""},
    {"AWord", "pipewire-alsa-plugin", "pipewire-alsa-plugin"},
    {"TheLongestThatFits", "a-note-of-thirty-one-characters", "a-note-of-thirty-one-characters"},
    {"ALongerOneIsCut", "a-note-longer-than-thirty-one-characters",
     "a-note-longer-than-thirty-one-c"},
};

// What a backend notes on a device at open is what the counters of both
// devices carry while they are open, and the playback device's after it has
// closed; the core adds nothing of its own.
TEST(BackendNote, TheCountersCarryWhatTheBackendNoted) {
  static WaveBackend noting; // chosen until the end, even where a case fails
  noting = *wave_find_backend("null");
  noting.name = "noting";
  noting.open = open_noting;
  wave_use_backend(&noting);
  for (const NoteCase& c : NOTE_CASES) {
    SCOPED_TRACE(c.name);
    note_to_set = c.set;
    HWAVEIN capture = open_capture();
    HWAVEOUT playback = open_playback();
    ASSERT_NE(capture, nullptr);
    ASSERT_NE(playback, nullptr);
    EXPECT_STREQ(wave_in_stats(capture).note, c.kept);
    EXPECT_STREQ(wave_out_stats(playback).note, c.kept);
    EXPECT_EQ(waveInClose(capture), MMSYSERR_NOERROR);
    EXPECT_EQ(waveOutClose(playback), MMSYSERR_NOERROR);
    EXPECT_STREQ(wave_last_playback_stats().note, c.kept);
  }
  note_to_set = nullptr;
  wave_use_backend(nullptr);
}

// A device that cannot be opened leaves a handle on which the program's whole
// sequence of calls is harmless, and no header ever becomes done.
TEST(UnopenableDevice, EveryCallIsHarmlessAndNoHeaderIsEverDone) {
  // The names must be in place before `rings_open`, and the capture of stderr must begin before it
  // too, as the messages are printed while the devices are being opened.
  wave_alsa_use_devices_for_testing("anc_no_such_device", "anc_no_such_device");
  ::testing::internal::CaptureStderr();
  StreamRings rings{};
  rings_open(&rings);
  // Put back straight after the open, so that an ASSERT failing further down cannot leave the bad
  // names to later tests. The rest of this test runs on the two null handles.
  wave_alsa_use_devices_for_testing(nullptr, nullptr);
  // One line for each, naming the device and ALSA's reason.
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find(": cannot open capture device 'anc_no_such_device': "), std::string::npos)
      << said;
  EXPECT_NE(said.find(": cannot open playback device 'anc_no_such_device': "), std::string::npos)
      << said;
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 2) << said;
  // ALSA's words alone would not tell a missing name from a server that is down.
  EXPECT_NE(said.find("no such device, or its sound server is not running"), std::string::npos)
      << said;
  EXPECT_EQ(rings.capture_device, nullptr);
  EXPECT_EQ(rings.playback_device, nullptr);
  EXPECT_FALSE(wave_in_stats(rings.capture_device).device_open);

  rings_prime(&rings);
  rings_start(&rings);
  // Time for four blocks of 25 ms, so a header completed by mistake would show in the polls and
  // flags below.
  std::this_thread::sleep_for(milliseconds(100));
  for (int pass = 0; pass < 1000; ++pass) {
    ASSERT_FALSE(capture_slot_ready(&rings));
  }
  for (int s = 0; s < SLOT_COUNT; ++s) {
    EXPECT_EQ(wave_flags_load(&rings.capture_headers[s]) & WHDR_DONE, 0u);
    EXPECT_EQ(wave_flags_load(&rings.playback_headers[s]) & WHDR_DONE, 0u);
  }
  rings_shutdown(&rings);

  // The header is zeroed and so not prepared, yet the answer is MMSYSERR_INVALHANDLE and not
  // WAVERR_UNPREPARED: the handle is judged before the header.
  WAVEHDR header{};
  EXPECT_EQ(waveInAddBuffer(nullptr, &header, HEADER_SIZE), MMSYSERR_INVALHANDLE);
  EXPECT_EQ(waveOutWrite(nullptr, &header, HEADER_SIZE), MMSYSERR_INVALHANDLE);
  EXPECT_EQ(waveInClose(nullptr), MMSYSERR_INVALHANDLE);
  EXPECT_EQ(waveOutClose(nullptr), MMSYSERR_INVALHANDLE);
}

// --- Capture -----------------------------------------------------------------

TEST_P(Contract, CaptureFillsNothingBeforeStartThenEveryHeaderWithFlagsThree) {
  HWAVEIN device = open_capture();
  ASSERT_NE(device, nullptr);
  static Slots<8, 1> slots;
  slots.clear(); // fresh for each backend where one program runs them all
  std::memset(slots.samples, 0x7f, sizeof(slots.samples));
  for (int s = 0; s < 8; ++s) {
    ASSERT_EQ(waveInPrepareHeader(device, &slots.headers[s], HEADER_SIZE), MMSYSERR_NOERROR);
    EXPECT_EQ(slots.flags(s), WHDR_PREPARED);
    ASSERT_EQ(waveInAddBuffer(device, &slots.headers[s], HEADER_SIZE), MMSYSERR_NOERROR);
    EXPECT_EQ(slots.flags(s), WHDR_PREPARED | WHDR_INQUEUE);
  }
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(slots.done_count(), 0);
  EXPECT_EQ(wave_in_stats(device).frames, 0u);

  ASSERT_EQ(waveInStart(device), MMSYSERR_NOERROR);
  ASSERT_TRUE(eventually([&] { return slots.done_count() == 8; }, milliseconds(5000)));
  for (int s = 0; s < 8; ++s) {
    EXPECT_EQ(slots.flags(s), BLOCK_DONE);
    EXPECT_EQ(slots.headers[s].dwBytesRecorded, 400u);
    for (int k = 0; k < 200; ++k) {
      ASSERT_EQ(slots.samples[s][k], 0) << "slot " << s << " sample " << k;
    }
  }
  const WaveStats stats = wave_in_stats(device);
  EXPECT_EQ(stats.blocks, 8u);
  EXPECT_GE(stats.frames, 8u * 200u);
  EXPECT_EQ(stats.refusals, 0u);
  EXPECT_EQ(waveInStop(device), MMSYSERR_NOERROR);
  EXPECT_EQ(waveInClose(device), MMSYSERR_NOERROR);
}

TEST_P(Contract, StoppedCaptureFillsNothingUntilStartedAgain) {
  HWAVEIN device = open_capture();
  ASSERT_NE(device, nullptr);
  static Slots<4, 1> slots;
  slots.clear(); // fresh for each backend where one program runs them all
  waveInPrepareHeader(device, &slots.headers[0], HEADER_SIZE);
  waveInAddBuffer(device, &slots.headers[0], HEADER_SIZE);
  waveInStart(device);
  ASSERT_TRUE(eventually([&] { return slots.flags(0) == BLOCK_DONE; }, milliseconds(5000)));
  waveInStop(device);

  for (int s = 1; s < 4; ++s) {
    waveInPrepareHeader(device, &slots.headers[s], HEADER_SIZE);
    waveInAddBuffer(device, &slots.headers[s], HEADER_SIZE);
  }
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(slots.done_count(), 1);

  waveInStart(device);
  EXPECT_TRUE(eventually([&] { return slots.done_count() == 4; }, milliseconds(5000)));
  EXPECT_EQ(waveInClose(device), MMSYSERR_NOERROR);
}

// --- Refusals ----------------------------------------------------------------

// The calls of one direction, so that both get the same refusal checks. Each
// is held so that queued headers stay queued: capture is not started, and
// playback is paused.
struct Direction {
  const char* name;
  void* (*open)();
  MMRESULT (*prepare)(void*, WAVEHDR*, UINT);
  MMRESULT (*queue)(void*, WAVEHDR*, UINT);
  MMRESULT (*unprepare)(void*, WAVEHDR*, UINT);
  MMRESULT (*close)(void*);
  WaveStats (*stats)(void*);
};

const Direction DIRECTIONS[] = {
    {"capture", [] { return static_cast<void*>(open_capture()); },
     [](void* d, WAVEHDR* h, UINT n) { return waveInPrepareHeader(static_cast<HWAVEIN>(d), h, n); },
     [](void* d, WAVEHDR* h, UINT n) { return waveInAddBuffer(static_cast<HWAVEIN>(d), h, n); },
     [](void* d, WAVEHDR* h, UINT n) {
       return waveInUnprepareHeader(static_cast<HWAVEIN>(d), h, n);
     },
     [](void* d) { return waveInClose(static_cast<HWAVEIN>(d)); },
     [](void* d) { return wave_in_stats(static_cast<HWAVEIN>(d)); }},
    {"playback",
     [] {
       HWAVEOUT device = open_playback();
       // Paused before any header is written, because playback starts by itself with the first
       // write; there is no separate start call as for capture.
       waveOutPause(device);
       return static_cast<void*>(device);
     },
     [](void* d, WAVEHDR* h, UINT n) {
       return waveOutPrepareHeader(static_cast<HWAVEOUT>(d), h, n);
     },
     [](void* d, WAVEHDR* h, UINT n) { return waveOutWrite(static_cast<HWAVEOUT>(d), h, n); },
     [](void* d, WAVEHDR* h, UINT n) {
       return waveOutUnprepareHeader(static_cast<HWAVEOUT>(d), h, n);
     },
     [](void* d) { return waveOutClose(static_cast<HWAVEOUT>(d)); },
     [](void* d) { return wave_out_stats(static_cast<HWAVEOUT>(d)); }},
};

// Runs the refusal test once for each pairing of backend and direction, six without PipeWire and
// eight with it. SetUp and TearDown do the same as in Contract.
class Refusals : public ::testing::TestWithParam<std::tuple<BackendCase, Direction>> {
protected:
  void SetUp() override {
    if (const char* why = std::get<0>(GetParam()).unavailable()) {
      GTEST_SKIP() << why;
    }
    std::get<0>(GetParam()).choose();
  }
  void TearDown() override {
    wave_use_backend(nullptr);
    wave_use_devices(nullptr, nullptr);
  }
};

TEST_P(Refusals, BadHeadersAreRefusedCountedAndLeftAsTheyWere) {
  const Direction& d = std::get<1>(GetParam());
  void* device = d.open();
  ASSERT_NE(device, nullptr);
  // One header more than the queue can hold, for the refusal when it is full. The slots are static
  // and a run ends with headers still flagged as queued, so they are reset before the flags are
  // compared with 0.
  static Slots<WAVE_QUEUE_CAPACITY + 1, 2> slots;
  for (int s = 0; s <= WAVE_QUEUE_CAPACITY; ++s) {
    slots.reset(s);
  }
  WAVEHDR* first = &slots.headers[0];

  EXPECT_EQ(d.queue(device, first, HEADER_SIZE), WAVERR_UNPREPARED);
  EXPECT_EQ(slots.flags(0), 0u);
  EXPECT_EQ(d.stats(device).refusals, 1u);

  // Of these two refusals only the one from `queue` is counted, which takes the counter from 1 to
  // 2.
  EXPECT_EQ(d.prepare(device, first, HEADER_SIZE - 1), MMSYSERR_INVALPARAM);
  EXPECT_EQ(d.queue(device, first, HEADER_SIZE - 1), MMSYSERR_INVALPARAM);
  EXPECT_EQ(d.stats(device).refusals, 2u);
  // A null header is a bad parameter on a good handle, a null handle an
  // invalid handle whatever the header.
  EXPECT_EQ(d.prepare(device, nullptr, HEADER_SIZE), MMSYSERR_INVALPARAM);
  EXPECT_EQ(d.unprepare(device, nullptr, HEADER_SIZE), MMSYSERR_INVALPARAM);
  // Calls on a null handle have no device to count against, and refused parameters to `prepare`
  // and `unprepare` are not counted. Of the six calls in this group only the last adds one, giving
  // 3.
  EXPECT_EQ(d.prepare(nullptr, first, HEADER_SIZE), MMSYSERR_INVALHANDLE);
  EXPECT_EQ(d.queue(nullptr, first, HEADER_SIZE), MMSYSERR_INVALHANDLE);
  EXPECT_EQ(d.unprepare(nullptr, first, HEADER_SIZE), MMSYSERR_INVALHANDLE);
  EXPECT_EQ(d.queue(device, nullptr, HEADER_SIZE), MMSYSERR_INVALPARAM);
  EXPECT_EQ(d.stats(device).refusals, 3u);

  ASSERT_EQ(d.prepare(device, first, HEADER_SIZE), MMSYSERR_NOERROR);
  ASSERT_EQ(d.queue(device, first, HEADER_SIZE), MMSYSERR_NOERROR);
  EXPECT_EQ(d.queue(device, first, HEADER_SIZE), WAVERR_STILLPLAYING);
  EXPECT_EQ(d.stats(device).refusals, 4u);
  // Even with its flags wiped by the caller, a queued header is not queued twice.
  wave_flags_store(first, WHDR_PREPARED);
  EXPECT_EQ(d.queue(device, first, HEADER_SIZE), WAVERR_STILLPLAYING);
  EXPECT_EQ(d.stats(device).refusals, 5u);
  // Puts back the flags the device had set, so that the unprepare below meets the header in its
  // true state and the flags can be compared afterwards.
  wave_flags_store(first, WHDR_PREPARED | WHDR_INQUEUE);

  // Unlike the bad parameters above, unpreparing a queued header does count as a refusal: 5
  // becomes 6.
  EXPECT_EQ(d.unprepare(device, first, HEADER_SIZE), WAVERR_STILLPLAYING);
  EXPECT_EQ(slots.flags(0), WHDR_PREPARED | WHDR_INQUEUE);
  EXPECT_EQ(d.stats(device).refusals, 6u);

  // Header 0 is already queued, so starting at 1 brings the queue exactly to WAVE_QUEUE_CAPACITY.
  for (int s = 1; s < WAVE_QUEUE_CAPACITY; ++s) {
    d.prepare(device, &slots.headers[s], HEADER_SIZE);
    ASSERT_EQ(d.queue(device, &slots.headers[s], HEADER_SIZE), MMSYSERR_NOERROR) << s;
  }
  WAVEHDR* extra = &slots.headers[WAVE_QUEUE_CAPACITY];
  d.prepare(device, extra, HEADER_SIZE);
  // This header is prepared and sound; what refuses it is the full queue, hence the general
  // MMSYSERR_ERROR. It must not be left marked as queued, or the unprepare below would answer
  // WAVERR_STILLPLAYING.
  EXPECT_EQ(d.queue(device, extra, HEADER_SIZE), MMSYSERR_ERROR);
  EXPECT_EQ(d.stats(device).refusals, 7u);

  // A header that is not queued unprepares; unpreparing it again is harmless.
  EXPECT_EQ(d.unprepare(device, extra, HEADER_SIZE), MMSYSERR_NOERROR);
  EXPECT_EQ(wave_flags_load(extra), 0u);
  EXPECT_EQ(d.unprepare(device, extra, HEADER_SIZE), MMSYSERR_NOERROR);
  // No block was completed during the test, which confirms that the held device kept its queue
  // full while the refusals were counted. The close then has to succeed with that full queue.
  EXPECT_EQ(d.stats(device).blocks, 0u);
  EXPECT_EQ(d.close(device), MMSYSERR_NOERROR);
}

INSTANTIATE_TEST_SUITE_P(EveryBackend, Refusals,
                         ::testing::Combine(::testing::ValuesIn(BACKENDS),
                                            ::testing::ValuesIn(DIRECTIONS)),
                         [](const auto& info) {
                           // Gives names such as "alsa_null_device_capture", unique as long as the
                           // names within each table are.
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  std::get<1>(info.param).name;
                         });

TEST_P(Contract, CaptureHeaderAddedTwiceIsFilledOnce) {
  HWAVEIN device = open_capture();
  ASSERT_NE(device, nullptr);
  static Slots<2, 1> slots;
  slots.clear(); // fresh for each backend where one program runs them all
  for (int s = 0; s < 2; ++s) {
    waveInPrepareHeader(device, &slots.headers[s], HEADER_SIZE);
  }
  waveInAddBuffer(device, &slots.headers[0], HEADER_SIZE);
  EXPECT_EQ(waveInAddBuffer(device, &slots.headers[0], HEADER_SIZE), WAVERR_STILLPLAYING);
  waveInAddBuffer(device, &slots.headers[1], HEADER_SIZE);
  waveInStart(device);
  ASSERT_TRUE(eventually([&] { return slots.done_count() == 2; }, milliseconds(5000)));
  std::this_thread::sleep_for(milliseconds(50));
  const WaveStats stats = wave_in_stats(device);
  EXPECT_EQ(stats.blocks, 2u);
  EXPECT_EQ(stats.refusals, 1u);
  EXPECT_GT(stats.dropped_frames, 0u); // the rest found no header
  waveInClose(device);
}

// --- Pause, unprepare and close with buffers queued --------------------------

// What the program does at the end: capture only stopped, playback only
// paused, every header unprepared (refused for the queued ones), both closed.
// Close returns, and nothing touches a header after it.
TEST_P(Contract, TheProgramsShutdownWithBuffersQueuedReleasesEverything) {
  static StreamRings rings{};
  rings_open(&rings);
  ASSERT_NE(rings.capture_device, nullptr);
  ASSERT_NE(rings.playback_device, nullptr);
  // Has to come before `rings_prime`, which queues the playback slots; unpaused, they would start
  // to play and complete.
  waveOutPause(rings.playback_device); // keeps all 40 playback slots queued
  rings_prime(&rings);
  rings_start(&rings);
  int processed = 0;
  // 100 blocks take the 40 capture slots round two and a half times, about 2.5 seconds on a
  // real-time clock. Each pass tries to write one playback slot that is still queued, which gives
  // the 100 refusals checked below.
  while (processed < 100) {
    if (capture_slot_ready(&rings)) {
      rings_recycle(&rings); // the written playback slot is refused: still queued
      ++processed;
    }
  }
  const WaveStats out_before = wave_out_stats(rings.playback_device);
  EXPECT_EQ(out_before.blocks, 0u);
  EXPECT_EQ(out_before.refusals, 100u);

  rings_shutdown(&rings);

  for (int s = 0; s < SLOT_COUNT; ++s) {
    // The refused unprepare left the flags alone, and close does not mark the abandoned headers as
    // done.
    EXPECT_EQ(wave_flags_load(&rings.playback_headers[s]), WHDR_PREPARED | WHDR_INQUEUE);
  }
  static StreamRings after;
  // A byte copy taken after the close, headers and samples together. If a backend thread were
  // still at work, a write within the next 100 ms, four periods, would show up in the comparison.
  std::memcpy(&after, &rings, sizeof(rings));
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(std::memcmp(&after, &rings, sizeof(rings)), 0) << "a header changed after close";
}

TEST_P(Contract, PausedPlaybackKeepsItsQueueAndClosesWithIt) {
  HWAVEOUT device = open_playback();
  ASSERT_NE(device, nullptr);
  static Slots<4, 2> slots;
  slots.clear(); // fresh for each backend where one program runs them all
  EXPECT_EQ(waveOutPause(device), MMSYSERR_NOERROR);
  for (int s = 0; s < 4; ++s) {
    waveOutPrepareHeader(device, &slots.headers[s], HEADER_SIZE);
    waveOutWrite(device, &slots.headers[s], HEADER_SIZE);
  }
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(slots.done_count(), 0);
  EXPECT_EQ(wave_out_stats(device).frames, 0u);
  for (int s = 0; s < 4; ++s) {
    EXPECT_EQ(waveOutUnprepareHeader(device, &slots.headers[s], HEADER_SIZE), WAVERR_STILLPLAYING);
  }
  EXPECT_EQ(waveOutClose(device), MMSYSERR_NOERROR);
}

TEST_P(Contract, PlaybackPlaysFromTheFirstWriteAndKeepsPrepared) {
  if (!GetParam().playback_runs_alone) {
    GTEST_SKIP() << GetParam().name << " plays only while capture runs its clock";
  }
  HWAVEOUT device = open_playback();
  ASSERT_NE(device, nullptr);
  static Slots<4, 2> slots;
  slots.clear(); // fresh for each backend where one program runs them all
  for (int s = 0; s < 4; ++s) {
    waveOutPrepareHeader(device, &slots.headers[s], HEADER_SIZE);
    waveOutWrite(device, &slots.headers[s], HEADER_SIZE);
  }
  ASSERT_TRUE(eventually([&] { return slots.done_count() == 4; }, milliseconds(5000)));
  for (int s = 0; s < 4; ++s) {
    EXPECT_EQ(slots.flags(s), BLOCK_DONE);
    EXPECT_EQ(waveOutUnprepareHeader(device, &slots.headers[s], HEADER_SIZE), MMSYSERR_NOERROR);
    EXPECT_EQ(slots.flags(s), WHDR_DONE);
  }
  const WaveStats stats = wave_out_stats(device);
  EXPECT_EQ(stats.blocks, 4u);
  EXPECT_EQ(stats.frames, 800u);
  EXPECT_EQ(waveOutClose(device), MMSYSERR_NOERROR);
}

} // namespace
