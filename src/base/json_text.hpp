#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

// Lenient text readers for documents whose members may be missing or of another type: the
// caller says what stands in for anything that is not a text.
namespace dizazuzaviru::json_text {

// The object's member of that key when it is a text; `otherwise` when the value is no object,
// lacks the key or holds anything else there.
std::string text_or(const nlohmann::json& object, std::string_view key,
                    std::string_view otherwise = "");

// The value itself when it is a text; `otherwise` for any other value.
std::string as_text_or(const nlohmann::json& value, std::string_view otherwise);

// The value when it is a non-negative JSON integer (written without a fraction: 300.0, -5 and
// texts are not); none otherwise.
std::optional<std::uint64_t> whole_number(const nlohmann::json& value);

} // namespace dizazuzaviru::json_text
