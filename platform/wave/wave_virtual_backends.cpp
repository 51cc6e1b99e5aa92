// The backends with no sound device behind them, which anc-room and the tests
// register after the device backends: the virtual room and the null device.
// A file of their own, so that a program that registers only the device
// backends (anc) links neither.
#include "platform/wave/wave_core.h"

extern const WaveBackend WAVE_BACKEND_ROOM; // platform/room/room.cpp
extern const WaveBackend WAVE_BACKEND_NULL; // platform/wave/wave_null.cpp

const WaveBackend* const WAVE_VIRTUAL_BACKENDS[] = {&WAVE_BACKEND_ROOM, &WAVE_BACKEND_NULL,
                                                    nullptr};
