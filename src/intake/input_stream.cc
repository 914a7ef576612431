/*
 * Hands out the input translated, by line, by count or skipped over. The three readers share one
 * window of the buffer, from `next` to `end`, so each goes on exactly where the last one stopped,
 * whichever it was. Once `ended` or `failed` is set the source is not asked again, but bytes
 * already in the window are still handed out.
 */
#include "intake/input_stream.h"

#include <cstring>

#include "platform/streams.h"

namespace dovrin {

// Works in place and returns the new size. "a\r\nb\r" (5 bytes) becomes "a\nb" (3): the stretch
// between the two carriage returns moves down by one. `stop` is set but never cleared, since the
// caller passes its lasting `ended` flag.
std::size_t translate_input(char* data, std::size_t size, bool& stop) {
  if (void* z = std::memchr(data, end_of_input_byte, size)) {
    size = static_cast<std::size_t>(static_cast<char*>(z) - data);
    stop = true;
  }
  char* cr = static_cast<char*>(std::memchr(data, '\r', size));
  if (cr == nullptr) return size;
  char* out = cr;
  char* from = cr + 1;
  char* const limit = data + size;
  while (from < limit) {
    char* next_cr =
        static_cast<char*>(std::memchr(from, '\r', static_cast<std::size_t>(limit - from)));
    char* stretch_end = next_cr != nullptr ? next_cr : limit;
    std::size_t stretch = static_cast<std::size_t>(stretch_end - from);
    // Source and target may overlap, which memcpy does not allow.
    std::memmove(out, from, stretch);
    out += stretch;
    from = stretch_end + 1;
  }
  return static_cast<std::size_t>(out - data);
}

namespace {

// Reads and translates into `data` until at least one byte is there or the
// source has nothing more. Result: the translated count.
std::size_t read_source(input_stream& in, char* data, std::size_t size) {
  // A piece of nothing but carriage returns translates to no bytes; returning 0 for it would look
  // like the end, so the loop reads again.
  while (!in.ended && !in.failed) {
    long got = in.source != nullptr ? in.source(in.source_context, data, size)
                                    : platform::read_standard_input(data, size);
    if (got < 0) {
      in.failed = true;
    } else if (got == 0) {
      in.ended = true;
    } else {
      std::size_t kept = translate_input(data, static_cast<std::size_t>(got), in.ended);
      if (kept > 0) return kept;
    }
  }
  return 0;
}

// Overwrites the buffer, so it may be called only when `next` has reached `end`.
bool fill(input_stream& in) {
  in.next = 0;
  in.end = read_source(in, in.buffer, input_stream::buffer_size);
  return in.end > 0;
}

}  // namespace

line_read read_line(input_stream& in, char* line, std::size_t limit) {
  std::size_t stored = 0;
  while (stored < limit) {
    if (in.next == in.end && !fill(in)) break;
    std::size_t take = in.end - in.next;
    if (take > limit - stored) take = limit - stored;
    const char* from = in.buffer + in.next;
    if (const void* lf = std::memchr(from, '\n', take)) {
      take = static_cast<std::size_t>(static_cast<const char*>(lf) - from) + 1;
      std::memcpy(line + stored, from, take);
      in.next += take;
      return {line_status::line, stored + take};
    }
    std::memcpy(line + stored, from, take);
    in.next += take;
    stored += take;
  }
  // Tested before the empty case: a failed read with nothing stored must not pass for the end of
  // the batch. Otherwise a last line without a line feed, or one cut at `limit`, is returned as a
  // line.
  if (in.failed) return {line_status::failure, stored};
  if (stored == 0) return {line_status::end, 0};
  return {line_status::line, stored};
}

std::size_t read_bytes(input_stream& in, char* data, std::size_t count) {
  std::size_t stored = 0;
  while (stored < count) {
    if (in.next == in.end) {
      std::size_t wanted = count - stored;
      // Reading straight into `data` is right only because the window is empty here; otherwise
      // later bytes would overtake buffered ones. `wanted` never exceeds what is missing, so
      // nothing of the next record is taken.
      if (wanted >= input_stream::direct_read_size) {
        // In pieces the size of the buffer: each is translated while it is
        // still in the cache.
        if (wanted > input_stream::buffer_size) wanted = input_stream::buffer_size;
        std::size_t got = read_source(in, data + stored, wanted);
        if (got == 0) break;
        stored += got;
        continue;
      }
      if (!fill(in)) break;
    }
    std::size_t take = in.end - in.next;
    if (take > count - stored) take = count - stored;
    std::memcpy(data + stored, in.buffer + in.next, take);
    in.next += take;
    stored += take;
  }
  return stored;
}

// Counts translated bytes as `read_bytes` does, so skipping a body leaves the stream where reading
// it would.
std::size_t skip_bytes(input_stream& in, std::size_t count) {
  std::size_t passed = 0;
  while (passed < count) {
    if (in.next == in.end && !fill(in)) break;
    std::size_t take = in.end - in.next;
    if (take > count - passed) take = count - passed;
    in.next += take;
    passed += take;
  }
  return passed;
}

}  // namespace dovrin
