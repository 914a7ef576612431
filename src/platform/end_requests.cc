#include "platform/end_requests.h"

#include <atomic>

#include "platform/process.h"

namespace dovrin::platform::end_requests {

namespace {

// A handler may interrupt any store the logic makes; a lock-free atomic
// is one it can read at any moment without seeing half of it.
static_assert(std::atomic<native_value>::is_always_lock_free);
static_assert(std::atomic<bool>::is_always_lock_free);
static_assert(std::atomic<int>::is_always_lock_free);

struct slot {
  std::atomic<native_value> child{no_value};
  std::atomic<native_value> group{no_value};
};
slot unfinished[4];

char unkept_name[longest_file_name];
std::atomic<bool> unkept{false};
// Set once the saved file is kept; never cleared, as the run then only
// tells postmaster and ends.
std::atomic<bool> file_kept{false};
// The first request that came while it could not be acted upon; 0 when
// none did.
std::atomic<int> held{0};

void hold(int request) {
  int none = 0;
  held.compare_exchange_strong(none, request);
}

bool kill_unfinished() {
  bool any = false;
  for (slot& s : unfinished) {
    const native_value child = s.child.load();
    if (child == no_value) continue;
    kill_group(child, s.group.load());
    any = true;
  }
  return any;
}

bool any_unfinished() {
  for (const slot& s : unfinished) {
    if (s.child.load() != no_value) return true;
  }
  return false;
}

}  // namespace

void note_unfinished(native_value child, native_value group) {
  guard held_off;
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
  native_value group = no_value;
  {
    guard held_off;
    for (slot& s : unfinished) {
      if (s.child.load() == child) {
        group = s.group.load();
        s.child.store(no_value);
        s.group.store(no_value);
      }
    }
  }
  if (group != no_value) release_group(group);
}

bool note_unkept_file(const char* name) {
  unsigned long length = 0;
  while (name[length] != '\0') ++length;
  if (length >= longest_file_name) return false;
  guard held_off;
  for (unsigned long i = 0; i <= length; ++i) unkept_name[i] = name[i];
  unkept.store(true);
  return true;
}

void keep_unkept_file() {
  guard held_off;
  unkept.store(false);
  file_kept.store(true);
}

bool request_held() { return held.load() != 0; }

// Only what is safe in a signal handler: the write this interrupts may be
// holding any lock of the C library.
void request_arrived(int request) {
  // Postmaster is about to be told of a file that is whole; ended now, the
  // caller would keep and feed again a batch whose rest is saved already.
  if (file_kept.load()) {
    hold(request);
    return;
  }
  // Closing the pipe now, as our end would, tells the mailer that the part
  // it has is the whole message. So it is killed with everything it
  // started, and the body is written on: a killed one refuses the rest, one
  // that could not be killed (it took another user's identity) gets the
  // whole message. Either way nothing cut is delivered.
  if (kill_unfinished()) {
    hold(request);
    return;
  }
  if (unkept.load()) remove_file(unkept_name);
  end_by(request);
}

void fault_arrived(int fault) {
  kill_unfinished();
  if (unkept.load()) remove_file(unkept_name);
  end_by(fault);
}

}  // namespace dovrin::platform::end_requests

namespace dovrin::platform {

void mark_input_complete(const child_process& child) {
  end_requests::forget_unfinished(child.native());
}

void keep_saved_file() { end_requests::keep_unkept_file(); }

void end_if_requested() {
  const int request = end_requests::held.load();
  if (request == 0 || end_requests::file_kept.load()) return;
  end_requests::guard held_off;
  // Another body still on its way (there is none in dovrin's course, but
  // the rule is the same): its writer will come here too.
  if (end_requests::any_unfinished()) return;
  if (end_requests::unkept.load()) end_requests::remove_file(end_requests::unkept_name);
  end_requests::end_by(request);
}

}  // namespace dovrin::platform
