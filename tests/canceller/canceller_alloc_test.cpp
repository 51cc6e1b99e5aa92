// Once started, the canceller and the console allocate nothing: a thousand
// blocks with keys between them, counted by the allocation hook.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <random>

#include "canceller/canceller.h"
#include "canceller/canceller_kernels.h"
#include "console/console.h"
#include "tests/common/alloc_counter.h"
#include "tests/common/quiet_stdout.h"

namespace {

// The hook itself: a zero below would prove nothing if it missed allocations.
TEST(AllocCounter, CountsNewAndMalloc) {
  const uint64_t before = alloc_counter_total();
  auto boxed = std::make_unique<int>(3);
  EXPECT_EQ(alloc_counter_total() - before, 1u);
  if (alloc_counter_counts_malloc()) {
    void* volatile block = std::malloc(16);
    EXPECT_EQ(alloc_counter_total() - before, 2u);
    std::free(block);
  }
}

TEST(CancellerAllocations, NoneOverAThousandBlocksWithKeys) {
  static CancellerState state;
  static CaptureBlock in;
  static PlaybackBlock out;
  static const char keys[] = {'m', 'x', 'j', ' ', 'z', 'n', 'r', ' ', 'j', 'q', KEY_ENTER};
  std::mt19937 rng(5);
  const CancellerKernel kernels[] = {CANCELLER_KERNEL_AUTO, CANCELLER_KERNEL_PORTABLE,
                                     CANCELLER_KERNEL_SSE2, CANCELLER_KERNEL_AVX};
  uint64_t allocations[4] = {};
  {
    QuietStdout quiet; // the console's menus; the verdicts come after
    for (int n = 0; n < 4; ++n) {
      canceller_init(&state);
      console_show_menu(); // start: the first output may set up stdout's buffer
      console_handle_key(&state, 'x');

      const uint64_t before = alloc_counter_total();
      for (int block = 0; block < 1000; ++block) {
        for (int k = 0; k < BLOCK_LENGTH; ++k) {
          in.samples[k] = static_cast<int16_t>(rng());
        }
        canceller_process_block_using(&state, &in, &out, kernels[n]);
        console_handle_key(&state, keys[block % sizeof(keys)]);
        // Past the overflow of the step size, too, where the guard catches every sum.
        if (block == 500) {
          for (int i = 0; i < 7000; ++i) {
            console_handle_key(&state, 'm');
          }
        }
      }
      allocations[n] = alloc_counter_total() - before;
    }
  }
  for (int n = 0; n < 4; ++n) {
    EXPECT_EQ(allocations[n], 0u) << "kernel " << kernels[n];
  }
}

} // namespace
