#include "recovery/broken_batch.h"

#include <cstring>

#include "intake/header_line.h"
#include "intake/record_faults.h"
#include "platform/files.h"
#include "platform/process.h"
#include "recovery/postmaster_notice.h"
#include "report/report.h"

namespace dovrin {

namespace {

constexpr char candidate_characters[] = "0abcdefghijklmnopqrstuvwxyz";
constexpr char base32_digits[] = "0123456789abcdefghijklmnopqrstuv";
static_assert(sizeof candidate_characters - 1 == name_candidates,
              "one candidate name for each candidate character");

// Each piece of the rest after the first is read straight into the copy
// buffer, past the input stream's own buffer, only because it is as large
// as a direct read: the rest is then copied once, not twice.
static_assert(copy_buffer_size == input_stream::direct_read_size,
              "the copy buffer must take the input stream's direct reads");

// Writes and reports whether everything went in; the caller keeps going
// after a failure, so as much of the batch as possible is kept.
bool write_whole(const platform::handle& file, const char* data, std::size_t size) {
  return platform::write_all(file, data, size) == size;
}

[[noreturn]] void cannot_save(const char* reason, const char* why) {
  say("Can't save broken batch!\n");
  log_failed_run(reason, nullptr, why, status_not_saved_whole_or_not_reported);
  platform::end_process(status_not_saved_whole_or_not_reported);
}

}  // namespace

const char* base_directory() {
  for (const char* name : {"DOVRIN", "TMP", "TEMP"}) {
    if (const char* value = platform::environment_value(name)) return value;
  }
  return "/";
}

void form_candidate_name(long process_id, std::size_t index, char (&name)[saved_name_size]) {
  unsigned long id = static_cast<unsigned long>(process_id);
  name[0] = 'E';
  name[1] = 'r';
  name[2] = candidate_characters[index];
  name[3] = base32_digits[id & 31];
  name[4] = '.';
  name[5] = base32_digits[(id >> 5) & 31];
  name[6] = base32_digits[(id >> 10) & 31];
  name[7] = base32_digits[(id >> 15) & 31];
  name[8] = '\0';
}

namespace {

// The record in hand, when it is the one that failed.
struct failed_part {
  std::string_view header_line;
  const char* data;
  std::size_t count;
};

// Writes the file's pieces in order, header lines gathered with what comes
// before them into one write, and counts what the file should hold.
class file_writer {
 public:
  file_writer(const platform::handle& file, bool& write_error)
      : file_(file), write_error_(write_error) {}
  void text(std::string_view part) {
    // A fixed buffer: this runs after "Out of memory" too. It takes the
    // first line and a header line, the most that comes between bodies.
    part = part.substr(0, sizeof head_ - used_);
    std::memcpy(head_ + used_, part.data(), part.size());
    used_ += part.size();
  }
  void bytes(const char* data, std::size_t count) {
    flush();
    if (count > 0 && !write_whole(file_, data, count)) write_error_ = true;
    written_ += count;
  }
  void flush() {
    if (used_ > 0 && !write_whole(file_, head_, used_)) write_error_ = true;
    written_ += used_;
    used_ = 0;
  }
  std::uint64_t written() const { return written_; }

 private:
  const platform::handle& file_;
  bool& write_error_;
  static char head_[sizeof "Error: \n\n" + reason_text_size + max_header_line];
  std::size_t used_ = 0;
  std::uint64_t written_ = 0;
};

char file_writer::head_[sizeof "Error: \n\n" + reason_text_size + max_header_line];

[[noreturn]] void save(input_stream& in, pending_children& pending, const char* reason,
                       const failed_part* part) {
  // A record still held may yet turn out not handed over, and then it
  // belongs in the file, before the failed one; nothing more is delivered.
  settle_outstanding(pending);
  std::size_t first = 0;
  std::uint64_t offset = 0;
  first_not_handed_over(pending, first, offset);
  tally().records_before_failure = first - 1;
  // The file's first record is its reason's.
  if (pending.failed_count > 0) reason = cannot_send_reason;

  bool write_error = false;
  // Where a step fails, the file lands one step short, in the directory
  // reached so far. A directory that someone else could write to counts as
  // a step that failed: they could rename our file away and plant another
  // under its name, which postmaster would then feed to the mailer.
  platform::enter_trusted_directory(base_directory());
  // Errors is no safer than the directory it is in: whoever can write
  // there could rename our Errors away and put their own in its place.
  if (platform::current_directory_trust() == platform::trust::trusted) {
    // A new Errors must survive a crash along with the file in it.
    if (platform::make_private_directory(saved_directory_name) &&
        !platform::sync_current_directory()) {
      write_error = true;
    }
    platform::enter_private_directory(saved_directory_name);
  }
  switch (platform::current_directory_trust()) {
    case platform::trust::trusted:
      break;
    case platform::trust::not_trusted:
      cannot_save(reason, "the directory it would go in is writable by others");
    case platform::trust::cannot_tell:
      cannot_save(reason,
                  "the directory it would go in could not be judged: no descriptor or memory left");
  }

  // A name may appear between the test and the creation; creation refuses
  // it then, and the next candidate is tried.
  char name[saved_name_size];
  platform::handle file;
  const long id = platform::process_id();
  for (std::size_t i = 0; i < name_candidates && !file.valid(); ++i) {
    form_candidate_name(id, i, name);
    if (platform::entry_exists(name)) continue;
    if (platform::create_private_file(name, file) == platform::create_result::failed) break;
  }
  if (!file.valid()) cannot_save(reason, "no new file could be created");

  if (!platform::sync_current_directory()) write_error = true;
  file_writer out(file, write_error);
  out.text(saved_reason_prefix);
  out.text(reason);
  out.text("\n");
  for (std::size_t i = 0; i < pending.failed_count; ++i) {
    const kept_record& record = pending.failed[i];
    out.text(record.header_line());
    out.text("\n");
    out.bytes(record.body(), record.body_size);
  }
  if (part != nullptr) {
    out.text(part->header_line);
    out.text("\n");
    out.bytes(part->data, part->count);
  }
  out.flush();

  // The first piece of the rest fills up to a multiple of the copy size,
  // so every later write starts on a block boundary of the file: a file
  // system writes misaligned pieces noticeably slower.
  static char copy[copy_buffer_size];
  for (std::size_t want = copy_buffer_size - out.written() % copy_buffer_size;;
       want = copy_buffer_size) {
    std::size_t got = read_bytes(in, copy, want);
    if (got == 0) break;
    if (!write_whole(file, copy, got)) write_error = true;
  }

  // The caller deletes its own copy once told the batch is kept.
  if (!platform::sync_file(file)) write_error = true;
  file.reset();
  // Kept first, described after: a request between the two would otherwise
  // remove the file while the log line it leaves says the rest is saved
  // there. In the other order such a request waits for the run's own end,
  // and a fault there names where the rest begins, which stays true.
  platform::keep_saved_file();
  describe_kept_file(name);
  // A failed read means the rest is not all here, whatever was written.
  notify_postmaster(reason, name, write_error, in.failed);
}

}  // namespace

void header_error(input_stream& in, pending_children& pending, const char* message,
                  std::string_view header_line) {
  char reason[reason_text_size];
  form_header_reason(message, reason);
  const failed_part part{header_line, nullptr, 0};
  save(in, pending, reason, &part);
}

void save_broken_batch(input_stream& in, pending_children& pending, const char* reason,
                       std::string_view header_line, const char* data, std::size_t count) {
  const failed_part part{header_line, data, count};
  save(in, pending, reason, &part);
}

void save_records_not_handed_over(input_stream& in, pending_children& pending) {
  save(in, pending, cannot_send_reason, nullptr);
}

}  // namespace dovrin
