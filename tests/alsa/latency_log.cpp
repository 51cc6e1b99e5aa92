// alsa_latency_log: what an ALSA device says about its latency, period by
// period, against the loop it really has. An experiment tool for the loop
// padding of the wave core (platform/wave/wave_core.cpp), not a test.
//
//   alsa_latency_log [CAPTURE [PLAYBACK [SECONDS]]]     (both default to "default")
//
// It opens the two devices as the ALSA backend does (S16_LE, 8000 Hz, 200-frame
// periods, the backend's buffers and software parameters), plays silence with
// one click at frame CLICK_AT on the left channel, and captures, on one thread.
// After every period moved it prints one line for that direction:
//
//   P|C  t_ms  moved  status_delay  status_avail  snd_pcm_delay  stamp_ms  offset  hw
//
// `moved` is the frames written (P) or read (C) so far, `hw` the device's
// pointer (frames it has taken from the buffer or put in it), `stamp_ms` the status's
// timestamp (-1 when it is not on the monotonic clock) and `offset` the clock
// offset the core derives from them (frames at the converter less 8000 times
// the time). At the end it prints the median offsets of both directions (the
// core's figures), the loop they give, and the loop heard: the click's frame
// in the capture (peak, parabolic fit) less the frame it was written at.
// Where the capture is the playback's monitor, the two loops agree only if the
// figures hold everything between the application and the converters.
//
// On a private server (the variables of tests/stack_servers.cmake set):
//   scripts/sound-session start DIR && . DIR/env && alsa_latency_log
//   scripts/sound-session stop DIR
#include "platform/alsa/wave_alsa.h"

#include <alsa/asoundlib.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

constexpr unsigned RATE = 8000;
constexpr snd_pcm_uframes_t PERIOD = WAVE_ALSA_PERIOD_FRAMES;
constexpr long CLICK_AT = 8000; // written frame of the click

int64_t now_ns() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

snd_pcm_t* open_like_backend(const char* name, bool capture, unsigned channels, unsigned periods,
                             snd_pcm_uframes_t* buffer_out) {
  snd_pcm_t* pcm = nullptr;
  if (snd_pcm_open(&pcm, name, capture ? SND_PCM_STREAM_CAPTURE : SND_PCM_STREAM_PLAYBACK,
                   SND_PCM_NONBLOCK) < 0) {
    return nullptr;
  }
  snd_pcm_hw_params_t* hw = nullptr;
  snd_pcm_hw_params_alloca(&hw);
  unsigned rate = RATE;
  snd_pcm_uframes_t period = PERIOD;
  snd_pcm_uframes_t buffer = PERIOD * periods;
  int dir = 0;
  if (snd_pcm_hw_params_any(pcm, hw) < 0 ||
      snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED) < 0 ||
      snd_pcm_hw_params_set_format(pcm, hw, SND_PCM_FORMAT_S16_LE) < 0 ||
      snd_pcm_hw_params_set_channels(pcm, hw, channels) < 0 ||
      snd_pcm_hw_params_set_rate_resample(pcm, hw, 1) < 0 ||
      snd_pcm_hw_params_set_rate(pcm, hw, rate, 0) < 0 ||
      snd_pcm_hw_params_set_period_size_near(pcm, hw, &period, &dir) < 0 ||
      snd_pcm_hw_params_set_buffer_size_near(pcm, hw, &buffer) < 0 ||
      snd_pcm_hw_params(pcm, hw) < 0) {
    snd_pcm_close(pcm);
    return nullptr;
  }
  snd_pcm_hw_params_get_period_size(hw, &period, &dir);
  snd_pcm_hw_params_get_buffer_size(hw, &buffer);
  snd_pcm_sw_params_t* sw = nullptr;
  snd_pcm_sw_params_alloca(&sw);
  snd_pcm_sw_params_current(pcm, sw);
  snd_pcm_sw_params_set_avail_min(pcm, sw, period);
  snd_pcm_sw_params_set_start_threshold(pcm, sw, capture ? 1 : period);
  snd_pcm_sw_params_set_stop_threshold(pcm, sw, buffer);
  snd_pcm_sw_params_set_tstamp_mode(pcm, sw, SND_PCM_TSTAMP_ENABLE);
  snd_pcm_sw_params_set_tstamp_type(pcm, sw, SND_PCM_TSTAMP_TYPE_MONOTONIC);
  snd_pcm_sw_params(pcm, sw);
  *buffer_out = buffer;
  std::printf("# %s '%s': period %lu, buffer %lu\n", capture ? "capture" : "playback", name,
              static_cast<unsigned long>(period), static_cast<unsigned long>(buffer));
  return pcm;
}

// One line of figures; the clock offset, or NAN when the PCM does not run.
double log_figures(char side, snd_pcm_t* pcm, snd_pcm_uframes_t buffer, uint64_t moved,
                   int64_t t0) {
  snd_pcm_status_t* status = nullptr;
  snd_pcm_status_alloca(&status);
  const int64_t before = now_ns();
  if (snd_pcm_status(pcm, status) < 0) {
    return NAN;
  }
  const int64_t after = now_ns();
  snd_pcm_sframes_t plain_delay = 0;
  snd_pcm_delay(pcm, &plain_delay);
  const snd_pcm_sframes_t delay = snd_pcm_status_get_delay(status);
  const snd_pcm_uframes_t avail = snd_pcm_status_get_avail(status);
  snd_htimestamp_t stamp{};
  snd_pcm_status_get_htstamp(status, &stamp);
  const int64_t stamped = static_cast<int64_t>(stamp.tv_sec) * 1000000000 + stamp.tv_nsec;
  const bool usable = stamped > before - 1000000000 && stamped <= after;
  const int64_t when = usable ? stamped : before + (after - before) / 2;
  const double at_converter = side == 'C' ? static_cast<double>(moved) + static_cast<double>(delay)
                                          : static_cast<double>(moved) - static_cast<double>(delay);
  const double offset = at_converter - static_cast<double>(when - t0) * (RATE / 1e9);
  const bool running = snd_pcm_status_get_state(status) == SND_PCM_STATE_RUNNING;
  const long long hw = side == 'C'
                           ? static_cast<long long>(moved + avail)
                           : static_cast<long long>(moved) - static_cast<long long>(buffer) +
                                 static_cast<long long>(avail);
  std::printf("%c %9.3f %7llu %6ld %6lu %6ld %9.3f %10.3f %7lld%s\n", side,
              static_cast<double>(before - t0) / 1e6, static_cast<unsigned long long>(moved),
              static_cast<long>(delay), static_cast<unsigned long>(avail),
              static_cast<long>(plain_delay),
              usable ? static_cast<double>(stamped - t0) / 1e6 : -1.0, offset, hw,
              running ? "" : " (not running)");
  return running ? offset : NAN;
}

double median(std::vector<double> values) {
  if (values.empty()) {
    return NAN;
  }
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]);
}

} // namespace

int main(int argc, char** argv) {
  const char* capture_name = argc > 1 ? argv[1] : "default";
  const char* playback_name = argc > 2 ? argv[2] : capture_name;
  const double seconds = argc > 3 ? std::atof(argv[3]) : 3.0;
  snd_pcm_uframes_t capture_buffer = 0;
  snd_pcm_uframes_t playback_buffer = 0;
  snd_pcm_t* playback =
      open_like_backend(playback_name, false, 2, WAVE_ALSA_PLAYBACK_PERIODS, &playback_buffer);
  snd_pcm_t* capture =
      open_like_backend(capture_name, true, 1, WAVE_ALSA_CAPTURE_PERIODS, &capture_buffer);
  if (playback == nullptr || capture == nullptr) {
    std::fprintf(stderr, "alsa_latency_log: cannot open the devices\n");
    return 1;
  }
  snd_output_t* out = nullptr;
  snd_output_stdio_attach(&out, stdout, 0);
  std::printf("# playback setup:\n");
  snd_pcm_dump(playback, out);
  std::printf("# capture setup:\n");
  snd_pcm_dump(capture, out);
  std::printf("# side t_ms moved status_delay status_avail snd_pcm_delay stamp_ms offset hw\n");

  const int64_t t0 = now_ns();
  const uint64_t total = static_cast<uint64_t>(seconds * RATE);
  std::vector<int16_t> heard;
  heard.reserve(total + PERIOD);
  std::vector<double> capture_offsets;
  std::vector<double> playback_offsets;
  int16_t frames[PERIOD * 2] = {};
  int16_t in[PERIOD] = {};
  uint64_t written = 0;
  snd_pcm_start(capture);
  while (heard.size() < total) {
    bool moved = false;
    if (snd_pcm_avail_update(playback) >= static_cast<snd_pcm_sframes_t>(PERIOD)) {
      for (snd_pcm_uframes_t i = 0; i < PERIOD; ++i) {
        frames[2 * i] = static_cast<int64_t>(written + i) == CLICK_AT ? 16000 : 0;
      }
      const snd_pcm_sframes_t put = snd_pcm_writei(playback, frames, PERIOD);
      if (put == -EPIPE) {
        std::printf("# playback xrun\n");
        snd_pcm_prepare(playback);
      } else if (put > 0) {
        written += static_cast<uint64_t>(put);
        playback_offsets.push_back(log_figures('P', playback, playback_buffer, written, t0));
        moved = true;
      }
    }
    const snd_pcm_sframes_t got = snd_pcm_readi(capture, in, PERIOD);
    if (got == -EPIPE) {
      std::printf("# capture xrun\n");
      snd_pcm_prepare(capture);
      snd_pcm_start(capture);
    } else if (got > 0) {
      heard.insert(heard.end(), in, in + got);
      capture_offsets.push_back(log_figures('C', capture, capture_buffer, heard.size(), t0));
      moved = true;
    }
    if (!moved) {
      const timespec pause{0, 1000000};
      nanosleep(&pause, nullptr);
    }
  }
  // The last second's offsets, as the core takes them once they have settled.
  auto settled = [](const std::vector<double>& all) {
    std::vector<double> kept;
    for (size_t i = all.size() > 40 ? all.size() - 40 : 0; i < all.size(); ++i) {
      if (!std::isnan(all[i])) {
        kept.push_back(all[i]);
      }
    }
    return kept;
  };
  const double capture_offset = median(settled(capture_offsets));
  const double playback_offset = median(settled(playback_offsets));
  size_t peak = 0;
  for (size_t i = 1; i + 1 < heard.size(); ++i) {
    if (std::abs(heard[i]) > std::abs(heard[peak])) {
      peak = i;
    }
  }
  double fraction = 0.0;
  if (peak > 0 && peak + 1 < heard.size()) {
    const double a = heard[peak - 1];
    const double b = heard[peak];
    const double c = heard[peak + 1];
    const double curve = a - 2 * b + c;
    fraction = curve != 0.0 ? 0.5 * (a - c) / curve : 0.0;
  }
  if (std::abs(heard[peak]) < 1000) {
    std::printf("click not heard (the loudest frame is %d at frame %zu)\n", heard[peak], peak);
    return 1;
  }
  const double heard_loop = static_cast<double>(peak) + fraction - static_cast<double>(CLICK_AT);
  std::printf("capture_offset_median %.3f\n", capture_offset);
  std::printf("playback_offset_median %.3f\n", playback_offset);
  std::printf("loop_from_figures %.3f\n", capture_offset - playback_offset);
  std::printf("loop_heard %.3f (click peak %d at frame %zu)\n", heard_loop, heard[peak], peak);
  std::printf("heard_less_figures %.3f\n", heard_loop - (capture_offset - playback_offset));
  snd_pcm_close(capture);
  snd_pcm_close(playback);
  snd_output_close(out);
  return 0;
}
