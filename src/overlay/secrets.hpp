#pragma once

#include "base/error.hpp"

#include <expected>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace dizazuzaviru::overlay {

// One secret the run hands to the machines' user data. Held in memory only: nothing that
// writes a document, a file or a message may be given `value`.
struct Secret {
    std::string name;
    std::string value;

    bool operator==(const Secret&) const = default;
};

// The operator's answers in an answers file (a needs/v1 document handed with --answers): its
// "overlay_answers" member, none when the document has none.
std::optional<nlohmann::json> answers_in(const nlohmann::json& answers_file);

// The secrets the plan's "overlay_secrets" names (text entries only, in list order, a repeat
// taken twice), each taken from the answers; an empty list when the plan names none. A name
// the answers do not carry as a non-empty text refuses the whole call, naming the secret but
// never a value; nothing is then handed on.
std::expected<std::vector<Secret>, error::Error> secrets_for_plan(const nlohmann::json& plan,
                                                                  const nlohmann::json* answers);

// Every answer that is a text, by name: the secrets a teardown or census hands to the provider
// (which picks the ones it uses). Members of other types are passed over.
std::map<std::string, std::string> secret_answers(const std::optional<nlohmann::json>& answers);

} // namespace dizazuzaviru::overlay
