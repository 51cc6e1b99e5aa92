#include "tools/cli/options.h"

#include <getopt.h>
#include <sys/stat.h>
#ifndef ANC_ROOM_NO_SNDFILE
#include <sndfile.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "sim/printable.h"
#include "tools/cli/shard.h"
#include "tools/cli/tool.h"

namespace {

bool number_in(const char* text, double lo, double hi, double* value) {
  return parse_double(text, value) && *value >= lo && *value <= hi;
}

// A duration: at least one block (25 ms), or nothing runs.
bool seconds_up_to(const char* text, double hi, double* value) {
  constexpr double ONE_BLOCK = static_cast<double>(BLOCK_LENGTH) / SAMPLE_RATE;
  return number_in(text, ONE_BLOCK, hi, value);
}

bool whole_in(const char* text, long lo, long hi, long* value) {
  return parse_long(text, value) && *value >= lo && *value <= hi;
}

bool parse_grid(const char* text, GridRange* range) {
  const std::string s = text;
  const size_t a = s.find(':');
  const size_t b = a == std::string::npos ? a : s.find(':', a + 1);
  if (b == std::string::npos) {
    return false;
  }
  GridRange r{};
  if (!parse_long(s.substr(0, a).c_str(), &r.lo) ||
      !parse_long(s.substr(a + 1, b - a - 1).c_str(), &r.hi) ||
      !parse_long(s.substr(b + 1).c_str(), &r.step) || r.step <= 0 || r.lo > r.hi) {
    return false;
  }
  *range = r;
  return true;
}

bool split_list(const char* text, std::vector<std::string>* items) {
  items->clear();
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, ',');) {
    if (item.empty()) {
      return false;
    }
    items->push_back(item);
  }
  return !items->empty() && text[std::strlen(text) - 1] != ',';
}

bool set_gain(const char* value, RoomPath* path) {
  double gain = 0.0;
  if (!number_in(value, 0.0, 1000.0, &gain)) {
    return false;
  }
  path->gain = gain;
  return true;
}

bool set_delay(const char* value, RoomPath* path) {
  long delay = 0;
  if (!whole_in(value, 0, ROOM_MAX_DELAY, &delay)) {
    return false;
  }
  path->delay = static_cast<int>(delay);
  return true;
}

// X,Y,Z: three decimal numbers of metres, each from 0 to 1000.
bool parse_point(const char* text, double point[3]) {
  std::vector<std::string> items;
  if (!split_list(text, &items) || items.size() != 3) {
    return false;
  }
  double parsed[3];
  for (int i = 0; i < 3; ++i) {
    if (!number_in(items[static_cast<size_t>(i)].c_str(), 0.0, 1000.0, &parsed[i])) {
      return false;
    }
  }
  std::copy(parsed, parsed + 3, point);
  return true;
}

#define POINT_LIMITS "X,Y,Z, three decimal numbers of metres from 0 to 1000"

} // namespace

uint64_t grid_count(const GridRange& r) {
  if (r.step <= 0 || r.hi < r.lo) {
    return 0;
  }
  // HI-LO as unsigned is the true distance for any LO not above HI.
  const uint64_t span = static_cast<uint64_t>(r.hi) - static_cast<uint64_t>(r.lo);
  const uint64_t steps = span / static_cast<uint64_t>(r.step);
  return steps == UINT64_MAX ? UINT64_MAX : steps + 1;
}

long grid_value(const GridRange& r, uint64_t index) {
  // index * STEP is at most HI-LO: no overflow, and the sum is back in range.
  return static_cast<long>(static_cast<uint64_t>(r.lo) + index * static_cast<uint64_t>(r.step));
}

long grid_last(const GridRange& r) {
  return grid_value(r, grid_count(r) - 1);
}

double grid_spacing(const GridRange& r, long span) {
  return static_cast<double>(std::min(r.step, span));
}

namespace {

// Which commands take the options of each group.
#define ROOM_COMMANDS "live run sweep predict probe"

// The options whose meaning differs between commands are told per command,
// in an entry each. An entry that several commands take sets the field of
// each: the command parsed reads its own.
bool set_jobs(const char* v, long* jobs) {
  return whole_in(v, 1, 1024, jobs);
}

#define SIMULATED_SECONDS "a decimal number of seconds from 0.025 (one block) to 36000"
#define PLOT_FORMATS                                                                               \
  " (gnuplot): an SVG picture for a name ending in .svg, a PNG for .png (and for a device or a "   \
  "pipe); other names are refused"

} // namespace

const OptionEntry OPTION_TABLE[] = {
    {"seconds", 's', "N", "run", "Options",
     "simulated seconds (default 30), rounded up to whole 25 ms blocks: Enter is pressed at N "
     "unless the script presses it earlier",
     SIMULATED_SECONDS,
     [](const char* v, Options* o) { return seconds_up_to(v, 36000.0, &o->run.seconds); }},
    {"seconds", 's', "N", "sweep", "Options",
     "simulated seconds per case (default 20), rounded up to whole 25 ms blocks", SIMULATED_SECONDS,
     [](const char* v, Options* o) { return seconds_up_to(v, 36000.0, &o->sweep.seconds); }},
    {"freq", 0, "F", "predict", "Options",
     "one tone, with the nearest tones that converge (default: every allowed tone, as a table)",
     "a multiple of 50 from 50 to 3950 Hz",
     [](const char* v, Options* o) {
       long freq = 0;
       if (!whole_in(v, FREQ_LOWEST, FREQ_HIGHEST, &freq) || freq % FREQ_STEP != 0) {
         return false;
       }
       o->predict.freq = static_cast<int>(freq);
       return true;
     }},
    {"delay", 0, "D", "predict", "Options",
     "the rings' delay in samples in front of both paths (default 8000, the program's 40 "
     "blocks; probe measures the whole loop on real devices)",
     "a whole number of samples from 0 to 16000",
     [](const char* v, Options* o) {
       long delay = 0;
       if (!whole_in(v, 0, 2 * ROOM_MAX_DELAY, &delay)) {
         return false;
       }
       o->predict.ring_delay = static_cast<int>(delay);
       return true;
     }},
    {"presses", 'p', "K", "predict", "Options",
     "also predicts this step size, in the direction that converges (normal where none does): "
     "-k is k presses of n (x 0.9), +k is k presses of m (x 10/9)",
     "a whole number from -1000 to 1000",
     [](const char* v, Options* o) {
       long presses = 0;
       if (!whole_in(v, -1000, 1000, &presses)) {
         return false;
       }
       o->predict.step_presses = static_cast<int>(presses);
       o->predict.step_presses_given = true;
       return true;
     }},
    {"seconds", 's', "N", "predict probe", "Options",
     "the horizon within which a step size must reach 40 dB (default 60)",
     "a decimal number of seconds from 0.025 (one block) to 3600",
     [](const char* v, Options* o) {
       return seconds_up_to(v, 3600.0, &o->predict.seconds) &&
              seconds_up_to(v, 3600.0, &o->probe.seconds);
     }},
    {"keys", 'k', "SCRIPT", "run process", "Options",
     "keys at simulated times (see 'Key script' below); @FILE reads the script from FILE", nullptr,
     [](const char* v, Options* o) {
       o->run.keys = o->process.keys = v;
       return true;
     }},
    {"log", 0, "FILE", "run process probe", "Options",
     "where the program's menus and status lines go (default: thrown away)", nullptr,
     [](const char* v, Options* o) {
       o->run.log = o->process.log = o->probe.log = v;
       return true;
     }},
    {"quiet", 'q', nullptr, "run", "Options", "no per-second table, only the summary", nullptr,
     [](const char*, Options* o) {
       o->run.quiet = true;
       return true;
     }},
    {"jobs", 'j', "J", "sweep", "Options", "cases run at once (default: every core it may use)",
     "a whole number from 1 to 1024",
     [](const char* v, Options* o) { return set_jobs(v, &o->sweep.jobs); }},
    {"jobs", 'j', "J", "predict probe", "Options",
     "tones worked out at once (default: every core it may use)", "a whole number from 1 to 1024",
     [](const char* v, Options* o) {
       return set_jobs(v, &o->predict.jobs) && set_jobs(v, &o->probe.jobs);
     }},
    {"yes", 'y', nullptr, "sweep", "Options",
     "runs a sweep estimated at more than an hour (refused without it)", nullptr,
     [](const char*, Options* o) {
       o->sweep.yes = true;
       return true;
     }},
    {"resume", 0, nullptr, "sweep", "Options",
     "goes on with the sweep in the --csv file: the cases already there are skipped and the "
     "new ones added (its room and seconds must be these, and a shard's grid and shard)",
     nullptr,
     [](const char*, Options* o) {
       o->sweep.resume = true;
       return true;
     }},
    {"shard", 0, "K/N", "sweep", "Options",
     "runs only shard K of N (from 0 to N-1) of the grid, every Nth case from case K, for "
     "'anc-room merge' to join with the others; the CSV records it",
     "K/N, N a whole number from 1 to 1000000 and K from 0 to N-1",
     [](const char* v, Options* o) {
       return parse_shard(v, &o->sweep.shard_index, &o->sweep.shard_count);
     }},
    {"force", 'f', nullptr, "run process merge predict probe", "Outputs",
     "replaces outputs that are read-only files (refused without it)", nullptr,
     [](const char*, Options* o) {
       o->run.force = o->process.force = o->merge.force = o->predict.force = o->probe.force = true;
       return true;
     }},
    {"force", 'f', nullptr, "sweep", "Outputs",
     "replaces outputs that are read-only files, and the CSV where it exists, as the sweep "
     "starts (refused without it or --resume)",
     nullptr,
     [](const char*, Options* o) {
       o->sweep.force = true;
       return true;
     }},
    {"wav-mic", 0, "FILE", "run", "Outputs", "the microphone, mono 16-bit 8000 Hz WAV", nullptr,
     [](const char* v, Options* o) {
       o->run.wav_mic = v;
       return true;
     }},
    {"wav-speakers", 0, "FILE", "run", "Outputs",
     "what the speakers played, stereo WAV (left the noise, right the anti-noise)", nullptr,
     [](const char* v, Options* o) {
       o->run.wav_speakers = v;
       return true;
     }},
    {"csv", 0, "FILE", "run", "Outputs", "the levels per block (25 ms)", nullptr,
     [](const char* v, Options* o) {
       o->run.csv = v;
       return true;
     }},
    {"csv", 0, "FILE", "sweep", "Outputs", "one line per case, written as cases finish", nullptr,
     [](const char* v, Options* o) {
       o->sweep.csv = v;
       return true;
     }},
    {"csv", 0, "FILE", "merge", "Outputs", "the sweep's CSV, joined from its shards", nullptr,
     [](const char* v, Options* o) {
       o->merge.csv = v;
       return true;
     }},
    {"csv", 0, "FILE", "predict", "Outputs", "one line per tone", nullptr,
     [](const char* v, Options* o) {
       o->predict.csv = v;
       return true;
     }},
    {"plot", 0, "FILE", "run", "Outputs", "the convergence plot" PLOT_FORMATS, nullptr,
     [](const char* v, Options* o) {
       o->run.plot = v;
       return true;
     }},
    {"plot", 0, "FILE", "sweep merge", "Outputs", "the heat map" PLOT_FORMATS, nullptr,
     [](const char* v, Options* o) {
       o->sweep.plot = o->merge.plot = v;
       return true;
     }},
#ifndef ANC_ROOM_NO_GNUPLOT
    {"plot", 0, "FILE", "predict", "Outputs",
     "with --freq the predicted convergence, without it the theory map" PLOT_FORMATS, nullptr,
     [](const char* v, Options* o) {
       o->predict.plot = v;
       return true;
     }},
#endif
    {"freqs", 0, "LO:HI:STEP", "sweep", "Grid", "frequencies in Hz (default 50:3950:50)",
     "LO:HI:STEP, LO not above HI and STEP above 0, multiples of 50 from 50 to 3950",
     [](const char* v, Options* o) {
       GridRange r{};
       if (!parse_grid(v, &r) || r.lo < FREQ_LOWEST || r.hi > FREQ_HIGHEST ||
           r.lo % FREQ_STEP != 0 || r.step % FREQ_STEP != 0) {
         return false;
       }
       o->sweep.freqs = r;
       return true;
     }},
    {"presses", 0, "LO:HI:STEP", "sweep", "Grid",
     "step sizes as key presses from the start value 0.0001: -k is k presses of n (x 0.9), +k "
     "is k presses of m (x 10/9) (default -40:10:2)",
     "LO:HI:STEP, LO not above HI and STEP above 0, whole numbers from -1000 to 1000",
     [](const char* v, Options* o) {
       GridRange r{};
       if (!parse_grid(v, &r) || r.lo < -1000 || r.hi > 1000) {
         return false;
       }
       o->sweep.presses = r;
       return true;
     }},
    {"directions", 0, "LIST", "sweep", "Grid", "update directions (default normal,reverse)",
     "normal, reverse or normal,reverse",
     [](const char* v, Options* o) {
       std::vector<std::string> items;
       if (!split_list(v, &items)) {
         return false;
       }
       o->sweep.normal = o->sweep.reverse = false;
       for (const std::string& item : items) {
         if (item == "normal") {
           o->sweep.normal = true;
         } else if (item == "reverse") {
           o->sweep.reverse = true;
         } else {
           return false;
         }
       }
       return true;
     }},
    {"delays", 0, "LIST", "sweep", "Grid",
     "extra delays of the anti-noise path in samples, added to --anti-delay (default 0)",
     "a list of whole numbers from 0 to 8000, e.g. 0,4,8",
     [](const char* v, Options* o) {
       std::vector<std::string> items;
       if (!split_list(v, &items)) {
         return false;
       }
       std::vector<int>& delays = o->sweep.delays;
       delays.clear();
       for (const std::string& item : items) {
         long delay = 0;
         if (!whole_in(item.c_str(), 0, ROOM_MAX_DELAY, &delay)) {
           return false;
         }
         // A delay given twice is swept once, as a direction is.
         if (std::find(delays.begin(), delays.end(), delay) == delays.end()) {
           delays.push_back(static_cast<int>(delay));
         }
       }
       return true;
     }},
    {"theory", 0, nullptr, "sweep", "Grid",
     "draws the predicted step-size ceiling and the +-90 degree phase boundary over each panel "
     "of the heat map (see 'anc-room predict')",
     nullptr,
     [](const char*, Options* o) {
       o->sweep.theory = true;
       return true;
     }},
    {"map-seconds", 0, "N", "predict", "Theory map",
     "the simulated seconds after which the map's cancellation is taken (default 20, as sweep)",
     "a decimal number of seconds from 0.025 (one block) to 3600",
     [](const char* v, Options* o) { return seconds_up_to(v, 3600.0, &o->predict.map_seconds); }},
    {"presses-map", 0, "LO:HI:STEP", "predict", "Theory map",
     "the map's rows as key presses from the start value (default -40:10:2, as sweep)",
     "LO:HI:STEP, LO not above HI and STEP above 0, whole numbers from -1000 to 1000",
     [](const char* v, Options* o) {
       GridRange r{};
       if (!parse_grid(v, &r) || r.lo < -1000 || r.hi > 1000) {
         return false;
       }
       o->predict.map_presses = r;
       return true;
     }},
#ifndef ANC_ROOM_NO_SNDFILE
    {"wav", 0, "FILE", "probe", "Outputs", "the recording, mono 16-bit 8000 Hz WAV", nullptr,
     [](const char* v, Options* o) {
       o->probe.wav = v;
       return true;
     }},
    {"save-ir", 0, "DIR", "probe", "Outputs",
     "the two responses measured, DIR/left.wav and DIR/right.wav (mono float 8000 Hz WAV, "
     "lag 0 the sample leaving the speaker), for --left-ir and --right-ir; DIR is made "
     "when it is not there, and one that holds either already is refused without --force",
     "a folder's name",
     [](const char* v, Options* o) {
       o->probe.save_ir = v;
       return v[0] != '\0';
     }},
#endif
#ifdef ANC_ROOM_SYSTEM_WAVE
    // The system's wave calls, as anc.exe makes them: the default devices
    // (WAVE_MAPPER), which the system's sound settings choose.
    {"capture", 0, "DEV", "probe", "Devices",
     "the real capture device instead of the room: 'default', the one anc.exe records "
     "(chosen in the system's sound settings)",
     "'default' only",
     [](const char* v, Options* o) {
       o->devices.capture = v;
       return std::strcmp(v, "default") == 0;
     }},
    {"playback", 0, "DEV", "probe", "Devices",
     "the real playback device: 'default', the one anc.exe plays on (either option alone "
     "means both)",
     "'default' only",
     [](const char* v, Options* o) {
       o->devices.playback = v;
       return std::strcmp(v, "default") == 0;
     }},
#else
    {"capture", 0, "DEV", "probe live", "Devices",
     "a real capture device (ALSA; 'default' for the default): the real loop instead "
     "of the room",
     nullptr,
     [](const char* v, Options* o) {
       o->devices.capture = v;
       return true;
     }},
    {"playback", 0, "DEV", "probe live", "Devices", "a real playback device (as --capture)",
     nullptr,
     [](const char* v, Options* o) {
       o->devices.playback = v;
       return true;
     }},
    {"backend", 0, "NAME", "probe live", "Devices",
     "the wave backend for the real devices, as anc's --backend (default: alsa, or pipewire "
     "where ALSA's default device leads to PipeWire and the devices are the default); alone it "
     "means the default devices",
     "a backend of this build: " DEVICE_BACKENDS_TEXT,
     [](const char* v, Options* o) {
       if (device_backend(v) == nullptr) {
         return false;
       }
       o->devices.backend = v;
       return true;
     }},
#endif
    {"noise-gain", 0, "G", ROOM_COMMANDS, "Room",
     "gain of the noise speaker's path, the left channel (default 0.5)",
     "a decimal number from 0 to 1000",
     [](const char* v, Options* o) {
       o->noise_path_given = true;
       return set_gain(v, &o->room.noise_path);
     }},
    {"noise-delay", 0, "N", ROOM_COMMANDS, "Room", "its delay in samples (default 0)",
     "a whole number from 0 to 8000",
     [](const char* v, Options* o) {
       o->noise_path_given = true;
       return set_delay(v, &o->room.noise_path);
     }},
    {"noise-invert", 0, nullptr, ROOM_COMMANDS, "Room", "inverts its polarity", nullptr,
     [](const char*, Options* o) {
       o->noise_path_given = true;
       o->room.noise_path.inverted = true;
       return true;
     }},
    {"anti-gain", 0, "G", ROOM_COMMANDS, "Room",
     "gain of the anti-noise speaker's path, the right channel (default 0.5)",
     "a decimal number from 0 to 1000",
     [](const char* v, Options* o) {
       o->anti_path_given = true;
       return set_gain(v, &o->room.anti_path);
     }},
    {"anti-delay", 0, "N", ROOM_COMMANDS, "Room", "its delay in samples (default 0)",
     "a whole number from 0 to 8000",
     [](const char* v, Options* o) {
       o->anti_path_given = true;
       return set_delay(v, &o->room.anti_path);
     }},
    {"anti-invert", 0, nullptr, ROOM_COMMANDS, "Room", "inverts its polarity", nullptr,
     [](const char*, Options* o) {
       o->anti_path_given = true;
       o->room.anti_path.inverted = true;
       return true;
     }},
#ifndef ANC_ROOM_NO_SNDFILE
    {"left-ir", 0, "WAV", ROOM_COMMANDS, "Room",
     "the noise speaker's path as an impulse response: a mono WAV at 8000 Hz, 16-bit or "
     "float, up to one second (8001 samples), in place of --noise-gain, --noise-delay and "
     "--noise-invert",
     nullptr,
     [](const char* v, Options* o) {
       o->left_ir = v;
       return true;
     }},
    {"right-ir", 0, "WAV", ROOM_COMMANDS, "Room",
     "the anti-noise speaker's path as an impulse response, as --left-ir, in place of "
     "--anti-gain, --anti-delay and --anti-invert",
     nullptr,
     [](const char* v, Options* o) {
       o->right_ir = v;
       return true;
     }},
#endif
    {"background", 0, "DBFS", ROOM_COMMANDS, "Room",
     "white background noise at this RMS level (default: none)",
     "a decimal level in dBFS from -200 to 0, e.g. -60",
     [](const char* v, Options* o) {
       double level = 0.0;
       if (!number_in(v, -200.0, 0.0, &level)) {
         return false;
       }
       o->room.noise_level = std::pow(10.0, level / 20.0);
       return true;
     }},
    {"seed", 0, "N", ROOM_COMMANDS, "Room", "seed of the background noise (default 1)",
     "a whole number from 0 to 2147483647",
     [](const char* v, Options* o) {
       long seed = 0;
       if (!whole_in(v, 0, 2147483647L, &seed)) {
         return false;
       }
       o->room.noise_seed = static_cast<uint64_t>(seed);
       return true;
     }},
    {"size", 0, "X,Y,Z", "room-ir", "Room",
     "the room's width, depth and height in metres (default 5,4,2.5); the speakers and the "
     "microphone are placed from one of its lower corners",
     POINT_LIMITS, [](const char* v, Options* o) { return parse_point(v, o->room_ir.size); }},
    {"absorption", 0, "A", "room-ir", "Room",
     "the fraction of the sound's energy each wall absorbs (default 0.3): 0 a hard wall, 1 "
     "an open window",
     "a decimal number from 0 to 1",
     [](const char* v, Options* o) { return number_in(v, 0.0, 1.0, &o->room_ir.absorption); }},
    {"floor-absorption", 0, "A", "room-ir", "Room",
     "the floor's own, or the desk's the speakers stand on (Z = 0) (default: --absorption's)",
     "a decimal number from 0 to 1",
     [](const char* v, Options* o) {
       return number_in(v, 0.0, 1.0, &o->room_ir.floor_absorption);
     }},
    {"left-speaker", 0, "X,Y,Z", "room-ir", "Room",
     "where the noise speaker (the left channel) stands (default 2.35,1.5,1.2)", POINT_LIMITS,
     [](const char* v, Options* o) { return parse_point(v, o->room_ir.left); }},
    {"right-speaker", 0, "X,Y,Z", "room-ir", "Room",
     "where the anti-noise speaker (the right channel) stands (default 2.65,1.5,1.2)", POINT_LIMITS,
     [](const char* v, Options* o) { return parse_point(v, o->room_ir.right); }},
    {"mic", 0, "X,Y,Z", "room-ir", "Room",
     "where the microphone is (default 2.5,2,1.2: 50 cm in front of the speakers, which are 30 "
     "cm apart)",
     POINT_LIMITS, [](const char* v, Options* o) { return parse_point(v, o->room_ir.mic); }},
    {"length", 'n', "N", "room-ir", "Options",
     "the responses' length in taps at 8000 Hz (default 4000, half a second)",
     "a whole number from 1 to 8001",
     [](const char* v, Options* o) {
       long length = 0;
       if (!whole_in(v, 1, ROOM_MAX_IR, &length)) {
         return false;
       }
       o->room_ir.length = static_cast<int>(length);
       return true;
     }},
    {"gain", 0, "G", "room-ir", "Options",
     "the microphone's sensitivity: both responses times G (default 0.5: a room's "
     "reverberant field reaches the microphone about as loud as its direct sound, and at 1 "
     "the probe's sequence clips it in most rooms); lower it where the probe says the "
     "microphone clipped",
     "a decimal number above 0, up to 10",
     [](const char* v, Options* o) {
       return number_in(v, 0.0, 10.0, &o->room_ir.gain) && o->room_ir.gain > 0.0;
     }},
    {"save-ir", 0, "DIR", "room-ir", "Outputs",
     "writes the two responses into the folder DIR, made when it is not there: DIR/left.wav "
     "(the noise speaker's path) and DIR/right.wav (the anti-noise speaker's), mono float 8000 "
     "Hz WAV for --left-ir and --right-ir (without it the command only reports); a folder that "
     "holds either already is refused without --force",
     "a folder's name",
     [](const char* v, Options* o) {
       o->room_ir.save_ir = v;
       return v[0] != '\0';
     }},
    {"force", 'f', nullptr, "room-ir", "Outputs",
     "replaces the responses in --save-ir's folder, read-only ones too (refused without it)",
     nullptr,
     [](const char*, Options* o) {
       o->room_ir.force = true;
       return true;
     }},
};
const size_t OPTION_COUNT = sizeof(OPTION_TABLE) / sizeof(OPTION_TABLE[0]);

namespace {

constexpr int HELP_CODE = 1;
constexpr int FIRST_CODE = 1000;

// Reads an impulse response: one channel at SAMPLE_RATE, 16-bit PCM or float,
// 1 to ROOM_MAX_IR samples, every one finite. A sample of full scale (32767
// of 32768, or 1.0) is a tap of gain 1. False, reported, when refused.
bool read_response(const char* command, const char* option, const std::string& path,
                   RoomResponse* response) {
  const std::string shown = printable_text(path);
#ifdef ANC_ROOM_NO_SNDFILE
  // The options are not in this build's table; nothing reaches this.
  (void)response;
  report_error(command, "--%s: '%s': WAV files are not in this build", option, shown.c_str());
  return false;
#else
  SF_INFO info{};
  struct stat st {};
  const char* unreadable = nullptr;
  if (path.empty()) {
    unreadable = "no file named";
  } else if (stat(path.c_str(), &st) != 0) {
    unreadable = std::strerror(errno);
  } else if (S_ISDIR(st.st_mode)) {
    unreadable = "it is a folder";
  }
  SNDFILE* file = unreadable != nullptr ? nullptr : sf_open(path.c_str(), SFM_READ, &info);
  if (file == nullptr) {
    if (unreadable == nullptr) {
      report_error(command, "--%s: cannot read '%s': not a WAV file that can be read (%s)", option,
                   shown.c_str(), sf_strerror(nullptr));
    } else {
      report_error(command, "--%s: cannot read '%s': %s", option, shown.c_str(), unreadable);
    }
    return false;
  }
  const int subtype = info.format & SF_FORMAT_SUBMASK;
  const char* fault = nullptr;
  char detail[120] = "";
  if (info.channels != 1) {
    fault = "expected one channel";
    std::snprintf(detail, sizeof(detail), ", found %d", info.channels);
  } else if (info.samplerate != SAMPLE_RATE) {
    fault = "expected 8000 Hz";
    std::snprintf(detail, sizeof(detail), ", found %d Hz: resample it to 8000 Hz", info.samplerate);
  } else if (subtype != SF_FORMAT_PCM_16 && subtype != SF_FORMAT_FLOAT) {
    fault = "expected 16-bit PCM or float samples";
    std::snprintf(detail, sizeof(detail), ", found %s: convert it (sox IN -b 16 OUT)",
                  subtype == SF_FORMAT_PCM_24   ? "24-bit PCM"
                  : subtype == SF_FORMAT_PCM_32 ? "32-bit PCM"
                  : subtype == SF_FORMAT_DOUBLE ? "double"
                  : subtype == SF_FORMAT_PCM_U8 || subtype == SF_FORMAT_PCM_S8
                      ? "8-bit PCM"
                      : "another encoding");
  } else if (info.frames <= 0) {
    fault = "the file holds no samples";
  } else if (info.frames > ROOM_MAX_IR) {
    fault = "longer than one second";
    std::snprintf(detail, sizeof(detail), ": %lld samples, at most 8001",
                  static_cast<long long>(info.frames));
  }
  if (fault == nullptr) {
    response->length = static_cast<int>(info.frames);
    if (sf_readf_double(file, response->taps, info.frames) != info.frames) {
      fault = "cannot read its samples";
    }
  }
  sf_close(file);
  for (int i = 0; fault == nullptr && i < response->length; ++i) {
    fault = std::isfinite(response->taps[i]) ? nullptr : "a sample is not finite";
  }
  if (fault != nullptr) {
    report_error(command, "--%s: '%s': %s%s", option, shown.c_str(), fault, detail);
    return false;
  }
  return true;
#endif
}

// --left-ir and --right-ir into the room, refusing them beside the path's
// gain, delay or polarity, and where the command cannot use them yet.
bool take_responses(const Command& command, Options* options, bool* unreadable) {
  const char* name = command.name;
  struct Side {
    const char* option;
    const std::string& file;
    bool path_given;
    const char* replaced;
    std::shared_ptr<RoomResponse>* response;
    RoomPath* path;
  };
  const Side sides[] = {
      {"left-ir", options->left_ir, options->noise_path_given,
       "--noise-gain, --noise-delay and --noise-invert", &options->left_response,
       &options->room.noise_path},
      {"right-ir", options->right_ir, options->anti_path_given,
       "--anti-gain, --anti-delay and --anti-invert", &options->right_response,
       &options->room.anti_path},
  };
  const bool any = !options->left_ir.empty() || !options->right_ir.empty();
  if (!options->right_ir.empty() && std::strcmp(name, "sweep") == 0 &&
      (options->sweep.delays.size() != 1 || options->sweep.delays[0] != 0)) {
    report_error(name, "--delays adds to --anti-delay, which --right-ir replaces");
    return false;
  }
  for (const Side& side : sides) {
    if (side.file.empty()) {
      continue;
    }
    if (side.path_given) {
      report_error(name, "--%s replaces %s: give one or the other", side.option, side.replaced);
      return false;
    }
    auto response = std::make_shared<RoomResponse>();
    if (!read_response(name, side.option, side.file, response.get())) {
      *unreadable = true;
      return false;
    }
    *side.response = response;
    side.path->response = response.get();
  }
  const char* problem = any ? room_model_check(&options->room) : nullptr;
  if (problem != nullptr) {
    report_error(name, "%s", problem);
    return false;
  }
  const DeviceOptions& devices = options->devices;
  if (any && (!devices.capture.empty() || !devices.playback.empty() || !devices.backend.empty())) {
    report_error(name, "the room options describe the virtual room; with --capture and "
                       "--playback the loop is the real devices'");
    return false;
  }
  return true;
}

bool takes(const OptionEntry& entry, const char* command) {
  std::stringstream names(entry.commands);
  for (std::string name; names >> name;) {
    if (name == command) {
      return true;
    }
  }
  return false;
}

std::string commas(const char* names) {
  std::stringstream in(names);
  std::string out;
  for (std::string name; in >> name;) {
    out += (out.empty() ? "" : ", ") + name;
  }
  return out;
}

// The commands that take an option, from every entry of its long name, as
// "run, sweep": for the message to a command that does not.
std::string commands_taking(const char* long_name) {
  std::string names;
  for (size_t i = 0; i < OPTION_COUNT; ++i) {
    if (std::strcmp(OPTION_TABLE[i].name, long_name) == 0) {
      names += std::string(names.empty() ? "" : " ") + OPTION_TABLE[i].commands;
    }
  }
#if ANC_ROOM_PROBE_PREDICT_ONLY
  // Only the commands of this build are named.
  std::stringstream all(names);
  names.clear();
  for (std::string command; all >> command;) {
    if (command == "predict" || command == "probe") {
      names += (names.empty() ? "" : " ") + command;
    }
  }
  if (names.empty()) {
    return "commands that are not in this build";
  }
#endif
  return commas(names.c_str());
}

// Word-wraps `text` into lines of at most `width`, each after `indent` blanks
// (the first after `first` characters already written).
std::string wrap(const std::string& text, size_t first, size_t indent, size_t width) {
  std::stringstream words(text);
  std::string out;
  size_t column = first;
  bool line_empty = true;
  for (std::string word; words >> word;) {
    if (!line_empty && column + 1 + word.size() > width) {
      out += "\n" + std::string(indent, ' ');
      column = indent;
      line_empty = true;
    }
    if (!line_empty) {
      out += ' ';
      ++column;
    }
    out += word;
    column += word.size();
    line_empty = false;
  }
  return out;
}

// Whether the option names a file the command writes.
bool names_output(const OptionEntry& entry) {
  return entry.argument != nullptr && std::strcmp(entry.argument, "FILE") == 0;
}

std::string option_label(const OptionEntry& entry) {
  std::string label =
      entry.short_name != 0 ? std::string("  -") + entry.short_name + ", " : std::string("      ");
  label += "--";
  label += entry.name;
  if (entry.argument != nullptr) {
    label += ' ';
    label += entry.argument;
  }
  return label;
}

} // namespace

std::string command_help(const Command& command) {
  constexpr size_t COLUMN = 28;
  constexpr size_t WIDTH = 80;
  std::string text = "Usage: anc-room ";
  text += command.name;
  text += command.operands[0] != '\0' ? std::string(" ") + command.operands : "";
  text += " [OPTION]...\n";
  text += command.description;
  std::vector<std::string> sections;
  for (size_t i = 0; i < OPTION_COUNT; ++i) {
    const OptionEntry& entry = OPTION_TABLE[i];
    if (!takes(entry, command.name)) {
      continue;
    }
    bool known = false;
    for (const std::string& s : sections) {
      known = known || s == entry.section;
    }
    if (!known) {
      sections.push_back(entry.section);
    }
  }
  for (const std::string& section : sections) {
    text += "\n" + section + ":\n";
    for (size_t i = 0; i < OPTION_COUNT; ++i) {
      const OptionEntry& entry = OPTION_TABLE[i];
      if (!takes(entry, command.name) || section != entry.section) {
        continue;
      }
      std::string line = option_label(entry);
      if (line.size() + 2 > COLUMN) {
        line += "\n" + std::string(COLUMN, ' ');
      } else {
        line += std::string(COLUMN - line.size(), ' ');
      }
      std::string help = entry.help;
      if (entry.limits != nullptr) {
        help += "; " + std::string(entry.limits);
      }
      text += line + wrap(help, COLUMN, COLUMN, WIDTH) + "\n";
    }
  }
  text += "\n  -h, --help                this page\n";
  if (command.notes[0] != '\0') {
    text += "\n";
    text += command.notes;
  }
  return text;
}

ParseOutcome parse_command_line(const Command& command, int argc, char** argv, Options* options) {
  // The command's own options first, then every other name, so that an option
  // the command does not take gets a message naming the commands that do. Two
  // entries may share a name or a short letter if no command takes both (an
  // option that means something else to another command); the command's own
  // entry is then the one found.
  std::vector<option> longs;
  std::string shorts = ":"; // ':' for a missing argument, '?' for an unknown option
  for (int own = 1; own >= 0; --own) {
    for (size_t i = 0; i < OPTION_COUNT; ++i) {
      const OptionEntry& entry = OPTION_TABLE[i];
      if (takes(entry, command.name) != (own == 1)) {
        continue;
      }
      longs.push_back(option{entry.name,
                             entry.argument != nullptr ? required_argument : no_argument, nullptr,
                             FIRST_CODE + static_cast<int>(i)});
      if (entry.short_name != 0 && own == 1) {
        shorts += entry.short_name;
        shorts += entry.argument != nullptr ? ":" : "";
      }
    }
  }
  longs.push_back(option{"help", no_argument, nullptr, HELP_CODE});
  longs.push_back(option{nullptr, 0, nullptr, 0});
  shorts += "h"; // -h is --help, as for anc-room itself

  const char* name = command.name;
  optind = 0; // glibc: start afresh, forgetting any command line parsed before
  opterr = 0;
  for (int code; (code = getopt_long(argc, argv, shorts.c_str(), longs.data(), nullptr)) != -1;) {
    size_t index = code >= FIRST_CODE ? static_cast<size_t>(code - FIRST_CODE) : OPTION_COUNT;
    for (size_t i = 0; i < OPTION_COUNT && code > 0 && code < 128 && code != '?' && code != ':';
         ++i) {
      index =
          OPTION_TABLE[i].short_name == code && takes(OPTION_TABLE[i], command.name) ? i : index;
    }
    if (code == HELP_CODE || code == 'h') {
      std::fputs(command_help(command).c_str(), stdout);
      return PARSE_HELP_SHOWN;
    }
    if (code == '?' || code == ':') {
      const char* given = argv[optind - 1];
      if (code == ':') {
        report_error(name, "%s needs a value", printable_text(given).c_str());
      } else if (optopt != 0) {
        // Another command's short option is named as its long one is.
        // (Where the letter stands for options of different names, only as
        // unknown.)
        const char* long_name = nullptr;
        bool one_name = true;
        for (size_t i = 0; i < OPTION_COUNT; ++i) {
          if (OPTION_TABLE[i].short_name == optopt) {
            one_name = one_name &&
                       (long_name == nullptr || std::strcmp(long_name, OPTION_TABLE[i].name) == 0);
            long_name = OPTION_TABLE[i].name;
          }
        }
        if (long_name != nullptr && one_name) {
          report_error(name, "-%c (--%s) is not an option of %s (it is one of %s)", optopt,
                       long_name, name, commands_taking(long_name).c_str());
        } else {
          report_error(name, "unknown option '-%c'", optopt);
        }
      } else {
        report_error(name, "unknown option '%s'", printable_text(given).c_str());
      }
      std::fprintf(stderr, "Try 'anc-room %s --help'.\n", name);
      return PARSE_FAILED;
    }
    const OptionEntry& entry = OPTION_TABLE[index];
    if (!takes(entry, name)) {
      report_error(name, "--%s is not an option of %s (it is one of %s)", entry.name, name,
                   commands_taking(entry.name).c_str());
      std::fprintf(stderr, "Try 'anc-room %s --help'.\n", name);
      return PARSE_FAILED;
    }
    const char* value = optarg != nullptr ? optarg : "";
    // An empty name would read as the option not given (no output), and the
    // run's result would be lost without a word: --csv "$OUT" with OUT unset.
    if (names_output(entry) && value[0] == '\0') {
      report_error(name, "--%s takes a file name, not ''", entry.name);
      return PARSE_FAILED;
    }
    if (!entry.apply(value, options)) {
      report_error(name, "--%s takes %s, not '%s'", entry.name, entry.limits,
                   printable_text(value).c_str());
      return PARSE_FAILED;
    }
  }
  for (int i = optind; i < argc; ++i) {
    options->operands.push_back(argv[i]);
  }
  const int given = static_cast<int>(options->operands.size());
  if (command.operand_count < 0 ? given == 0 : given != command.operand_count) {
    if (command.operand_count == 0) {
      report_error(name, "unexpected argument '%s' (see 'anc-room %s --help')",
                   printable_text(options->operands.front()).c_str(), name);
    } else {
      report_error(name, "expected %s (see 'anc-room %s --help')", command.operands, name);
    }
    return PARSE_FAILED;
  }
  bool unreadable = false;
  if (!take_responses(command, options, &unreadable)) {
    return unreadable ? PARSE_INPUT_FAILED : PARSE_FAILED;
  }
  return PARSE_RUN;
}

std::string describe_room(const RoomModelConfig& room) {
  char text[400];
  std::snprintf(text, sizeof(text),
                "--noise-gain %.10g --noise-delay %d%s --anti-gain %.10g --anti-delay %d%s",
                room.noise_path.gain, room.noise_path.delay,
                room.noise_path.inverted ? " --noise-invert" : "", room.anti_path.gain,
                room.anti_path.delay, room.anti_path.inverted ? " --anti-invert" : "");
  std::string out = text;
  if (room.noise_level > 0.0) {
    std::snprintf(text, sizeof(text), " --background %.10g --seed %llu",
                  20.0 * std::log10(room.noise_level),
                  static_cast<unsigned long long>(room.noise_seed));
    out += text;
  }
  return out;
}
