#include "documents/needs.hpp"

#include "documents/schema.hpp"

#include <algorithm>
#include <array>
#include <fmt/format.h>
#include <string_view>
#include <vector>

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

// Every member a needs/v1 document may carry, in the document's order.
constexpr std::array<std::string_view, 18> member_names = {"schema",
                                                           "cloud",
                                                           "region",
                                                           "tenancies",
                                                           "tenants",
                                                           "data_gb",
                                                           "growth_gb_per_month",
                                                           "concurrent_users",
                                                           "query_rate",
                                                           "publication_fan_out",
                                                           "hours_active_per_day",
                                                           "backups",
                                                           "ha",
                                                           "private_networking",
                                                           "sso",
                                                           "evaluation",
                                                           "overlay",
                                                           "overlay_answers"};

// Single-character edits from one name to the other, a swap of two neighbours counting as one.
std::size_t edits_between(std::string_view a, std::string_view b) {
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i) {
        d[i][0] = i;
    }
    for (std::size_t j = 0; j <= b.size(); ++j) {
        d[0][j] = j;
    }
    for (std::size_t i = 1; i <= a.size(); ++i) {
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t same = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + same});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
            }
        }
    }
    return d[a.size()][b.size()];
}

} // namespace

std::vector<UnreadKey> unread_keys(const json& document) {
    std::vector<UnreadKey> out;
    if (!document.is_object()) {
        return out;
    }
    for (const auto& [key, value] : document.items()) {
        if (std::find(member_names.begin(), member_names.end(), key) != member_names.end()) {
            continue;
        }
        // The longest member name has 20 characters: a key many times longer is near none, and
        // its first characters decide as well as the whole would, at a bounded cost.
        const std::string_view probe = std::string_view(key).substr(0, 64);
        std::string_view nearest = member_names.front();
        std::size_t fewest = edits_between(probe, nearest);
        for (const auto name : member_names) {
            if (const std::size_t n = edits_between(probe, name); n < fewest) {
                nearest = name;
                fewest = n;
            }
        }
        out.push_back(UnreadKey{key, std::string(nearest)});
    }
    return out;
}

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
