#include "documents/needs.hpp"

#include "documents/schema.hpp"

#include <fmt/format.h>

namespace dizazuzaviru::needs {
namespace {

using nlohmann::json;

// What a JSON value is, for the reader's messages.
std::string_view found(const json& value) {
    if (value.is_number_float()) {
        return "a floating-point number";
    }
    if (value.is_number_unsigned() || value.is_number_integer()) {
        return value.is_number_unsigned() || value.get<json::number_integer_t>() >= 0
                   ? "an unsigned integer"
                   : "a negative integer";
    }
    if (value.is_string()) {
        return "a string";
    }
    if (value.is_boolean()) {
        return "a boolean";
    }
    if (value.is_array()) {
        return "an array";
    }
    if (value.is_object()) {
        return "an object";
    }
    return "null";
}

// Reads members by exact name into typed values; the first member it cannot read is kept as
// the one reason of the refusal.
class Reader {
public:
    explicit Reader(const json& document) : document_(document) {}

    const json* member(const json& object, const std::string& name) const {
        const auto it = object.find(name);
        if (it == object.end() || it->is_null()) {
            return nullptr;
        }
        return &*it;
    }

    // A member of one JSON type, held as T; absent or null leaves `out` unset.
    template <typename T>
    void typed(const std::string& name, std::optional<T>& out, bool (json::*is)() const noexcept,
               std::string_view wanted) {
        const json* v = member(document_, name);
        if (v == nullptr || failed()) {
            return;
        }
        if (!((*v).*is)()) {
            fail(fmt::format("$.{}", name), *v, wanted);
            return;
        }
        out = v->get<T>();
    }

    void text(const std::string& name, std::optional<std::string>& out) {
        typed(name, out, &json::is_string, "a string");
    }
    void number(const std::string& name, std::optional<double>& out) {
        typed(name, out, &json::is_number, "a number");
    }
    void flag(const std::string& name, std::optional<bool>& out) {
        typed(name, out, &json::is_boolean, "a boolean");
    }

    std::optional<std::uint64_t> count(const std::string& path, const json& v) {
        // A whole number written with a fraction, or one beyond 64 bits (which the parser holds
        // as a double), is not a count.
        if (v.is_number_unsigned()) {
            return v.get<std::uint64_t>();
        }
        if (v.is_number_integer() && v.get<json::number_integer_t>() >= 0) {
            return static_cast<std::uint64_t>(v.get<json::number_integer_t>());
        }
        fail(path, v, "an unsigned integer");
        return std::nullopt;
    }

    void count(const std::string& name, std::optional<std::uint64_t>& out) {
        const json* v = member(document_, name);
        if (v == nullptr || failed()) {
            return;
        }
        if (auto n = count(fmt::format("$.{}", name), *v)) {
            out = *n;
        }
    }

    void fan_out(const std::string& name, std::optional<FanOut>& out) {
        const json* v = member(document_, name);
        if (v == nullptr || failed()) {
            return;
        }
        if (!v->is_object()) {
            fail(fmt::format("$.{}", name), *v, "an object");
            return;
        }
        FanOut f;
        for (auto [field, slot] : {std::pair{"tables", &f.tables}, {"receivers", &f.receivers}}) {
            const std::string path = fmt::format("$.{}.{}", name, field);
            const auto it = v->find(field);
            if (it == v->end()) {
                reason_ = fmt::format("{}: missing", path);
                return;
            }
            auto n = count(path, *it);
            if (!n) {
                return;
            }
            *slot = *n;
        }
        out = f;
    }

    void value(const std::string& name, std::optional<json>& out) {
        const json* v = member(document_, name);
        if (v == nullptr || failed()) {
            return;
        }
        out = *v;
    }

    bool failed() const { return !reason_.empty(); }
    const std::string& reason() const { return reason_; }

private:
    void fail(const std::string& path, const json& v, std::string_view wanted) {
        reason_ = fmt::format("{}: {} was found where {} was expected", path, found(v), wanted);
    }

    const json& document_;
    std::string reason_;
};

} // namespace

json to_json(const FanOut& fan_out) {
    json out = json::object();
    out["tables"] = fan_out.tables;
    out["receivers"] = fan_out.receivers;
    return out;
}

std::expected<Needs, error::Error> Needs::from_value(const json& document) {
    if (auto checked = schema::check_document(document, "needs"); !checked) {
        return std::unexpected(checked.error());
    }
    Needs n;
    Reader r(document);
    r.text("cloud", n.cloud);
    r.text("region", n.region);
    r.count("tenancies", n.tenancies);
    r.count("tenants", n.tenants);
    r.number("data_gb", n.data_gb);
    r.number("growth_gb_per_month", n.growth_gb_per_month);
    r.count("concurrent_users", n.concurrent_users);
    r.number("query_rate", n.query_rate);
    r.fan_out("publication_fan_out", n.publication_fan_out);
    r.number("hours_active_per_day", n.hours_active_per_day);
    r.flag("backups", n.backups);
    r.flag("ha", n.ha);
    r.flag("private_networking", n.private_networking);
    r.flag("sso", n.sso);
    r.flag("evaluation", n.evaluation);
    r.value("overlay", n.overlay);
    r.value("overlay_answers", n.overlay_answers);
    if (r.failed()) {
        return std::unexpected(error::Error::Invalid{"needs/v1", {r.reason()}});
    }
    return n;
}

} // namespace dizazuzaviru::needs
