#include "base/json_stream.hpp"

#include "base/text.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace dizazuzaviru::json_stream {
namespace {

// The size of one read from the stream. The buffer has room for 16 more bytes so that a
// vector load never reads past its end.
constexpr std::size_t chunk = 8192;
constexpr std::size_t padding = 16;

// Deeper nesting than any price document has is refused rather than grown without bound.
constexpr std::size_t max_depth = 512;

bool is_space(int c) {
    return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}
bool is_digit(int c) {
    return c >= '0' && c <= '9';
}

std::string_view kind_of(int first) {
    switch (first) {
    case '{':
        return "object";
    case '[':
        return "array";
    case '"':
        return "string";
    case 't':
    case 'f':
        return "boolean";
    case 'n':
        return "null";
    default:
        return (first == '-' || is_digit(first)) ? "number" : "";
    }
}

void append_utf8(std::string& out, std::uint32_t code) {
    if (code < 0x80) {
        out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (code >> 6)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (code >> 12)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (code >> 18)));
        out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
}

} // namespace

Reader::Reader(stream::ByteStream& in, Limits limits)
    : in_(in), limits_(limits), buffer_(new char[chunk + padding]) {
    std::memset(buffer_.get(), 0, chunk + padding);
}

bool Reader::fill() {
    if (eof_ || failed_) {
        return false;
    }
    base_ += end_;
    pos_ = 0;
    end_ = 0;
    auto got = in_.read(buffer_.get(), chunk);
    if (!got) {
        failed_ = true;
        error_ = got.error();
        return false;
    }
    if (*got == 0) {
        eof_ = true;
        return false;
    }
    end_ = std::min(*got, chunk);
    if (base_ + end_ > limits_.document) {
        end_ = 0;
        failed_ = true;
        error_ = fmt::format("the input is longer than {}, the most read of {}; it was not read on",
                             text::size_text(limits_.document), limits_.what);
        return false;
    }
    return true;
}

bool Reader::text_too_long() {
    return fail(fmt::format("a text longer than {}, the most kept of one field",
                            text::size_text(limits_.text)));
}

bool Reader::fail(std::string_view message) {
    if (!failed_) {
        failed_ = true;
        error_ = fmt::format("{} at byte {}", message, offset());
    }
    return false;
}

bool Reader::fail_at_end(std::string_view what) {
    if (failed_) {
        return false;
    }
    return fail(fmt::format("the input ends inside {}", what));
}

// The next byte that is not white space, consumed; -1 at the end of the input or on failure.
// A byte that can start nothing is returned too, for the caller to refuse with its context.
inline int Reader::next_nonws() {
    for (;;) {
        if (pos_<end_&& static_cast<unsigned char>(buffer_[pos_])> ' ') {
            return static_cast<unsigned char>(buffer_[pos_++]);
        }
#if defined(__SSE2__)
        // Published price files are indented: runs of blanks are found 16 bytes at a time.
        const char* base = buffer_.get();
        while (pos_ + 16 <= end_) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + pos_));
            const __m128i space =
                _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(' ')),
                                          _mm_cmpeq_epi8(v, _mm_set1_epi8('\n'))),
                             _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\r')),
                                          _mm_cmpeq_epi8(v, _mm_set1_epi8('\t'))));
            const unsigned other = ~static_cast<unsigned>(_mm_movemask_epi8(space)) & 0xFFFFu;
            if (other != 0) {
                pos_ += static_cast<std::size_t>(__builtin_ctz(other));
                return static_cast<unsigned char>(base[pos_++]);
            }
            pos_ += 16;
        }
#endif
        while (pos_ < end_) {
            const auto c = static_cast<unsigned char>(buffer_[pos_++]);
            if (c > ' ' || !is_space(c)) {
                return c;
            }
        }
        if (!fill()) {
            return -1;
        }
    }
}

inline int Reader::get_byte() {
    if (pos_ == end_ && !fill()) {
        return -1;
    }
    return static_cast<unsigned char>(buffer_[pos_++]);
}

bool Reader::type_error(int first, std::string_view expected) {
    if (first < 0) {
        return fail_at_end(fmt::format("the document (expected {})", expected));
    }
    const auto kind = kind_of(first);
    if (kind.empty()) {
        return fail(fmt::format("expected {}, found the byte 0x{:02x}", expected, first));
    }
    return fail(fmt::format("invalid type: {}, expected {}", kind, expected));
}

std::optional<Kind> Reader::peek() {
    const int c = next_nonws();
    if (c < 0) {
        fail_at_end("the document (expected a value)");
        return std::nullopt;
    }
    --pos_;
    switch (c) {
    case '{':
        return Kind::object;
    case '[':
        return Kind::array;
    case '"':
        return Kind::string;
    case 't':
    case 'f':
        return Kind::boolean;
    case 'n':
        return Kind::null;
    default:
        if (c == '-' || is_digit(c)) {
            return Kind::number;
        }
        fail(fmt::format("expected a value, found the byte 0x{:02x}", c));
        return std::nullopt;
    }
}

bool Reader::begin_object(std::string_view expected) {
    const int c = next_nonws();
    return c == '{' ? true : type_error(c, expected);
}

bool Reader::member(bool& first, std::string& name) {
    int c = next_nonws();
    if (c == '}') {
        return false;
    }
    if (!first) {
        if (c != ',') {
            return c < 0 ? fail_at_end("an object") : fail("expected \",\" or \"}\" in an object");
        }
        c = next_nonws();
    }
    first = false;
    name.clear();
    return member_name(c, &name);
}

// A member's name, `c` being the byte read where it should start, and the colon after it; the
// name is decoded into `out` unless that is null.
inline bool Reader::member_name(int c, std::string* out) {
    if (c != '"') {
        return c < 0 ? fail_at_end("an object") : fail("expected a member name in an object");
    }
    if (!scan_string(out)) {
        return false;
    }
    c = next_nonws();
    if (c != ':') {
        return c < 0 ? fail_at_end("an object") : fail("expected \":\" after a member name");
    }
    return true;
}

bool Reader::begin_array(std::string_view expected) {
    const int c = next_nonws();
    return c == '[' ? true : type_error(c, expected);
}

bool Reader::element(bool& first) {
    const int c = next_nonws();
    if (c == ']') {
        return false;
    }
    if (c < 0) {
        return fail_at_end("an array");
    }
    if (first) {
        first = false;
        --pos_;
        return true;
    }
    if (c != ',') {
        return fail("expected \",\" or \"]\" in an array");
    }
    return true;
}

bool Reader::string(std::string& out, std::string_view expected) {
    const int c = next_nonws();
    if (c != '"') {
        return type_error(c, expected);
    }
    out.clear();
    return scan_string(&out);
}

bool Reader::skip_string(std::string_view expected) {
    const int c = next_nonws();
    if (c != '"') {
        return type_error(c, expected);
    }
    return scan_string(nullptr);
}

bool Reader::number(std::string& out, std::string_view expected) {
    const int c = next_nonws();
    if (c != '-' && !is_digit(c)) {
        return type_error(c, expected);
    }
    out.clear();
    return scan_number(&out, c);
}

bool Reader::null(std::string_view expected) {
    const int c = next_nonws();
    if (c != 'n') {
        return type_error(c, expected);
    }
    return scan_literal(c);
}

// The body of a string after its opening quote, up to and including the closing quote. Runs of
// plain bytes are found 16 at a time: a quote, a backslash, a control byte or a byte of 0x80 and
// above stops the run (the signed compare catches the last two in one test). The common case, a
// short plain string inside the buffer, is handled here; everything else in `scan_string_rest`.
inline bool Reader::scan_string(std::string* out) {
#if defined(__SSE2__)
    const char* base = buffer_.get();
    std::size_t p = pos_;
    while (p + 16 <= end_) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + p));
        const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')),
                                                      _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
                                         _mm_cmplt_epi8(v, _mm_set1_epi8(0x20)));
        const int mask = _mm_movemask_epi8(hit);
        if (mask != 0) {
            p += static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
            if (base[p] != '"') {
                break;
            }
            if (out != nullptr) {
                out->append(base + pos_, p - pos_);
                if (out->size() > limits_.text) {
                    return text_too_long();
                }
            }
            pos_ = p + 1;
            return true;
        }
        p += 16;
    }
#endif
    return scan_string_rest(out);
}

bool Reader::scan_string_rest(std::string* out) {
    for (;;) {
        const char* base = buffer_.get();
        std::size_t p = pos_;
        bool special = false;
#if defined(__SSE2__)
        const __m128i quote = _mm_set1_epi8('"');
        const __m128i backslash = _mm_set1_epi8('\\');
        const __m128i space = _mm_set1_epi8(0x20);
        while (p + 16 <= end_) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + p));
            const __m128i hit =
                _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                             _mm_cmplt_epi8(v, space));
            const int mask = _mm_movemask_epi8(hit);
            if (mask != 0) {
                p += static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
                special = true;
                break;
            }
            p += 16;
        }
#endif
        if (!special) {
            while (p < end_) {
                const auto c = static_cast<signed char>(base[p]);
                if (c == '"' || c == '\\' || c < 0x20) {
                    special = true;
                    break;
                }
                ++p;
            }
        }
        if (out != nullptr) {
            out->append(base + pos_, p - pos_);
            // An endless string is refused as soon as it passes the limit, never held whole.
            if (out->size() > limits_.text) {
                return text_too_long();
            }
        }
        pos_ = p;
        if (!special) {
            if (!fill()) {
                return fail_at_end("a string");
            }
            continue;
        }
        const auto c = static_cast<unsigned char>(base[pos_++]);
        if (c == '"') {
            return out == nullptr || out->size() <= limits_.text || text_too_long();
        }
        if (c == '\\') {
            if (!scan_escape(out)) {
                return false;
            }
        } else if (c < 0x20) {
            return fail("a control character inside a string");
        } else if (!scan_utf8(c, out)) {
            return false;
        }
    }
}

bool Reader::scan_hex4(std::uint32_t& code) {
    code = 0;
    for (int i = 0; i < 4; ++i) {
        const int c = get_byte();
        if (c < 0) {
            return fail_at_end("a string");
        }
        code <<= 4;
        if (is_digit(c)) {
            code |= static_cast<std::uint32_t>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            code |= static_cast<std::uint32_t>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            code |= static_cast<std::uint32_t>(c - 'A' + 10);
        } else {
            return fail("a \\u escape needs four hexadecimal digits");
        }
    }
    return true;
}

bool Reader::scan_escape(std::string* out) {
    const int c = get_byte();
    char plain = 0;
    switch (c) {
    case -1:
        return fail_at_end("a string");
    case '"':
    case '\\':
    case '/':
        plain = static_cast<char>(c);
        break;
    case 'b':
        plain = '\b';
        break;
    case 'f':
        plain = '\f';
        break;
    case 'n':
        plain = '\n';
        break;
    case 'r':
        plain = '\r';
        break;
    case 't':
        plain = '\t';
        break;
    case 'u': {
        std::uint32_t code = 0;
        if (!scan_hex4(code)) {
            return false;
        }
        if (code >= 0xDC00 && code <= 0xDFFF) {
            return fail("a lone low surrogate in a \\u escape");
        }
        if (code >= 0xD800 && code <= 0xDBFF) {
            std::uint32_t low = 0;
            if (get_byte() != '\\' || get_byte() != 'u' || !scan_hex4(low)) {
                return failed_ ? false : fail("a high surrogate without its low surrogate");
            }
            if (low < 0xDC00 || low > 0xDFFF) {
                return fail("a high surrogate without its low surrogate");
            }
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        }
        if (out != nullptr) {
            append_utf8(*out, code);
        }
        return true;
    }
    default:
        return fail("an unknown escape in a string");
    }
    if (out != nullptr) {
        out->push_back(plain);
    }
    return true;
}

// One multi-byte UTF-8 character whose lead byte was read; overlong forms, surrogates and code
// points above U+10FFFF are refused.
bool Reader::scan_utf8(unsigned char lead, std::string* out) {
    int more = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        more = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        more = 2;
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        more = 3;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return fail("a string that is not UTF-8");
    }
    char bytes[4] = {static_cast<char>(lead)};
    for (int i = 1; i <= more; ++i) {
        const int c = get_byte();
        if (c < 0) {
            return fail_at_end("a string");
        }
        if (c < low || c > high) {
            return fail("a string that is not UTF-8");
        }
        bytes[i] = static_cast<char>(c);
        low = 0x80;
        high = 0xBF;
    }
    if (out != nullptr) {
        out->append(bytes, static_cast<std::size_t>(more + 1));
    }
    return true;
}

// A number whose first byte was read: -? (0 | [1-9][0-9]*) (.[0-9]+)? ([eE][+-]?[0-9]+)?
bool Reader::scan_number(std::string* out, int first) {
    // The text is kept even when the number is skipped: one too large for a double is refused
    // like any other malformed value.
    std::string& text = out != nullptr ? *out : number_;
    text.clear();
    bool exponent = false;
    // Digits are held while a number is read, so an endless number is refused at this length.
    constexpr std::size_t longest_number = 4096;
    auto keep = [&](int c) { text.push_back(static_cast<char>(c)); };
    auto peek_byte = [&]() -> int {
        if (pos_ == end_ && !fill()) {
            return -1;
        }
        return static_cast<unsigned char>(buffer_[pos_]);
    };
    auto digits = [&]() -> bool {
        int c = peek_byte();
        if (!is_digit(c)) {
            return failed_ ? false : fail("a number with a missing digit");
        }
        while (is_digit(c)) {
            if (text.size() == longest_number) {
                return fail(fmt::format("a number of more than {} characters", longest_number));
            }
            keep(c);
            ++pos_;
            c = peek_byte();
        }
        return !failed_;
    };
    keep(first);
    int c = first;
    if (c == '-') {
        c = peek_byte();
        if (!is_digit(c)) {
            return failed_ ? false : fail("a number with a missing digit");
        }
        keep(c);
        ++pos_;
    }
    if (c != '0') {
        c = peek_byte();
        while (is_digit(c)) {
            if (text.size() == longest_number) {
                return fail(fmt::format("a number of more than {} characters", longest_number));
            }
            keep(c);
            ++pos_;
            c = peek_byte();
        }
    }
    c = peek_byte();
    if (c == '.') {
        keep(c);
        ++pos_;
        if (!digits()) {
            return false;
        }
        c = peek_byte();
    }
    if (c == 'e' || c == 'E') {
        exponent = true;
        keep(c);
        ++pos_;
        c = peek_byte();
        if (c == '+' || c == '-') {
            keep(c);
            ++pos_;
        }
        if (!digits()) {
            return false;
        }
    }
    if (failed_) {
        return false;
    }
    // Without an exponent, fewer than 309 digits always fit a double.
    if (exponent || text.size() > 300) {
        const double value = std::strtod(text.c_str(), nullptr);
        if (std::isinf(value)) {
            return fail(fmt::format("the number {} is too large", text));
        }
    }
    return true;
}

bool Reader::scan_literal(int first) {
    const std::string_view word = first == 't' ? "true" : first == 'f' ? "false" : "null";
    for (std::size_t i = 1; i < word.size(); ++i) {
        const int c = get_byte();
        if (c != word[i]) {
            return c < 0 ? fail_at_end("a literal") : fail("an unknown literal");
        }
    }
    return true;
}

bool Reader::skip_scalar(int first) {
    if (first == '"') {
        return scan_string(nullptr);
    }
    if (first == '-' || is_digit(first)) {
        return scan_number(nullptr, first);
    }
    if (first == 't' || first == 'f' || first == 'n') {
        return scan_literal(first);
    }
    if (first < 0) {
        return fail_at_end("the document (expected a value)");
    }
    return fail(fmt::format("expected a value, found the byte 0x{:02x}", first));
}

// Skips one value of any depth with an explicit stack of open containers, so that deep nesting
// cannot exhaust the call stack.
bool Reader::skip() {
    stack_.clear();
    for (;;) {
        // A value is expected here.
        int c = next_nonws();
        if (c == '{' || c == '[') {
            if (stack_.size() == max_depth) {
                return fail("values nested too deeply");
            }
            const int next = next_nonws();
            const char close = c == '{' ? '}' : ']';
            if (next == close) {
                // An empty container is a complete value.
            } else if (c == '{') {
                if (!member_name(next, nullptr)) {
                    return false;
                }
                stack_.push_back('{');
                continue;
            } else {
                if (next < 0) {
                    return fail_at_end("an array");
                }
                --pos_;
                stack_.push_back('[');
                continue;
            }
        } else if (!skip_scalar(c)) {
            return false;
        }
        // A value is complete: close containers until one wants another value.
        for (;;) {
            if (stack_.empty()) {
                return true;
            }
            c = next_nonws();
            if (stack_.back() == '{') {
                if (c == '}') {
                    stack_.pop_back();
                    continue;
                }
                if (c != ',') {
                    return c < 0 ? fail_at_end("an object")
                                 : fail("expected \",\" or \"}\" in an object");
                }
                if (!member_name(next_nonws(), nullptr)) {
                    return false;
                }
                break;
            }
            if (c == ']') {
                stack_.pop_back();
                continue;
            }
            if (c != ',') {
                return c < 0 ? fail_at_end("an array")
                             : fail("expected \",\" or \"]\" in an array");
            }
            break;
        }
    }
}

bool Reader::finish() {
    const int c = next_nonws();
    if (c >= 0) {
        --pos_;
        return fail("trailing characters after the document");
    }
    return !failed_;
}

std::expected<std::size_t, std::string> TextStream::read(char* buffer, std::size_t size) {
    const std::size_t n = std::min(size, text_.size() - pos_);
    std::memcpy(buffer, text_.data() + pos_, n);
    pos_ += n;
    return n;
}

bool read_text_map(Reader& reader, std::map<std::string, std::string>& out,
                   std::string_view expected) {
    std::string value;
    return read_members(reader, expected, [&](const std::string& name) {
        if (!reader.string(value, "a string")) {
            return false;
        }
        out.insert_or_assign(name, value);
        return true;
    });
}

} // namespace dizazuzaviru::json_stream
