#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// The small text builders of the walk-through's questions that the overlay's description shares,
// so a question reads the same in the walk-through and in an advice document.
namespace dizazuzaviru::screens {

// A question line: the text, blanks up to `width` characters (one blank when the text is as
// long or longer), then the default in brackets, "[__]" when there is none. Characters are
// counted as Unicode scalar values, so the bracket stands in the same column for every text
// shorter than the width. No line feed is added.
std::string boxed(std::string_view text, std::optional<std::string_view> bracket,
                  std::size_t width);

// `boxed` at the width of the sizes screen, 66.
std::string how_big_line(std::string_view text, std::optional<std::string_view> bracket);

// The region screen: the question, the search hint and three example regions of the cloud
// (those of Azure for exactly "azure", else those of AWS), each under the first.
std::string where_(std::string_view cloud);

} // namespace dizazuzaviru::screens
