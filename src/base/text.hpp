#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dizazuzaviru::text {

// How many characters of an outside text a message or an output line shows before it is cut.
inline constexpr std::size_t shown_characters = 200;

// The text in double quotes with backslash escapes for the quote, the backslash and control
// characters ("a\"b" for a"b; ESC as \u{1b}, C1 controls as \u{9b}, the bidirectional controls
// as \u{202e}, a byte that is not UTF-8 as \x{ff}); the form every message uses to quote an
// operator's or a peer's value. A text of more than `shown_characters` characters is cut there and
// ends with "…" inside the quotes, so a value of any size costs a message no more than that.
std::string quoted(std::string_view value);

// The first `shown_characters` characters of a text, with "…" when there were more; for outside
// texts a message shows unquoted (a region, a host). A stray byte counts as one character.
std::string cut(std::string_view value, std::size_t characters = shown_characters);

// The text as it may reach a terminal: line feeds and tabs stay, every other C0 control, DEL,
// the C1 controls (U+0080 to U+009F), the bidirectional embeddings, overrides and isolates
// (U+202A to U+202E, U+2066 to U+2069) and bytes that are not UTF-8 are shown as escapes
// (\u{1b}, \u{7f}, \u{9b}, \u{202e}, \x{ff}), so no escape or control sequence from a document,
// a cache or a reply ever drives the operator's terminal or reorders what it shows. Plain text
// comes back unchanged.
std::string terminal_safe(std::string_view text);

// The shortest plain decimal that reads back as the same double: never an exponent, no
// fractional part when whole (7, 7.5, 0.0000045, -0). "inf", "-inf" and "NaN" otherwise.
std::string shortest(double value);

// The decimal digits of a count with "," before every group of three from the right
// (1234567 gives "1,234,567").
std::string grouped(std::uint64_t count);

// JSON text as it may reach a terminal: the JSON writer escapes C0 controls already, and this
// escapes DEL, the C1 controls (U+0080 to U+009F) and the bidirectional controls that
// `terminal_safe` escapes as \u007f, \u0080 to \u009f and \u202a to \u2069 too. In JSON text
// those can stand only inside strings, so the document reads back the same.
std::string terminal_safe_json(std::string_view json_text);

// "16 MiB", "4 KiB" or "100 bytes": a size limit as messages name it.
std::string size_text(std::uint64_t bytes);

// The text as one word of a command line a POSIX shell reads back byte for byte: the text
// itself when it is not empty, does not begin with "-" and holds only ASCII letters, digits and
// "/", ".", "_", "-", "+", ","; otherwise in single quotes, each single quote in it written as
// '\'' (a path with a blank becomes '/a b/state.json'). A text holding a character that
// `terminal_safe` would show as an escape, a tab or a line feed is written back by printf from
// octal escapes instead ("$(printf '/tmp/a\001b')"), so the word shows on a terminal as it stands
// and pasted from there gives the same bytes; line feeds that end it follow single-quoted. For
// paths a printed command names.
std::string shell_word(std::string_view value);

// The text with ASCII letters lowered.
std::string lower(std::string_view value);

// Whether two texts are equal when ASCII case is ignored.
bool iequals(std::string_view a, std::string_view b);

// The text without ASCII white space (blank, tab, CR, LF, VT, FF) at either end.
std::string_view trim(std::string_view value);

// An unsigned decimal: one optional leading "+", then one or more ASCII digits, within 64 bits;
// none for anything else (a sign after the "+", a blank, an overflow).
std::optional<std::uint64_t> unsigned_decimal(std::string_view text);

// Whether the bytes are well-formed UTF-8.
bool is_utf8(std::string_view bytes);

// The bytes as UTF-8 text, every invalid sequence (a stray or unfinished one, an overlong form,
// a surrogate, past U+10FFFF) replaced by one U+FFFD: console output and a child's output are
// shown whatever bytes they hold.
std::string lossy_utf8(std::string_view bytes);

// How many characters (Unicode scalar values) the text holds, a stray byte counting as one; the
// width a column of a text screen gives it.
std::size_t characters(std::string_view value);

// The text filled with blanks on its right (pad_right) or its left (pad_left) to `width`
// characters, counted as `characters` counts them; a longer text is returned whole, never cut.
std::string pad_right(std::string_view value, std::size_t width);
std::string pad_left(std::string_view value, std::size_t width);

} // namespace dizazuzaviru::text
