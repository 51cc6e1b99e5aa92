// Shoebox rooms by the image-source method: each image where the geometry puts
// it, with its walls' reflection coefficients; the same response with source and
// microphone swapped; and a tail that decays about as the room's absorption says.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <memory>
#include <string>
#include <vector>

#include "sim/image_source.h"

namespace {

constexpr double PI = 3.14159265358979323846;

struct Point {
  double x, y, z;
};

ImagePath make_path(Point size, const double (&reflection)[WALL_COUNT], Point source, Point mic,
                    int length) {
  ImagePath path{};
  path.room.size[0] = size.x;
  path.room.size[1] = size.y;
  path.room.size[2] = size.z;
  std::copy(reflection, reflection + WALL_COUNT, path.room.reflection);
  const double s[3] = {source.x, source.y, source.z};
  const double m[3] = {mic.x, mic.y, mic.z};
  std::copy(s, s + 3, path.source);
  std::copy(m, m + 3, path.mic);
  path.length = length;
  return path;
}

std::unique_ptr<RoomResponse> made(const ImagePath& path) {
  auto response = std::make_unique<RoomResponse>();
  EXPECT_EQ(image_path_check(path), nullptr);
  image_response(path, response.get());
  return response;
}

double distance(Point a, Point b) {
  return std::sqrt((a.x - b.x) * (a.x - b.x) + (a.y - b.y) * (a.y - b.y) +
                   (a.z - b.z) * (a.z - b.z));
}

constexpr double NONE[WALL_COUNT] = {0, 0, 0, 0, 0, 0};

// One image the geometry gives: where it is, and the product of the
// coefficients of the walls its path meets.
struct Image {
  Point at;
  double factor;
};

struct ImageCase {
  const char* name;
  Point size;
  double reflection[WALL_COUNT];
  Point source;
  Point mic;
  std::vector<Image> images; // every image that reaches the response
  double tolerance;          // of the tones' gains, as a fraction of the images' gains' sum
};

class ImagesOfTheSource : public ::testing::TestWithParam<ImageCase> {};

// The response at every tone up to 3000 Hz is the sum of the images', each
// r_ref / d at d / c * 8000 samples; at 0 Hz exactly so (every kernel is whole).
TEST_P(ImagesOfTheSource, ArriveAtTheirDistanceWithTheirWallsGain) {
  const ImageCase& c = GetParam();
  const ImagePath path = make_path(c.size, c.reflection, c.source, c.mic, 400);
  const auto response = made(path);
  double gains = 0.0;
  for (const Image& image : c.images) {
    gains += image.factor * IMAGE_REFERENCE_DISTANCE / distance(image.at, c.mic);
  }
  double sum = 0.0;
  for (int k = 0; k < response->length; ++k) {
    sum += response->taps[k];
  }
  EXPECT_NEAR(sum, gains, 1e-12 * gains);
  for (int freq = 50; freq <= 3000; freq += 50) {
    std::complex<double> expected = 0.0;
    for (const Image& image : c.images) {
      const double d = distance(image.at, c.mic);
      const double delay = d / IMAGE_SPEED_OF_SOUND * SAMPLE_RATE;
      expected += image.factor * IMAGE_REFERENCE_DISTANCE / d *
                  std::polar(1.0, -2.0 * PI * freq * delay / SAMPLE_RATE);
    }
    EXPECT_LT(std::abs(response_at(*response, freq) - expected), c.tolerance * gains)
        << freq << " Hz";
  }
}

INSTANTIATE_TEST_SUITE_P(
    ImageSource, ImagesOfTheSource,
    ::testing::Values(
        // 0.5 m away with nothing reflecting: the default room's gain, 0.5.
        ImageCase{"NothingReflects",
                  {4, 5, 3},
                  {0, 0, 0, 0, 0, 0},
                  {1, 1, 1},
                  {1.5, 1, 1},
                  {{{1, 1, 1}, 1.0}},
                  0.005},
        // Within the sinc's half width of lag 0 the kernel narrows and stays whole.
        ImageCase{"DirectSoundNearLagZero",
                  {4, 5, 3},
                  {0, 0, 0, 0, 0, 0},
                  {1, 1, 1},
                  {1.37, 1, 1},
                  {{{1, 1, 1}, 1.0}},
                  0.015},
        ImageCase{"AHardDesk",
                  {4, 5, 3},
                  {0, 0, 0, 0, 0.8, 0},
                  {2, 2, 0.3},
                  {2.6, 2.2, 0.4},
                  {{{2, 2, 0.3}, 1.0}, {{2, 2, -0.3}, 0.8}},
                  0.003},
        ImageCase{"TheFarWall",
                  {3, 5, 3},
                  {0, 0.6, 0, 0, 0, 0},
                  {2.5, 1, 1},
                  {2.0, 1.2, 1},
                  {{{2.5, 1, 1}, 1.0}, {{3.5, 1, 1}, 0.6}},
                  0.003},
        // Two walls that meet: each one's image, and the corner's, through both.
        ImageCase{"TwoWallsAndTheirCorner",
                  {4, 5, 3},
                  {0, 0, 0.5, 0, 0.8, 0},
                  {2, 0.4, 0.5},
                  {2.7, 0.8, 0.6},
                  {{{2, 0.4, 0.5}, 1.0},
                   {{2, -0.4, 0.5}, 0.5},
                   {{2, 0.4, -0.5}, 0.8},
                   {{2, -0.4, -0.5}, 0.4}},
                  0.003}),
    [](const auto& info) { return std::string(info.param.name); });

// A distance of a whole number of samples (14, 60.025 cm) is one tap: the
// sinc is 0 at every other whole lag.
TEST(ImageSource, AWholeDelayIsOneTap) {
  const ImagePath path = make_path({4, 5, 3}, NONE, {1, 1, 1}, {1.60025, 1, 1}, 100);
  const auto response = made(path);
  const ImageDirect direct = image_direct(path);
  EXPECT_NEAR(direct.delay, 14.0, 1e-12);
  EXPECT_NEAR(direct.gain, 0.25 / 0.60025, 1e-12);
  for (int k = 0; k < response->length; ++k) {
    EXPECT_NEAR(response->taps[k], k == 14 ? direct.gain : 0.0, 1e-12) << k;
  }
}

// Every image of the source seen from the microphone is an image of the
// microphone seen from the source, through the same walls.
TEST(ImageSource, SourceAndMicrophoneSwappedGiveTheSameResponse) {
  const double walls[WALL_COUNT] = {0.9, 0.7, 0.8, 0.6, 0.95, 0.5};
  const ImagePath there = make_path({3.1, 4.3, 2.7}, walls, {0.4, 1.1, 0.9}, {2.2, 3.5, 1.6}, 2000);
  const ImagePath back = make_path({3.1, 4.3, 2.7}, walls, {2.2, 3.5, 1.6}, {0.4, 1.1, 0.9}, 2000);
  const auto a = made(there);
  const auto b = made(back);
  double peak = 0.0;
  for (int k = 0; k < a->length; ++k) {
    peak = std::max(peak, std::fabs(a->taps[k]));
  }
  for (int k = 0; k < a->length; ++k) {
    ASSERT_NEAR(a->taps[k], b->taps[k], 1e-12 * peak) << k;
  }
}

struct DecayCase {
  const char* name;
  Point size;
  double absorption; // every wall's
};

class TailDecay : public ::testing::TestWithParam<DecayCase> {};

// The reverberation time from the tail's slope (Schroeder's backward
// integral, from -5 to -25 dB, times 3) against Sabine's 0.161 V / (S a). A
// loose figure, and a long one: Sabine's formula assumes a diffuse field, whose
// sound meets a wall every 4 V / S metres whatever its direction. The images
// of a shoebox keep their directions: those nearly along one axis meet few
// walls a metre and those across the room many, and the tail, a sum of their
// exponentials, is held up by the slow ones. It can decay no faster than
// Eyring's time, 0.161 V / (-S ln(1 - a)) (the mean number of reflections;
// 5 to 16% under Sabine's here), and here it comes out 30 to 40% over Sabine's;
// a real room's scattering mixes the directions and brings it down.
TEST_P(TailDecay, FollowsSabinesReverberationTimeLoosely) {
  const DecayCase& c = GetParam();
  const double r = image_reflection(c.absorption);
  const double walls[WALL_COUNT] = {r, r, r, r, r, r};
  const double x = c.size.x, y = c.size.y, z = c.size.z;
  const ImagePath path = make_path(c.size, walls, {0.31 * x, 0.43 * y, 0.37 * z},
                                   {0.71 * x, 0.62 * y, 0.55 * z}, ROOM_MAX_IR);
  const auto response = made(path);
  std::vector<double> remaining(static_cast<size_t>(response->length) + 1, 0.0);
  for (int k = response->length - 1; k >= 0; --k) {
    remaining[static_cast<size_t>(k)] =
        remaining[static_cast<size_t>(k) + 1] + response->taps[k] * response->taps[k];
  }
  auto crossing = [&](double db) {
    const double level = remaining[0] * std::pow(10.0, db / 10.0);
    int k = 0;
    while (remaining[static_cast<size_t>(k)] > level) {
      ++k;
    }
    return k / static_cast<double>(SAMPLE_RATE);
  };
  const double measured = 3.0 * (crossing(-25.0) - crossing(-5.0));
  const double volume = x * y * z;
  const double surface = 2.0 * (x * y + y * z + x * z);
  const double sabine = 0.161 * volume / (surface * c.absorption);
  const double eyring = 0.161 * volume / (-surface * std::log(1.0 - c.absorption));
  EXPECT_GT(measured, eyring) << measured << " s against Eyring's " << eyring << " s";
  EXPECT_LT(measured, 1.6 * sabine) << measured << " s against Sabine's " << sabine << " s";
}

INSTANTIATE_TEST_SUITE_P(ImageSource, TailDecay,
                         ::testing::Values(DecayCase{"LivingRoom", {5, 4, 2.5}, 0.15},
                                           DecayCase{"Office", {4, 3, 2.8}, 0.25},
                                           DecayCase{"Hall", {12, 9, 5}, 0.3}),
                         [](const auto& info) { return std::string(info.param.name); });

struct Refusal {
  const char* name;
  ImagePath path;
  const char* why;
};

class PathRefused : public ::testing::TestWithParam<Refusal> {};

TEST_P(PathRefused, WithItsReason) {
  const char* why = image_path_check(GetParam().path);
  ASSERT_NE(why, nullptr);
  EXPECT_STREQ(why, GetParam().why);
}

const double SOME[WALL_COUNT] = {0.7, 0.7, 0.7, 0.7, 0.7, 0.7};
const double TOO_HARD[WALL_COUNT] = {0.7, 0.7, 0.7, 1.2, 0.7, 0.7};

INSTANTIATE_TEST_SUITE_P(
    ImageSource, PathRefused,
    ::testing::Values(
        Refusal{"NoSize", make_path({0, 4, 3}, SOME, {1, 1, 1}, {2, 2, 2}, 100),
                "the room's size must be above 0 and at most 1000 m each way"},
        Refusal{"ReflectingMore", make_path({4, 4, 3}, TOO_HARD, {1, 1, 1}, {2, 2, 2}, 100),
                "a wall's reflection coefficient must be from 0 to 1"},
        Refusal{"NoTaps", make_path({4, 4, 3}, SOME, {1, 1, 1}, {2, 2, 2}, 0),
                "the response must have 1 to 8001 taps (one second)"},
        Refusal{"LongerThanASecond", make_path({4, 4, 3}, SOME, {1, 1, 1}, {2, 2, 2}, 8002),
                "the response must have 1 to 8001 taps (one second)"},
        Refusal{"SourceOutside", make_path({4, 4, 3}, SOME, {1, 4.5, 1}, {2, 2, 2}, 100),
                "the source is not inside the room"},
        Refusal{"MicrophoneOnAWall", make_path({4, 4, 3}, SOME, {1, 1, 1}, {2, 2, 0}, 100),
                "the microphone is not inside the room"},
        Refusal{"TooClose", make_path({4, 4, 3}, SOME, {1, 1, 1}, {1.34, 1, 1}, 100),
                "nearer to the microphone than 34.3 cm (8 samples), where the direct sound's "
                "fractional delay would be cut short: move them farther apart"},
        Refusal{"TooSmallForItsLength",
                make_path({0.5, 0.5, 0.5}, SOME, {0.1, 0.1, 0.1}, {0.4, 0.4, 0.4}, 8001),
                "the room is too small for a response this long (more than 20 million "
                "images)"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
