// Coverage-guided fuzzing of whole runs: an arbitrary batch goes through
// dovrin_main, the delivery logic and the broken-batch store over the
// in-memory platform, and every run is checked against a reference model
// written here from the batch format alone (nothing of the code under test
// is called to compute what should happen).
//
// Invariants, each a trap when violated:
//  - the records delivered are exactly the batch's leading well-formed
//    records, each with its argv and body byte for byte;
//  - on a failure exactly one file is written, private and kept, in Errors
//    (or beside it when Errors is not private), "Error: " + reason + "\n"
//    followed by the translated input from the failed record's header line
//    on (plus the line feed after a header line that had none), nothing
//    else in the file tree changes, and the notice to postmaster, started
//    once the file is kept, names it;
//  - the run ends with status 0, 33 or 44 as the model predicts, with the
//    predicted messages on standard error and the predicted line in the
//    operator's log, and nothing else;
//  - memory follows the records still held: when a record's mailer starts,
//    that record's header line and body, its address copies and the
//    records held for mailers still running past their pauses (at most
//    nine) are live, and nothing is live once the run is over;
//  - a mailer is marked as having its whole input exactly when it has;
//  - every mailer starts at ordinary priority with nothing of ours open but
//    its own pipe, sees the end of its input and is let go; no pipe end or
//    file is left open; every wait is over the ten outstanding; and the fake
//    saw nothing that would hang or corrupt a real run;
//  - a record is handed over only when its mailer has ended with 0: one
//    that ended failing by the end of its record's pause fails that record
//    with "Can't send"; one still running then keeps its record held until
//    the ten-outstanding wait, the end of the batch or a failure collects
//    it, and when it ended failing the file holds, in the batch's order,
//    every record not handed over and then the rest, with "Can't send";
//    each failure is logged before the run's own line, and the run's line
//    counts the records before the first one not handed over;
//  - postmaster's mailer ending failing gives 44 and "Can't mail to
//    postmaster!";
//  - the same input run again with an end request after one of the first
//    run's events (check_end_request) ends as the rules for that moment
//    say: held once the saved file is kept; while a body goes in, held and
//    logged, the body written on as in the first run, nothing killed, the
//    wait's end logged and nothing after it; otherwise at once, with a file
//    not yet kept removed; the last log line names the first record not
//    handed over and its offset, never one past the record in hand.
//
// The run's circumstances (how standard input is chunked, a read error,
// mailers that stop reading, fail by themselves, outlive their pauses or
// cannot be killed, an end request and its moment, failed starts, a full disk, failed flushes, an
// Errors that exists already or is not private, a starting directory open
// to others, taken names) are drawn from a hash of the input, so every
// input replays exactly.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "intake/batch_reader.h"
#include "support/batch_text.h"
#include "support/fake_platform.h"

namespace {

// Array allocations are what the logic makes per record (bodies and address
// copies); nothing else in a run uses them, so their count is the record's
// memory.
std::size_t live_arrays = 0;

void* allocate_array(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p != nullptr) ++live_arrays;
  return p;
}

void release_array(void* p) {
  if (p == nullptr) return;
  --live_arrays;
  std::free(p);
}

}  // namespace

void* operator new[](std::size_t size) {
  void* p = allocate_array(size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return allocate_array(size);
}
void operator delete[](void* p) noexcept { release_array(p); }
void operator delete[](void* p, std::size_t) noexcept { release_array(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release_array(p); }

namespace {

namespace fake = dovrin::fake;

[[noreturn]] void violated(const char* what, const std::string& detail = "") {
  std::fprintf(stderr, "invariant violated: %s\n", what);
  if (!detail.empty()) std::fprintf(stderr, "%.2000s\n", detail.c_str());
  __builtin_trap();
}

void check(bool holds, const char* what, const std::string& detail = "") {
  if (!holds) violated(what, detail);
}

// splitmix64: the circumstances of a run from the hash of its input.
struct random_source {
  std::uint64_t state;
  std::uint64_t next() {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  std::size_t below(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(next() % n); }
  bool one_in(std::size_t n) { return below(n) == 0; }
};

std::uint64_t hash_of(const std::uint8_t* data, std::size_t size) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (std::size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 0x100000001b3ULL;
  return h;
}

constexpr std::size_t pipe_size = 4096;
constexpr std::size_t outstanding_cap = 10;
const std::string started_in = "/var/spool/uucp";  // the fake's current directory at the start
const std::string rmail = "/usr/bin/rmail";

enum class errors_state { absent, private_ours, not_private };

struct circumstances {
  std::string parent;    // the directory where Errors should be
  std::string saved_in;  // where the file lands: Errors, or its parent when Errors is not private
  std::vector<std::pair<std::string, std::string>> environment;
  bool rmail_present = true;
  std::vector<fake::child_behaviour> behaviours;  // by child, in start order
  std::vector<std::size_t> failing_starts;        // start attempts that fail
  std::optional<std::size_t> read_fails_after;
  std::optional<std::size_t> disk_space;
  bool file_sync_fails = false;
  bool parent_sync_fails = false;    // the flush of the directory Errors is made in
  bool saved_in_sync_fails = false;  // the flush of the directory the file is made in
  bool create_fails = false;         // the creation fails for another reason than a name taken
  errors_state errors = errors_state::absent;
  fake::node errors_node;          // what is there already, unless absent
  std::size_t names_taken = 0;     // leading candidates that exist already
  bool next_name_appears = false;  // the first free one turns up at creation
  long pid = 116;
  // We are left where we started, and others could write there: nowhere
  // to put the batch.
  bool start_open = false;
  fake::node start_node;
};

std::string inside(const std::string& directory, const std::string& name) {
  return directory == "/" ? "/" + name : directory + "/" + name;
}

circumstances draw(random_source& r, std::size_t size) {
  circumstances c;
  switch (r.below(10)) {
    case 0:
      c.parent = "/";
      break;
    case 1:
      // Not a directory that can be entered: Errors goes where we are.
      c.environment.emplace_back("DOVRIN", "");
      c.parent = started_in;
      break;
    default:
      c.environment.emplace_back("TMP", "/tmp");
      c.parent = "/tmp";
  }
  c.environment.emplace_back("PATH", "/usr/bin");
  c.rmail_present = !r.one_in(60);
  for (std::size_t i = 0; i < 64; ++i) {
    fake::child_behaviour b;
    if (r.one_in(6)) b.read_limit = r.below(3 * pipe_size);
    c.behaviours.push_back(b);
  }
  if (r.one_in(8)) c.failing_starts.push_back(r.below(6));
  if (r.one_in(8)) c.read_fails_after = r.below(size + 1);
  if (r.one_in(10)) c.disk_space = r.below(size + 200);
  c.file_sync_fails = r.one_in(40);
  c.parent_sync_fails = r.one_in(40);
  c.saved_in_sync_fails = r.one_in(40);
  c.create_fails = r.one_in(40);
  if (r.one_in(8)) c.names_taken = r.below(28);
  c.next_name_appears = r.one_in(16);
  switch (r.below(24)) {
    case 0:
      // Someone else's, or open to others (even when they may remove only
      // their own there): no place for a batch.
      c.errors = errors_state::not_private;
      switch (r.below(3)) {
        case 0:
          c.errors_node = fake::directory(fake::neighbour, 0755);
          break;
        case 1:
          c.errors_node = fake::directory(fake::us, 0777);
          break;
        default:
          c.errors_node = fake::directory(fake::us, 01777);
      }
      break;
    case 1:
    case 2:
    case 3:
      c.errors = errors_state::private_ours;
      break;
    default:
      // Taken names need a directory to be taken in.
      if (c.names_taken > 0) c.errors = errors_state::private_ours;
  }
  if (c.errors == errors_state::private_ours) {
    c.errors_node =
        r.one_in(3) ? fake::directory(fake::root, 0700) : fake::directory(fake::us, 0700);
  }
  c.saved_in = c.errors == errors_state::not_private ? c.parent : inside(c.parent, "Errors");
  c.pid = static_cast<long>(1 + r.below(1u << 22));
  if (c.parent == started_in && r.one_in(4)) {
    c.start_open = true;
    c.start_node =
        r.one_in(2) ? fake::directory(fake::us, 0777) : fake::directory(fake::neighbour, 0775);
  }
  // Drawn last, so the draws above stay what they were for every input.
  for (fake::child_behaviour& b : c.behaviours) {
    if (r.one_in(10)) b.pipe_fails_after = r.below(3 * pipe_size);
  }
  return c;
}

std::string translate(const std::string& raw, bool& cut) {
  std::string out;
  cut = false;
  for (char ch : raw) {
    if (ch == 26) {
      cut = true;
      break;
    }
    if (ch != '\r') out += ch;
  }
  return out;
}

bool separator(char ch) {
  return ch == '\t' || ch == '\n' || ch == '\v' || ch == '\f' || ch == '\r' || ch == ' ';
}

bool decimal(char ch) { return ch >= '0' && ch <= '9'; }

bool hexadecimal(char ch) {
  return decimal(ch) || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
}

// The fault text of a header line without NUL bytes, or "" when it is sound.
std::string header_fault(const std::string& line, std::size_t& length,
                         std::vector<std::string>& addresses) {
  auto at = [&](std::size_t i) { return i < line.size() ? line[i] : '\0'; };
  length = 0;
  for (std::size_t i = 0; i < 7; ++i) {
    if (!decimal(at(i))) return "bad length";
    length = length * 10 + static_cast<std::size_t>(at(i) - '0');
  }
  if (at(7) != ' ') return "no space after length";
  for (std::size_t i = 8; i < 12; ++i) {
    if (!hexadecimal(at(i))) return "bad checksum field";
  }
  if (at(12) != ' ') return "no space after checksum";
  if (line.size() <= 13) return "no dest address";
  addresses.clear();
  std::size_t i = 13;
  for (;;) {
    while (i < line.size() && separator(line[i])) ++i;
    if (i == line.size()) return "";
    std::size_t start = i;
    while (i < line.size() && !separator(line[i])) ++i;
    addresses.push_back(line.substr(start, i - start));
    if (addresses.back()[0] == '-') return "bad dest address";
    if (addresses.size() == 97) return "Too many args";
  }
}

struct delivery {
  std::vector<std::string> argv;
  std::string body;
  std::size_t read_limit;
  std::size_t pipe_fails_after;
  bool unkillable;  // it took another identity: a kill does nothing to it

  // What the pipe takes before it fails.
  std::size_t offered() const { return std::min(body.size(), pipe_fails_after); }
  // The reader takes what it will, the pipe's buffer the next 4096 bytes.
  std::size_t accepted() const {
    return read_limit >= offered() ? offered() : std::min(offered(), read_limit + pipe_size);
  }
  // One that read all it would has ended by itself.
  bool ended_by_itself() const { return read_limit <= offered(); }
  // A mailer still running when its body went in short, and one we may kill.
  bool killed() const { return accepted() < body.size() && !ended_by_itself() && !unkillable; }
  std::string received() const { return body.substr(0, std::min(read_limit, offered())); }
};

struct prediction {
  std::vector<delivery> deliveries;
  std::size_t records_handed_over = 0;  // records whose mailers ended with 0
  std::uint64_t bytes_handed_over = 0;
  std::size_t records_before_failure = 0;  // the first record not handed over, less one
  std::vector<std::uint64_t> offsets;      // of each record's header line, in the translated batch
  std::string error_output;                // up to the failure
  bool failed = false;
  std::string reason;
  std::string saved;               // the whole file, before any disk limit
  std::size_t start_attempts = 0;  // of mailers for records
  bool read_error = false;         // reading the batch fails before its end
  // The outstanding mailers each blocking wait was given: ten for the wait
  // from the tenth on, fewer when the run settles them all.
  std::vector<std::size_t> waits;
  // Records held (their mailers outlived their pauses, not collected yet)
  // when each record's mailer started.
  std::vector<std::size_t> held_at_start;
  // The operator's log lines before the run's own last one: each mailer
  // seen failed, at its look or when collected.
  std::vector<std::string> mailer_log;
};

bool succeeded(const dovrin::platform::child_end& end) {
  return end.how == dovrin::platform::child_end::kind::exited && end.code == 0;
}

std::string failed_mailer_line(std::size_t record, const dovrin::platform::child_end& end) {
  using kind = dovrin::platform::child_end::kind;
  if (end.how == kind::unknown) {
    return "mailer for record " + std::to_string(record) + " ended in an unknown way";
  }
  const bool exited = end.how == kind::exited;
  return "mailer for record " + std::to_string(record) +
         (exited ? " exited with status " : " ended by signal ") + std::to_string(end.code);
}

const std::string pause_messages = "dovrin: Sleeping\ndovrin: Idle\ndovrin: Regular priority\n";
const std::string wait_messages =
    "dovrin: waiting for some child to end\ndovrin: some child finished\n";

// A mailer started for a record and not yet collected, as the fake runs it:
// it ends when it has read its limit, when it is killed, or at the end of
// its input, unless it is late, and then when a wait finds no other ended.
struct outstanding {
  std::size_t record;  // 1 for the batch's first
  bool held;           // its record's fate waits for its end
  bool ended;
  std::size_t end_order;
  dovrin::platform::child_end end;
  std::string text;  // the record's header line, its line feed and its body
};

prediction predict(const std::string& raw, const circumstances& c) {
  prediction p;
  bool cut = false;
  std::string available = raw;
  if (c.read_fails_after) available = raw.substr(0, *c.read_fails_after);
  const std::string t = translate(available, cut);
  const bool read_error = c.read_fails_after.has_value() && !cut;
  p.read_error = read_error;

  std::size_t pos = 0;
  std::size_t& attempts = p.start_attempts;
  std::size_t children = 0;
  std::size_t ends = 0;  // the fake's count of ended children
  std::vector<outstanding> pending;
  std::vector<outstanding> failed_records;
  const auto collect = [&](std::size_t index) {
    outstanding o = pending[index];
    pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(index));
    if (!o.held) return false;
    if (succeeded(o.end)) {
      ++p.records_handed_over;
      p.bytes_handed_over += o.text.size() - o.text.find('\n') - 1;
      return false;
    }
    p.mailer_log.push_back(failed_mailer_line(o.record, o.end));
    failed_records.push_back(o);
    return true;
  };
  // One blocking wait: the child that ended first, else the first late one.
  const auto wait_for_one = [&] {
    p.waits.push_back(pending.size());
    std::size_t pick = pending.size();
    for (std::size_t i = 0; i < pending.size(); ++i) {
      if (pending[i].ended &&
          (pick == pending.size() || pending[i].end_order < pending[pick].end_order)) {
        pick = i;
      }
    }
    if (pick == pending.size()) {
      pick = 0;  // every outstanding one is late
      pending[0].ended = true;
      pending[0].end_order = ++ends;
    }
    return collect(pick);
  };
  // The first record not handed over; `current` when no earlier one is.
  const auto first_open = [&](std::size_t current) {
    std::size_t first = current;
    for (const outstanding& o : pending) {
      if (o.held) first = std::min(first, o.record);
    }
    for (const outstanding& o : failed_records) first = std::min(first, o.record);
    return first;
  };
  // The end of a run that failed: every mailer settled, then the file.
  // `part` is the failed record's own (its header line and what of its
  // body was read), absent when an earlier record's mailer failed.
  const auto fail = [&](const std::string& reason, const std::string* part, std::size_t current,
                        std::size_t after) {
    while (!pending.empty()) wait_for_one();
    p.records_before_failure = first_open(current) - 1;
    std::sort(failed_records.begin(), failed_records.end(),
              [](const outstanding& a, const outstanding& b) { return a.record < b.record; });
    p.failed = true;
    p.reason = failed_records.empty() ? reason : "Can't send";
    p.saved = "Error: " + p.reason + "\n";
    for (const outstanding& o : failed_records) p.saved += o.text;
    if (part != nullptr) p.saved += *part;
    p.saved += t.substr(after);
  };
  for (std::size_t record = 1;; ++record) {
    if (pos == t.size()) {
      if (read_error) {
        const std::string part = "\n";
        fail("Can't read data", &part, record, pos);
        return p;
      }
      while (!pending.empty()) wait_for_one();
      if (!failed_records.empty()) fail("Can't send", nullptr, record, pos);
      return p;
    }
    p.offsets.push_back(pos);
    const std::string window = t.substr(pos, dovrin::test::longest_header_line);
    const std::size_t lf = window.find('\n');
    if (lf == std::string::npos) {
      const std::string part = window + "\n";
      if (window.size() < dovrin::test::longest_header_line && read_error) {
        fail("Can't read data", &part, record, t.size());
      } else {
        fail("Header line corrupted (missing newline)", &part, record, pos + window.size());
      }
      return p;
    }
    const std::string line = window.substr(0, lf);
    const std::size_t body_start = pos + lf + 1;
    const std::string line_part = line + "\n";
    if (line.find('\0') != std::string::npos) {
      fail("Header line corrupted (missing newline)", &line_part, record, body_start);
      return p;
    }
    std::size_t length = 0;
    std::vector<std::string> addresses;
    std::string fault = header_fault(line, length, addresses);
    if (!fault.empty()) {
      fail("Header line corrupted (" + fault + ")", &line_part, record, body_start);
      return p;
    }
    if (t.size() - body_start < length) {
      const std::string part = line_part + t.substr(body_start);
      fail("Can't read data", &part, record, t.size());
      return p;
    }
    const std::string body = t.substr(body_start, length);
    const std::string whole_part = line_part + body;
    bool started = c.rmail_present;
    if (started) {
      for (std::size_t f : c.failing_starts) started = started && f != attempts;
      ++attempts;
    }
    if (!started) {
      p.error_output += "Can't mail!\n";
      fail("Can't send", &whole_part, record, body_start + length);
      return p;
    }
    p.held_at_start.push_back(static_cast<std::size_t>(std::count_if(
        pending.begin(), pending.end(), [](const outstanding& o) { return o.held; })));
    const fake::child_behaviour b =
        children < c.behaviours.size() ? c.behaviours[children] : fake::child_behaviour{};
    ++children;
    std::vector<std::string> argv{"rmail"};
    argv.insert(argv.end(), addresses.begin(), addresses.end());
    p.deliveries.push_back({argv, body, b.read_limit, b.pipe_fails_after, b.unkillable});
    const delivery& d = p.deliveries.back();
    const bool whole = d.accepted() == length;
    // How the hand-off leaves the mailer: ended at its limit while its body
    // went in, killed for a body that went in short, or at the end of its
    // input, unless it outlives that.
    outstanding o{record, false, false, 0, b.end, whole_part};
    if (d.ended_by_itself()) {
      o.ended = true;
    } else if (d.killed()) {
      o.ended = true;
      o.end = {dovrin::platform::child_end::kind::signalled, 9};
    } else {
      o.ended = !b.never_ends;
    }
    if (o.ended) o.end_order = ++ends;
    p.error_output += pause_messages;
    if (!whole) {
      pending.push_back(o);
      fail("Can't send", &whole_part, record, body_start + length);
      return p;
    }
    // Once the pause is over the mailer is looked at: one that has ended
    // failing did not take its message; one that ended well did; one still
    // running keeps its record held.
    if (o.ended && !succeeded(o.end)) {
      p.mailer_log.push_back(failed_mailer_line(record, o.end));
      fail("Can't send", &whole_part, record, body_start + length);
      return p;
    }
    if (o.ended) {
      ++p.records_handed_over;
      p.bytes_handed_over += length;
    } else {
      o.held = true;
    }
    pending.push_back(o);
    pos = body_start + length;
    if (pending.size() >= outstanding_cap) {
      p.error_output += wait_messages;
      if (wait_for_one()) {
        fail("Can't send", nullptr, record + 1, pos);
        return p;
      }
    }
  }
}

const char base32[] = "0123456789abcdefghijklmnopqrstuv";
const char candidates[] = "0abcdefghijklmnopqrstuvwxyz";

std::string candidate_name(long pid, std::size_t index) {
  unsigned long id = static_cast<unsigned long>(pid);
  std::string name = "Er";
  name += candidates[index];
  name += base32[id % 32];
  name += '.';
  name += base32[(id / 32) % 32];
  name += base32[(id / 1024) % 32];
  name += base32[(id / 32768) % 32];
  return name;
}

std::string records(std::size_t n) { return std::to_string(n) + (n == 1 ? " record" : " records"); }

std::string failed_line(const prediction& p, int status) {
  return "batch failed: " + p.reason + "; " + records(p.records_before_failure) +
         " delivered before it; status " + std::to_string(status);
}

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

std::string notice(const std::string& reason, const std::string& name, bool write_error) {
  std::string text =
      "From uucp Tue Mar 05 14:07:09 1996\nFrom: uucp (UUCP Batch Mail Service)\n"
      "To: postmaster\nSubject: batch receiption failed\n\nERROR: " +
      reason + ".\nBatch saved in " + name + "\n\n";
  if (write_error) text += "There was error writing " + name + "\n\n";
  return text;
}

}  // namespace

// The operator's log a run must leave: the failed mailers' lines, then
// the run's own.
std::vector<fake::log_record> expected_log(const prediction& want,
                                           dovrin::platform::log_level level,
                                           const std::string& last) {
  std::vector<fake::log_record> log;
  for (const std::string& line : want.mailer_log) {
    log.push_back({dovrin::platform::log_level::warning, line});
  }
  log.push_back({level, last});
  return log;
}

// How standard input is cut into reads.
struct chunking {
  std::size_t kind = 0;
  std::uint32_t seed = 0;
};

chunking draw_chunking(random_source& r) {
  chunking k;
  k.kind = r.below(5);
  if (k.kind != 0) k.seed = static_cast<std::uint32_t>(r.next() | 1);
  return k;
}

// Mailers that fail by themselves, that outlive their pauses and end
// later, that took another identity; drawn after everything else, so the
// earlier draws stay what they were for every input.
void draw_mailer_ends(random_source& r, circumstances& c) {
  using kind = dovrin::platform::child_end::kind;
  const std::uint32_t exit_codes[] = {1, 64, 69, 75, 255};
  const std::uint32_t signals[] = {6, 9, 11, 13, 15};
  for (fake::child_behaviour& b : c.behaviours) {
    if (r.one_in(12)) {
      b.end = {kind::exited, exit_codes[r.below(std::size(exit_codes))]};
    } else if (r.one_in(25)) {
      b.end = {kind::signalled, signals[r.below(std::size(signals))]};
    }
    // One that ends only when waited for, as a mailer writing its own
    // queue does; a wait always finds one to end, as it would for real.
    if (r.one_in(6)) {
      b.never_ends = true;
      b.ends_when_waited = true;
    }
    b.unkillable = r.one_in(6);
  }
}

// What the world holds before a run, for the checks after it.
struct set_up {
  std::string errors_path;
  std::size_t first_free = 0;
  std::string appearing;
  std::map<std::string, fake::node> entries_before;
};

set_up prepare_world(const std::string& raw, const circumstances& c, const chunking& k,
                     const prediction& want) {
  set_up s;
  fake::reset();
  fake::world& w = fake::state();
  w.input = raw;
  const std::size_t chunk_max[] = {0, 1, 3, 100, 5000};
  if (k.kind != 0) {
    w.random_chunk_seed = k.seed;
    w.random_chunk_max = chunk_max[k.kind];
  }
  w.environment = c.environment;
  if (c.rmail_present) w.programs[rmail] = true;
  w.behaviours = c.behaviours;
  w.start_fails_at.insert(c.failing_starts.begin(), c.failing_starts.end());
  w.input_fails_after = c.read_fails_after;
  w.disk_space = c.disk_space;
  w.file_sync_fails = c.file_sync_fails;
  if (c.parent_sync_fails) w.directory_sync_fails.insert(c.parent);
  if (c.saved_in_sync_fails) w.directory_sync_fails.insert(c.saved_in);
  w.create_fails = c.create_fails;
  w.pid = c.pid;
  if (c.start_open) w.entries[started_in] = c.start_node;
  s.errors_path = inside(c.parent, "Errors");
  if (c.errors != errors_state::absent) w.entries[s.errors_path] = c.errors_node;
  for (std::size_t i = 0; i < c.names_taken && i < 27; ++i)
    w.entries[inside(c.saved_in, candidate_name(c.pid, i))] = fake::file();
  s.first_free = c.names_taken;
  if (c.next_name_appears && s.first_free < 27) {
    s.appearing = inside(c.saved_in, candidate_name(c.pid, s.first_free));
    w.appear_on_create.insert(s.appearing);
    ++s.first_free;
  }
  s.entries_before = w.entries;
  // Postmaster's pipe does not fail, and its mailer may be killed: the
  // notice is judged as handed over whole below.
  if (want.deliveries.size() < w.behaviours.size()) {
    w.behaviours[want.deliveries.size()].pipe_fails_after = fake::unlimited;
  }
  return s;
}

struct run_outcome {
  int status = -1;
  bool by_end_request = false;
  // A record may well be addressed to postmaster: postmaster's own mailer
  // is told apart as the one started once the broken batch is saved.
  std::vector<bool> started_for_postmaster;
  bool kept_before_postmaster = false;
  std::vector<std::size_t> start_events;  // where each child's "start" event is
};

// One run of dovrin_main over the world as prepared, with the memory of
// each record checked as its mailer starts: that record's, and those held
// for mailers still running past their pauses (`held_at_start`).
run_outcome run_once(const std::vector<std::size_t>& held_at_start) {
  fake::world& w = fake::state();
  run_outcome out;
  const std::size_t baseline = live_arrays;
  std::size_t record_starts = 0;
  w.on_start = [&](const fake::child_record& child) {
    std::size_t start = w.events.size();
    while (start > 0 && w.events[start - 1].rfind("start ", 0) != 0) --start;
    out.start_events.push_back(start - 1);
    out.started_for_postmaster.push_back(!w.created_files.empty());
    if (out.started_for_postmaster.back()) {
      auto saved = w.entries.find(w.created_files.back());
      out.kept_before_postmaster = saved != w.entries.end() && saved->second.kept;
      return;
    }
    // This record's header line and body, its address copies, and the
    // records still held; nothing of those handed over.
    const std::size_t held =
        record_starts < held_at_start.size() ? held_at_start[record_starts] : 0;
    ++record_starts;
    check(held <= outstanding_cap - 1, "more than nine records held at a start");
    check(live_arrays - baseline == child.argv.size() + held,
          "memory of records handed over still held, or of held ones let go",
          "live arrays " + std::to_string(live_arrays - baseline) + ", argv " +
              std::to_string(child.argv.size()) + ", held " + std::to_string(held));
  };
  char program[] = "dovrin";
  char* argv[] = {program, nullptr};
  try {
    out.status = dovrin::dovrin_main(1, argv);
    check(out.status == 0, "dovrin_main returned a status other than 0");
    check(!w.exit_status, "dovrin_main returned after ending the process");
  } catch (const fake::process_ended& end) {
    out.by_end_request = end.by_end_request;
    if (!end.by_end_request) {
      check(w.exit_status == end.status, "the end's status is not the one recorded");
    }
    out.status = end.status;
  }
  w.on_start = nullptr;
  check(live_arrays == baseline, "memory left after the run");
  for (const std::string& problem : w.problems) violated("the fake platform saw a fault", problem);
  return out;
}

void check_plain_run(const circumstances& c, const prediction& want, const set_up& s,
                     const run_outcome& out) {
  fake::world& w = fake::state();
  const int status = out.status;
  const std::vector<bool>& started_for_postmaster = out.started_for_postmaster;
  const bool kept_before_postmaster = out.kept_before_postmaster;
  const std::string& errors_path = s.errors_path;
  const std::size_t first_free = s.first_free;
  const std::string& appearing = s.appearing;
  const std::map<std::string, fake::node>& entries_before = s.entries_before;
  check(!out.by_end_request, "an end request nobody made");
  check(status == 0 || status == 33 || status == 44, "exit status outside 0, 33, 44");
  check(w.prepare_calls == 1, "the process not prepared exactly once");

  // The deliveries.
  std::vector<const fake::child_record*> delivered;
  const fake::child_record* postmaster = nullptr;
  check(started_for_postmaster.size() == w.children.size(), "a start not seen");
  for (std::size_t i = 0; i < w.children.size(); ++i) {
    const fake::child_record& child = w.children[i];
    if (started_for_postmaster[i]) {
      check(postmaster == nullptr, "postmaster told twice");
      check(child.argv == std::vector<std::string>{"rmail", "postmaster"},
            "postmaster's argv differs");
      postmaster = &child;
    } else {
      check(postmaster == nullptr, "a record delivered after postmaster was told");
      check(child.directory == started_in, "a record's mailer started elsewhere", child.directory);
      delivered.push_back(&child);
    }
    check(child.path == rmail, "another program started", child.path);
    check(child.saw_end_of_input || child.ended, "a mailer never saw the end of its input");
    check(child.released, "a mailer still held after the run");
    check(!child.started_at_idle, "a mailer started at the lowest priority");
    check(child.others_open_at_start.empty(), "a mailer started while we held more open",
          child.others_open_at_start.empty() ? "" : child.others_open_at_start[0]);
  }
  check(delivered.size() == want.deliveries.size(), "not the leading well-formed records",
        "delivered " + std::to_string(delivered.size()) + ", want " +
            std::to_string(want.deliveries.size()));
  for (std::size_t i = 0; i < delivered.size(); ++i) {
    const delivery& d = want.deliveries[i];
    check(delivered[i]->argv == d.argv, "argv differs",
          delivered[i]->argv.size() > 1 ? delivered[i]->argv[1] : "");
    check(delivered[i]->received == d.received(), "body differs", delivered[i]->received);
    check(delivered[i]->accepted == d.accepted(), "the pipe took another number of bytes");
    check(delivered[i]->killed == d.killed(),
          d.killed() ? "a mailer left running with part of its body"
                     : "a mailer killed that had its body whole or had ended by itself");
    check(!delivered[i]->killed || !delivered[i]->saw_end_of_input,
          "a killed mailer saw the end of its input");
    check(delivered[i]->input_complete == (delivered[i]->accepted == d.body.size()),
          "input marked complete but not all of it went in, or the other way round");
  }

  // The pause after every started mailer: one second, then two at idle.
  check(w.sleeps.size() == 5 * delivered.size(), "not one pause per started mailer");
  check(w.idle_runs == static_cast<int>(delivered.size()), "not one idle part per started mailer");
  for (std::size_t i = 0; i < w.sleeps.size(); ++i) {
    const fake::sleep_record& s = w.sleeps[i];
    bool first = i % 5 == 0;
    check(s.milliseconds == (first ? 1000u : 500u) && s.at_idle == !first,
          "the pause is not 1000 + 4 x 500 idle");
  }
  check(w.waits.size() == want.waits.size(), "waits for a child differ",
        std::to_string(w.waits.size()) + " waits, want " + std::to_string(want.waits.size()));
  for (std::size_t i = 0; i < w.waits.size() && i < want.waits.size(); ++i) {
    check(w.waits[i].size() == want.waits[i], "a wait not over the mailers outstanding",
          std::to_string(w.waits[i].size()));
  }

  // The end.
  const std::vector<std::string> still_open = fake::open_handles();
  check(still_open.empty(), "left open", still_open.empty() ? "" : still_open[0]);

  if (!want.failed) {
    check(status == 0, "a sound batch did not end with 0", w.standard_error);
    check(w.standard_error == want.error_output, "standard error differs", w.standard_error);
    check(w.created_files.empty() && postmaster == nullptr,
          "a sound batch left a file or a notice");
    check(w.created_directories.empty(), "a sound batch made a directory");
    const std::string line = "batch delivered: " + records(want.records_handed_over) + ", " +
                             std::to_string(want.bytes_handed_over) + " bytes";
    check(w.log == expected_log(want, dovrin::platform::log_level::info, line), "the log differs",
          w.log.empty() ? "" : w.log.back().text);
    return;
  }

  // Errors is made when it is not there, and nothing else in the tree is
  // made or changed but the saved file and a name that turned up.
  const bool errors_made = c.errors == errors_state::absent && !c.start_open;
  check(w.created_directories ==
            (errors_made ? std::vector<std::string>{errors_path} : std::vector<std::string>{}),
        "Errors made when it was there, or not made when it was not");
  for (const auto& [path, before] : entries_before) {
    auto after = w.entries.find(path);
    check(after != w.entries.end() && after->second.kind == before.kind &&
              after->second.owner == before.owner && after->second.mode == before.mode &&
              after->second.bytes == before.bytes,
          "an existing entry changed", path);
  }
  if (errors_made) {
    auto made = w.entries.find(errors_path);
    check(made != w.entries.end() && made->second.kind == fake::node_kind::directory &&
              made->second.owner == fake::us && made->second.mode == 0700,
          "Errors not made private");
  }
  const bool appeared = !appearing.empty() && !c.create_fails;
  const std::size_t entries_made = (errors_made ? 1 : 0) + (appeared ? 1 : 0);

  const auto log_is = [&](const std::string& line) {
    check(w.log == expected_log(want, dovrin::platform::log_level::warning, line),
          "the log differs", w.log.empty() ? "" : w.log.back().text);
  };
  const std::string nothing_saved_in = "; nothing saved in " + quoted(c.saved_in) + ": ";

  if (c.start_open) {
    check(status == 44, "nowhere safe to save but not status 44");
    check(w.standard_error == want.error_output + "Can't save broken batch!\n",
          "standard error differs", w.standard_error);
    check(w.created_files.empty() && postmaster == nullptr,
          "a file or a notice in a directory others could write to");
    check(w.entries.size() == entries_before.size(), "entries made where others could write");
    log_is(failed_line(want, 44) + "; nothing saved in " + quoted(started_in) +
           ": the directory it would go in is writable by others");
    return;
  }

  if (c.create_fails && first_free < 27) {
    // The first free name is tried and no other: the failure is not a name
    // taken, so another name would fail the same way.
    check(status == 44, "creation failed but not status 44");
    check(w.standard_error == want.error_output + "Can't save broken batch!\n",
          "standard error differs", w.standard_error);
    check(w.created_files.empty() && postmaster == nullptr,
          "a file or a notice after a failed creation");
    check(w.entries.size() == entries_before.size() + entries_made, "other entries made");
    std::size_t attempts = 0;
    for (const std::string& e : w.events) attempts += e.rfind("create ", 0) == 0 ? 1 : 0;
    check(attempts == 1, "another name tried after a failure that was not a name taken");
    log_is(failed_line(want, 44) + nothing_saved_in + "no new file could be created");
    return;
  }
  if (first_free >= 27) {
    check(status == 44, "all names taken but not status 44");
    check(w.standard_error == want.error_output + "Can't save broken batch!\n",
          "standard error differs", w.standard_error);
    check(w.created_files.empty() && postmaster == nullptr,
          "a file or a notice without a free name");
    check(w.entries.size() == entries_before.size() + entries_made,
          "a file made without a free name");
    log_is(failed_line(want, 44) + nothing_saved_in + "no new file could be created");
    return;
  }

  const std::string name = candidate_name(c.pid, first_free);
  const std::string path = inside(c.saved_in, name);
  check(w.created_files.size() == 1 && w.created_files[0] == path,
        "not exactly one file, or another name", w.created_files.empty() ? "" : w.created_files[0]);
  check(w.entries.size() == entries_before.size() + entries_made + 1, "other entries made");
  const fake::node& file = w.entries[path];
  check(file.kind == fake::node_kind::file && file.owner == fake::us && file.mode == 0600 &&
            file.open_handles == 0,
        "file not private or not closed");
  check(file.kept, "the saved file was never kept");

  // A new Errors lasts by a flush of its parent, the file by one of its own
  // directory; each is asked for once.
  const auto syncs_of = [&](const std::string& directory) {
    return std::count(w.directory_syncs.begin(), w.directory_syncs.end(), directory);
  };
  const auto sync_fails = [&](const std::string& directory) {
    return w.directory_sync_fails.count(directory) != 0;
  };
  check(syncs_of(c.saved_in) == 1 && w.directory_syncs.size() == (errors_made ? 2u : 1u) &&
            (!errors_made || syncs_of(c.parent) == 1),
        "directories not flushed as they should be");
  bool write_error =
      c.file_sync_fails || sync_fails(c.saved_in) || (errors_made && sync_fails(c.parent));
  std::string want_file = want.saved;
  std::size_t room = want_file.size();
  if (c.disk_space) {
    const std::size_t planted = appeared ? w.entries[appearing].bytes.size() : 0;
    room = *c.disk_space > planted ? *c.disk_space - planted : 0;
  }
  if (room < want_file.size()) {
    want_file.resize(room);
    write_error = true;
  }
  check(file.bytes == want_file, "the saved file differs", file.bytes);
  if (!c.file_sync_fails) {
    check(file.size_at_sync == file.bytes.size() && !file.written_after_sync,
          "not flushed after the last byte");
  }

  bool postmaster_started = c.rmail_present;
  for (std::size_t f : c.failing_starts)
    postmaster_started = postmaster_started && f != want.start_attempts;
  const std::string rest_saved_in = "; rest saved in " + quoted(path);
  if (!postmaster_started) {
    check(status == 44, "postmaster not mailed but not status 44");
    check(w.standard_error == want.error_output + "Can't mail to postmaster!\n",
          "standard error differs", w.standard_error);
    check(postmaster == nullptr, "a postmaster child that should not have started");
    log_is(failed_line(want, 44) + rest_saved_in + ", but postmaster could not be told");
    return;
  }
  // Postmaster's mailer is judged by its end; it is the child after the
  // records', and has its whole notice.
  const std::size_t postmaster_index = want.deliveries.size();
  const fake::child_behaviour postmaster_behaviour = postmaster_index < c.behaviours.size()
                                                         ? c.behaviours[postmaster_index]
                                                         : fake::child_behaviour{};
  if (!succeeded(postmaster_behaviour.end)) {
    check(status == 44, "postmaster's mailer failed but not status 44",
          "status " + std::to_string(status));
    check(w.standard_error == want.error_output + "Can't mail to postmaster!\n",
          "standard error differs", w.standard_error);
    check(postmaster != nullptr, "postmaster not told");
    const bool exited = postmaster_behaviour.end.how == dovrin::platform::child_end::kind::exited;
    log_is(failed_line(want, 44) + rest_saved_in + ", but postmaster's mailer " +
           (exited ? "exited with status " : "ended by signal ") +
           std::to_string(postmaster_behaviour.end.code));
    return;
  }
  // A failed read leaves the rest incomplete: not kept whole, so 44, though
  // the notice has no write error to report.
  const int want_status = write_error || want.read_error ? 44 : 33;
  check(status == want_status, "status differs from what was kept",
        "status " + std::to_string(status));
  check(w.standard_error == want.error_output, "standard error differs", w.standard_error);
  check(postmaster != nullptr, "postmaster not told");
  check(!postmaster->killed, "postmaster's mailer killed");
  check(kept_before_postmaster, "postmaster told before the saved file was kept");
  const std::string want_notice = notice(want.reason, name, write_error);
  check(postmaster->received == want_notice.substr(0, postmaster->behaviour.read_limit),
        "the notice differs", postmaster->received);
  check(postmaster->accepted == want_notice.size() && postmaster->input_complete,
        "the notice not handed over whole, or not marked so");
  check(postmaster->directory == c.saved_in, "postmaster's rmail started elsewhere",
        postmaster->directory);
  const char* trouble = write_error       ? ", but writing it failed"
                        : want.read_error ? ", but reading the batch failed"
                                          : "";
  log_is(failed_line(want, want_status) + rest_saved_in + trouble);
}

// The events an end request may follow in the fake: not those of a close,
// a child's own end or the end of the run, which run where nothing may
// be thrown.
bool request_may_follow(const std::string& event) {
  for (const char* quiet : {"close ", "exit child ", "eof child ", "removed ", "end "}) {
    if (event.rfind(quiet, 0) == 0) return false;
  }
  return true;
}

bool same_entries(const std::map<std::string, fake::node>& a,
                  const std::map<std::string, fake::node>& b) {
  if (a.size() != b.size()) return false;
  for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
    if (i->first != j->first || i->second.kind != j->second.kind ||
        i->second.owner != j->second.owner || i->second.mode != j->second.mode ||
        i->second.bytes != j->second.bytes || i->second.kept != j->second.kept) {
      return false;
    }
  }
  return true;
}

// The same run again, with an end request right after one of the plain
// run's events, drawn by `pick`. The plain run's record says what was
// under way at that moment; the rules say what the request must then do:
//  - once the saved file is kept, nothing: the run ends by itself as the
//    plain one did, postmaster told;
//  - while a body goes into a mailer, the request is held and logged, the
//    body written on as in the plain run (nothing is killed for the
//    request), the wait's end logged, and the run ends by the request: no
//    mailer after it, nothing saved;
//  - otherwise the run ends at once, and a saved file not yet kept is
//    removed.
// Either way every mailer is left as it was in the plain run, what was
// said and logged until then stays, and the log's last line names the
// first record not handed over and where it begins.
void check_end_request(const std::string& raw, const circumstances& c, const chunking& k,
                       const prediction& want, const set_up& s, const run_outcome& plain,
                       std::uint64_t pick) {
  fake::world& w = fake::state();
  const std::vector<std::string> events = w.events;
  const std::vector<fake::child_record> children = w.children;
  const std::vector<fake::log_record> log = w.log;
  const std::map<std::string, fake::node> entries = w.entries;
  const std::string standard_error = w.standard_error;
  std::vector<std::size_t> candidates;
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (request_may_follow(events[i])) candidates.push_back(i);
  }
  if (candidates.empty()) return;
  const std::string on = events[candidates[pick % candidates.size()]];
  // The fake brings the request after the first event that begins so.
  std::size_t at = 0;
  while (!request_may_follow(events[at]) || events[at].rfind(on, 0) != 0) ++at;
  const auto happened = [&](const std::string& event) {
    return std::find(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(at) + 1, event) !=
           events.begin() + static_cast<std::ptrdiff_t>(at) + 1;
  };
  bool kept = false;
  std::string said;
  std::size_t logged = 0;
  for (std::size_t i = 0; i <= at; ++i) {
    kept = kept || events[i].rfind("keep ", 0) == 0;
    if (events[i].rfind("stderr ", 0) == 0) said += events[i].substr(7);
    if (events[i].rfind("log ", 0) == 0) ++logged;
  }
  std::size_t started = 0;
  while (started < children.size() && plain.start_events[started] < at) ++started;
  std::optional<std::size_t> unfinished;
  for (std::size_t i = 0; i < started; ++i) {
    const std::string child = "child " + std::to_string(i);
    if (happened("complete " + child) || happened("kill " + child)) continue;
    check(!unfinished, "two mailers unfinished at once", on);
    unfinished = i;
  }

  prepare_world(raw, c, k, want);
  w.end_request_on = on;
  const run_outcome requested = run_once(want.held_at_start);
  check(w.end_request_delivered, "the end request never came", on);
  const std::vector<std::string> still_open = fake::open_handles();
  check(still_open.empty(), "left open after an end request",
        still_open.empty() ? on : still_open[0]);
  for (const fake::child_record& child : w.children) {
    check(child.released, "a mailer still held after an end request", on);
    check(child.saw_end_of_input || child.ended, "a mailer never saw the end of its input", on);
    check(!child.killed || !child.saw_end_of_input, "a killed mailer saw the end of its input", on);
  }

  if (kept) {
    check(!requested.by_end_request && requested.status == plain.status && w.end_request_held,
          "a request after the saved file was kept changed how the run ended", on);
    check(w.log == log && w.standard_error == standard_error,
          "a request after the saved file was kept changed what was said or logged", on);
    check(same_entries(w.entries, entries),
          "a request after the saved file was kept changed the files", on);
    check(w.children.size() == children.size(), "a request after the keep changed the mailers", on);
    for (std::size_t i = 0; i < children.size(); ++i) {
      check(w.children[i].received == children[i].received &&
                w.children[i].killed == children[i].killed,
            "a request after the saved file was kept changed what a mailer got", on);
    }
    return;
  }

  check(requested.by_end_request, "an end request did not end the run by itself", on);
  check(w.standard_error == said, "an end request said something, or cut what was said",
        on + ": " + w.standard_error);
  check(w.log.size() >= logged + 1 &&
            std::equal(w.log.begin(), w.log.begin() + static_cast<std::ptrdiff_t>(logged),
                       log.begin()),
        "an end request left a line of the run out", on);
  std::size_t extra = logged;
  if (unfinished) {
    const std::string record = std::to_string(*unfinished + 1);
    check(w.log.size() == logged + 3, "a request held while a body went in logged otherwise", on);
    check(w.log[extra++].text == "end request held; record " + record +
                                     "'s message is going into its mailer and is written on "
                                     "while the mailer takes it",
          "the hold not logged", on);
    const bool whole = children[*unfinished].accepted == want.deliveries[*unfinished].body.size();
    check(w.log[extra++].text ==
              (whole ? "record " + record + "'s message went in whole after the end request"
                     : "mailer for record " + record +
                           " stopped reading after the end request and was killed"),
          "the wait's end not logged as it went", on);
  } else {
    check(w.log.size() == logged + 1, "a request acted on at once logged more than its end", on);
  }
  // "batch ended by end request; K records delivered before it; the rest
  // begins with record K+1 at offset O"
  const std::string& last = w.log.back().text;
  unsigned long before = 0, first = 0;
  unsigned long long offset = 0;
  char noun[16] = {};
  check(std::sscanf(last.c_str(),
                    "batch ended by end request; %lu %15s delivered before it; the rest begins "
                    "with record %lu at offset %llu",
                    &before, noun, &first, &offset) == 4,
        "the end's line is not as it should be", last);
  check(first == before + 1, "the end's line counts records wrong", last);
  check(first >= 1 && first <= want.offsets.size() + 1, "the end's line names no record", last);
  const std::uint64_t want_offset = first <= want.offsets.size() ? want.offsets[first - 1]
                                    : want.offsets.empty()       ? 0
                                                                 : ~0ull;
  check(first > want.offsets.size() || offset == want_offset,
        "the end's line gives the record's offset wrong", last);
  // Never past the record in hand: the batch fed again from there must not
  // miss a message.
  const std::size_t in_hand = unfinished ? *unfinished + 1 : started + 1;
  check(first <= in_hand, "the end's line names a record past one not handed over", last);
  const std::size_t want_children = unfinished ? *unfinished + 1 : started;
  check(w.children.size() == want_children, "a mailer started after an end request", on);
  for (std::size_t i = 0; i < w.children.size(); ++i) {
    const fake::child_record& got = w.children[i];
    const fake::child_record& then = children[i];
    check(got.received == then.received && got.killed == then.killed,
          "an end request changed what a mailer got, or killed one", on);
  }
  // No file of dovrin's stays that was not kept; Errors and a name that
  // turned up may.
  for (const std::string& path : w.created_files) {
    check(w.entries.count(path) == 0, "a file not yet kept stayed after an end request", path);
  }
  for (const auto& [path, n] : w.entries) {
    if (s.entries_before.count(path) != 0) continue;
    check(n.kind == fake::node_kind::directory || n.owner == fake::neighbour,
          "an end request left an entry behind", path);
  }
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string raw(reinterpret_cast<const char*>(data), size);
  random_source r{hash_of(data, size)};
  circumstances c = draw(r, size);
  const chunking k = draw_chunking(r);
  draw_mailer_ends(r, c);
  const bool request = r.one_in(3);
  const std::uint64_t request_pick = r.next();

  const prediction want = predict(raw, c);
  const set_up s = prepare_world(raw, c, k, want);
  const run_outcome plain = run_once(want.held_at_start);
  check_plain_run(c, want, s, plain);
  if (request) check_end_request(raw, c, k, want, s, plain, request_pick);
  return 0;
}
