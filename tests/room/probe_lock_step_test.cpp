// The probe's schedule through the room model alone (the Windows build's
// virtual room) records exactly what it records through the program's main
// loop and rings on the room backend, for rooms of every kind of path.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/run_program.h"
#include "platform/keys/key_source.h"
#include "platform/room/room.h"
#include "platform/wave/wave_core.h"
#include "sim/probe_lock_step.h"

namespace {

bool schedule_recorded() {
  return probe_recording_complete();
}

int enter() {
  return 13;
}

const KeySource UNTIL_RECORDED = {
    .name = "recorded", .key_waiting = schedule_recorded, .read_key = enter};

// The probe as tools/probe.cpp runs it in the room on Linux.
void record_through_rings(const RoomModelConfig& room, ProbeRecording* recording) {
  RoomConfig config = room_defaults();
  config.model = room;
  config.clock = ROOM_LOCK_STEP;
  config.advance_on_write = true;
  ASSERT_EQ(room_configure(&config), nullptr);
  const WaveBackend* before = wave_current_backend();
  wave_use_backend(&WAVE_BACKEND_ROOM);
  key_source_use(&UNTIL_RECORDED);
  probe_recording_arm(recording);
  run_program_with(probe_process_block);
  probe_recording_disarm();
  key_source_use(nullptr);
  wave_use_backend(before);
}

struct RoomCase {
  const char* name;
  RoomModelConfig (*make)();
};

RoomResponse* short_response() {
  static RoomResponse response{};
  response.length = 6;
  const double taps[] = {0.0, 0.0, 0.6, -0.25, 0.0, 0.1};
  for (int i = 0; i < response.length; ++i) {
    response.taps[i] = taps[i];
  }
  return &response;
}

const RoomCase CASES[] = {
    {"Defaults", room_model_defaults},
    {"GainsDelaysAndAnInvertedPath",
     [] {
       RoomModelConfig room = room_model_defaults();
       room.noise_path = {0.7, 37, false};
       room.anti_path = {0.3, 5, true};
       return room;
     }},
    {"BackgroundNoise",
     [] {
       RoomModelConfig room = room_model_defaults();
       room.noise_level = 0.001;
       room.noise_seed = 7;
       return room;
     }},
    {"ClippingAtFullScale",
     [] {
       RoomModelConfig room = room_model_defaults();
       room.noise_path.gain = 1.0;
       room.anti_path.gain = 1.0;
       return room;
     }},
    {"AnImpulseResponse",
     [] {
       RoomModelConfig room = room_model_defaults();
       room.anti_path.response = short_response();
       return room;
     }},
};

class ProbeLockStep : public testing::TestWithParam<RoomCase> {};

TEST_P(ProbeLockStep, RecordsWhatTheRingsRecordInTheRoom) {
  const RoomModelConfig room = GetParam().make();
  ASSERT_EQ(room_model_check(&room), nullptr);
  ProbeRecording rings;
  ProbeRecording alone;
  record_through_rings(room, &rings);
  probe_record_lock_step(&room, &alone);
  ASSERT_EQ(rings.blocks, PROBE_BLOCKS);
  ASSERT_EQ(alone.blocks, PROBE_BLOCKS);
  ASSERT_EQ(alone.mic.size(), rings.mic.size());
  for (size_t n = 0; n < rings.mic.size(); ++n) {
    ASSERT_EQ(alone.mic[n], rings.mic[n]) << "sample " << n;
  }
  EXPECT_FALSE(probe_recording_complete()) << "left armed";
}

INSTANTIATE_TEST_SUITE_P(Rooms, ProbeLockStep, testing::ValuesIn(CASES),
                         [](const testing::TestParamInfo<RoomCase>& info) {
                           return std::string(info.param.name);
                         });

} // namespace
