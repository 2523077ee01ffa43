// SPDX-License-Identifier: MIT
// File services: the files waiting in the current folder, the rename that
// never replaces, and the folder's stamp. Names match without regard to case
// ("*.pul" finds a.pul and A.PUL), the program's own files' too; only
// ordinary files that are not hidden count, the first by name, so runs are
// repeatable.
//
// The waiting files are kept, one sorted list for each extension asked for,
// so that a question costs no read of the folder and a folder of thousands
// of files costs no more a file than one of a few. The folder is read once,
// at the first question, and after that only what changed is looked at: on
// Linux an inotify watch names each file that came, went or was renamed, and
// that one name is looked at (the folder is read again only when the kernel
// lost events); where no watch can be had, the folder's stamp is looked at
// when a question comes more than a second after the last look, and the folder
// is read again when the stamp moved. The renames this program makes change
// the lists at once.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace qorval {

struct SearchRecord {
    std::string name;
};

// The name under which the file `name` stands in the current directory,
// matched without regard to case as the upload files are: `name` itself
// when it exists, so the name as written wins over its other spellings;
// otherwise the first ordinary file (by name) that matches; `name` when
// none does.
std::string existing_name(const std::string& name);

// The files "*.<ext>" of the current folder; true and the first (by name)
// in `rec` when there is one. Names for which `skip` holds are passed over.
bool find_first(const char* ext, SearchRecord& rec, bool (*skip)(const std::string&) = nullptr);
// Every file "*.<ext>", by name.
std::vector<std::string> find_all(const char* ext);

// Forgets the lists and the watch: the next question reads the folder that
// is current then. With `watch` false no inotify watch is taken, and the
// stamp alone tells of changes (as where there is no inotify).
void folder_forget(bool watch = true);
// Whether an inotify watch tells of the folder's changes.
bool folder_watched();
// How often the folder has been read since it was forgotten.
std::uint64_t folder_reads();
// The watch's descriptor, readable when the folder changed (a wait that
// ends for it calls folder_take_changes), or -1 without a watch.
int folder_change_fd();
// Takes what the watch told, so that its descriptor is quiet again.
void folder_take_changes();
// Without a watch: when a question next looks at the folder's stamp (a
// deadline on the program's clock); none with a watch.
std::optional<std::int32_t> folder_next_look();

// Reads from `fd` until `n` bytes, the end of the file or a failure, an
// interrupted read taken again: the bytes read (fewer than `n` only at the
// end), or -1 with errno set.
ssize_t read_full(int fd, void* buf, std::size_t n);

// Renames without replacing an existing `to`. 0 on success, otherwise -1
// with errno set (EEXIST when `to` exists).
int rename_noreplace(const char* from, const char* to);

// The current folder at one moment (what tells of changes without a
// watch). A file coming, going or being renamed moves the folder's
// modification time; but a change within the same step of the file system's
// clock as an earlier one may not, so a stamp whose time lies less than two
// seconds back is not settled and proves nothing.
struct FolderStamp {
    bool ok = false;  // the folder could be looked at
    dev_t dev = 0;
    ino_t ino = 0;
    struct timespec mtime {};
    bool settled = false;
};
FolderStamp folder_stamp();
// True when no name can have come or gone between the two stamps.
bool folder_unchanged(const FolderStamp& before, const FolderStamp& now);

// Whether this program can create and rename files in the current folder
// (it tries, with a hidden file it removes again): "" when it can,
// otherwise the operating system's reason.
std::string folder_refuses_renames();

// Renames `from` to "<stem>.<ext>" or, when that exists, to the first free
// "<stem>-N.<ext>" (N from 1 to 999): never over a file, and never failing
// for a clash alone. 0 and the new name in `to`, otherwise -1 with errno set.
int rename_to_free_name(const std::string& from, const std::string& stem, const std::string& ext,
                        std::string& to);

}  // namespace qorval
