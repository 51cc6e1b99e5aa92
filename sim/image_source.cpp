// The image-source method for a shoebox room (image_source.h).
//
// Along one axis, with walls at 0 and L, the source s has images at
// 2 n L + s (n reflections off each wall) and 2 n L - s (|n - 1| off the wall
// at 0 and |n| off the wall at L), for every whole n: the straight line from
// the microphone to an image crosses the planes at whole multiples of L, and
// each crossing is one reflection. The three axes combine independently: an
// image is a choice of n and of the sign for each axis, its distance the length
// of the three offsets together, its gain the product of each wall's
// coefficient to the power of its reflections.
#include "sim/image_source.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

constexpr double PI = 3.14159265358979323846;

double metres_to_samples(double metres) {
  return metres / IMAGE_SPEED_OF_SOUND * SAMPLE_RATE;
}

// The farthest image that reaches the response's last tap.
double farthest(const ImagePath& path) {
  return (path.length - 1 + IMAGE_SINC_HALF_WIDTH) * IMAGE_SPEED_OF_SOUND / SAMPLE_RATE;
}

double direct_distance(const ImagePath& path) {
  double sum = 0.0;
  for (int axis = 0; axis < 3; ++axis) {
    const double d = path.source[axis] - path.mic[axis];
    sum += d * d;
  }
  return std::sqrt(sum);
}

// Adds an image of gain `gain` at `delay` samples: the Hann-windowed sinc,
// of half width IMAGE_SINC_HALF_WIDTH or the delay if less, scaled to sum to
// `gain`, cut where the response ends.
void add_image(double gain, double delay, RoomResponse* response) {
  const double half = std::min(static_cast<double>(IMAGE_SINC_HALF_WIDTH), delay);
  const int whole = static_cast<int>(std::floor(delay));
  const double fraction = delay - whole;
  // Taps k with |k - delay| < half: from whole - H + 1 (or whole - H where
  // the fraction is 0, whose weight is 0) to whole + H.
  const int reach = static_cast<int>(std::ceil(half));
  double kernel[2 * IMAGE_SINC_HALF_WIDTH + 2];
  int first = -1;
  int count = 0;
  double sum = 0.0;
  // sin(pi (m - f)) = -(-1)^m sin(pi f), for the m-th tap after `whole`; the
  // window's cos(pi t / half) by turning one step of pi / half a tap.
  const double sin_fraction = std::sin(PI * fraction);
  const double step = PI / half;
  const double turn_cos = std::cos(step);
  const double turn_sin = std::sin(step);
  double window_cos = std::cos(step * (-reach - fraction));
  double window_sin = std::sin(step * (-reach - fraction));
  for (int m = -reach; m <= reach; ++m) {
    const double t = m - fraction;
    if (std::fabs(t) < half && whole + m >= 0) {
      const double window = 0.5 * (1.0 + window_cos);
      const double sinc = t == 0.0 ? 1.0 : ((m & 1) != 0 ? 1.0 : -1.0) * sin_fraction / (PI * t);
      if (first < 0) {
        first = whole + m;
      }
      kernel[count++] = window * sinc;
      sum += window * sinc;
    }
    const double next_cos = window_cos * turn_cos - window_sin * turn_sin;
    window_sin = window_sin * turn_cos + window_cos * turn_sin;
    window_cos = next_cos;
  }
  const double scale = gain / sum;
  for (int i = 0; i < count && first + i < response->length; ++i) {
    response->taps[first + i] += kernel[i] * scale;
  }
}

// coefficient^0, coefficient^1, ... up to `most` reflections.
std::vector<double> powers(double coefficient, int most) {
  std::vector<double> p(static_cast<size_t>(most) + 1, 1.0);
  for (int i = 1; i <= most; ++i) {
    p[static_cast<size_t>(i)] = p[static_cast<size_t>(i) - 1] * coefficient;
  }
  return p;
}

} // namespace

double image_reflection(double absorption) {
  return std::sqrt(1.0 - absorption);
}

bool image_inside(const ShoeboxRoom& room, const double point[3]) {
  for (int axis = 0; axis < 3; ++axis) {
    if (!(point[axis] > 0.0 && point[axis] < room.size[axis])) {
      return false;
    }
  }
  return true;
}

double image_count(const ImagePath& path) {
  const double r = farthest(path);
  const double volume = path.room.size[0] * path.room.size[1] * path.room.size[2];
  return 4.0 / 3.0 * PI * r * r * r / volume;
}

const char* image_path_check(const ImagePath& path) {
  for (double size : path.room.size) {
    if (!(size > 0.0 && size <= 1000.0)) {
      return "the room's size must be above 0 and at most 1000 m each way";
    }
  }
  for (double r : path.room.reflection) {
    if (!(r >= 0.0 && r <= 1.0)) {
      return "a wall's reflection coefficient must be from 0 to 1";
    }
  }
  if (path.length < 1 || path.length > ROOM_MAX_IR) {
    return "the response must have 1 to 8001 taps (one second)";
  }
  if (!image_inside(path.room, path.source)) {
    return "the source is not inside the room";
  }
  if (!image_inside(path.room, path.mic)) {
    return "the microphone is not inside the room";
  }
  if (metres_to_samples(direct_distance(path)) < IMAGE_MIN_DIRECT_DELAY) {
    return "nearer to the microphone than 34.3 cm (8 samples), where the direct sound's "
           "fractional delay would be cut short: move them farther apart";
  }
  if (!(image_count(path) <= IMAGE_MOST_IMAGES)) {
    return "the room is too small for a response this long (more than 20 million images)";
  }
  return nullptr;
}

ImageDirect image_direct(const ImagePath& path) {
  const double d = direct_distance(path);
  return ImageDirect{d, metres_to_samples(d), IMAGE_REFERENCE_DISTANCE / d};
}

void image_response(const ImagePath& path, RoomResponse* response) {
  response->length = path.length;
  std::fill(response->taps, response->taps + path.length, 0.0);
  const double reach = farthest(path);
  const double reach_squared = reach * reach;
  int most[3];
  std::vector<double> low[3];  // the wall at 0 of each axis, by reflections
  std::vector<double> high[3]; // the wall at the far end
  for (int axis = 0; axis < 3; ++axis) {
    most[axis] = static_cast<int>(std::ceil(reach / (2.0 * path.room.size[axis]))) + 1;
    low[axis] = powers(path.room.reflection[2 * axis], most[axis] + 1);
    high[axis] = powers(path.room.reflection[2 * axis + 1], most[axis] + 1);
  }
  // One axis' offsets from the microphone and their reflection factors.
  struct Offset {
    double distance;
    double factor;
  };
  std::vector<Offset> offsets[3];
  for (int axis = 0; axis < 3; ++axis) {
    const double size = path.room.size[axis];
    for (int n = -most[axis]; n <= most[axis]; ++n) {
      for (int q = 0; q <= 1; ++q) {
        const double image = 2.0 * n * size + (q == 0 ? path.source[axis] : -path.source[axis]);
        const double distance = image - path.mic[axis];
        const double factor = low[axis][static_cast<size_t>(std::abs(n - q))] *
                              high[axis][static_cast<size_t>(std::abs(n))];
        if (std::fabs(distance) <= reach && factor != 0.0) {
          offsets[axis].push_back(Offset{distance, factor});
        }
      }
    }
  }
  for (const Offset& x : offsets[0]) {
    const double xx = x.distance * x.distance;
    for (const Offset& y : offsets[1]) {
      const double xy = xx + y.distance * y.distance;
      if (xy > reach_squared) {
        continue;
      }
      const double factor_xy = x.factor * y.factor;
      for (const Offset& z : offsets[2]) {
        const double squared = xy + z.distance * z.distance;
        if (squared > reach_squared) {
          continue;
        }
        const double d = std::sqrt(squared);
        add_image(factor_xy * z.factor * IMAGE_REFERENCE_DISTANCE / d, metres_to_samples(d),
                  response);
      }
    }
  }
}

std::complex<double> response_at(const RoomResponse& response, double freq) {
  const double w = 2.0 * PI * freq / SAMPLE_RATE;
  std::complex<double> sum = 0.0;
  for (int k = 0; k < response.length; ++k) {
    sum += response.taps[k] * std::polar(1.0, -w * k);
  }
  return sum;
}
