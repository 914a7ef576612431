/*
 * Prints each neighbour's queued records and a total, working by path names without entering a
 * directory or taking a lock. `list_queues` gathers the records from a neighbour's directory and
 * its sending directory, sorts them together and only then prints them. `read_record` reads the
 * start of one file into a buffer shared by all records and has `summarise_message` pick out the
 * sender and subject. A queue that cannot be read changes the final status but does not stop the
 * listing.
 */
#include "batch/list_queue.h"

#include <algorithm>
#include <memory>

#include "batch/complaint.h"
#include "batch/header_lines.h"
#include "batch/names.h"
#include "batch/queue_place.h"
#include "check/message_head.h"
#include "check/spool.h"
#include "check/text_out.h"
#include "intake/header_line.h"
#include "platform/files.h"
#include "report/exit_statuses.h"

namespace dovrin::batch {

namespace {

// Enough for the header line and a message's head.
constexpr std::size_t look_size = std::size_t{64} * 1024;

// Strips blanks and tabs only. The result is a view into the caller's text, and text of nothing
// but blanks gives an empty view.
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

struct listed {
  std::string name;
  bool sending = false;
  platform::entry_facts facts;
  bool readable = false;
  // The message length its header line states, not the file's size; it means something only when
  // `readable` is set.
  std::size_t length = 0;
  std::string addresses;
  message_summary summary;
};

// Fills in what only the file's content can tell. When the file cannot be opened or its header
// line is refused, `readable` stays false, and the record is still listed but without these
// details.
void read_record(const std::string& path, listed& record, char* piece) {
  platform::handle file;
  if (!platform::open_for_reading(path.c_str(), true, file)) return;
  std::size_t have = 0;
  // A read may give less than was asked, so this goes on until the buffer is full, the file ends
  // or a read fails; whatever arrived by then is judged.
  while (have < look_size) {
    const long got = platform::read_file(file, piece + have, look_size - have);
    if (got <= 0) break;
    have += static_cast<std::size_t>(got);
  }
  std::string_view line;
  header_fields fields;
  mailer_argv argv;
  std::string why;
  if (!judge_as_receiver(std::string_view(piece, std::min(have, max_header_line)), line, fields,
                         argv, why)) {
    return;
  }
  record.readable = true;
  record.length = fields.length;
  // Copied into a string of its own, since `trimmed` gives only a view and the buffer is
  // overwritten by the next record.
  record.addresses = std::string(trimmed(fields.addresses));
  record.summary = summarise_message(std::string_view(piece, have).substr(line.size() + 1));
}

}  // namespace

message_summary summarise_message(std::string_view start) {
  // The header up to its empty line; where the look ended first, up to
  // its last whole line, so that a field cut by the look shows nothing
  // rather than a part of itself.
  const std::size_t blank_line = start.find("\n\n");
  // The `+ 1` keeps the last line's own line feed: in "From: a\n\nhi" the blank line is found at 7
  // and the head is the first 8 bytes. Without any line feed, npos + 1 wraps to 0 and the head is
  // empty.
  std::string_view head = start.substr(
      0, blank_line == std::string_view::npos ? start.rfind('\n') + 1 : blank_line + 1);
  // A message that starts with an empty line has no header; without this, body text up to the next
  // empty line would be searched for fields.
  if (!head.empty() && head[0] == '\n') head = {};
  message_summary summary;
  // The envelope's sender stands in for a From: that is missing or empty.
  if (!check::header_field(head, "from", summary.from) || summary.from.empty()) {
    check::envelope_sender(head, summary.from);
  }
  check::header_field(head, "subject", summary.subject);
  return summary;
}

int list_queues(const char* defaults_file, const std::vector<std::string>& wanted) {
  std::string out;
  std::string why;
  // Every name is judged before one is used in a path, since a name such as ".." would lead out of
  // the queue directory. One bad name ends the run before anything is listed.
  for (const std::string& neighbour : wanted) {
    if (const char* fault = system_name_fault(neighbour)) return complain(status_usage, fault);
  }
  // Read where it lies, never entered: listing changes nothing, so the
  // administrator may list a queue that is not his.
  std::string spool;
  if (!check::find_spool(defaults_file, spool, why)) return complain(status_try_again_later, why);
  if (!platform::full_path(spool, "out", out)) {
    return complain(status_try_again_later, "the queue directory cannot be named");
  }
  std::vector<std::string> neighbours = wanted;
  if (neighbours.empty() && !queued_neighbours(out, neighbours, why)) {
    return complain(status_try_again_later, why);
  }
  auto piece = std::make_unique<char[]>(look_size);
  check::text_out text(check::stream::output);
  int status = status_done;
  for (const std::string& neighbour : neighbours) {
    std::string directory = out;
    directory.append("/").append(neighbour);
    std::vector<listed> records;
    for (const bool sending : {true, false}) {
      const std::string where = sending ? directory + "/" + sending_directory : directory;
      std::vector<std::string> names;
      if (!platform::list_directory(where.c_str(), names)) {
        // A neighbour asked for with nothing queued yet has no queue.
        if (!sending) {
          // Silent only when the neighbour's directory is known to be missing; a look-up that
          // fails is reported too. The total line is printed in either case.
          platform::entry_facts facts;
          if (!platform::look_up_entry(directory.c_str(), facts) ||
              facts.kind != platform::entry_kind::missing) {
            status = complain(status_try_again_later,
                              "the queue " + check::escaped(where) + " cannot be read");
          }
        }
        continue;
      }
      for (const std::string& name : names) {
        // Passes over the lock files and the tmp and sending directories, which lie beside the
        // records.
        if (!is_queued_name(name)) continue;
        listed record;
        record.name = name;
        record.sending = sending;
        std::string path = where;
        path.append("/").append(name);
        // A flush may move or remove a record after the directory was read, so an entry that is
        // gone by now is left out without complaint.
        if (!platform::look_up_entry(path.c_str(), record.facts) ||
            record.facts.kind != platform::entry_kind::regular_file) {
          continue;
        }
        read_record(path, record, piece.get());
        records.push_back(std::move(record));
      }
    }
    // The numbers are padded to twenty digits, so comparing the names as text puts 9 before 10 and
    // merges both directories into queue order.
    std::sort(records.begin(), records.end(),
              [](const listed& a, const listed& b) { return a.name < b.name; });
    std::uint64_t bytes = 0;
    for (const listed& record : records) {
      text.put(neighbour).put("  ").put(record.name).put("  ");
      text.put(check::date_text(record.facts.modified)).put("  ");
      if (record.readable) {
        text.put_number(record.length).put(" bytes");
        // Unreadable records count as records but add no bytes: lengths 500 and 700 beside one
        // unreadable record give "3 records, 1200 bytes".
        bytes += record.length;
      } else {
        text.put("not a readable record");
      }
      if (record.sending) text.put("  (being sent)");
      text.end_line();
      if (!record.readable) continue;
      text.put("  To: ").put_escaped(record.addresses).end_line();
      text.put("  From: ").put_escaped(record.summary.from).end_line();
      text.put("  Subject: ").put_escaped(record.summary.subject).end_line();
    }
    text.put(neighbour).put(": ").put_number(records.size());
    text.put(records.size() == 1 ? " record, " : " records, ").put_number(bytes);
    text.put(" bytes").end_line();
  }
  // Flushed before asking, so that a failure to write the last of the text is noticed too.
  text.flush();
  if (text.failed()) status = complain(status_try_again_later, "writing the list failed");
  return status;
}

}  // namespace dovrin::batch
