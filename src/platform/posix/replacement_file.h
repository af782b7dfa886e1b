// A new file that is to replace a name of a directory whole.
//
// The output of a run is never written in place: it is written into a new
// file of the run's own in the directory of its name, and takes that name in
// one rename once it is complete and on disk. Until then the name denotes what
// it denoted before, so a run that fails, is killed or is interrupted leaves
// the earlier file as it was; and what stood under the name (a link planted
// there among others) is never opened for writing, only replaced as a name.
//
// Where the file system has O_TMPFILE the new file has no name at all until
// it is put in place, so that a killed run leaves nothing. Elsewhere it is
// created exclusively, never through a link, under a temporary name beside
// the target ("$QX7.txt.talvero-1a2b3c"), which a failing run removes, and
// which the next run's replacement of the same name removes when it was left
// by a run that was killed (a file of the user's own that no one holds open).
#pragma once

#include <sys/types.h>

#include <expected>
#include <memory>
#include <string>

#include "platform/dos.h"

namespace platform {

class ReplacementFile final {
 public:
  // What creating a replacement gives: the file itself and a descriptor open
  // on it for writing only (O_CLOEXEC | O_NONBLOCK, as the file services open
  // files), which the caller owns.
  struct Created {
    std::unique_ptr<ReplacementFile> file;
    int fd = -1;
  };

  // A new, empty file in `directory` (a host path) for `entry`, the name it is
  // to take there, spelt as the directory spells it when it exists. What
  // stands under the name is looked at without following a link: a directory,
  // a device, a FIFO, a socket or a regular file without its owner's write
  // bit is AccessDenied, a regular file that another open holds a sharing
  // lock on is SharingViolation; a link is replaced as it is. The new file
  // gets the permission bits of a regular file of the user's own that it
  // replaces, else those the umask leaves (never another owner's), and always
  // its owner's write bit, so that the next run can replace it in turn. Fails
  // as the host refuses the create (FromErrno for a create).
  // Unnamed where the file system has it; tests also ask for the named
  // temporary of the file systems that do not.
  enum class Naming { UnnamedWherePossible, Temporary };
  static std::expected<Created, DosError> Create(const std::string& directory,
                                                 const std::string& entry,
                                                 Naming naming = Naming::UnnamedWherePossible);

  // Discards the file when it was not put in place.
  ~ReplacementFile();
  ReplacementFile(const ReplacementFile&) = delete;
  ReplacementFile& operator=(const ReplacementFile&) = delete;

  // Gives the file its name, replacing what stood under it, in one rename,
  // and puts the directory on disk. The file's data must be on disk already.
  // A failure of the rename discards the file; a failed sync of the directory
  // leaves it in place and reports the failure (FromErrno for a rename or a
  // sync). AccessDenied, with the cause noted (NoteHostCause), when the
  // temporary name or, after the rename, the name itself holds another file
  // than this one: another program put one there.
  std::expected<void, DosError> PutInPlace();

  // Removes the file: its temporary name, when it has one, is unlinked, and
  // the descriptors of it this object holds are closed. Nothing afterwards.
  void Discard();

  // The descriptor the caller got at its creation, to know it by.
  int WritingDescriptor() const { return writing_; }

 private:
  ReplacementFile() = default;

  // Links the unnamed file into the directory under a temporary name.
  std::expected<void, DosError> LinkUnnamed();
  // True when `name` in the directory is this very file.
  bool Holds(const std::string& name) const;

  // The directory the file is put in, held open from the creation on, so that
  // the file lands where its name was looked up whatever is renamed meanwhile.
  int directory_ = -1;
  // A descriptor of the file's own description, for linking an unnamed file
  // into the directory and for knowing it by; it holds the mark of a live
  // run's temporary (a flock(2) lock) from the creation until the file is
  // renamed or removed, so that no other run's clean-up takes it for one
  // that a killed run left.
  int own_ = -1;
  int writing_ = -1;
  std::string entry_;
  // The temporary name in the directory, empty while the file has none.
  std::string temporary_;
  // False for a directory that could only be held open as a path (one that
  // may be written but not read): it is synced with its whole file system.
  bool syncable_ = true;
  bool done_ = false;
};

}  // namespace platform
