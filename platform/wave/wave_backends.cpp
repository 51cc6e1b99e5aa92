// The device backends, which anc registers, and the choice among them. A new
// device backend is one file (its WaveBackend table, see wave_core.h) and one
// line here; the first is the default.
#include "platform/wave/wave_core.h"

#include <cstring>

#include "platform/alsa/wave_alsa.h"

extern const WaveBackend WAVE_BACKEND_ALSA; // platform/alsa/wave_alsa.cpp
#ifdef ANC_HAVE_PIPEWIRE
extern const WaveBackend WAVE_BACKEND_PIPEWIRE; // platform/pipewire/wave_pipewire.cpp
#endif

const WaveBackend* const WAVE_DEVICE_BACKENDS[] = {
    &WAVE_BACKEND_ALSA,
#ifdef ANC_HAVE_PIPEWIRE
    &WAVE_BACKEND_PIPEWIRE, // built where libpipewire-0.3 is found
#endif
    nullptr,
};

// A non-null `reason` is cleared first and set only when PipeWire is chosen; it then points to a
// string literal, which the caller must not free.
const WaveBackend* wave_backend_for_devices(const char* capture_name, const char* playback_name,
                                            const char** reason) {
  if (reason != nullptr) {
    *reason = nullptr;
  }
#ifdef ANC_HAVE_PIPEWIRE
  const auto is_default = [](const char* name) {
    return name == nullptr || std::strcmp(name, "default") == 0;
  };
  // One named device is enough: capture "hw:0" with a null playback name gives ALSA for both, and
  // the default route is not queried.
  if (!is_default(capture_name) || !is_default(playback_name)) {
    return &WAVE_BACKEND_ALSA;
  }
  const char* why = nullptr;
  switch (wave_alsa_default_route()) {
  case WAVE_ALSA_DEFAULT_PIPEWIRE_PLUGIN:
    why = "ALSA's default device is PipeWire's ALSA plugin, whose latencies leave out "
          "PipeWire's resamplers";
    break;
  case WAVE_ALSA_DEFAULT_PULSE_ON_PIPEWIRE:
    why = "ALSA's default device is PulseAudio's plugin on PipeWire's PulseAudio server, "
          "which tells no latencies";
    break;
  case WAVE_ALSA_DEFAULT_OTHER:
    return &WAVE_BACKEND_ALSA;
  }
  if (reason != nullptr) {
    *reason = why;
  }
  return &WAVE_BACKEND_PIPEWIRE;
#else
  (void)capture_name;
  (void)playback_name;
  return &WAVE_BACKEND_ALSA;
#endif
}
