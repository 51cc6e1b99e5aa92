// The program's entry. On Windows it is exactly run_program. Elsewhere it
// takes the sound backend (the layer chooses unless given), the device names (both
// "default" unless given), --help and --version; with no options it is the
// described program, unchanged.
#include "app/run_program.h"

#ifndef _WIN32
#include <getopt.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/keys/key_source.h"
#include "platform/wave/wave_core.h"
#endif

#ifdef _WIN32

int main() {
  return run_program();
}

#else

namespace {

const char* const USAGE = "Usage: anc [--backend NAME] [--capture DEVICE] [--playback DEVICE]\n"
                          "  or:  anc --help | --version\n"
                          "Active noise cancellation of a tone: the tone on the left channel,\n"
                          "the anti-noise on the right, adapted from the microphone.\n"
                          "\n"
                          "  -b, --backend NAME      sound backend: alsa, or pipewire where this\n"
                          "                          build has it (default: alsa, or pipewire\n"
                          "                          where ALSA's default device leads to\n"
                          "                          PipeWire and the devices are the default)\n"
                          "  -c, --capture DEVICE    capture device (default: default): an ALSA\n"
                          "                          name, or with --backend pipewire a PipeWire\n"
                          "                          node name\n"
                          "  -p, --playback DEVICE   playback device (default: default)\n"
                          "  -h, --help              this text\n"
                          "  -V, --version           the program's version\n"
                          "\n"
                          "Keys: z/x frequency down/up, n/m step size down/up, j update or fix,\n"
                          "r direction, space ANC on/off, Enter stop.\n";

// The backend a user chose, from the registry: the device backends.
const WaveBackend* chosen_backend(const char* name) {
  const WaveBackend* backend = wave_find_backend(name);
  if (backend != nullptr) {
    return backend;
  }
  std::fprintf(stderr, "anc: unknown backend '%s'; this build has:", name);
  for (const WaveBackend* const* offered = wave_registered_backends(); *offered != nullptr;
       ++offered) {
    std::fprintf(stderr, " %s", (*offered)->name);
  }
  std::fputc('\n', stderr);
  return nullptr;
}

// What --help and --version printed, flushed: 0, or 1 with the write error on
// standard error (a full disk, /dev/full).
int finish_stdout() {
  if (std::fflush(stdout) == 0 && !std::ferror(stdout)) {
    return 0;
  }
  std::fprintf(stderr, "anc: cannot write standard output: %s\n", std::strerror(errno));
  return 1;
}

} // namespace

int main(int argc, char** argv) {
  // The program offers its own backends, the devices' (the virtual ones are
  // for anc-room and the tests).
  wave_register_backends(WAVE_DEVICE_BACKENDS);
  const option options[] = {
      {"backend", required_argument, nullptr, 'b'},  {"capture", required_argument, nullptr, 'c'},
      {"playback", required_argument, nullptr, 'p'}, {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, 'V'},        {nullptr, 0, nullptr, 0},
  };
  const char* backend = nullptr; // chosen below where not given
  const char* capture = nullptr;
  const char* playback = nullptr;
  int option = 0;
  opterr = 0; // the messages below name the program, not the path it was run by
  while ((option = getopt_long(argc, argv, ":b:c:p:hV", options, nullptr)) != -1) {
    switch (option) {
    case 'b':
      backend = optarg;
      break;
    case 'c':
      capture = optarg;
      break;
    case 'p':
      playback = optarg;
      break;
    case 'h':
      std::fputs(USAGE, stdout);
      return finish_stdout();
    case 'V':
      std::printf("anc %s\n", ANC_VERSION);
      return finish_stdout();
    case ':':
      std::fprintf(stderr, "anc: %s needs %s; 'anc --help' lists the options\n", argv[optind - 1],
                   optopt == 'b' ? "a backend name" : "a device name");
      return 2;
    default:
      std::fprintf(stderr, "anc: unknown option '%s'; 'anc --help' lists the options\n",
                   argv[optind - 1]);
      return 2;
    }
  }
  if (optind < argc) {
    std::fprintf(stderr, "anc: unexpected argument '%s'; 'anc --help' lists the options\n",
                 argv[optind]);
    return 2;
  }
  // With no --backend the layer chooses (wave_backend_for_devices), said by
  // --help only: with no options the terminal shows the described program's
  // text alone.
  const WaveBackend* chosen =
      backend != nullptr ? chosen_backend(backend) : wave_backend_for_devices(capture, playback);
  if (chosen == nullptr) {
    return 2;
  }
  wave_use_backend(chosen);
  wave_use_devices(capture, playback);
  // What the device threads have to say is printed between passes of the loop.
  key_source_on_poll(wave_print_reports);
  return run_program();
}

#endif
