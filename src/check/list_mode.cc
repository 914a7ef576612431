#include "check/list_mode.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <tuple>
#include <vector>

#include "check/batch_input.h"
#include "check/batch_walk.h"
#include "check/installed.h"
#include "check/spool.h"
#include "check/text_out.h"
#include "platform/files.h"
#include "recovery/broken_batch.h"
#include "report/exit_statuses.h"

namespace dovrin::check {

namespace {

struct listed_file {
  std::string name;
  std::string path;
  platform::entry_facts facts;
  std::string how_it_checks;
  std::string first_line;
  bool faulty = false;
  bool unreadable = false;
};

std::string date_of(const platform::calendar_time& t) {
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour,
                t.minute, t.second);
  return text;
}

bool older(const listed_file& a, const listed_file& b) {
  const platform::calendar_time& x = a.facts.modified;
  const platform::calendar_time& y = b.facts.modified;
  return std::tie(x.year, x.month, x.day, x.hour, x.minute, x.second, a.name) <
         std::tie(y.year, y.month, y.day, y.hour, y.minute, y.second, b.name);
}

void check_listed(listed_file& file) {
  batch_input input(file.path.c_str(), true);
  if (!input.opened()) {
    file.unreadable = true;
    file.how_it_checks = "cannot be read";
    return;
  }
  const walk_result result = walk_batch(input.stream(), nullptr, walk_hooks{});
  const std::string records =
      std::to_string(result.good_records) + (result.good_records == 1 ? " record" : " records");
  if (result.read_failed) {
    file.unreadable = true;
    file.how_it_checks = records + " good, then reading failed";
  } else if (result.faulty()) {
    file.faulty = true;
    file.how_it_checks = records + " good, then a fault";
  } else {
    file.how_it_checks = records + " good, no fault";
  }
  file.first_line = result.saved ? std::string(saved_reason_prefix) + escaped(result.saved_reason)
                                 : std::string("(no Error: line)");
}

}  // namespace

int list_saved_batches(const char* directory) {
  text_out complaints(stream::error);
  std::string where;
  std::string spool;
  if (directory != nullptr) {
    where = directory;
  } else {
    std::string complaint;
    if (!find_spool(installed::defaults_file, spool, complaint)) {
      complaints.put("dovrin-check: ").put(complaint).end_line();
      return status_trouble;
    }
    if (!platform::full_path(spool, "Errors", where)) {
      complaints.put("dovrin-check: no name for the spool's Errors").end_line();
      return status_trouble;
    }
    // dovrin makes Errors at the first failure: none yet, nothing saved.
    // A spool that is not there is another matter.
    platform::entry_facts facts;
    if (platform::look_up_entry(where.c_str(), facts) &&
        facts.kind == platform::entry_kind::missing) {
      platform::entry_facts spool_facts;
      if (platform::look_up_entry(spool.c_str(), spool_facts) &&
          spool_facts.kind == platform::entry_kind::directory) {
        return status_good;
      }
      complaints.put("dovrin-check: the spool ").put_escaped(spool);
      complaints.put(" is not a directory").end_line();
      return status_trouble;
    }
  }
  std::vector<std::string> names;
  if (!platform::list_directory(where.c_str(), names)) {
    complaints.put("dovrin-check: ").put_escaped(where).put(": cannot be read").end_line();
    return status_trouble;
  }

  std::vector<listed_file> files;
  for (const std::string& name : names) {
    listed_file file;
    file.name = name;
    if (!platform::full_path(where, name, file.path)) continue;
    if (!platform::look_up_entry(file.path.c_str(), file.facts) ||
        file.facts.kind != platform::entry_kind::regular_file) {
      continue;
    }
    check_listed(file);
    files.push_back(std::move(file));
  }
  std::sort(files.begin(), files.end(), older);

  std::size_t name_width = 0;
  std::size_t size_width = 0;
  for (const listed_file& file : files) {
    name_width = std::max(name_width, escaped(file.name).size());
    size_width = std::max(size_width, std::to_string(file.facts.size).size());
  }
  text_out out(stream::output);
  int status = status_good;
  for (const listed_file& file : files) {
    const std::string name = escaped(file.name);
    const std::string size = std::to_string(file.facts.size);
    out.put(name).put(std::string(name_width - name.size() + 2, ' '));
    out.put(date_of(file.facts.modified)).put("  ");
    out.put(std::string(size_width - size.size(), ' ')).put(size).put(" bytes  ");
    out.put(file.how_it_checks);
    if (!file.first_line.empty()) out.put("  ").put(file.first_line);
    out.end_line();
    if (file.unreadable) status = worse(status, status_trouble);
    if (file.faulty) status = worse(status, status_fault);
  }
  out.flush();
  if (out.failed()) {
    complaints.put("dovrin-check: standard output: writing failed").end_line();
    status = status_trouble;
  }
  return status;
}

}  // namespace dovrin::check
