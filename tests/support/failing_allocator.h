// An allocator that fails when told to, for the tests of what dovrin does
// without memory. Linking failing_allocator.cc replaces the global
// operator new and delete of the whole binary, so it goes only into a test
// binary of its own, never beside tests that expect memory to be had.
//
// Arrays (what the logic obtains for a record, with nothrow new[]) fail by
// size or by their number; single objects (std::string's text among them)
// fail only when armed, and then once.
//
// Owns: nothing; what it hands out comes from malloc and goes back to free.
// Failure: a failing allocation returns null (nothrow forms) or throws
// std::bad_alloc, as the standard forms do.
#pragma once

#include <cstddef>

namespace dovrin::test::failing_allocator {

// Every array of `size` bytes or more fails.
void fail_arrays_from(std::size_t size);

// The array allocation number `index` from now on (0 is the next) fails;
// the others do not.
void fail_array_number(long index);

// The next single object fails.
void fail_next_object();

// Nothing fails.
void reset();

}  // namespace dovrin::test::failing_allocator
