// What the Win32 layer's files share among themselves: the HANDLE behind
// a handle or a child, and the largest piece one transfer is given. Not for
// use above the layer.
//
// A `handle` and a `child_process` hold a HANDLE; INVALID_HANDLE_VALUE and
// null both come back from failed calls and both are stored as no_value.
//
// Owns nothing. Failure: as each function says.
#pragma once

#include <windows.h>

#include "platform/handle.h"

namespace dovrin::platform::win32 {

inline HANDLE handle_of(native_value value) { return reinterpret_cast<HANDLE>(value); }

inline native_value value_of(HANDLE h) {
  return h == nullptr || h == INVALID_HANDLE_VALUE ? no_value : reinterpret_cast<native_value>(h);
}

// The largest piece one ReadFile or WriteFile is given.
constexpr DWORD largest_transfer = 1u << 30;

// True when an entry of that name exists; links are not followed, so a
// dangling one counts.
inline bool exists_by_attributes(const char* name) {
  return ::GetFileAttributesA(name) != INVALID_FILE_ATTRIBUTES;
}

}  // namespace dovrin::platform::win32
