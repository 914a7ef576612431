#include "support/fake_platform.h"

#include <algorithm>
#include <cstring>

namespace dovrin::fake {

namespace {

world the_world;

// What the fake needs beside the world that tests see.
struct bookkeeping {
  std::map<int, std::string> file_paths;  // file id -> absolute path
  std::vector<int> child_readers;         // per pipe: running children holding its read end
  std::vector<int> child_writers;         // per pipe: running children holding its write end
  std::vector<std::string> pending;       // per pipe: bytes in it that nobody has read
};
bookkeeping books;

void problem(std::string what) { the_world.problems.push_back(std::move(what)); }

void event(std::string what) { the_world.events.push_back(std::move(what)); }

int lowest_free_descriptor() {
  int fd = 0;
  while (the_world.table.count(fd) != 0) ++fd;
  return fd;
}

std::string parent_of(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return path.substr(0, slash);
}

std::string base_name(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool entry_at(const std::string& path) {
  return the_world.directories.count(path) != 0 || the_world.files.count(path) != 0 ||
         the_world.foreign_entries.count(path) != 0;
}

int dovrin_holders(object_kind kind, int pipe) {
  int holders = 0;
  for (const auto& [fd, d] : the_world.table) {
    if (d.kind == kind && d.object == pipe) ++holders;
  }
  return holders;
}

bool has_writers(int pipe) {
  return dovrin_holders(object_kind::pipe_write, pipe) > 0 ||
         books.child_writers[static_cast<std::size_t>(pipe)] > 0;
}

void end_child(std::size_t index);

// The reader of a pipe takes what is there, up to what it will read, and
// exits once it has its fill.
void child_reads(std::size_t index) {
  child_record& child = the_world.children[index];
  if (child.ended || child.stdin_pipe < 0) return;
  std::string& pending = books.pending[static_cast<std::size_t>(child.stdin_pipe)];
  std::size_t room = child.behaviour.read_limit - child.received.size();
  std::size_t take = std::min(room, pending.size());
  child.received.append(pending, 0, take);
  pending.erase(0, take);
  the_world.pipes[static_cast<std::size_t>(child.stdin_pipe)].buffered = pending.size();
  if (child.received.size() >= child.behaviour.read_limit) end_child(index);
}

// Called whenever a write end may have gone: once none is left anywhere,
// the reader sees the end of its input, and a reader that reads to the end
// then exits.
void check_end_of_input(int pipe) {
  if (pipe < 0) return;
  std::size_t p = static_cast<std::size_t>(pipe);
  if (has_writers(pipe)) return;
  int reader = the_world.pipes[p].reader_child;
  if (reader < 0) return;
  std::size_t index = static_cast<std::size_t>(reader);
  child_record& child = the_world.children[index];
  if (child.ended || child.saw_end_of_input) return;
  child_reads(index);
  if (child.ended) return;
  child.saw_end_of_input = true;
  event("eof " + std::to_string(child.pid));
  if (!child.behaviour.never_ends) end_child(index);
}

void end_child(std::size_t index) {
  child_record& child = the_world.children[index];
  if (child.ended) return;
  child.ended = true;
  std::vector<int> write_ends;
  for (const descriptor& d : child.inherited) {
    if (d.kind == object_kind::pipe_read) --books.child_readers[static_cast<std::size_t>(d.object)];
    if (d.kind == object_kind::pipe_write) {
      --books.child_writers[static_cast<std::size_t>(d.object)];
      write_ends.push_back(d.object);
    }
  }
  for (int pipe : write_ends) check_end_of_input(pipe);
}

void drop_descriptor(int fd) {
  auto found = the_world.table.find(fd);
  descriptor d = found->second;
  the_world.table.erase(found);
  if (d.kind == object_kind::pipe_write) check_end_of_input(d.object);
  if (d.kind == object_kind::file) {
    const std::string& path = books.file_paths[d.object];
    --the_world.files[path].open_descriptors;
    event("close " + base_name(path));
  }
}

std::size_t write_pipe(int pipe, const char* data, std::size_t size) {
  std::size_t p = static_cast<std::size_t>(pipe);
  std::string& pending = books.pending[p];
  std::size_t done = 0;
  int reader = the_world.pipes[p].reader_child;
  if (reader >= 0) {
    std::size_t index = static_cast<std::size_t>(reader);
    child_reads(index);
    child_record& child = the_world.children[index];
    if (!child.ended) {
      done = std::min(size, child.behaviour.read_limit - child.received.size());
      child.received.append(data, done);
      if (child.received.size() >= child.behaviour.read_limit) end_child(index);
    }
  }
  std::size_t room =
      the_world.pipes[p].capacity - std::min(pending.size(), the_world.pipes[p].capacity);
  std::size_t buffered = std::min(size - done, room);
  pending.append(data + done, buffered);
  done += buffered;
  the_world.pipes[p].buffered = pending.size();
  if (reader >= 0) the_world.children[static_cast<std::size_t>(reader)].accepted += done;
  if (done < size &&
      (dovrin_holders(object_kind::pipe_read, pipe) > 0 || books.child_readers[p] > 0)) {
    problem("write into a full pipe that nobody reads: it would block for ever");
  }
  return done;
}

std::size_t write_file(int id, const char* data, std::size_t size) {
  file_node& node = the_world.files[books.file_paths[id]];
  std::size_t take = size;
  if (the_world.disk_space) {
    std::size_t used = 0;
    for (const auto& [path, file] : the_world.files) used += file.bytes.size();
    std::size_t room = *the_world.disk_space > used ? *the_world.disk_space - used : 0;
    take = std::min(take, room);
  }
  node.bytes.append(data, take);
  if (node.size_at_sync && take > 0) node.written_after_sync = true;
  return take;
}

std::size_t next_chunk() {
  world& w = the_world;
  if (!w.chunk_sizes.empty()) {
    std::size_t size = w.chunk_sizes[w.chunk_index++ % w.chunk_sizes.size()];
    return size == 0 ? 1 : size;
  }
  if (w.random_chunk_seed != 0) {
    if (w.random_state == 0) w.random_state = w.random_chunk_seed;
    // xorshift32: reproducible from the seed alone.
    w.random_state ^= w.random_state << 13;
    w.random_state ^= w.random_state >> 17;
    w.random_state ^= w.random_state << 5;
    return 1 + w.random_state % std::max<std::size_t>(w.random_chunk_max, 1);
  }
  return unlimited;
}

long read_batch(char* buffer, std::size_t size) {
  world& w = the_world;
  if (w.input_fails_after && w.input_delivered >= *w.input_fails_after) return -1;
  std::size_t left = w.input.size() - w.input_delivered;
  if (w.input_fails_after) left = std::min(left, *w.input_fails_after - w.input_delivered);
  if (left == 0 || size == 0) return 0;
  if (w.chunk_left == 0) w.chunk_left = next_chunk();
  std::size_t n = std::min({size, left, w.chunk_left});
  if (w.chunk_left != unlimited) w.chunk_left -= n;
  std::memcpy(buffer, w.input.data() + w.input_delivered, n);
  w.input_delivered += n;
  return static_cast<long>(n);
}

}  // namespace

world& state() { return the_world; }

void reset() {
  the_world = world{};
  books = bookkeeping{};
  the_world.table[0] = descriptor{0, object_kind::batch, -1, false};
  the_world.table[1] = descriptor{1, object_kind::standard_output, -1, false};
  the_world.table[2] = descriptor{2, object_kind::standard_error, -1, false};
}

std::string absolute_path(const std::string& path) {
  if (path.empty()) return "";
  std::string whole = path[0] == '/' ? path : the_world.current_directory + "/" + path;
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= whole.size()) {
    std::size_t slash = whole.find('/', start);
    if (slash == std::string::npos) slash = whole.size();
    std::string part = whole.substr(start, slash - start);
    if (part == "..") {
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

std::vector<descriptor> open_descriptors() {
  std::vector<descriptor> all;
  for (const auto& [fd, d] : the_world.table) all.push_back(d);
  return all;
}

void close_before_start(int fd) { the_world.table.erase(fd); }

std::map<std::string, std::string> files_in(const std::string& directory) {
  std::map<std::string, std::string> found;
  for (const auto& [path, node] : the_world.files) {
    if (parent_of(path) == directory) found[base_name(path)] = node.bytes;
  }
  return found;
}

std::vector<std::string> standard_error_lines() {
  std::vector<std::string> lines;
  const std::string& all = the_world.standard_error;
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t lf = all.find('\n', start);
    std::size_t end = lf == std::string::npos ? all.size() : lf + 1;
    lines.push_back(all.substr(start, end - start));
    start = end;
  }
  return lines;
}

}  // namespace dovrin::fake

namespace dovrin::platform {

using fake::descriptor;
using fake::object_kind;

void close_handle(int fd) {
  if (fake::the_world.table.count(fd) == 0) {
    fake::problem("close of descriptor " + std::to_string(fd) + ", which is not open");
    return;
  }
  fake::drop_descriptor(fd);
}

void prepare_process() {
  ++fake::the_world.prepare_calls;
  for (int fd = 0; fd <= 2; ++fd) {
    if (fake::the_world.table.count(fd) == 0) {
      fake::the_world.table[fd] = descriptor{fd, object_kind::null_device, -1, false};
    }
  }
}

void end_process(int status) {
  fake::the_world.exit_status = status;
  fake::event("end " + std::to_string(status));
  throw fake::process_ended{status};
}

long process_id() { return fake::the_world.pid; }

const char* environment_value(const char* name) {
  for (const auto& [key, value] : fake::the_world.environment) {
    if (key == name) return value.c_str();
  }
  return nullptr;
}

long read_standard_input(char* buffer, std::size_t size) {
  auto found = fake::the_world.table.find(standard_input);
  long result = -1;
  if (found == fake::the_world.table.end()) {
    fake::problem("standard input read while descriptor 0 is closed");
  } else if (found->second.kind == object_kind::batch) {
    result = fake::read_batch(buffer, size);
  } else if (found->second.kind == object_kind::null_device) {
    result = 0;
  } else if (found->second.kind == object_kind::pipe_read &&
             !fake::has_writers(found->second.object)) {
    result = 0;  // a pipe whose writers have all gone reads as its end
  } else {
    fake::problem("standard input read while descriptor 0 is not the batch");
  }
  fake::the_world.reads.emplace_back(size, result);
  return result;
}

void write_standard_error(const char* text, std::size_t size) {
  fake::the_world.standard_error.append(text, size);
  fake::event("stderr " + std::string(text, size));
}

handle duplicate_handle(int fd) {
  auto found = fake::the_world.table.find(fd);
  if (fake::the_world.duplicate_fails || found == fake::the_world.table.end()) return handle();
  descriptor copy = found->second;
  copy.fd = fake::lowest_free_descriptor();
  copy.close_on_exec = true;
  if (copy.kind == object_kind::file)
    ++fake::the_world.files[fake::books.file_paths[copy.object]].open_descriptors;
  fake::the_world.table[copy.fd] = copy;
  return handle(copy.fd);
}

bool duplicate_onto(int from, int onto) {
  std::size_t call = fake::the_world.duplicate_onto_calls++;
  auto found = fake::the_world.table.find(from);
  if (fake::the_world.duplicate_onto_fails_at.count(call) != 0 ||
      found == fake::the_world.table.end()) {
    return false;
  }
  if (from == onto) return true;
  descriptor copy = found->second;
  copy.fd = onto;
  copy.close_on_exec = false;
  if (copy.kind == object_kind::file)
    ++fake::the_world.files[fake::books.file_paths[copy.object]].open_descriptors;
  // The copy goes in before the old object is let go, as dup2 does: the
  // object both refer to must not see itself closed in between.
  bool had = fake::the_world.table.count(onto) != 0;
  descriptor old = had ? fake::the_world.table[onto] : descriptor{};
  fake::the_world.table[onto] = copy;
  if (had && old.kind == object_kind::pipe_write) fake::check_end_of_input(old.object);
  if (had && old.kind == object_kind::file) {
    --fake::the_world.files[fake::books.file_paths[old.object]].open_descriptors;
  }
  return true;
}

bool create_pipe(handle& read_end, handle& write_end, std::size_t buffer_size) {
  if (fake::the_world.pipe_fails) return false;
  int pipe = static_cast<int>(fake::the_world.pipes.size());
  fake::the_world.pipes.push_back(fake::pipe_state{buffer_size, 0, -1});
  fake::books.child_readers.push_back(0);
  fake::books.child_writers.push_back(0);
  fake::books.pending.emplace_back();
  int r = fake::lowest_free_descriptor();
  fake::the_world.table[r] = descriptor{r, object_kind::pipe_read, pipe, true};
  int w = fake::lowest_free_descriptor();
  fake::the_world.table[w] = descriptor{w, object_kind::pipe_write, pipe, true};
  read_end.reset(r);
  write_end.reset(w);
  return true;
}

void set_no_inherit(int fd) {
  auto found = fake::the_world.table.find(fd);
  if (found == fake::the_world.table.end()) {
    fake::problem("set_no_inherit on descriptor " + std::to_string(fd) + ", which is not open");
    return;
  }
  found->second.close_on_exec = true;
}

std::size_t write_all(int fd, const void* data, std::size_t size) {
  auto found = fake::the_world.table.find(fd);
  if (found == fake::the_world.table.end()) {
    fake::problem("write to descriptor " + std::to_string(fd) + ", which is not open");
    return 0;
  }
  const char* bytes = static_cast<const char*>(data);
  switch (found->second.kind) {
    case object_kind::pipe_write:
      return fake::write_pipe(found->second.object, bytes, size);
    case object_kind::file:
      return fake::write_file(found->second.object, bytes, size);
    case object_kind::standard_error:
      fake::the_world.standard_error.append(bytes, size);
      return size;
    case object_kind::standard_output:
      fake::the_world.standard_output.append(bytes, size);
      return size;
    case object_kind::null_device:
      return size;
    case object_kind::batch:
    case object_kind::pipe_read:
      break;
  }
  fake::problem("write to descriptor " + std::to_string(fd) + ", which is open for reading");
  return 0;
}

bool sync_handle(int fd) {
  auto found = fake::the_world.table.find(fd);
  if (found == fake::the_world.table.end()) {
    fake::problem("sync of descriptor " + std::to_string(fd) + ", which is not open");
    return false;
  }
  if (found->second.kind != object_kind::file) return true;
  const std::string& path = fake::books.file_paths[found->second.object];
  if (fake::the_world.sync_fails) {
    fake::event("sync failed " + fake::base_name(path));
    return false;
  }
  fake::file_node& node = fake::the_world.files[path];
  node.size_at_sync = node.bytes.size();
  node.written_after_sync = false;
  fake::event("sync " + fake::base_name(path));
  return true;
}

bool program_file_exists(const char* path) {
  fake::the_world.program_queries.emplace_back(path);
  return fake::the_world.programs.count(fake::absolute_path(path)) != 0;
}

bool current_directory(char* path, std::size_t size) {
  const std::string& cwd = fake::the_world.current_directory;
  if (cwd.size() + 1 > size) return false;
  std::memcpy(path, cwd.c_str(), cwd.size() + 1);
  return true;
}

const char* default_program_path() { return fake::the_world.default_path.c_str(); }

long spawn_program(const char* path, const char* const* argv) {
  fake::world& w = fake::the_world;
  std::size_t attempt = w.spawn_attempts++;
  fake::event(std::string("spawn ") + path);
  if (w.spawn_fails_at.count(attempt) != 0) return -1;
  auto program = w.programs.find(fake::absolute_path(path));
  if (program == w.programs.end() || !program->second) return -1;

  fake::child_record child;
  child.pid = w.next_pid++;
  child.path = path;
  for (std::size_t i = 0;; ++i) {
    if (i == 1000) {
      fake::problem("argument vector without its null end");
      break;
    }
    if (argv[i] == nullptr) break;
    child.argv.emplace_back(argv[i]);
  }
  child.directory = w.current_directory;
  child.started_at_idle = w.at_idle;
  child.open_at_spawn = fake::open_descriptors();
  for (const descriptor& d : child.open_at_spawn) {
    if (!d.close_on_exec) child.inherited.push_back(d);
  }
  std::size_t index = w.children.size();
  child.behaviour = index < w.behaviours.size() ? w.behaviours[index] : fake::child_behaviour{};
  auto in = w.table.find(standard_input);
  if (in != w.table.end() && in->second.kind == object_kind::pipe_read) {
    child.stdin_pipe = in->second.object;
    w.pipes[static_cast<std::size_t>(child.stdin_pipe)].reader_child = static_cast<int>(index);
  }
  for (const descriptor& d : child.inherited) {
    if (d.kind == object_kind::pipe_read)
      ++fake::books.child_readers[static_cast<std::size_t>(d.object)];
    if (d.kind == object_kind::pipe_write)
      ++fake::books.child_writers[static_cast<std::size_t>(d.object)];
  }
  w.children.push_back(std::move(child));
  fake::child_reads(index);
  fake::check_end_of_input(w.children[index].stdin_pipe);
  long pid = w.children[index].pid;
  if (w.on_spawn) w.on_spawn(w.children[index]);
  return pid;
}

void wait_for_any_child() {
  fake::world& w = fake::the_world;
  ++w.waits;
  fake::event("wait");
  bool running = false;
  for (fake::child_record& child : w.children) {
    if (child.ended && !child.collected) {
      child.collected = true;
      return;
    }
    if (!child.ended) running = true;
  }
  if (running) fake::problem("wait for a child while none can ever end: it would block for ever");
}

void sleep_milliseconds(unsigned milliseconds) {
  fake::the_world.sleeps.push_back(fake::sleep_record{milliseconds, fake::the_world.at_idle});
  fake::event("sleep " + std::to_string(milliseconds) + (fake::the_world.at_idle ? " idle" : ""));
}

void run_at_idle_priority(void (*work)(void*), void* context) {
  fake::world& w = fake::the_world;
  ++w.idle_runs;
  if (w.idle_unavailable) {
    fake::event("idle refused");
    work(context);
    return;
  }
  w.at_idle = true;
  fake::event("idle begin");
  work(context);
  w.at_idle = false;
  fake::event("idle end");
}

bool change_directory(const char* path) {
  fake::world& w = fake::the_world;
  fake::event(std::string("chdir ") + path);
  std::string target = fake::absolute_path(path);
  if (target.empty() || w.directories.count(target) == 0 || w.unenterable.count(target) != 0) {
    return false;
  }
  w.current_directory = target;
  return true;
}

bool make_private_directory(const char* name) {
  fake::world& w = fake::the_world;
  fake::event(std::string("mkdir ") + name);
  std::string target = fake::absolute_path(name);
  if (target.empty() || fake::entry_at(target)) return false;
  std::string parent = fake::parent_of(target);
  if (w.directories.count(parent) == 0 || w.read_only.count(parent) != 0) return false;
  w.directories.insert(target);
  w.directory_modes[target] = 0700;
  return true;
}

bool entry_exists(const char* name) {
  std::string target = fake::absolute_path(name);
  return !target.empty() && fake::entry_at(target);
}

create_result create_private_file(const char* name, handle& file) {
  fake::world& w = fake::the_world;
  fake::event(std::string("create ") + name);
  if (w.create_fails) return create_result::failed;
  std::string target = fake::absolute_path(name);
  if (target.empty()) return create_result::failed;
  if (fake::entry_at(target)) return create_result::exists;
  if (w.appear_on_create.count(target) != 0) {
    w.foreign_entries.insert(target);
    return create_result::exists;
  }
  std::string parent = fake::parent_of(target);
  if (w.directories.count(parent) == 0 || w.read_only.count(parent) != 0)
    return create_result::failed;
  fake::file_node node;
  node.id = w.next_file_id++;
  node.mode = 0600;
  node.open_descriptors = 1;
  fake::books.file_paths[node.id] = target;
  int fd = fake::lowest_free_descriptor();
  w.table[fd] = descriptor{fd, object_kind::file, node.id, true};
  w.files[target] = node;
  w.created_files.push_back(target);
  file.reset(fd);
  return create_result::created;
}

bool sync_current_directory() {
  fake::event("sync directory");
  return !fake::the_world.directory_sync_fails;
}

bool read_local_time(calendar_time& now) {
  if (!fake::the_world.clock) return false;
  now = *fake::the_world.clock;
  return true;
}

}  // namespace dovrin::platform
