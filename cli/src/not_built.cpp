// Commands whose capability this build does not carry yet: each is parsed in full and answers
// with a refusal, so no half-built command ever acts.
#include "verbs.hpp"

#include <fmt/format.h>

namespace dizazuzaviru::cli {
namespace {

Result not_built(std::string_view command) {
    return std::unexpected(fmt::format(
        "the {} command is not built yet in this DizazUZAviru; nothing was read or changed",
        command));
}

} // namespace

Result run_tui(command::Tui) {
    return not_built("tui");
}

} // namespace dizazuzaviru::cli
