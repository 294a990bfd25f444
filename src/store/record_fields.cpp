/*
 * Moves record members between JSON and typed fields that tell absent, null and filled apart. On
 * the way in, the Reader overloads of `take` each supply a type test to take_value, which claims
 * the key, sorts out the absent and null cases and records a refusal. Once the takes are done,
 * `rest` collects what was not claimed, and a Writer started from that remainder puts the typed
 * fields back. Callers must look at `misfit` themselves, as a refused value does not stop later
 * takes.
 */
#include "store/record_fields.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <limits>

namespace dizazuzaviru::apply::record_fields {

error::Error state_misfit(std::string message) {
    return error::Error::Invalid{"state/v1", {std::move(message)}};
}

namespace {

using nlohmann::json;

// Reads a present member into a field: null as a null field, a fitting value through `fits`,
// anything else refused with `why`.
template <class T, class Fits>
void take_value(Reader& reader, std::string_view key, Field<T>& out, std::string_view why,
                Fits fits) {
    // Claimed before any test, so a null or refused member is kept out of `rest` too.
    const auto* value = reader.claim(key);
    if (value == nullptr) {
        out.reset();
        return;
    }
    if (value->is_null()) {
        // Fills the outer optional with an empty inner one, which Writer::put later writes as
        // null; `reset` above makes the field absent, which writes nothing.
        out = std::optional<T>();
        return;
    }
    std::optional<T> read = fits(*value);
    // Tests whether a value was read, not the value itself, so false and 0 pass. After a refusal
    // `out` keeps what it held before.
    if (!read) {
        reader.refuse(key, why);
        return;
    }
    out = std::move(read);
}

template <class T> json field_json(const std::optional<T>& value) {
    return value ? json(*value) : json(nullptr);
}

} // namespace

// Keeps a reference to `object`, so the JSON must outlive the reader and the pointers `claim`
// gives out.
Reader::Reader(const json& object, std::string where) : object_(object), where_(std::move(where)) {}

// The key is noted even when the object lacks it, which does no harm: `rest` looks only at members
// that exist.
const json* Reader::claim(std::string_view key) {
    claimed_.emplace_back(key);
    const auto found = object_.find(std::string(key));
    return found == object_.end() ? nullptr : &*found;
}

void Reader::refuse(std::string_view key, std::string_view why) {
    if (!misfit_) {
        misfit_ = fmt::format("{}.{}: {}", where_, key, why);
    }
}

// Call it after the last take; a key taken later would still be in the result and so be kept
// twice, typed and untyped.
json Reader::rest() const {
    json out = json::object();
    for (const auto& [key, value] : object_.items()) {
        if (std::find(claimed_.begin(), claimed_.end(), key) == claimed_.end()) {
            out[key] = value;
        }
    }
    return out;
}

void Reader::take(std::string_view key, Field<std::string>& out) {
    take_value(*this, key, out, "must be a text or null",
               [](const json& v) -> std::optional<std::string> {
                   return v.is_string() ? std::optional(v.get<std::string>()) : std::nullopt;
               });
}

void Reader::take(std::string_view key, Field<std::int64_t>& out) {
    take_value(
        *this, key, out, "must be a whole number (signed 64-bit) or null",
        [](const json& v) -> std::optional<std::int64_t> {
            // Has to come first, because is_number_integer is also true for unsigned values. The
            // limit is 9223372036854775807; one more would turn negative in the cast, so it is
            // refused.
            if (v.is_number_unsigned()) {
                const auto n = v.get<std::uint64_t>();
                if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                    return std::nullopt;
                }
                return static_cast<std::int64_t>(n);
            }
            return v.is_number_integer() ? std::optional(v.get<std::int64_t>()) : std::nullopt;
        });
}

void Reader::take(std::string_view key, Field<std::uint64_t>& out) {
    take_value(*this, key, out, "must be a whole number of at least 0 or null",
               [](const json& v) -> std::optional<std::uint64_t> {
                   if (v.is_number_unsigned()) {
                       return v.get<std::uint64_t>();
                   }
                   // A whole number can also be stored as signed, for instance when built from an
                   // int in code. Without the test for 0, -1 would become 18446744073709551615.
                   if (v.is_number_integer() && v.get<std::int64_t>() >= 0) {
                       return static_cast<std::uint64_t>(v.get<std::int64_t>());
                   }
                   return std::nullopt;
               });
}

void Reader::take(std::string_view key, Field<bool>& out) {
    take_value(*this, key, out, "must be true, false or null",
               [](const json& v) -> std::optional<bool> {
                   return v.is_boolean() ? std::optional(v.get<bool>()) : std::nullopt;
               });
}

void Reader::take(std::string_view key, Field<Seconds>& out) {
    take_value(
        *this, key, out, "must be a number or null", [](const json& v) -> std::optional<Seconds> {
            // The written form is kept: 2.0 stays a double and 2 a whole number, so each is
            // written back as it was. A whole number above the signed range is refused, not
            // rounded to a double.
            if (v.is_number_float()) {
                return Seconds(v.get<double>());
            }
            std::optional<Seconds> whole;
            if (v.is_number_unsigned()) {
                const auto n = v.get<std::uint64_t>();
                if (n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                    whole = Seconds(static_cast<std::int64_t>(n));
                }
            } else if (v.is_number_integer()) {
                whole = Seconds(v.get<std::int64_t>());
            }
            return whole;
        });
}

void Reader::take(std::string_view key, Field<std::vector<std::string>>& out) {
    take_value(*this, key, out, "must be a list of texts or null",
               [](const json& v) -> std::optional<std::vector<std::string>> {
                   if (!v.is_array()) {
                       return std::nullopt;
                   }
                   std::vector<std::string> texts;
                   for (const auto& item : v) {
                       if (!item.is_string()) {
                           // One item that is not a text refuses the whole list, and the refusal
                           // names the list's key without the index.
                           return std::nullopt;
                       }
                       texts.push_back(item.get<std::string>());
                   }
                   return texts;
               });
}

json shown(const Field<std::string>& field) {
    const auto* value = value_of(field);
    return value != nullptr ? json(*value) : json(nullptr);
}

json shown(const Field<Seconds>& field) {
    const auto* value = value_of(field);
    // The visit hands json the number in its held type, so 90 stays whole and 1.5 keeps its
    // fraction.
    return value != nullptr ? std::visit([](auto n) { return json(n); }, *value) : json(nullptr);
}

// Falls back to an empty object when `extra` is of another type, since `put` stores by key and
// `done` should give an object even if nothing was put.
Writer::Writer(const json& extra) : out_(extra.is_object() ? extra : json::object()) {}

void Writer::put(std::string_view key, const Field<std::string>& field) {
    if (field) {
        out_[std::string(key)] = field_json(*field);
    }
}

void Writer::put(std::string_view key, const Field<std::int64_t>& field) {
    if (field) {
        out_[std::string(key)] = field_json(*field);
    }
}

void Writer::put(std::string_view key, const Field<std::uint64_t>& field) {
    if (field) {
        out_[std::string(key)] = field_json(*field);
    }
}

void Writer::put(std::string_view key, const Field<bool>& field) {
    if (field) {
        out_[std::string(key)] = field_json(*field);
    }
}

void Writer::put(std::string_view key, const Field<Seconds>& field) {
    // This test must come before `shown`, which gives null for an absent field as well and would
    // add a member the record did not have.
    if (!field) {
        return;
    }
    out_[std::string(key)] = shown(field);
}

void Writer::put(std::string_view key, const Field<std::vector<std::string>>& field) {
    if (field) {
        out_[std::string(key)] = field_json(*field);
    }
}

} // namespace dizazuzaviru::apply::record_fields
