// What the process tests of dovrin-batch share: a spool with its out
// directory in a scratch directory, a stand-in uux that records each
// batch it is given (its arguments and its input) and ends as told, and
// readers of the queue and of the records in it.
//
// The stand-in is a shell script that names every program it runs by its
// full path, so the runs' PATH holds its directory alone: nothing a test
// starts could reach a real uux or rmail.
//
// Owns nothing beyond the scratch directory's tree. Failure: through
// GoogleTest.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "check_support.h"

namespace dovrin::test {

inline std::string batch_path() { return DOVRIN_BATCH_BINARY; }

// Each call of the stand-in leaves a directory NANOSECONDS.PID below
// UUX_RECORD with "args" (one per line) and "input", moved into place
// whole. UUX_STATUS is its exit status; UUX_DELAY seconds it waits first.
inline const char* stand_in_uux =
    "#!/bin/sh\n"
    "d=\"$UUX_RECORD/$(/bin/date +%s%N).$$\"\n"
    "/bin/mkdir \"$d.part\" || exit 70\n"
    "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$d.part/args\"\n"
    "[ -n \"$UUX_DELAY\" ] && /bin/sleep \"$UUX_DELAY\"\n"
    "/bin/cat > \"$d.part/input\" || exit 71\n"
    "/bin/mv \"$d.part\" \"$d\"\n"
    "exit \"${UUX_STATUS:-0}\"\n";

struct queue_setup {
  explicit queue_setup(const scratch_dir& scratch)
      : spool(scratch / "spool"),
        out(spool + "/out"),
        bin(scratch / "uux-bin"),
        uux_records(scratch / "uux") {
    make_dir(spool);
    ::chmod(spool.c_str(), 0700);
    make_dir(out);
    ::chmod(out.c_str(), 0700);
    make_dir(bin);
    make_dir(uux_records);
    write_file(bin + "/uux", stand_in_uux, 0755);
  }
  environment env(const environment& more = {}) const {
    return with_entries({{"PATH", bin}, {"DOVRIN", spool}, {"UUX_RECORD", uux_records}}, more);
  }
  run_result run(const std::vector<std::string>& args, const std::string& input = "",
                 const environment& more = {}) const {
    run_options options;
    options.binary = batch_path();
    options.args = args;
    options.env = env(more);
    options.input = input;
    return run_dovrin(options);
  }
  run_result queue(const std::string& neighbour, const std::vector<std::string>& addresses,
                   const std::string& message) const {
    std::vector<std::string> args = {neighbour};
    args.insert(args.end(), addresses.begin(), addresses.end());
    return run(args, message);
  }
  std::string queue_dir(const std::string& neighbour) const { return out + "/" + neighbour; }
  std::string spool, out, bin, uux_records;
};

// The queued records of `dir`, in queue order: name and content.
struct queued_file {
  std::string name;
  std::string bytes;
};
inline std::vector<queued_file> queued_in(const std::string& dir) {
  std::vector<queued_file> files;
  if (::access(dir.c_str(), F_OK) != 0) return files;
  for (const std::string& name : list_dir(dir)) {
    if (name.size() == 21 && name[0] == 'q') files.push_back({name, read_file(dir + "/" + name)});
  }
  return files;
}

// What the stand-in uux was given, call by call in the order they began.
struct uux_call {
  std::vector<std::string> args;
  std::string input;
};
inline std::vector<uux_call> uux_calls(const queue_setup& setup) {
  std::vector<uux_call> calls;
  for (const std::string& name : list_dir(setup.uux_records)) {
    if (name.find(".part") != std::string::npos) continue;
    const std::string dir = setup.uux_records + "/" + name;
    uux_call call;
    call.args = lines_of(read_file(dir + "/args"));
    call.input = read_file(dir + "/input");
    calls.push_back(std::move(call));
  }
  return calls;
}

// A record as the receiver reads it, parsed here on its own terms.
struct parsed_record {
  bool sound = false;
  std::size_t length = 0;
  unsigned checksum = 0;
  std::vector<std::string> addresses;
  std::string line;  // without its line feed
  std::string body;
};

// Splits a batch into its records; `whole` is false when the bytes do not
// end exactly at a record's end.
inline std::vector<parsed_record> parse_batch(const std::string& batch, bool& whole) {
  std::vector<parsed_record> records;
  std::size_t at = 0;
  whole = true;
  while (at < batch.size()) {
    parsed_record r;
    const std::size_t lf = batch.find('\n', at);
    if (lf == std::string::npos || lf - at < 14) break;
    r.line = batch.substr(at, lf - at);
    char* end = nullptr;
    r.length = std::strtoul(r.line.substr(0, 7).c_str(), &end, 10);
    r.checksum = static_cast<unsigned>(std::strtoul(r.line.substr(8, 4).c_str(), &end, 16));
    r.addresses = words_of(std::string_view(r.line).substr(13));
    if (lf + 1 + r.length > batch.size()) break;
    r.body = batch.substr(lf + 1, r.length);
    r.sound = true;
    records.push_back(r);
    at = lf + 1 + r.length;
  }
  whole = at == batch.size();
  return records;
}

// The 16-bit sum the checksum field must carry, formed here apart from
// the program's own code: rotate right within 16 bits, add the byte as a
// signed value, stop at the first NUL.
inline unsigned reference_sum(const std::string& body) {
  unsigned s = 0;
  for (const char c : body) {
    const unsigned byte = static_cast<unsigned char>(c);
    if (byte == 0) break;
    s = ((s >> 1) | ((s & 1u) << 15)) & 0xffffu;
    s = (s + (byte < 128 ? byte : byte + 0xff00u)) & 0xffffu;
  }
  return s;
}

inline std::string without_cr(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c != '\r') out += c;
  }
  return out;
}

}  // namespace dovrin::test
