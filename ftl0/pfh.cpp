#include "ftl0/pfh.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <optional>

namespace qorval {

namespace {

enum class Group { mandatory, extended, optional };

struct ItemInfo {
    unsigned id;
    const char* name;
    unsigned size;  // 0: variable
};

constexpr std::array<ItemInfo, 28> kItems{{
    {0x01, "file_number", 4},
    {0x02, "file_name", 8},
    {0x03, "file_ext", 3},
    {0x04, "file_size", 4},
    {0x05, "create_time", 4},
    {0x06, "last_modified_time", 4},
    {0x07, "seu_flag", 1},
    {0x08, "file_type", 1},
    {0x09, "body_checksum", 2},
    {0x0A, "header_checksum", 2},
    {0x0B, "body_offset", 2},
    {0x10, "source", 0},
    {0x11, "ax25_uploader", 6},
    {0x12, "upload_time", 4},
    {0x13, "download_count", 1},
    {0x14, "destination", 0},
    {0x15, "ax25_downloader", 6},
    {0x16, "download_time", 4},
    {0x17, "expire_time", 4},
    {0x18, "priority", 1},
    {0x19, "compression_type", 1},
    {0x20, "bbs_message_type", 1},
    {0x21, "bid", 0},
    {0x22, "title", 0},
    {0x23, "keywords", 0},
    {0x24, "file_description", 0},
    {0x25, "compression_description", 0},
    {0x26, "user_file_name", 0},
}};

const ItemInfo* item_info(unsigned id) {
    for (const auto& i : kItems)
        if (i.id == id) return &i;
    return nullptr;
}

const char* item_name(unsigned id) {
    const ItemInfo* i = item_info(id);
    return i ? i->name : "user item";
}

Group group_of(unsigned id) {
    if (id >= 0x01 && id <= 0x0B) return Group::mandatory;
    if (id >= 0x10 && id <= 0x18) return Group::extended;
    return Group::optional;
}

std::uint16_t sum16(std::span<const std::uint8_t> bytes) {
    std::uint32_t s = 0;
    for (std::uint8_t b : bytes) s += b;
    return static_cast<std::uint16_t>(s);
}

void put_le(std::vector<std::uint8_t>& v, std::size_t at, std::uint32_t value, unsigned size) {
    for (unsigned i = 0; i < size; ++i) v[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint32_t get_le(std::span<const std::uint8_t> v, std::size_t at, unsigned size) {
    std::uint32_t value = 0;
    for (unsigned i = 0; i < size; ++i) value |= std::uint32_t(v[at + i]) << (8 * i);
    return value;
}

class HeaderWriter {
public:
    HeaderWriter() : bytes_{PFH_MAGIC0, PFH_MAGIC1} {}
    // Appends an item and returns the offset of its data.
    std::size_t item(unsigned id, std::span<const std::uint8_t> data) {
        bytes_.push_back(static_cast<std::uint8_t>(id & 0xFF));
        bytes_.push_back(static_cast<std::uint8_t>(id >> 8));
        bytes_.push_back(static_cast<std::uint8_t>(data.size()));
        std::size_t at = bytes_.size();
        bytes_.insert(bytes_.end(), data.begin(), data.end());
        return at;
    }
    std::size_t zeros(unsigned id, unsigned size) {
        std::vector<std::uint8_t> z(size, 0);
        return item(id, z);
    }
    std::size_t blanks(unsigned id, unsigned size) {
        std::vector<std::uint8_t> b(size, ' ');
        return item(id, b);
    }
    std::size_t text(unsigned id, const std::string& s) {
        return item(id, std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
    }
    std::vector<std::uint8_t>& bytes() { return bytes_; }

private:
    std::vector<std::uint8_t> bytes_;
};

// The uploader item holds the bare callsign: what precedes an SSID or a
// routing part of the source, blank-padded to 6 characters.
std::optional<std::string> uploader_of(const std::string& source) {
    std::string call;
    for (char c : source) {
        if (c == '-' || c == '@' || c == ' ') break;
        if (!std::isalnum(static_cast<unsigned char>(c))) return std::nullopt;
        call += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    if (call.empty() || call.size() > 6) return std::nullopt;
    call.resize(6, ' ');
    return call;
}

}  // namespace

std::string pfh_build(const PfhFields& fields, std::span<const std::uint8_t> body,
                      std::vector<std::uint8_t>& file) {
    std::optional<std::string> uploader = uploader_of(fields.source);
    if (!uploader)
        return "the source \"" + fields.source +
               "\" does not begin with a callsign of 1 to 6 "
               "letters and digits";
    for (const auto& [what, text] :
         {std::pair{"source", &fields.source}, std::pair{"destination", &fields.destination},
          std::pair{"title", &fields.title}}) {
        if (text->size() > 255)
            return std::string("the ") + what + " is longer than the 255 bytes an item holds";
    }

    HeaderWriter h;
    h.zeros(0x01, 4);
    h.blanks(0x02, 8);
    h.blanks(0x03, 3);
    std::size_t file_size_at = h.zeros(0x04, 4);
    h.zeros(0x05, 4);
    h.zeros(0x06, 4);
    h.zeros(0x07, 1);
    std::uint8_t type = fields.file_type;
    h.item(0x08, std::span(&type, 1));
    std::size_t body_sum_at = h.zeros(0x09, 2);
    std::size_t header_sum_at = h.zeros(0x0A, 2);
    std::size_t body_offset_at = h.zeros(0x0B, 2);
    h.text(0x10, fields.source);
    h.text(0x11, *uploader);
    h.zeros(0x12, 4);
    h.zeros(0x13, 1);
    h.text(0x14, fields.destination);
    h.blanks(0x15, 6);
    h.zeros(0x16, 4);
    h.zeros(0x17, 4);
    h.zeros(0x18, 1);
    if (!fields.title.empty()) h.text(0x22, fields.title);
    h.zeros(0x00, 0);

    std::vector<std::uint8_t>& out = h.bytes();
    std::size_t header_length = out.size();
    if (body.size() > 0xFFFFFFFFu - header_length)
        return "the body is too large for the 32-bit file size";
    put_le(out, file_size_at, static_cast<std::uint32_t>(header_length + body.size()), 4);
    put_le(out, body_sum_at, sum16(body), 2);
    put_le(out, body_offset_at, static_cast<std::uint32_t>(header_length), 2);
    // Last, over every header byte with its own two bytes still zero.
    put_le(out, header_sum_at, sum16(out), 2);

    file = std::move(out);
    file.insert(file.end(), body.begin(), body.end());
    return "";
}

std::string pfh_issue_text(const PfhIssue& issue) {
    char buf[160];
    switch (issue.problem) {
        case PfhProblem::no_magic:
            return "no PACSAT File Header: the file does not begin with AA 55";
        case PfhProblem::no_end:
            return "the header has no end mark (00 00 00) within the first 2048 bytes of the file";
        case PfhProblem::missing_item:
            std::snprintf(buf, sizeof buf, "item %02X (%s) is missing", issue.item,
                          item_name(issue.item));
            break;
        case PfhProblem::duplicate_item:
            std::snprintf(buf, sizeof buf, "item %02X (%s) appears more than once", issue.item,
                          item_name(issue.item));
            break;
        case PfhProblem::out_of_order:
            std::snprintf(buf, sizeof buf, "item %02X (%s) is out of order", issue.item,
                          item_name(issue.item));
            break;
        case PfhProblem::item_size:
            std::snprintf(buf, sizeof buf, "item %02X (%s) has %u bytes instead of %u", issue.item,
                          item_name(issue.item), unsigned(issue.actual), unsigned(issue.stated));
            break;
        case PfhProblem::body_offset:
            std::snprintf(buf, sizeof buf, "body_offset is %u but the header is %u bytes long",
                          unsigned(issue.stated), unsigned(issue.actual));
            break;
        case PfhProblem::file_size:
            std::snprintf(buf, sizeof buf, "file_size is %lu but the file is %lu bytes long",
                          static_cast<unsigned long>(issue.stated),
                          static_cast<unsigned long>(issue.actual));
            break;
        case PfhProblem::header_checksum:
            std::snprintf(buf, sizeof buf, "header checksum is %04X but the header sums to %04X",
                          unsigned(issue.stated), unsigned(issue.actual));
            break;
        case PfhProblem::body_checksum:
            std::snprintf(buf, sizeof buf, "body checksum is %04X but the body sums to %04X",
                          unsigned(issue.stated), unsigned(issue.actual));
            break;
    }
    return buf;
}

bool PfhReport::only_body_wrong() const {
    return !issues.empty() && std::all_of(issues.begin(), issues.end(), [](const PfhIssue& i) {
        return i.problem == PfhProblem::body_checksum;
    });
}

PfhReport pfh_check(std::span<const std::uint8_t> file) {
    PfhReport r;
    auto add = [&r](PfhProblem p, unsigned item = 0, std::uint32_t stated = 0,
                    std::uint32_t actual = 0) {
        r.issues.push_back({p, item, stated, actual});
    };
    if (file.size() < 2 || file[0] != PFH_MAGIC0 || file[1] != PFH_MAGIC1) {
        add(PfhProblem::no_magic);
        return r;
    }

    // Where each item of the mandatory and extended sets holds its data, when
    // it is there with its proper size.
    std::array<std::optional<std::size_t>, 0x19> at{};
    std::array<bool, 0x19> seen{};
    const std::size_t limit = std::min(file.size(), PFH_MAX_HEADER);
    std::size_t pos = 2;
    unsigned last_fixed = 0;
    bool after_optional = false, order_reported = false;
    for (;;) {
        if (pos + 3 > limit) {
            add(PfhProblem::no_end);
            return r;
        }
        unsigned id = file[pos] | unsigned(file[pos + 1]) << 8;
        unsigned len = file[pos + 2];
        std::size_t data = pos + 3;
        if (id == 0 && len == 0) {
            r.header_length = data;
            break;
        }
        if (data + len > limit) {
            add(PfhProblem::no_end);
            return r;
        }
        pos = data + len;

        auto text = [&] { return std::string(file.begin() + data, file.begin() + data + len); };
        if (id == 0x22) r.title = text();
        if (group_of(id) == Group::optional) {
            after_optional = true;
            continue;
        }
        if (seen[id]) {
            add(PfhProblem::duplicate_item, id);
            continue;
        }
        seen[id] = true;
        if ((id < last_fixed || after_optional) && !order_reported) {
            add(PfhProblem::out_of_order, id);
            order_reported = true;
        }
        last_fixed = std::max(last_fixed, id);
        const ItemInfo& info = *item_info(id);
        if (info.size != 0 && len != info.size) {
            add(PfhProblem::item_size, id, info.size, len);
            continue;
        }
        at[id] = data;
        if (id == 0x10) r.source = text();
        if (id == 0x14) r.destination = text();
    }

    for (unsigned id = 0x01; id <= 0x0B; ++id)
        if (!seen[id]) add(PfhProblem::missing_item, id);
    bool any_extended = std::any_of(seen.begin() + 0x10, seen.end(), [](bool s) { return s; });
    if (any_extended)
        for (unsigned id = 0x10; id <= 0x18; ++id)
            if (!seen[id]) add(PfhProblem::missing_item, id);

    if (at[0x08]) r.file_type = file[*at[0x08]];
    if (at[0x0B]) {
        std::uint32_t stated = get_le(file, *at[0x0B], 2);
        if (stated != r.header_length)
            add(PfhProblem::body_offset, 0x0B, stated, std::uint32_t(r.header_length));
    }
    if (at[0x04]) {
        std::uint32_t stated = get_le(file, *at[0x04], 4);
        if (stated != file.size())
            add(PfhProblem::file_size, 0x04, stated, std::uint32_t(file.size()));
    }
    if (at[0x0A]) {
        std::size_t cs = *at[0x0A];
        std::uint32_t sum = sum16(file.first(r.header_length));
        sum -= file[cs] + file[cs + 1];
        std::uint16_t actual = static_cast<std::uint16_t>(sum);
        std::uint32_t stated = get_le(file, cs, 2);
        if (stated != actual) add(PfhProblem::header_checksum, 0x0A, stated, actual);
    }
    if (at[0x09]) {
        std::uint16_t actual = sum16(file.subspan(r.header_length));
        std::uint32_t stated = get_le(file, *at[0x09], 2);
        if (stated != actual) add(PfhProblem::body_checksum, 0x09, stated, actual);
    }
    return r;
}

}  // namespace qorval
