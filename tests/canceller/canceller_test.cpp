#include "canceller/canceller.h"

#include <gtest/gtest.h>

TEST(Canceller, StartValues) {
  CancellerState state;
  canceller_init(&state);
  EXPECT_EQ(state.step_size, 0.0001);
  EXPECT_EQ(state.momentum, 0.01);
  EXPECT_EQ(state.noise_freq, 200.0);
}
