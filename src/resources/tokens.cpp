#include "resources/tokens.hpp"

#include <array>
#include <fmt/format.h>
#include <openssl/rand.h>
#include <random>

namespace dizazuzaviru::apply::resources {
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

} // namespace dizazuzaviru::apply::resources
