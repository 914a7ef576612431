// A platform layer for the micro benchmarks: standard input is an in-memory
// buffer, and every other operation is an inert stub, so the logic library
// links and its hot paths run with no system call in the way. The pause is
// the test build's instant one, linked beside this.
//
// Owns: nothing. `serve_standard_input` lends the buffer; the caller keeps
// it alive and unchanged for as long as reads may come.
// Failure: the stubs report failure (false, -1, an invalid handle) wherever
// the interface has a way to; `end_process` aborts, since no benchmark may
// take a path that ends the process.
#pragma once

#include <cstddef>

namespace dovrin::bench {

// Makes the next reads of standard input yield `data` from its start, at
// most `chunk` bytes per read (a pipe hands over no more than its buffer),
// then the end of the input.
void serve_standard_input(const char* data, std::size_t size, std::size_t chunk);

}  // namespace dovrin::bench
