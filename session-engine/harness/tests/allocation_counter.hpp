#pragma once
// The bytes this test program has asked `operator new` for, counted by a
// replacement of the global allocation functions (allocation_counter.cpp),
// so that a test can tell linear from quadratic work without timing it.

#include <cstdint>

namespace harness_test {

// Every byte allocated through `operator new` so far, on any thread.
std::uint64_t bytes_allocated();

}  // namespace harness_test
