// The cases every layer's queue files (platform/queue_files.h) must pass,
// written once for the POSIX and the Win32 layer tests: each calls them
// standing in an empty scratch directory of its own.
//
// Owns nothing; what it makes it leaves in that directory. Failure:
// through GoogleTest.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/handle.h"
#include "platform/queue_files.h"

namespace dovrin::test {

inline std::string read_back(const platform::handle& file, std::uint64_t from) {
  std::string bytes;
  char piece[64];
  for (;;) {
    const long got = platform::read_at(file, from + bytes.size(), piece, sizeof piece);
    if (got <= 0) return bytes;
    bytes.append(piece, static_cast<std::size_t>(got));
  }
}

inline std::vector<std::string> entries_here() {
  std::vector<std::string> names;
  platform::list_directory(".", names);
  std::sort(names.begin(), names.end());
  return names;
}

// Catches a work file that replaces one already there, a positioned write
// that moves the file's position or misses its place, a move that
// replaces a queued record (two writers would lose one), a lock a second
// holder also gets or that outlives its handle, and a file with no name
// that can be seen, or read back otherwise than written.
inline void check_queue_files() {
  namespace platform = dovrin::platform;
  platform::handle work;
  ASSERT_EQ(platform::create_work_file("a", work), platform::create_result::created);
  platform::handle again;
  EXPECT_EQ(platform::create_work_file("a", again), platform::create_result::exists);
  ASSERT_EQ(platform::write_all(work, "hello world", 11), 11u);
  ASSERT_TRUE(platform::write_at(work, 0, "J", 1));
  ASSERT_EQ(platform::write_all(work, "!", 1), 1u);  // still at the end
  EXPECT_EQ(read_back(work, 0), "Jello world!");
  EXPECT_EQ(read_back(work, 6), "world!");
  work.reset();

  ASSERT_EQ(platform::move_entry("a", "b"), platform::create_result::created);
  platform::handle other;
  ASSERT_EQ(platform::create_work_file("c", other), platform::create_result::created);
  other.reset();
  EXPECT_EQ(platform::move_entry("b", "c"), platform::create_result::exists);
  EXPECT_EQ(platform::move_entry("missing", "d"), platform::create_result::failed);
  EXPECT_EQ(entries_here(), (std::vector<std::string>{"b", "c"}));
  platform::handle moved;
  ASSERT_TRUE(platform::open_for_reading("b", true, moved));
  char text[32] = {};
  EXPECT_EQ(platform::read_file(moved, text, sizeof text), 12);
  EXPECT_EQ(std::string(text), "Jello world!");
  moved.reset();

  platform::handle first;
  platform::handle second;
  ASSERT_TRUE(platform::open_lock_file("lock", first));
  ASSERT_TRUE(platform::open_lock_file("lock", second));
  EXPECT_EQ(platform::lock_file(first, 0), platform::lock_result::locked);
  EXPECT_EQ(platform::lock_file(second, 0), platform::lock_result::busy);
  EXPECT_EQ(platform::lock_file(second, 30), platform::lock_result::busy);
  first.reset();
  EXPECT_EQ(platform::lock_file(second, 0), platform::lock_result::locked);
  second.reset();

  const std::vector<std::string> before = entries_here();
  platform::handle unnamed;
  ASSERT_TRUE(platform::create_unnamed_file(".", unnamed));
  ASSERT_EQ(platform::write_all(unnamed, "batch bytes", 11), 11u);
  ASSERT_TRUE(platform::seek_file(unnamed, 6));
  char rest[16] = {};
  EXPECT_EQ(platform::read_file(unnamed, rest, sizeof rest), 5);
  EXPECT_EQ(std::string(rest), "bytes");
  unnamed.reset();
  EXPECT_EQ(entries_here(), before);
}

}  // namespace dovrin::test
