/*
 * Answers provider operations from a tape instead of a live cloud. An operation builds the name,
 * kind, key and parameters of its call and gives them to `next`, which masks secrets, compares
 * them with the taped call at the cursor and, on a match, moves the cursor and returns the taped
 * reply. Small decoders then turn that reply into the typed answer or rebuild the taped failure.
 * Calls must therefore come in the taped order. The cursor can be read from a file and saved after
 * each matched call, so that a later process carries on where this one stopped.
 */
#include "tapes/recorded_replay.hpp"

#include "base/document_file.hpp"
#include "base/durable.hpp"
#include "base/text.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <fmt/core.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

namespace dizazuzaviru::apply::recorded {

using nlohmann::json;
using provider::Found;
using provider::ProviderError;
using provider::Result;
using resources::Kind;

namespace {

// Wraps a message as an unavailable-provider failure. The returned `std::unexpected` converts to a
// `Result` of whatever type the caller answers, so one helper serves them all.
std::unexpected<ProviderError> refuse(std::string message) {
    return std::unexpected(provider::unavailable(std::move(message)));
}

// The cursor file's text: none when there is no file yet (the replay starts at its first
// call), a refusal in the document reader's words when the file is not one it reads (a link, a
// pipe, a device, a file over the cursor's limit, one the system will not open).
std::expected<std::optional<std::string>, std::string> read_cursor_text(const Path& path) {
    // `lstat` looks at the path itself, so a link whose target is gone still counts as present and
    // goes on to the reader, which is told to refuse links. With `stat` it would look like a
    // missing file and the replay would quietly start over. Errors other than ENOENT also fall
    // through, so that the reader reports them.
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 && errno == ENOENT) {
        return std::optional<std::string>();
    }
    auto text = document_file::read_text(path, max_cursor_bytes, document_file::Links::refuse);
    if (!text) {
        return std::unexpected(fmt::format("{}: {}", path.string(), text.error().message));
    }
    return std::optional<std::string>(std::move(*text));
}

bool is_integer(const json& v) {
    return v.is_number_integer(); // signed and unsigned alike
}

// The value under `key` of a reply object; null when the reply is no object or lacks it.
const json& reply_member(const json& reply, const char* key) {
    // The function returns a reference, so the null it hands out must outlive the call; hence the
    // static. Otherwise the reference points into `reply` and is good only as long as `reply` is.
    static const json null_value = nullptr;
    if (!reply.is_object()) {
        return null_value;
    }
    const auto it = reply.find(key);
    return it == reply.end() ? null_value : *it;
}

// A taped failure: the reply is an object whose "error" is a text.
std::optional<std::string> taped_error(const json& reply) {
    // An "error" that is missing, null or not a text means the reply is no failure, and the caller
    // goes on to look for its success member.
    const json& error = reply_member(reply, "error");
    if (!error.is_string()) {
        return std::nullopt;
    }
    return error.get<std::string>();
}

// Rebuilds the failed call's error from its parts. The taped text is the message alone, so the
// operation and kind are supplied again from the call being replayed. A "code" that is missing or
// not a text leaves the error without a code.
ProviderError taped_failure(std::string_view call, Kind kind, const json& reply,
                            std::string message) {
    std::optional<std::string> code;
    if (const json& c = reply_member(reply, "code"); c.is_string()) {
        code = c.get<std::string>();
    }
    return provider::call_error(std::string(call), kind, std::move(message), std::move(code));
}

// `dump` throws on a string that is not valid UTF-8. These texts go into error messages, so the
// throw is caught here and a refusal stays a returned error rather than becoming an exception.
std::string compact(const json& value) {
    try {
        return value.dump();
    } catch (const json::exception&) {
        return "(a value that is not UTF-8)";
    }
}

// The members of a record given as an object (by name) or as an array (in order, no longer
// than the record): each slot is the member's value or null when missing.
std::expected<std::vector<const json*>, std::string>
record_slots(const json& value, const std::vector<const char*>& names, std::string_view record) {
    // The slots point into `value`, which must outlive them. A slot can be empty in two ways: a
    // null pointer when the member is missing, or a pointer to a JSON null. Callers have to check
    // the pointer before they look at the value.
    std::vector<const json*> slots(names.size(), nullptr);
    if (value.is_object()) {
        // Only the listed names are looked up, so further members of an object are ignored,
        // whereas an array with further items is refused below.
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (const auto it = value.find(names[i]); it != value.end()) {
                slots[i] = &*it;
            }
        }
        return slots;
    }
    if (value.is_array()) {
        if (value.size() > names.size()) {
            return std::unexpected(fmt::format("an array of {} items is longer than a {}: {}",
                                               value.size(), record, compact(value)));
        }
        // A shorter array fills the leading slots and leaves the rest missing. For a resource, an
        // array of two items gives "id" and "kind" and no "tags".
        for (std::size_t i = 0; i < value.size(); ++i) {
            slots[i] = &value[i];
        }
        return slots;
    }
    return std::unexpected(
        fmt::format("{} is neither an object nor an array: {}", value.type_name(), compact(value)));
}

// Reads a member that may be left out. When it is missing or null, `out` is not touched, so the
// value the caller's record was built with stands. Any other value that is not a text is an error
// naming the member.
std::expected<void, std::string> optional_text(const json* slot, const char* name,
                                               std::string& out) {
    if (slot == nullptr || slot->is_null()) {
        return {};
    }
    if (!slot->is_string()) {
        return std::unexpected(fmt::format("\"{}\" is not a text: {}", name, compact(*slot)));
    }
    out = slot->get<std::string>();
    return {};
}

// Decodes one resource. "id" and "kind" are required and the kind must be one `parse_kind` knows;
// "tags" may be missing or null, which leaves the tags empty. A single tag whose value is not a
// text refuses the whole resource.
std::expected<Found, std::string> found_value(const json& value) {
    auto slots = record_slots(value, {"id", "kind", "tags"}, "resource");
    if (!slots) {
        return std::unexpected(slots.error());
    }
    const auto& s = *slots;
    Found found;
    if (s[0] == nullptr || !s[0]->is_string()) {
        return std::unexpected(
            fmt::format("\"id\" is missing or not a text in {}", compact(value)));
    }
    found.id = s[0]->get<std::string>();
    if (s[1] == nullptr || !s[1]->is_string()) {
        return std::unexpected(
            fmt::format("\"kind\" is missing or not a text in {}", compact(value)));
    }
    const auto kind = resources::parse_kind(s[1]->get_ref<const std::string&>());
    if (!kind) {
        return std::unexpected(fmt::format("\"kind\" {} names no resource kind",
                                           text::quoted(s[1]->get_ref<const std::string&>())));
    }
    found.kind = *kind;
    if (s[2] != nullptr && !s[2]->is_null()) {
        if (!s[2]->is_object()) {
            return std::unexpected(fmt::format("\"tags\" is not an object: {}", compact(*s[2])));
        }
        for (const auto& [key, tag] : s[2]->items()) {
            if (!tag.is_string()) {
                return std::unexpected(
                    fmt::format("tag {} is not a text: {}", text::quoted(key), compact(tag)));
            }
            found.tags[key] = tag.get<std::string>();
        }
    }
    return found;
}

// One bad item refuses the whole list, so a caller never gets a partial listing. Items are
// numbered from 1 in the message: a fault in `value[0]` is reported as "item 1". An empty array is
// a valid, empty list.
std::expected<std::vector<Found>, std::string> found_list(const json& value) {
    if (!value.is_array()) {
        return std::unexpected(fmt::format("{} is not an array", compact(value)));
    }
    std::vector<Found> out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        auto found = found_value(value[i]);
        if (!found) {
            return std::unexpected(fmt::format("item {}: {}", i + 1, found.error()));
        }
        out.push_back(std::move(*found));
    }
    return out;
}

// A missing figure and a null one differ: missing is an error, null is a figure that was not
// finite. So a reading given as the array [5] fails with "in_use" missing, while [5, null] reads
// with an `in_use` of NaN.
std::expected<double, std::string> reading_number(const json* slot, const char* name) {
    if (slot == nullptr) {
        return std::unexpected(fmt::format("\"{}\" is missing", name));
    }
    // The recorder writes a figure that is not finite as null; it reads back as such.
    if (slot->is_null()) {
        return std::numeric_limits<double>::quiet_NaN();
    }
    if (!slot->is_number()) {
        return std::unexpected(fmt::format("\"{}\" is not a number: {}", name, compact(*slot)));
    }
    return slot->get<double>();
}

std::expected<provider::QuotaReading, std::string> reading_value(const json& value) {
    // Handled apart so that the message says there is no reading, instead of the general complaint
    // from `record_slots` about a value that is neither an object nor an array.
    if (value.is_null()) {
        return std::unexpected("there is no reading");
    }
    // The order of the names is the order of the array form: [100, 12] gives an `applied` of 100
    // and an `in_use` of 12, with the name left as it was built. Reordering the list would swap
    // the figures of such replies without an error.
    auto slots = record_slots(value, {"applied", "in_use", "name"}, "reading");
    if (!slots) {
        return std::unexpected(slots.error());
    }
    provider::QuotaReading r;
    auto applied = reading_number((*slots)[0], "applied");
    if (!applied) {
        return std::unexpected(applied.error());
    }
    auto in_use = reading_number((*slots)[1], "in_use");
    if (!in_use) {
        return std::unexpected(in_use.error());
    }
    r.applied = *applied;
    r.in_use = *in_use;
    if (auto ok = optional_text((*slots)[2], "name", r.name); !ok) {
        return std::unexpected(ok.error());
    }
    return r;
}

std::expected<provider::PostInstallOutcome, std::string> outcome_value(const json& value) {
    auto slots = record_slots(value, {"exit", "stdout", "stderr", "channel_id"}, "outcome");
    if (!slots) {
        return std::unexpected(slots.error());
    }
    const auto& s = *slots;
    provider::PostInstallOutcome o;
    // "exit" must be a whole number that fits `std::int64_t`. The JSON library can hold integers
    // above that range as unsigned, and `get` would convert them without complaint:
    // 9223372036854775808 would come out as a negative exit. A float such as 0.0 is refused too.
    if (s[0] == nullptr || !is_integer(*s[0])
        || (s[0]->is_number_unsigned()
            && s[0]->get<std::uint64_t>()
                   > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))) {
        return std::unexpected(fmt::format("\"exit\" is missing or not a signed 64-bit integer "
                                           "in {}",
                                           compact(value)));
    }
    o.exit = s[0]->get<std::int64_t>();
    // The three texts are optional. Each slot is paired with its member name and its target field,
    // so the order of `s[1]` to `s[3]` must stay that of the names given to `record_slots` above.
    for (auto [slot, name, out] :
         {std::tuple{s[1], "stdout", &o.stdout_text}, std::tuple{s[2], "stderr", &o.stderr_text},
          std::tuple{s[3], "channel_id", &o.channel_id}}) {
        if (auto ok = optional_text(slot, name, *out); !ok) {
            return std::unexpected(ok.error());
        }
    }
    return o;
}

// Decodes a diagnostics record, which has no array form. Each member may be missing or null, so an
// empty object is a valid record with its fields as built; a member that is present with the wrong
// type refuses the whole record.
std::expected<provider::BootDiagnostics, std::string> diagnostics_value(const json& value) {
    if (!value.is_object()) {
        return std::unexpected(fmt::format("{} is not an object", compact(value)));
    }
    provider::BootDiagnostics d;
    if (const auto it = value.find("state"); it != value.end() && !it->is_null()) {
        if (!it->is_string()) {
            return std::unexpected(fmt::format("\"state\" is not a text: {}", compact(*it)));
        }
        d.state = it->get<std::string>();
    }
    for (auto [name, out] : {std::pair{"system_status", &d.system_status},
                             std::pair{"instance_status", &d.instance_status},
                             std::pair{"console", &d.console}, std::pair{"channel", &d.channel}}) {
        const auto it = value.find(name);
        if (auto ok = optional_text(it == value.end() ? nullptr : &*it, name, *out); !ok) {
            return std::unexpected(ok.error());
        }
    }
    if (const auto it = value.find("console_tail"); it != value.end() && !it->is_null()) {
        if (!it->is_array()) {
            return std::unexpected(
                fmt::format("\"console_tail\" is not a list of texts: {}", compact(*it)));
        }
        // Lines are kept in taped order. An item that is not a text refuses the record, and the
        // message shows the whole list rather than the one item.
        for (const auto& line : *it) {
            if (!line.is_string()) {
                return std::unexpected(
                    fmt::format("\"console_tail\" is not a list of texts: {}", compact(*it)));
            }
            d.console_tail.push_back(line.get<std::string>());
        }
    }
    return d;
}

// Null and an empty array are different answers: null gives no validation, while [] gives a
// validation that is present and holds no pairs.
std::expected<std::optional<provider::Validation>, std::string>
validation_value(const json& value) {
    if (value.is_null()) {
        return std::nullopt;
    }
    if (!value.is_array()) {
        return std::unexpected(fmt::format("{} is not an array", compact(value)));
    }
    provider::Validation out;
    for (const auto& pair : value) {
        // The size is checked before the two items are read, since indexing a constant JSON array
        // past its end is undefined.
        if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) {
            return std::unexpected(fmt::format("{} is not a pair of texts", compact(pair)));
        }
        out.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
    }
    return out;
}

// Turns a JSON null into an empty optional. Returning `value` directly would give an optional that
// is set and holds a null, which callers testing it would take for an answer.
std::optional<json> optional_value(const json& value) {
    if (value.is_null()) {
        return std::nullopt;
    }
    return value;
}

// A taped value record (instance facts, snapshot facts, an endpoint reading): an object, or
// null for none; anything else is no reading of the call.
Result<std::optional<json>> optional_record(std::string_view call, const json& value) {
    if (!value.is_null() && !value.is_object()) {
        return std::unexpected(provider::unavailable(
            fmt::format("tape reply to {} is not a record: {}", call, text::cut(compact(value)))));
    }
    return optional_value(value);
}

// A taped text (an address, a state): null for none; anything but a text is no answer.
Result<std::optional<std::string>> optional_string(std::string_view call, const json& value) {
    if (value.is_null()) {
        return std::nullopt;
    }
    if (!value.is_string()) {
        return std::unexpected(provider::unavailable(
            fmt::format("tape reply to {} is not a text: {}", call, text::cut(compact(value)))));
    }
    return value.get<std::string>();
}

} // namespace

// Decides whether two JSON values are the same for matching a call. Integers compare by value
// however they are stored, but an integer never equals a float, at any depth: 1 and 1.0 differ,
// while a signed 1 and an unsigned 1 are the same.
bool same_json(const json& a, const json& b) {
    if (a.is_number() && b.is_number()) {
        if (a.is_number_float() != b.is_number_float()) {
            return false;
        }
        if (a.is_number_float()) {
            return a.get<double>() == b.get<double>();
        }
        // The signs are compared before the magnitudes, because a signed -1 read as
        // `std::uint64_t` is 18446744073709551615 and would otherwise equal that unsigned number.
        // Once the signs agree, negatives are compared as signed and the rest as unsigned, so
        // neither conversion loses anything.
        const bool a_negative = a.is_number_unsigned() ? false : a.get<std::int64_t>() < 0;
        const bool b_negative = b.is_number_unsigned() ? false : b.get<std::int64_t>() < 0;
        if (a_negative != b_negative) {
            return false;
        }
        return a_negative ? a.get<std::int64_t>() == b.get<std::int64_t>()
                          : a.get<std::uint64_t>() == b.get<std::uint64_t>();
    }
    // Integers stored as signed and unsigned have different types, but numbers were settled above.
    // A difference seen here is a real one, such as a text against a number.
    if (a.type() != b.type()) {
        return false;
    }
    switch (a.type()) {
    case json::value_t::array:
        if (a.size() != b.size()) {
            return false;
        }
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (!same_json(a[i], b[i])) {
                return false;
            }
        }
        return true;
    case json::value_t::object:
        if (a.size() != b.size()) {
            return false;
        }
        // Sizes are equal and keys are unique, so finding each key of `a` in `b` is enough; `b`
        // can have none left over. Member order plays no part.
        for (const auto& [key, value] : a.items()) {
            const auto other = b.find(key);
            if (other == b.end() || !same_json(value, *other)) {
                return false;
            }
        }
        return true;
    // Texts, booleans and nulls hold no nested values, so the library's own comparison serves.
    default:
        return a == b;
    }
}

// Decodes a "found" member: null means there is no such resource, and anything else must be a
// complete resource or it is an error.
std::expected<std::optional<Found>, std::string> found_of(const json& value) {
    if (value.is_null()) {
        return std::nullopt;
    }
    auto found = found_value(value);
    if (!found) {
        return std::unexpected(found.error());
    }
    return std::optional<Found>(std::move(*found));
}

// Reads the count in a cursor file. Surrounding space, such as a final newline, and one leading
// plus are accepted, so " +7 " reads as 7. A minus sign, a decimal point or inner space is an
// invalid digit, and 18446744073709551616 is refused as too large.
std::expected<std::uint64_t, std::string> parse_cursor(std::string_view text) {
    text = text::trim(text);
    if (text.empty()) {
        return std::unexpected("cannot read a count from an empty text");
    }
    std::string_view digits = text;
    if (digits.front() == '+') {
        digits.remove_prefix(1);
    }
    for (char c : digits) {
        if (c < '0' || c > '9') {
            return std::unexpected(fmt::format("invalid digit found in {}", text::quoted(text)));
        }
    }
    // Reached with nothing left only when the text was a lone "+", since an empty text was turned
    // away above.
    if (digits.empty()) {
        return std::unexpected(fmt::format("invalid digit found in {}", text::quoted(text)));
    }
    // Every character is a digit by now, so a text that does not read is one too large.
    const auto out = text::unsigned_decimal(digits);
    if (!out) {
        return std::unexpected(
            fmt::format("{} is too large for a count (at most 18446744073709551615)", text));
    }
    return *out;
}

// `cursor` is the index of the next call to serve, which is also the number already served. It is
// not checked against the tape's length here; a cursor at or past the end makes `next` refuse.
Recorded::Recorded(Tape tape, std::uint64_t cursor) : tape_(std::move(tape)), cursor_(cursor) {}

// Takes the cursor from a file, and the file's count replaces the one given to the constructor.
// With no file yet, the constructor's cursor stays. A file that cannot be read or parsed is an
// error that leaves the replay unchanged.
std::expected<void, std::string> Recorded::with_cursor_file(Path path, CursorWrites writes) {
    auto text = read_cursor_text(path);
    if (!text) {
        return std::unexpected(std::move(text.error()));
    }
    if (*text) {
        auto count = parse_cursor(**text);
        if (!count) {
            return std::unexpected(
                fmt::format("{}: not a cursor: {}", path.string(), count.error()));
        }
        cursor_ = *count;
    }
    // Only with `saved` is the path kept, and `next` writes only when it has one. With another
    // setting the file gives the starting point and is not written again.
    if (writes == CursorWrites::saved) {
        cursor_file_ = std::move(path);
    }
    return {};
}

// Serves the taped call at the cursor if it is the one asked for. Name, kind, key and parameters
// must all agree. A mismatch or a finished tape is an `Unrecorded` error and leaves the cursor
// where it is, so the replay neither skips ahead nor searches for a later match.
Result<json> Recorded::next(std::string_view call, std::optional<Kind> kind, std::string_view key,
                            const json& params) {
    // This has to come before the two masking steps: the tape holds masked values, so a password
    // carried in these parameters must be in `secrets_` by the time they are masked. Otherwise the
    // live value would be compared with a mask and the call would not match.
    learn_plan_passwords(params, secrets_);
    const std::string masked_key = mask_secrets(std::string(key), secrets_);
    json masked_params = params;
    mask_secrets(masked_params, secrets_);
    const std::string described = fmt::format("{} {} {}", call, kind_text(kind), masked_key);
    const auto count = tape_.calls.size();
    // With three calls taped and a cursor of 3, the message says the tape ends after 3 call(s) and
    // that this would be call #4. The check also guards the indexing below.
    if (cursor_ >= count) {
        return std::unexpected(ProviderError{ProviderError::Unrecorded{
            described, fmt::format("the tape {}/{} ends after {} call(s); this would be call #{}",
                                   tape_.cloud, tape_.scenario, count, cursor_ + 1)}});
    }
    const Call& taped = tape_.calls[cursor_];
    const bool same_call = taped.call == call && taped.kind == kind && taped.key == masked_key;
    if (!same_call || !same_json(taped.params, masked_params)) {
        // The taped parameters are shown only when name, kind and key agree, as they are then the
        // sole difference. In other cases the differing call itself explains the refusal.
        const std::string detail =
            same_call ? fmt::format(" with parameters {}", compact(taped.params)) : "";
        return std::unexpected(ProviderError{ProviderError::Unrecorded{
            described,
            fmt::format("call #{} of the tape {}/{} is {} {} {}{}", cursor_ + 1, tape_.cloud,
                        tape_.scenario, taped.call, kind_text(taped.kind), taped.key, detail)}});
    }
    json reply = taped.reply;
    // The cursor moves when the call is matched, whether the reply is a success or a taped
    // failure, since a failure was a call of its own when recorded.
    cursor_ += 1;
    if (cursor_file_) {
        const Path& file = *cursor_file_;
        // The store's root, made as the store makes its directories (0700); one that cannot be
        // made shows as the write's failure.
        std::ignore = durable::make_directories(file.parent_path());
        // The temporary file sits beside the cursor file and carries the process id, for example
        // ".tmp.4312", so two processes do not write to the same temporary.
        Path temporary = file;
        temporary += fmt::format(".tmp.{}", ::getpid());
        // The saved number is the count of calls served: after the third call the file says 3, and
        // a process that starts from it serves index 3, the fourth call. If the write fails, the
        // caller gets that failure instead of the reply.
        auto written = durable::replace_file(file, temporary, std::to_string(cursor_), 0666);
        if (!written) {
            return refuse(
                fmt::format("{}: {}", file.string(), std::strerror(written.error().error)));
        }
    }
    return reply;
}

// Peeks at the next taped call by name, without moving the cursor, and gives an explanatory
// failure when it is another call or the tape has ended. It runs before `next`, whose general
// mismatch message would hide the reason.
std::optional<ProviderError> Recorded::missing_read(std::string_view call,
                                                    std::string_view sentence) const {
    if (cursor_ < tape_.calls.size() && tape_.calls[cursor_].call == call) {
        return std::nullopt;
    }
    // `fmt::runtime` turns off the compile-time check of the sentence. Its placeholders are filled
    // with the cloud, the scenario and the call number, in that order; a sentence asking for more
    // would throw when formatted.
    return provider::unavailable(
        fmt::format(fmt::runtime(sentence), tape_.cloud, tape_.scenario, cursor_ + 1));
}

// Answered from the tape itself, so it uses up no taped call and may be asked at any time.
provider::Cloud Recorded::cloud() {
    return cloud_of(tape_);
}

// The client token is the call's key, while the step's id, its parameters and its tags are all
// compared as parameters. A changed tag is therefore enough to make the replay refuse the create.
Result<std::string> Recorded::create(const resources::Step& step, const json& params,
                                     const std::string& client_token, const resources::Tags& tags) {
    auto reply =
        next("create", step.kind, client_token,
             json{{"resource", step.id}, {"parameters", params}, {"tags", tags_json(tags)}});
    if (!reply) {
        return std::unexpected(reply.error());
    }
    // The failure is looked for first, because a failure reply has no "id" and would otherwise be
    // reported as a reply without one.
    if (auto error = taped_error(*reply)) {
        return std::unexpected(taped_failure("create", step.kind, *reply, std::move(*error)));
    }
    const json& id = reply_member(*reply, "id");
    if (!id.is_string()) {
        return refuse("tape create reply carries no id");
    }
    return id.get<std::string>();
}

namespace {

// A taped reply that is no object, or that lacks the member its call answers with, is not that
// call's reply (a garbled or hand-cut tape): it is refused, never read as "none".
std::expected<void, ProviderError> holds(std::string_view call, const json& reply,
                                         const char* key) {
    // `contains` is what tells {"found": null}, a real answer of none, from {}, which lacks the
    // answer. `reply_member` gives null for both, so this check must come before it.
    if (!reply.is_object() || !reply.contains(key)) {
        return std::unexpected(provider::unavailable(fmt::format(
            "tape reply to {} holds no \"{}\" member: {}", call, key, text::cut(compact(reply)))));
    }
    return {};
}

// The shared tail of the calls that answer an optional resource.
Result<std::optional<Found>> found_reply(std::string_view call, Kind kind,
                                         const Result<json>& reply) {
    // The order matters here: a refusal from `next` passes through unchanged, then a taped failure
    // is rebuilt, and only then is the success member required, since a failure reply does not
    // carry it.
    if (!reply) {
        return std::unexpected(reply.error());
    }
    if (auto error = taped_error(*reply)) {
        return std::unexpected(taped_failure(call, kind, *reply, std::move(*error)));
    }
    if (auto held = holds(call, *reply, "found"); !held) {
        return std::unexpected(std::move(held.error()));
    }
    auto found = found_of(reply_member(*reply, "found"));
    if (!found) {
        return refuse(fmt::format("tape reply is not a resource: {}", found.error()));
    }
    return *found;
}

// The shared tail of the calls that answer nothing on success.
Result<void> done_reply(std::string_view call, Kind kind, const Result<json>& reply) {
    if (!reply) {
        return std::unexpected(reply.error());
    }
    if (auto error = taped_error(*reply)) {
        return std::unexpected(taped_failure(call, kind, *reply, std::move(*error)));
    }
    return {};
}

// The reply member after a failure check; the caller decodes it.
Result<json> member_reply(std::string_view call, Kind kind, const Result<json>& reply,
                          const char* key) {
    if (!reply) {
        return std::unexpected(reply.error());
    }
    if (auto error = taped_error(*reply)) {
        return std::unexpected(taped_failure(call, kind, *reply, std::move(*error)));
    }
    if (auto held = holds(call, *reply, key); !held) {
        return std::unexpected(std::move(held.error()));
    }
    // The member is copied into the result. Callers pass the temporary that `next` returned, which
    // is gone at the end of their statement, so a reference into it would dangle. A null member is
    // still a success here.
    return reply_member(*reply, key);
}

} // namespace

Result<std::string> Recorded::finish_create(const resources::Step& step, const json& params,
                                            const std::string& client_token,
                                            const resources::Tags& tags, const Found& found) {
    // A tape with no such call anywhere answers with the id of the resource already found and
    // leaves the cursor alone. The whole tape is searched, not just the part after the cursor, so
    // once a tape has one such call, each finish must match a record in its turn.
    const bool finishes = std::any_of(tape_.calls.begin(), tape_.calls.end(),
                                      [](const Call& c) { return c.call == "finish-create"; });
    if (!finishes) {
        return found.id;
    }
    auto reply = next("finish-create", step.kind, client_token,
                      json{{"resource", step.id},
                           {"parameters", params},
                           {"tags", tags_json(tags)},
                           {"found", found.id}});
    if (!reply) {
        return std::unexpected(reply.error());
    }
    if (auto error = taped_error(*reply)) {
        return std::unexpected(
            taped_failure("finish-create", step.kind, *reply, std::move(*error)));
    }
    const json& id = reply_member(*reply, "id");
    if (!id.is_string()) {
        return refuse("tape finish-create reply carries no id");
    }
    return id.get<std::string>();
}

Result<std::optional<Found>> Recorded::probe_by_token(Kind kind, const std::string& client_token) {
    // The null parameters are compared like any others: the taped call must have null parameters
    // as well, not an empty object.
    return found_reply("probe-by-token", kind, next("probe-by-token", kind, client_token, nullptr));
}

Result<std::optional<Found>> Recorded::probe_by_id(Kind kind, const std::string& id) {
    return found_reply("probe-by-id", kind, next("probe-by-id", kind, id, nullptr));
}

Result<std::vector<Found>> Recorded::probe_by_tag(Kind kind, const std::string& key,
                                                  const std::string& value) {
    // The tag becomes one key text, so key "env" with value "test" is looked up as "env=test". The
    // result is a list, and no matches is an empty array rather than null.
    auto member = member_reply(
        "probe-by-tag", kind, next("probe-by-tag", kind, fmt::format("{}={}", key, value), nullptr),
        "found");
    if (!member) {
        return std::unexpected(member.error());
    }
    auto list = found_list(*member);
    if (!list) {
        return refuse(fmt::format("tape probe-by-tag reply is not a list: {}", list.error()));
    }
    return *list;
}

Result<void> Recorded::delete_resource(Kind kind, const std::string& id) {
    return done_reply("delete", kind, next("delete", kind, id, nullptr));
}

Result<std::vector<Found>> Recorded::list_by_tag(const std::string& install_id) {
    auto reply = next("list-by-tag", std::nullopt, install_id, nullptr);
    if (!reply) {
        return std::unexpected(reply.error());
    }
    // A listing has no kind to name, so its taped failure comes back as an unavailable provider.
    // The recorder tapes an unavailable failure whole, prefix and all: that prefix is the one
    // the failure is shown with again, not a second one.
    if (auto error = taped_error(*reply)) {
        constexpr std::string_view shown_as = "provider unavailable: ";
        std::string message = std::move(*error);
        // Removed so that the prefix is not shown twice: a taped "provider unavailable: timed out"
        // is passed on as "timed out" and displayed with one prefix again. A message without the
        // prefix passes unchanged.
        if (message.starts_with(shown_as)) {
            message.erase(0, shown_as.size());
        }
        return refuse(std::move(message));
    }
    // A reply without "found" reads as null here, which `found_list` refuses as not an array, so a
    // missing member cannot pass for an empty listing.
    auto list = found_list(reply_member(*reply, "found"));
    if (!list) {
        return refuse(fmt::format("tape list-by-tag reply is not a list: {}", list.error()));
    }
    return *list;
}

Result<std::optional<Found>> Recorded::adopt(Kind kind, const std::string& id,
                                             const resources::Tags& tags) {
    // The tags are part of the match, so adopting the same resource with other tags is refused.
    // The answer may be none, as with the probes.
    return found_reply("adopt", kind, next("adopt", kind, id, json{{"tags", tags_json(tags)}}));
}

Result<void> Recorded::release(Kind kind, const std::string& id, const resources::Tags& tags) {
    return done_reply("release", kind, next("release", kind, id, json{{"tags", tags_json(tags)}}));
}

Result<json> Recorded::bucket_stats(Kind kind, const std::string& id, const std::string& since) {
    // The "stats" value is handed back as taped, with no check of its shape. `since` is compared
    // as text, so the caller must ask with the same text as when the tape was made.
    return member_reply("bucket-stats", kind,
                        next("bucket-stats", kind, id, json{{"since", since}}), "stats");
}

Result<std::optional<std::string>> Recorded::address_of(Kind kind, const std::string& id) {
    auto member =
        member_reply("address-of", kind, next("address-of", kind, id, nullptr), "address");
    if (!member) {
        return std::unexpected(member.error());
    }
    return optional_string("address-of", *member);
}

// Adds to the secrets already known; a name given again takes the new value and others stay.
// Secrets must arrive before the calls that carry them, because `next` masks with what it knows at
// that moment and an unmasked value does not match its masked record.
void Recorded::user_data_secrets(const provider::Secrets& secrets) {
    for (const auto& [name, value] : secrets) {
        secrets_[name] = value;
    }
}

// The operation takes no kind, so the fixed `Kind::instance` is used both to match the record and
// to name a taped failure. Null facts come back as an empty optional.
Result<std::optional<json>> Recorded::instance_facts(const std::string& id) {
    auto member = member_reply("instance-facts", Kind::instance,
                               next("instance-facts", Kind::instance, id, nullptr), "facts");
    if (!member) {
        return std::unexpected(member.error());
    }
    return optional_record("instance-facts", *member);
}

Result<void> Recorded::instance_stop(const std::string& id) {
    return done_reply("instance-stop", Kind::instance,
                      next("instance-stop", Kind::instance, id, nullptr));
}

Result<void> Recorded::instance_start(const std::string& id) {
    return done_reply("instance-start", Kind::instance,
                      next("instance-start", Kind::instance, id, nullptr));
}

Result<std::optional<std::string>> Recorded::instance_state(const std::string& id) {
    auto member = member_reply("instance-state", Kind::instance,
                               next("instance-state", Kind::instance, id, nullptr), "state");
    if (!member) {
        return std::unexpected(member.error());
    }
    return optional_string("instance-state", *member);
}

Result<provider::BootDiagnostics>
Recorded::boot_diagnostics(const std::string& machine_id,
                           const std::optional<std::string>& channel) {
    // The channel goes into the compared parameters through `boot_diagnostics_call_params`, so
    // asking for the same machine with a different channel may need a different record.
    auto member = member_reply(
        "boot-diagnostics", Kind::instance,
        next("boot-diagnostics", Kind::instance, machine_id, boot_diagnostics_call_params(channel)),
        "diagnostics");
    if (!member) {
        return std::unexpected(member.error());
    }
    auto d = diagnostics_value(*member);
    if (!d) {
        return refuse(
            fmt::format("tape boot-diagnostics reply is not a diagnostics record: {}", d.error()));
    }
    return *d;
}

Result<std::optional<provider::Validation>>
Recorded::certificate_validation(const std::string& id) {
    auto member = member_reply("certificate-validation", Kind::tls_certificate,
                               next("certificate-validation", Kind::tls_certificate, id, nullptr),
                               "validation");
    if (!member) {
        return std::unexpected(member.error());
    }
    // Only the shape is checked, as a list of text pairs. Null passes through as no validation, so
    // callers can tell it from an empty list.
    auto pairs = validation_value(*member);
    if (!pairs) {
        return refuse(fmt::format("tape certificate-validation reply is not a list of pairs: {}",
                                  pairs.error()));
    }
    return *pairs;
}

Result<provider::PostInstallOutcome> Recorded::run_after_install(const resources::Step& step,
                                                                 const json& request) {
    // The key is the step's id, as this call has no client token. A nonzero exit is not a failure
    // here: it comes back inside the outcome, and an error is returned only for a taped failure or
    // a reply that does not decode.
    auto member = member_reply(
        "run-after-install", step.kind,
        next("run-after-install", step.kind, step.id, post_install_call_params(request)),
        "outcome");
    if (!member) {
        return std::unexpected(member.error());
    }
    auto outcome = outcome_value(*member);
    if (!outcome) {
        return refuse(
            fmt::format("tape run-after-install reply is not an outcome: {}", outcome.error()));
    }
    return *outcome;
}

Result<provider::QuotaReading> Recorded::quota(const quota::QuotaSpec& spec,
                                               const std::string& region) {
    // This looks only at the call's name. A quota record for another code or region passes here
    // and is refused by `next`, with the details of the mismatch.
    if (auto missing = missing_read(
            "quota", "the tape {}/{} carries no quota read at call #{} (recorded before the quota "
                     "read existed; re-record it under a live provider to tape the account's "
                     "figures)")) {
        return std::unexpected(std::move(*missing));
    }
    // Two kinds are in play: the record is matched with no kind, and `spec.kind` serves only to
    // name the failure if one was taped. Passing `spec.kind` to `next` would match no record taped
    // without a kind.
    auto member = member_reply(
        "quota", spec.kind, next("quota", std::nullopt, spec.code, quota_call_params(spec, region)),
        "reading");
    if (!member) {
        return std::unexpected(member.error());
    }
    auto reading = reading_value(*member);
    if (!reading) {
        return refuse(fmt::format("tape quota reply is not a reading: {}", reading.error()));
    }
    return *reading;
}

Result<std::vector<json>> Recorded::list_versions(const std::string& bucket,
                                                  const std::string& prefix) {
    // The bucket is the key and the prefix is a compared parameter, so a listing of the same
    // bucket under another prefix does not match.
    auto member = member_reply(
        "list-versions", Kind::bucket,
        next("list-versions", Kind::bucket, bucket, json{{"prefix", prefix}}), "versions");
    if (!member) {
        return std::unexpected(member.error());
    }
    if (!member->is_array()) {
        return std::vector<json>{};
    }
    return member->get<std::vector<json>>();
}

Result<std::string> Recorded::snapshot_create(const std::string& volume_id,
                                              const std::string& description,
                                              const resources::Tags& tags) {
    // The volume's id is the key, since this call takes no client token; the id returned comes
    // from the reply. Description and tags must match the record too.
    auto reply = next("snapshot-create", Kind::snapshot, volume_id,
                      json{{"description", description}, {"tags", tags_json(tags)}});
    if (!reply) {
        return std::unexpected(reply.error());
    }
    if (auto error = taped_error(*reply)) {
        return std::unexpected(
            taped_failure("snapshot-create", Kind::snapshot, *reply, std::move(*error)));
    }
    const json& id = reply_member(*reply, "id");
    if (!id.is_string()) {
        return refuse("tape reply to snapshot-create carries no id");
    }
    return id.get<std::string>();
}

Result<std::optional<json>> Recorded::snapshot_facts(const std::string& id) {
    auto member = member_reply("snapshot-facts", Kind::snapshot,
                               next("snapshot-facts", Kind::snapshot, id, nullptr), "facts");
    if (!member) {
        return std::unexpected(member.error());
    }
    return optional_record("snapshot-facts", *member);
}

Result<std::optional<json>>
Recorded::s3_gateway_on_route_table(const std::optional<std::string>& network_id,
                                    const std::string& service_name) {
    // Asked before `next` so that a tape lacking this read gets the sentence below, not a mismatch
    // with whichever call happens to be at the cursor.
    if (auto missing = missing_read(
            "s3-gateway-on-route-table",
            "the tape {}/{} carries no route-table read at call #{} (recorded before the S3 "
            "gateway endpoint read existed; re-record it under a live provider to tape the "
            "table)")) {
        return std::unexpected(std::move(*missing));
    }
    // The service name is the key, and the optional network id takes part in the match through the
    // parameters. A null "endpoint" means none was found and returns an empty optional.
    auto member = member_reply("s3-gateway-on-route-table", Kind::s3_endpoint,
                               next("s3-gateway-on-route-table", Kind::s3_endpoint, service_name,
                                    s3_gateway_call_params(network_id)),
                               "endpoint");
    if (!member) {
        return std::unexpected(member.error());
    }
    return optional_record("s3-gateway-on-route-table", *member);
}

} // namespace dizazuzaviru::apply::recorded
