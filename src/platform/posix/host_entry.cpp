// FindHostEntry on POSIX (see host_names.h).
//
// A component names the entry that matches it ignoring ASCII letter case when
// it is the only one, and is ambiguous when there are more, so finding it
// takes a read of the whole directory. A directory is read once a run: the
// read collects the entries of every name the run expects to look for
// (ExpectLookups), not of the others, so that what is kept stays small
// whatever the directory's size, and later lookups in the directory answer
// from that listing. A listing is kept for the directory's device and inode
// and answers only while the directory's modification and change times are
// the ones it was read at, which every entry created, removed or renamed
// there moves. A change within the same tick of the file system's clock
// may leave both times as they were, so a listing read within a tick of the
// directory's last change answers only the lookup that read it. Only a
// directory that may be searched but not read is looked into for the exact
// spelling alone, since nothing else can be seen there.
#include <dirent.h>
#include <limits.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/ASCII.h"
#include "platform/host_names.h"
#include "platform/posix/host_entry.h"
#include "platform/posix/host_errors.h"
#include "platform/posix/retry.h"

namespace platform {

namespace {

// What one read of a directory found of the expected names.
struct Listing {
  dev_t device = 0;
  ino_t inode = 0;
  timespec modified{};
  timespec changed{};
  std::unordered_set<std::string> expected;  // the names it collected, upper case
  std::vector<std::string> entries;   // the entries that match one of them
};

// Directories a run looks into are few; a bound keeps a run that wanders
// through many from keeping them all.
constexpr std::size_t KeptListings = 32;

std::mutex listingsMutex;
std::list<Listing> listings;

bool SameTime(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

std::int64_t Nanoseconds(const timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// How close to a directory's last change a read may be and still be kept: a
// tick of the clock the file system stamps times from, with room for a file
// system that keeps them coarser. Times with no fraction of a second at all
// come from one that keeps whole seconds or two (FAT).
std::int64_t TickAfter(const struct stat& st) {
  if (st.st_mtim.tv_nsec == 0 && st.st_ctim.tv_nsec == 0) return 2'000'000'000;
  timespec resolution{};
  if (::clock_getres(CLOCK_REALTIME_COARSE, &resolution) != 0) resolution.tv_nsec = 10'000'000;
  return Nanoseconds(resolution) + 20'000'000;
}

// Whether the listing collected the entries of a name: a look in a set, so
// that each entry of a large directory costs the same however many names
// the run expects. `upper` is room for the name made upper case.
bool Collected(const Listing& listing, std::string_view component, std::string& upper) {
  upper.assign(component);
  for (char& c : upper) c = talvero::UpperAscii(c);
  return listing.expected.contains(upper);
}

std::vector<std::string> Matching(const Listing& listing, std::string_view component) {
  std::vector<std::string> matches;
  for (const std::string& entry : listing.entries) {
    if (talvero::EqualIgnoringCase(entry, component)) matches.push_back(entry);
  }
  return matches;
}

// The kept listing that answers for the directory as it is now, if any.
std::optional<std::vector<std::string>> FromListing(const struct stat& st,
                                                    std::string_view component) {
  const std::lock_guard lock(listingsMutex);
  for (auto it = listings.begin(); it != listings.end(); ++it) {
    if (it->device != st.st_dev || it->inode != st.st_ino) continue;
    if (!SameTime(it->modified, st.st_mtim) || !SameTime(it->changed, st.st_ctim)) {
      listings.erase(it);
      return std::nullopt;
    }
    std::string upper;
    if (!Collected(*it, component, upper)) return std::nullopt;
    return Matching(*it, component);
  }
  return std::nullopt;
}

void Keep(Listing listing) {
  const std::lock_guard lock(listingsMutex);
  std::erase_if(listings, [&listing](const Listing& kept) {
    return kept.device == listing.device && kept.inode == listing.inode;
  });
  if (listings.size() == KeptListings) listings.pop_front();
  listings.push_back(std::move(listing));
}

// The entries of a directory that match a component, from its kept listing
// or from a new read; the errno of the directory's opening, or of its
// reading, when either fails.
struct Matches {
  std::vector<std::string> entries;
  int openError = 0;
  int readError = 0;
};

Matches Match(const std::string& directory, std::string_view component) {
  (void)ExpectLookup(component);
  Matches result;
  const int fd = Retry(
      [&] { return ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC); });
  if (fd < 0) {
    result.openError = errno;
    return result;
  }
  // The clock is read before the directory's times, so that a change after
  // it is either seen in them or lies more than a tick after the last one.
  timespec readAt{};
  ::clock_gettime(CLOCK_REALTIME, &readAt);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    result.readError = errno;
    ::close(fd);
    return result;
  }
  if (auto kept = FromListing(st, component)) {
    ::close(fd);
    result.entries = std::move(*kept);
    return result;
  }
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    result.openError = errno;
    ::close(fd);
    return result;
  }
  const std::vector<std::string> expected = ExpectedLookups();
  Listing listing{st.st_dev, st.st_ino, st.st_mtim, st.st_ctim,
                  {expected.begin(), expected.end()}, {}};
  std::string upper;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    if (Collected(listing, name, upper)) listing.entries.emplace_back(name);
  }
  result.readError = errno;
  ::closedir(dir);
  if (result.readError != 0) return result;
  result.entries = Matching(listing, component);
  const std::int64_t lastChange =
      std::max(Nanoseconds(listing.modified), Nanoseconds(listing.changed));
  if (Nanoseconds(readAt) - lastChange > TickAfter(st)) Keep(std::move(listing));
  return result;
}

}  // namespace

std::expected<std::vector<std::string>, DosError> MatchingEntries(const std::string& directory,
                                                                  std::string_view component) {
  Matches matches = Match(directory, component);
  if (matches.openError != 0) return FailErrno(HostOperation::OpenDirectory, matches.openError);
  if (matches.readError != 0) return FailErrno(HostOperation::Lookup, matches.readError);
  return std::move(matches.entries);
}

std::expected<std::string, LookupFailure> FindHostEntry(const std::string& directory,
                                                       std::string_view component,
                                                       Spelling spelling) {
  struct stat st;
  const std::string exact = JoinHost(directory, component);
  if (component == "." || component == ".." || spelling == Spelling::Exact) {
    if (Retry([&] { return ::lstat(exact.c_str(), &st); }) == 0) return std::string(component);
    if (errno == ENOENT && spelling == Spelling::Exact) return std::string();
    return FailErrno(HostOperation::Lookup, errno);
  }
  Matches matches = Match(directory, component);
  if (matches.openError == EACCES) {
    if (Retry([&] { return ::lstat(exact.c_str(), &st); }) == 0) return std::string(component);
    if (errno == ENOENT) return std::string();
    return FailErrno(HostOperation::Lookup, errno);
  }
  if (matches.openError != 0) return FailErrno(HostOperation::OpenDirectory, matches.openError);
  if (matches.readError != 0) return FailErrno(HostOperation::Lookup, matches.readError);
  std::vector<std::string>& entries = matches.entries;
  if (entries.empty()) return std::string();
  if (entries.size() == 1) return std::move(entries.front());
  // Another user's entry of the same DOS name must never be taken for the
  // user's own: none of them is.
  std::ranges::sort(entries);
  for (std::string& entry : entries) entry = JoinHost(directory, entry);
  return std::unexpected(LookupFailure(DosError::FileNotFound, std::move(entries)));
}

DriveTable HostDrives() {
  std::vector<std::string> components;
  std::vector<char> buffer(PATH_MAX + 1);
  const bool known = ::getcwd(buffer.data(), buffer.size()) != nullptr && buffer[0] == '/';
  if (known) {
    // Only "/" separates the host's components; a backslash is a character
    // of a name there.
    const std::string_view cwd(buffer.data());
    std::size_t start = 1;
    while (start < cwd.size()) {
      auto end = cwd.find('/', start);
      if (end == std::string_view::npos) end = cwd.size();
      if (end > start) components.emplace_back(cwd.substr(start, end - start));
      start = end + 1;
    }
  }
  return DriveTable({{'C', "/", std::move(components), known}}, 'C');
}

}  // namespace platform
