/*
 * Derives the client tokens of a plan's steps and a short hash of a JSON value. Neither step_token
 * nor seeded_token validates the seed, so check_token_seed has to run first for a malformed one to
 * be refused.
 */
#include "plans/tokens.hpp"

#include "base/digest.hpp"
#include "base/text.hpp"
#include "resources/json_read.hpp"
#include "resources/kinds.hpp"
#include "resources/steps.hpp"
#include "store/state.hpp"

#include <fmt/format.h>

namespace dizazuzaviru::apply {
namespace {

bool hex_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

} // namespace

std::string seeded_token(std::string_view seed, std::string_view install_id,
                         std::string_view step_id) {
    // Equal inputs give an equal token, so planning again with the same seed repeats it.
    const auto digest = digest::sha256_hex(fmt::format("{}:{}:{}", seed, install_id, step_id));
    return fmt::format("{}-{}-{}", install_id, step_id, digest.substr(0, 32));
}

std::expected<void, error::Error> check_token_seed(std::string_view seed) {
    // The length test alone refuses an empty seed, which the loop would pass.
    bool ok = seed.size() >= 8 && seed.size() <= 64;
    for (char c : seed) {
        ok = ok && hex_char(c);
    }
    if (ok) {
        return {};
    }
    return std::unexpected(error::Error::Invalid{
        "plan --token-seed",
        {fmt::format("token seed {} must be 8 to 64 hex digits (it is hashed into every client "
                     "token)",
                     text::quoted(seed))}});
}

std::string short_hash(const nlohmann::json& value) {
    // Six hex digits hold 24 bits, so different values can share a hash.
    return state::sha256_of(value).substr(0, 6);
}

std::string step_token(const resources::Step& step, std::string_view install_id,
                       const std::optional<std::string>& seed) {
    // Tested before the seed, so an adopted step's token never depends on it.
    if (step.adopt) {
        const auto* id = resources::json_read::text_member(*step.adopt, "provider_id");
        return id != nullptr ? *id : std::string();
    }
    return seed ? seeded_token(*seed, install_id, step.id) : mint_token(install_id, step.id);
}

} // namespace dizazuzaviru::apply
