/*
 * Simulates the platform layer in memory, so that the logic can be tested without real files,
 * pipes or processes. Platform calls look a handle's value up in `books`, read or change the one
 * global world, and for the most part append an event, so tests can check results and their order.
 * Children run no code: they take input and end when their pipe is written or closed, or when
 * somebody waits for them. Misuse is collected in the world's problems instead of stopping the
 * run. Both globals outlive a test, so each test has to begin with reset().
 */
#include "support/fake_platform.h"

#include <algorithm>
#include <cstring>

#include "platform/queue_files.h"

namespace dovrin::fake {

namespace {

// Pointers and references into its vectors, children above all, hold only until the next
// push_back; that is why the bookkeeping keeps indexes.
world the_world;

// What a value the fake gave out stands for while it is open.
struct open_object {
  // Decides which calls accept a value: feed_mailer takes pipe_write alone, sync_file takes file
  // alone, read_file takes file_read alone, and write_all refuses pipe_read and file_read.
  enum class kind { pipe_read, pipe_write, file, file_read, scratch } what;
  std::size_t pipe = 0;     // for the pipe ends
  // The resolved absolute path, which is also the key into the world's entries. move_entry
  // rewrites it, so an open handle follows its file to the new name.
  std::string path;         // for a file
  std::size_t read_at = 0;  // for a file opened for reading
  std::string bytes = {};   // a scratch file's
};

// Beside the world, what tests need not see. The counter of values is not
// reset, so a value from an earlier test is never taken for a live one.
struct bookkeeping {
  // A value is in here just as long as it is open: give_out adds it, and close_native or the
  // hand-over to a child in start_program takes it out.
  std::map<platform::native_value, open_object> open;
  // Entries stay after a child is released or collected, so that a later use of the value can
  // still be recognised and reported.
  std::map<platform::native_value, std::size_t> child_of;  // value -> index into children
  // What is left of the current input chunk; 0 makes read_standard_input ask for the next. With a
  // chunk of 5, two reads of 3 bytes yield 3 and then 2.
  std::size_t chunk_left = 0;
  std::size_t chunk_index = 0;
  // 0 means not yet seeded. Xorshift never reaches 0 from another value, so the seed is taken once
  // per reset.
  std::uint32_t random_state = 0;
  // How many children have ended so far; each takes the raised count as its place in the order of
  // ends, so the first gets 1.
  std::size_t ends = 0;
  // The queue's locks: a file's path -> the value that holds its lock.
  std::map<std::string, platform::native_value> locks;
  // Files with no name, removed when their value is closed.
  std::set<platform::native_value> unnamed;
};
bookkeeping books;
// Handles and child pids are drawn from the same counter, so neither can be taken for the other.
platform::native_value next_value = 100;

// Noted, not thrown, because close_native reports through it too and runs inside destructors. A
// test notices misuse only by looking at the list.
void problem(std::string what) { the_world.problems.push_back(std::move(what)); }

void end_request();

// Records an event; where a test asked for it, the end request arrives
// right after it.
void event(std::string what) {
  // Recorded before the request is delivered, so the list shows the trigger first and "end
  // request" after it.
  the_world.events.push_back(what);
  const std::optional<std::string>& on = the_world.end_request_on;
  // A prefix match: "wait" is also set off by "wait for child 0". The request may throw
  // process_ended from here, so callers change their state before they record the event wherever
  // the request must see the new state.
  if (on && !the_world.end_request_delivered && what.rfind(*on, 0) == 0) end_request();
}

// For events inside a close or a release: they run in destructors and
// must never throw.
void quiet_event(std::string what) { the_world.events.push_back(std::move(what)); }

std::string base_name(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// "/tmp/x" gives "/tmp" and "/tmp" gives "/". The root is its own parent, so code that lists a
// directory's entries has to leave "/" out itself.
std::string parent_of(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return path.substr(0, slash);
}

// The absolute path of what `path` names, links followed on the way (and at
// the end when `follow_last`); empty when a step on the way is missing, is
// no directory, may not be searched, or the links loop. `looked_in` gets
// every directory a name was looked up in on the way.
std::string resolve(const std::string& path, bool follow_last,
                    std::vector<std::string>* looked_in = nullptr) {
  // An empty path stays empty, skips the loop and comes back as the failed result.
  std::string whole = absolute_path(path);
  // Each round walks the path from the root and ends at the first link it has to follow; 40
  // replacements without a finished walk count as a loop.
  for (int hops = 0; hops < 40 && !whole.empty(); ++hops) {
    bool replaced = false;
    std::size_t at = 0;
    while (at < whole.size() && !replaced) {
      std::size_t next = whole.find('/', at + 1);
      if (next == std::string::npos) next = whole.size();
      const std::string prefix = whole.substr(0, next);
      const bool last = next == whole.size();
      if (looked_in != nullptr && !prefix.empty()) looked_in->push_back(parent_of(prefix));
      auto found = the_world.entries.find(prefix.empty() ? "/" : prefix);
      // A missing last step is no failure: the path comes back so that a caller may create it, and
      // node_at tells whether something is there.
      if (found == the_world.entries.end()) return last ? whole : "";
      if (found->second.kind == node_kind::symbolic_link && (!last || follow_last)) {
        const std::string& target = found->second.target;
        // A relative target starts from the link's own directory. With "/a/l" pointing to "../b",
        // the path "/a/l/x" becomes "/a/../b/x", then "/b/x".
        std::string base = target[0] == '/' ? target : parent_of(prefix) + "/" + target;
        // The walk starts over on the new path, so `looked_in` gathers the directories that lead
        // to the link and also those that lead to its target.
        whole = absolute_path(base + whole.substr(next));
        replaced = true;
      } else if (!last && (found->second.kind != node_kind::directory ||
                           the_world.unenterable.count(prefix) != 0)) {
        return "";
      }
      at = next;
    }
    if (!replaced) return whole;
  }
  return "";
}

// Null stands for a path that could not be resolved as well as for a name with nothing at it;
// callers that must tell these apart test the path for emptiness first.
const node* node_at(const std::string& resolved) {
  if (resolved.empty()) return nullptr;
  auto found = the_world.entries.find(resolved);
  return found == the_world.entries.end() ? nullptr : &found->second;
}

bool trusted(const node& n, bool sticky_allowed) {
  if (n.kind != node_kind::directory) return false;
  // The owner could change the mode at will, so a directory owned by anybody but us or root fails
  // whatever its mode is.
  if (n.owner != the_world.user && n.owner != root) return false;
  // 022 are the write bits of group and others. A root-owned directory with mode 01777 passes
  // where sticky is allowed and fails elsewhere; 0775 without the sticky bit fails in both cases.
  if ((n.mode & 022) == 0) return true;
  return sticky_allowed && (n.mode & sticky_bit) != 0;
}

// Every directory in `looked_in` trusted, as the real layers judge a
// directory's whole path.
bool all_trusted(const std::vector<std::string>& looked_in) {
  // An empty list passes, and the directory finally reached need not be in it, so callers judge
  // that one separately.
  for (const std::string& d : looked_in) {
    const node* n = node_at(d);
    if (n == nullptr || !trusted(*n, true)) return false;
  }
  return true;
}

// The current directory changes only after each check has passed; a refused step leaves it where
// it was. An empty `resolved` is refused through node_at.
bool enter(const std::string& resolved, bool sticky_allowed) {
  const node* n = node_at(resolved);
  if (n == nullptr || !trusted(*n, sticky_allowed) || the_world.unenterable.count(resolved) != 0) {
    return false;
  }
  the_world.current_directory = resolved;
  return true;
}

// Where something new may be made: the parent exists, is a directory, and
// is not closed to us.
bool may_make_in(const std::string& target) {
  // Owner and mode are not consulted: a test closes a directory to us by putting its path into
  // read_only.
  const std::string parent = parent_of(target);
  const node* n = node_at(parent);
  return n != nullptr && n->kind == node_kind::directory && the_world.read_only.count(parent) == 0;
}

// These texts are what open_handles() and a child's others_open_at_start show, so a change of
// wording reaches the tests that compare them.
std::string describe(const open_object& object) {
  switch (object.what) {
    case open_object::kind::pipe_read:
      return "pipe " + std::to_string(object.pipe) + " read end";
    case open_object::kind::pipe_write:
      return "pipe " + std::to_string(object.pipe) + " write end";
    case open_object::kind::file:
      break;
    case open_object::kind::file_read:
      return "reading " + object.path;
    case open_object::kind::scratch:
      return "scratch file";
  }
  return "file " + object.path;
}

platform::native_value give_out(open_object object) {
  platform::native_value value = next_value++;
  books.open[value] = std::move(object);
  return value;
}

// Null only for a value that was not given to a child. A released child is reported but still
// returned, so the caller carries on and records its event.
child_record* child_by_value(platform::native_value value, const char* use) {
  auto found = books.child_of.find(value);
  if (found == books.child_of.end()) {
    problem(std::string(use) + " of a child the fake never started");
    return nullptr;
  }
  child_record& child = the_world.children[found->second];
  if (child.released) problem(std::string(use) + " of a child already let go");
  return &child;
}

std::size_t index_of(const child_record& child) {
  // Pointer arithmetic over the vector's storage: `child` must be the element itself, not a copy.
  return static_cast<std::size_t>(&child - the_world.children.data());
}

void end_child(child_record& child) {
  // The first end counts. A child may be told to end again, by a closed pipe after a kill for
  // instance, and must keep its place in the order.
  if (child.ended) return;
  child.ended = true;
  child.end_order = ++books.ends;
  // Quiet because closing a pipe in a destructor can lead here.
  quiet_event("exit child " + std::to_string(index_of(child)));
}

// The child takes what is in its pipe, up to what it will read, and exits
// once it has its fill.
void child_reads(child_record& child) {
  if (child.ended) return;
  // Needs stdin_pipe to be set, which start_program does before the record joins the children.
  pipe_state& p = the_world.pipes[static_cast<std::size_t>(child.stdin_pipe)];
  std::size_t take =
      std::min(child.behaviour.read_limit - child.received.size(), p.buffered.size());
  // `received` never grows past read_limit. With a limit of 10, 8 bytes received and 5 buffered,
  // the child takes 2, leaves 3 in the pipe and exits, unless it is set to stall there.
  child.received.append(p.buffered, 0, take);
  p.buffered.erase(0, take);
  if (child.received.size() >= child.behaviour.read_limit && !child.behaviour.stalls_at_limit) {
    end_child(child);
  }
}

// Once dovrin's write end is gone the reader sees the end of its input,
// and one that reads to the end then exits.
void check_end_of_input(std::size_t pipe) {
  pipe_state& p = the_world.pipes[pipe];
  // A pipe may be written and closed before it has a reader. Nothing happens then; start_program
  // calls again once the reader is known.
  if (p.write_end_open || p.reader < 0) return;
  child_record& child = the_world.children[static_cast<std::size_t>(p.reader)];
  // What is still buffered comes before the end of input. A child that reaches its limit on these
  // bytes exits here and gets no "eof" event.
  child_reads(child);
  if (child.ended || child.saw_end_of_input) return;
  child.saw_end_of_input = true;
  quiet_event("eof child " + std::to_string(p.reader));
  if (!child.behaviour.never_ends) end_child(child);
}

// True only for a child whose message is still going in: completing, killing, collecting or
// releasing it sets `forgotten`. Such a child is what holds an end request back.
bool unfinished(const child_record& child) { return !child.input_complete && !child.forgotten; }

void remove_unkept_file() {
  world& w = the_world;
  // Only the newest created file can be the one half written; once keep_saved_file has marked it,
  // it stays.
  if (w.created_files.empty()) return;
  const std::string& newest = w.created_files.back();
  auto found = w.entries.find(newest);
  if (found != w.entries.end() && !found->second.kept) {
    w.entries.erase(found);
    w.events.push_back("removed " + base_name(newest));
  }
}

void log_line(std::string text) {
  the_world.log.push_back(log_record{platform::log_level::warning, text});
  // Appended directly and not through event(), so the text in end_request_on is not matched
  // against these lines.
  the_world.events.push_back("log " + text);
}

// "text" with "; " and `more` after it when there is more.
std::string with_more(std::string text, const std::string& more) {
  return more.empty() ? text : text + "; " + more;
}

[[noreturn]] void end_by_request() {
  log_line(with_more("batch ended by end request", the_world.end_request_ended_text));
  remove_unkept_file();
  // The exception stands in for the end of the process. It unwinds the caller, whose handles then
  // close and add their events after this point.
  throw process_ended{end_request_status, true};
}

// As the real layers do it: while a body goes in, the request is held and
// the body written on; nothing is killed.
void end_request() {
  world& w = the_world;
  // Set before anything is recorded, so no later event can deliver the request a second time.
  w.end_request_delivered = true;
  w.events.emplace_back("end request");
  bool any = false;
  for (child_record& child : w.children) any = any || unfinished(child);
  // Two reasons to hold: a kept file means postmaster is still to be told, and an unfinished child
  // means half a message. Only the second is logged. With neither, the run ends here.
  if (w.saved_file_kept || any) {
    w.end_request_held = true;
    w.events.emplace_back("end request held");
    if (!w.saved_file_kept) {
      log_line(with_more("end request held", w.end_request_held_text));
    }
    return;
  }
  end_by_request();
}

// `stalled`, where given, is set when a reader that lives on but takes
// nothing more meets a held end request: its writer gives up on it.
std::size_t write_pipe(std::size_t pipe, const char* data, std::size_t size,
                       bool* stalled = nullptr) {
  pipe_state& p = the_world.pipes[pipe];
  std::size_t done = 0;
  child_record* child =
      p.reader >= 0 ? &the_world.children[static_cast<std::size_t>(p.reader)] : nullptr;
  if (child != nullptr) {
    // What a failing pipe refuses reaches neither the reader nor the buffer.
    const std::size_t limit = child->behaviour.pipe_fails_after;
    // With pipe_fails_after at 100 and 80 accepted, a write of 50 shrinks to 20. As `size` itself
    // is cut, the short count is a failed pipe, and the check for a blocked write below stays
    // quiet.
    size = std::min(size, limit - std::min(limit, child->accepted));
    // Older buffered bytes go first, or the new data would overtake them.
    child_reads(*child);
    if (!child->ended) {
      // Data goes straight to a living reader, past the buffer; only what it will not take is
      // buffered below.
      done = std::min(size, child->behaviour.read_limit - child->received.size());
      child->received.append(data, done);
      if (child->received.size() >= child->behaviour.read_limit &&
          !child->behaviour.stalls_at_limit) {
        end_child(*child);
      }
    }
  }
  // A reader that has gone leaves its pipe taking bytes until the buffer
  // is full; only then does the write come back short.
  std::size_t room = p.capacity - std::min(p.buffered.size(), p.capacity);
  // With a capacity of 64 and 60 bytes buffered, a further 10 bytes leave room for 4, and the
  // caller sees a short write.
  std::size_t buffered = std::min(size - done, room);
  p.buffered.append(data + done, buffered);
  done += buffered;
  if (child != nullptr) child->accepted += done;
  // Bytes are left over and somebody still holds the read end, so a real write would wait. When
  // the reader has ended, the short count alone is the answer.
  if (done < size && (p.read_end_held || (child != nullptr && !child->ended))) {
    // The writer would wait here; an end request may come meanwhile.
    if (stalled != nullptr) event("blocked pipe " + std::to_string(pipe));
    // Looked at after the event, because that very event may have delivered the end request. The
    // stall counts only if a child, and not dovrin itself, holds the read end.
    if (stalled != nullptr && the_world.end_request_held && !p.read_end_held) {
      *stalled = true;
    } else {
      problem("write into a full pipe that nobody reads: it would block for ever");
    }
  }
  return done;
}

std::size_t write_file(const std::string& path, const char* data, std::size_t size) {
  auto found = the_world.entries.find(path);
  if (found == the_world.entries.end()) return 0;  // removed under us
  std::size_t take = size;
  if (the_world.disk_space) {
    // disk_space is the size of the whole disk, so the bytes of each entry count against it. With
    // 100 in all and 95 used, a write of 10 stores 5.
    std::size_t used = 0;
    for (const auto& [name, n] : the_world.entries) used += n.bytes.size();
    take = std::min(take, *the_world.disk_space > used ? *the_world.disk_space - used : 0);
  }
  found->second.bytes.append(data, take);
  // Marks data that the last sync does not cover. Before the first sync there is no mark, since
  // size_at_sync is still unset.
  if (found->second.size_at_sync && take > 0) found->second.written_after_sync = true;
  return take;
}

std::size_t next_chunk() {
  world& w = the_world;
  // An explicit list wins over the seed and is repeated from its start when used up.
  if (!w.chunk_sizes.empty()) {
    std::size_t size = w.chunk_sizes[books.chunk_index++ % w.chunk_sizes.size()];
    // A chunk of 0 would make the read return 0, which means the end of the input, so it becomes
    // 1.
    return size == 0 ? 1 : size;
  }
  if (w.random_chunk_seed != 0) {
    if (books.random_state == 0) books.random_state = w.random_chunk_seed;
    // xorshift32: reproducible from the seed alone.
    books.random_state ^= books.random_state << 13;
    books.random_state ^= books.random_state >> 17;
    books.random_state ^= books.random_state << 5;
    // Gives 1 to random_chunk_max, both included. The inner max keeps a setting of 0 from dividing
    // by zero.
    return 1 + books.random_state % std::max<std::size_t>(w.random_chunk_max, 1);
  }
  return unlimited;
}

}  // namespace

node directory(user_id owner, unsigned mode) {
  node n;
  n.kind = node_kind::directory;
  n.owner = owner;
  n.mode = mode;
  return n;
}

node file(std::string bytes, user_id owner, unsigned mode) {
  node n;
  // `kind` keeps the node's default; lookups such as files_in rely on that being a plain file.
  n.owner = owner;
  n.mode = mode;
  n.bytes = std::move(bytes);
  return n;
}

node link(std::string target) {
  node n;
  n.kind = node_kind::symbolic_link;
  n.mode = 0777;
  // Stored as given and followed by resolve() at each use, so a target may be relative, missing or
  // made later.
  n.target = std::move(target);
  return n;
}

// The reference itself survives reset(), which assigns into the same object; pointers to anything
// inside it do not.
world& state() { return the_world; }

void reset() {
  the_world = world{};
  books = bookkeeping{};
  // Parents are listed one by one because resolve() fails on a missing step. The spool directory
  // is ours, the others are root's, and /tmp is sticky and open to all.
  the_world.entries = {{"/", directory(root)},
                       {"/tmp", directory(root, 01777)},
                       {"/var", directory(root)},
                       {"/var/spool", directory(root)},
                       {"/var/spool/uucp", directory(us)}};
}

std::string absolute_path(const std::string& path) {
  if (path.empty()) return "";
  // Works on the text alone and looks at no entry. From "/var/spool", "../x//./y" becomes
  // "/var/x/y".
  std::string whole = path[0] == '/' ? path : the_world.current_directory + "/" + path;
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= whole.size()) {
    std::size_t slash = whole.find('/', start);
    if (slash == std::string::npos) slash = whole.size();
    std::string part = whole.substr(start, slash - start);
    if (part == "..") {
      // ".." at the root stays at the root, as on a real system.
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = slash + 1;
  }
  std::string result;
  for (const std::string& part : parts) result += "/" + part;
  return result.empty() ? "/" : result;
}

std::vector<std::string> open_handles() {
  // In order of opening, as values only grow. An empty result shows that nothing was left open.
  std::vector<std::string> all;
  for (const auto& [value, object] : books.open) all.push_back(describe(object));
  return all;
}

std::map<std::string, std::string> files_in(const std::string& directory) {
  std::map<std::string, std::string> found;
  for (const auto& [path, n] : the_world.entries) {
    // Direct children only, without links and directories. The name is compared as text, so
    // "/tmp/" with its last slash finds nothing.
    if (n.kind == node_kind::file && path != "/" && parent_of(path) == directory) {
      found[base_name(path)] = n.bytes;
    }
  }
  return found;
}

void request_end() { end_request(); }

std::size_t event_position(const std::string& wanted) {
  const std::vector<std::string>& events = the_world.events;
  // The first exact match, or the number of events when there is none. A missing event therefore
  // compares as later than all others, and a test of order should also check that it happened.
  return static_cast<std::size_t>(std::find(events.begin(), events.end(), wanted) - events.begin());
}

}  // namespace dovrin::fake

namespace dovrin::platform {

using fake::books;
using fake::open_object;
using fake::the_world;

void close_native(native_value value) {
  auto found = books.open.find(value);
  if (found == books.open.end()) {
    fake::problem("close of " + std::to_string(value) + ", which is not open");
    return;
  }
  // A copy, because the erase below destroys the original while its path and pipe are still
  // needed.
  const open_object object = found->second;
  books.open.erase(found);
  for (auto lock = books.locks.begin(); lock != books.locks.end();) {
    // A lock goes with the value that took it, so closing another handle to the same file leaves
    // it in place.
    lock = lock->second == value ? books.locks.erase(lock) : std::next(lock);
  }
  // Taken out before the switch, so for an unnamed file there is no entry left whose open count
  // could be lowered.
  if (books.unnamed.erase(value) != 0) the_world.entries.erase(object.path);
  switch (object.what) {
    case open_object::kind::pipe_read:
      the_world.pipes[object.pipe].read_end_held = false;
      break;
    case open_object::kind::pipe_write:
      // Must be cleared before check_end_of_input, which does nothing while the write end is open.
      // The events then read "close pipe" before "eof child".
      the_world.pipes[object.pipe].write_end_open = false;
      fake::quiet_event("close pipe " + std::to_string(object.pipe));
      fake::check_end_of_input(object.pipe);
      break;
    case open_object::kind::file: {
      auto n = the_world.entries.find(object.path);
      // keep_saved_file expects this count to be back at 0, which shows that the file was closed
      // first.
      if (n != the_world.entries.end()) --n->second.open_handles;
      fake::quiet_event("close " + fake::base_name(object.path));
      break;
    }
    case open_object::kind::file_read:
      fake::quiet_event("close " + fake::base_name(object.path));
      break;
    case open_object::kind::scratch:
      fake::quiet_event("close scratch file");
      break;
  }
}

void release_process(native_value value) {
  fake::child_record* child = fake::child_by_value(value, "release");
  if (child == nullptr) return;
  // The record stays in the list for the test to inspect. Being forgotten, the child no longer
  // holds up an end request.
  child->released = true;
  child->forgotten = true;
}

void kill_mailer(const child_process& child) {
  fake::child_record* record = fake::child_by_value(child.native(), "kill_mailer");
  if (record == nullptr) return;
  // Killing by an id already collected would hit whatever process has it now.
  if (record->collected) fake::problem("kill_mailer of a child already collected");
  const std::size_t index = fake::index_of(*record);
  // The order is kill first, then close: a closed pipe would show the child the end of its input,
  // and it would deliver half a message as a whole one.
  if (!the_world.pipes[static_cast<std::size_t>(record->stdin_pipe)].write_end_open &&
      !record->ended) {
    fake::problem("kill_mailer after its pipe was closed: it has taken the message as whole");
  }
  // One that has ended keeps the end it had; a living one delivers nothing
  // of what it read and never sees its input end.
  if (!record->ended && !record->behaviour.unkillable) {
    record->killed = true;
    fake::end_child(*record);
  }
  // Set even for a child that cannot be killed, or a held end request would wait for it without
  // end.
  record->forgotten = true;
  // Last, so that an end request arriving on this event already finds the child forgotten.
  fake::event("kill child " + std::to_string(index));
}

void prepare_process() { ++the_world.prepare_calls; }

void end_process(int status) {
  the_world.exit_status = status;
  the_world.events.push_back("end " + std::to_string(status));
  // Keeps the promise not to return. Unlike a real exit it runs destructors, so closes may be
  // recorded after "end".
  throw fake::process_ended{status};
}

long process_id() { return the_world.pid; }

const char* environment_value(const char* name) {
  for (const auto& [key, value] : the_world.environment) {
    // Points into the world's own string; setting the same name again or a reset can make it
    // stale.
    if (key == name) return value.c_str();
  }
  return nullptr;
}

void mark_input_complete(const child_process& child) {
  fake::child_record* record = fake::child_by_value(child.native(), "mark_input_complete");
  if (record == nullptr) return;
  record->input_complete = true;
  record->forgotten = true;
  // Recorded after the flags are set, so an end request arriving here is no longer held for this
  // child.
  fake::event("complete child " + std::to_string(fake::index_of(*record)));
}

void keep_saved_file() {
  if (the_world.created_files.empty()) {
    // The call means the file created last, so one has to exist; nothing is marked otherwise.
    fake::problem("keep_saved_file with no file created");
    return;
  }
  const std::string& newest = the_world.created_files.back();
  auto found = the_world.entries.find(newest);
  // The file was removed meanwhile. Without it there is nothing to keep, and saved_file_kept stays
  // unset.
  if (found == the_world.entries.end()) return;
  if (found->second.open_handles != 0) fake::problem("saved file kept while still open");
  found->second.kept = true;
  the_world.saved_file_kept = true;
  // Both flags are set by now, so an end request arriving on this event is held and does not
  // remove the file.
  fake::event("keep " + fake::base_name(newest));
}

void end_if_requested() {
  fake::world& w = the_world;
  // Once a file is kept, a held request no longer ends the run here, so postmaster's notice can
  // still go out.
  if (!w.end_request_held || w.saved_file_kept) return;
  for (const fake::child_record& child : w.children) {
    // One message still going in is enough to wait; the caller has to ask again later.
    if (fake::unfinished(child)) return;
  }
  fake::end_by_request();
}

void set_end_request_report(const char* held, const char* ended) {
  // The texts are copied, and null becomes empty, which with_more leaves off together with its ";
  // ".
  the_world.end_request_held_text = held != nullptr ? held : "";
  the_world.end_request_ended_text = ended != nullptr ? ended : "";
}

bool end_request_held() { return the_world.end_request_held; }

long read_standard_input(char* buffer, std::size_t size) {
  fake::world& w = the_world;
  long result = 0;
  std::size_t end = w.input.size();
  // With 100 bytes of input and input_fails_after at 40, reads yield 40 bytes in all, and each
  // further read returns -1.
  if (w.input_fails_after) end = std::min(end, *w.input_fails_after);
  const std::size_t left = end - std::min(end, w.input_delivered);
  if (w.input_fails_after && w.input_delivered >= *w.input_fails_after) {
    result = -1;
  } else if (left > 0 && size > 0) {
    if (books.chunk_left == 0) books.chunk_left = fake::next_chunk();
    std::size_t n = std::min({size, left, books.chunk_left});
    // `unlimited` is a marker, not a count; subtracting from it would turn it into an ordinary
    // chunk.
    if (books.chunk_left != fake::unlimited) books.chunk_left -= n;
    std::memcpy(buffer, w.input.data() + w.input_delivered, n);
    w.input_delivered += n;
    result = static_cast<long>(n);
  }
  // Each call is noted, also one that fails or meets the end, as the pair of size asked for and
  // result.
  w.reads.emplace_back(size, result);
  return result;
}

void write_standard_error(const char* text, std::size_t size) {
  the_world.standard_error.append(text, size);
  fake::event("stderr " + std::string(text, size));
}

void log_for_operator(log_level level, const char* line) {
  the_world.log.push_back(fake::log_record{level, line});
  fake::event(std::string("log ") + line);
}

bool create_pipe(pipe_ends& ends, std::size_t buffer_size) {
  if (the_world.pipe_fails) return false;
  // The index in the list of pipes is the number in the events, and the ends carry it too.
  const std::size_t pipe = the_world.pipes.size();
  fake::pipe_state state;
  state.capacity = buffer_size;
  the_world.pipes.push_back(state);
  ends.read_end.reset(fake::give_out({open_object::kind::pipe_read, pipe, ""}));
  ends.write_end.reset(fake::give_out({open_object::kind::pipe_write, pipe, ""}));
  fake::event("pipe " + std::to_string(pipe));
  return true;
}

// The time limit is ignored, as no time passes here: a stall comes from the child's behaviour
// together with a held end request.
feed_result feed_mailer(const handle& input, const void* data, std::size_t size, unsigned) {
  feed_result fed;
  auto found = books.open.find(input.native());
  if (found == books.open.end() || found->second.what != open_object::kind::pipe_write) {
    fake::problem("a mailer fed through a handle that is not an open pipe write end");
    return fed;
  }
  const std::size_t pipe = found->second.pipe;
  // Passing `stalled` is what sets this apart from write_all: a write that would block is recorded
  // and can be given up.
  fed.written = fake::write_pipe(pipe, static_cast<const char*>(data), size, &fed.stalled);
  fake::event("write pipe " + std::to_string(pipe) + " " + std::to_string(fed.written));
  if (fed.stalled) fake::event("stalled pipe " + std::to_string(pipe));
  return fed;
}

std::size_t write_all(const handle& to, const void* data, std::size_t size) {
  auto found = books.open.find(to.native());
  if (found == books.open.end()) {
    fake::problem("write through a handle that is not open");
    return 0;
  }
  const open_object object = found->second;
  const char* bytes = static_cast<const char*>(data);
  std::size_t done = 0;
  switch (object.what) {
    case open_object::kind::pipe_read:
      fake::problem("write into a pipe's read end");
      return 0;
    case open_object::kind::file_read:
      fake::problem("write into a file opened for reading");
      return 0;
    case open_object::kind::scratch:
      // Through `found`, since `object` is a copy and bytes added to it would be lost.
      found->second.bytes.append(bytes, size);
      done = size;
      break;
    case open_object::kind::pipe_write:
      done = fake::write_pipe(object.pipe, bytes, size);
      fake::event("write pipe " + std::to_string(object.pipe) + " " + std::to_string(done));
      break;
    case open_object::kind::file:
      done = fake::write_file(object.path, bytes, size);
      fake::event("write " + fake::base_name(object.path) + " " + std::to_string(done));
      break;
  }
  return done;
}

bool sync_file(const handle& file) {
  auto found = books.open.find(file.native());
  if (found == books.open.end() || found->second.what != open_object::kind::file) {
    fake::problem("sync through a handle that is not an open file");
    return false;
  }
  const std::string path = found->second.path;
  const std::string name = fake::base_name(path);
  auto n = the_world.entries.find(path);
  // A failure leaves the marks of an earlier sync as they were, and the event has a wording of its
  // own so a test can tell the two apart.
  if (the_world.file_sync_fails || n == the_world.entries.end()) {
    fake::event("sync failed " + name);
    return false;
  }
  // Together with written_after_sync this lets a test see whether all the data was synced before a
  // later step.
  n->second.size_at_sync = n->second.bytes.size();
  n->second.written_after_sync = false;
  fake::event("sync " + name);
  return true;
}

search_rules program_search_rules() { return the_world.rules; }

const char* default_program_path() {
  return the_world.default_path ? the_world.default_path->c_str() : nullptr;
}

bool full_path(std::string_view directory, std::string_view file, std::string& name) {
  std::string path;
  if (directory.empty() || directory[0] != '/') {
    // Relative elements start from start_directory, not from the current directory, which may have
    // changed since. When it is unknown the search element is refused and `name` stays as it was.
    if (the_world.start_directory.empty()) return false;
    path = the_world.start_directory;
    // With "/start" as start directory, "sub" and "rmail" give "/start/sub/rmail"; an empty
    // element or "." gives "/start/rmail".
    if (!directory.empty() && directory != ".") {
      path += '/';
      path += directory;
    }
  } else {
    path = directory;
  }
  if (path.back() != '/') path += '/';
  path += file;
  name = std::move(path);
  return true;
}

bool program_file_exists(const char* path) {
  the_world.program_queries.emplace_back(path);
  // True also for a program listed with false, which start_program then refuses: that is a file
  // which is there but cannot be run.
  return the_world.programs.count(fake::absolute_path(path)) != 0;
}

child_process start_program(const char* path, const char* const* argv, handle input,
                            const handle* error) {
  fake::world& w = the_world;
  if (w.end_request_held && !w.saved_file_kept) {
    fake::problem("a mailer started while an end request was held");
    // May throw, and then no child is started. If a message is still going in it returns and the
    // start goes ahead.
    end_if_requested();
  }
  // Counted before the checks, so the numbers in start_fails_at run from 0 over all calls, failed
  // ones included.
  const std::size_t attempt = w.start_attempts++;
  auto object = books.open.find(input.native());
  if (object == books.open.end() || object->second.what != open_object::kind::pipe_read) {
    fake::problem("start without a pipe read end for its input");
    return {};
  }
  const std::size_t pipe = object->second.pipe;
  fake::event(std::string("start ") + path);
  auto program = w.programs.find(fake::absolute_path(path));
  if (w.start_fails_at.count(attempt) != 0 || program == w.programs.end() || !program->second) {
    return {};  // `input` closes on the way out
  }

  fake::child_record child;
  child.pid = fake::next_value++;
  child.path = path;
  for (std::size_t i = 0;; ++i) {
    // A bound for a vector that lacks its null end; the test gets a problem instead of an endless
    // loop.
    if (i == 1000) {
      fake::problem("argument vector without its null end");
      break;
    }
    if (argv[i] == nullptr) break;
    child.argv.emplace_back(argv[i]);
  }
  child.directory = w.current_directory;
  child.stdin_pipe = static_cast<int>(pipe);
  child.started_at_idle = w.at_idle;
  for (const auto& [value, other] : books.open) {
    if (other.what == open_object::kind::file || other.pipe != pipe) {
      child.others_open_at_start.push_back(fake::describe(other));
    }
  }
  const std::size_t index = w.children.size();
  // Chosen by the number of children started, not of attempts, so a failed start uses up no
  // behaviour. Children beyond the list get the default one.
  child.behaviour = index < w.behaviours.size() ? w.behaviours[index] : fake::child_behaviour{};
  w.children.push_back(std::move(child));
  books.child_of[w.children[index].pid] = index;

  // The read end is the child's now; ours is gone. A given error file
  // stays the caller's, with what the child wrote to it.
  books.open.erase(input.release());
  if (error != nullptr) {
    auto scratch = books.open.find(error->native());
    if (scratch == books.open.end() || scratch->second.what != open_object::kind::scratch) {
      fake::problem("start with an error file that is not a scratch file");
    } else {
      // Everything the child will ever say is written at once, so it is there even while the child
      // still runs.
      scratch->second.bytes += w.children[index].behaviour.error_output;
    }
  }
  // The reader must be set before the two calls below, which deliver what was written, and perhaps
  // closed, before the start. A child can therefore have ended by the time this function returns.
  w.pipes[pipe].read_end_held = false;
  w.pipes[pipe].reader = static_cast<int>(index);
  fake::child_reads(w.children[index]);
  fake::check_end_of_input(pipe);
  // Runs last, so the hook sees the child with its early input already taken.
  if (w.on_start) w.on_start(w.children[index]);
  return child_process(w.children[index].pid);
}

child_process start_command_file(const char* interpreter, const char* script,
                                 const char* const* argv, handle input) {
  std::vector<const char*> command{interpreter, script};
  // Starts after argv[0], which the interpreter and script replace: "rmail", "bob" becomes
  // interpreter, script, "bob". The given vector needs at least its first element.
  for (const char* const* arg = argv + 1; *arg != nullptr; ++arg) command.push_back(*arg);
  command.push_back(nullptr);
  return start_program(interpreter, command.data(), std::move(input));
}

int wait_for_any_child(std::span<child_process> children, child_end& end, wait_mode mode) {
  fake::world& w = the_world;
  std::vector<long> given;
  fake::child_record* first = nullptr;
  int first_index = -1;
  for (std::size_t i = 0; i < children.size(); ++i) {
    given.push_back(static_cast<long>(children[i].native()));
    fake::child_record* child = fake::child_by_value(children[i].native(), "wait");
    if (child == nullptr) continue;
    if (child->collected) fake::problem("wait over a child already collected");
    // Picks the earliest end, not the first position. If the child at 0 ended second and the one
    // at 1 ended first, the result is 1.
    if (child->ended && !child->collected &&
        (first == nullptr || child->end_order < first->end_order)) {
      first = child;
      first_index = static_cast<int>(i);
    }
  }
  if (mode == wait_mode::no_block) {
    // Only looks: no child is made to end, and the call is not added to `waits`.
    fake::event("look for ended children");
    if (first == nullptr) return -1;
  } else {
    w.waits.push_back(given);
    fake::event("wait");
    // The failed wait is in the record already, so a test can count the tries.
    if (w.wait_fails) return -1;
    // None has ended: the first that ends in its own time does now.
    for (std::size_t i = 0; i < children.size() && first == nullptr; ++i) {
      fake::child_record* child = fake::child_by_value(children[i].native(), "wait");
      // Goes by position among those given, since none has an end order yet.
      if (child != nullptr && !child->ended && child->behaviour.ends_when_waited) {
        fake::end_child(*child);
        first = child;
        first_index = static_cast<int>(i);
      }
    }
    if (first == nullptr) {
      fake::problem("wait while none of the children can end: it would block for ever");
      return -1;
    }
  }
  // From now on another look at this child, or a kill, is reported as a problem.
  first->collected = true;
  first->forgotten = true;
  // A killed child reports signal 9, SIGKILL, whatever end its behaviour names.
  end = first->killed ? child_end{child_end::kind::signalled, 9} : first->behaviour.end;
  return first_index;
}

bool child_has_ended(const child_process& child, child_end& end) {
  fake::child_record* record = fake::child_by_value(child.native(), "child_has_ended");
  if (record == nullptr) return false;
  if (record->collected) fake::problem("looked at a child already collected");
  fake::event("look at child " + std::to_string(fake::index_of(*record)));
  if (!record->ended) return false;
  end = record->killed ? child_end{child_end::kind::signalled, 9} : record->behaviour.end;
  // The child is not marked as collected, so wait_for_any_child still has to fetch it.
  return true;
}

// The limit is ignored: a child that ends in its own time ends at once, and false stands for a
// wait that ran out. As with child_has_ended, the child is not collected.
bool wait_for_child_end(const child_process& child, unsigned, child_end& end) {
  fake::child_record* record = fake::child_by_value(child.native(), "wait_for_child_end");
  if (record == nullptr) return false;
  if (record->collected) fake::problem("waited for a child already collected");
  fake::event("wait for child " + std::to_string(fake::index_of(*record)));
  // One that ends in its own time does within the wait.
  if (!record->ended && record->behaviour.ends_when_waited) fake::end_child(*record);
  if (!record->ended) return false;
  end = record->killed ? child_end{child_end::kind::signalled, 9} : record->behaviour.end;
  return true;
}

void sleep_milliseconds(unsigned milliseconds) {
  // No time passes; the length is noted together with whether it fell into idle priority.
  the_world.sleeps.push_back(fake::sleep_record{milliseconds, the_world.at_idle});
  fake::event("sleep " + std::to_string(milliseconds) + (the_world.at_idle ? " idle" : ""));
}

void run_at_idle_priority(void (*work)(void*), void* context) {
  fake::world& w = the_world;
  ++w.idle_runs;
  if (w.idle_unavailable) {
    fake::event("idle refused");
    // A refusal changes the priority only: the work still runs, once, as in the other case.
    work(context);
    return;
  }
  w.at_idle = true;
  fake::event("idle begin");
  work(context);
  w.at_idle = false;
  fake::event("idle end");
}

bool enter_trusted_directory(const char* path) {
  std::vector<std::string> looked_in;
  std::string target = fake::resolve(path, true, &looked_in);
  // A last link is followed, but the directories on both sides of it must be trusted. Sticky ones
  // such as /tmp pass.
  bool entered = fake::all_trusted(looked_in) && fake::enter(target, true);
  fake::event(std::string("enter ") + path);
  return entered;
}

bool enter_private_directory(const char* name) {
  // The last link is not followed, so a link planted under this name fails the directory check. A
  // sticky directory open to others is refused here too.
  std::string target = fake::resolve(name, false);
  const fake::node* n = fake::node_at(target);
  bool entered =
      n != nullptr && n->kind == fake::node_kind::directory && fake::enter(target, false);
  fake::event(std::string("enter private ") + name);
  return entered;
}

trust current_directory_trust() {
  // Kept apart from not_trusted, so a test can cover the case where no judgement is possible.
  if (the_world.judgement_fails) return trust::cannot_tell;
  std::vector<std::string> looked_in;
  const std::string here = fake::resolve(the_world.current_directory, true, &looked_in);
  const fake::node* n = fake::node_at(here);
  return n != nullptr && fake::trusted(*n, true) && fake::all_trusted(looked_in)
             ? trust::trusted
             : trust::not_trusted;
}

bool current_directory(std::string& path) {
  if (the_world.current_directory_fails) return false;
  path = the_world.current_directory;
  return true;
}

bool make_private_directory(const char* name) {
  fake::world& w = the_world;
  std::string target = fake::resolve(name, false);
  // Any existing entry refuses, a link that leads nowhere included.
  bool made = !target.empty() && fake::node_at(target) == nullptr && fake::may_make_in(target);
  if (made) {
    // Ours with mode 0700, so enter_private_directory accepts it right away.
    w.entries[target] = fake::directory(w.user, 0700);
    w.created_directories.push_back(target);
  }
  fake::event(std::string("mkdir ") + name);
  return made;
}

// A link counts as an entry by itself, even when its target is missing.
bool entry_exists(const char* name) { return fake::node_at(fake::resolve(name, false)) != nullptr; }

namespace {

// A new file of ours, open once, at a name found free: where every
// creation of a file ends up, whatever it checked first.
create_result make_new_file(const std::string& target, handle& file) {
  fake::world& w = the_world;
  if (!fake::may_make_in(target)) return create_result::failed;
  fake::node n = fake::file("", w.user, 0600);
  n.open_handles = 1;
  // Would overwrite an existing entry, so callers must have found the name free.
  w.entries[target] = n;
  // Makes this the newest file, the one keep_saved_file and remove_unkept_file act on.
  w.created_files.push_back(target);
  file.reset(fake::give_out({open_object::kind::file, 0, target}));
  return create_result::created;
}

}  // namespace

create_result create_private_file(const char* name, handle& file) {
  fake::world& w = the_world;
  std::string target = fake::resolve(name, false);
  create_result result = create_result::failed;
  if (w.create_fails || target.empty()) {
    result = create_result::failed;
  } else if (fake::node_at(target) != nullptr) {
    result = create_result::exists;
  } else if (w.appear_on_create.count(target) != 0) {
    // Plays a race: the name was free when looked at, but another user's file stands there at the
    // moment of creation. The result is `exists`, and that file stays untouched.
    w.entries[target] = fake::file("planted", fake::neighbour);
    result = create_result::exists;
  } else {
    result = make_new_file(target, file);
  }
  fake::event(std::string("create ") + name);
  return result;
}

bool sync_current_directory() {
  const std::string& here = the_world.current_directory;
  // Noted before the outcome is known, so a failed sync is listed as well.
  the_world.directory_syncs.push_back(here);
  bool synced = the_world.directory_sync_fails.count(here) == 0;
  fake::event("sync directory " + here);
  return synced;
}

bool read_local_time(calendar_time& now) {
  // Runs first, so the hook can set or advance the clock that this same call reads.
  if (the_world.on_clock_read) the_world.on_clock_read();
  if (!the_world.clock) return false;
  now = *the_world.clock;
  return true;
}

// --- For dovrin-check ----------------------------------------------------

bool set_environment_value(const char* name, const char* value) {
  // Changes the first entry of that name, which is the one environment_value finds.
  for (auto& [key, current] : the_world.environment) {
    if (key == name) {
      current = value;
      fake::event(std::string("setenv ") + name);
      return true;
    }
  }
  the_world.environment.emplace_back(name, value);
  fake::event(std::string("setenv ") + name);
  return true;
}

unsigned long effective_user() { return the_world.user; }

bool running_as_administrator() { return the_world.user == fake::root; }

bool user_name(unsigned long user, std::string& name) {
  auto found = the_world.user_names.find(static_cast<fake::user_id>(user));
  if (found == the_world.user_names.end()) return false;
  name = found->second;
  return true;
}

std::size_t write_standard_output(const char* data, std::size_t size) {
  std::size_t take = size;
  if (the_world.output_fails_after) {
    const std::size_t limit = *the_world.output_fails_after;
    const std::size_t used = the_world.standard_output.size();
    // The limit covers all output so far: with a limit of 10 and 8 written, 5 more bytes come down
    // to 2.
    take = std::min(size, limit > used ? limit - used : 0);
  }
  the_world.standard_output.append(data, take);
  fake::event("stdout " + std::string(data, take));
  return take;
}

bool open_for_reading(const char* path, bool plain_file_only, handle& file, open_refusal* why) {
  // When only a plain file will do, a last link is not followed and is refused as
  // not_a_plain_file; otherwise its target is opened.
  const std::string target = fake::resolve(path, !plain_file_only);
  const fake::node* n = fake::node_at(target);
  open_refusal refusal = open_refusal::none;
  if (n == nullptr) {
    refusal = open_refusal::missing;
  } else if (n->kind != fake::node_kind::file) {
    refusal = plain_file_only || n->kind != fake::node_kind::directory
                  ? open_refusal::not_a_plain_file
                  : open_refusal::other;
  } else if (the_world.unreadable.count(target) != 0) {
    refusal = open_refusal::not_permitted;
  }
  if (refusal == open_refusal::none) {
    // `file` is touched only on success, so a refused open leaves the caller's handle as it was.
    file.reset(fake::give_out({open_object::kind::file_read, 0, target}));
  }
  if (why != nullptr) *why = refusal;
  fake::event(std::string("open ") + path);
  return refusal == open_refusal::none;
}

long read_file_at(const handle& file, std::uint64_t offset, char* buffer, std::size_t size) {
  auto found = books.open.find(file.native());
  if (found == books.open.end() || found->second.what != open_object::kind::scratch) {
    fake::problem("read at an offset through a handle that is not a scratch file");
    return -1;
  }
  const std::string& bytes = found->second.bytes;
  // An offset at or past the end reads as the end of the file, not as an error. The handle's own
  // position plays no part.
  if (offset >= bytes.size()) return 0;
  const std::size_t take = std::min<std::size_t>(size, bytes.size() - offset);
  std::memcpy(buffer, bytes.data() + offset, take);
  return static_cast<long>(take);
}

long read_file(const handle& file, char* buffer, std::size_t size) {
  auto found = books.open.find(file.native());
  if (found == books.open.end() || found->second.what != open_object::kind::file_read) {
    fake::problem("read through a handle that is not a file opened for reading");
    return -1;
  }
  // A reference, since the position moved on below must stay with the handle for the next read.
  open_object& object = found->second;
  if (the_world.read_fails.count(object.path) != 0) return -1;
  auto n = the_world.entries.find(object.path);
  if (n == the_world.entries.end()) return 0;  // removed under us: what was read is all
  const std::string& bytes = n->second.bytes;
  const std::size_t left = bytes.size() - std::min(bytes.size(), object.read_at);
  const std::size_t take = std::min(left, size);
  std::memcpy(buffer, bytes.data() + object.read_at, take);
  object.read_at += take;
  return static_cast<long>(take);
}

bool look_up_entry(const char* path, entry_facts& facts) {
  facts = entry_facts{};
  const fake::node* n = fake::node_at(fake::resolve(path, false));
  // A missing entry is still an answer: true, with the facts at their defaults. A link is
  // described itself and not followed.
  if (n == nullptr) return true;
  switch (n->kind) {
    case fake::node_kind::directory:
      facts.kind = entry_kind::directory;
      break;
    case fake::node_kind::file:
      facts.kind = entry_kind::regular_file;
      break;
    case fake::node_kind::symbolic_link:
      facts.kind = entry_kind::symbolic_link;
      break;
    case fake::node_kind::other:
      facts.kind = entry_kind::other;
      break;
  }
  facts.size = n->bytes.size();
  facts.owner = n->owner;
  // Entries carry no time of their own, so each shows the world's clock.
  if (the_world.clock) facts.modified = *the_world.clock;
  return true;
}

bool list_directory(const char* path, std::vector<std::string>& names) {
  // Cleared first, so a failure leaves no names from an earlier call.
  names.clear();
  const std::string target = fake::resolve(path, true);
  const fake::node* n = fake::node_at(target);
  if (n == nullptr || n->kind != fake::node_kind::directory ||
      the_world.unenterable.count(target) != 0) {
    return false;
  }
  for (const auto& [entry_path, entry] : the_world.entries) {
    if (entry_path != "/" && entry_path != target && fake::parent_of(entry_path) == target) {
      names.push_back(fake::base_name(entry_path));
    }
  }
  return true;
}

bool delete_file(const char* path) {
  const std::string target = fake::resolve(path, false);
  auto found = the_world.entries.find(target);
  const bool deleted = found != the_world.entries.end() &&
                       found->second.kind != fake::node_kind::directory &&
                       the_world.read_only.count(fake::parent_of(target)) == 0;
  if (deleted) {
    the_world.entries.erase(found);
    the_world.deleted_files.push_back(target);
  }
  fake::event(std::string("delete ") + path);
  return deleted;
}

}  // namespace dovrin::platform

// --- The outgoing queue's files (queue_files.h) ------------------------------

namespace dovrin::platform {

using fake::books;
using fake::open_object;
using fake::the_world;

namespace {

// Null has two causes: a handle of the wrong kind, which is reported as a problem, and a file
// removed since it was opened, which is not. In the second case `path` is still filled in.
fake::node* open_file_node(const handle& file, std::string* path = nullptr) {
  auto found = books.open.find(file.native());
  if (found == books.open.end() || (found->second.what != open_object::kind::file &&
                                    found->second.what != open_object::kind::file_read)) {
    fake::problem("a queue file operation through a handle that is not an open file");
    return nullptr;
  }
  if (path != nullptr) *path = found->second.path;
  auto n = the_world.entries.find(found->second.path);
  return n == the_world.entries.end() ? nullptr : &n->second;
}

}  // namespace

create_result create_work_file(const char* name, handle& file) {
  fake::world& w = the_world;
  const std::string target = fake::resolve(name, false);
  create_result result = create_result::failed;
  if (w.create_fails || target.empty()) {
    result = create_result::failed;
  } else if (fake::node_at(target) != nullptr) {
    result = create_result::exists;
  } else {
    // Goes into created_files as well, so a work file made last becomes the newest one there.
    result = make_new_file(target, file);
  }
  fake::event(std::string("create work ") + name);
  return result;
}

bool open_lock_file(const char* name, handle& file) {
  fake::world& w = the_world;
  const std::string target = fake::resolve(name, false);
  const fake::node* n = fake::node_at(target);
  if (n == nullptr && !target.empty() && fake::may_make_in(target)) {
    // Not added to created_files, so an end request does not remove a lock file as if it were an
    // unfinished batch.
    w.entries[target] = fake::file("", w.user, 0600);
    n = fake::node_at(target);
  }
  const bool opened = n != nullptr && n->kind == fake::node_kind::file;
  if (opened) {
    w.entries[target].open_handles += 1;
    file.reset(fake::give_out({open_object::kind::file, 0, target}));
  }
  fake::event(std::string("open lock ") + name);
  return opened;
}

lock_result lock_file(const handle& file, unsigned) {
  std::string path;
  if (open_file_node(file, &path) == nullptr) return lock_result::failed;
  auto held = books.locks.find(path);
  // Answers at once, whatever limit was given. Asking again through the handle that holds the lock
  // succeeds.
  if (held != books.locks.end() && held->second != file.native()) return lock_result::busy;
  books.locks[path] = file.native();
  fake::event("lock " + fake::base_name(path));
  return lock_result::locked;
}

bool write_at(const handle& file, std::uint64_t offset, const void* data, std::size_t size) {
  fake::node* n = open_file_node(file);
  // Starting past the end is refused, so no hole can arise.
  if (n == nullptr || offset > n->bytes.size()) return false;
  const std::size_t at = static_cast<std::size_t>(offset);
  // With 10 bytes, an offset of 8 and 5 bytes to write, the file grows to 13 and its last two old
  // bytes are replaced.
  if (n->bytes.size() < at + size) n->bytes.resize(at + size);
  n->bytes.replace(at, size, static_cast<const char*>(data), size);
  if (n->size_at_sync) n->written_after_sync = true;
  return true;
}

long read_at(const handle& file, std::uint64_t offset, char* buffer, std::size_t size) {
  const fake::node* n = open_file_node(file);
  if (n == nullptr) return -1;
  if (offset >= n->bytes.size()) return 0;
  // Accepts files opened for writing or for reading, and leaves the position used by read_file
  // alone.
  const std::size_t take = std::min(size, n->bytes.size() - static_cast<std::size_t>(offset));
  std::memcpy(buffer, n->bytes.data() + offset, take);
  return static_cast<long>(take);
}

bool seek_file(const handle& file, std::uint64_t offset) {
  auto found = books.open.find(file.native());
  if (found == books.open.end()) return false;
  // Only read_file uses this position; write_all appends to a file in any case.
  found->second.read_at = static_cast<std::size_t>(offset);
  return true;
}

create_result move_entry(const char* from, const char* to) {
  fake::world& w = the_world;
  const std::string source = fake::resolve(from, false);
  const std::string target = fake::resolve(to, false);
  create_result result = create_result::failed;
  if (!source.empty() && !target.empty() && fake::node_at(source) != nullptr) {
    if (fake::node_at(target) != nullptr) {
      // An existing target is left alone, so a move cannot replace a file.
      result = create_result::exists;
    } else if (fake::may_make_in(target)) {
      w.entries[target] = w.entries[source];
      w.entries.erase(source);
      for (auto& [value, object] : books.open) {
        // Open handles go along with the file, as they do on a POSIX system.
        if (object.path == source) object.path = target;
      }
      result = create_result::created;
    }
  }
  fake::event(std::string("move ") + from + " " + to);
  return result;
}

bool create_unnamed_file(const char* directory, handle& file) {
  fake::world& w = the_world;
  if (directory == nullptr) {
    // The system's place for temporary files lies outside the fake tree:
    // what a started program writes there is kept with the handle.
    if (w.scratch_fails) return false;
    file.reset(fake::give_out({open_object::kind::scratch, 0, ""}));
    return true;
  }
  const std::string target =
      fake::absolute_path(directory) + "/(unnamed " + std::to_string(fake::next_value) + ")";
  if (w.create_fails) return false;
  fake::node n = fake::file("", w.user, 0600);
  n.open_handles = 1;
  w.entries[target] = n;
  const native_value value = fake::give_out({open_object::kind::file, 0, target});
  // This is what makes close_native drop the entry. Until then its bytes count against disk_space
  // like those of other files.
  books.unnamed.insert(value);
  file.reset(value);
  fake::event("create unnamed");
  return true;
}

}  // namespace dovrin::platform
