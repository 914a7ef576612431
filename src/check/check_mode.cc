#include "check/check_mode.h"

#include "check/batch_input.h"
#include "check/length_hints.h"
#include "recovery/broken_batch.h"
#include "report/exit_statuses.h"

namespace dovrin::check {

namespace {

void put_counts(text_out& out, const walk_result& result) {
  out.put_number(result.good_records).put(result.good_records == 1 ? " record, " : " records, ");
  out.put_number(result.message_bytes).put(result.message_bytes == 1 ? " byte" : " bytes");
  out.put(" of messages, ").put_number(result.addresses);
  out.put(result.addresses == 1 ? " address" : " addresses");
}

int check_one(const char* path, bool verbose, text_out& out) {
  batch_input input(path);
  const std::string name = escaped(input.name());
  if (!input.opened()) {
    // Flushed so that the report on earlier inputs comes out ahead of this complaint on the other
    // stream.
    out.flush();
    text_out(stream::error).put("dovrin-check: ").put(name).put(": cannot be opened").end_line();
    return status_trouble;
  }
  tail_window window;
  walk_hooks hooks;
  hooks.on_saved_reason = [&](std::string_view reason) { put_saved_reason(out, name, reason); };
  if (verbose) {
    hooks.on_good_record = [&](const record_facts& facts) {
      out.put(name).put(": record ").put_number(facts.number).put(" at offset ");
      out.put_number(facts.offset).put(": ").put_number(facts.length);
      out.put(facts.length == 1 ? " byte, " : " bytes, ");
      if (facts.addresses == 0) {
        out.put("no address");
      } else {
        out.put_number(facts.addresses).put(facts.addresses == 1 ? " address, " : " addresses, ");
        out.put("first ").put_quoted(facts.first_address);
      }
      out.end_line();
    };
  }
  // A named file is read again for the hints; only standard input needs
  // its last bytes kept.
  const walk_result result =
      walk_batch(input.stream(), input.is_standard_input() ? &window : nullptr, hooks);

  out.put(name).put(": ");
  if (result.read_failed) {
    // The inner put runs before put_counts is entered, so these words stand ahead of the counts.
    put_counts(out.put("reading failed; before that: "), result);
    out.end_line();
    out.flush();
    text_out(stream::error)
        .put("dovrin-check: ")
        .put(name)
        .put(": reading failed after ")
        .put_number(result.bytes_read)
        .put(" bytes")
        .end_line();
    return status_trouble;
  }
  if (!result.faulty()) {
    put_counts(out.put("all good: "), result);
    out.end_line();
    return status_good;
  }
  put_counts(out, result);
  // The failing record is not in these counts: a fault at record 4 follows 3 good records.
  out.put(" good before the fault").end_line();
  put_fault(out, name, result);
  for (const length_hint& hint : find_length_hints(result, input, window)) {
    out.put(name).put(": ").put(hint_text(hint)).end_line();
  }
  return status_fault;
}

}  // namespace

void put_fault(text_out& out, const std::string& name, const walk_result& result) {
  out.put(name).put(": fault at record ").put_number(result.fault_record);
  out.put(", header line at offset ").put_number(result.fault_offset).put(": ");
  out.put(result.reason).end_line();
}

void put_saved_reason(text_out& out, const std::string& name, std::string_view reason) {
  out.put(name).put(": saved batch: ").put(saved_reason_prefix).put_escaped(reason).end_line();
}

int check_inputs(const std::vector<std::string>& paths, bool verbose) {
  text_out out(stream::output);
  int status = status_good;
  if (paths.empty()) {
    status = check_one(nullptr, verbose, out);
  } else {
    // A fault or an unreadable file does not stop the rest. Statuses 0, 2 and 1 in turn give 2.
    for (const std::string& path : paths)
      status = worse(status, check_one(path.c_str(), verbose, out));
  }
  out.flush();
  if (out.failed()) {
    text_out(stream::error).put("dovrin-check: standard output: writing failed").end_line();
    // Replaces even a fault's status, since the report of that fault may not have reached the
    // reader.
    status = status_trouble;
  }
  return status;
}

}  // namespace dovrin::check
