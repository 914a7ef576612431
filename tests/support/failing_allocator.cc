/*
 * Replaces the global operator new and delete so that a test can make chosen allocations fail. The
 * operators send arrays and single objects to two separate functions, which consult three
 * file-wide settings before they turn to malloc. The throwing forms make a std::bad_alloc of a
 * null, and the nothrow forms pass it on. The settings are plain variables without a lock.
 */
#include "support/failing_allocator.h"

#include <cstdlib>
#include <limits>
#include <new>

namespace dovrin::test::failing_allocator {

namespace {

std::size_t fail_from_size = std::numeric_limits<std::size_t>::max();
long fail_countdown = -1;  // arrays until the one that fails; -1 for none
bool object_fails = false;

}  // namespace

// Reached from the global operators below.
void* allocate_array(std::size_t size);
void* allocate_object(std::size_t size);

void fail_arrays_from(std::size_t size) { fail_from_size = size; }
void fail_array_number(long index) { fail_countdown = index; }
void fail_next_object() { object_fails = true; }

void reset() {
  fail_from_size = std::numeric_limits<std::size_t>::max();
  fail_countdown = -1;
  object_fails = false;
}

void* allocate_array(std::size_t size) {
  bool fail = size >= fail_from_size;
  // An array already refused for its size is not counted, since || stops before the decrement.
  // With index 2 the countdown reads 2, 1, 0: the third array fails and leaves -1, which disarms
  // it.
  if (fail_countdown >= 0) fail = fail || fail_countdown-- == 0;
  // malloc(0) may return null, which callers would take for a failure.
  return fail ? nullptr : std::malloc(size == 0 ? 1 : size);
}

void* allocate_object(std::size_t size) {
  if (object_fails) {
    object_fails = false;
    return nullptr;
  }
  return std::malloc(size == 0 ? 1 : size);
}

}  // namespace dovrin::test::failing_allocator

using dovrin::test::failing_allocator::allocate_array;
using dovrin::test::failing_allocator::allocate_object;

// g++ sees the replacement delete's free() of what the replacement new
// returned as a mismatch; both come from malloc here.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

void* operator new(std::size_t size) {
  void* p = allocate_object(size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return allocate_object(size);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }

void* operator new[](std::size_t size) {
  void* p = allocate_array(size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return allocate_array(size);
}
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
