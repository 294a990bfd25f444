/*
 * Judges by tags alone whether a resource found under a planned name belongs to the step, and
 * words the refusal when it does not. One check compares a found resource with the step's tags,
 * the other compares a read-back with the tags just written. A refusal takes its reason from the
 * first tag that disagrees and travels as an error with standing_code, by which
 * met_another_standing recognises it later.
 */
#include "provider/standing.hpp"

#include <fmt/format.h>

namespace dizazuzaviru::apply::provider {
namespace {

// An absent tag reads as an empty string, so code that must tell absent from empty uses find
// instead.
std::string standing_tag(const resources::Tags& tags, std::string_view key) {
    const auto it = tags.find(std::string(key));
    return it == tags.end() ? std::string() : it->second;
}

// Why a standing resource is not the step's: the first of its tags that says whose it is.
std::string why_not_the_steps(const resources::Tags& standing, const resources::Tags& step) {
    // The order install, step, token decides which reason is shown: a resource with another
    // install's tag and no token is reported as owned by that install. A tag that is absent or
    // matches falls through to the next test.
    const auto install = standing.find(std::string(resources::install_tag));
    if (install != standing.end()
        && install->second != standing_tag(step, resources::install_tag)) {
        return fmt::format("owned by install {}", install->second);
    }
    const auto made_by = standing.find(std::string(resources::resource_tag));
    if (made_by != standing.end()
        && made_by->second != standing_tag(step, resources::resource_tag)) {
        return fmt::format("made by step {}", made_by->second);
    }
    const auto token = standing.find(std::string(resources::token_tag));
    if (token == standing.end()) {
        return "it carries no token of this tool";
    }
    if (token->second != standing_tag(step, resources::token_tag)) {
        return "made under another token";
    }
    // Reached when the token matches and neither other tag contradicts the step. It relies on the
    // caller having already ruled the resource out, because three matching tags would end here
    // too.
    return "it carries the step's token without this installation's install and step tags";
}

} // namespace

bool carries_step_tags(resources::Kind kind, const resources::Tags& standing,
                       const resources::Tags& step) {
    if (!resources::carries_token_text(kind, standing_tag(standing, resources::token_tag),
                                       standing_tag(step, resources::token_tag))) {
        return false;
    }
    // The tool writes the three tags in one request, so what it made carries all of them: a
    // resource that lacks one was tagged by someone else, whatever token it shows.
    for (const auto key : {resources::install_tag, resources::resource_tag}) {
        // Looks the tag up directly because standing_tag would make a tag missing on both sides
        // compare equal, and a missing tag must fail.
        if (const auto it = standing.find(std::string(key));
            it == standing.end() || it->second != standing_tag(step, key)) {
            return false;
        }
    }
    return true;
}

bool carries_what_was_written(const resources::Tags& read, const resources::Tags& written) {
    for (const auto key : {resources::install_tag, resources::resource_tag, resources::token_tag}) {
        const auto was = written.find(std::string(key));
        const auto is = read.find(std::string(key));
        // Presence has to agree before values are compared, which also keeps the end iterators
        // from being dereferenced. A token that was not written but is read back therefore gives
        // false.
        if ((was == written.end()) != (is == read.end())
            || (was != written.end() && was->second != is->second)) {
            return false;
        }
    }
    return true;
}

std::string not_the_steps(std::string_view what, const resources::Tags& standing,
                          const resources::Tags& step) {
    return fmt::format("{} already exists and is not this installation's ({}); nothing was "
                       "written into it and it is never deleted: remove or rename it yourself, "
                       "or plan another name",
                       what, why_not_the_steps(standing, step));
}

ProviderError standing_failure(std::string op, resources::Kind kind, std::string_view what,
                               const resources::Tags& standing, const resources::Tags& step) {
    return call_error(std::move(op), kind, not_the_steps(what, standing, step),
                      std::string(standing_code));
}

// An error that has no code compares unequal here, so it counts as some other failure.
bool met_another_standing(const ProviderError& error) {
    return error.code() == std::optional<std::string>(standing_code);
}

} // namespace dizazuzaviru::apply::provider
