#include "documents/schema.hpp"

#include "base/embedded.hpp"
#include "base/text.hpp"

#include <charconv>
#include <cmath>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace dizazuzaviru::schema {
namespace {

using nlohmann::json;

// Compact JSON for messages; a value the writer cannot take shows its bytes replaced rather
// than failing the check.
std::string compact(const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Equality of JSON values as the schemas mean it: an integer and a double are different
// values even when equal in number (1 is not 1.0), unlike the library's own operator==.
bool same(const json& a, const json& b) {
    const bool a_int = a.is_number_integer();
    const bool b_int = b.is_number_integer();
    if (a_int || b_int) {
        if (!(a_int && b_int)) {
            return false;
        }
        if (a.is_number_unsigned() && b.is_number_unsigned()) {
            return a.get<json::number_unsigned_t>() == b.get<json::number_unsigned_t>();
        }
        if (a.is_number_unsigned() || b.is_number_unsigned()) {
            // One of them is a signed value; an unsigned one above the signed range never
            // equals it, and a negative signed one never equals an unsigned one.
            const json& u = a.is_number_unsigned() ? a : b;
            const json& s = a.is_number_unsigned() ? b : a;
            const auto sv = s.get<json::number_integer_t>();
            return sv >= 0
                   && static_cast<json::number_unsigned_t>(sv) == u.get<json::number_unsigned_t>();
        }
        return a.get<json::number_integer_t>() == b.get<json::number_integer_t>();
    }
    if (a.type() != b.type()) {
        return false;
    }
    if (a.is_object()) {
        if (a.size() != b.size()) {
            return false;
        }
        auto ia = a.begin();
        auto ib = b.begin();
        for (; ia != a.end(); ++ia, ++ib) {
            if (ia.key() != ib.key() || !same(ia.value(), ib.value())) {
                return false;
            }
        }
        return true;
    }
    if (a.is_array()) {
        if (a.size() != b.size()) {
            return false;
        }
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (!same(a[i], b[i])) {
                return false;
            }
        }
        return true;
    }
    return a == b;
}

// The version text after the tag's last "/" names version 1: "v", then digits (one leading
// "+" allowed, leading zeros allowed) up to the first "." or the end, within 64 bits.
bool version_is_one(std::string_view version) {
    if (version.empty() || version.front() != 'v') {
        return false;
    }
    std::string_view number = version.substr(1);
    number = number.substr(0, number.find('.'));
    return text::unsigned_decimal(number) == std::optional<std::uint64_t>(1);
}

// A place in the document, kept as a chain of steps from the root and written out only when
// a message names it, so a valid document is walked without building a text per member.
struct Place {
    enum class Step { root, member, element };
    const Place* parent;
    std::string_view name; // the root's path text, or the member's name
    std::size_t index;
    Step step;

    Place member(std::string_view key) const { return {this, key, 0, Step::member}; }
    Place element(std::size_t i) const { return {this, {}, i, Step::element}; }

    std::string text() const {
        std::string out;
        write(out);
        return out;
    }
    void write(std::string& out) const {
        if (parent != nullptr) {
            parent->write(out);
        }
        switch (step) {
        case Step::root:
            out += name;
            break;
        case Step::member:
            out += '.';
            out += name;
            break;
        case Step::element:
            out += fmt::format("[{}]", index);
            break;
        }
    }
};

// The recursive step behind `walk`, keyword by keyword in the order the messages must come.
void walk_at(const json& schema, const json& value, const Place& place,
             std::vector<std::string>& messages) {
    if (!schema.is_object()) {
        return;
    }
    if (const auto type = schema.find("type"); type != schema.end()) {
        bool typed = true;
        bool ok = false;
        if (type->is_string()) {
            ok = type_ok(type->get_ref<const std::string&>(), value);
        } else if (type->is_array()) {
            for (const auto& name : *type) {
                if (name.is_string() && type_ok(name.get_ref<const std::string&>(), value)) {
                    ok = true;
                    break;
                }
            }
        } else {
            typed = false;
        }
        if (typed && !ok) {
            messages.push_back(
                fmt::format("{}: wrong type (want {})", place.text(), compact(*type)));
            return;
        }
    }
    if (const auto constant = schema.find("const"); constant != schema.end()) {
        if (!same(value, *constant)) {
            messages.push_back(fmt::format("{}: must be {}", place.text(), compact(*constant)));
        }
    }
    if (const auto choices = schema.find("enum"); choices != schema.end() && choices->is_array()) {
        bool found = false;
        for (const auto& choice : *choices) {
            if (same(value, choice)) {
                found = true;
                break;
            }
        }
        if (!found) {
            messages.push_back(
                fmt::format("{}: must be one of {}", place.text(), compact(*choices)));
        }
    }
    if (const auto minimum = schema.find("minimum");
        minimum != schema.end() && minimum->is_number() && value.is_number()) {
        const double v = value.get<double>();
        const double m = minimum->get<double>();
        if (m > v) {
            messages.push_back(fmt::format("{}: {} is below the minimum {}", place.text(),
                                           text::shortest(v), text::shortest(m)));
        }
    }
    if (value.is_object()) {
        if (const auto required = schema.find("required");
            required != schema.end() && required->is_array()) {
            for (const auto& name : *required) {
                if (name.is_string() && !value.contains(name.get_ref<const std::string&>())) {
                    messages.push_back(fmt::format("{}: missing required field \"{}\"",
                                                   place.text(),
                                                   name.get_ref<const std::string&>()));
                }
            }
        }
        const auto properties = schema.find("properties");
        const bool has_properties = properties != schema.end() && properties->is_object();
        if (has_properties) {
            // The library keeps object members in byte order of their names.
            for (auto entry = properties->begin(); entry != properties->end(); ++entry) {
                if (const auto member = value.find(entry.key()); member != value.end()) {
                    walk_at(entry.value(), *member, place.member(entry.key()), messages);
                }
            }
        }
        if (const auto extra = schema.find("additionalProperties");
            extra != schema.end() && extra->is_object()) {
            for (auto member = value.begin(); member != value.end(); ++member) {
                if (has_properties && properties->contains(member.key())) {
                    continue;
                }
                walk_at(*extra, member.value(), place.member(member.key()), messages);
            }
        }
    }
    if (value.is_array()) {
        if (const auto items = schema.find("items"); items != schema.end() && items->is_object()) {
            for (std::size_t i = 0; i < value.size(); ++i) {
                walk_at(*items, value[i], place.element(i), messages);
            }
        }
    }
}

} // namespace

std::expected<json, error::Error> schema_for(std::string_view kind) {
    // The embedded schemas/ directory is the list of kinds that have a schema.
    const auto text = embedded::find(fmt::format("schemas/{}.json", kind));
    if (!text) {
        return std::unexpected(error::Error::Context2{
            fmt::format("{}/v1", kind),
            fmt::format("documents of kind {} carry no schema this DizazUZAviru checks; nothing "
                        "was validated",
                        text::quoted(kind))});
    }
    try {
        return json::parse(*text);
    } catch (const json::exception& e) {
        // The texts are part of the build and always parse; a broken one is still reported.
        return std::unexpected(
            error::Error::Context2{fmt::format("schemas/{}.json", kind),
                                   fmt::format("the embedded schema is not JSON: {}", e.what())});
    }
}

std::expected<void, error::Error> check_document(const json& document, std::string_view kind) {
    const std::string expected = fmt::format("{}/v{}", kind, 1);
    if (!document.is_object()) {
        return std::unexpected(error::Error::MissingSchema{expected});
    }
    const auto member = document.find("schema");
    if (member == document.end() || !member->is_string()) {
        return std::unexpected(error::Error::MissingSchema{expected});
    }
    const std::string& tag = member->get_ref<const std::string&>();
    const auto slash = tag.rfind('/');
    if (slash == std::string::npos) {
        return std::unexpected(error::Error::MissingSchema{expected});
    }
    if (std::string_view(tag).substr(0, slash) != kind) {
        return std::unexpected(error::Error::WrongKind{expected, tag});
    }
    const std::string version = tag.substr(slash + 1);
    if (!version_is_one(version)) {
        return std::unexpected(error::Error::WrongVersion{std::string(kind), version, expected});
    }
    auto schema = schema_for(kind);
    if (!schema) {
        return std::unexpected(schema.error());
    }
    auto messages = validate(*schema, document);
    if (!messages.empty()) {
        return std::unexpected(error::Error::Invalid{expected, std::move(messages)});
    }
    return {};
}

std::vector<std::string> validate(const json& schema, const json& document) {
    std::vector<std::string> messages;
    walk(schema, document, "$", messages);
    return messages;
}

void walk(const json& schema, const json& value, const std::string& path,
          std::vector<std::string>& messages) {
    const Place root{nullptr, path, 0, Place::Step::root};
    walk_at(schema, value, root, messages);
}

bool type_ok(std::string_view name, const json& value) {
    if (name == "null") {
        return value.is_null();
    }
    if (name == "boolean") {
        return value.is_boolean();
    }
    if (name == "number") {
        return value.is_number();
    }
    if (name == "integer") {
        if (value.is_number_integer()) {
            return true;
        }
        if (value.is_number_float()) {
            const double v = value.get<double>();
            return std::isfinite(v) && std::trunc(v) == v;
        }
        return false;
    }
    if (name == "string") {
        return value.is_string();
    }
    if (name == "array") {
        return value.is_array();
    }
    if (name == "object") {
        return value.is_object();
    }
    return false;
}

} // namespace dizazuzaviru::schema
