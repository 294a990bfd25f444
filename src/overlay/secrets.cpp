// The secret answers of a run, taken from the operator's answers file at apply time; they
// travel only in memory, to the machines' user data.
#include "overlay/secrets.hpp"

#include "base/text.hpp"
#include "overlay/overlay.hpp"

#include <fmt/format.h>

namespace dizazuzaviru::overlay {

// The member is handed back as it stands, whatever its JSON type. Callers therefore test for an
// object themselves, as secrets_for_plan and secret_answers do.
std::optional<nlohmann::json> answers_in(const nlohmann::json& answers_file) {
    if (!answers_file.is_object()) {
        return std::nullopt;
    }
    const auto found = answers_file.find("overlay_answers");
    if (found == answers_file.end()) {
        return std::nullopt;
    }
    return *found;
}

std::expected<std::vector<Secret>, error::Error> secrets_for_plan(const nlohmann::json& plan,
                                                                  const nlohmann::json* answers) {
    std::vector<Secret> out;
    if (!plan.is_object()) {
        return out;
    }
    const auto names = plan.find("overlay_secrets");
    if (names == plan.end() || !names->is_array()) {
        return out;
    }
    for (const auto& entry : *names) {
        if (!entry.is_string()) {
            continue;
        }
        const auto& name = entry.get_ref<const std::string&>();
        const nlohmann::json* value = nullptr;
        // Null answers and answers that are no object both leave value at null, so the first name
        // listed is refused below. A plan that lists no secrets never gets here and needs no
        // answers.
        if (answers != nullptr && answers->is_object()) {
            if (const auto found = answers->find(name); found != answers->end()) {
                value = &*found;
            }
        }
        // An empty text is refused just like a missing one. The type test must come before
        // get_ref, which throws when the value holds another type.
        if (value == nullptr || !value->is_string()
            || value->get_ref<const std::string&>().empty()) {
            // Returning here drops the secrets already gathered in out, so the caller gets the
            // full list or none. The message carries the name and leaves the value out even when
            // one of the wrong type was given.
            return std::unexpected(invalid(
                fmt::format("the plan's overlay asks for the secret {} and the answers given carry "
                            "none (dizazuzaviru apply <plan> --answers <needs.json> with "
                            "overlay_answers.{}); nothing was created",
                            text::quoted(name), name)));
        }
        out.push_back({name, value->get<std::string>()});
    }
    return out;
}

std::map<std::string, std::string> secret_answers(const std::optional<nlohmann::json>& answers) {
    std::map<std::string, std::string> out;
    if (!answers || !answers->is_object()) {
        return out;
    }
    for (const auto& [name, value] : answers->items()) {
        if (value.is_string()) {
            out[name] = value.get<std::string>();
        }
    }
    return out;
}

} // namespace dizazuzaviru::overlay
