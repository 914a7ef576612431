// Who may change what is in a directory, judged from its owner and its
// DACL: the Win32 form of the POSIX layer's owner and mode-bit test, and
// the security descriptor dovrin gives what it creates for itself.
//
// "Our own" are the process's user and the system's own principals
// (LocalSystem, the Administrators group, TrustedInstaller), which can
// take any object over anyway. Everybody else is "others". Only the
// allow entries that apply to the directory itself count (inherit-only
// ones are what children get); deny entries are not credited, so a
// directory is judged as if they were absent, which can only refuse more.
// An ACE of a kind not read here, a NULL DACL or a missing owner refuses.
//
// Owns: a private_security owns its descriptor's memory. The SIDs of our
// own principals are made once and kept for the process's life.
// Failure: false; nothing is thrown.
//
// wine reports a DACL made from the Unix mode bits, or the one it was
// given when the directory was made, and does not enforce either; the
// judgement is the same, so it can be tested there.
#pragma once

#include <windows.h>

namespace dovrin::platform::win32 {

enum class directory_rule {
  // Nobody else may remove or rename what is in it, nor change who may:
  // others may add entries of their own (as in a shared temporary
  // directory whose entries only their owners can remove).
  trusted,
  // Nobody else may change anything in it at all.
  private_to_us,
};

// The judgement of an owner and a DACL (either may be null: refused).
bool access_allowed(PSID owner, PACL dacl, directory_rule rule);

// The same for an open directory, its owner and DACL read from the handle
// (which needs READ_CONTROL).
bool directory_allowed(HANDLE directory, directory_rule rule);

// The process's user, or null when it cannot be read.
PSID current_user();

// A descriptor for something only we may use: our user and LocalSystem
// with full access, inherited by whatever is made inside a directory, and
// nothing from the parent (the DACL is protected). The owner is left to
// the system: the creator, or the Administrators group for an elevated
// administrator, both our own.
class private_security {
 public:
  private_security();
  ~private_security();
  private_security(const private_security&) = delete;
  private_security& operator=(const private_security&) = delete;

  bool ready() const { return ready_; }
  SECURITY_ATTRIBUTES* attributes() { return ready_ ? &attributes_ : nullptr; }

 private:
  bool ready_ = false;
  SECURITY_DESCRIPTOR descriptor_{};
  PACL dacl_ = nullptr;
  SECURITY_ATTRIBUTES attributes_{};
};

}  // namespace dovrin::platform::win32
