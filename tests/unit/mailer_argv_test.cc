// The mailer argument vector: what it holds, in what order, and where it
// stops taking addresses.
#include "delivery/mailer_argv.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace dovrin::test {
namespace {

std::vector<std::string> entries(const mailer_argv& argv) {
  std::vector<std::string> got;
  for (std::size_t i = 0; i < mailer_argv_room && argv.entry[i] != nullptr; ++i)
    got.emplace_back(argv.entry[i]);
  return got;
}

// Catches a vector that keeps a pointer into the caller's text instead of a
// copy of its own, loses the order, or stops short of the null end.
TEST(mailer_argv, holds_its_own_copies_in_order_after_rmail) {
  mailer_argv argv;
  EXPECT_EQ(entries(argv), std::vector<std::string>{"rmail"});
  std::string text = "alice bob";
  ASSERT_TRUE(add_address(argv, std::string_view(text).substr(0, 5)));
  ASSERT_TRUE(add_address(argv, std::string_view(text).substr(6)));
  char* adopted = new char[sizeof "carol"];
  std::memcpy(adopted, "carol", sizeof "carol");
  ASSERT_TRUE(adopt_address(argv, adopted));
  text.assign(text.size(), 'x');
  EXPECT_EQ(entries(argv), (std::vector<std::string>{"rmail", "alice", "bob", "carol"}));
  EXPECT_EQ(argv.entry[4], nullptr);

  clear_addresses(argv);
  EXPECT_EQ(entries(argv), std::vector<std::string>{"rmail"});
  EXPECT_EQ(argv.entry[1], nullptr);
  ASSERT_TRUE(add_address(argv, "dave"));
  EXPECT_EQ(entries(argv), (std::vector<std::string>{"rmail", "dave"}));
}

// Catches an addition that writes over the null end or past the array when
// the vector is full.
TEST(mailer_argv, refuses_an_address_when_only_the_null_end_is_left) {
  mailer_argv argv;
  std::size_t added = 0;
  while (add_address(argv, "a")) ++added;
  EXPECT_EQ(added, mailer_argv_room - 2) << "rmail and the null end take the rest";
  EXPECT_EQ(argv.entry[mailer_argv_room - 1], nullptr);
  EXPECT_FALSE(adopt_address(argv, new char[1]{})) << "the copy is released, not stored";
  EXPECT_EQ(entries(argv).size(), mailer_argv_room - 1);
}

}  // namespace
}  // namespace dovrin::test
