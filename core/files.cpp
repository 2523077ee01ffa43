// SPDX-License-Identifier: MIT
#include "core/files.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <system_error>

#ifdef __linux__
#include <linux/fs.h>
#include <sys/syscall.h>
#endif

namespace qorval {

namespace {
std::uint64_t renames = 0;

// A folder changed this recently may change again without its time moving.
constexpr std::time_t settle_s = 2;

bool ends_with_ext(const std::string& name, const char* ext) {
    std::string want = std::string(".") + ext;
    if (name.size() <= want.size()) return false;
    for (std::size_t i = 0; i < want.size(); ++i) {
        unsigned char a = static_cast<unsigned char>(name[name.size() - want.size() + i]);
        if (std::tolower(a) != std::tolower(static_cast<unsigned char>(want[i]))) return false;
    }
    return true;
}

// An ordinary, not hidden file whose name ends in ".<ext>".
bool matches(const std::filesystem::directory_entry& entry, const char* ext) {
    std::error_code fec;
    if (!entry.is_regular_file(fec) || entry.is_symlink(fec)) return false;
    const std::string name = entry.path().filename().string();
    return name[0] != '.' && ends_with_ext(name, ext);
}
}  // namespace

bool find_first(const char* ext, SearchRecord& rec, bool (*skip)(const std::string&)) {
    std::error_code ec;
    std::string best;
    for (const auto& entry : std::filesystem::directory_iterator(".", ec)) {
        if (!matches(entry, ext)) continue;
        std::string name = entry.path().filename().string();
        if (skip && skip(name)) continue;
        if (best.empty() || name < best) best = name;
    }
    if (best.empty()) return false;
    rec.name = best;
    return true;
}

std::vector<std::string> find_all(const char* ext) {
    std::error_code ec;
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(".", ec))
        if (matches(entry, ext)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

namespace {
int rename_once(const char* from, const char* to) {
#if defined(__linux__) && defined(SYS_renameat2)
    if (::syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
    if (errno != ENOSYS && errno != EINVAL) return -1;
#endif
    // Without renameat2: a hard link fails when `to` exists, then unlink.
    if (::link(from, to) != 0) return -1;
    if (::unlink(from) != 0) {
        int saved = errno;
        ::unlink(to);
        errno = saved;
        return -1;
    }
    return 0;
}
}  // namespace

int rename_noreplace(const char* from, const char* to) {
    if (rename_once(from, to) != 0) return -1;
    ++renames;
    return 0;
}

std::uint64_t renames_made() { return renames; }

FolderStamp folder_stamp() {
    FolderStamp s;
    struct stat st {};
    if (::stat(".", &st) != 0) return s;
    s.ok = true;
    s.dev = st.st_dev;
    s.ino = st.st_ino;
    s.mtime = st.st_mtim;
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // A time ahead of the clock (the clock set back since) is no proof either.
    s.settled = st.st_mtim.tv_sec + settle_s <= now.tv_sec;
    return s;
}

bool folder_unchanged(const FolderStamp& before, const FolderStamp& now) {
    return before.ok && now.ok && before.settled && before.dev == now.dev &&
           before.ino == now.ino && before.mtime.tv_sec == now.mtime.tv_sec &&
           before.mtime.tv_nsec == now.mtime.tv_nsec;
}

int rename_to_free_name(const std::string& from, const std::string& stem, const std::string& ext,
                        std::string& to) {
    constexpr int last_number = 999;
    for (int n = 0; n <= last_number; ++n) {
        to = stem + (n ? "-" + std::to_string(n) : "") + "." + ext;
        if (to == from) return 0;
        if (rename_noreplace(from.c_str(), to.c_str()) == 0) return 0;
        if (errno != EEXIST) return -1;
    }
    errno = EEXIST;
    return -1;
}

}  // namespace qorval
