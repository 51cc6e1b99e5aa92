// anc-room room-ir: the two paths of a shoebox room, from each speaker to the
// microphone, by the image-source method (sim/image_source.h), written as the
// impulse responses that --left-ir and --right-ir read, with a report of each
// path's direct sound and its gain and phase at a few tones.
#include <cmath>
#include <complex>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "sim/image_source.h"
#include "sim/loop_model.h"
#include "sim/printable.h"
#include "tools/cli/tool.h"
#include "tools/report/report.h"

namespace {

constexpr const char* NAME = "room-ir";

constexpr double PI = 3.14159265358979323846;

// The tones of the report's table: the program's start tone and a few
// around it where a desk's reflections turn the phase, then higher ones.
constexpr int REPORT_TONES[] = {200, 450, 550, 700, 1000, 2000};

// Where the noise path is stronger than the anti-noise path by more than
// this, the anti-noise that would cancel the tone passes the divergence
// guard's limit (0.99 of full scale against a tone of 0.8).
constexpr double STRENGTH_LIMIT = LOOP_GUARD_LIMIT / LOOP_TONE_AMPLITUDE;

std::string point_text(const double p[3]) {
  char text[120];
  std::snprintf(text, sizeof(text), "%g,%g,%g", p[0], p[1], p[2]);
  return text;
}

double phase_degrees(std::complex<double> h) {
  return std::arg(h) * 180.0 / PI;
}

struct Speaker {
  const char* option; // "--left-speaker"
  const char* role;   // "left (noise)"
  const char* file;   // "left.wav"
  const double* at;
};

// The allowed tones where the noise path is over STRENGTH_LIMIT times the
// anti-noise path, as runs of tones ("350-500, 1200 Hz"), or "none".
std::string too_strong_tones(const RoomResponse& left, const RoomResponse& right) {
  std::string out;
  int run_start = -1;
  int last = -1;
  auto close_run = [&]() {
    if (run_start < 0) {
      return;
    }
    char text[40];
    if (run_start == last) {
      std::snprintf(text, sizeof(text), "%s%d", out.empty() ? "" : ", ", run_start);
    } else {
      std::snprintf(text, sizeof(text), "%s%d-%d", out.empty() ? "" : ", ", run_start, last);
    }
    out += text;
    run_start = -1;
  };
  for (int freq = FREQ_LOWEST; freq <= FREQ_HIGHEST; freq += FREQ_STEP) {
    const double ratio = std::abs(response_at(left, freq)) / std::abs(response_at(right, freq));
    if (ratio > STRENGTH_LIMIT) {
      if (run_start < 0) {
        run_start = freq;
      }
      last = freq;
    } else {
      close_run();
    }
  }
  close_run();
  return out.empty() ? "none" : out + " Hz";
}

int room_ir_command(const Options& o) {
  const RoomIrOptions& r = o.room_ir;
  ImagePath paths[2];
  const Speaker speakers[2] = {{"--left-speaker", "left (noise)", "left.wav", r.left},
                               {"--right-speaker", "right (anti-noise)", "right.wav", r.right}};
  ShoeboxRoom room{};
  const double wall = image_reflection(r.absorption);
  const double floor_absorption = r.floor_absorption >= 0.0 ? r.floor_absorption : r.absorption;
  for (int axis = 0; axis < 3; ++axis) {
    room.size[axis] = r.size[axis];
  }
  for (double& reflection : room.reflection) {
    reflection = wall;
  }
  room.reflection[WALL_FLOOR] = image_reflection(floor_absorption);
  const std::string size = point_text(r.size);
  for (int axis = 0; axis < 3; ++axis) {
    if (!(r.size[axis] > 0.0)) {
      report_error(NAME, "--size %s: each of the room's sizes must be above 0", size.c_str());
      return EXIT_USAGE;
    }
  }
  if (!image_inside(room, r.mic)) {
    report_error(NAME, "--mic %s is not inside the room (--size %s)", point_text(r.mic).c_str(),
                 size.c_str());
    return EXIT_USAGE;
  }
  for (int i = 0; i < 2; ++i) {
    const Speaker& s = speakers[i];
    if (!image_inside(room, s.at)) {
      report_error(NAME, "%s %s is not inside the room (--size %s)", s.option,
                   point_text(s.at).c_str(), size.c_str());
      return EXIT_USAGE;
    }
    ImagePath& path = paths[i];
    path.room = room;
    for (int axis = 0; axis < 3; ++axis) {
      path.source[axis] = s.at[axis];
      path.mic[axis] = r.mic[axis];
    }
    path.length = r.length;
    if (const char* problem = image_path_check(path)) {
      report_error(NAME, "%s %s: %s", s.option, point_text(s.at).c_str(), problem);
      return EXIT_USAGE;
    }
  }
  // The folder is made as the probe makes it, and removed again (while
  // empty) when the responses are not written into it.
  OutputFile left, right;
  const bool saving = !r.save_ir.empty();
  const std::string folder = saving && r.save_ir.back() != '/' ? r.save_ir + "/" : r.save_ir;
  OutputFolder made;
  if (std::string why;
      saving && !output_folder_make(&made, r.save_ir, {"left.wav", "right.wav"}, r.force, &why)) {
    report_error(NAME, "--save-ir: %s", why.c_str());
    return EXIT_FAILED;
  }
  if (!check_outputs(NAME,
                     {{&left, "--save-ir", saving ? folder + "left.wav" : "", false},
                      {&right, "--save-ir", saving ? folder + "right.wav" : "", false}},
                     r.force, nullptr)) {
    output_folder_unmake(&made);
    return EXIT_FAILED;
  }

  std::unique_ptr<RoomResponse> responses[2] = {std::make_unique<RoomResponse>(),
                                                std::make_unique<RoomResponse>()};
  for (int i = 0; i < 2; ++i) {
    image_response(paths[i], responses[i].get());
    for (int k = 0; k < responses[i]->length; ++k) {
      responses[i]->taps[k] *= r.gain;
    }
    RoomModelConfig model = room_model_defaults();
    model.noise_path.response = responses[i].get();
    if (const char* problem = room_model_check(&model)) {
      report_error(NAME,
                   "%s %s: %s, which the room refuses: raise --absorption or shorten "
                   "--length",
                   speakers[i].option, point_text(speakers[i].at).c_str(), problem);
      output_folder_unmake(&made);
      return EXIT_USAGE;
    }
  }

  FILE* out = stdout;
  std::fprintf(out,
               "room-ir: a %g x %g x %g m room, walls absorbing %g (reflecting %.3f), the floor "
               "%g (%.3f); %d taps (%.3f s)\n",
               r.size[0], r.size[1], r.size[2], r.absorption, wall, floor_absorption,
               room.reflection[WALL_FLOOR], r.length, r.length / static_cast<double>(SAMPLE_RATE));
  std::fprintf(out, "microphone at %s\n", point_text(r.mic).c_str());
  if (r.gain != 1.0) {
    std::fprintf(out, "microphone's sensitivity %g: every tap times it\n", r.gain);
  }
  for (int i = 0; i < 2; ++i) {
    const ImageDirect direct = image_direct(paths[i]);
    std::fprintf(out,
                 "%-18s speaker at %s: direct sound %.3f m away, delay %.2f samples, gain %.4f; "
                 "about %.0f images\n",
                 speakers[i].role, point_text(speakers[i].at).c_str(), direct.distance,
                 direct.delay, direct.gain * r.gain, image_count(paths[i]));
  }
  std::fprintf(out, "\n  tone   left gain  left phase  right gain  right phase  left/right\n");
  for (int freq : REPORT_TONES) {
    const std::complex<double> h_left = response_at(*responses[0], freq);
    const std::complex<double> h_right = response_at(*responses[1], freq);
    std::fprintf(out, "%4d Hz  %9.4f  %+8.1f deg  %9.4f  %+9.1f deg  %9.3f\n", freq,
                 std::abs(h_left), phase_degrees(h_left), std::abs(h_right), phase_degrees(h_right),
                 std::abs(h_left) / std::abs(h_right));
  }
  std::fprintf(out,
               "\nwhere the noise path is over %.3f times the anti-noise path (no step size "
               "cancels: the anti-noise would pass the guard's limit): %s\n",
               STRENGTH_LIMIT, too_strong_tones(*responses[0], *responses[1]).c_str());

  std::string why;
  bool written = report_written(NAME, out);
  if (saving) {
    OutputFile* files[2] = {&left, &right};
    for (int i = 0; i < 2 && written; ++i) {
      written = finish_output(NAME, files[i],
                              write_wav_float(files[i], responses[i]->taps,
                                              static_cast<uint64_t>(responses[i]->length), &why),
                              why);
    }
    written = put_outputs_in_place(NAME, {&left, &right}, written);
    if (written) {
      std::fprintf(out, "written: %s, %s\n", printable_text(folder + "left.wav").c_str(),
                   printable_text(folder + "right.wav").c_str());
    } else {
      output_folder_unmake(&made);
    }
  }
  return finish_report(NAME, out, written);
}

} // namespace

extern const Command ROOM_IR_COMMAND = {
    NAME,
    "",
    0,
    "a shoebox room's two paths as impulse responses, for --left-ir and --right-ir",
    "Makes the two paths of a rectangular room, from the noise speaker (the left\n"
    "channel) and from the anti-noise speaker (the right channel) to the microphone,\n"
    "by the image-source method: the direct sound and every reflection off the six\n"
    "walls, each a delayed, attenuated copy: a gain of 0.25 m over its distance\n"
    "(0.5 for a speaker 0.5 m away, the default room's paths), times each wall's\n"
    "reflection coefficient, sqrt(1 - absorption), once a reflection. Prints each\n"
    "path's direct sound, its gain and phase at a few tones, and the tones where no\n"
    "step size cancels since the noise path is too strong; with --save-ir writes\n"
    "the responses for --left-ir and --right-ir of live, run and probe.\n",
    "Each response is the acoustic path alone: lag 0 is the sample leaving the\n"
    "speaker, and the room puts the program's rings in front of it. Each reflection\n"
    "is a fractional delay whose kernel is kept whole, narrowed near lag 0; a\n"
    "speaker within 34.3 cm (8 samples) of the microphone is refused, for its kernel\n"
    "would be too narrow to hold the higher tones' phase. The responses hold gain\n"
    "and phase to 0.11 dB and 0.4 degrees up to 3000 Hz.\n"
    "\n" OUTPUT_NOTES "Exit status: 0 done, 1 a file failed, 2 bad command line.\n",
    room_ir_command};
