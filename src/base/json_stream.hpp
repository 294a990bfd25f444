#pragma once

#include "base/stream.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dizazuzaviru::json_stream {

// The JSON type of the next value, as the first byte of it tells.
enum class Kind { object, array, string, number, boolean, null };

// A pull reader of one JSON document from a byte stream, read in 8192-byte pieces and never held
// whole. It checks the full JSON grammar (string escapes, UTF-8, numbers, nesting) also for the
// values it skips, so a value passed over unread is still refused when it is not JSON; skipped
// values are never built.
//
// Every operation gives false once the reader has failed; the first failure's message stays in
// `error()` and names the byte offset where it was found. Operations that end a sequence (the
// closing brace of `member`, the closing bracket of `element`) also give false: ask `failed()`
// to tell the end from a failure.
// What a reader takes at most from outside input; a reply past a limit is refused with a
// message naming it, before it can cost more than that.
struct Limits {
    // The longest text (a string value or a member name) decoded into a caller's string; texts
    // that are skipped are checked but never held, so they are bounded by `document` alone.
    std::size_t text = std::numeric_limits<std::size_t>::max();
    // The most bytes read from the stream for the whole document (white space included, after
    // any decoding below the stream), so an endless or inflating body ends at this size.
    std::uint64_t document = std::numeric_limits<std::uint64_t>::max();
    // What the document is, for the refusal ("one Retail Prices page").
    std::string_view what = "one document";
};

class Reader {
public:
    explicit Reader(stream::ByteStream& in, Limits limits = {});
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    // The kind of the next value, after white space; none (and a failure) when the input ends or
    // the next byte starts no value.
    std::optional<Kind> peek();

    // Reads "{" of an object; any other value fails with "invalid type: <kind>, expected
    // <expected>".
    bool begin_object(std::string_view expected);
    // The next member's name (then the reader stands before its value), or false at "}".
    // `first` starts true for each object and is kept by the caller.
    bool member(bool& first, std::string& name);

    // Reads "[" of an array, like begin_object.
    bool begin_array(std::string_view expected);
    // True when another element follows (the reader stands before it), false at "]".
    bool element(bool& first);

    // A string value, decoded, into `out` (replaced).
    bool string(std::string& out, std::string_view expected);
    // A string value, checked and dropped.
    bool skip_string(std::string_view expected);
    // A number value's text, exactly as written, into `out` (replaced).
    bool number(std::string& out, std::string_view expected);
    // A null value; anything else fails like `string`.
    bool null(std::string_view expected);
    // Any one value, checked and dropped.
    bool skip();

    // Only white space may follow the document.
    bool finish();

    // Records a failure of the caller's own (such as a member named twice) at the current
    // offset; gives false.
    bool fail(std::string_view message);

    bool failed() const { return failed_; }
    const std::string& error() const { return error_; }
    // The names of the known members read so far of the records being read, the innermost
    // record's last; kept here so that reading record after record allocates nothing.
    std::vector<std::string>& record_names() { return record_names_; }
    // Bytes consumed so far.
    std::uint64_t offset() const { return base_ + pos_; }

private:
    bool fill();
    int next_nonws();
    int get_byte();
    bool fail_at_end(std::string_view what);
    bool type_error(int first, std::string_view expected);
    bool member_name(int c, std::string* out);
    bool scan_string(std::string* out);
    bool scan_string_rest(std::string* out);
    bool scan_escape(std::string* out);
    bool scan_utf8(unsigned char lead, std::string* out);
    bool scan_hex4(std::uint32_t& code);
    bool scan_number(std::string* out, int first);
    bool scan_literal(int first);
    bool skip_scalar(int first);

    bool text_too_long();

    stream::ByteStream& in_;
    Limits limits_;
    std::unique_ptr<char[]> buffer_;
    std::size_t pos_ = 0;
    std::size_t end_ = 0;
    std::uint64_t base_ = 0;
    bool eof_ = false;
    bool failed_ = false;
    std::string error_;
    std::vector<char> stack_;
    std::string number_;
    std::vector<std::string> record_names_;
};

// Reads an object member by member: `on_member(name)` reads the value of each in turn and says
// whether it did. `name` holds each member's name; a caller that reads many objects hands in
// the same string, so that long names are not allocated again for every object.
template <typename OnMember>
bool read_members(Reader& reader, std::string_view expected, std::string& name,
                  OnMember&& on_member) {
    if (!reader.begin_object(expected)) {
        return false;
    }
    bool first = true;
    while (reader.member(first, name)) {
        if (!on_member(std::as_const(name))) {
            return false;
        }
    }
    return !reader.failed();
}

template <typename OnMember>
bool read_members(Reader& reader, std::string_view expected, OnMember&& on_member) {
    std::string name;
    return read_members(reader, expected, name, std::forward<OnMember>(on_member));
}

// How a record's reader answered for one member.
enum class Member {
    read,    // a member the record knows, and its value was read
    unknown, // a member the record does not know; its value is still unread
    failed,  // the value did not read
};

// Reads one record object. `on_member(name)` reads the value of a member the record knows and
// leaves an unknown one unread (it is skipped here, checked but not built). A known member
// named twice refuses the record with "duplicate field `name` in <record>", as records must.
template <typename OnMember>
bool read_record(Reader& reader, std::string_view record, OnMember&& on_member) {
    // This record's names follow those of the records it sits in; they go when it ends.
    auto& seen = reader.record_names();
    const std::size_t mark = seen.size();
    struct Drop {
        std::vector<std::string>& names;
        std::size_t mark;
        ~Drop() { names.resize(mark); }
    } drop{seen, mark};
    return read_members(reader, record, [&](const std::string& key) {
        switch (on_member(key)) {
        case Member::failed:
            return false;
        case Member::unknown:
            return reader.skip();
        case Member::read:
            break;
        }
        if (std::find(seen.begin() + static_cast<std::ptrdiff_t>(mark), seen.end(), key)
            != seen.end()) {
            return reader.fail("duplicate field `" + key + "` in " + std::string(record));
        }
        seen.push_back(key);
        return true;
    });
}

// The answer of a record's member reader for a value that was read (or failed to).
inline Member read_if(bool ok) {
    return ok ? Member::read : Member::failed;
}

// An object of name to text (a free-form map: a repeated name replaces the earlier value).
bool read_text_map(Reader& reader, std::map<std::string, std::string>& out,
                   std::string_view expected);

// A byte stream over text held in memory (for replies already read whole, and for tests).
class TextStream final : public stream::ByteStream {
public:
    explicit TextStream(std::string text) : text_(std::move(text)) {}
    std::expected<std::size_t, std::string> read(char* buffer, std::size_t size) override;

private:
    std::string text_;
    std::size_t pos_ = 0;
};

} // namespace dizazuzaviru::json_stream
