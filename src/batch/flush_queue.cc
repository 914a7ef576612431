#include "batch/flush_queue.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <span>

#include "batch/complaint.h"
#include "batch/header_lines.h"
#include "batch/names.h"
#include "batch/queue_place.h"
#include "check/text_out.h"
#include "delivery/program_search.h"
#include "intake/header_line.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/programs.h"
#include "platform/queue_files.h"
#include "report/exit_statuses.h"

namespace dovrin::batch {

namespace {

constexpr std::size_t piece_size = std::size_t{256} * 1024;

struct claimed_record {
  std::string name;
  std::uint64_t size = 0;
};

std::string in_sending(const std::string& name) {
  return std::string(sending_directory) + "/" + name;
}

std::vector<std::string> queued_here(const char* directory) {
  std::vector<std::string> entries;
  std::vector<std::string> names;
  if (!platform::list_directory(directory, entries)) return names;
  for (std::string& entry : entries) {
    if (is_queued_name(entry)) names.push_back(std::move(entry));
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Records a flush that died had claimed go back into the queue, where
// they keep their place: their names are their order.
void put_back(const std::vector<std::string>& names, const std::string& neighbour) {
  for (const std::string& name : names) {
    const std::string from = in_sending(name);
    if (platform::move_entry(from.c_str(), name.c_str()) == platform::create_result::failed) {
      log_warning(about(neighbour, from + " cannot be put back into the queue"));
    }
  }
}

// A record file left in tmp/ whose writer holds no lock on it any more
// is a dead run's: it was never queued, and the MTA still has its
// message. Called with the queue lock held, so no writer is between
// making its file and locking it.
void clear_dead_record_files() {
  std::vector<std::string> names;
  if (!platform::list_directory(tmp_directory, names)) return;
  for (const std::string& name : names) {
    const std::string path = std::string(tmp_directory) + "/" + name;
    platform::handle file;
    if (!platform::open_for_reading(path.c_str(), true, file)) continue;
    if (platform::lock_file(file, 0) == platform::lock_result::locked) {
      platform::delete_file(path.c_str());
    }
  }
}

// Buffered appends to the batch file.
class batch_writer {
 public:
  explicit batch_writer(const platform::handle& file)
      : file_(file), buffer_(std::make_unique<char[]>(piece_size)) {}
  bool append(const char* data, std::size_t size) {
    while (size > 0) {
      const std::size_t n = std::min(size, piece_size - used_);
      std::memcpy(buffer_.get() + used_, data, n);
      used_ += n;
      data += n;
      size -= n;
      if (used_ == piece_size && !flush()) return false;
    }
    return true;
  }
  bool flush() {
    const bool whole = platform::write_all(file_, buffer_.get(), used_) == used_;
    used_ = 0;
    return whole;
  }

 private:
  const platform::handle& file_;
  std::unique_ptr<char[]> buffer_;
  std::size_t used_ = 0;
};

enum class copied { whole, not_a_record, failed };

// Appends the claimed record to the batch once it is seen to be one
// whole record: a sound header line whose length is the rest of the
// file. Nothing of a file that is not goes in.
copied copy_record(const claimed_record& record, char* piece, batch_writer& batch) {
  platform::handle file;
  const std::string path = in_sending(record.name);
  if (!platform::open_for_reading(path.c_str(), true, file)) return copied::failed;
  std::size_t have = 0;
  const char* lf = nullptr;
  while (lf == nullptr && have < max_header_line) {
    const long got = platform::read_file(file, piece + have, piece_size - have);
    if (got < 0) return copied::failed;
    if (got == 0) break;
    have += static_cast<std::size_t>(got);
    lf = static_cast<const char*>(std::memchr(piece, '\n', std::min(have, max_header_line)));
  }
  std::string_view line;
  header_fields fields;
  mailer_argv argv;
  std::string why;
  const std::string_view read(piece, std::min(have, max_header_line));
  if (!judge_as_receiver(read, line, fields, argv, why) ||
      record.size != line.size() + 1 + fields.length) {
    return copied::not_a_record;
  }
  std::uint64_t total = have;
  if (!batch.append(piece, have)) return copied::failed;
  for (;;) {
    const long got = platform::read_file(file, piece, piece_size);
    if (got < 0) return copied::failed;
    if (got == 0) break;
    total += static_cast<std::uint64_t>(got);
    if (total > record.size || !batch.append(piece, static_cast<std::size_t>(got))) {
      return copied::failed;
    }
  }
  return total == record.size ? copied::whole : copied::failed;
}

struct neighbour_flush {
  std::string neighbour;
  std::string uux_path;
  std::vector<std::string> uux_words;
  std::size_t records_sent = 0;
  std::size_t batches_sent = 0;
  std::uint64_t bytes_sent = 0;
};

// Hands one batch of claimed records to uux. True when uux took it (the
// records are then removed); false, with the records back in the queue,
// otherwise.
bool send_batch(neighbour_flush& flush, std::vector<claimed_record>& batch, char* piece) {
  auto back_to_queue = [&](const std::string& why) {
    std::vector<std::string> names;
    names.reserve(batch.size());
    for (const claimed_record& record : batch) names.push_back(record.name);
    put_back(names, flush.neighbour);
    const std::string text = flush.neighbour + ": " + why + "; its " +
                             std::to_string(batch.size()) +
                             (batch.size() == 1 ? " record is" : " records are") +
                             " back in the queue for the next flush";
    log_warning(text);
    complain(0, text);
    return false;
  };
  platform::handle file;
  if (!platform::create_unnamed_file(".", file)) return back_to_queue("no file for the batch");
  batch_writer writer(file);
  std::uint64_t bytes = 0;
  for (std::size_t i = 0; i < batch.size();) {
    switch (copy_record(batch[i], piece, writer)) {
      case copied::whole:
        bytes += batch[i].size;
        ++i;
        break;
      case copied::not_a_record: {
        // Kept aside, never sent and never lost: something other than a
        // queueing wrote it.
        const std::string aside = "bad." + batch[i].name;
        platform::move_entry(in_sending(batch[i].name).c_str(), aside.c_str());
        log_warning(flush.neighbour + ": " + batch[i].name +
                    " is not one whole record; kept aside as " + aside);
        batch.erase(batch.begin() + static_cast<std::ptrdiff_t>(i));
        break;
      }
      case copied::failed:
        return back_to_queue("reading " + batch[i].name + " or writing the batch failed");
    }
  }
  if (batch.empty()) return true;
  if (!writer.flush() || !platform::seek_file(file, 0)) {
    return back_to_queue("writing the batch failed (is the disk full?)");
  }

  std::vector<const char*> argv;
  for (const std::string& word : flush.uux_words) argv.push_back(word.c_str());
  argv.push_back(nullptr);
  platform::child_process uux =
      platform::start_program(flush.uux_path.c_str(), argv.data(), std::move(file));
  if (!uux.valid()) return back_to_queue(check::escaped(flush.uux_path) + " cannot be started");
  // Its input is whole already: an end request that comes now leaves uux
  // to queue the batch, and the records to be sent again.
  platform::mark_input_complete(uux);
  platform::child_end end;
  if (platform::wait_for_any_child(std::span<platform::child_process>(&uux, 1), end) < 0) {
    return back_to_queue("how uux ended cannot be learnt");
  }
  if (end.how != platform::child_end::kind::exited || end.code != 0) {
    return back_to_queue(end.how == platform::child_end::kind::exited
                             ? "uux ended with status " + std::to_string(end.code)
                             : "uux was ended by signal " + std::to_string(end.code));
  }
  for (const claimed_record& record : batch) {
    const std::string path = in_sending(record.name);
    if (!platform::delete_file(path.c_str())) {
      log_warning(flush.neighbour + ": " + path +
                  " was sent but cannot be removed; the next flush sends it again");
    }
  }
  flush.records_sent += batch.size();
  flush.batches_sent += 1;
  flush.bytes_sent += bytes;
  return true;
}

// Every record queued for the neighbour we stand in, batch by batch,
// until the queue is found empty. False when a batch could not be sent.
bool flush_here(neighbour_flush& flush, std::size_t max_size) {
  auto piece = std::make_unique<char[]>(piece_size);
  for (;;) {
    const std::vector<std::string> names = queued_here(".");
    if (names.empty()) return true;
    for (std::size_t i = 0; i < names.size();) {
      std::vector<claimed_record> batch;
      std::uint64_t total = 0;
      for (; i < names.size(); ++i) {
        platform::entry_facts facts;
        if (!platform::look_up_entry(names[i].c_str(), facts) ||
            facts.kind != platform::entry_kind::regular_file) {
          continue;
        }
        if (!batch.empty() && total + facts.size > max_size) break;
        // The claim: once moved, no other flush can take it.
        if (platform::move_entry(names[i].c_str(), in_sending(names[i]).c_str()) !=
            platform::create_result::created) {
          continue;
        }
        batch.push_back({names[i], facts.size});
        total += facts.size;
      }
      if (!batch.empty() && !send_batch(flush, batch, piece.get())) return false;
    }
  }
}

}  // namespace

std::vector<std::string> uux_arguments(const std::string& uux, const std::string& neighbour,
                                       const std::string& grade) {
  std::vector<std::string> words = {uux, "-r", "-p"};
  if (!grade.empty()) {
    words.emplace_back("-g");
    words.push_back(grade);
  }
  words.push_back(neighbour + "!dovrin");
  return words;
}

int flush_queues(const char* defaults_file, const flush_options& options) {
  std::string out;
  std::string why;
  for (const std::string& neighbour : options.neighbours) {
    if (const char* fault = system_name_fault(neighbour)) return complain(status_usage, fault);
  }
  if (!enter_outgoing(defaults_file, out, why)) return complain(status_try_again_later, why);
  std::vector<std::string> neighbours = options.neighbours;
  if (neighbours.empty() && !queued_neighbours(out, neighbours, why)) {
    return complain(status_try_again_later, why);
  }

  // Found once: every batch goes to the same program.
  const std::string uux_name = options.uux.empty() ? "uux" : options.uux;
  // Named from where we were started: the flush works inside the queues.
  std::string uux_path;
  switch (locate_named_program(uux_name, uux_path)) {
    case named_program::found:
      break;
    case named_program::no_full_name:
      return complain(status_try_again_later, "no full name for " + check::escaped(uux_name));
    case named_program::not_found:
      return neighbours.empty() ? status_done
                                : complain(status_try_again_later,
                                           "no " + check::escaped(uux_name) + " along PATH");
  }

  int status = status_done;
  for (const std::string& neighbour : neighbours) {
    if (!enter_neighbour(out, neighbour, false, why)) {
      status = complain(status_try_again_later, why);
      continue;
    }
    platform::handle flush_lock;
    bool busy = false;
    if (!take_lock(flush_lock_name, 0, flush_lock, busy, why)) {
      if (busy) {
        // That flush goes on until the queue is empty, records queued
        // after its start included.
        complain(0,
                 about(neighbour, "another flush is at work on its queue; it is left to that one"));
      } else {
        status = complain(status_try_again_later, about(neighbour, why));
      }
      continue;
    }
    put_back(queued_here(sending_directory), neighbour);
    {
      platform::handle queue_lock;
      if (take_lock(queue_lock_name, queue_lock_wait_milliseconds, queue_lock, busy, why)) {
        clear_dead_record_files();
      }
    }
    neighbour_flush flush;
    flush.neighbour = neighbour;
    flush.uux_path = uux_path;
    flush.uux_words = uux_arguments(uux_name, neighbour, options.grade);
    const bool all_sent = flush_here(flush, options.max_size);
    if (flush.records_sent > 0) {
      log_info(neighbour + ": " + std::to_string(flush.records_sent) + " records (" +
               std::to_string(flush.bytes_sent) + " bytes) in " +
               std::to_string(flush.batches_sent) + " batches handed to uux");
    }
    if (!all_sent) status = status_try_again_later;
  }
  return status;
}

}  // namespace dovrin::batch
