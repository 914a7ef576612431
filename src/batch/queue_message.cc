#include "batch/queue_message.h"

#include <chrono>
#include <cstdio>
#include <memory>

#include "batch/complaint.h"
#include "batch/header_lines.h"
#include "batch/names.h"
#include "batch/queue_place.h"
#include "check/text_out.h"
#include "intake/body_sum.h"
#include "intake/header_line.h"
#include "intake/input_stream.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/queue_files.h"
#include "platform/streams.h"
#include "report/exit_statuses.h"

namespace dovrin::batch {

namespace {

constexpr std::size_t piece_size = std::size_t{64} * 1024;

// One record being written: its file below tmp/, locked by us until it
// is queued, so a flush's clean-up knows it is not a dead run's.
struct record_file {
  std::string temporary;
  platform::handle file;
  std::string header;
};

// Every record file of the message; those not queued are removed when it
// goes, whatever made the run stop.
class message_files {
 public:
  message_files() = default;
  message_files(const message_files&) = delete;
  message_files& operator=(const message_files&) = delete;
  ~message_files() {
    for (record_file& record : records) {
      if (record.temporary.empty()) continue;
      record.file.reset();
      platform::delete_file(record.temporary.c_str());
    }
  }
  std::vector<record_file> records;
};

std::uint64_t clock_number() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  return ns > 0 ? static_cast<std::uint64_t>(ns) : 0;
}

// The last number the queue gave, as the lock file holds it; 0 when it
// holds none yet.
std::uint64_t last_number(const platform::handle& lock) {
  char text[32] = {};
  const long got = platform::read_at(lock, 0, text, sizeof text - 1);
  std::uint64_t n = 0;
  for (long i = 0; i < got && text[i] >= '0' && text[i] <= '9'; ++i) {
    n = n * 10 + static_cast<std::uint64_t>(text[i] - '0');
  }
  return n;
}

// Makes the record files, each under a name of its own and locked, while
// the queue lock keeps a flush's clean-up of tmp/ away.
bool make_record_files(std::size_t count, message_files& files, std::string& why) {
  platform::handle lock;
  bool busy = false;
  if (!take_lock(queue_lock_name, queue_lock_wait_milliseconds, lock, busy, why)) return false;
  const long pid = platform::process_id();
  for (std::size_t i = 0; i < count; ++i) {
    record_file record;
    for (unsigned attempt = 0;; ++attempt) {
      char name[96];
      std::snprintf(name, sizeof name, "%s/%ld.%zu.%u", tmp_directory, pid, i, attempt);
      const platform::create_result made = platform::create_work_file(name, record.file);
      if (made == platform::create_result::created) {
        record.temporary = name;
        break;
      }
      if (made == platform::create_result::failed || attempt == 100) {
        why = std::string("a record file cannot be made in ") + tmp_directory;
        return false;
      }
    }
    if (platform::lock_file(record.file, 0) != platform::lock_result::locked) {
      files.records.push_back(std::move(record));
      why = "a record file cannot be locked";
      return false;
    }
    files.records.push_back(std::move(record));
  }
  return true;
}

struct streamed {
  std::size_t length = 0;
  body_sum sum;
};

// Reads the message from standard input into the first record's file,
// after room for its header line. A message that can never be carried
// is read to its end all the same, so the MTA learns of it from our
// status and not from a pipe that stopped taking bytes.
int stream_message(const record_file& first, streamed& message) {
  auto piece = std::make_unique<char[]>(piece_size);
  bool has_end_byte = false;
  bool too_long = false;
  bool write_failed = false;
  for (;;) {
    const long got = platform::read_standard_input(piece.get(), piece_size);
    if (got < 0) return complain(status_try_again_later, "reading the message failed");
    if (got == 0) break;
    if (has_end_byte || too_long || write_failed) continue;
    char* data = piece.get();
    // Translated as the receiver translates its input: what it counts is
    // what is written, and a byte at which it would stop reading can never
    // be carried.
    const std::size_t kept = translate_input(data, static_cast<std::size_t>(got), has_end_byte);
    if (has_end_byte) continue;
    if (message.length + kept > longest_message) {
      too_long = true;
      continue;
    }
    add_to_body_sum(message.sum, data, kept);
    if (platform::write_all(first.file, data, kept) != kept) write_failed = true;
    message.length += kept;
  }
  if (has_end_byte) {
    return complain(status_data_error,
                    "the message holds a byte 26 (Ctrl-Z), at which the receiving end would stop "
                    "reading: it cannot be carried in a batch");
  }
  if (too_long) {
    return complain(status_data_error,
                    "the message is longer than " + std::to_string(longest_message) +
                        " bytes (carriage returns not counted), the most a batch record can "
                        "carry");
  }
  if (write_failed) {
    return complain(status_try_again_later, "writing the record failed (is the disk full?)");
  }
  return status_done;
}

// The first record's message, copied after another record's header line.
bool copy_message(const record_file& from, std::size_t from_offset, std::size_t length,
                  const record_file& to) {
  auto piece = std::make_unique<char[]>(piece_size);
  std::size_t done = 0;
  while (done < length) {
    const std::size_t want = std::min(piece_size, length - done);
    const long got = platform::read_at(from.file, from_offset + done, piece.get(), want);
    if (got <= 0) return false;
    const std::size_t n = static_cast<std::size_t>(got);
    if (platform::write_all(to.file, piece.get(), n) != n) return false;
    done += n;
  }
  return true;
}

// Moves each record to its queued name, in order, under the queue lock,
// and flushes the queue directory: from then on they are queued. The
// number is the clock's, in nanoseconds, and always past the last one
// given, so the names keep the order of queueing even when the clock is
// set back.
bool queue_records(message_files& files, std::string& why) {
  platform::handle lock;
  bool busy = false;
  if (!take_lock(queue_lock_name, queue_lock_wait_milliseconds, lock, busy, why)) return false;
  std::uint64_t number = std::max(clock_number(), last_number(lock) + 1);
  for (record_file& record : files.records) {
    for (;;) {
      const std::string name = queued_name(number);
      const platform::create_result moved =
          platform::move_entry(record.temporary.c_str(), name.c_str());
      if (moved == platform::create_result::created) break;
      if (moved == platform::create_result::failed) {
        why = "a record cannot be moved into the queue";
        return false;
      }
      ++number;  // taken already: a lock file that lost its number
    }
    record.temporary.clear();
    ++number;
  }
  char text[24];
  const int size =
      std::snprintf(text, sizeof text, "%020llu\n", static_cast<unsigned long long>(number - 1));
  platform::write_at(lock, 0, text, static_cast<std::size_t>(size));
  if (!platform::sync_current_directory()) {
    why = "the queue directory cannot be flushed";
    return false;
  }
  return true;
}

}  // namespace

int queue_message(const char* defaults_file, std::string_view neighbour,
                  const std::vector<std::string>& addresses) {
  if (const char* fault = system_name_fault(neighbour)) return complain(status_data_error, fault);
  if (addresses.empty()) return complain(status_usage, "no address given");
  for (const std::string& address : addresses) {
    if (const char* fault = address_fault(address)) {
      return complain(status_data_error,
                      std::string(fault) + ": \"" + check::escaped(address) + "\"");
    }
  }
  std::vector<address_group> groups;
  std::string why;
  if (!group_addresses(addresses, groups, why)) return complain(status_data_error, why);
  // Judged once before anything is read, with the widest fields a header
  // line can have, and again with the real ones before each is written.
  for (const address_group& group : groups) {
    if (!receiver_reads_as_formed(form_header_line(longest_message, 0xffff, group), longest_message,
                                  0xffff, group, why)) {
      return complain(status_data_error,
                      "the receiving end would not read the header line: " + why);
    }
  }

  std::string out;
  if (!enter_outgoing(defaults_file, out, why) || !enter_neighbour(out, neighbour, true, why)) {
    return complain(status_try_again_later, why);
  }
  message_files files;
  if (!make_record_files(groups.size(), files, why)) return complain(status_try_again_later, why);

  // Room for the first header line, whose fields are known only at the end.
  record_file& first = files.records[0];
  first.header = form_header_line(0, 0, groups[0]);
  if (platform::write_all(first.file, first.header.data(), first.header.size()) !=
      first.header.size()) {
    return complain(status_try_again_later, "writing the record failed (is the disk full?)");
  }
  streamed message;
  if (const int status = stream_message(first, message); status != status_done) return status;

  const std::size_t first_body = first.header.size();
  for (std::size_t i = 0; i < files.records.size(); ++i) {
    record_file& record = files.records[i];
    record.header = form_header_line(message.length, message.sum.value, groups[i]);
    if (!receiver_reads_as_formed(record.header, message.length, message.sum.value, groups[i],
                                  why)) {
      return complain(status_data_error,
                      "the receiving end would not read the header line: " + why);
    }
    const bool written =
        i == 0 ? platform::write_at(record.file, 0, record.header.data(), record.header.size())
               : platform::write_all(record.file, record.header.data(), record.header.size()) ==
                         record.header.size() &&
                     copy_message(first, first_body, message.length, record);
    if (!written || !platform::sync_file(record.file)) {
      return complain(status_try_again_later,
                      "writing or flushing the record failed (is the disk full?)");
    }
  }
  if (!queue_records(files, why)) return complain(status_try_again_later, why);
  return status_done;
}

}  // namespace dovrin::batch
