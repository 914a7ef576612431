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

void header_error(input_stream& in, const char* message, std::string_view header_line) {
  char reason[reason_text_size];
  form_header_reason(message, reason);
  save_broken_batch(in, reason, header_line, nullptr, 0);
}

void save_broken_batch(input_stream& in, const char* reason, std::string_view header_line,
                       const char* data, std::size_t count) {
  bool write_error = false;
  // Where a step fails, the file lands one step short, in the directory
  // reached so far. A directory that someone else could write to counts as
  // a step that failed: they could rename our file away and plant another
  // under its name, which postmaster would then feed to the mailer.
  platform::enter_trusted_directory(base_directory());
  // Errors is no safer than the directory it is in: whoever can write
  // there could rename our Errors away and put their own in its place.
  if (platform::current_directory_trusted()) {
    // A new Errors must survive a crash along with the file in it.
    if (platform::make_private_directory(saved_directory_name) &&
        !platform::sync_current_directory()) {
      write_error = true;
    }
    platform::enter_private_directory(saved_directory_name);
  }
  if (!platform::current_directory_trusted()) {
    cannot_save(reason, "the directory it would go in is writable by others");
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
  std::size_t written = 0;  // what the file should hold so far
  {
    // A fixed buffer: this runs after "Out of memory" too.
    static char head[sizeof "Error: \n\n" + reason_text_size + max_header_line];
    std::size_t used = 0;
    auto put = [&](std::string_view text) {
      text = text.substr(0, sizeof head - used);
      std::memcpy(head + used, text.data(), text.size());
      used += text.size();
    };
    put(saved_reason_prefix);
    put(reason);
    put("\n");
    put(header_line);
    put("\n");
    written = used;
    if (!write_whole(file, head, used)) write_error = true;
  }
  if (count > 0 && !write_whole(file, data, count)) write_error = true;
  written += count;

  // The first piece of the rest fills up to a multiple of the copy size,
  // so every later write starts on a block boundary of the file: a file
  // system writes misaligned pieces noticeably slower.
  static char copy[copy_buffer_size];
  for (std::size_t want = copy_buffer_size - written % copy_buffer_size;; want = copy_buffer_size) {
    std::size_t got = read_bytes(in, copy, want);
    if (got == 0) break;
    if (!write_whole(file, copy, got)) write_error = true;
  }

  // The caller deletes its own copy once told the batch is kept.
  if (!platform::sync_file(file)) write_error = true;
  file.reset();
  platform::keep_saved_file();
  // A failed read means the rest is not all here, whatever was written.
  notify_postmaster(reason, name, write_error, in.failed);
}

}  // namespace dovrin
