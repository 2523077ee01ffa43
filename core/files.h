// File services: the directory search for upload files and the rename that
// never replaces. Names match without regard to case ("*.pul" finds a.pul
// and A.PUL); only ordinary files are returned, the first by name, so runs
// are repeatable.
#pragma once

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

// Renames `from` to "<stem>.<ext>" or, when that exists, to the first free
// "<stem>-N.<ext>" (N from 1 to 999): never over a file, and never failing
// for a clash alone. 0 and the new name in `to`, otherwise -1 with errno set.
int rename_to_free_name(const std::string& from, const std::string& stem, const std::string& ext,
                        std::string& to);

}  // namespace qorval
