#pragma once

#include "base/error.hpp"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// The members of the free-form records a state keeps (restore points, upgrade records): each
// typed member remembers whether it was there and whether it was null, so a record read from a
// file and written again is the same JSON, and every member the records do not type is kept
// as it was read.
namespace dizazuzaviru::apply::record_fields {

// A member: absent (no value), present and null (a value holding none), or present with a value.
template <class T> using Field = std::optional<std::optional<T>>;

// The value of a member that is there and not null; nullptr otherwise.
template <class T> const T* value_of(const Field<T>& field) {
    return field && *field ? &**field : nullptr;
}

// Whether a text member is there and reads `text`.
inline bool is_text(const Field<std::string>& field, std::string_view text) {
    const auto* value = value_of(field);
    return value != nullptr && *value == text;
}

// A text member's text, or `fallback` when it is missing or null.
inline std::string text_or(const Field<std::string>& field, std::string_view fallback) {
    const auto* value = value_of(field);
    return value != nullptr ? *value : std::string(fallback);
}

// A member holding a value, or null when `value` holds none.
template <class T> Field<T> field_of(std::optional<T> value) {
    return Field<T>(std::move(value));
}

// A member holding `value`.
template <class T> Field<T> given(T value) {
    return Field<T>(std::optional<T>(std::move(value)));
}

// A member that is there and null.
template <class T> Field<T> null_field() {
    return Field<T>(std::optional<T>());
}

// A count of seconds as it was written: a whole number or one with a fraction.
using Seconds = std::variant<std::int64_t, double>;

// A member's value as JSON, null when it is missing or null.
nlohmann::json shown(const Field<std::string>& field);
nlohmann::json shown(const Field<Seconds>& field);

// The refusal of a stored state whose record `message` describes ("$.restore_points[1].at: must
// be a text or null"): what every record of the state file gives when it does not read.
error::Error state_misfit(std::string message);

// Reads the members of one JSON object into typed fields: each `take` claims a key, and the
// first member whose value does not fit is named (with the place of the record) in `misfit`;
// `rest` gives the members no `take` claimed.
class Reader {
public:
    // `where` names the record in a refusal ("$.restore_points[0]").
    Reader(const nlohmann::json& object, std::string where);

    void take(std::string_view key, Field<std::string>& out);
    void take(std::string_view key, Field<std::int64_t>& out);
    void take(std::string_view key, Field<std::uint64_t>& out);
    void take(std::string_view key, Field<bool>& out);
    void take(std::string_view key, Field<Seconds>& out);
    void take(std::string_view key, Field<std::vector<std::string>>& out);
    // A nested object or list of objects, read by `read` (which reports through `misfit`).
    template <class T, class Read> void take_object(std::string_view key, Field<T>& out, Read read);
    template <class T, class Read>
    void take_list(std::string_view key, Field<std::vector<T>>& out, Read read);

    // The members that no `take` claimed.
    nlohmann::json rest() const;
    // "$.restore_points[0].snapshot: must be an object or null", once a member did not fit.
    const std::optional<std::string>& misfit() const { return misfit_; }
    const std::string& where() const { return where_; }
    // Marks a member as unfit, unless another was first.
    void refuse(std::string_view key, std::string_view why);
    // The record's value of `key`, when it is there (and claims it).
    const nlohmann::json* claim(std::string_view key);

private:
    const nlohmann::json& object_;
    std::string where_;
    std::vector<std::string> claimed_;
    std::optional<std::string> misfit_;
};

template <class T, class Read>
void Reader::take_object(std::string_view key, Field<T>& out, Read read) {
    const auto* value = claim(key);
    if (value == nullptr) {
        out.reset();
        return;
    }
    if (value->is_null()) {
        out = std::optional<T>();
        return;
    }
    if (!value->is_object()) {
        refuse(key, "must be an object or null");
        return;
    }
    Reader inner(*value, where_ + "." + std::string(key));
    T t = read(inner);
    if (inner.misfit() && !misfit_) {
        misfit_ = inner.misfit();
    }
    out = std::optional<T>(std::move(t));
}

template <class T, class Read>
void Reader::take_list(std::string_view key, Field<std::vector<T>>& out, Read read) {
    const auto* value = claim(key);
    if (value == nullptr) {
        out.reset();
        return;
    }
    if (value->is_null()) {
        out = std::optional<std::vector<T>>();
        return;
    }
    if (!value->is_array()) {
        refuse(key, "must be a list of objects or null");
        return;
    }
    std::vector<T> items;
    for (std::size_t i = 0; i < value->size(); ++i) {
        const auto& item = (*value)[i];
        const std::string place = where_ + "." + std::string(key) + "[" + std::to_string(i) + "]";
        if (!item.is_object()) {
            if (!misfit_) {
                misfit_ = place + ": must be an object";
            }
            return;
        }
        Reader inner(item, place);
        items.push_back(read(inner));
        if (inner.misfit() && !misfit_) {
            misfit_ = inner.misfit();
        }
    }
    out = std::optional<std::vector<T>>(std::move(items));
}

// Writes typed fields back into one JSON object: an absent field writes nothing, a null one
// null. `extra` (the members the reader did not claim) comes first, so a typed member wins.
class Writer {
public:
    explicit Writer(const nlohmann::json& extra);

    void put(std::string_view key, const Field<std::string>& field);
    void put(std::string_view key, const Field<std::int64_t>& field);
    void put(std::string_view key, const Field<std::uint64_t>& field);
    void put(std::string_view key, const Field<bool>& field);
    void put(std::string_view key, const Field<Seconds>& field);
    void put(std::string_view key, const Field<std::vector<std::string>>& field);
    // A nested object or list of objects, each written by `write`.
    template <class T, class Write>
    void put_object(std::string_view key, const Field<T>& field, Write write) {
        if (field) {
            out_[std::string(key)] = *field ? write(**field) : nlohmann::json(nullptr);
        }
    }
    template <class T, class Write>
    void put_list(std::string_view key, const Field<std::vector<T>>& field, Write write) {
        if (!field) {
            return;
        }
        if (!*field) {
            out_[std::string(key)] = nullptr;
            return;
        }
        auto list = nlohmann::json::array();
        for (const auto& item : **field) {
            list.push_back(write(item));
        }
        out_[std::string(key)] = std::move(list);
    }

    nlohmann::json done() && { return std::move(out_); }

private:
    nlohmann::json out_;
};

} // namespace dizazuzaviru::apply::record_fields
