// SPDX-License-Identifier: MIT
#include "dl/choices.h"

#include <algorithm>
#include <optional>
#include <string_view>

#include "core/text.h"
#include "dl/store.h"

namespace qorval::dl {

namespace {

constexpr char mark[4] = {'Q', 'S', 'E', 'L'};

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

template <class Ids>
void put_ids(std::vector<std::uint8_t>& out, const Ids& ids) {
    put_u32(out, static_cast<std::uint32_t>(ids.size()));
    for (std::uint32_t id : ids) put_u32(out, id);
}

// Reads a count and that many numbers; false when the bytes run out.
bool take_ids(const std::vector<std::uint8_t>& in, std::size_t& at,
              std::vector<std::uint32_t>& ids) {
    auto u32 = [&](std::uint32_t& v) {
        if (in.size() - at < 4) return false;
        v = static_cast<std::uint32_t>(in[at]) | static_cast<std::uint32_t>(in[at + 1]) << 8 |
            static_cast<std::uint32_t>(in[at + 2]) << 16 |
            static_cast<std::uint32_t>(in[at + 3]) << 24;
        at += 4;
        return true;
    };
    std::uint32_t n = 0;
    if (!u32(n) || n > (in.size() - at) / 4) return false;
    ids.resize(n);
    for (std::uint32_t& id : ids) u32(id);
    return true;
}

// The call without its SSID or the blanks after it, in any case. A view:
// every file frame heard asks, and it should cost no copy.
std::string_view bare_call(std::string_view call) {
    call = call.substr(0, call.find('-'));
    while (!call.empty() && call.back() == ' ') call.remove_suffix(1);
    return call;
}

// Calls are ASCII: their case is one bit of a letter.
char call_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool same_call(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](char x, char y) { return call_upper(x) == call_upper(y); });
}

}  // namespace

void Choices::choose_get(std::uint32_t file_id) {
    skip.erase(file_id);
    if (std::find(get.begin(), get.end(), file_id) == get.end()) get.push_back(file_id);
}

void Choices::choose_skip(std::uint32_t file_id) {
    get.erase(std::remove(get.begin(), get.end(), file_id), get.end());
    skip.insert(file_id);
}

void Choices::forget(std::uint32_t file_id) {
    get.erase(std::remove(get.begin(), get.end(), file_id), get.end());
    skip.erase(file_id);
    done.erase(file_id);
    gone.erase(file_id);
}

void Choices::load(std::string& problem) {
    *this = Choices{};
    const std::optional<std::vector<std::uint8_t>> saved = load_state(choices_file, mark);
    if (!saved) {
        if (access_exists(choices_file))
            problem = std::string(choices_file) + " is damaged; the choices start afresh.";
        return;
    }
    std::size_t at = 0;
    std::vector<std::uint32_t> lists[4];
    for (auto& l : lists) {
        if (!take_ids(*saved, at, l)) {
            problem = std::string(choices_file) + " is damaged; the choices start afresh.";
            return;
        }
    }
    if (saved->size() - at != 4) {
        problem = std::string(choices_file) + " is damaged; the choices start afresh.";
        return;
    }
    directory_filled = static_cast<std::uint32_t>((*saved)[at]) |
                       static_cast<std::uint32_t>((*saved)[at + 1]) << 8 |
                       static_cast<std::uint32_t>((*saved)[at + 2]) << 16 |
                       static_cast<std::uint32_t>((*saved)[at + 3]) << 24;
    get = lists[0];
    skip = {lists[1].begin(), lists[1].end()};
    done = {lists[2].begin(), lists[2].end()};
    gone = {lists[3].begin(), lists[3].end()};
}

bool Choices::save(std::string& why) const {
    std::vector<std::uint8_t> out;
    put_ids(out, get);
    put_ids(out, skip);
    put_ids(out, done);
    put_ids(out, gone);
    put_u32(out, directory_filled);
    return save_state(choices_file, mark, out, why);
}

bool wanted_by_default(const PfhHeader& header, const std::string& mycall,
                       std::uint32_t max_bytes) {
    if (header.file_size > max_bytes) return false;
    const std::string_view to = bare_call(header.destination);
    return same_call(to, "ALL") || same_call(to, bare_call(mycall));
}

}  // namespace qorval::dl
