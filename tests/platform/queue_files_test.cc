// The POSIX layer's queue files (platform/queue_files.h), in a scratch
// directory of its own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/queue_files_cases.h"

namespace dovrin::test {
namespace {

// Catches what queue_files_cases.h lists, on this layer.
TEST(queue_files, hold_what_the_queue_relies_on) {
  char pattern[] = "/tmp/dovrin-queue-files.XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string before = std::filesystem::current_path();
  ASSERT_EQ(::chdir(pattern), 0);
  check_queue_files();
  ASSERT_EQ(::chdir(before.c_str()), 0);
  std::filesystem::remove_all(pattern);
}

}  // namespace
}  // namespace dovrin::test
