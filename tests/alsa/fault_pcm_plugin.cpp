// An ALSA capture device for tests that fails on purpose: an external PCM
// plugin ("type anc_fault") that delivers 16-bit mono frames at 8000 Hz, all of
// value 1000, paced by the clock, and once, `after_ms` after it first starts,
// gives one fault:
//   fault "xrun"     an overrun: the next transfer fails with -EPIPE;
//   fault "suspend"  the device is suspended; resuming leaves it prepared,
//                    so capture must be started again;
//   fault "vanish"   the device is disconnected for good (-ENODEV).
// Loaded from an .asoundrc such as
//   pcm_type.anc_fault { lib "/path/to/this.so" }
//   pcm.fault_xrun { type anc_fault fault "xrun" after_ms 300 }
#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>
#include <poll.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

constexpr unsigned int RATE = 8000;

enum class Fault { xrun, suspend, vanish };

// The plugin struct sits inside this one, and its private_data points back to the whole, so one
// allocation holds both and one delete frees them. The two start times differ on purpose:
// first_start is set once and times the fault, while start is renewed at every start and times the
// position.
struct FaultPcm {
  snd_pcm_ioplug_t io;
  Fault fault = Fault::xrun;
  long after_ms = 300;
  bool faulted = false;
  bool ever_started = false;
  timespec first_start{};
  timespec start{};
};

FaultPcm* of(snd_pcm_ioplug_t* io) {
  return static_cast<FaultPcm*>(io->private_data);
}

long ms_between(const timespec& from, const timespec& to) {
  return (to.tv_sec - from.tv_sec) * 1000 + (to.tv_nsec - from.tv_nsec) / 1000000;
}

// Arms the timer that wakes a polling reader once per period, or disarms it, since an all-zero
// setting stops a timerfd. With 200-frame periods the interval is 200 * 1000000000 / 8000 =
// 25000000 ns, within the one second that tv_nsec may hold.
void pace(snd_pcm_ioplug_t* io, bool on) {
  itimerspec timer{};
  if (on) {
    const long period_ns = static_cast<long>(io->period_size) * 1000000000L / RATE;
    timer.it_interval.tv_nsec = period_ns;
    timer.it_value.tv_nsec = period_ns;
  }
  timerfd_settime(io->poll_fd, 0, &timer, nullptr);
}

int fault_start(snd_pcm_ioplug_t* io) {
  FaultPcm* pcm = of(io);
  clock_gettime(CLOCK_MONOTONIC, &pcm->start);
  // A restart after a recovered fault must not move the moment that after_ms counts from.
  if (!pcm->ever_started) {
    pcm->ever_started = true;
    pcm->first_start = pcm->start;
  }
  pace(io, true);
  return 0;
}

int fault_stop(snd_pcm_ioplug_t* io) {
  pace(io, false);
  return 0;
}

// Derives the position from the clock alone, wrapped to the buffer: 130 ms after start is frame
// 1040, which in an 800-frame buffer is position 240. The fault is raised here too, as soon as a
// call finds after_ms elapsed.
snd_pcm_sframes_t fault_pointer(snd_pcm_ioplug_t* io) {
  FaultPcm* pcm = of(io);
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const long long frames = static_cast<long long>(ms_between(pcm->start, now)) * RATE / 1000;
  const auto position =
      static_cast<snd_pcm_sframes_t>(frames % static_cast<long long>(io->buffer_size));
  if (!pcm->faulted && ms_between(pcm->first_start, now) >= pcm->after_ms) {
    // Set before the fault is given and never cleared, so the stream runs on undisturbed once the
    // program has recovered.
    pcm->faulted = true;
    switch (pcm->fault) {
    case Fault::xrun:
      return -EPIPE;
    case Fault::suspend:
      pace(io, false);
      snd_pcm_ioplug_set_state(io, SND_PCM_STATE_SUSPENDED);
      break;
    case Fault::vanish:
      pace(io, false);
      // A negative position would make it an xrun instead.
      snd_pcm_ioplug_set_state(io, SND_PCM_STATE_DISCONNECTED);
      break;
    }
  }
  return position;
}

snd_pcm_sframes_t fault_transfer(snd_pcm_ioplug_t*, const snd_pcm_channel_area_t* areas,
                                 snd_pcm_uframes_t offset, snd_pcm_uframes_t size) {
  // ALSA gives first and step in bits, hence the division by 8: with a step of 16, offset 200
  // starts 400 bytes in.
  char* base = static_cast<char*>(areas[0].addr) + (areas[0].first + areas[0].step * offset) / 8;
  for (snd_pcm_uframes_t i = 0; i < size; ++i) {
    const int16_t value = 1000;
    std::memcpy(base + i * areas[0].step / 8, &value, sizeof(value));
  }
  return static_cast<snd_pcm_sframes_t>(size);
}

int fault_resume(snd_pcm_ioplug_t* io) {
  snd_pcm_ioplug_set_state(io, SND_PCM_STATE_PREPARED); // must be started again
  return 0;
}

int fault_poll_revents(snd_pcm_ioplug_t* io, struct pollfd*, unsigned int,
                       unsigned short* revents) {
  uint64_t ticks = 0;
  // Reading consumes the expirations; otherwise the descriptor would stay readable and every later
  // poll would return at once. The timer is non-blocking, so with no tick due the read fails and
  // no event is reported.
  const ssize_t got = read(io->poll_fd, &ticks, sizeof(ticks));
  *revents = got > 0 ? POLLIN : 0;
  return 0;
}

int fault_close(snd_pcm_ioplug_t* io) {
  FaultPcm* pcm = of(io);
  close(io->poll_fd);
  delete pcm;
  return 0;
}

// Each open device keeps a pointer to this table, so it has static lifetime. Callbacks not set
// here stay null.
const snd_pcm_ioplug_callback_t CALLBACKS = [] {
  snd_pcm_ioplug_callback_t callbacks{};
  callbacks.start = fault_start;
  callbacks.stop = fault_stop;
  callbacks.pointer = fault_pointer;
  callbacks.transfer = fault_transfer;
  callbacks.resume = fault_resume;
  callbacks.poll_revents = fault_poll_revents;
  callbacks.close = fault_close;
  return callbacks;
}();

} // namespace

extern "C" SND_PCM_PLUGIN_DEFINE_FUNC(anc_fault) {
  FaultPcm* pcm = new FaultPcm;
  snd_config_iterator_t i, next;
  // Other keys, such as type, are skipped, and a value of the wrong kind leaves the default. An
  // unknown fault name means xrun.
  snd_config_for_each(i, next, conf) {
    snd_config_t* entry = snd_config_iterator_entry(i);
    const char* id = nullptr;
    snd_config_get_id(entry, &id);
    const char* text = nullptr;
    long number = 0;
    if (std::strcmp(id, "fault") == 0 && snd_config_get_string(entry, &text) == 0) {
      pcm->fault = std::strcmp(text, "suspend") == 0  ? Fault::suspend
                   : std::strcmp(text, "vanish") == 0 ? Fault::vanish
                                                      : Fault::xrun;
    } else if (std::strcmp(id, "after_ms") == 0 && snd_config_get_integer(entry, &number) == 0) {
      pcm->after_ms = number;
    }
  }
  if (stream != SND_PCM_STREAM_CAPTURE) {
    delete pcm;
    return -EINVAL;
  }
  pcm->io.version = SND_PCM_IOPLUG_VERSION;
  pcm->io.name = "anc fault injection";
  pcm->io.callback = &CALLBACKS;
  pcm->io.private_data = pcm;
  pcm->io.poll_fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  pcm->io.poll_events = POLLIN;
  pcm->io.mmap_rw = 0;
  // On failure the timer and the struct are released here; after success they belong to the PCM,
  // and fault_close releases them. The parameter limits below need the PCM that this call creates.
  int err = snd_pcm_ioplug_create(&pcm->io, name, stream, mode);
  if (err < 0) {
    close(pcm->io.poll_fd);
    delete pcm;
    return err;
  }
  const unsigned int access[] = {SND_PCM_ACCESS_RW_INTERLEAVED};
  const unsigned int format[] = {SND_PCM_FORMAT_S16_LE};
  snd_pcm_ioplug_set_param_list(&pcm->io, SND_PCM_IOPLUG_HW_ACCESS, 1, access);
  snd_pcm_ioplug_set_param_list(&pcm->io, SND_PCM_IOPLUG_HW_FORMAT, 1, format);
  snd_pcm_ioplug_set_param_minmax(&pcm->io, SND_PCM_IOPLUG_HW_CHANNELS, 1, 1);
  snd_pcm_ioplug_set_param_minmax(&pcm->io, SND_PCM_IOPLUG_HW_RATE, RATE, RATE);
  // 400 bytes are 200 mono 16-bit frames, or 25 ms; with 2 to 64 periods the buffer holds 400 to
  // 12800 frames.
  snd_pcm_ioplug_set_param_minmax(&pcm->io, SND_PCM_IOPLUG_HW_PERIOD_BYTES, 400, 400);
  snd_pcm_ioplug_set_param_minmax(&pcm->io, SND_PCM_IOPLUG_HW_PERIODS, 2, 64);
  *pcmp = pcm->io.pcm;
  return 0;
}

SND_PCM_PLUGIN_SYMBOL(anc_fault);
