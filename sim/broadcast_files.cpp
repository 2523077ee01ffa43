// SPDX-License-Identifier: MIT
#include "sim/broadcast_files.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <system_error>

#include "ftl0/pfh.h"

namespace qorval::sim {

namespace fs = std::filesystem;

namespace {

constexpr unsigned item_file_number = 0x01;
constexpr unsigned item_file_size = 0x04;
constexpr unsigned item_header_checksum = 0x0A;
constexpr unsigned item_body_offset = 0x0B;
constexpr unsigned item_upload_time = 0x12;

std::string hex(std::uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%X", static_cast<unsigned>(v));
    return buf;
}

std::vector<std::uint8_t> read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Where the data of item `id` starts in a header that pfh_check took, and
// only when it has `size` bytes.
std::optional<std::size_t> item_at(const std::vector<std::uint8_t>& h, unsigned id,
                                   std::size_t size) {
    for (std::size_t at = 2; at + 3 <= h.size();) {
        const unsigned item = h[at] | (h[at + 1] << 8);
        const std::size_t len = h[at + 2];
        if (item == 0 && len == 0) return std::nullopt;
        if (item == id)
            return len == size && at + 3 + len <= h.size() ? std::optional(at + 3) : std::nullopt;
        at += 3 + len;
    }
    return std::nullopt;
}

void put_le(std::vector<std::uint8_t>& b, std::size_t at, std::size_t n, std::uint32_t v) {
    for (std::size_t i = 0; i < n; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

bool write_file(const fs::path& p, const std::vector<std::uint8_t>& bytes) {
    const fs::path tmp = p.string() + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
        if (!out.flush()) return false;
    }
    std::error_code ec;
    fs::rename(tmp, p, ec);
    return !ec;
}

}  // namespace

BroadcastFiles::BroadcastFiles(fs::path dir) : dir_(std::move(dir)) {}

std::string BroadcastFiles::take(const fs::path& served, std::uint32_t no) {
    const std::vector<std::uint8_t> bytes = read_file(served);
    const PfhReport report = pfh_check(bytes);
    if (!report.ok()) return served.filename().string() + ": " + pfh_issue_text(report.issues[0]);
    const auto header = pfh_read_header(bytes);
    if (!header || header->file_number != no || header->upload_time == 0)
        return served.filename().string() + ": not a header this server wrote";
    ListedFile f;
    f.id = no;
    f.upload_time = header->upload_time;
    f.size = static_cast<std::uint32_t>(bytes.size());
    f.header_length = static_cast<std::uint32_t>(header->length);
    f.expire_time = header->expire_time;
    files_.erase(std::remove_if(files_.begin(), files_.end(),
                                [no](const ListedFile& l) { return l.id == no; }),
                 files_.end());
    files_.insert(std::upper_bound(files_.begin(), files_.end(), f,
                                   [](const ListedFile& a, const ListedFile& b) {
                                       return a.upload_time < b.upload_time;
                                   }),
                  f);
    changed();
    return "";
}

// The places and the open file are as the list is now.
void BroadcastFiles::changed() {
    place_.clear();
    for (std::size_t i = 0; i < files_.size(); ++i) place_[files_[i].id] = i;
    open_.close();
    open_id_ = 0;
}

std::vector<std::string> BroadcastFiles::load(std::uint32_t now_s) {
    std::vector<std::string> problems;
    files_.clear();
    changed();
    std::vector<std::uint32_t> served, done;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir_, ec)) {
        const std::string ext = entry.path().extension().string();
        if (ext != ".bc" && ext != ".done") continue;
        unsigned long no = 0;
        char rest = 0;
        if (std::sscanf(entry.path().stem().string().c_str(), "%lX%c", &no, &rest) != 1 ||
            no == 0 || no > 0xFFFFFFFFul)
            continue;
        (ext == ".bc" ? served : done).push_back(static_cast<std::uint32_t>(no));
    }
    std::sort(served.begin(), served.end());
    std::sort(done.begin(), done.end());
    for (std::uint32_t no : served) {
        std::string why = take(dir_ / (hex(no) + ".bc"), no);
        if (!why.empty()) problems.push_back(why);
    }
    for (std::uint32_t no : done) {
        if (std::binary_search(served.begin(), served.end(), no)) continue;
        std::string why = add(no, now_s);
        if (!why.empty()) problems.push_back(why);
    }
    return problems;
}

std::string BroadcastFiles::add(std::uint32_t no, std::uint32_t now_s) {
    const fs::path upload = dir_ / (hex(no) + ".done");
    std::vector<std::uint8_t> bytes = read_file(upload);
    const PfhReport report = pfh_check(bytes);
    if (!report.ok())
        return upload.filename().string() + " not listed: " + pfh_issue_text(report.issues[0]);
    const auto number = item_at(bytes, item_file_number, 4);
    const auto time = item_at(bytes, item_upload_time, 4);
    const auto sum = item_at(bytes, item_header_checksum, 2);
    if (!number || !time || !sum || !item_at(bytes, item_file_size, 4) ||
        !item_at(bytes, item_body_offset, 2))
        return upload.filename().string() + " not listed: its header lacks an upload time";
    // Every new file is newer than all before it: a station that holds the
    // directory up to the newest time misses none.
    std::uint32_t t = now_s;
    if (!files_.empty()) t = std::max(t, files_.back().upload_time + 1);
    put_le(bytes, *number, 4, no);
    put_le(bytes, *time, 4, t);
    put_le(bytes, *sum, 2, 0);
    put_le(bytes, *sum, 2, pfh_sum(std::span(bytes).first(report.header_length)));
    const fs::path served = dir_ / (hex(no) + ".bc");
    if (!write_file(served, bytes)) return "cannot write " + served.string();
    return take(served, no);
}

std::vector<std::uint32_t> BroadcastFiles::expire(std::uint32_t now_s, std::uint32_t max_age_s) {
    std::vector<std::uint32_t> gone;
    auto expired = [&](const ListedFile& f) {
        return (f.expire_time != 0 && f.expire_time < now_s) ||
               std::uint64_t{f.upload_time} + max_age_s < now_s;
    };
    for (const ListedFile& f : files_) {
        if (!expired(f)) continue;
        std::error_code ec;
        fs::remove(dir_ / (hex(f.id) + ".bc"), ec);
        fs::remove(dir_ / (hex(f.id) + ".done"), ec);
        gone.push_back(f.id);
    }
    if (gone.empty()) return gone;
    files_.erase(std::remove_if(files_.begin(), files_.end(), expired), files_.end());
    changed();
    return gone;
}

std::size_t BroadcastFiles::find(std::uint32_t id) const {
    const auto at = place_.find(id);
    return at == place_.end() ? files_.size() : at->second;
}

std::vector<std::uint8_t> BroadcastFiles::read(const ListedFile& file, std::uint32_t offset,
                                               std::size_t n) const {
    std::vector<std::uint8_t> out;
    if (offset >= file.size) return out;
    if (open_id_ != file.id || !open_.is_open()) {
        open_.close();
        open_.clear();
        open_.open(dir_ / (hex(file.id) + ".bc"), std::ios::binary);
        open_id_ = file.id;
    }
    open_.clear();
    if (!open_.seekg(offset)) return out;
    out.resize(std::min<std::size_t>(n, file.size - offset));
    open_.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()));
    out.resize(static_cast<std::size_t>(std::max<std::streamsize>(0, open_.gcount())));
    return out;
}

}  // namespace qorval::sim
