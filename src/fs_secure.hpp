// Files only their owner may touch: secrets (the database with its private keys, the
// configuration with its passwords) are created so that no other account can read them,
// without changing process-wide state such as the umask.
#pragma once

#include <filesystem>

#ifdef _WIN32
#include <windows.h>
#endif

namespace quillon {

#ifdef _WIN32
// Security attributes for a new file that only LocalSystem, the Administrators group and
// the file's owner (the account that creates it) may open; inherited entries are blocked.
class OwnerOnlySecurity {
 public:
  OwnerOnlySecurity();  // throws Error with the system's text
  ~OwnerOnlySecurity();
  OwnerOnlySecurity(const OwnerOnlySecurity&) = delete;
  OwnerOnlySecurity& operator=(const OwnerOnlySecurity&) = delete;
  SECURITY_ATTRIBUTES* attributes() { return &attributes_; }

 private:
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
  SECURITY_ATTRIBUTES attributes_{};
};
#endif

// Creates `path` as a new, empty file that only its owner can read and write: mode 0600 on
// POSIX systems; on Windows the DACL of OwnerOnlySecurity.
// Returns true when the file was created, false when something already exists at `path`
// (its permissions are left as they are). Throws Error for any other failure.
bool create_owner_only_file(const std::filesystem::path& path);

}  // namespace quillon
