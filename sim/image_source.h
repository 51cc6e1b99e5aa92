// A shoebox room's impulse response from one source to one microphone, by the
// image-source method (J. B. Allen and D. A. Berkley, "Image method for
// efficiently simulating small-room acoustics", J. Acoust. Soc. Am. 65(4),
// 1979).
//
// Why this method: for a rectangular room it is exact (the mirror images of
// the source in the six walls, their images, and so on, are the room's whole
// response for rigid walls, and for walls that reflect a fixed fraction of the
// pressure at every angle and tone, as here), and every reflection is a
// delayed, attenuated copy of the direct sound. The phase of a path at each tone then
// follows from the geometry alone, which is what the canceller's direction
// depends on; a statistical reverberation tail would give a plausible level
// but an arbitrary phase.
//
// Each image at distance d from the microphone adds gain
//   IMAGE_REFERENCE_DISTANCE / d  times the reflection coefficients of the walls
//                                 its path meets, one factor per reflection,
// at a delay of d / 343 m/s * 8000 samples. The reference distance is 0.25 m,
// so that a speaker 0.5 m from the microphone, with nothing reflecting, has
// gain 0.5: the default room's (room_model_defaults).
//
// A delay is rarely a whole number of samples: each image is a fractional
// delay, a sinc windowed by a Hann window of IMAGE_SINC_HALF_WIDTH taps either
// side of it, scaled to sum to the image's gain (so that its gain at low tones
// is exact). Why +-16: the kernel is then flat within 0.02 dB and 0.05 degrees
// up to 3000 Hz and 0.11 dB and 0.4 degrees at 3500 Hz, at any fraction of a
// sample; +-8 is ten times worse at 3000 Hz, and widening it further buys
// little, for above about 3500 Hz the limit is the sampling itself (a delay of
// half a sample has no gain at 4000 Hz, whatever the kernel).
//
// Near lag 0 a kernel would lose its part before 0, which no causal response
// can hold, and the path's phase would be off. Nothing is lost by design: an
// image whose delay is under the half width has its window narrowed to its
// delay, so that its kernel is whole and still sums to its gain. Since that
// narrower kernel is less flat at high tones, a path whose direct sound
// arrives within IMAGE_MIN_DIRECT_DELAY samples (8, 34 cm) is refused: its
// kernel of +-8 taps keeps 0.11 dB and 0.4 degrees up to 3000 Hz. (Every image
// is farther than the direct sound, so no other kernel is narrower.)
//
// Plain arithmetic over the geometry; the response is made once, before any
// model starts, and making it allocates (the tables of reflection factors).
#pragma once

#include <complex>

#include "sim/room_model.h"

constexpr double IMAGE_SPEED_OF_SOUND = 343.0;    // m/s
constexpr double IMAGE_REFERENCE_DISTANCE = 0.25; // m: the distance of gain 1
constexpr int IMAGE_SINC_HALF_WIDTH = 16;         // taps either side of an image's delay
constexpr int IMAGE_MIN_DIRECT_DELAY = 8;         // samples
// The most images one response may take (a small room and a long response
// have many: about 4/3 pi R^3 / V within R = c * length / 8000); a few
// seconds' work.
constexpr double IMAGE_MOST_IMAGES = 2.0e7;

// The six walls, in the order of ShoeboxRoom::reflection: x = 0 and x = X,
// y = 0 and y = Y, z = 0 (the floor, or a desk the room stands on) and z = Z.
enum ShoeboxWall { WALL_X0, WALL_X1, WALL_Y0, WALL_Y1, WALL_FLOOR, WALL_CEILING, WALL_COUNT };

struct ShoeboxRoom {
  double size[3];                // X, Y, Z in metres
  double reflection[WALL_COUNT]; // each wall's pressure reflection coefficient, 0 .. 1
};

// One path through the room.
struct ImagePath {
  ShoeboxRoom room;
  double source[3]; // metres, inside the room
  double mic[3];
  int length; // taps, 1 .. ROOM_MAX_IR
};

// The pressure reflection coefficient of a wall that absorbs the fraction
// `absorption` (0 .. 1) of the energy that meets it: sqrt(1 - absorption).
double image_reflection(double absorption);

// Whether a point is strictly inside the room (on a wall its image would
// coincide with it).
bool image_inside(const ShoeboxRoom& room, const double point[3]);

// How many images a response of the path takes, about.
double image_count(const ImagePath& path);

// Checks a path; nullptr when it can be made, else what is wrong.
const char* image_path_check(const ImagePath& path);

// The direct sound: its distance (m), delay (samples) and gain.
struct ImageDirect {
  double distance;
  double delay;
  double gain;
};
ImageDirect image_direct(const ImagePath& path);

// The path's response (which image_path_check accepts), `length` taps.
void image_response(const ImagePath& path, RoomResponse* response);

// A response's complex gain at a tone: sum h(k) e^(-j 2 pi f k / 8000).
std::complex<double> response_at(const RoomResponse& response, double freq);
