// "Out of memory" for a body and for an address copy: the record fails as
// a header error, and its unread body is kept in the file.
//
// The logic obtains a record's memory with nothrow array allocations; this
// test binary, on its own, links the failing allocator so that a chosen one
// can fail.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "fake_test.h"
#include "support/failing_allocator.h"

namespace dovrin::test {
namespace {

class out_of_memory_test : public fake_test {
 protected:
  void SetUp() override {
    fake_test::SetUp();
    install_rmail();
  }
  void TearDown() override {
    failing_allocator::reset();
    fake_test::TearDown();
  }
};

struct memory_case {
  const char* name;
  std::size_t fail_from_size;
  long fail_countdown;
  std::string failing;  // the record that cannot be given memory, and what follows
};

// Catches an allocation failure that ends the run unsaved, or loses the
// record's unread body from the file.
TEST_F(out_of_memory_test, the_record_fails_and_its_unread_body_is_kept) {
  const std::string good = record("alice", "first\n");
  const std::string huge_body(9999999, 'h');
  const std::vector<memory_case> cases = {
      {"the largest body", 1000000, -1,
       header(huge_body.size(), "bob") + huge_body + "0000000 0000 c\n"},
      // The good record takes two allocations, its address and its header
      // line with its body.
      {"the first address copy", std::numeric_limits<std::size_t>::max(), 2,
       "0000003 0000 bob carol\nabc"},
      {"the second address copy", std::numeric_limits<std::size_t>::max(), 3,
       "0000003 0000 bob carol\nabc"},
  };
  for (const memory_case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    install_rmail();
    world().input = good + c.failing;
    failing_allocator::fail_arrays_from(c.fail_from_size);
    failing_allocator::fail_array_number(c.fail_countdown);
    int status = run_dovrin();
    failing_allocator::reset();
    EXPECT_EQ(status, 33);
    ASSERT_GE(world().children.size(), 1u);
    EXPECT_EQ(world().children[0].received, "first\n");
    EXPECT_EQ(world().children.size(), 2u) << "only the good record and postmaster";
    std::map<std::string, std::string> saved = fake::files_in("/Errors");
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_TRUE(bytes_equal(saved.begin()->second,
                            "Error: Header line corrupted (Out of memory)\n" + c.failing));
    expect_clean_end();
  }
}

}  // namespace
// Catches a postmaster's mailer started before the notice exists, which
// then sees its input end with nothing in it and delivers an empty message,
// and one started without its address.
TEST_F(out_of_memory_test, a_notice_that_cannot_be_formed_starts_no_mailer_for_postmaster) {
  struct notice_case {
    const char* name;
    void (*arm)(fake::world&);
  };
  const std::vector<notice_case> cases = {
      {"the notice's text",
       [](fake::world& w) { w.on_clock_read = [] { failing_allocator::fail_next_object(); }; }},
      // The good record takes two arrays (its address, its header line and
      // body); the failed one none; postmaster's address is the third.
      {"postmaster's address", [](fake::world&) { failing_allocator::fail_array_number(2); }},
  };
  for (const notice_case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    install_rmail();
    world().input = record("alice", "first\n") + "x0000001 0000 bob\nrest";
    c.arm(world());
    const int status = run_dovrin();
    failing_allocator::reset();
    EXPECT_EQ(status, 44);
    EXPECT_EQ(world().standard_error, pacing_lines() + "Can't mail to postmaster!\n");
    ASSERT_EQ(world().children.size(), 1u) << "a mailer was started for postmaster";
    EXPECT_EQ(world().children[0].received, "first\n");
    std::map<std::string, std::string> saved = fake::files_in("/Errors");
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_TRUE(bytes_equal(saved.begin()->second,
                            "Error: Header line corrupted (bad length)\nx0000001 0000 bob\nrest"));
    expect_clean_end();
  }
}

}  // namespace dovrin::test
