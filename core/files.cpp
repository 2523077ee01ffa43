#include "core/files.h"

#include <fcntl.h>
#include <stdio.h>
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

int rename_noreplace(const char* from, const char* to) {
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
