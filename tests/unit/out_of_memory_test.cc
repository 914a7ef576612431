// "Out of memory" for a body and for an address copy: the record fails as
// a header error, and its unread body is kept in the file.
//
// The logic obtains a record's memory with nothrow array allocations; this
// test binary replaces them so that a chosen one can fail.
#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "fake_test.h"

namespace {

std::size_t fail_from_size = std::numeric_limits<std::size_t>::max();
long fail_countdown = -1;  // the allocation that fails, counted from 0; -1 for none

void* allocate_array(std::size_t size) {
  bool fail = size >= fail_from_size;
  if (fail_countdown >= 0) fail = fail || fail_countdown-- == 0;
  return fail ? nullptr : std::malloc(size == 0 ? 1 : size);
}

// Single objects (std::string's text among them) fail only when armed, and
// then once: the next one.
bool fail_next_object = false;

void* allocate_object(std::size_t size) {
  if (fail_next_object) {
    fail_next_object = false;
    return nullptr;
  }
  return std::malloc(size == 0 ? 1 : size);
}

}  // namespace

// g++ sees the replacement delete's free() of what the replacement new
// returned as a mismatch; both come from malloc here.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

void* operator new(std::size_t size) {
  void* p = allocate_object(size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return allocate_object(size);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }

void* operator new[](std::size_t size) {
  void* p = allocate_array(size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return allocate_array(size);
}
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace dovrin::test {
namespace {

class out_of_memory_test : public fake_test {
 protected:
  void SetUp() override {
    fake_test::SetUp();
    install_rmail();
  }
  void TearDown() override {
    fail_from_size = std::numeric_limits<std::size_t>::max();
    fail_countdown = -1;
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
      // The good record takes two allocations, its address and its body.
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
    fail_from_size = c.fail_from_size;
    fail_countdown = c.fail_countdown;
    int status = run_dovrin();
    fail_from_size = std::numeric_limits<std::size_t>::max();
    fail_countdown = -1;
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
       [](fake::world& w) { w.on_clock_read = [] { fail_next_object = true; }; }},
      // Every array the run obtains before it is smaller than postmaster's
      // address and its NUL.
      {"postmaster's address", [](fake::world&) { fail_from_size = sizeof "postmaster"; }},
  };
  for (const notice_case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    install_rmail();
    world().input = record("alice", "first\n") + "x0000001 0000 bob\nrest";
    c.arm(world());
    const int status = run_dovrin();
    fail_next_object = false;
    fail_from_size = std::numeric_limits<std::size_t>::max();
    EXPECT_EQ(status, 44);
    EXPECT_EQ(world().standard_error,
              "dovrin: Sleeping\ndovrin: Idle\ndovrin: Regular priority\n"
              "Can't mail to postmaster!\n");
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
