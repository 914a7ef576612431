#include "check/report_mode.h"

#include "check/batch_input.h"
#include "check/checksums.h"
#include "check/fault_hints.h"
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

int report_on_input(const char* path, bool verbose, text_out& out) {
  batch_input input(path);
  const std::string name = escaped(input.name());
  if (!input.opened()) {
    out.flush();
    return complain_not_opened(input, name);
  }
  tail_window window;
  checksum_tally sums;
  walk_hooks hooks;
  hooks.sum_record = [&](std::size_t) { return sums_still_wanted(sums); };
  hooks.on_saved_reason = [&](std::string_view reason) { put_saved_reason(out, name, reason); };
  hooks.on_good_record = [&](const record_facts& facts) {
    if (facts.summed) {
      count_checksum(sums, facts.number, facts.checksum_field, facts.message_sum);
    } else {
      ++sums.not_summed;
    }
    if (!verbose) return;
    out.put(name).put(": record ").put_number(facts.number).put(" at offset ");
    out.put_number(facts.offset).put(": ").put_number(facts.length);
    out.put(facts.length == 1 ? " byte, " : " bytes, ");
    if (facts.addresses == 0) {
      out.put("no address");
    } else {
      out.put_number(facts.addresses).put(facts.addresses == 1 ? " address, " : " addresses, ");
      out.put("first ").put_quoted(facts.first_address);
    }
    out.put(", checksum ").put(checksum_text(facts.checksum_field));
    out.put(!facts.summed ? ", not summed"
            : facts.checksum_field == facts.message_sum
                ? " matches"
                : ", its sum " + checksum_text(facts.message_sum));
    out.end_line();
  };
  // A named file is read again for the hints; only standard input needs
  // its last bytes kept.
  const walk_result result =
      walk_batch(input.stream(), input.is_standard_input() ? &window : nullptr, hooks);

  out.put(name).put(": ");
  if (result.read_failed) {
    put_counts(out.put("reading failed; before that: "), result);
    out.end_line();
    out.flush();
    return complain_reading_failed(name, result);
  }
  int status = status_good;
  std::vector<std::size_t> length_wrong;
  if (!result.faulty()) {
    put_counts(out.put("all good: "), result);
    out.end_line();
  } else {
    put_counts(out, result);
    out.put(" good before the fault").end_line();
    put_fault(out, name, result);
    for (const fault_hint& hint : find_fault_hints(result, input, window, sums)) {
      out.put(name).put(": ").put(hint_text(hint)).end_line();
      if (hint.kind == hint_kind::length && hint.checksum == checksum_note::matches) {
        length_wrong.push_back(hint.record);
      }
    }
    status = status_fault;
  }
  for (const std::string& line : checksum_lines(sums, length_wrong)) {
    out.put(name).put(": ").put(line).end_line();
  }
  // A message the batch's own sums say was damaged is a fault of the
  // batch, though dovrin would deliver it.
  if (judge_checksums(sums) == checksum_use::filled) status = status_fault;
  return status;
}

}  // namespace

int complain_not_opened(const batch_input& input, const std::string& name) {
  text_out(stream::error)
      .put("dovrin-check: ")
      .put(name)
      .put(": ")
      .put(refusal_text(input.refusal()))
      .end_line();
  return status_trouble;
}

int complain_reading_failed(const std::string& name, const walk_result& result) {
  text_out(stream::error)
      .put("dovrin-check: ")
      .put(name)
      .put(": reading failed after ")
      .put_number(result.bytes_read)
      .put(" bytes")
      .end_line();
  return status_trouble;
}

int complain_not_reached(const std::string& name, std::size_t record, const walk_result& result,
                         std::string_view then) {
  text_out complaints(stream::error);
  complaints.put("dovrin-check: ").put(name).put(": record ").put_number(record);
  if (result.faulty()) {
    complaints.put(" cannot be reached").put(then).end_line();
    put_fault(complaints, name, result);
  } else {
    complaints.put(" is not there: the batch has ").put_number(result.good_records);
    complaints.put(result.good_records == 1 ? " record" : " records").put(then).end_line();
  }
  return status_fault;
}

void put_fault(text_out& out, const std::string& name, const walk_result& result) {
  out.put(name).put(": fault at record ").put_number(result.fault_record);
  out.put(", header line at offset ").put_number(result.fault_offset).put(": ");
  out.put(result.reason).end_line();
}

void put_saved_reason(text_out& out, const std::string& name, std::string_view reason) {
  out.put(name).put(": saved batch: ").put(saved_reason_prefix).put_escaped(reason).end_line();
}

int report_on_inputs(const std::vector<std::string>& paths, bool verbose) {
  text_out out(stream::output);
  int status = status_good;
  if (paths.empty()) {
    status = report_on_input(nullptr, verbose, out);
  } else {
    for (const std::string& path : paths)
      status = worse(status, report_on_input(path.c_str(), verbose, out));
  }
  out.flush();
  if (out.failed()) {
    text_out(stream::error).put("dovrin-check: standard output: writing failed").end_line();
    status = status_trouble;
  }
  return status;
}

}  // namespace dovrin::check
