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
// (by name) in `rec` when one exists.
bool find_first(const char* ext, SearchRecord& rec);
// Every match of "*.<ext>", by name.
std::vector<std::string> find_all(const char* ext);

// Renames without replacing an existing `to`. 0 on success, otherwise -1
// with errno set (EEXIST when `to` exists).
int rename_noreplace(const char* from, const char* to);

}  // namespace qorval
