#pragma once

#include <string>
#include <string_view>

namespace dizazuzaviru::apply::resources {

// A fresh random client token: the base "<install id>-<step id>" (cut to its first 31 bytes,
// then trailing "-" removed, when longer), "-", and the 128 bits of a random version-4 UUID as
// 32 lowercase hex digits. At most 64 bytes. Never fails.
std::string mint_token(std::string_view install_id, std::string_view step_id);

} // namespace dizazuzaviru::apply::resources
