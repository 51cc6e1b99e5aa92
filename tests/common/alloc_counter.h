// Counts the heap allocations of the test binary that links it, so that a test
// can show that a code path allocates nothing once it has started.
//
// Linking the anc_alloc_counter object library replaces the global operator
// new (every form) and, on glibc builds without a sanitizer, malloc, calloc,
// realloc and the aligned allocators too (they forward to glibc's own), so
// allocations made inside the C and C++ runtimes (a stdio buffer, say) count as
// well. Sanitizers bring their own malloc, so there only operator new counts.
// The counter is one relaxed atomic: cheap, and safe from any thread.
//
//   const uint64_t before = alloc_counter_total();
//   ... the path under test ...
//   EXPECT_EQ(alloc_counter_total() - before, 0u);
#pragma once

#include <cstdint>

// Allocations made since the program started.
uint64_t alloc_counter_total();

// Whether the malloc family is counted in this build (else only operator new).
bool alloc_counter_counts_malloc();
