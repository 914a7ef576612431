#include "check/requeue_mode.h"

#include <algorithm>
#include <iterator>

#include "check/batch_input.h"
#include "check/batch_walk.h"
#include "check/checksums.h"
#include "check/fault_hints.h"
#include "check/installed.h"
#include "check/list_mode.h"
#include "check/report_mode.h"
#include "check/spool.h"
#include "check/text_out.h"
#include "delivery/program_search.h"
#include "intake/input_stream.h"
#include "platform/files.h"
#include "platform/process.h"
#include "recovery/broken_batch.h"
#include "report/exit_statuses.h"

namespace dovrin::check {

namespace {

// A batch goes faster through a large pipe; the wrapper reads it as dovrin.
constexpr std::size_t feed_pipe_size = std::size_t{64} * 1024;

std::string number(unsigned long n) { return std::to_string(n); }

}  // namespace

// Builds the command in argv, its first word being the program to start. On false, argv is empty
// and why_not holds the reason.
bool choose_runner(unsigned long owner, const std::string& spool, const std::string& wrapper,
                   std::vector<std::string>& argv, std::string& why_not) {
  argv.clear();
  // Comes before the administrator case, so root feeding a spool that root owns runs the wrapper
  // directly.
  if (platform::effective_user() == owner) {
    argv = {wrapper};
    return true;
  }
  std::string name;
  const bool named = platform::user_name(owner, name);
  if (platform::running_as_administrator()) {
    if (!named) {
      why_not = "the spool " + escaped(spool) + " belongs to user " + number(owner) +
                ", who has no name to run the wrapper as";
      return false;
    }
    // The "--" ends runuser's own options, so the wrapper's path is taken as the command.
    argv = {installed::runuser, "-u", name, "--", wrapper};
    return true;
  }
  why_not = "the spool " + escaped(spool) + " belongs to " +
            (named ? escaped(name) : "user " + number(owner)) +
            ": run this as that user, or as root, so the batch is delivered and kept as dovrin "
            "keeps it";
  return false;
}

requeue_outcome judge_requeue(const platform::child_end& end, feeding fed) {
  using kind = platform::child_end::kind;
  const std::string how = end.how == kind::exited      ? "ended with status " + number(end.code)
                          : end.how == kind::signalled ? "was ended by signal " + number(end.code)
                                                       : "ended in an unknown way";
  if (fed == feeding::read_failed) {
    return {false, status_trouble,
            "reading the file failed part way, and the wrapper " + how +
                ": the file is kept; the records before the point it reached may have been "
                "delivered, see the log"};
  }
  if (fed == feeding::changed) {
    return {false, status_trouble,
            "the file changed between its check and its feeding, and the wrapper " + how +
                ": the file is kept; see the log for what was delivered"};
  }
  if (fed == feeding::stopped_by_wrapper) {
    return {false, status_fault,
            "the wrapper stopped reading before the end of the batch and " + how +
                ": the file is kept; see its messages above and the log"};
  }
  if (end.how == kind::exited && end.code == status_delivered) {
    return {true, status_good,
            "delivered: the wrapper took the whole batch and " + how + "; the file is removed"};
  }
  if (end.how == kind::exited && end.code == status_saved_and_reported) {
    return {true, status_fault,
            "the wrapper " + how +
                ": the records before the new failure were delivered, and the rest is in a new "
                "saved file, which the new notice to postmaster names; this file is removed"};
  }
  if (end.how == kind::exited && end.code == status_not_saved_whole_or_not_reported) {
    return {false, status_fault,
            "the wrapper " + how +
                ": the rest could not be saved whole or postmaster not told, and the records "
                "before the failure were delivered; the file is kept: the log line \"batch "
                "failed: ... N records delivered before it\" says how many, and dovrin-check "
                "--from-record N+1 cuts what is left"};
  }
  if (end.how == kind::exited && end.code == status_try_again_later) {
    return {false, status_fault,
            "the wrapper " + how +
                ": its check of the set-up failed (its message is above) and nothing was "
                "delivered; the file is kept: mend the set-up and requeue it again"};
  }
  if (end.how == kind::signalled) {
    return {false, status_fault,
            "the wrapper " + how +
                ": the records before the point it reached may have been delivered; the file is "
                "kept: see the log before feeding it again"};
  }
  return {false, status_fault,
          "the wrapper " + how +
              ", which is neither delivered nor saved: "
              "the file is kept"};
}

wrapper_messages sort_wrapper_messages(std::string_view text) {
  static constexpr std::string_view pause_lines[] = {
      "dovrin: Sleeping", "dovrin: Idle", "dovrin: Regular priority",
      "dovrin: waiting for some child to end", "dovrin: some child finished"};
  wrapper_messages sorted;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(0, end);
    text.remove_prefix(std::min(text.size(), end + 1));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line == pause_lines[0]) ++sorted.records_handed_over;
    if (std::find(std::begin(pause_lines), std::end(pause_lines), line) == std::end(pause_lines)) {
      sorted.other_lines.emplace_back(line);
    }
  }
  return sorted;
}

namespace {

// What every file is fed to: the spool, its Errors, and how the wrapper is
// started there.
struct requeue_target {
  std::string spool;
  std::string errors;
  std::vector<std::string> runner;
};

std::vector<std::string> names_in(const std::string& directory) {
  std::vector<std::string> names;
  if (!platform::list_directory(directory.c_str(), names)) names.clear();
  std::sort(names.begin(), names.end());
  return names;
}

// The wrapper's standard error, as it wrote it.
std::string scratch_text(const platform::handle& file) {
  std::string text;
  char piece[4096];
  for (long got; (got = platform::read_file_at(file, text.size(), piece, sizeof piece)) > 0;) {
    text.append(piece, static_cast<std::size_t>(got));
  }
  return text;
}

int requeue_one(const std::string& path, bool force, const requeue_target& target) {
  text_out complaints(stream::error);
  text_out out(stream::output);
  const std::string name = escaped(path);
  auto trouble = [&](const std::string& why) {
    out.flush();
    complaints.put("dovrin-check: ").put(name).put(": ").put(why).end_line();
    return status_trouble;
  };

  // The file is read as root too, and its bytes go to another user: a
  // link planted in its place must not hand that user a file of ours.
  batch_input first(path.c_str(), true);
  if (!first.opened()) return trouble(refusal_text(first.refusal()) + "; not requeued");
  tail_window window;
  const walk_result checked = walk_batch(first.stream(), nullptr, walk_hooks{});
  if (checked.read_failed) return trouble("reading failed; not requeued");
  if (checked.faulty()) {
    put_fault(complaints, name, checked);
    for (const fault_hint& hint : find_fault_hints(checked, first, window, checksum_tally{})) {
      complaints.put(name).put(": ").put(hint_text(hint)).end_line();
    }
    if (!force) {
      complaints.put("dovrin-check: ").put(name);
      complaints.put(": not requeued: it still has a fault; mend it, or give --force to feed it ");
      complaints.put("as it is").end_line();
      return status_fault;
    }
  }
  // What follows a fault is fed as well: it counts among the bytes checked.
  std::uint64_t checked_bytes = checked.bytes_read;
  for (std::size_t passed; (passed = skip_bytes(first.stream(), feed_pipe_size)) > 0;) {
    checked_bytes += passed;
  }
  if (first.stream().failed) return trouble("reading failed; not requeued");
  if (checked.good_records == 0 && !checked.faulty()) {
    complaints.put("dovrin-check: ").put(name).put(": holds no record; not requeued").end_line();
    return status_fault;
  }

  // Opened before the wrapper starts: once it runs, a file that cannot be
  // read would give it an empty batch, which it would call delivered.
  batch_input second(path.c_str(), true);
  if (!second.opened()) return trouble("cannot be opened again; not requeued");
  platform::pipe_ends pipe;
  if (!platform::create_pipe(pipe, feed_pipe_size)) return trouble("no pipe; not requeued");
  // Without one, the wrapper's lines come to our standard error as they
  // are, pauses and all: nothing is lost by that.
  platform::handle error_file;
  const bool error_kept = platform::create_unnamed_file(nullptr, error_file);
  std::vector<const char*> argv;
  argv.reserve(target.runner.size() + 1);
  for (const std::string& word : target.runner) argv.push_back(word.c_str());
  argv.push_back(nullptr);
  const std::vector<std::string> saved_before = names_in(target.errors);
  platform::child_process child = platform::start_program(
      argv[0], argv.data(), std::move(pipe.read_end), error_kept ? &error_file : nullptr);
  if (!child.valid())
    return trouble(escaped(target.runner[0]) + " cannot be started; not requeued");
  platform::mark_input_complete(child);  // see the header: an end request leaves it be

  out.put(name).put(": fed to ");
  for (std::size_t i = 0; i < target.runner.size(); ++i) {
    out.put(i == 0 ? "" : " ").put_escaped(target.runner[i]);
  }
  out.put(" as the owner of ").put_escaped(target.spool).end_line();
  out.flush();

  walk_hooks hooks;
  hooks.copy_from = 1;
  hooks.copy = [&](const char* data, std::size_t count) {
    return platform::write_all(pipe.write_end, data, count) == count;
  };
  tail_window feeding_window;
  const walk_result fed = walk_batch(second.stream(), &feeding_window, hooks);
  pipe.write_end.reset();  // the end of the batch

  platform::child_end end;
  if (platform::wait_for_any_child(std::span<platform::child_process>(&child, 1), end) < 0) {
    return trouble("how the wrapper ended cannot be learnt: the file is kept");
  }
  if (error_kept) {
    const wrapper_messages said = sort_wrapper_messages(scratch_text(error_file));
    for (const std::string& line : said.other_lines) {
      complaints.put(name).put(": wrapper: ").put(displayable(line)).end_line();
    }
    (end.how == platform::child_end::kind::exited && end.code == status_delivered ? out
                                                                                  : complaints)
        .put(name)
        .put(": ")
        .put_number(said.records_handed_over)
        .put(" of ")
        .put_number(checked.good_records)
        .put(checked.good_records == 1 ? " record" : " records")
        .put(" went to rmail")
        .end_line();
  }
  // The bytes fed must be the bytes checked: a file emptied or cut in
  // between would give the wrapper less, which it could call delivered.
  const bool as_checked = fed.copy_reached && fed.stage == checked.stage &&
                          fed.fault_offset == checked.fault_offset &&
                          fed.bytes_copied == checked_bytes - checked.batch_start;
  const feeding how_fed = fed.read_failed    ? feeding::read_failed
                          : fed.copy_refused ? feeding::stopped_by_wrapper
                          : !as_checked      ? feeding::changed
                                             : feeding::whole;
  const requeue_outcome outcome = judge_requeue(end, how_fed);
  // A saved file that came while it ran: most likely the wrapper's, the
  // rest of this batch (another run of dovrin may have saved one too).
  std::vector<std::string> new_saved;
  for (const std::string& n : names_in(target.errors)) {
    if (!std::binary_search(saved_before.begin(), saved_before.end(), n)) new_saved.push_back(n);
  }
  if (outcome.remove && !platform::delete_file(path.c_str())) {
    return trouble(outcome.text.substr(0, outcome.text.rfind(';')) +
                   "; but the file cannot be removed: remove it by hand, it must not be fed again");
  }
  text_out& said = outcome.status == status_good ? out : complaints;
  said.put(name).put(": ").put(outcome.text).end_line();
  for (const std::string& n : new_saved) {
    std::string full;
    if (!platform::full_path(target.errors, n, full)) full = n;
    said.put(name).put(": new saved file ").put_escaped(full).end_line();
  }
  return outcome.status;
}

}  // namespace

int requeue_saved_batches(const std::vector<std::string>& paths, bool all, bool force,
                          const std::string& wrapper) {
  text_out complaints(stream::error);
  auto trouble = [&](const std::string& why) {
    complaints.put("dovrin-check: ").put(why).put("; nothing requeued").end_line();
    return status_trouble;
  };
  requeue_target target;
  std::string complaint;
  if (!find_spool(installed::defaults_file, target.spool, complaint)) return trouble(complaint);
  platform::entry_facts facts;
  if (!platform::look_up_entry(target.spool.c_str(), facts) ||
      facts.kind != platform::entry_kind::directory) {
    return trouble("the spool " + escaped(target.spool) + " is not a directory");
  }
  if (!platform::full_path(target.spool, saved_directory_name, target.errors)) {
    return trouble("no name for the spool's " + std::string(saved_directory_name));
  }
  // Found as dovrin-batch finds its uux: a bare name along PATH, never in
  // the current directory, and the same file whether we feed it as
  // ourselves or through runuser, which would search PATH itself.
  std::string wrapper_path;
  switch (locate_named_program(wrapper, wrapper_path)) {
    case named_program::found:
      break;
    case named_program::no_full_name:
      return trouble("no full name for " + escaped(wrapper));
    case named_program::not_found:
      return trouble("no " + escaped(wrapper) + " along PATH");
  }
  if (!choose_runner(facts.owner, target.spool, wrapper_path, target.runner, complaint)) {
    return trouble(complaint);
  }
  if (!platform::set_environment_value("DOVRIN", target.spool.c_str())) {
    return trouble("DOVRIN cannot be set for the wrapper");
  }

  std::vector<std::string> files = paths;
  if (all) {
    platform::entry_facts errors_facts;
    if (platform::look_up_entry(target.errors.c_str(), errors_facts) &&
        errors_facts.kind == platform::entry_kind::missing) {
      return status_good;  // nothing saved yet
    }
    std::vector<saved_entry> entries;
    if (!saved_batches_in(target.errors, entries)) {
      return trouble(escaped(target.errors) + " cannot be read");
    }
    files.clear();
    for (const saved_entry& entry : entries) files.push_back(entry.path);
  }
  int status = status_good;
  for (const std::string& path : files) status = worse(status, requeue_one(path, force, target));
  return status;
}

}  // namespace dovrin::check
