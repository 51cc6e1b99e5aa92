// The PipeWire backend of the wave-device core (WAVE_BACKEND_PIPEWIRE,
// "pipewire"), over PipeWire's own client library. The program chooses it from
// the registry (anc --backend pipewire); it is built where libpipewire-0.3 is
// found.
//
// How the backend works
// ---------------------
// Each device is one pw_stream on its own pw_thread_loop: capture mono, playback
// stereo, S16LE at 8000 Hz (PipeWire's adapter converts to the graph's rate and
// channels), asking for a 200-frame quantum (node.latency 200/8000). It links to
// the session manager's default sink or source, or, for a device name other
// than "default", to the node of that name (node.name or object.serial, as
// target.object). A name that no node has is refused at open: the session
// manager would link the stream to the default device instead.
//
// PipeWire calls the stream's process callback on its real-time thread; the
// core's device thread reads and writes periods. Between them is a single-
// producer, single-consumer ring of WAVE_PIPEWIRE_RING_FRAMES frames, allocated
// at open, of which playback uses WAVE_PIPEWIRE_PLAYBACK_FRAMES (100 ms, as
// ALSA's buffer) and capture WAVE_PIPEWIRE_CAPTURE_FRAMES (200 ms). A playback
// header is done once its frames are in that ring.
//
// The latency it reports is PipeWire's own account of the stream (pw_time: the
// delay to the device, the resampler's frames and the queued buffers) plus the
// ring's fill, so where the graph runs at another rate the resampler is counted,
// which ALSA's plugin leaves out.
//
// Faults:
// - No PipeWire server, or a stream that cannot be created or connected within
//   WAVE_PIPEWIRE_CONNECT_MS, is refused with MMSYSERR_NODRIVER and one line on
//   standard error with PipeWire's reason.
// - Capture frames that find the ring full, and playback cycles that find it
//   short after it was fed, are counted as xruns.
// - A stream that PipeWire puts in its error state (its node removed), or whose
//   connection to the server fails (the server gone), is lost: one line on
//   standard error, and it delivers (capture) or accepts (playback) no more.
#pragma once

#include "platform/wave/wave_core.h"

constexpr int WAVE_PIPEWIRE_RING_FRAMES = 2048; // a power of two above both below
constexpr int WAVE_PIPEWIRE_PLAYBACK_FRAMES = 4 * WAVE_PERIOD_FRAMES;
constexpr int WAVE_PIPEWIRE_CAPTURE_FRAMES = 8 * WAVE_PERIOD_FRAMES;
constexpr int WAVE_PIPEWIRE_CONNECT_MS = 3000;

extern const WaveBackend WAVE_BACKEND_PIPEWIRE;
