// Writes the batches the process benchmarks feed to dovrin and to the floor
// programs, to standard output.
//
//   make_batch records COUNT SIZE [summed]
//                                   COUNT records, each a header line to
//                                   two addresses and a SIZE-byte body;
//                                   with "summed", each checksum field
//                                   holds its body's sum (intake/body_sum.h)
//   make_batch broken SIZE KIND     a header line that fails ("bad length")
//                                   followed by SIZE bytes of rest; KIND is
//                                   cr-free or cr-every-72
//   make_batch saved COUNT SIZE     a saved batch: an "Error:" line, then
//                                   COUNT records of SIZE bytes, each
//                                   message with a From: and a Subject:
//
// Text comes in 72-byte lines of letters ended by a line feed, or by a
// carriage return and a line feed for cr-every-72. Status 0, or 1 with a
// line on standard error.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "intake/body_sum.h"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "make_batch: %s\n", what);
  std::exit(1);
}

void put(const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(1, data, size);
    if (n <= 0) fail("write failed");
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

// One 72 KiB pattern of lines, reused: the content does not matter to
// anything measured, only its length and where the carriage returns are.
std::string text_pattern(bool with_cr) {
  std::string text(72 * 1024, '\0');
  unsigned seed = 2463534242u;
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::size_t column = i % 72;
    if (column == 71) {
      text[i] = '\n';
    } else if (column == 70 && with_cr) {
      text[i] = '\r';
    } else {
      seed ^= seed << 13;
      seed ^= seed >> 17;
      seed ^= seed << 5;
      text[i] = static_cast<char>('a' + seed % 26);
    }
  }
  return text;
}

void put_text(const std::string& pattern, std::size_t size) {
  while (size > 0) {
    std::size_t n = size < pattern.size() ? size : pattern.size();
    put(pattern.data(), n);
    size -= n;
  }
}

std::size_t number(const char* text) {
  char* end;
  unsigned long long value = std::strtoull(text, &end, 10);
  if (*text == '\0' || *end != '\0') fail("not a number");
  return static_cast<std::size_t>(value);
}

}  // namespace

int main(int argc, char** argv) {
  if ((argc == 4 || argc == 5) && std::strcmp(argv[1], "records") == 0) {
    std::size_t count = number(argv[2]);
    std::size_t size = number(argv[3]);
    const bool summed = argc == 5 && std::strcmp(argv[4], "summed") == 0;
    if (argc == 5 && !summed) fail("the fourth word is \"summed\" or nothing");
    if (size > 9999999) fail("a body holds at most 9,999,999 bytes");
    const std::string pattern = text_pattern(false);
    // Every body is the same bytes: the pattern repeated to SIZE.
    unsigned sum = 0;
    if (summed) {
      dovrin::body_sum whole;
      for (std::size_t left = size; left > 0;) {
        const std::size_t n = left < pattern.size() ? left : pattern.size();
        dovrin::add_to_body_sum(whole, pattern.data(), n);
        left -= n;
      }
      sum = whole.value;
    }
    for (std::size_t i = 0; i < count; ++i) {
      char header[80];
      int n = std::snprintf(header, sizeof header,
                            "%07zu %04x user%zu@example.org other@example.net\n", size, sum, i);
      put(header, static_cast<std::size_t>(n));
      put_text(pattern, size);
    }
    return 0;
  }
  if (argc == 4 && std::strcmp(argv[1], "broken") == 0) {
    bool with_cr = std::strcmp(argv[3], "cr-every-72") == 0;
    if (!with_cr && std::strcmp(argv[3], "cr-free") != 0) fail("KIND is cr-free or cr-every-72");
    static const char header[] = "x000100 0000 user@example.org\n";
    put(header, sizeof header - 1);
    put_text(text_pattern(with_cr), number(argv[2]));
    return 0;
  }
  if (argc == 4 && std::strcmp(argv[1], "saved") == 0) {
    std::size_t count = number(argv[2]);
    std::size_t size = number(argv[3]);
    if (size > 9999999 || size < 100) fail("a message here holds 100 to 9,999,999 bytes");
    static const char reason[] = "Error: Can't send\n";
    put(reason, sizeof reason - 1);
    const std::string pattern = text_pattern(false);
    for (std::size_t i = 0; i < count; ++i) {
      char head[200];
      int h = std::snprintf(head, sizeof head,
                            "From: Sender %zu <sender%zu@example.org>\nSubject: message %zu\n\n", i,
                            i, i);
      char header[80];
      int n = std::snprintf(header, sizeof header, "%07zu 0000 user%zu@example.org\n", size, i);
      put(header, static_cast<std::size_t>(n));
      put(head, static_cast<std::size_t>(h));
      put_text(pattern, size - static_cast<std::size_t>(h));
    }
    return 0;
  }
  std::fprintf(stderr,
               "usage: make_batch records COUNT SIZE | make_batch broken SIZE KIND | "
               "make_batch saved COUNT SIZE\n");
  return 1;
}
