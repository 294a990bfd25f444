#pragma once

#include <string_view>

namespace dizazuzaviru::apply::resources {

// Whether `text` matches `pattern`, in which "*" stands for any run of characters (the empty run
// included) and every other character, "?", brackets and backslashes too, stands for itself.
// Case-sensitive; the whole text must match. Overlay permission patterns ("s3:*Object") are
// matched with it. Never fails, and takes time proportional to the product of the two lengths
// at worst, whatever the number of stars.
bool glob(std::string_view pattern, std::string_view text);

} // namespace dizazuzaviru::apply::resources
