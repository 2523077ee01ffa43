// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ftl0/pfh.h"

namespace qorval {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct Item {
    unsigned id;
    Bytes data;
};

Bytes le(std::uint32_t v, int n) {
    Bytes b;
    for (int i = 0; i < n; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return b;
}
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A header as a server sends it, written from the format, its body_offset
// and header checksum filled in unless told not to.
Bytes header(std::vector<Item> items, bool fill = true) {
    Bytes h{0xAA, 0x55};
    std::size_t offset_at = 0, sum_at = 0;
    for (const Item& i : items) {
        h.push_back(static_cast<std::uint8_t>(i.id));
        h.push_back(static_cast<std::uint8_t>(i.id >> 8));
        h.push_back(static_cast<std::uint8_t>(i.data.size()));
        if (i.id == 0x0B) offset_at = h.size();
        if (i.id == 0x0A) sum_at = h.size();
        h.insert(h.end(), i.data.begin(), i.data.end());
    }
    h.insert(h.end(), {0, 0, 0});
    if (fill && offset_at && sum_at && h.size() > offset_at + 1) {
        h[offset_at] = static_cast<std::uint8_t>(h.size());
        h[offset_at + 1] = static_cast<std::uint8_t>(h.size() >> 8);
        unsigned sum = 0;
        for (std::uint8_t b : h) sum += b;
        h[sum_at] = static_cast<std::uint8_t>(sum);
        h[sum_at + 1] = static_cast<std::uint8_t>(sum >> 8);
    }
    return h;
}

std::vector<Item> items() {
    return {{0x01, le(0x1234, 4)},     {0x02, text("REPORT  ")}, {0x03, text("ZIP")},
            {0x04, le(5000, 4)},       {0x05, le(0, 4)},         {0x06, le(0, 4)},
            {0x07, le(0, 1)},          {0x08, le(203, 1)},       {0x09, le(0xBEEF, 2)},
            {0x0A, le(0, 2)},          {0x0B, le(0, 2)},         {0x10, text("QQ1ABC")},
            {0x12, le(1700000000, 4)}, {0x14, text("QQ2XYZ")},   {0x17, le(1800000000, 4)},
            {0x19, le(2, 1)},          {0x22, text("A title")},  {0x26, text("report.zip")}};
}

TEST(PfhReadHeader, ReadsTheFieldsADownloadNeeds) {
    const Bytes h = header(items());
    Bytes with_body = h;
    with_body.insert(with_body.end(), 100, 0x11);
    const auto r = pfh_read_header(with_body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->length, h.size());
    EXPECT_EQ(r->file_number, 0x1234u);
    EXPECT_EQ(r->file_size, 5000u);
    EXPECT_EQ(r->file_name, "REPORT.ZIP");
    EXPECT_EQ(r->file_type, 203);
    EXPECT_EQ(r->body_checksum, 0xBEEF);
    EXPECT_EQ(r->source, "QQ1ABC");
    EXPECT_EQ(r->destination, "QQ2XYZ");
    EXPECT_EQ(r->upload_time, 1700000000u);
    EXPECT_EQ(r->expire_time, 1800000000u);
    EXPECT_EQ(r->compression, 2);
    EXPECT_EQ(r->title, "A title");
    EXPECT_EQ(r->user_file_name, "report.zip");
}

TEST(PfhReadHeader, RefusesWhatAServerWouldNotKeep) {
    auto without = [](unsigned id) {
        auto v = items();
        std::erase_if(v, [id](const Item& i) { return i.id == id; });
        return header(v);
    };
    auto resized = [](unsigned id, std::size_t n) {
        auto v = items();
        for (Item& i : v)
            if (i.id == id) i.data.resize(n);
        return header(v);
    };
    Bytes bad_sum = header(items());
    bad_sum[10] ^= 1;
    const Bytes good = header(items());
    struct Case {
        const char* what;
        Bytes bytes;
    };
    const Case cases[] = {
        {"no magic", Bytes(good.begin() + 1, good.end())},
        {"cut before its end mark", Bytes(good.begin(), good.end() - 1)},
        {"header checksum wrong", bad_sum},
        {"body_offset not its length", header(items(), false)},
        {"file_size missing", without(0x04)},
        {"body_checksum missing", without(0x09)},
        {"file_number of three bytes", resized(0x01, 3)},
        {"create_time of two bytes", resized(0x05, 2)},
        {"header_checksum of one byte", resized(0x0A, 1)},
        {"file_size below the header",
         [] {
             auto v = items();
             v[3].data = le(10, 4);
             return header(v);
         }()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(pfh_read_header(c.bytes));
    }
    // A wrong size outside the checked items loses only that field.
    const auto r = pfh_read_header(resized(0x12, 3));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->upload_time, 0u);
    EXPECT_EQ(r->title, "A title");
}

TEST(PfhReadHeader, SumAddsUpOverPieces) {
    Bytes b(1000);
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 13);
    unsigned whole = 0;
    for (std::uint8_t x : b) whole += x;
    EXPECT_EQ(pfh_sum(b), static_cast<std::uint16_t>(whole));
    const std::span<const std::uint8_t> s(b);
    EXPECT_EQ(static_cast<std::uint16_t>(pfh_sum(s.first(333)) + pfh_sum(s.subspan(333))),
              pfh_sum(b));
}

}  // namespace
}  // namespace qorval
