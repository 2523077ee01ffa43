// SPDX-License-Identifier: MIT
#include "core/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <system_error>

#include "core/clock.h"

#ifdef __linux__
#include <linux/fs.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#endif

namespace qorval {

namespace {

// A folder changed this recently may change again without its time moving.
constexpr std::time_t settle_s = 2;
// Without a watch, the stamp is looked at once more than this has gone by
// since the last look.
constexpr std::uint32_t look_spacing_ms = 1000;

bool ends_with_ext(const std::string& name, const std::string& ext) {
    if (name.size() <= ext.size() + 1 || name[name.size() - ext.size() - 1] != '.') return false;
    for (std::size_t i = 0; i < ext.size(); ++i) {
        const auto a = static_cast<unsigned char>(name[name.size() - ext.size() + i]);
        if (std::tolower(a) != static_cast<unsigned char>(ext[i])) return false;
    }
    return true;
}

std::string lower(const char* ext) {
    std::string s(ext);
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The waiting files of one extension (lower case, without the dot).
struct Listed {
    std::string ext;
    std::set<std::string> names;
};

struct FolderList {
    std::vector<Listed> kinds;
    bool read_due = true;  // the lists do not hold the folder as it is
    bool use_watch = true;
    bool watch_tried = false;
    int watch = -1;    // the inotify descriptor, -1 when the stamp tells instead
    FolderStamp seen;  // taken just before the last read (without a watch)
    std::uint32_t last_look = 0;
    std::uint64_t reads = 0;
};
FolderList folder;

// Whether a name of the folder counts for `kind`: not hidden, its extension
// that of the kind. (Whether it is an ordinary file is the caller's to ask.)
bool named_for(const std::string& name, const Listed& kind) {
    return !name.empty() && name[0] != '.' && ends_with_ext(name, kind.ext);
}

// Whether a folder entry is an ordinary file, as the entry's own type tells
// (asked of the file system only where the read could not say); a symlink
// counts only with `follow_links`, for what it names.
bool ordinary_file(const struct dirent& entry, bool follow_links) {
    if (entry.d_type == DT_REG) return true;
    if (entry.d_type != DT_UNKNOWN && !(follow_links && entry.d_type == DT_LNK)) return false;
    struct stat st {};
    const int r = follow_links ? ::stat(entry.d_name, &st) : ::lstat(entry.d_name, &st);
    return r == 0 && S_ISREG(st.st_mode);
}

void read_folder() {
    for (Listed& kind : folder.kinds) kind.names.clear();
    if (folder.watch < 0) folder.seen = folder_stamp();
    ++folder.reads;
    folder.read_due = false;
    DIR* dir = ::opendir(".");
    if (!dir) return;
    while (const struct dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        bool ordinary = false, asked = false;
        for (Listed& kind : folder.kinds) {
            if (!named_for(name, kind)) continue;
            // A symlink does not count.
            if (!asked) {
                ordinary = ordinary_file(*entry, false);
                asked = true;
            }
            if (ordinary) kind.names.insert(name);
        }
    }
    ::closedir(dir);
}

// One name came, went or changed: it is looked at alone.
void look_at(const std::string& name) {
    if (name.find('/') != std::string::npos) {
        folder.read_due = true;
        return;
    }
    bool asked = false, ordinary = false;
    for (Listed& kind : folder.kinds) {
        if (!named_for(name, kind)) continue;
        if (!asked) {
            struct stat st {};
            ordinary = ::lstat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode);
            asked = true;
        }
        if (ordinary)
            kind.names.insert(name);
        else
            kind.names.erase(name);
    }
}

#ifdef __linux__
constexpr std::uint32_t watch_mask =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR | IN_EXCL_UNLINK;

void start_watch() {
    folder.watch_tried = true;
    if (!folder.use_watch) return;
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return;
    if (::inotify_add_watch(fd, ".", watch_mask) < 0) {
        ::close(fd);
        return;
    }
    folder.watch = fd;
}

void stop_watch() {
    if (folder.watch >= 0) ::close(folder.watch);
    folder.watch = -1;
}

// Takes what the watch has told since the last question. Events the kernel
// could not keep make the folder read again; a watch that ended (the folder
// removed) leaves the stamp to tell.
void take_changes() {
    alignas(struct inotify_event) char buf[8192];
    for (;;) {
        const ssize_t n = ::read(folder.watch, buf, sizeof buf);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            return;
        }
        for (ssize_t at = 0; at < n;) {
            const auto* e = reinterpret_cast<const struct inotify_event*>(buf + at);
            at += static_cast<ssize_t>(sizeof(struct inotify_event) + e->len);
            if (e->mask & IN_Q_OVERFLOW) folder.read_due = true;
            if (e->mask & IN_IGNORED) {
                stop_watch();
                folder.read_due = true;
                return;
            }
            if (e->len > 0 && !folder.read_due)
                look_at(std::string(e->name, ::strnlen(e->name, e->len)));
        }
    }
}
#else
void start_watch() { folder.watch_tried = true; }
void stop_watch() {}
void take_changes() {}
#endif

// Brings the lists up to date with the folder as the watch or the stamp
// tells of it.
void bring_up_to_date() {
    if (!folder.watch_tried) start_watch();
    if (folder.watch >= 0) {
        take_changes();
    } else if (!folder.read_due) {
        const std::uint32_t now = ElapsedTime();
        if (now - folder.last_look > look_spacing_ms) {
            folder.last_look = now;
            if (!folder_unchanged(folder.seen, folder_stamp())) folder.read_due = true;
        }
    }
    if (folder.read_due) {
        folder.last_look = ElapsedTime();
        read_folder();
    }
}

// The list of one extension, up to date.
const Listed& listed(const char* ext) {
    const std::string want = lower(ext);
    const auto same = [&](const Listed& k) { return k.ext == want; };
    if (std::none_of(folder.kinds.begin(), folder.kinds.end(), same)) {
        // A new extension: the folder is read for it (and the others).
        folder.kinds.push_back(Listed{want, {}});
        folder.read_due = true;
    }
    bring_up_to_date();
    return *std::find_if(folder.kinds.begin(), folder.kinds.end(), same);
}

}  // namespace

std::string existing_name(const std::string& name) {
    struct stat st {};
    if (::stat(name.c_str(), &st) == 0) return name;
    std::string best;
    DIR* dir = ::opendir(".");
    if (!dir) return name;
    while (const struct dirent* entry = ::readdir(dir)) {
        if (strcasecmp(entry->d_name, name.c_str()) != 0) continue;
        // Only an ordinary file counts, a symlink to one too.
        if (ordinary_file(*entry, true) && (best.empty() || entry->d_name < best))
            best = entry->d_name;
    }
    ::closedir(dir);
    return best.empty() ? name : best;
}

bool find_first(const char* ext, SearchRecord& rec, bool (*skip)(const std::string&)) {
    for (const std::string& name : listed(ext).names) {
        if (skip && skip(name)) continue;
        rec.name = name;
        return true;
    }
    return false;
}

std::vector<std::string> find_all(const char* ext) {
    const Listed& kind = listed(ext);
    return std::vector<std::string>(kind.names.begin(), kind.names.end());
}

void folder_forget(bool watch) {
    stop_watch();
    folder = FolderList{};
    folder.use_watch = watch;
}

bool folder_watched() {
    if (!folder.watch_tried) start_watch();
    return folder.watch >= 0;
}

std::uint64_t folder_reads() { return folder.reads; }

int folder_change_fd() { return folder.watch; }

void folder_take_changes() {
    if (folder.watch >= 0) take_changes();
}

std::optional<std::int32_t> folder_next_look() {
    if (!folder.watch_tried || folder.watch >= 0) return std::nullopt;
    return static_cast<std::int32_t>(folder.last_look + look_spacing_ms);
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

ssize_t read_full(int fd, void* buf, std::size_t n) {
    auto* to = static_cast<char*>(buf);
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = ::read(fd, to + got, n - got);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -1;
        if (r == 0) break;
        got += static_cast<std::size_t>(r);
    }
    return static_cast<ssize_t>(got);
}

int rename_noreplace(const char* from, const char* to) {
    if (rename_once(from, to) != 0) return -1;
    // The lists change at once (a watch tells of it again later, to the
    // same effect); without a watch the stamp then reads the folder again.
    if (!folder.read_due) {
        look_at(from);
        look_at(to);
    }
    return 0;
}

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

std::string folder_refuses_renames() {
    const std::string made = ".qorval-check-" + std::to_string(::getpid());
    const std::string renamed = made + "-renamed";
    const int fd = ::open(made.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0) return std::strerror(errno);
    ::close(fd);
    std::string why;
    if (rename_once(made.c_str(), renamed.c_str()) != 0) {
        why = std::strerror(errno);
        ::unlink(made.c_str());
        return why;
    }
    if (::unlink(renamed.c_str()) != 0) why = std::strerror(errno);
    return why;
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
