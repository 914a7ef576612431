/*
 * Lists the batches saved in a directory, either the one given or the spool's own, as aligned text
 * or as one JSON object per line. The directory's entries are sorted by modification time first;
 * each file is then walked, and what is kept from that walk feeds both forms of output. Printing
 * waits until the files have been read, because the text columns take their widths from the whole
 * list. Unreadable files, faulty batches and failed output all show in the exit status.
 */
#include "check/list_mode.h"

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "check/batch_input.h"
#include "check/batch_walk.h"
#include "check/installed.h"
#include "check/message_head.h"
#include "check/spool.h"
#include "check/text_out.h"
#include "intake/header_line.h"
#include "platform/files.h"
#include "recovery/broken_batch.h"
#include "report/exit_statuses.h"

namespace dovrin::check {

namespace {

// What the list says of one saved batch.
struct listed_file {
  saved_entry entry;
  platform::entry_facts facts;
  // Set when the file would not open, and also when reading broke off; in the second case walked
  // still tells what was read before.
  bool unreadable = false;
  std::string why_unreadable;
  walk_result walked;
  // Its first record: its addresses when its fields could be read, else
  // its header line as it is; and its message's header.
  bool has_first = false;
  // Chooses between the two texts below: the header line when set, the addresses otherwise. It
  // means something only when has_first is set.
  bool first_line_damaged = false;
  std::string first_addresses;
  std::string first_header_line;
  message_head head;
};

// Oldest first, compared from the year down to the second. The name breaks ties, so files saved
// within the same second keep a fixed order.
bool older(const std::pair<saved_entry, platform::entry_facts>& a,
           const std::pair<saved_entry, platform::entry_facts>& b) {
  const platform::calendar_time& x = a.second.modified;
  const platform::calendar_time& y = b.second.modified;
  return std::tie(x.year, x.month, x.day, x.hour, x.minute, x.second, a.first.name) <
         std::tie(y.year, y.month, y.day, y.hour, y.minute, y.second, b.first.name);
}

std::vector<std::string> split_addresses_text(std::string_view text) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_address_separator(static_cast<unsigned char>(text[i]))) ++i;
    std::size_t start = i;
    while (i < text.size() && text[i] != '\0' &&
           !is_address_separator(static_cast<unsigned char>(text[i]))) {
      ++i;
    }
    if (i > start) words.emplace_back(text.substr(start, i - start));
    // A NUL ends the addresses: the word loop stops at it without stepping over it, and what
    // follows is not listed.
    if (i < text.size() && text[i] == '\0') break;
  }
  return words;
}

// Fills in record 1 by one of two ways: the hooks, when it checks good, or the walk's result, when
// it is the record at fault. The hooks refer to file and input's stream is read again after the
// walk, so both must outlive it.
void read_listed(listed_file& file) {
  batch_input input(file.entry.path.c_str(), true);
  if (!input.opened()) {
    file.unreadable = true;
    file.why_unreadable = refusal_text(input.refusal());
    return;
  }
  walk_hooks hooks;
  hooks.on_message_bytes = [&](std::size_t record, const char* data, std::size_t count) {
    if (record == 1) add_to_head(file.head, data, count);
  };
  hooks.on_good_record = [&](const record_facts& facts) {
    if (facts.number != 1) return;
    file.has_first = true;
    file.first_addresses.assign(facts.address_text);
    end_of_message(file.head);
  };
  file.walked = walk_batch(input.stream(), nullptr, hooks);
  const walk_result& r = file.walked;
  if (r.read_failed) {
    // No return here: the records that were good before the failure are still listed.
    file.unreadable = true;
    file.why_unreadable = "reading failed";
  }
  if (r.fault_record != 1) return;
  // Record 1 itself is at fault: what of it can be shown.
  file.has_first = true;
  if (r.stage == fault_stage::message || r.stage == fault_stage::addresses) {
    // The addresses follow the fixed fields. std::min keeps the position within the string, as
    // substr throws beyond its end; a shorter line gives no addresses.
    file.first_addresses = r.fault_line.substr(std::min(header_fields_size, r.fault_line.size()));
  } else {
    file.first_line_damaged = true;
    file.first_header_line = r.fault_line;
  }
  // With a message fault, on_message_bytes has had the bytes already. When the header line is at
  // fault, the walk did not get to the message, so its head is read from where the stream stands.
  if (r.stage != fault_stage::message) read_head_from(file.head, input.stream());
}

// A file of which no byte was read gives only the reason; one that broke off after three good
// records gives "3 records good, then reading failed".
std::string records_text(const listed_file& file) {
  if (file.unreadable && file.walked.bytes_read == 0) return file.why_unreadable;
  const walk_result& r = file.walked;
  const std::string records =
      std::to_string(r.good_records) + (r.good_records == 1 ? " record" : " records");
  if (r.read_failed) return records + " good, then reading failed";
  return records + (r.faulty() ? " good, then a fault" : " good, no fault");
}

std::string field_of(const listed_file& file, const char* name) {
  std::string value;
  if (header_field(file.head.text, name, value)) return value;
  // Only From has a second source, the envelope sender. An empty result stands for absent:
  // put_text leaves the field out and put_json writes null.
  if (std::string_view(name) == "From" && envelope_sender(file.head.text, value)) return value;
  return {};
}

// Both widths must be at least as large as this file's own, since the subtractions are unsigned.
// With name_width 12, a name of 9 characters is followed by 5 blanks.
void put_text(text_out& out, const listed_file& file, std::size_t name_width,
              std::size_t size_width) {
  const std::string name = escaped(file.entry.name);
  const std::string size = std::to_string(file.facts.size);
  out.put(name).put(std::string(name_width - name.size() + 2, ' '));
  out.put(date_text(file.facts.modified)).put("  ");
  out.put(std::string(size_width - size.size(), ' ')).put(size).put(" bytes  ");
  out.put(records_text(file));
  // Where nothing was read, nothing can be said about an Error: line, not even that there is none.
  if (!file.unreadable || file.walked.bytes_read > 0) {
    out.put("  ");
    if (file.walked.saved) {
      out.put(saved_reason_prefix).put_escaped(file.walked.saved_reason);
    } else {
      out.put("(no Error: line)");
    }
  }
  out.end_line();
  if (!file.has_first) return;
  if (file.first_line_damaged) {
    out.put("  header line: ").put_quoted(file.first_header_line).end_line();
  } else {
    out.put("  to:");
    for (const std::string& a : split_addresses_text(file.first_addresses)) {
      out.put(" ").put_escaped(a);
    }
    out.end_line();
  }
  for (const char* field : {"From", "Subject"}) {
    const std::string value = field_of(file, field);
    if (!value.empty()) out.put("  ").put(field).put(": ").put(displayable(value)).end_line();
  }
}

void put_json(text_out& out, const listed_file& file) {
  const walk_result& r = file.walked;
  out.put("{\"name\":").put(json_string(file.entry.name));
  out.put(",\"path\":").put(json_string(file.entry.path));
  out.put(",\"saved_at\":").put(json_string(date_text(file.facts.modified)));
  out.put(",\"size\":").put_number(file.facts.size);
  // False does not mean that the counts below are empty: when reading broke off midway, records
  // still holds the good ones before that.
  out.put(",\"readable\":").put(file.unreadable ? "false" : "true");
  if (file.unreadable) out.put(",\"why_unreadable\":").put(json_string(file.why_unreadable));
  out.put(",\"reason\":").put(r.saved ? json_string(r.saved_reason) : std::string("null"));
  out.put(",\"records\":").put_number(r.good_records);
  out.put(",\"fault\":");
  if (r.faulty()) {
    out.put("{\"record\":").put_number(r.fault_record);
    out.put(",\"offset\":").put_number(r.fault_offset);
    out.put(",\"reason\":").put(json_string(r.reason)).put("}");
  } else {
    out.put("null");
  }
  out.put(",\"first_record\":");
  if (!file.has_first) {
    // This brace closes the whole object, as first_record opened none of its own; the longer path
    // ends with two.
    out.put("null}");
    out.end_line();
    return;
  }
  out.put("{");
  if (file.first_line_damaged) {
    out.put("\"header_line\":").put(json_string(file.first_header_line));
  } else {
    out.put("\"addresses\":[");
    bool first = true;
    for (const std::string& a : split_addresses_text(file.first_addresses)) {
      out.put(first ? "" : ",").put(json_string(a));
      first = false;
    }
    out.put("]");
  }
  for (const char* field : {"From", "Subject"}) {
    const std::string value = field_of(file, field);
    out.put(field[0] == 'F' ? ",\"from\":" : ",\"subject\":");
    out.put(value.empty() ? std::string("null") : json_string(value));
  }
  out.put("}}");
  out.end_line();
}

}  // namespace

// On true, errors holds the directory's path, and none_yet says that it does not exist and there
// is nothing to list. On false, the caller prints complaint.
bool find_saved_batches(std::string& errors, bool& none_yet, std::string& complaint) {
  none_yet = false;
  std::string spool;
  if (!find_spool(installed::defaults_file, spool, complaint)) return false;
  if (!platform::full_path(spool, saved_directory_name, errors)) {
    complaint = "no name for the spool's " + std::string(saved_directory_name);
    return false;
  }
  // dovrin makes Errors at the first failure: none yet, nothing saved.
  // A spool that is not there is another matter.
  platform::entry_facts facts;
  // Only an entry known to be missing is looked into. A failed lookup or an entry of another kind
  // passes, and shows when the caller reads the directory.
  if (platform::look_up_entry(errors.c_str(), facts) &&
      facts.kind == platform::entry_kind::missing) {
    platform::entry_facts spool_facts;
    if (platform::look_up_entry(spool.c_str(), spool_facts) &&
        spool_facts.kind == platform::entry_kind::directory) {
      none_yet = true;
      return true;
    }
    complaint = "the spool " + escaped(spool) + " is not a directory";
    return false;
  }
  return true;
}

// False only when the directory cannot be listed, with entries left empty. Anything but a regular
// file is passed over, as is a name whose path or facts cannot be had.
bool saved_batches_in(const std::string& directory, std::vector<saved_entry>& entries) {
  entries.clear();
  std::vector<std::string> names;
  if (!platform::list_directory(directory.c_str(), names)) return false;
  // The facts are kept beside the entries only for the sort; callers get the entries alone.
  std::vector<std::pair<saved_entry, platform::entry_facts>> found;
  for (const std::string& name : names) {
    saved_entry entry{name, {}};
    platform::entry_facts facts;
    if (!platform::full_path(directory, name, entry.path)) continue;
    if (!platform::look_up_entry(entry.path.c_str(), facts) ||
        facts.kind != platform::entry_kind::regular_file) {
      continue;
    }
    found.emplace_back(std::move(entry), facts);
  }
  std::sort(found.begin(), found.end(), older);
  for (auto& [entry, facts] : found) entries.push_back(std::move(entry));
  return true;
}

// A null directory means the spool's own. When that does not exist yet, the status is good and
// nothing is printed, in JSON too.
int list_saved_batches(const char* directory, bool json) {
  text_out complaints(stream::error);
  std::string where;
  if (directory != nullptr) {
    where = directory;
  } else {
    bool none_yet = false;
    std::string complaint;
    if (!find_saved_batches(where, none_yet, complaint)) {
      complaints.put("dovrin-check: ").put(complaint).end_line();
      return status_trouble;
    }
    if (none_yet) return status_good;
  }
  std::vector<saved_entry> entries;
  if (!saved_batches_in(where, entries)) {
    complaints.put("dovrin-check: ").put_escaped(where).put(": cannot be read").end_line();
    return status_trouble;
  }

  // Each file is read once, and only its first record's header is kept.
  std::vector<listed_file> files;
  files.reserve(entries.size());
  for (saved_entry& entry : entries) {
    listed_file file;
    file.entry = std::move(entry);
    // The facts used for sorting were not handed on, so they are taken again. A file removed in
    // between can still look up, as missing; read_listed then finds that it does not open.
    if (!platform::look_up_entry(file.entry.path.c_str(), file.facts)) continue;
    read_listed(file);
    files.push_back(std::move(file));
  }
  std::size_t name_width = 0;
  std::size_t size_width = 0;
  for (const listed_file& file : files) {
    // Measured on the escaped name, the form put_text prints and pads; the raw name's size could
    // be smaller and make its subtraction wrap.
    name_width = std::max(name_width, escaped(file.entry.name).size());
    size_width = std::max(size_width, std::to_string(file.facts.size).size());
  }
  text_out out(stream::output);
  int status = status_good;
  for (const listed_file& file : files) {
    if (json) {
      put_json(out, file);
    } else {
      put_text(out, file, name_width, size_width);
    }
    if (file.unreadable) status = worse(status, status_trouble);
    if (file.walked.faulty()) status = worse(status, status_fault);
  }
  // Flushed before asking, so that a failure in writing the last buffered text counts as well. It
  // then replaces whatever status the files gave.
  out.flush();
  if (out.failed()) {
    complaints.put("dovrin-check: standard output: writing failed").end_line();
    status = status_trouble;
  }
  return status;
}

}  // namespace dovrin::check
