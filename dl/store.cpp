// SPDX-License-Identifier: MIT
#include "dl/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/files.h"
#include "core/text.h"

namespace qorval::dl {

namespace {

std::string os_reason(const std::string& what) { return what + ": " + std::strerror(errno); }

bool write_all(int fd, const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

// A rename is only lasting once the folder that holds the name is synced.
void sync_folder() {
    const int fd = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

// The hidden name a file is written under before it takes its own: the
// upload side and a listing of the folder pass over it.
std::string new_name(const std::string& name) { return "." + name + ".new"; }

// A new file under `tmp` holding `bytes`, synced.
bool write_synced(const std::string& tmp, std::span<const std::uint8_t> bytes, std::string& why) {
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        why = os_reason("cannot create " + shown_value(tmp));
        return false;
    }
    const bool ok = write_all(fd, bytes.data(), bytes.size()) && ::fsync(fd) == 0;
    if (!ok) why = os_reason("cannot write " + shown_value(tmp));
    ::close(fd);
    if (!ok) ::unlink(tmp.c_str());
    return ok;
}

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::uint32_t get_u32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> read_file(const std::string& name) {
    const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::vector<std::uint8_t> bytes;
    std::uint8_t buf[8192];
    for (;;) {
        const ssize_t n = read_full(fd, buf, sizeof buf);
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        bytes.insert(bytes.end(), buf, buf + n);
        if (static_cast<std::size_t>(n) < sizeof buf) break;
    }
    ::close(fd);
    return bytes;
}

namespace {

bool same_bytes(const std::string& name, std::span<const std::uint8_t> body) {
    const std::optional<std::vector<std::uint8_t>> there = read_file(name);
    return there && there->size() == body.size() &&
           std::equal(there->begin(), there->end(), body.begin());
}

// "name-3.txt" from "name.txt" and 3; the extension is what follows the last
// dot that is not the first byte.
std::string numbered(const std::string& name, unsigned n) {
    const std::size_t dot = name.rfind('.');
    const std::string suffix = "-" + std::to_string(n);
    if (dot == std::string::npos || dot == 0) return name + suffix;
    return name.substr(0, dot) + suffix + name.substr(dot);
}

const char* compression_extension(std::uint8_t compression) {
    switch (compression) {
        case 1: return ".arc";
        case 2: return ".zip";
        case 3: return ".gz";
        default: return nullptr;
    }
}

bool ends_with_nocase(const std::string& s, const std::string& end) {
    return s.size() >= end.size() && upper(s.substr(s.size() - end.size())) == upper(end);
}

}  // namespace

std::string part_name(std::uint32_t file_id) { return hex_upper(file_id) + ".part"; }
std::string held_name(std::uint32_t file_id) { return hex_upper(file_id) + ".held"; }
std::string pacsat_name(std::uint32_t file_id) { return hex_upper(file_id) + ".PFS"; }

std::uint32_t crc32(std::span<const std::uint8_t> bytes, std::uint32_t crc) {
    crc = ~crc;
    for (std::uint8_t b : bytes) {
        crc ^= b;
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

bool access_exists(const std::string& name) {
    struct stat st {};
    return ::lstat(name.c_str(), &st) == 0;
}

bool write_whole(const std::string& name, std::span<const std::uint8_t> bytes, std::string& why) {
    const std::string tmp = new_name(name);
    if (!write_synced(tmp, bytes, why)) return false;
    if (::rename(tmp.c_str(), name.c_str()) != 0) {
        why = os_reason("cannot rename " + shown_value(tmp));
        ::unlink(tmp.c_str());
        return false;
    }
    sync_folder();
    return true;
}

bool save_state(const std::string& name, const char mark[4], std::span<const std::uint8_t> payload,
                std::string& why) {
    std::vector<std::uint8_t> bytes(mark, mark + 4);
    put_u32(bytes, static_cast<std::uint32_t>(payload.size()));
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    put_u32(bytes, crc32(bytes));
    return write_whole(name, bytes, why);
}

std::optional<std::vector<std::uint8_t>> load_state(const std::string& name, const char mark[4]) {
    std::optional<std::vector<std::uint8_t>> bytes = read_file(name);
    if (!bytes || bytes->size() < 12 || std::memcmp(bytes->data(), mark, 4) != 0)
        return std::nullopt;
    const std::size_t length = get_u32(bytes->data() + 4);
    if (length != bytes->size() - 12) return std::nullopt;
    const std::span<const std::uint8_t> covered(bytes->data(), 8 + length);
    if (crc32(covered) != get_u32(bytes->data() + 8 + length)) return std::nullopt;
    return std::vector<std::uint8_t>(bytes->begin() + 8, bytes->begin() + 8 + length);
}

bool PartFile::open(std::uint32_t file_id, std::string& why) {
    close();
    const std::string name = part_name(file_id);
    fd_ = ::open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) {
        why = os_reason("cannot open " + name);
        return false;
    }
    id_ = file_id;
    return true;
}

void PartFile::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool PartFile::write_at(std::uint32_t offset, std::span<const std::uint8_t> bytes,
                        std::string& why) {
    const std::uint8_t* p = bytes.data();
    std::size_t n = bytes.size();
    off_t at = offset;
    while (n > 0) {
        const ssize_t w = ::pwrite(fd_, p, n, at);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            why = os_reason("cannot write " + part_name(id_));
            return false;
        }
        p += w;
        at += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

std::optional<std::size_t> PartFile::read_upto(std::uint32_t offset, std::uint8_t* out,
                                               std::size_t n) const {
    off_t at = offset;
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = ::pread(fd_, out + got, n - got, at);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return std::nullopt;
        if (r == 0) break;
        at += r;
        got += static_cast<std::size_t>(r);
    }
    return got;
}

bool PartFile::read_at(std::uint32_t offset, std::uint8_t* out, std::size_t n) const {
    return read_upto(offset, out, n) == n;
}

bool PartFile::sync(std::string& why) {
    if (::fdatasync(fd_) == 0) return true;
    why = os_reason("cannot write " + part_name(id_));
    return false;
}

bool PartFile::clear(std::string& why) {
    if (::ftruncate(fd_, 0) == 0) return true;
    why = os_reason("cannot empty " + part_name(id_));
    return false;
}

std::optional<std::vector<std::uint8_t>> PartFile::read_all(std::uint32_t size) const {
    std::vector<std::uint8_t> bytes(size);
    if (!read_at(0, bytes.data(), size)) return std::nullopt;
    return bytes;
}

std::string safe_body_name(std::string_view given, std::uint8_t compression,
                           std::uint32_t file_id) {
    std::string name;
    for (unsigned char c : given) {
        const bool plain = c > 0x20 && c < 0x7F && c != '/' && c != '\\';
        name.push_back(plain || c == ' ' ? static_cast<char>(c) : '_');
    }
    // A leading dot would hide the file (or make it "." or ".."), blanks
    // around a name are nobody's intent.
    const std::size_t first = name.find_first_not_of(". ");
    name.erase(0, first == std::string::npos ? name.size() : first);
    while (!name.empty() && (name.back() == ' ' || name.back() == '.')) name.pop_back();
    const char* ext = compression_extension(compression);
    if (name.empty()) name = hex_upper(file_id) + (ext ? "" : ".BIN");
    const std::string tail = ext && !ends_with_nocase(name, ext) ? ext : "";
    // Room for the compression's extension and a "-999" that keeps it apart.
    const std::size_t most = body_name_most - tail.size() - 4;
    if (name.size() > most) {
        const std::size_t dot = name.rfind('.');
        const std::size_t ext_len = dot == std::string::npos ? 0 : name.size() - dot;
        if (dot != std::string::npos && ext_len <= 8 && ext_len < most)
            name = name.substr(0, most - ext_len) + name.substr(dot);
        else
            name.resize(most);
        // The cut may end the name on a blank or a dot, as the trim above
        // would not have left it; the first byte is neither, so it stays.
        while (name.back() == ' ' || name.back() == '.') name.pop_back();
    }
    return name + tail;
}

bool place_body(const std::string& name, std::span<const std::uint8_t> body, std::string& placed,
                std::string& why) {
    const std::string tmp = new_name(name);
    if (!write_synced(tmp, body, why)) return false;
    for (unsigned n = 0; n < 1000; ++n) {
        const std::string candidate = n == 0 ? name : numbered(name, n);
        if (rename_noreplace(tmp.c_str(), candidate.c_str()) == 0) {
            sync_folder();
            placed = candidate;
            return true;
        }
        if (errno != EEXIST) break;
        if (same_bytes(candidate, body)) {
            ::unlink(tmp.c_str());
            placed = candidate;
            return true;
        }
    }
    why = os_reason("cannot name " + shown_value(name));
    ::unlink(tmp.c_str());
    return false;
}

void remove_partial(std::uint32_t file_id) {
    ::unlink(held_name(file_id).c_str());
    ::unlink(part_name(file_id).c_str());
}

}  // namespace qorval::dl
