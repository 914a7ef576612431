#include "platform/end_requests.h"

#include <atomic>

#include "platform/process.h"

namespace dovrin::platform::end_requests {

namespace {

// A handler may interrupt any store the logic makes; a lock-free atomic
// is one it can read at any moment without seeing half of it.
static_assert(std::atomic<native_value>::is_always_lock_free);
static_assert(std::atomic<bool>::is_always_lock_free);

struct slot {
  std::atomic<native_value> child{no_value};
  std::atomic<native_value> group{no_value};
};
slot unfinished[4];

char unkept_name[longest_file_name];
std::atomic<bool> unkept{false};

}  // namespace

void note_unfinished(native_value child, native_value group) {
  guard held;
  slot* free_slot = &unfinished[std::size(unfinished) - 1];
  for (slot& s : unfinished) {
    if (s.child.load() == no_value) {
      free_slot = &s;
      break;
    }
  }
  free_slot->group.store(group);
  free_slot->child.store(child);
}

native_value group_of(native_value child) {
  for (const slot& s : unfinished) {
    if (s.child.load() == child) return s.group.load();
  }
  return no_value;
}

void forget_unfinished(native_value child) {
  if (child == no_value) return;
  guard held;
  for (slot& s : unfinished) {
    if (s.child.load() == child) {
      s.child.store(no_value);
      s.group.store(no_value);
    }
  }
}

bool note_unkept_file(const char* name) {
  unsigned long length = 0;
  while (name[length] != '\0') ++length;
  if (length >= longest_file_name) return false;
  guard held;
  for (unsigned long i = 0; i <= length; ++i) unkept_name[i] = name[i];
  unkept.store(true);
  return true;
}

void forget_unkept_file() {
  guard held;
  unkept.store(false);
}

void request_arrived(int request) {
  // Only what is safe in a signal handler: the write this interrupts may
  // be holding any lock of the C library.
  for (slot& s : unfinished) {
    const native_value child = s.child.load();
    if (child != no_value) kill_group(child, s.group.load());
  }
  if (unkept.load()) remove_file(unkept_name);
  end_by(request);
}

}  // namespace dovrin::platform::end_requests

namespace dovrin::platform {

void mark_input_complete(const child_process& child) {
  end_requests::forget_unfinished(child.native());
}

void keep_saved_file() { end_requests::forget_unkept_file(); }

}  // namespace dovrin::platform
