#include "base/strict_json.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <vector>

namespace dizazuzaviru::strict_json {
namespace {

// Builds the value like the library's own reader, but sees every key as it arrives.
class Builder {
public:
    using number_integer_t = nlohmann::json::number_integer_t;
    using number_unsigned_t = nlohmann::json::number_unsigned_t;
    using number_float_t = nlohmann::json::number_float_t;
    using string_t = nlohmann::json::string_t;
    using binary_t = nlohmann::json::binary_t;

    bool null() { return put(nullptr); }
    bool boolean(bool v) { return put(v); }
    bool number_integer(number_integer_t v) { return put(v); }
    bool number_unsigned(number_unsigned_t v) { return put(v); }
    bool number_float(number_float_t v, const string_t&) { return put(v); }
    bool string(string_t& v) { return put(std::move(v)); }
    bool binary(binary_t& v) { return put(nlohmann::json::binary(std::move(v))); }

    bool start_object(std::size_t) {
        if (too_deep()) {
            return false;
        }
        auto* slot = place(nlohmann::json::object());
        frames_.push_back({slot, {}});
        return true;
    }
    bool key(string_t& k) {
        auto& frame = frames_.back();
        if (frame.value->contains(k)) {
            error_ = fmt::format("duplicate field `{}`", k);
            return false;
        }
        frame.key = std::move(k);
        return true;
    }
    bool end_object() {
        frames_.pop_back();
        return true;
    }
    bool start_array(std::size_t) {
        if (too_deep()) {
            return false;
        }
        auto* slot = place(nlohmann::json::array());
        frames_.push_back({slot, {}});
        return true;
    }
    bool end_array() {
        frames_.pop_back();
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception& e) {
        error_ = e.what();
        return false;
    }

    nlohmann::json result;
    std::string error_;

private:
    // Deeper nesting than any document of the tool has is refused: each level costs memory of
    // its own, so a file of nothing but "[" would cost many times its size.
    static constexpr std::size_t max_depth = 512;

    bool too_deep() {
        if (frames_.size() < max_depth) {
            return false;
        }
        error_ = fmt::format("values nested more than {} deep", max_depth);
        return true;
    }

    struct Frame {
        nlohmann::json* value;
        std::string key;
    };

    nlohmann::json* place(nlohmann::json v) {
        if (frames_.empty()) {
            result = std::move(v);
            return &result;
        }
        auto& frame = frames_.back();
        if (frame.value->is_array()) {
            frame.value->push_back(std::move(v));
            return &frame.value->back();
        }
        auto& slot = (*frame.value)[frame.key];
        slot = std::move(v);
        return &slot;
    }
    bool put(nlohmann::json v) {
        place(std::move(v));
        return true;
    }

    std::vector<Frame> frames_;
};

} // namespace

std::expected<nlohmann::json, std::string> parse(std::string_view text) {
    // The library's reader takes a NUL byte for the end of its input, so "{}\0anything" would
    // pass as "{}": no NUL belongs anywhere in JSON text.
    if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
        return std::unexpected(fmt::format("a NUL byte at byte {}; nothing but white space may "
                                           "follow the document, and no NUL stands inside one",
                                           nul));
    }
    Builder builder;
    bool ok = false;
    try {
        ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder,
                                       nlohmann::json::input_format_t::json, true);
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
    if (!ok) {
        return std::unexpected(builder.error_.empty() ? std::string("not JSON") : builder.error_);
    }
    return std::move(builder.result);
}

} // namespace dizazuzaviru::strict_json
