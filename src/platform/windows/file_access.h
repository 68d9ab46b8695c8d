// Who may read or change a file, after the rule OpenSSH for Windows applies to private keys:
// a private file grants access to no one but its owner, SYSTEM and the Administrators group.
// And the security descriptor of a new private file: its owner only, not inherited.
#pragma once

#include <windows.h>

#include <memory>
#include <string>
#include <vector>

namespace ulx::platform::win {

enum class OthersAccess {
    None,   // owner, SYSTEM and Administrators only
    Read,   // someone else may read it
    Write,  // someone else may change it (and not read it)
    Unknown,
};

// What the ACL of the open file lets others do.
OthersAccess othersAccessOf(HANDLE file);

// Whether the open file's owner is this process's user.
bool ownedByThisUser(HANDLE file);

// Whether it is this user's, SYSTEM's or the Administrators group's.
bool ownedByThisUserOrSystem(HANDLE file);

// The icacls command that gives the file to its owner alone.
std::string icaclsMending(const std::string& path);

// Security attributes that give a new file to this process's user alone (the folder's ACL is
// not inherited). Empty when the user's identity cannot be read.
class OwnerOnly {
  public:
    OwnerOnly();
    SECURITY_ATTRIBUTES* attributes() { return ok_ ? &attributes_ : nullptr; }

  private:
    bool ok_ = false;
    std::vector<BYTE> user_;
    std::vector<BYTE> acl_;
    SECURITY_DESCRIPTOR descriptor_{};
    SECURITY_ATTRIBUTES attributes_{};
};

}  // namespace ulx::platform::win
