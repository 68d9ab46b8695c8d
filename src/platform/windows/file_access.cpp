#include "platform/windows/file_access.h"

#include <aclapi.h>
#include <sddl.h>

namespace ulx::platform::win {
namespace {

constexpr ACCESS_MASK kReadRights = FILE_READ_DATA | GENERIC_READ | GENERIC_ALL | MAXIMUM_ALLOWED;
constexpr ACCESS_MASK kWriteRights = FILE_WRITE_DATA | FILE_APPEND_DATA | GENERIC_WRITE |
                                     WRITE_DAC | WRITE_OWNER | DELETE;

bool wellKnown(PSID sid, WELL_KNOWN_SID_TYPE type) { return IsWellKnownSid(sid, type) != FALSE; }

// This process's user, which may differ from the owner when the owner is Administrators.
std::vector<BYTE> processUser() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<BYTE> buf(size);
    const BOOL ok = size && GetTokenInformation(token, TokenUser, buf.data(), size, &size);
    CloseHandle(token);
    if (!ok) return {};
    const PSID sid = reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid;
    std::vector<BYTE> copy(GetLengthSid(sid));
    CopySid(static_cast<DWORD>(copy.size()), copy.data(), sid);
    return copy;
}

}  // namespace

OthersAccess othersAccessOf(HANDLE file) {
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (GetSecurityInfo(file, SE_FILE_OBJECT,
                        OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr,
                        &dacl, nullptr, &sd) != ERROR_SUCCESS) {
        return OthersAccess::Unknown;
    }
    const std::unique_ptr<void, decltype(&LocalFree)> freed(sd, LocalFree);
    if (!dacl) return OthersAccess::Read;  // no DACL: everyone has every right
    std::vector<BYTE> me = processUser();
    bool read = false, write = false;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        if (!GetAce(dacl, i, &ace)) return OthersAccess::Unknown;
        const auto* header = static_cast<ACE_HEADER*>(ace);
        if (header->AceFlags & INHERIT_ONLY_ACE) continue;  // for files made in it, not for it
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
        const auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        const PSID sid = const_cast<DWORD*>(&allowed->SidStart);
        if ((owner && EqualSid(sid, owner)) || (!me.empty() && EqualSid(sid, me.data())) ||
            wellKnown(sid, WinLocalSystemSid) || wellKnown(sid, WinBuiltinAdministratorsSid)) {
            continue;
        }
        read = read || (allowed->Mask & kReadRights);
        write = write || (allowed->Mask & kWriteRights);
    }
    if (read) return OthersAccess::Read;
    return write ? OthersAccess::Write : OthersAccess::None;
}

namespace {

// The file's owner as a copy, empty when it cannot be read.
std::vector<BYTE> ownerOf(HANDLE file) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                        nullptr, nullptr, &sd) != ERROR_SUCCESS) {
        return {};
    }
    const std::unique_ptr<void, decltype(&LocalFree)> freed(sd, LocalFree);
    if (!owner) return {};
    std::vector<BYTE> copy(GetLengthSid(owner));
    CopySid(static_cast<DWORD>(copy.size()), copy.data(), owner);
    return copy;
}

}  // namespace

bool ownedByThisUserOrSystem(HANDLE file) {
    std::vector<BYTE> owner = ownerOf(file);
    if (owner.empty()) return false;
    const PSID sid = owner.data();
    std::vector<BYTE> me = processUser();
    return (!me.empty() && EqualSid(sid, me.data())) || wellKnown(sid, WinLocalSystemSid) ||
           wellKnown(sid, WinBuiltinAdministratorsSid);
}

bool ownedByThisUser(HANDLE file) {
    std::vector<BYTE> owner = ownerOf(file);
    const std::vector<BYTE> me = processUser();
    return !owner.empty() && !me.empty() && EqualSid(owner.data(), const_cast<BYTE*>(me.data()));
}

std::string icaclsMending(const std::string& path) {
    return "icacls \"" + path + "\" /inheritance:r /grant:r \"%USERNAME%\":F";
}

OwnerOnly::OwnerOnly() : user_(processUser()) {
    if (user_.empty()) return;
    const DWORD acl_size = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(user_.data());
    acl_.resize(acl_size);
    auto* acl = reinterpret_cast<PACL>(acl_.data());
    ok_ = InitializeAcl(acl, acl_size, ACL_REVISION) &&
          AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, user_.data()) &&
          InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) &&
          SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE) &&
          SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
    attributes_.nLength = sizeof attributes_;
    attributes_.lpSecurityDescriptor = &descriptor_;
    attributes_.bInheritHandle = FALSE;
}

}  // namespace ulx::platform::win
