/*
 * Makes the round trip a child's command line will make, from the ANSI code page to UTF-16 and
 * back, and compares the ends. Each direction runs twice, first without an output buffer to learn
 * the size, then to convert.
 */
#include "platform/win32/code_page.h"

#include <windows.h>

#include <string>

namespace dovrin::platform::win32 {

bool survives_code_page(std::string_view bytes) try {
  if (bytes.empty()) return true;
  // The conversion calls take an int length, and a negative one would mean null-terminated input.
  if (bytes.size() > 0x7fffffff) return false;
  const int size = static_cast<int>(bytes.size());
  // MB_ERR_INVALID_CHARS: a sequence without a character fails here instead
  // of becoming U+FFFD; WC_NO_BEST_FIT_CHARS: no character comes back as a
  // look-alike byte.
  int wide_size =
      ::MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, bytes.data(), size, nullptr, 0);
  if (wide_size <= 0) return false;
  std::wstring wide(static_cast<std::size_t>(wide_size), L'\0');
  if (::MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, bytes.data(), size, wide.data(),
                            wide_size) != wide_size) {
    return false;
  }
  BOOL lossy = FALSE;
  int back_size = ::WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.data(), wide_size,
                                        nullptr, 0, nullptr, &lossy);
  // A changed length or a substituted character already settles the answer, before the second
  // buffer is allocated.
  if (back_size != size || lossy) return false;
  std::string back(bytes.size(), '\0');
  if (::WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.data(), wide_size, back.data(),
                            back_size, nullptr, &lossy) != back_size ||
      lossy) {
    return false;
  }
  return back == bytes;
} catch (const std::bad_alloc&) {
  // Out of memory counts as not surviving.
  return false;
}

}  // namespace dovrin::platform::win32
