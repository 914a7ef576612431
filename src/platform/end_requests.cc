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

// What the logic last said for the log lines (set_end_request_report);
// changed only inside a guard, read by a handler or inside a guard.
char held_text[end_request_text_size];
char ended_text[end_request_text_size];

// True for the request that is now the one held.
bool hold(int request) {
  int none = 0;
  return held.compare_exchange_strong(none, request);
}

// Appends to a fixed line without the C library: a handler may have
// interrupted any of it.
struct line_builder {
  char text[request_name_size + 32 + end_request_text_size];
  unsigned long used = 0;
  void put(const char* part) {
    while (*part != '\0' && used + 1 < sizeof text) text[used++] = *part++;
    text[used] = '\0';
  }
};

void copy_text(char (&to)[end_request_text_size], const char* from) {
  unsigned long i = 0;
  if (from != nullptr) {
    for (; from[i] != '\0' && i + 1 < end_request_text_size; ++i) to[i] = from[i];
  }
  to[i] = '\0';
}

void log_about(int request, const char* before, const char* after, const char* text) {
  char name[request_name_size];
  request_name(request, name);
  line_builder line;
  line.put(before);
  line.put(name);
  line.put(after);
  if (text[0] != '\0') {
    line.put("; ");
    line.put(text);
  }
  log_line(line.text);
}

void log_held(int request) { log_about(request, "", " held", held_text); }

void log_ended(int request) { log_about(request, "batch ended by ", "", ended_text); }

// Only what is safe in a signal handler, at any moment outside a guard.
[[noreturn]] void end_now(int request) {
  log_ended(request);
  if (unkept.load()) remove_file(unkept_name);
  end_by(request);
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

bool any_unfinished() {
  for (const slot& s : unfinished) {
    if (s.child.load() != no_value) return true;
  }
  return false;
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

int held_request() { return held.load(); }

// Only what is safe in a signal handler: the write this interrupts may be
// holding any lock of the C library.
void request_arrived(int request) {
  // Postmaster is about to be told of a file that is whole; ended now, the
  // caller would keep and feed again a batch whose rest is saved already.
  if (file_kept.load()) {
    hold(request);
    return;
  }
  // Ending now would close the pipe, and a mailer takes the end of its
  // input for the end of the message: it would deliver the part it has as
  // a whole one. Killing it first is no cure, since a kill of a group
  // reports success when it reached anyone: a pipeline's last stage that
  // took another identity, or left the group, survives it and delivers
  // what it has. So the body is written on while the mailer takes it, and
  // the run ends once it is in.
  if (any_unfinished()) {
    if (hold(request)) log_held(request);
    return;
  }
  end_now(request);
}

void fault_arrived(int fault) {
  kill_unfinished();
  end_now(fault);
}

}  // namespace dovrin::platform::end_requests

namespace dovrin::platform {

void mark_input_complete(const child_process& child) {
  end_requests::forget_unfinished(child.native());
}

void keep_saved_file() { end_requests::keep_unkept_file(); }

void set_end_request_report(const char* held, const char* ended) {
  end_requests::guard held_off;
  end_requests::copy_text(end_requests::held_text, held);
  end_requests::copy_text(end_requests::ended_text, ended);
}

bool end_request_held() { return end_requests::request_held(); }

void end_if_requested() {
  const int request = end_requests::held.load();
  if (request == 0 || end_requests::file_kept.load()) return;
  end_requests::guard held_off;
  // Another body still on its way (there is none in dovrin's course, but
  // the rule is the same): its writer will come here too.
  if (end_requests::any_unfinished()) return;
  end_requests::end_now(request);
}

}  // namespace dovrin::platform
