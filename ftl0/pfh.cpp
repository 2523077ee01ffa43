// SPDX-License-Identifier: MIT
#include "ftl0/pfh.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>

#include "core/files.h"
#include "core/words.h"

namespace qorval {

namespace {

// Decides how check_head treats an id: mandatory items must all be there, one extended item calls
// for the others, and optional items are neither size-checked nor looked for when absent.
enum class Group { mandatory, extended, optional };

// How an item's data reads: a little-endian number, a time in seconds since
// 1970, a checksum, or text.
enum class Kind { number, time, checksum, text };

struct ItemInfo {
    unsigned id;
    const char* name;
    unsigned size;  // 0: variable
    Kind kind;
};

// Ids missing from this table are still legal in a header; they are shown as "user item" with
// their bytes in hexadecimal. Each id that group_of calls mandatory or extended must have an
// entry, because check_head uses it without a null test.
constexpr std::array<ItemInfo, 28> kItems{{
    {0x01, "file_number", 4, Kind::number},
    {0x02, "file_name", 8, Kind::text},
    {0x03, "file_ext", 3, Kind::text},
    {0x04, "file_size", 4, Kind::number},
    {0x05, "create_time", 4, Kind::time},
    {0x06, "last_modified_time", 4, Kind::time},
    {0x07, "seu_flag", 1, Kind::number},
    {0x08, "file_type", 1, Kind::number},
    {0x09, "body_checksum", 2, Kind::checksum},
    {0x0A, "header_checksum", 2, Kind::checksum},
    {0x0B, "body_offset", 2, Kind::number},
    {0x10, "source", 0, Kind::text},
    {0x11, "ax25_uploader", 6, Kind::text},
    {0x12, "upload_time", 4, Kind::time},
    {0x13, "download_count", 1, Kind::number},
    {0x14, "destination", 0, Kind::text},
    {0x15, "ax25_downloader", 6, Kind::text},
    {0x16, "download_time", 4, Kind::time},
    {0x17, "expire_time", 4, Kind::time},
    {0x18, "priority", 1, Kind::number},
    {0x19, "compression_type", 1, Kind::number},
    {0x20, "bbs_message_type", 1, Kind::text},
    {0x21, "bid", 0, Kind::text},
    {0x22, "title", 0, Kind::text},
    {0x23, "keywords", 0, Kind::text},
    {0x24, "file_description", 0, Kind::text},
    {0x25, "compression_description", 0, Kind::text},
    {0x26, "user_file_name", 0, Kind::text},
}};

constexpr bool by_id(const ItemInfo& a, const ItemInfo& b) { return a.id < b.id; }
// item_info's binary search could miss entries in an unsorted table, so an entry added out of
// place stops the build.
static_assert(std::is_sorted(kItems.begin(), kItems.end(), by_id), "kItems is searched by id");

// The known items by id, looked up directly: a station reads a header for
// every directory frame it hears.
constexpr unsigned kLastId = 0x26;
constexpr std::array<signed char, kLastId + 1> make_item_index() {
    std::array<signed char, kLastId + 1> index{};
    for (auto& i : index) i = -1;
    for (std::size_t k = 0; k < kItems.size(); ++k)
        index[kItems[k].id] = static_cast<signed char>(k);
    return index;
}
constexpr std::array<signed char, kLastId + 1> kItemIndex = make_item_index();

const ItemInfo* item_info(unsigned id) {
    if (id > kLastId || kItemIndex[id] < 0) return nullptr;
    return &kItems[static_cast<std::size_t>(kItemIndex[id])];
}

const char* item_name(unsigned id) {
    const ItemInfo* i = item_info(id);
    return i ? i->name : "user item";
}

// The gaps 0x0C-0x0F and 0x19 count as optional, and so does id 0 when it comes with data.
Group group_of(unsigned id) {
    if (id >= 0x01 && id <= 0x0B) return Group::mandatory;
    if (id >= 0x10 && id <= 0x18) return Group::extended;
    return Group::optional;
}

// The sum of the bytes, modulo 2^16. A file is summed whole before it goes,
// so the bytes are taken eight at a time: the even and the odd bytes of a
// word are added into four 16-bit lanes at once. A word adds at most 2 * 255
// to a lane, so a lane holds the sums of 128 words before it is emptied.
std::uint16_t sum16(std::span<const std::uint8_t> bytes) {
    // Keeps bytes 0, 2, 4 and 6 of a word, each with an empty byte above it to take the carries.
    constexpr std::uint64_t even_bytes = 0x00FF00FF00FF00FFull;
    constexpr std::size_t words_per_lane_fill = 128;
    const std::uint8_t* p = bytes.data();
    std::size_t left = bytes.size();
    std::uint32_t s = 0;
    while (left >= 8) {
        // 128 words add at most 128 * 510 = 65280 to a lane, which still fits in 16 bits; a larger
        // batch could carry into the neighbouring lane.
        const std::size_t words = std::min(left / 8, words_per_lane_fill);
        std::uint64_t lanes = 0;
        for (std::size_t w = 0; w < words; ++w, p += 8) {
            const std::uint64_t word = load_word(p);
            // The shift by 8 brings the odd bytes into the places of the even ones. The byte order
            // of the loaded word does not matter, as all lanes end up in one sum.
            lanes += (word & even_bytes) + ((word >> 8) & even_bytes);
        }
        left -= words * 8;
        // Adds neighbouring 16-bit lanes into two 32-bit halves, so that their sums have room; the
        // next line adds the halves.
        lanes = (lanes & 0x0000FFFF0000FFFFull) + ((lanes >> 16) & 0x0000FFFF0000FFFFull);
        s += static_cast<std::uint32_t>(lanes) + static_cast<std::uint32_t>(lanes >> 32);
    }
    // The last 0 to 7 bytes, too few for a word.
    for (; left > 0; --left) s += *p++;
    // s may wrap at 2^32 on a long input. That is a multiple of 2^16, so the low 16 bits kept here
    // are still right.
    return static_cast<std::uint16_t>(s);
}

// Overwrites bytes that are already there and does not grow the vector: at + size must lie within
// it. The value 0x0123 with size 2 is stored as 23 01.
void put_le(std::vector<std::uint8_t>& v, std::size_t at, std::uint32_t value, unsigned size) {
    for (unsigned i = 0; i < size; ++i) v[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// The counterpart of put_le. size may be at most 4, the width of the result, and the caller makes
// sure that at + size lies within v.
std::uint32_t get_le(std::span<const std::uint8_t> v, std::size_t at, unsigned size) {
    std::uint32_t value = 0;
    for (unsigned i = 0; i < size; ++i) value |= std::uint32_t(v[at + i]) << (8 * i);
    return value;
}

struct RawItem {
    unsigned id;
    std::size_t data;  // offset of the data in the file
    unsigned length;
};

// The items behind the magic bytes, as far as they can be read. `end` is the
// length of the header, terminator included; nothing when no end mark comes
// within the first PFH_MAX_HEADER bytes or the file ends before it.
struct RawHeader {
    std::vector<RawItem> items;
    std::optional<std::size_t> end;
};

// Calls each(item) for the items behind the magic bytes, as far as they can
// be read, and returns the length of the header, terminator included;
// nothing when no end mark comes within the first PFH_MAX_HEADER bytes or
// the file ends before it.
template <class Each>
std::optional<std::size_t> for_each_item(std::span<const std::uint8_t> file, Each each) {
    const std::size_t limit = std::min(file.size(), PFH_MAX_HEADER);
    for (std::size_t pos = 2; pos + 3 <= limit;) {
        const unsigned id = file[pos] | unsigned(file[pos + 1]) << 8;
        const unsigned length = file[pos + 2];
        const std::size_t data = pos + 3;
        if (id == 0 && length == 0) return data;
        if (data + length > limit) break;
        each(RawItem{id, data, length});
        pos = data + length;
    }
    return std::nullopt;
}

RawHeader read_items(std::span<const std::uint8_t> file) {
    RawHeader h;
    h.items.reserve(32);  // a header with the extended items and a title or two
    h.end = for_each_item(file, [&h](const RawItem& item) { h.items.push_back(item); });
    return h;
}

bool has_magic(std::span<const std::uint8_t> file) {
    return file.size() >= 2 && file[0] == PFH_MAGIC0 && file[1] == PFH_MAGIC1;
}

// Appends items behind the magic bytes and hands back offsets, through which pfh_build fills in
// the sizes and checksums later. They are offsets and not pointers because the vector may move its
// storage as it grows.
class HeaderWriter {
public:
    HeaderWriter() : bytes_{PFH_MAGIC0, PFH_MAGIC1} {}
    // Appends an item and returns the offset of its data.
    std::size_t item(unsigned id, std::span<const std::uint8_t> data) {
        bytes_.push_back(static_cast<std::uint8_t>(id & 0xFF));
        bytes_.push_back(static_cast<std::uint8_t>(id >> 8));
        // The length has a single byte, so data must not exceed 255 bytes; pfh_build turns longer
        // texts away before it writes any item.
        bytes_.push_back(static_cast<std::uint8_t>(data.size()));
        // Taken after the id and length bytes but before the data, so it points at the first data
        // byte.
        std::size_t at = bytes_.size();
        bytes_.insert(bytes_.end(), data.begin(), data.end());
        return at;
    }
    std::size_t zeros(unsigned id, unsigned size) {
        std::vector<std::uint8_t> z(size, 0);
        return item(id, z);
    }
    std::size_t blanks(unsigned id, unsigned size) { return padded(id, "", size); }
    std::size_t padded(unsigned id, const std::string& s, unsigned size) {
        std::vector<std::uint8_t> b(s.begin(), s.end());
        // resize would also cut a longer string, which is why pfh_build checks the name and
        // extension lengths first.
        b.resize(size, ' ');
        return item(id, b);
    }
    std::size_t text(unsigned id, const std::string& s) {
        return item(id, std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
    }
    // Gives out the vector itself, not a copy: pfh_build patches it in place and finally moves it
    // away, after which the writer is of no more use.
    std::vector<std::uint8_t>& bytes() { return bytes_; }

private:
    std::vector<std::uint8_t> bytes_;
};

// The uploader item holds the bare callsign: what precedes an SSID or a
// routing part of the source, blank-padded to 6 characters.
std::optional<std::string> uploader_of(const std::string& source) {
    std::string call;
    for (char c : source) {
        // What follows the callsign is not looked at: "qq1abc-5" and "QQ1ABC@QQ2XYZ" both give
        // "QQ1ABC".
        if (c == '-' || c == '@' || c == ' ') break;
        // Another character before a separator makes the whole source unfit; it does not just end
        // the callsign, so "QQ1/ABC" gives nothing.
        if (!std::isalnum(static_cast<unsigned char>(c))) return std::nullopt;
        call += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    // Empty when the source is empty or begins with a separator, as in "-5".
    if (call.empty() || call.size() > 6) return std::nullopt;
    call.resize(6, ' ');
    return call;
}

char dos_char(char c) {
    const auto u = static_cast<unsigned char>(c);
    // The test against 0x80 keeps out letters beyond ASCII that the current locale may count as
    // alphanumeric, so each byte of a UTF-8 letter becomes '_'.
    if (std::isalnum(u) && u < 0x80) return static_cast<char>(std::toupper(u));
    return c == '-' ? '-' : '_';
}

std::string dos_part(const std::string& s, std::size_t most) {
    std::string out;
    for (char c : s.substr(0, most)) out += dos_char(c);
    return out;
}

}  // namespace

void pfh_dos_name(const std::string& path, PfhFields& fields) {
    // Without a slash find_last_of returns npos, and npos + 1 wraps to 0, so the whole path is the
    // base name.
    std::string base = path.substr(path.find_last_of('/') + 1);
    const std::size_t dot = base.rfind('.');
    // A leading dot starts a hidden name, not an extension.
    const bool has_ext = dot != std::string::npos && dot > 0;
    // Only the last dot parts the name from the extension. "archive.tar.gz" splits into
    // "archive.tar" and "gz": the first is cut to "archive." and becomes "ARCHIVE_", the second
    // "GZ".
    fields.file_name = dos_part(has_ext ? base.substr(0, dot) : base, 8);
    fields.file_ext = has_ext ? dos_part(base.substr(dot + 1), 3) : "";
}

// Writes the header twice over: first all items in order with zeros where a value is not known
// yet, then those values at the remembered offsets. `file` is left untouched when a reason is
// returned.
std::string pfh_build(const PfhFields& fields, std::span<const std::uint8_t> body,
                      std::vector<std::uint8_t>& file) {
    std::optional<std::string> uploader = uploader_of(fields.source);
    if (!uploader)
        return "the source \"" + fields.source +
               "\" does not begin with a callsign of 1 to 6 "
               "letters and digits";
    if (fields.file_name.size() > 8 || fields.file_ext.size() > 3)
        return "the file name \"" + fields.file_name + "." + fields.file_ext +
               "\" does not fit the 8 and 3 characters of its items";
    // HeaderWriter stores an item's length in one byte, so 255 is the most that a text can have.
    for (const auto& [what, text] :
         {std::pair{"source", &fields.source}, std::pair{"destination", &fields.destination},
          std::pair{"title", &fields.title}}) {
        if (text->size() > 255)
            return std::string("the ") + what + " is longer than the 255 bytes an item holds";
    }

    // The items go in by ascending id, since check_head reports out_of_order for any other
    // sequence of the mandatory and extended ones.
    HeaderWriter h;
    h.zeros(0x01, 4);
    h.padded(0x02, fields.file_name, 8);
    h.padded(0x03, fields.file_ext, 3);
    std::size_t file_size_at = h.zeros(0x04, 4);
    std::size_t create_time_at = h.zeros(0x05, 4);
    h.zeros(0x06, 4);
    h.zeros(0x07, 1);
    std::uint8_t type = fields.file_type;
    h.item(0x08, std::span(&type, 1));
    std::size_t body_sum_at = h.zeros(0x09, 2);
    std::size_t header_sum_at = h.zeros(0x0A, 2);
    std::size_t body_offset_at = h.zeros(0x0B, 2);
    h.text(0x10, fields.source);
    // Already padded to the 6 bytes of the item by uploader_of.
    h.text(0x11, *uploader);
    h.zeros(0x12, 4);
    h.zeros(0x13, 1);
    h.text(0x14, fields.destination);
    h.blanks(0x15, 6);
    h.zeros(0x16, 4);
    h.zeros(0x17, 4);
    h.zeros(0x18, 1);
    if (!fields.title.empty()) h.text(0x22, fields.title);
    // Id 0 with no data comes out as the three bytes 00 00 00, the end mark.
    h.zeros(0x00, 0);

    std::vector<std::uint8_t>& out = h.bytes();
    std::size_t header_length = out.size();
    // The header's length is taken from the limit instead of being added to the body's size, so
    // the test itself cannot overflow.
    if (body.size() > 0xFFFFFFFFu - header_length)
        return "the body is too large for the 32-bit file size";
    put_le(out, file_size_at, static_cast<std::uint32_t>(header_length + body.size()), 4);
    put_le(out, create_time_at, fields.create_time, 4);
    put_le(out, body_sum_at, sum16(body), 2);
    // Two bytes are enough: with three texts of 255 bytes the header comes to 894 bytes, which is
    // also well within PFH_MAX_HEADER.
    put_le(out, body_offset_at, static_cast<std::uint32_t>(header_length), 2);
    // Last, over every header byte with its own two bytes still zero.
    put_le(out, header_sum_at, sum16(out), 2);

    // Empties the writer's vector, so header_length had to be taken beforehand.
    file = std::move(out);
    file.insert(file.end(), body.begin(), body.end());
    return "";
}

// The meaning of stated and actual depends on the problem, so each case must match the order in
// which check_head passes them to add.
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
            // Here stated is the proper size from kItems, not a value from the header: a seu_flag
            // of 2 bytes gives "item 07 (seu_flag) has 2 bytes instead of 1".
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
    // all_of is true for an empty list, so a report without issues has to be ruled out first.
    return !issues.empty() && std::all_of(issues.begin(), issues.end(), [](const PfhIssue& i) {
        return i.problem == PfhProblem::body_checksum;
    });
}

namespace {

// The check of a file of `size` bytes from its first bytes `file` (all of
// them, or at least PFH_MAX_HEADER) and the sum of all its bytes.
PfhReport check_head(std::span<const std::uint8_t> file, std::uint64_t size,
                     std::uint16_t whole_sum) {
    PfhReport r;
    auto add = [&r](PfhProblem p, unsigned item = 0, std::uint32_t stated = 0,
                    std::uint32_t actual = 0) {
        r.issues.push_back({p, item, stated, actual});
    };
    if (!has_magic(file)) {
        add(PfhProblem::no_magic);
        // Without the magic bytes nothing behind them can be read as items, so this is the only
        // issue reported.
        return r;
    }

    // Where each item of the mandatory and extended sets holds its data, when
    // it is there with its proper size.
    std::array<std::optional<std::size_t>, 0x19> at{};
    // Indexed by id up to 0x18; optional ids leave the loop before they reach it. An item of the
    // wrong size is seen but has no offset in `at`, so it is not also reported missing and its
    // value is not read.
    std::array<bool, 0x19> seen{};
    unsigned last_fixed = 0;
    bool after_optional = false, order_reported = false;
    const RawHeader header = read_items(file);
    for (const RawItem& item : header.items) {
        const unsigned id = item.id;
        auto text = [&] {
            return std::string(file.begin() + item.data, file.begin() + item.data + item.length);
        };
        // Taken before optional items are skipped, since the title is one of them. If there are
        // several, the last one stands.
        if (id == 0x22) r.title = text();
        if (group_of(id) == Group::optional) {
            after_optional = true;
            continue;
        }
        // The first of two equal items counts; the later one affects neither the order check nor
        // the values.
        if (seen[id]) {
            add(PfhProblem::duplicate_item, id);
            continue;
        }
        seen[id] = true;
        // Reported once per header, as one misplaced item can put several others out of order.
        if ((id < last_fixed || after_optional) && !order_reported) {
            add(PfhProblem::out_of_order, id);
            order_reported = true;
        }
        // Keeps the highest id so far: for 01, 03, 02, 04 only 02 is out of place, and 04 is again
        // in order after 03.
        last_fixed = std::max(last_fixed, id);
        const ItemInfo& info = *item_info(id);
        // Size 0 in the table lets source and destination have any length.
        if (info.size != 0 && item.length != info.size) {
            add(PfhProblem::item_size, id, info.size, item.length);
            continue;
        }
        at[id] = item.data;
        if (id == 0x10) r.source = text();
        if (id == 0x14) r.destination = text();
    }
    if (!header.end) {
        add(PfhProblem::no_end);
        // Without an end mark the header's length is unknown, so neither missing items nor offsets
        // and checksums can be judged. Issues found on the way here are kept.
        return r;
    }
    r.header_length = *header.end;

    for (unsigned id = 0x01; id <= 0x0B; ++id)
        if (!seen[id]) add(PfhProblem::missing_item, id);
    // One extended item is enough to make the absence of each of the others an issue.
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
        // Compared at 64 bits, so a file of 4 GiB or more cannot match by having the same low 32
        // bits.
        if (stated != size) add(PfhProblem::file_size, 0x04, stated, std::uint32_t(size));
    }
    if (at[0x0A]) {
        std::size_t cs = *at[0x0A];
        std::uint32_t sum = sum16(file.first(r.header_length));
        // Takes out the two checksum bytes, which pfh_build summed as zero. The subtraction may
        // wrap, and the cut to 16 bits puts it right: a sum of 0005 with the bytes FE 01 gives
        // FF06.
        sum -= file[cs] + file[cs + 1];
        std::uint16_t actual = static_cast<std::uint16_t>(sum);
        std::uint32_t stated = get_le(file, cs, 2);
        if (stated != actual) add(PfhProblem::header_checksum, 0x0A, stated, actual);
    }
    if (at[0x09]) {
        // The body's sum is the whole sum less the header's, modulo 2^16, so the body itself need
        // not be in `file`. A whole sum of 0010 and a header sum of FFF0 give 0020.
        const auto actual =
            static_cast<std::uint16_t>(whole_sum - sum16(file.first(r.header_length)));
        std::uint32_t stated = get_le(file, *at[0x09], 2);
        if (stated != actual) add(PfhProblem::body_checksum, 0x09, stated, actual);
    }
    return r;
}

}  // namespace

PfhReport pfh_check(std::span<const std::uint8_t> file) {
    return check_head(file, file.size(), sum16(file));
}

// Makes one pass over the file, keeping its first PFH_MAX_HEADER bytes and a running sum of them
// all, which is what check_head needs.
std::optional<PfhReport> pfh_check_file(const std::string& path) {
    // Read straight from the descriptor: a run checks every waiting file at
    // its start, and most of them are small.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::vector<std::uint8_t> head;
    std::uint64_t size = 0;
    std::uint32_t sum = 0;
    std::uint8_t piece[65536];
    bool failed = false;
    // A piece that is not full marks the end of the file. When the length is a multiple of 65536,
    // one more read that brings 0 bytes ends the loop.
    for (std::size_t n = sizeof piece; n == sizeof piece;) {
        const ssize_t got = read_full(fd, piece, sizeof piece);
        if (got < 0) {
            failed = true;
            break;
        }
        n = static_cast<std::size_t>(got);
        // Sums of pieces add up to the sum of the whole modulo 2^16, wherever the pieces are
        // divided.
        sum += sum16(std::span<const std::uint8_t>(piece, n));
        if (head.size() < PFH_MAX_HEADER) {
            const std::size_t take = std::min(n, PFH_MAX_HEADER - head.size());
            head.insert(head.end(), piece, piece + take);
        }
        size += n;
    }
    ::close(fd);
    // Tested only after the close, so the descriptor is released on the failing path too.
    if (failed) return std::nullopt;
    return check_head(head, size, static_cast<std::uint16_t>(sum));
}

namespace {

std::string quoted(std::span<const std::uint8_t> data) {
    std::string out = "\"";
    for (std::uint8_t b : data) {
        // The quote and the backslash are escaped as well, so that a reader can tell them from the
        // closing quote and from an escape: a quote in the data shows as \x22.
        if (b >= 0x20 && b < 0x7F && b != '"' && b != '\\') {
            out += static_cast<char>(b);
        } else {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\x%02X", b);
            out += esc;
        }
    }
    return out + "\"";
}

std::string hex_bytes(std::span<const std::uint8_t> data) {
    std::string out;
    for (std::uint8_t b : data) {
        char two[4];
        std::snprintf(two, sizeof two, "%s%02X", out.empty() ? "" : " ", b);
        out += two;
    }
    return out;
}

std::string item_value(const ItemInfo* info, std::span<const std::uint8_t> data) {
    // A number of the wrong size is shown as it stands.
    if (!info || (info->kind != Kind::text && data.size() != info->size)) return hex_bytes(data);
    // Texts are not read as numbers: their sizes go beyond the 4 bytes that get_le can hold.
    const std::uint32_t n = info->kind == Kind::text ? 0 : get_le(data, 0, info->size);
    char buf[64];
    switch (info->kind) {
        case Kind::text: return quoted(data);
        case Kind::number: return std::to_string(n);
        case Kind::checksum: std::snprintf(buf, sizeof buf, "%04X", unsigned(n)); return buf;
        case Kind::time: {
            // A time that is not set is shown without a date, which would otherwise read as 1970.
            if (n == 0) return "0";
            std::time_t t = static_cast<std::time_t>(n);
            std::tm tm{};
            gmtime_r(&t, &tm);
            std::strftime(buf, sizeof buf, " (%Y-%m-%d %H:%M:%S UTC)", &tm);
            // For example, 86400 becomes "86400 (1970-01-02 00:00:00 UTC)".
            return std::to_string(n) + buf;
        }
    }
    return hex_bytes(data);
}

}  // namespace

std::uint16_t pfh_sum(std::span<const std::uint8_t> bytes) { return sum16(bytes); }

std::optional<PfhHeader> pfh_read_header(std::span<const std::uint8_t> bytes) {
    if (!has_magic(bytes)) return std::nullopt;
    PfhHeader h;
    std::optional<std::size_t> header_sum_at;
    std::optional<std::uint32_t> body_offset;
    bool seen_number = false, seen_size = false, seen_body_sum = false, wrong_size = false;
    std::span<const std::uint8_t> name, ext;
    const auto end = for_each_item(bytes, [&](const RawItem& item) {
        const auto data = bytes.subspan(item.data, item.length);
        // Only the items wanted are looked at, and only their texts made
        // strings: a header is read for every directory frame heard.
        auto text = [&data] { return std::string(data.begin(), data.end()); };
        // The number of an item of `size` bytes; an item the file is checked
        // by must have its size, a wrong size elsewhere only loses that field.
        auto number = [&](unsigned size, bool checked) -> std::optional<std::uint32_t> {
            if (item.length == size) return get_le(data, 0, size);
            if (checked) wrong_size = true;
            return std::nullopt;
        };
        std::optional<std::uint32_t> n;
        switch (item.id) {
            case 0x01:
                if ((n = number(4, true))) {
                    h.file_number = *n;
                    seen_number = true;
                }
                break;
            case 0x02: name = data; break;
            case 0x03: ext = data; break;
            case 0x04:
                if ((n = number(4, true))) {
                    h.file_size = *n;
                    seen_size = true;
                }
                break;
            case 0x08:
                if ((n = number(1, true))) h.file_type = static_cast<std::uint8_t>(*n);
                break;
            case 0x09:
                if ((n = number(2, true))) {
                    h.body_checksum = static_cast<std::uint16_t>(*n);
                    seen_body_sum = true;
                }
                break;
            case 0x0A:
                if (number(2, true)) header_sum_at = item.data;
                break;
            case 0x0B:
                if ((n = number(2, true))) body_offset = *n;
                break;
            case 0x10: h.source = text(); break;
            case 0x12:
                if ((n = number(4, false))) h.upload_time = *n;
                break;
            case 0x14: h.destination = text(); break;
            case 0x17:
                if ((n = number(4, false))) h.expire_time = *n;
                break;
            case 0x19:
                if ((n = number(1, false))) h.compression = static_cast<std::uint8_t>(*n);
                break;
            case 0x22: h.title = text(); break;
            case 0x26: h.user_file_name = text(); break;
            default:
                // The other mandatory items (05 to 07) are checked for their
                // sizes as a server does.
                if (item.id >= 0x05 && item.id <= 0x07) number(item_info(item.id)->size, true);
                break;
        }
    });
    if (!end || wrong_size || body_offset != *end) return std::nullopt;
    h.length = *end;
    if (!seen_number || !seen_size || !seen_body_sum || !header_sum_at) return std::nullopt;
    if (h.file_size < h.length) return std::nullopt;
    const std::size_t cs = *header_sum_at;
    const auto sum =
        static_cast<std::uint16_t>(sum16(bytes.first(h.length)) - bytes[cs] - bytes[cs + 1]);
    if (sum != get_le(bytes, cs, 2)) return std::nullopt;
    auto trimmed = [](std::span<const std::uint8_t> s) {
        while (!s.empty() && s.back() == ' ') s = s.first(s.size() - 1);
        return s;
    };
    name = trimmed(name);
    ext = trimmed(ext);
    h.file_name.assign(name.begin(), name.end());
    if (!ext.empty()) {
        h.file_name += '.';
        h.file_name.append(ext.begin(), ext.end());
    }
    return h;
}

std::vector<std::string> pfh_show(std::span<const std::uint8_t> file) {
    std::vector<std::string> lines;
    if (!has_magic(file)) return lines;
    // The loop's reference to the items member keeps the temporary RawHeader alive until the loop
    // ends.
    for (const RawItem& item : read_items(file).items) {
        char head[48];
        std::snprintf(head, sizeof head, "%02X %-24s ", item.id, item_name(item.id));
        // read_items keeps only items that lie wholly in the file, so the slice is within bounds.
        lines.push_back(head +
                        item_value(item_info(item.id), file.subspan(item.data, item.length)));
    }
    return lines;
}

}  // namespace qorval
