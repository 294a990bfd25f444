/*
 * Builds the closing message of an apply as text, either from the run's result or from a refusal,
 * and leaves printing to the caller. After the headline, the success screen adds a line only where
 * `known` finds a non-empty text, so a sparse result gives a shorter screen instead of empty
 * labels.
 */
#include "tui/done_screen.hpp"

#include "resources/json_read.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <optional>

namespace dizazuzaviru::screens {

using nlohmann::json;

namespace {

using apply::resources::json_read::at;
using apply::resources::json_read::flag_of;

// The member's text when it is a non-empty text: a value the screen may state.
std::optional<std::string> known(const json& object, std::string_view key) {
    const json& value = at(object, key);
    // The type test must come first: get_ref throws on a value that is not a text. It looks at the
    // text without copying it.
    if (!value.is_string() || value.get_ref<const std::string&>().empty()) {
        return std::nullopt;
    }
    return value.get<std::string>();
}

} // namespace

std::string done_screen(const json& result) {
    const json& outputs = at(result, "outputs");
    std::string out;
    // The headline is printed even when the version is unknown.
    if (const auto version = known(outputs, "zizizoz_version")) {
        out += fmt::format("ZizizOZ {} is running.\n", *version);
    } else {
        out += "ZizizOZ is running.\n";
    }
    if (const auto connect = known(outputs, "connect")) {
        // The password never passes through the store: the box keeps it in a root-only file.
        out += fmt::format("  connect:  {}   (password: on the box in /etc/zizizoz/pg-password, "
                           "root only; written at its first boot)\n",
                           *connect);
    }
    if (const auto ssh = known(outputs, "ssh")) {
        out += fmt::format("  ssh:      {}\n", *ssh);
    }
    if (const auto state = known(outputs, "state")) {
        out += fmt::format("  state:    {}{}\n", *state,
                           flag_of(at(outputs, "state_in_bucket")) ? "  (also in the bucket)" : "");
    }
    // Both are fetched before the choice because they share one line: together, either one alone,
    // or no line when neither is known.
    const auto cost = known(outputs, "monthly_cost");
    const auto alarm = known(outputs, "bill_alarm");
    if (cost && alarm) {
        out += fmt::format("  cost:     {}/month at today's prices; a bill alarm is set at {}.\n",
                           *cost, *alarm);
    } else if (cost) {
        out += fmt::format("  cost:     {}/month at today's prices.\n", *cost);
    } else if (alarm) {
        out += fmt::format("  cost:     a bill alarm is set at {}.\n", *alarm);
    }
    // The id is read from the result itself, not from its outputs, and completes a command the
    // user can copy.
    if (const auto install = known(result, "install_id")) {
        out += fmt::format("  remove:   dizazuzaviru teardown {}\n", *install);
    }
    return out;
}

// The text promises that nothing was created, so it fits only a run that stopped before any
// provider call. Both arguments are followed by a full stop here.
std::string apply_not_installable(std::string_view refusal, std::string_view plan_md) {
    return fmt::format("Not built. No provider is configured for this build (a live apply needs "
                       "the live-aws build and DIZAZUZAVIRU_PROVIDER=live): {}.\nNothing was "
                       "created in your account. The plan stays at {}.\n",
                       refusal, plan_md);
}

} // namespace dizazuzaviru::screens
