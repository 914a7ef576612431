// What the platform layer hands the logic: owners of the objects it opens
// and the programs it starts, opaque to everything above the layer.
//
// Owns: a `handle` owns one open object (a pipe end, a file) and closes it
// exactly once, when it is reset or destroyed. A `child_process` owns the
// layer's hold on one started program (its process id, or its process
// handle). Letting a child go, by resetting or destroying its owner,
// neither stops nor waits for the program; on every system it also takes
// the child off the list an end request kills from (process.h), because
// once let go its id may come to name another process.
//
// Failure: none here; an invalid owner is how the operations that make
// them report failure.
#pragma once

#include <cstdint>

namespace dovrin::platform {

// What a handle or a child holds: a descriptor or a process id on POSIX, a
// HANDLE on Win32.
using native_value = std::intptr_t;
constexpr native_value no_value = -1;

void close_native(native_value value);
void release_process(native_value value);

// A move-only owner of one native value, given back through `give_back`
// when the owner is reset or destroyed. Two kinds, so that a pipe end can
// never stand where a child is expected.
template <void (*give_back)(native_value)>
class owned {
 public:
  owned() = default;
  explicit owned(native_value value) : value_(value) {}
  owned(owned&& other) noexcept : value_(other.release()) {}
  owned& operator=(owned&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  owned(const owned&) = delete;
  owned& operator=(const owned&) = delete;
  ~owned() { reset(); }

  bool valid() const { return value_ != no_value; }
  void reset(native_value value = no_value) {
    if (value_ != no_value) give_back(value_);
    value_ = value;
  }
  // For the platform layer only.
  native_value native() const { return value_; }
  native_value release() {
    native_value value = value_;
    value_ = no_value;
    return value;
  }

 private:
  native_value value_ = no_value;
};

// An open pipe end or file; closed when let go.
using handle = owned<close_native>;
// A started child; let go, its process value (not the process) is released.
using child_process = owned<release_process>;

}  // namespace dovrin::platform
