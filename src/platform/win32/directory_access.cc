/*
 * Judges whether a directory's owner and access list keep other users from tampering with it, and
 * builds the security attributes for objects private to the current user. directory_allowed reads
 * both from an open handle and passes them to access_allowed, which checks them against a set of
 * SIDs looked up once per process. private_security draws on the same set. A SID that could not be
 * looked up matches nobody, so a failed lookup leads to refusal.
 */
#include "platform/win32/directory_access.h"

#include <aclapi.h>
#include <sddl.h>

#include <initializer_list>

namespace dovrin::platform::win32 {

namespace {

// The Windows service account that owns the system's own files.
constexpr char trusted_installer[] =
    "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";

struct sid_buffer {
  alignas(DWORD) BYTE bytes[SECURITY_MAX_SID_SIZE] = {};
  bool made = false;
  PSID sid() { return made ? static_cast<PSID>(bytes) : nullptr; }
};

void make_well_known(WELL_KNOWN_SID_TYPE type, sid_buffer& into) {
  DWORD size = sizeof into.bytes;
  into.made = ::CreateWellKnownSid(type, nullptr, into.bytes, &size) != 0;
}

struct principals {
  sid_buffer user;
  sid_buffer system;
  sid_buffer administrators;
  sid_buffer installer;
  // Placeholders that stand for the owner on what is made inside; on the
  // directory itself an entry for them grants nobody anything.
  sid_buffer creator_owner;
  sid_buffer creator_group;
  // Stands for the owner, who is judged on its own.
  sid_buffer owner_rights;

  // The token's SID pointer leads into the local `data` buffer, so the SID is copied out before
  // that goes. Each lookup fails on its own, leaving just its `made` false.
  principals() {
    HANDLE token = nullptr;
    if (::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
      alignas(TOKEN_USER) BYTE data[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
      DWORD size = 0;
      if (::GetTokenInformation(token, TokenUser, data, sizeof data, &size)) {
        PSID sid = reinterpret_cast<TOKEN_USER*>(data)->User.Sid;
        user.made = ::CopySid(sizeof user.bytes, user.bytes, sid) != 0;
      }
      ::CloseHandle(token);
    }
    make_well_known(WinLocalSystemSid, system);
    make_well_known(WinBuiltinAdministratorsSid, administrators);
    make_well_known(WinCreatorOwnerSid, creator_owner);
    make_well_known(WinCreatorGroupSid, creator_group);
    make_well_known(WinCreatorOwnerRightsSid, owner_rights);
    PSID converted = nullptr;
    if (::ConvertStringSidToSidA(trusted_installer, &converted)) {
      installer.made = ::CopySid(sizeof installer.bytes, installer.bytes, converted) != 0;
      ::LocalFree(converted);
    }
  }
};

// Filled on the first call and never refreshed: a later change of the process's user goes
// unnoticed.
principals& known() {
  static principals all;
  return all;
}

bool same(PSID a, sid_buffer& b) { return b.made && ::EqualSid(a, b.sid()); }

bool may_own(PSID sid) {
  principals& p = known();
  return same(sid, p.user) || same(sid, p.system) || same(sid, p.administrators) ||
         same(sid, p.installer);
}

bool harmless_grantee(PSID sid) {
  principals& p = known();
  return may_own(sid) || same(sid, p.creator_owner) || same(sid, p.creator_group) ||
         same(sid, p.owner_rights);
}

// What others must not hold. Removing or renaming an entry needs
// FILE_DELETE_CHILD on the directory (or DELETE on the entry, which our own
// entries never grant them); WRITE_DAC and WRITE_OWNER let them grant
// themselves anything.
ACCESS_MASK forbidden(directory_rule rule) {
  const ACCESS_MASK take_over = WRITE_DAC | WRITE_OWNER;
  // Under `trusted` others may add entries but not remove them: a grant of FILE_ADD_FILE to
  // another group passes here and fails under the stricter mask below.
  if (rule == directory_rule::trusted) return FILE_DELETE_CHILD | take_over;
  return FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_DELETE_CHILD | DELETE | take_over;
}

}  // namespace

PSID current_user() { return known().user.sid(); }

bool access_allowed(PSID owner, PACL dacl, directory_rule rule) {
  // A null DACL grants everyone full access, so it is refused. An empty one grants nothing and
  // passes the loop.
  if (owner == nullptr || dacl == nullptr || !::IsValidSid(owner) || !may_own(owner)) return false;
  GENERIC_MAPPING mapping = {FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE,
                             FILE_ALL_ACCESS};
  const ACCESS_MASK refused = forbidden(rule);
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* entry = nullptr;
    if (!::GetAce(dacl, i, &entry)) return false;
    auto* header = static_cast<ACE_HEADER*>(entry);
    // Such an entry only shapes what is created inside and gives no access to the directory
    // itself.
    if (header->AceFlags & INHERIT_ONLY_ACE) continue;
    switch (header->AceType) {
      case ACCESS_ALLOWED_ACE_TYPE:
      case ACCESS_ALLOWED_CALLBACK_ACE_TYPE: {
        // Both start with the mask and the SID.
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
        PSID grantee = &allowed->SidStart;
        // Generic bits must be mapped before the test, since GENERIC_ALL shares no bit with
        // `refused`. Mapped, GENERIC_WRITE includes FILE_ADD_FILE, which the stricter rule
        // refuses.
        ACCESS_MASK mask = allowed->Mask;
        ::MapGenericMask(&mask, &mapping);
        if ((mask & refused) != 0 && !harmless_grantee(grantee)) return false;
        break;
      }
      case ACCESS_DENIED_ACE_TYPE:
      case ACCESS_DENIED_OBJECT_ACE_TYPE:
      case ACCESS_DENIED_CALLBACK_ACE_TYPE:
      case ACCESS_DENIED_CALLBACK_OBJECT_ACE_TYPE:
        // A denial only takes rights away. Skipping it can make the answer stricter, never looser.
        break;
      default:
        return false;  // an entry we do not read could grant anything
    }
  }
  return true;
}

bool directory_allowed(HANDLE directory, directory_rule rule) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  // `owner` and `dacl` point into `descriptor`, which must stay allocated until access_allowed has
  // returned.
  if (::GetSecurityInfo(directory, SE_FILE_OBJECT,
                        OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr,
                        &dacl, nullptr, &descriptor) != ERROR_SUCCESS) {
    return false;
  }
  bool allowed = access_allowed(owner, dacl, rule);
  ::LocalFree(descriptor);
  return allowed;
}

private_security::private_security() {
  principals& p = known();
  if (!p.user.made || !p.system.made) return;
  DWORD size = sizeof(ACL);
  for (PSID sid : {p.user.sid(), p.system.sid()}) {
    // SidStart, the struct's last DWORD, is already the SID's beginning, so it is not counted
    // twice: a 12-byte SID takes 12 - 4 + 12 = 20 bytes.
    size += sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + ::GetLengthSid(sid);
  }
  dacl_ = static_cast<PACL>(::LocalAlloc(LPTR, size));
  if (dacl_ == nullptr || !::InitializeAcl(dacl_, size, ACL_REVISION)) return;
  for (PSID sid : {p.user.sid(), p.system.sid()}) {
    if (!::AddAccessAllowedAceEx(dacl_, ACL_REVISION, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE,
                                 FILE_ALL_ACCESS, sid)) {
      return;
    }
  }
  // The descriptor refers to `dacl_` rather than copying it, so both must outlive every use of the
  // attributes. SE_DACL_PROTECTED keeps a parent's inheritable entries from being added to the two
  // here.
  if (!::InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
      !::SetSecurityDescriptorDacl(&descriptor_, TRUE, dacl_, FALSE) ||
      !::SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
    return;
  }
  attributes_.nLength = sizeof attributes_;
  attributes_.lpSecurityDescriptor = &descriptor_;
  attributes_.bInheritHandle = FALSE;
  // Set last, so that an early return above never marks half-built attributes as ready.
  ready_ = true;
}

private_security::~private_security() {
  // Also frees a list left behind when construction stopped early.
  if (dacl_ != nullptr) ::LocalFree(dacl_);
}

}  // namespace dovrin::platform::win32
