// SPDX-License-Identifier: MIT
// File services: the directory search for upload files, the rename that
// never replaces, and what tells whether a search could find anything new.
// Names match without regard to case ("*.pul" finds a.pul and A.PUL); only
// ordinary files are returned, the first by name, so runs are repeatable.
//
// A search costs a read of the whole folder, so a caller that asks often
// asks first whether names can have come or gone since its last search: the
// renames this program made are counted, and a folder stamp (the folder's
// identity and modification time, one stat) tells of everyone else's.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace qorval {

struct SearchRecord {
    std::string name;
};

// Searches the current directory for "*.<ext>"; true and the first match
// (by name) in `rec` when one exists. Names for which `skip` holds are
// passed over.
bool find_first(const char* ext, SearchRecord& rec, bool (*skip)(const std::string&) = nullptr);
// Every match of "*.<ext>", by name.
std::vector<std::string> find_all(const char* ext);

// Renames without replacing an existing `to`. 0 on success, otherwise -1
// with errno set (EEXIST when `to` exists).
int rename_noreplace(const char* from, const char* to);
// How many renames rename_noreplace has made so far.
std::uint64_t renames_made();

// The current folder at one moment. A file coming, going or being renamed
// moves the folder's modification time; but a change within the same step
// of the file system's clock as an earlier one may not, so a stamp whose
// time lies less than two seconds back is not settled and proves nothing.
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

// Renames `from` to "<stem>.<ext>" or, when that exists, to the first free
// "<stem>-N.<ext>" (N from 1 to 999): never over a file, and never failing
// for a clash alone. 0 and the new name in `to`, otherwise -1 with errno set.
int rename_to_free_name(const std::string& from, const std::string& stem, const std::string& ext,
                        std::string& to);

}  // namespace qorval
