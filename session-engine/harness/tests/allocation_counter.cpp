// Replaces the global `operator new` and `operator delete` of the test program
// with malloc and free plus a count of the bytes asked for. The array, sized
// and nothrow forms of the standard library forward to these.

#include "session-engine/harness/tests/allocation_counter.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<std::uint64_t> g_bytes_allocated{0};
}  // namespace

std::uint64_t harness_test::bytes_allocated() { return g_bytes_allocated.load(std::memory_order_relaxed); }

void* operator new(std::size_t size) {
  g_bytes_allocated.fetch_add(size, std::memory_order_relaxed);
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}

void operator delete(void* memory) noexcept { std::free(memory); }

void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
