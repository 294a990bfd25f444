#include "resources/glob.hpp"

#include <cstddef>

namespace dizazuzaviru::apply::resources {

bool glob(std::string_view pattern, std::string_view text) {
    // Greedy matching that remembers the last star: when a literal fails, that star absorbs one
    // more byte and matching resumes after it. Earlier stars never need to be revisited, because
    // the last star can absorb anything they could. Comparing bytes gives the same answers as
    // comparing characters: a literal that begins with a UTF-8 lead byte can never match in the
    // middle of a character.
    std::size_t p = 0;
    std::size_t t = 0;
    std::size_t star = std::string_view::npos;
    std::size_t resume = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') {
        ++p;
    }
    return p == pattern.size();
}

} // namespace dizazuzaviru::apply::resources
