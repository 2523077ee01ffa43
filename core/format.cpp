// SPDX-License-Identifier: MIT
#include "core/format.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <optional>
#include <type_traits>

namespace qorval {

namespace {

// The text as it grows: counted in full, kept as far as the room goes.
class Out {
public:
    // One byte of the room is held back for the NUL that end() writes, so a size of 0 or 1 leaves
    // no room for text and the bytes are only counted.
    Out(char* to, std::size_t size) : to_(to), room_(size > 0 ? size - 1 : 0) {}
    void put(const char* bytes, std::size_t n) {
        // The test guards the subtraction, which is unsigned and would wrap once len_ has passed
        // room_. With size 8 the room is 7: after 5 bytes, putting 4 more copies 2 and brings the
        // length to 9.
        if (len_ < room_) std::memcpy(to_ + len_, bytes, n < room_ - len_ ? n : room_ - len_);
        len_ += n;
    }
    void fill(char c, std::size_t n) {
        if (n == 0) return;  // most fields are no wider than their text
        if (len_ < room_) std::memset(to_ + len_, c, n < room_ - len_ ? n : room_ - len_);
        len_ += n;
    }
    std::size_t length() const { return len_; }
    void end(std::size_t size) {
        if (size > 0) to_[len_ < room_ ? len_ : room_] = '\0';
    }

private:
    char* to_;
    std::size_t room_;
    std::size_t len_ = 0;
};

enum class Size { plain, l, ll, z };

// What a conversion asks of its field: the flags - and 0, and a width.
struct Flags {
    bool left = false;
    bool zero = false;
    std::size_t width = 0;
};

// A converted field inside its width: spaces before (or after, with '-'),
// or zeros between the sign and the digits (with '0', unless '-').
void field(Out& out, const Flags& flags, const char* sign, const char* digits, std::size_t n) {
    const std::size_t sign_n = *sign ? 1 : 0;
    // Compared before subtracting, as the unsigned difference would wrap for a text wider than its
    // field. Width 5 with "-" and "42" gives a pad of 2: "  -42" plain, "-0042" with '0', "-42  "
    // with '-', which wins when both flags are set.
    const std::size_t pad = flags.width > sign_n + n ? flags.width - sign_n - n : 0;
    if (!flags.left && !flags.zero) out.fill(' ', pad);
    out.put(sign, sign_n);
    if (!flags.left && flags.zero) out.fill('0', pad);
    out.put(digits, n);
    if (flags.left) out.fill(' ', pad);
}

void number(Out& out, const Flags& flags, const char* sign, unsigned long long value, char conv) {
    // Room for the 20 decimal digits of the largest 64-bit value; no NUL is needed, since field()
    // is given the length.
    char digits[24];
    char* at = digits + sizeof digits;
    const char* set = conv == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
    const unsigned base = conv == 'x' || conv == 'X' ? 16 : 10;
    // The digits come out lowest first, so they are stored backwards from the end of the array.
    // The body runs once even for 0, which therefore prints as "0".
    do {
        *--at = set[value % base];
        value /= base;
    } while (value > 0);
    field(out, flags, sign, at, static_cast<std::size_t>(digits + sizeof digits - at));
}

// The text, or nothing as soon as a conversion is not one of ours.
std::optional<std::size_t> format_ours(Out& out, const char* fmt, std::va_list ap) {
    for (;;) {
        const char* mark = std::strchr(fmt, '%');
        if (!mark) {
            out.put(fmt, std::strlen(fmt));
            return out.length();
        }
        out.put(fmt, static_cast<std::size_t>(mark - fmt));
        const char* at = mark + 1;
        if (*at == '%') {
            out.put("%", 1);
            fmt = at + 1;
            continue;
        }
        Flags flags;
        // Flags may come in any order and repeat. Leading zeros are all taken here, so the width
        // that follows starts with 1 to 9.
        for (;; ++at) {
            if (*at == '-') {
                flags.left = true;
            } else if (*at == '0') {
                flags.zero = true;
            } else {
                break;
            }
        }
        for (int digits = 0; *at >= '0' && *at <= '9'; ++at) {
            // Stopping at the fifth digit keeps the width at 9999 or less, so the multiplication
            // below cannot overflow.
            if (++digits > 4) return std::nullopt;
            flags.width = flags.width * 10 + static_cast<std::size_t>(*at - '0');
        }
        Size size = Size::plain;
        // The pair is tested before the single 'l', or the second 'l' of "%lld" would be taken for
        // the conversion. at[1] is read only after an 'l', so never beyond the NUL.
        if (at[0] == 'l' && at[1] == 'l') {
            size = Size::ll;
            at += 2;
        } else if (*at == 'l') {
            size = Size::l;
            ++at;
        } else if (*at == 'z') {
            size = Size::z;
            ++at;
        }
        const char conv = *at;
        switch (conv) {
            case 'd':
            case 'i': {
                long long v = 0;
                switch (size) {
                    // Each argument must be fetched with the type the caller passed, or this and
                    // later ones would be misread.
                    case Size::plain: v = va_arg(ap, int); break;
                    case Size::l: v = va_arg(ap, long); break;
                    case Size::ll: v = va_arg(ap, long long); break;
                    case Size::z: v = va_arg(ap, std::make_signed_t<std::size_t>); break;
                }
                // The magnitude in unsigned arithmetic, so LLONG_MIN has one.
                const auto magnitude = v < 0 ? 0ULL - static_cast<unsigned long long>(v)
                                             : static_cast<unsigned long long>(v);
                number(out, flags, v < 0 ? "-" : "", magnitude, conv);
                break;
            }
            case 'u':
            case 'x':
            case 'X': {
                unsigned long long v = 0;
                switch (size) {
                    case Size::plain: v = va_arg(ap, unsigned); break;
                    case Size::l: v = va_arg(ap, unsigned long); break;
                    case Size::ll: v = va_arg(ap, unsigned long long); break;
                    case Size::z: v = va_arg(ap, std::size_t); break;
                }
                number(out, flags, "", v, conv);
                break;
            }
            case 'c': {
                // '0' on a character or a string is not defined: vsnprintf's.
                if (size != Size::plain || flags.zero) return std::nullopt;
                const char c = static_cast<char>(va_arg(ap, int));
                // The length is given as 1 rather than measured, so a NUL character is stored and
                // counted too.
                field(out, flags, "", &c, 1);
                break;
            }
            case 's': {
                if (size != Size::plain || flags.zero) return std::nullopt;
                const char* s = va_arg(ap, const char*);
                if (!s) return std::nullopt;
                field(out, flags, "", s, std::strlen(s));
                break;
            }
            // A format that ends inside a conversion also lands here, its NUL being the
            // conversion, so fmt never steps past the end.
            default: return std::nullopt;
        }
        fmt = at + 1;
    }
}

}  // namespace

int format_text(char* out, std::size_t size, const char* fmt, std::va_list ap) {
    std::va_list from_start;
    // Copied before format_ours takes arguments from ap: vsnprintf has to begin again at the first
    // one.
    va_copy(from_start, ap);
    Out text(out, size);
    const std::optional<std::size_t> n = format_ours(text, fmt, ap);
    int length;
    if (n && *n <= static_cast<std::size_t>(INT_MAX)) {
        text.end(size);
        length = static_cast<int>(*n);
    } else {
        // Starts over at the beginning of `out`, so whatever format_ours had already put there is
        // overwritten. A length above INT_MAX comes here too, as it does not fit the int returned.
        length = std::vsnprintf(out, size, fmt, from_start);
    }
    va_end(from_start);
    return length;
}

int format_into(char* out, std::size_t size, const char* fmt, ...) {
    std::va_list ap;
    va_start(ap, fmt);
    const int length = format_text(out, size, fmt, ap);
    va_end(ap);
    return length;
}

}  // namespace qorval
