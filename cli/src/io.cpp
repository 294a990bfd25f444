#include "base/text.hpp"
#include "documents/needs.hpp"
#include "store/state.hpp"
#include "verbs.hpp"

#include <fmt/format.h>
#include <iostream>

namespace dizazuzaviru::cli {

std::expected<nlohmann::json, std::string> read_json(const Path& path) {
    // The store's reader has the same two failure forms, refuses text that is not UTF-8, and
    // refuses a member named twice, which would let two readers of one file see different
    // documents.
    auto doc = apply::state::read_json(path);
    if (!doc) {
        return std::unexpected(doc.error().message());
    }
    return std::move(*doc);
}

Result write_out(std::string_view text) {
    std::cout << text << std::flush;
    if (!std::cout) {
        return std::unexpected(std::string("standard output could not be written"));
    }
    return {};
}

Result write_text(std::string_view text) {
    return write_out(text::terminal_safe(text));
}

Result print_json(const nlohmann::json& document) {
    // The store's pretty form: two-space indent and a final line feed, never an exception.
    return write_out(text::terminal_safe_json(apply::state::pretty(document)));
}

std::string shown(const Path& path, const env::Lookup& env) {
    const auto home = env::non_empty(env, "HOME");
    if (!home) {
        return path.string();
    }
    const Path base(*home);
    auto p = path.begin();
    for (auto b = base.begin(); b != base.end(); ++b) {
        if (b->empty()) {
            continue; // a trailing separator in HOME
        }
        if (p == path.end() || *p != *b) {
            return path.string();
        }
        ++p;
    }
    Path rest;
    for (; p != path.end(); ++p) {
        rest /= *p;
    }
    return fmt::format("~/{}", rest.string());
}

void note_unread_needs_keys(const Path& path, const nlohmann::json& document,
                            const env::Lookup& env) {
    // A document of many stray keys gets a few lines and a count, not a line each.
    constexpr std::size_t named_at_most = 10;
    const auto unread = needs::unread_keys(document);
    const std::string where = shown(path, env);
    for (std::size_t i = 0; i < unread.size() && i < named_at_most; ++i) {
        std::cerr << text::terminal_safe(
            fmt::format("note: {}: key {} is not a needs/v1 key and was not read (the nearest "
                        "needs/v1 key is {})",
                        where, text::quoted(unread[i].key), text::quoted(unread[i].nearest)))
                  << '\n';
    }
    if (unread.size() > named_at_most) {
        std::cerr << text::terminal_safe(
            fmt::format("note: {}: {} more keys that are not needs/v1 keys were not "
                        "read",
                        where, unread.size() - named_at_most))
                  << '\n';
    }
    std::cerr << std::flush;
}

} // namespace dizazuzaviru::cli
