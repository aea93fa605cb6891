#include "fs_secure.hpp"

#include <optional>

#include <fmt/format.h>

#include "error.hpp"
#include "path_text.hpp"

#ifdef _WIN32
#include <windows.h>
// (sddl.h needs windows.h before it)
#include <sddl.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace quillon {

#ifdef _WIN32

namespace {
// Protected (no inherited entries); full access for LocalSystem, the Administrators group
// and the owner. Without the owner entry a console run by an ordinary account could not
// reopen the database or configuration it has just written.
constexpr wchar_t kOwnerOnlySddl[] = L"D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;OW)";
}  // namespace

OwnerOnlySecurity::OwnerOnlySecurity() {
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kOwnerOnlySddl, SDDL_REVISION_1, &descriptor_,
                                                            nullptr)) {
    throw Error("build owner-only security descriptor", os_error_text(static_cast<int>(GetLastError())));
  }
  attributes_.nLength = sizeof attributes_;
  attributes_.lpSecurityDescriptor = descriptor_;
  attributes_.bInheritHandle = FALSE;
}

OwnerOnlySecurity::~OwnerOnlySecurity() { LocalFree(descriptor_); }

bool create_owner_only_file(const std::filesystem::path& path) {
  std::optional<OwnerOnlySecurity> security;
  try {
    security.emplace();
  } catch (...) {
    rethrow_with_context(fmt::format("create {}", path_to_utf8(path)));
  }
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, security->attributes(), CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  const DWORD error = GetLastError();
  if (file == INVALID_HANDLE_VALUE) {
    if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) return false;
    throw Error(fmt::format("create {}", path_to_utf8(path)), os_error_text(static_cast<int>(error)));
  }
  CloseHandle(file);
  return true;
}

#else

bool create_owner_only_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd < 0) {
    if (errno == EEXIST) return false;
    throw Error(fmt::format("create {}", path.string()), os_error_text(errno));
  }
  // The umask may have taken bits away from 0600 (never added any); set the mode exactly
  // on the descriptor instead of touching the process-wide umask.
  if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0) {
    int saved = errno;
    ::close(fd);
    ::unlink(path.c_str());
    throw Error(fmt::format("create {}", path.string()), os_error_text(saved));
  }
  ::close(fd);
  return true;
}

#endif

}  // namespace quillon
