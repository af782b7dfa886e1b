// FindHostEntry on Windows (see host_names.h).
//
// Windows itself finds a name ignoring letter case, so the entry a component
// names is the one the host finds for it; what comes back is the entry's name
// as the host spells it. "." and ".." are the directory's own entries, as on
// POSIX: the host would fold them into the path before looking.
#include <windows.h>

#include "platform/host_names.h"
#include "platform/windows/host_errors.h"
#include "platform/windows/wide_text.h"

namespace platform {

namespace {

std::unexpected<DosError> MissingDirectory() { return std::unexpected(DosError::PathNotFound); }

bool IsDirectory(const std::wstring& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace

std::expected<std::string, LookupFailure> FindHostEntry(const std::string& directory,
                                                       std::string_view component, Spelling) {
  if (component == "." || component == "..") {
    if (!IsDirectory(WideFromBytes(directory))) {
      return MissingDirectory();
    }
    return std::string(component);
  }
  // A search pattern is no name: no entry is named by one.
  if (component.find_first_of("*?") != std::string_view::npos) return std::string();
  const std::wstring path = WideFromBytes(JoinHost(directory, component));
  WIN32_FIND_DATAW found{};
  const HANDLE search = ::FindFirstFileW(path.c_str(), &found);
  if (search != INVALID_HANDLE_VALUE) {
    ::FindClose(search);
    return Utf8FromWide(found.cFileName);
  }
  const DWORD error = ::GetLastError();
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_NO_MORE_FILES:
      return IsDirectory(WideFromBytes(directory))
                 ? std::expected<std::string, LookupFailure>(std::string())
                 : MissingDirectory();
    case ERROR_PATH_NOT_FOUND:
    case ERROR_DIRECTORY:
    case ERROR_BAD_PATHNAME:
      return MissingDirectory();
    default:
      return std::unexpected(FromWindowsError(WindowsOp::Lookup, error));
  }
}

}  // namespace platform
