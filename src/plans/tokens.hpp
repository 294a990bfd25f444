#pragma once

#include "base/error.hpp"
#include "resources/tokens.hpp"

#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace dizazuzaviru::apply {

namespace resources {
struct Step;
} // namespace resources

// A fresh random client token (`resources::mint_token`): what a plan without a seed gives a
// step, and what the engine gives a step its state holds no token of.
using resources::mint_token;

// The deterministic client token of a seeded plan: "<install id>-<step id>-" and the first 32
// hex digits of the SHA-256 of "<seed>:<install id>:<step id>". The seed is used exactly as
// written (no case folding) and the token is never cut. Never fails.
std::string seeded_token(std::string_view seed, std::string_view install_id,
                         std::string_view step_id);

// Success for a seed of 8 to 64 characters, each 0-9, a-f or A-F; otherwise `Error::Invalid`
// for "plan --token-seed", quoting the seed.
std::expected<void, error::Error> check_token_seed(std::string_view seed);

// The first six hex digits of the SHA-256 of the value's compact JSON text with sorted keys:
// the part of an install id that changes with its needs, overrides and shape.
std::string short_hash(const nlohmann::json& value);

// The client token a plan gives one step once every step is final: a step that adopts by the
// adopt block's "provider_id" (the empty text when that is not a text); every other step, one
// known by its name (a bucket, a storage account, a tunnel) among them, gets `seeded_token` with
// the seed, or `mint_token` without one. A name is the plan's to choose and anyone's to take, so
// it is never a token.
std::string step_token(const resources::Step& step, std::string_view install_id,
                       const std::optional<std::string>& seed);

} // namespace dizazuzaviru::apply
