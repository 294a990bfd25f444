#include "plans/tokens.hpp"

#include "base/digest.hpp"
#include "base/text.hpp"
#include "resources/json_read.hpp"
#include "resources/kinds.hpp"
#include "resources/steps.hpp"
#include "store/state.hpp"

#include <array>
#include <fmt/format.h>
#include <openssl/rand.h>
#include <random>

namespace dizazuzaviru::apply {
namespace {

constexpr std::size_t base_limit = 31;
constexpr char hex_digits[] = "0123456789abcdef";

// 16 bytes from the system's secure source; should that ever fail, from the standard library's
// non-deterministic device, so a token is never left without randomness.
std::array<unsigned char, 16> random_bytes() {
    std::array<unsigned char, 16> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        std::random_device device;
        for (auto& b : bytes) {
            b = static_cast<unsigned char>(device() & 0xffU);
        }
    }
    return bytes;
}

// The 32 hex digits of a random version-4 UUID, without hyphens.
std::string uuid4_hex() {
    auto bytes = random_bytes();
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0fU) | 0x40U);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3fU) | 0x80U);
    std::string out;
    out.reserve(32);
    for (unsigned char b : bytes) {
        out += hex_digits[b >> 4];
        out += hex_digits[b & 0x0fU];
    }
    return out;
}

bool hex_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

} // namespace

std::string mint_token(std::string_view install_id, std::string_view step_id) {
    std::string base = fmt::format("{}-{}", install_id, step_id);
    if (base.size() > base_limit) {
        std::size_t cut = base_limit;
        // Never split a character: back up to the first byte of the one the cut falls in.
        while (cut > 0 && (static_cast<unsigned char>(base[cut]) & 0xc0U) == 0x80U) {
            --cut;
        }
        base.resize(cut);
        while (!base.empty() && base.back() == '-') {
            base.pop_back();
        }
    }
    return fmt::format("{}-{}", base, uuid4_hex());
}

std::string seeded_token(std::string_view seed, std::string_view install_id,
                         std::string_view step_id) {
    const auto digest = digest::sha256_hex(fmt::format("{}:{}:{}", seed, install_id, step_id));
    return fmt::format("{}-{}-{}", install_id, step_id, digest.substr(0, 32));
}

std::expected<void, error::Error> check_token_seed(std::string_view seed) {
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
    return state::sha256_of(value).substr(0, 6);
}

std::string step_token(const resources::Step& step, std::string_view install_id,
                       const std::optional<std::string>& seed) {
    if (step.adopt) {
        const auto* id = resources::json_read::text_member(*step.adopt, "provider_id");
        return id != nullptr ? *id : std::string();
    }
    return seed ? seeded_token(*seed, install_id, step.id) : mint_token(install_id, step.id);
}

} // namespace dizazuzaviru::apply
