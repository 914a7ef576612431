/*
 * Keeps a mailer's addresses as a null-ended array with no stored count. Adding one scans for the
 * null end, and clearing stops there, so the entries must stay without gaps.
 */
#include "delivery/mailer_argv.h"

#include <cstring>
#include <new>

namespace dovrin {

namespace {

// The index of the null end.
std::size_t end_of(const mailer_argv& argv) {
  std::size_t n = 1;
  while (n < mailer_argv_room && argv.entry[n] != nullptr) ++n;
  return n;
}

}  // namespace

mailer_argv::~mailer_argv() { clear_addresses(*this); }

bool adopt_address(mailer_argv& argv, char* copy) {
  const std::size_t n = end_of(argv);
  // The null end needs its own entry.
  if (n + 1 >= mailer_argv_room) {
    delete[] copy;
    return false;
  }
  argv.entry[n] = copy;
  return true;
}

bool add_address(mailer_argv& argv, std::string_view address) {
  // One byte more for the NUL, which a view need not have.
  char* copy = new (std::nothrow) char[address.size() + 1];
  if (copy == nullptr) return false;
  std::memcpy(copy, address.data(), address.size());
  copy[address.size()] = '\0';
  return adopt_address(argv, copy);
}

void clear_addresses(mailer_argv& argv) {
  for (std::size_t i = 1; i < mailer_argv_room && argv.entry[i] != nullptr; ++i) {
    delete[] argv.entry[i];
    // The null lets the destructor run after an earlier clear without releasing anything twice.
    argv.entry[i] = nullptr;
  }
}

}  // namespace dovrin
