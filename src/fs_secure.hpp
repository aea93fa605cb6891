// Files only their owner may touch: secrets (the database with its private keys, the
// configuration with its passwords) are created so that no other account can read them,
// without changing process-wide state such as the umask.
#pragma once

#include <filesystem>

namespace quillon {

// Creates `path` as a new, empty file that only its owner can read and write: mode 0600 on
// POSIX systems; on Windows a protected DACL that grants SYSTEM and Administrators only.
// Returns true when the file was created, false when something already exists at `path`
// (its permissions are left as they are). Throws Error for any other failure.
bool create_owner_only_file(const std::filesystem::path& path);

}  // namespace quillon
