// The DOS file services on a Windows host.
//
// How host errors become DOS errors. Every failing host call goes through
// FromWindowsError() with the operation it belongs to; nothing else turns a
// GetLastError value into a DosError. Windows kept the DOS codes 1 to 36 as
// its own, so most of the table is the identity; what differs is the split of
// "not found" by operation, the codes Windows added later, and the answers
// that are no error at all (a full disk on a write is a short write).
//
//   GetLastError              lookup  create  read  write   truncate  chdir rename execute
//                             open                  close   seek
//                                                   sync
//   2 FILE_NOT_FOUND          2       3       -     -       -         3     2      2
//   3 PATH_NOT_FOUND,
//   267 DIRECTORY, 161
//   BAD_PATHNAME, 53
//   BAD_NETPATH, 67
//   BAD_NET_NAME, 1921
//   CANT_RESOLVE_FILENAME     3       3       -     -       -         3     3      3
//   123 INVALID_NAME,
//   206 FILENAME_EXCED_RANGE  123     123     -     -       -         123   123    2
//   4 TOO_MANY_OPEN_FILES     4       4       -     -       -         -     -      4
//   5 ACCESS_DENIED,
//   1920 CANT_ACCESS_FILE     5       5       5     5       5         5     5      5
//   80 FILE_EXISTS,
//   183 ALREADY_EXISTS        5       5       -     -       -         5     5      5
//   145 DIR_NOT_EMPTY         -       -       -     -       -         -     5      -
//   1224 USER_MAPPED_FILE     -       5       -     5       5         -     -      -
//   11 BAD_FORMAT, 191
//   INVALID_EXE_SIGNATURE,
//   193 BAD_EXE_FORMAT, 216
//   EXE_MACHINE_TYPE_MISMATCH -       -       -     -       -         -     -      5
//   6 INVALID_HANDLE          6       6       6     6       6         6     6      6
//   8 NOT_ENOUGH_MEMORY,
//   14 OUTOFMEMORY, 1450
//   NO_SYSTEM_RESOURCES, 1455
//   COMMITMENT_LIMIT, 1816
//   NOT_ENOUGH_QUOTA          8       8       8     8       8         8     8      8
//   89 NO_PROC_SLOTS          -       -       -     -       -         -     -      8
//   15 INVALID_DRIVE          15      15      -     -       -         15    15     15
//   17 NOT_SAME_DEVICE        -       -       -     -       -         -     17     -
//   39 HANDLE_DISK_FULL,
//   112 DISK_FULL             -       4       -     short*  29        -     -      -
//   19 to 31 (critical)       itself in every column: 19 write-protected, 20 unknown
//                             unit, 21 not ready, ... 29 write fault, 30 read fault,
//                             31 general failure
//   1112 NO_MEDIA_IN_DRIVE,
//   1167 DEVICE_NOT_CONNECTED 21 in every column
//   1785 UNRECOGNIZED_MEDIA   26 in every column
//   1117 IO_DEVICE,
//   1392 FILE_CORRUPT, 1393
//   DISK_CORRUPT, 59
//   UNEXP_NET_ERR, 64
//   NETNAME_DELETED           31      31      30    29      29        31    31     31
//   32 SHARING_VIOLATION      32 in every column
//   33 LOCK_VIOLATION         33 in every column
//   "-": no mapping; logged once and reported as 31.
//
//   *  A write that runs out of room is no error: it returns the count of the
//      bytes that fit, which a full disk makes fewer than asked. Flushing a
//      file whose cached bytes find no room is a write fault.
//   Lookup covers the look at a name before it is used (its attributes), so
//   that a missing directory on the way is PathNotFound and a missing last
//   component FileNotFound, as the host itself splits them.
#include "platform/windows/windows_dos.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <set>
#include <utility>

namespace platform {

namespace {

const char* OpName(WindowsOp op) {
  switch (op) {
    case WindowsOp::Lookup: return "name lookup";
    case WindowsOp::Open: return "open";
    case WindowsOp::Create: return "create";
    case WindowsOp::Read: return "read";
    case WindowsOp::Write: return "write";
    case WindowsOp::Truncate: return "truncate";
    case WindowsOp::Seek: return "seek";
    case WindowsOp::Close: return "close";
    case WindowsOp::Sync: return "sync";
    case WindowsOp::ChangeDirectory: return "change directory";
    case WindowsOp::Rename: return "rename";
    case WindowsOp::Execute: return "execute";
  }
  return "operation";
}

// Says once per operation and error that the host reported something this
// layer has no DOS code for, so that the general failure it becomes can be
// traced.
void LogUnmapped(WindowsOp op, DWORD error) {
  static std::mutex mutex;
  static std::set<std::pair<int, DWORD>> logged;
  const std::lock_guard lock(mutex);
  if (!logged.insert({static_cast<int>(op), error}).second) return;
  std::fprintf(stderr, "talvero: unexpected host error in %s: Windows error %lu\n", OpName(op),
               static_cast<unsigned long>(error));
}

bool NamesOp(WindowsOp op) {
  return op == WindowsOp::Lookup || op == WindowsOp::Open || op == WindowsOp::Create ||
         op == WindowsOp::ChangeDirectory || op == WindowsOp::Rename ||
         op == WindowsOp::Execute;
}

bool WritesOp(WindowsOp op) {
  return op == WindowsOp::Write || op == WindowsOp::Truncate || op == WindowsOp::Seek ||
         op == WindowsOp::Close || op == WindowsOp::Sync;
}

std::unexpected<DosError> Fail(DosError error) { return std::unexpected(error); }
std::unexpected<DosError> FailHost(WindowsOp op) {
  return std::unexpected(FromWindowsError(op, ::GetLastError()));
}

char UpperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

bool IsForbidden(char c) {
  const auto byte = static_cast<unsigned char>(c);
  if (byte < 0x20) return true;
  switch (c) {
    case '*': case '?': case '"': case '+': case ',': case ':': case ';':
    case '<': case '=': case '>': case '[': case ']': case '|':
      return true;
    default:
      return false;
  }
}

// The longest component and the longest whole host path the file services
// hand to the host (without the "\\?\" form, which would also let a name
// such as CON through as a file).
constexpr std::size_t kMaxComponent = 255;
constexpr std::size_t kMaxHostPath = MAX_PATH - 1;

std::wstring JoinHost(const std::wstring& root, const std::vector<std::string>& components) {
  std::wstring path = root;
  for (const auto& component : components) {
    if (path.empty() || path.back() != L'\\') path += L'\\';
    path += WideFromBytes(component);
  }
  if (path.size() == 2 && path[1] == L':') path += L'\\';
  return path;
}

std::wstring NormalisedRoot(std::string_view root) {
  std::wstring wide = WideFromBytes(root);
  for (auto& c : wide) {
    if (c == L'/') c = L'\\';
  }
  while (wide.size() > 3 && wide.back() == L'\\') wide.pop_back();
  if (wide.size() == 2 && wide[1] == L':') wide += L'\\';
  return wide;
}

// The components of a host directory below its drive's root ("C:\A\B" is
// A, B), as UTF-8.
std::vector<std::string> ComponentsBelowRoot(std::wstring_view path) {
  std::vector<std::string> components;
  std::size_t start = 3;
  while (start < path.size()) {
    std::size_t end = path.find_first_of(L"\\/", start);
    if (end == std::wstring_view::npos) end = path.size();
    if (end > start) components.push_back(Utf8FromWide(path.substr(start, end - start)));
    start = end + 1;
  }
  return components;
}

// Whether the host takes the name for a device in every directory (CON,
// NUL, COM1, ...), with or without an extension.
bool IsDeviceName(std::string_view component) {
  std::string base(component.substr(0, component.find('.')));
  while (!base.empty() && base.back() == ' ') base.pop_back();
  for (char& c : base) c = UpperAscii(c);
  static constexpr std::string_view devices[] = {"CON", "PRN", "AUX", "NUL", "CONIN$",
                                                 "CONOUT$", "CLOCK$"};
  if (std::ranges::find(devices, base) != std::end(devices)) return true;
  return base.size() == 4 && (base.starts_with("COM") || base.starts_with("LPT")) &&
         base[3] >= '0' && base[3] <= '9';
}

// The components as the host spells them, each looked up in the directory
// before it; a component the host does not answer for stays as written.
std::vector<std::string> HostSpelling(const std::wstring& root,
                                      const std::vector<std::string>& components) {
  std::vector<std::string> spelling;
  for (const auto& component : components) {
    spelling.push_back(component);
    WIN32_FIND_DATAW found{};
    const std::wstring path = JoinHost(root, spelling);
    const HANDLE search = ::FindFirstFileW(path.c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) continue;
    ::FindClose(search);
    spelling.back() = Utf8FromWide(found.cFileName);
  }
  return spelling;
}

// A command-line argument as the C runtime of the started program reads it
// back: in quotes, with quotes and the backslashes before them escaped.
std::wstring Quoted(const std::wstring& argument) {
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') out.append(backslashes * 2 + 1, L'\\');
    else out.append(backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');
  out += L'"';
  return out;
}

// The entry "=X:=X:\DIR" by which the host tells a started program the
// current directory of a drive that is not its own current one.
bool IsDriveDirectoryEntry(std::string_view entry) {
  return entry.size() >= 4 && entry[0] == '=' && IsAsciiLetter(entry[1]) && entry[2] == ':' &&
         entry[3] == '=';
}

constexpr Handle kFirstHandle = 5;

}  // namespace

DosError FromWindowsError(WindowsOp op, DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
      if (op == WindowsOp::Create || op == WindowsOp::ChangeDirectory) {
        return DosError::PathNotFound;
      }
      if (NamesOp(op)) return DosError::FileNotFound;
      break;
    case ERROR_PATH_NOT_FOUND:
    case ERROR_DIRECTORY:
    case ERROR_BAD_PATHNAME:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_CANT_RESOLVE_FILENAME:
      if (NamesOp(op)) return DosError::PathNotFound;
      break;
    case ERROR_INVALID_NAME:
    case ERROR_FILENAME_EXCED_RANGE:
      if (op == WindowsOp::Execute) return DosError::FileNotFound;
      if (NamesOp(op)) return DosError::InvalidName;
      break;
    case ERROR_TOO_MANY_OPEN_FILES:
      if (op == WindowsOp::Lookup || op == WindowsOp::Open || op == WindowsOp::Create ||
          op == WindowsOp::Execute) {
        return DosError::TooManyOpenFiles;
      }
      break;
    case ERROR_ACCESS_DENIED:
    case ERROR_CANT_ACCESS_FILE:
      return DosError::AccessDenied;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      if (NamesOp(op)) return DosError::AccessDenied;
      break;
    case ERROR_DIR_NOT_EMPTY:
      if (op == WindowsOp::Rename) return DosError::AccessDenied;
      break;
    case ERROR_USER_MAPPED_FILE:
      if (op == WindowsOp::Create || WritesOp(op)) return DosError::AccessDenied;
      break;
    case ERROR_BAD_FORMAT:
    case ERROR_INVALID_EXE_SIGNATURE:
    case ERROR_BAD_EXE_FORMAT:
    case ERROR_EXE_MACHINE_TYPE_MISMATCH:
      if (op == WindowsOp::Execute) return DosError::AccessDenied;
      break;
    case ERROR_INVALID_HANDLE:
      return DosError::InvalidHandle;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
    case ERROR_NO_SYSTEM_RESOURCES:
    case ERROR_COMMITMENT_LIMIT:
    case ERROR_NOT_ENOUGH_QUOTA:
      return DosError::InsufficientMemory;
    case ERROR_NO_PROC_SLOTS:
      if (op == WindowsOp::Execute) return DosError::InsufficientMemory;
      break;
    case ERROR_INVALID_DRIVE:
      if (NamesOp(op)) return DosError::InvalidDrive;
      break;
    case ERROR_NOT_SAME_DEVICE:
      if (op == WindowsOp::Rename) return DosError::NotSameDevice;
      break;
    case ERROR_HANDLE_DISK_FULL:
    case ERROR_DISK_FULL:
      // A create in a directory without room for the entry; DOS programs call
      // that "too many files".
      if (op == WindowsOp::Create) return DosError::TooManyOpenFiles;
      if (WritesOp(op)) return DosError::WriteFault;
      break;
    case ERROR_WRITE_PROTECT:
    case ERROR_BAD_UNIT:
    case ERROR_NOT_READY:
    case ERROR_BAD_COMMAND:
    case ERROR_CRC:
    case ERROR_BAD_LENGTH:
    case ERROR_SEEK:
    case ERROR_NOT_DOS_DISK:
    case ERROR_SECTOR_NOT_FOUND:
    case ERROR_OUT_OF_PAPER:
    case ERROR_WRITE_FAULT:
    case ERROR_READ_FAULT:
    case ERROR_GEN_FAILURE:
      // The critical errors kept their DOS numbers.
      return static_cast<DosError>(error);
    case ERROR_NO_MEDIA_IN_DRIVE:
    case ERROR_DEVICE_NOT_CONNECTED:
      return DosError::DriveNotReady;
    case ERROR_UNRECOGNIZED_MEDIA:
      return DosError::UnknownMedium;
    case ERROR_IO_DEVICE:
    case ERROR_FILE_CORRUPT:
    case ERROR_DISK_CORRUPT:
    case ERROR_UNEXP_NET_ERR:
    case ERROR_NETNAME_DELETED:
      if (op == WindowsOp::Read) return DosError::ReadFault;
      if (WritesOp(op)) return DosError::WriteFault;
      return DosError::GeneralFailure;
    case ERROR_SHARING_VIOLATION:
      return DosError::SharingViolation;
    case ERROR_LOCK_VIOLATION:
      return DosError::LockViolation;
    default:
      break;
  }
  LogUnmapped(op, error);
  return DosError::GeneralFailure;
}

std::wstring WideFromBytes(std::string_view bytes) {
  if (bytes.empty()) return {};
  const int size = static_cast<int>(bytes.size());
  UINT page = CP_UTF8;
  DWORD flags = MB_ERR_INVALID_CHARS;
  int length = ::MultiByteToWideChar(page, flags, bytes.data(), size, nullptr, 0);
  if (length <= 0) {
    page = CP_OEMCP;
    flags = 0;
    length = ::MultiByteToWideChar(page, flags, bytes.data(), size, nullptr, 0);
  }
  if (length <= 0) return {};
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  ::MultiByteToWideChar(page, flags, bytes.data(), size, wide.data(), length);
  return wide;
}

std::string Utf8FromWide(std::wstring_view wide) {
  if (wide.empty()) return {};
  const int size = static_cast<int>(wide.size());
  const int length =
      ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
  if (length <= 0) return {};
  std::string bytes(static_cast<std::size_t>(length), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, bytes.data(), length, nullptr, nullptr);
  return bytes;
}

WindowsDos::WindowsDos(std::vector<DriveRoot> drives, char currentDrive)
    : currentDrive_(UpperAscii(currentDrive)) {
  for (auto& drive : drives) {
    drives_[UpperAscii(drive.letter)] =
        Drive{NormalisedRoot(drive.hostRoot), std::move(drive.currentDirectory)};
  }
}

WindowsDos::~WindowsDos() {
  // Whatever the program leaves open is closed as DOS closes it at the end of
  // a program.
  for (auto& [handle, file] : files_) ::CloseHandle(file.handle);
  for (auto& [name, handle] : kept_) ::CloseHandle(handle);
}

void WindowsDos::Keep(const DosName& name, const std::wstring& path) {
  const std::string key = name.Canonical();
  if (kept_.contains(key)) return;
  // Without FILE_SHARE_DELETE: no one else may erase or rename the file.
  const HANDLE handle = ::CreateFileW(path.c_str(), GENERIC_READ,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle != INVALID_HANDLE_VALUE) kept_.emplace(key, handle);
}

void WindowsDos::Release(const DosName& name) {
  const auto it = kept_.find(name.Canonical());
  if (it == kept_.end()) return;
  ::CloseHandle(it->second);
  kept_.erase(it);
}

std::unique_ptr<WindowsDos> WindowsDos::ForHost() {
  std::vector<DriveRoot> drives;
  const DWORD letters = ::GetLogicalDrives();
  for (int i = 0; i < 26; ++i) {
    if ((letters & (1u << i)) == 0) continue;
    const char letter = static_cast<char>('A' + i);
    DriveRoot drive{letter, std::string{letter, ':', '\\'}, {}};
    // "X:" alone is the drive's current directory, as the host keeps it for
    // this process (the "=X:" entries of the environment that the command
    // interpreter left); the root when it keeps none.
    const wchar_t relative[] = {static_cast<wchar_t>(L'A' + i), L':', L'\0'};
    wchar_t full[MAX_PATH];
    const DWORD length = ::GetFullPathNameW(relative, MAX_PATH, full, nullptr);
    if (length > 3 && length < MAX_PATH && full[1] == L':') {
      drive.currentDirectory = ComponentsBelowRoot(std::wstring_view(full, length));
    }
    drives.push_back(std::move(drive));
  }
  char current = 'C';
  wchar_t cwd[MAX_PATH];
  const DWORD length = ::GetCurrentDirectoryW(MAX_PATH, cwd);
  const bool lettered = length >= 3 && length < MAX_PATH && cwd[1] == L':' &&
                        ((cwd[0] >= L'A' && cwd[0] <= L'Z') || (cwd[0] >= L'a' && cwd[0] <= L'z'));
  if (lettered) {
    current = UpperAscii(static_cast<char>(cwd[0]));
    for (auto& drive : drives) {
      if (drive.letter == current) drive.currentDirectory = ComponentsBelowRoot({cwd, length});
    }
  } else {
    // A network share or another place without a drive letter: DOS knows no
    // such thing, so the run starts in the root of C:, and so does the process.
    ::SetCurrentDirectoryW(L"C:\\");
  }
  if (std::ranges::none_of(drives, [&](const DriveRoot& d) { return d.letter == current; })) {
    drives.push_back(DriveRoot{current, std::string{current, ':', '\\'}, {}});
  }
  return std::make_unique<WindowsDos>(std::move(drives), current);
}

const WindowsDos::Drive* WindowsDos::FindDrive(char letter) const {
  const auto it = drives_.find(UpperAscii(letter));
  return it == drives_.end() ? nullptr : &it->second;
}

WindowsDos::OpenFile* WindowsDos::FindFile(Handle handle) {
  const auto it = files_.find(handle);
  return it == files_.end() ? nullptr : &it->second;
}

const WindowsDos::OpenFile* WindowsDos::FindFile(Handle handle) const {
  const auto it = files_.find(handle);
  return it == files_.end() ? nullptr : &it->second;
}

std::expected<DosName, DosError> WindowsDos::Resolve(std::string_view name) const {
  if (name.empty()) return Fail(DosError::InvalidName);
  char drive = currentDrive_;
  std::string_view rest = name;
  if (name.size() >= 2 && name[1] == ':' && IsAsciiLetter(name[0])) {
    drive = UpperAscii(name[0]);
    rest = name.substr(2);
  }
  if (std::ranges::any_of(rest, IsForbidden)) return Fail(DosError::InvalidName);
  const Drive* root = FindDrive(drive);
  if (root == nullptr) return Fail(DosError::InvalidDrive);

  DosName resolved{drive, {}};
  if (rest.empty() || !IsSeparator(rest.front())) resolved.components = root->current;
  std::size_t start = 0;
  while (start <= rest.size()) {
    std::size_t end = start;
    while (end < rest.size() && !IsSeparator(rest[end])) ++end;
    const std::string_view part = rest.substr(start, end - start);
    if (part == "..") {
      if (resolved.components.empty()) return Fail(DosError::InvalidName);
      resolved.components.pop_back();
    } else if (!part.empty() && part != ".") {
      if (part.size() > kMaxComponent) return Fail(DosError::InvalidName);
      resolved.components.emplace_back(part);
    }
    start = end + 1;
  }
  if (JoinHost(root->hostRoot, resolved.components).size() > kMaxHostPath) {
    return Fail(DosError::InvalidName);
  }
  return resolved;
}

char WindowsDos::CurrentDrive() const { return currentDrive_; }

std::expected<DosName, DosError> WindowsDos::CurrentDirectory(char drive) const {
  const Drive* found = FindDrive(drive);
  if (found == nullptr) return Fail(DosError::InvalidDrive);
  return DosName{UpperAscii(drive), found->current};
}

std::expected<std::wstring, DosError> WindowsDos::WidePath(const DosName& name) const {
  const Drive* drive = FindDrive(name.drive);
  if (drive == nullptr) return Fail(DosError::InvalidDrive);
  return JoinHost(drive->hostRoot, name.components);
}

std::expected<std::string, DosError> WindowsDos::HostPath(const DosName& name) const {
  auto path = WidePath(name);
  if (!path) return std::unexpected(path.error());
  return Utf8FromWide(*path);
}

std::expected<void, DosError> WindowsDos::ChangeDirectory(std::string_view path) {
  auto name = Resolve(path);
  if (!name) return std::unexpected(name.error());
  auto host = WidePath(*name);
  if (!host) return std::unexpected(host.error());
  const DWORD attributes = ::GetFileAttributesW(host->c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return FailHost(WindowsOp::ChangeDirectory);
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return Fail(DosError::PathNotFound);
  // The directory is kept as the host spells it, whatever letters the
  // program wrote, as the host would show it to a started program.
  Drive& drive = drives_.at(name->drive);
  std::vector<std::string> spelling = HostSpelling(drive.hostRoot, name->components);
  const std::wstring spelt = JoinHost(drive.hostRoot, spelling);
  // The current drive's directory is the process's current directory too, so
  // that a program started from here starts in it.
  if (name->drive == currentDrive_ && !::SetCurrentDirectoryW(spelt.c_str())) {
    return FailHost(WindowsOp::ChangeDirectory);
  }
  drive.current = std::move(spelling);
  return {};
}

std::expected<Handle, DosError> WindowsDos::Open(const DosName& name, const OpenMode& mode) {
  auto path = WidePath(name);
  if (!path) return std::unexpected(path.error());
  if (name.components.empty()) return Fail(DosError::AccessDenied);
  // Only files on a disk: a device, which the program has no use for, is
  // never opened at all.
  if (IsDeviceName(name.components.back())) return Fail(DosError::AccessDenied);
  // A read-only file is refused to a writer before anything is opened (or,
  // for Create, cut), also where the host would let this user write it.
  if ((mode.access & GENERIC_WRITE) != 0) {
    const DWORD attributes = ::GetFileAttributesW(path->c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0 &&
        (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      return Fail(DosError::AccessDenied);
    }
  }
  OpenFile file;
  file.canRead = (mode.access & GENERIC_READ) != 0;
  file.canWrite = (mode.access & GENERIC_WRITE) != 0;
  file.handle = ::CreateFileW(path->c_str(), mode.access, mode.share, nullptr, mode.disposition,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file.handle == INVALID_HANDLE_VALUE) return FailHost(mode.op);
  // Only regular files on a disk, also when a name reaches something else.
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileType(file.handle) != FILE_TYPE_DISK ||
      !::GetFileInformationByHandle(file.handle, &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    ::CloseHandle(file.handle);
    return Fail(DosError::AccessDenied);
  }
  file.written = mode.disposition == CREATE_ALWAYS;
  Handle handle = kFirstHandle;
  while (files_.contains(handle)) ++handle;
  files_.emplace(handle, file);
  return handle;
}

std::expected<Handle, DosError> WindowsDos::OpenRead(const DosName& name) {
  // Readers share: others may read the file meanwhile, no one write, rename
  // or erase it.
  return Open(name, {GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, WindowsOp::Open});
}

std::expected<Handle, DosError> WindowsDos::OpenWrite(const DosName& name) {
  // A writer is exclusive.
  return Open(name, {GENERIC_WRITE, 0, OPEN_EXISTING, WindowsOp::Open});
}

std::expected<Handle, DosError> WindowsDos::Create(const DosName& name) {
  // CREATE_ALWAYS cuts an existing file only once the exclusive open has
  // succeeded, so a file that another program has open is left whole; a
  // read-only file is refused.
  return Open(name, {GENERIC_READ | GENERIC_WRITE, 0, CREATE_ALWAYS, WindowsOp::Create});
}

std::expected<std::size_t, DosError> WindowsDos::Read(Handle handle, std::span<char> buffer) {
  OpenFile* file = FindFile(handle);
  if (file == nullptr) return Fail(DosError::InvalidHandle);
  if (!file->canRead) return Fail(DosError::AccessDenied);
  std::size_t done = 0;
  while (done < buffer.size()) {
    const DWORD ask = static_cast<DWORD>(std::min<std::size_t>(buffer.size() - done, 1u << 30));
    DWORD got = 0;
    if (!::ReadFile(file->handle, buffer.data() + done, ask, &got, nullptr)) {
      if (::GetLastError() == ERROR_HANDLE_EOF) break;
      if (done > 0) break;
      return FailHost(WindowsOp::Read);
    }
    if (got == 0) break;
    done += got;
  }
  return done;
}

std::expected<std::size_t, DosError> WindowsDos::Write(Handle handle,
                                                       std::span<const char> bytes) {
  OpenFile* file = FindFile(handle);
  if (file == nullptr) return Fail(DosError::InvalidHandle);
  if (!file->canWrite) return Fail(DosError::AccessDenied);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const DWORD ask = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
    DWORD put = 0;
    const BOOL ok = ::WriteFile(file->handle, bytes.data() + done, ask, &put, nullptr);
    done += put;
    if (put > 0) file->written = true;
    if (!ok) {
      const DWORD error = ::GetLastError();
      // Out of room: the bytes that fit are the answer.
      if (error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL) break;
      return std::unexpected(FromWindowsError(WindowsOp::Write, error));
    }
    if (put == 0) break;
  }
  return done;
}

std::expected<void, DosError> WindowsDos::Truncate(Handle handle) {
  OpenFile* file = FindFile(handle);
  if (file == nullptr) return Fail(DosError::InvalidHandle);
  if (!file->canWrite) return Fail(DosError::AccessDenied);
  if (!::SetEndOfFile(file->handle)) return FailHost(WindowsOp::Truncate);
  file->written = true;
  return {};
}

std::expected<void, DosError> WindowsDos::Seek(Handle handle, std::uint64_t offset) {
  OpenFile* file = FindFile(handle);
  if (file == nullptr) return Fail(DosError::InvalidHandle);
  if (offset > static_cast<std::uint64_t>(INT64_MAX)) {
    return std::unexpected(FromWindowsError(WindowsOp::Seek, ERROR_NEGATIVE_SEEK));
  }
  LARGE_INTEGER to{};
  to.QuadPart = static_cast<LONGLONG>(offset);
  if (!::SetFilePointerEx(file->handle, to, nullptr, FILE_BEGIN)) return FailHost(WindowsOp::Seek);
  return {};
}

std::expected<void, DosError> WindowsDos::Close(Handle handle) {
  const auto it = files_.find(handle);
  if (it == files_.end()) return Fail(DosError::InvalidHandle);
  const OpenFile file = it->second;
  files_.erase(it);
  std::expected<void, DosError> result;
  // The written file is on disk before its handle goes: CommitAll then owes
  // nothing to files closed before it, wherever they have been renamed to.
  if (file.written && !::FlushFileBuffers(file.handle)) result = FailHost(WindowsOp::Close);
  if (!::CloseHandle(file.handle) && result) result = FailHost(WindowsOp::Close);
  return result;
}

bool WindowsDos::IsSameFile(const DosName& name, Handle handle) const {
  const OpenFile* file = FindFile(handle);
  if (file == nullptr) return false;
  auto path = WidePath(name);
  if (!path) return false;
  // Opened for its attributes only, sharing everything, so that the look
  // itself never disturbs an open of the file.
  const HANDLE named = ::CreateFileW(path->c_str(), FILE_READ_ATTRIBUTES,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (named == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION a{};
  BY_HANDLE_FILE_INFORMATION b{};
  const bool known = ::GetFileInformationByHandle(named, &a) &&
                     ::GetFileInformationByHandle(file->handle, &b);
  ::CloseHandle(named);
  return known && a.dwVolumeSerialNumber == b.dwVolumeSerialNumber &&
         a.nFileIndexHigh == b.nFileIndexHigh && a.nFileIndexLow == b.nFileIndexLow;
}

std::expected<void, DosError> WindowsDos::Rename(const DosName& from, const DosName& to) {
  const Drive* drive = FindDrive(from.drive);
  if (drive == nullptr || FindDrive(to.drive) == nullptr) return Fail(DosError::InvalidDrive);
  if (UpperAscii(from.drive) != UpperAscii(to.drive)) return Fail(DosError::NotSameDevice);
  if (from.components.empty() || to.components.empty()) return Fail(DosError::AccessDenied);
  auto old = WidePath(from);
  auto target = WidePath(to);
  if (!old || !target) return Fail(DosError::InvalidDrive);
  // The old file must be there, and the new name must be free in every
  // letter case: a rename to the file's own name in other letters is a new
  // name that exists, as on DOS.
  const DWORD attributes = ::GetFileAttributesW(old->c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return FailHost(WindowsOp::Rename);
  if (from == to) return Fail(DosError::AccessDenied);
  // Without MOVEFILE_REPLACE_EXISTING the host refuses a new name that
  // exists, also one that appears meanwhile; without MOVEFILE_COPY_ALLOWED
  // it never copies. A file that another program holds open is refused with
  // a sharing violation, since no open here shares the right to rename.
  // The run's own hold on the file goes for the rename, and comes back on
  // the new name.
  const bool kept = kept_.contains(from.Canonical());
  Release(from);
  if (!::MoveFileExW(old->c_str(), target->c_str(), MOVEFILE_WRITE_THROUGH)) {
    const DWORD error = ::GetLastError();
    if (kept) Keep(from, *old);
    return std::unexpected(FromWindowsError(WindowsOp::Rename, error));
  }
  Keep(to, *target);
  return {};
}

std::expected<void, DosError> WindowsDos::CommitAll() {
  std::expected<void, DosError> result;
  for (auto& [handle, file] : files_) {
    if (!file.written) continue;
    if (!::FlushFileBuffers(file.handle)) {
      if (result) result = FailHost(WindowsOp::Sync);
      continue;
    }
    file.written = false;
  }
  return result;
}

std::expected<void, DosError> WindowsDos::Execute(const DosName& program, std::string_view tail,
                                                  const Environment& environment) {
  auto path = WidePath(program);
  if (!path) return std::unexpected(path.error());
  const DWORD attributes = ::GetFileAttributesW(path->c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return FailHost(WindowsOp::Execute);
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return Fail(DosError::AccessDenied);

  // The command line is the program's own name, then the tail, as a DOS
  // command interpreter's command line reads.
  std::wstring commandLine = Quoted(*path);
  if (!tail.empty()) commandLine += L' ' + WideFromBytes(tail);

  // The environment, with the current directories of the other drives in
  // the host's "=X:" entries, so that the interpreter works with them.
  std::wstring block;
  for (const auto& [letter, drive] : drives_) {
    if (letter == currentDrive_ || drive.current.empty()) continue;
    const std::wstring directory = JoinHost(drive.hostRoot, drive.current);
    block += L'=';
    block += static_cast<wchar_t>(letter);
    block += L":=" + directory;
    block += L'\0';
  }
  for (const auto& entry : environment) {
    if (entry.empty() || IsDriveDirectoryEntry(entry)) continue;
    block += WideFromBytes(entry);
    block += L'\0';
  }
  if (block.empty()) block += L'\0';
  block += L'\0';

  const Drive& current = drives_.at(currentDrive_);
  const std::wstring directory = JoinHost(current.hostRoot, current.current);

  // The same standard streams: handed over explicitly, and inheritable for
  // that; the program's own files are not.
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  for (HANDLE stream : {startup.hStdInput, startup.hStdOutput, startup.hStdError}) {
    if (stream != nullptr && stream != INVALID_HANDLE_VALUE) {
      ::SetHandleInformation(stream, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    }
  }
  PROCESS_INFORMATION process{};
  if (!::CreateProcessW(path->c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                        CREATE_UNICODE_ENVIRONMENT, block.data(), directory.c_str(), &startup,
                        &process)) {
    return FailHost(WindowsOp::Execute);
  }
  ::CloseHandle(process.hThread);
  // The exit status is not looked at.
  ::WaitForSingleObject(process.hProcess, INFINITE);
  ::CloseHandle(process.hProcess);
  return {};
}

}  // namespace platform
