// Micro benchmarks of the hot paths of batch intake, each set beside the
// plain memchr/memcpy pass over the same bytes that no implementation can
// beat. Throughput is reported in bytes of batch (before translation) per
// second; the "floor_" benchmarks are the yardstick for the one above them.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bench_platform.h"
#include "intake/header_line.h"
#include "intake/input_stream.h"

namespace {

using dovrin::input_stream;

enum class text_kind { cr_free, cr_every_72 };

// Lines of 72 bytes of letters, ended by a line feed, or by a carriage
// return and a line feed: mail text as it arrives from a DOS-style sender.
std::string make_text(std::size_t size, text_kind kind) {
  std::string text(size, '\0');
  std::uint32_t seed = 12345;
  for (std::size_t i = 0; i < size; ++i) {
    std::size_t column = i % 72;
    if (column == 71) {
      text[i] = '\n';
    } else if (column == 70 && kind == text_kind::cr_every_72) {
      text[i] = '\r';
    } else {
      seed = seed * 1103515245u + 12345u;
      text[i] = static_cast<char>('a' + (seed >> 16) % 26);
    }
  }
  return text;
}

std::size_t count_of(const std::string& text, char c) {
  std::size_t n = 0;
  for (char x : text) n += x == c;
  return n;
}

void set_bytes(benchmark::State& state, std::size_t per_iteration) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(per_iteration));
}

// One stream for all runs: it holds a 64 KiB buffer, which must not be
// cleared on every iteration as `input_stream{}` would do.
input_stream& fresh_stream() {
  static auto stream = std::make_unique<input_stream>();
  stream->next = 0;
  stream->end = 0;
  stream->ended = false;
  stream->failed = false;
  return *stream;
}

constexpr std::size_t stream_block = input_stream::buffer_size;
constexpr std::size_t large_body = 8 * 1024 * 1024;
constexpr std::size_t whole_source = SIZE_MAX;  // a file: every read is met in full
constexpr std::size_t pipe_chunk = 64 * 1024;   // a pipe at its default size

// --- translate_input -------------------------------------------------------

// CR-free text is left as it is, so it can be translated in place again and
// again.
void bm_translate_input_cr_free(benchmark::State& state) {
  std::string text = make_text(stream_block, text_kind::cr_free);
  for (auto _ : state) {
    bool stop = false;
    std::size_t kept = dovrin::translate_input(text.data(), text.size(), stop);
    benchmark::DoNotOptimize(kept);
    benchmark::ClobberMemory();
  }
  set_bytes(state, text.size());
}
BENCHMARK(bm_translate_input_cr_free);

void floor_memchr(benchmark::State& state) {
  std::string text = make_text(stream_block, text_kind::cr_free);
  for (auto _ : state) {
    const void* found = std::memchr(text.data(), 26, text.size());
    benchmark::DoNotOptimize(found);
    benchmark::ClobberMemory();
  }
  set_bytes(state, text.size());
}
BENCHMARK(floor_memchr);

// Translation shortens the text, so each run starts from a fresh copy; the
// copy is in the floor as well.
void bm_copy_and_translate_input_cr_every_72(benchmark::State& state) {
  const std::string pristine = make_text(stream_block, text_kind::cr_every_72);
  std::string text = pristine;
  for (auto _ : state) {
    std::memcpy(text.data(), pristine.data(), pristine.size());
    bool stop = false;
    std::size_t kept = dovrin::translate_input(text.data(), text.size(), stop);
    benchmark::DoNotOptimize(kept);
    benchmark::ClobberMemory();
  }
  set_bytes(state, pristine.size());
}
BENCHMARK(bm_copy_and_translate_input_cr_every_72);

void floor_memcpy_and_memchr(benchmark::State& state) {
  const std::string pristine = make_text(stream_block, text_kind::cr_every_72);
  std::string text = pristine;
  for (auto _ : state) {
    std::memcpy(text.data(), pristine.data(), pristine.size());
    const void* found = std::memchr(text.data(), 26, text.size());
    benchmark::DoNotOptimize(found);
    benchmark::ClobberMemory();
  }
  set_bytes(state, pristine.size());
}
BENCHMARK(floor_memcpy_and_memchr);

// --- read_bytes ------------------------------------------------------------

// A body read whole, as process_message reads it: the source is copied out
// of the "kernel" once and translated, then lands in the body buffer.
void bm_read_bytes(benchmark::State& state, text_kind kind, std::size_t chunk, std::size_t piece) {
  const std::string source = make_text(large_body, kind);
  const std::size_t body = source.size() - count_of(source, '\r');
  std::vector<char> destination(body);
  for (auto _ : state) {
    dovrin::bench::serve_standard_input(source.data(), source.size(), chunk);
    input_stream& in = fresh_stream();
    std::size_t stored = 0;
    while (stored < body) {
      std::size_t want = body - stored < piece ? body - stored : piece;
      std::size_t got = dovrin::read_bytes(in, destination.data() + stored, want);
      if (got != want) {
        state.SkipWithError("read_bytes came back short");
        break;
      }
      stored += got;
    }
    benchmark::DoNotOptimize(destination.data());
    benchmark::ClobberMemory();
  }
  set_bytes(state, source.size());
}
BENCHMARK_CAPTURE(bm_read_bytes, cr_free_8MiB_body, text_kind::cr_free, whole_source, large_body);
BENCHMARK_CAPTURE(bm_read_bytes, cr_free_8MiB_body_pipe_reads, text_kind::cr_free, pipe_chunk,
                  large_body);
BENCHMARK_CAPTURE(bm_read_bytes, cr_free_1000_byte_bodies, text_kind::cr_free, whole_source,
                  std::size_t{1000});
BENCHMARK_CAPTURE(bm_read_bytes, cr_every_72_8MiB_body, text_kind::cr_every_72, whole_source,
                  large_body);
BENCHMARK_CAPTURE(bm_read_bytes, cr_every_72_1000_byte_bodies, text_kind::cr_every_72, whole_source,
                  std::size_t{1000});

void floor_memcpy_8MiB(benchmark::State& state) {
  const std::string source = make_text(large_body, text_kind::cr_free);
  std::vector<char> destination(source.size());
  for (auto _ : state) {
    std::memcpy(destination.data(), source.data(), source.size());
    benchmark::DoNotOptimize(destination.data());
    benchmark::ClobberMemory();
  }
  set_bytes(state, source.size());
}
BENCHMARK(floor_memcpy_8MiB);

// --- read_line -------------------------------------------------------------

void bm_read_line(benchmark::State& state, text_kind kind) {
  const std::string source = make_text(1024 * 1024, kind);
  char line[dovrin::header_line_buffer_size];
  for (auto _ : state) {
    dovrin::bench::serve_standard_input(source.data(), source.size(), whole_source);
    input_stream& in = fresh_stream();
    for (;;) {
      dovrin::line_read got = dovrin::read_line(in, line, dovrin::max_header_line);
      if (got.status != dovrin::line_status::line) break;
      benchmark::DoNotOptimize(line);
    }
    benchmark::ClobberMemory();
  }
  set_bytes(state, source.size());
}
BENCHMARK_CAPTURE(bm_read_line, cr_free_72_byte_lines, text_kind::cr_free);
BENCHMARK_CAPTURE(bm_read_line, cr_every_72_72_byte_lines, text_kind::cr_every_72);

void floor_memchr_memcpy_per_line(benchmark::State& state) {
  const std::string source = make_text(1024 * 1024, text_kind::cr_free);
  char line[dovrin::header_line_buffer_size];
  for (auto _ : state) {
    const char* from = source.data();
    const char* const end = from + source.size();
    while (from < end) {
      const char* lf = static_cast<const char*>(std::memchr(from, '\n', end - from));
      std::size_t take = lf != nullptr ? static_cast<std::size_t>(lf - from) + 1 : end - from;
      std::memcpy(line, from, take);
      benchmark::DoNotOptimize(line);
      from += take;
    }
    benchmark::ClobberMemory();
  }
  set_bytes(state, source.size());
}
BENCHMARK(floor_memchr_memcpy_per_line);

// --- header lines ----------------------------------------------------------

// Header lines without their line feeds, as process_message is given them.
std::vector<std::string> make_header_lines(std::size_t count, std::size_t addresses) {
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < count; ++i) {
    char head[32];
    std::snprintf(head, sizeof head, "%07zu %04zX", i * 7919 % 10000000, i * 31 % 65536);
    std::string line = head;
    for (std::size_t a = 0; a < addresses; ++a) {
      char address[48];
      std::snprintf(address, sizeof address, " user%zu.%zu@host%zu.example.org", i, a, a % 7);
      line += address;
    }
    lines.push_back(line);
  }
  return lines;
}

std::size_t total_size(const std::vector<std::string>& lines) {
  std::size_t n = 0;
  for (const std::string& line : lines) n += line.size();
  return n;
}

void bm_parse_header_fields(benchmark::State& state) {
  const std::vector<std::string> lines = make_header_lines(1024, 3);
  for (auto _ : state) {
    for (const std::string& line : lines) {
      dovrin::header_fields fields;
      const char* fault = dovrin::parse_header_fields(line, fields);
      benchmark::DoNotOptimize(fault);
      benchmark::DoNotOptimize(fields);
    }
  }
  set_bytes(state, total_size(lines));
}
BENCHMARK(bm_parse_header_fields);

// The least a test of a header line can do is look at it once: the scan for
// the NUL that would end it early.
void floor_memchr_per_header_line(benchmark::State& state) {
  const std::vector<std::string> lines = make_header_lines(1024, 3);
  for (auto _ : state) {
    for (const std::string& line : lines) {
      const void* nul = std::memchr(line.data(), '\0', line.size());
      benchmark::DoNotOptimize(nul);
    }
  }
  set_bytes(state, total_size(lines));
}
BENCHMARK(floor_memchr_per_header_line);

// Address text: the header line from position 14 on.
void bm_split_addresses(benchmark::State& state, std::size_t addresses) {
  const std::vector<std::string> lines = make_header_lines(64, addresses);
  std::vector<std::string_view> texts;
  for (const std::string& line : lines) texts.push_back(std::string_view(line).substr(13));
  for (auto _ : state) {
    for (std::string_view text : texts) {
      // Made and let go per line, as per record: the release of the copies
      // is part of the cost.
      dovrin::mailer_argv argv;
      char error_text[dovrin::error_text_size];
      if (dovrin::split_addresses(argv, text, error_text) != 0) {
        state.SkipWithError(error_text);
        return;
      }
      benchmark::DoNotOptimize(argv.entry);
    }
  }
  set_bytes(state, total_size(lines) - 13 * lines.size());
}
BENCHMARK_CAPTURE(bm_split_addresses, 3_addresses, std::size_t{3});
BENCHMARK_CAPTURE(bm_split_addresses, 96_addresses, std::size_t{96});

// The copies have to be made: one memcpy of the whole address text.
void floor_memcpy_address_text(benchmark::State& state, std::size_t addresses) {
  const std::vector<std::string> lines = make_header_lines(64, addresses);
  char copy[dovrin::header_line_buffer_size];
  for (auto _ : state) {
    for (const std::string& line : lines) {
      std::memcpy(copy, line.data() + 13, line.size() - 13);
      benchmark::DoNotOptimize(copy);
    }
  }
  set_bytes(state, total_size(lines) - 13 * lines.size());
}
BENCHMARK_CAPTURE(floor_memcpy_address_text, 3_addresses, std::size_t{3});
BENCHMARK_CAPTURE(floor_memcpy_address_text, 96_addresses, std::size_t{96});

}  // namespace

BENCHMARK_MAIN();
