/*
 * Checks a step's variables against the rules of its user_data name. The check takes the rule list
 * for the name, reads each listed value the way that role's renderer reads it, and lets it pass as
 * a reference, as an omitted optional or as text that fits its form. The first value that is none
 * of these ends the check with a refusal. The rules that span two keys of the estate member come
 * last, and a key that no rule lists is not looked at.
 */
#include "resources/userdata_values.hpp"

#include "base/text.hpp"
#include "resources/references.hpp"
#include "resources/user_data_template.hpp"
#include "resources/userdata_box.hpp"
#include "resources/userdata_estate.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <vector>

namespace dizazuzaviru::apply::resources {
namespace {

// A new form needs a case in both wanted and fits: without one, fits refuses whatever value is
// given and the refusal does not say what was expected.
enum class Form { version, url, sha256, cloud, name, path, host, remote, port, count, secret };
enum class Need { optional, required };

// A rule without a need is optional, which only allows the value to be left out: one that is given
// must still fit the form.
struct Rule {
    std::string_view key;
    Form form;
    Need need = Need::optional;
};

// True for the empty text, so a caller that needs a value must test for emptiness itself. The
// ranges are ASCII only, so the bytes of a letter such as é are refused unless extra lists them.
bool all_of(std::string_view text, std::string_view extra) {
    for (char c : text) {
        const bool alnum =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum && extra.find(c) == std::string_view::npos) {
            return false;
        }
    }
    return true;
}

// No sign is accepted, so "-1" and "+5" fail, while leading zeros pass ("007").
bool digits(std::string_view text) {
    return !text.empty() && text.size() <= 10 && all_of(text, "")
           && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// What a value of the form must be, for the refusal.
std::string_view wanted(Form form) {
    // These texts repeat the limits that fits applies, so a limit changed there must be changed
    // here too.
    switch (form) {
    case Form::version:
        return "a release version (1 to 64 of A-Z, a-z, 0-9, \".\", \"_\", \"+\" and \"-\")";
    case Form::url:
        return "an https URL of at most 2048 characters without blanks, quotes, \"$\", \"`\" or "
               "\"\\\"";
    case Form::sha256:
        return "a SHA-256 of 64 hex digits";
    case Form::cloud:
        return "aws or azure";
    case Form::name:
        return "a name of at most 255 of A-Z, a-z, 0-9, \".\", \"_\" and \"-\"";
    case Form::path:
        return "a prefix of at most 1024 of A-Z, a-z, 0-9, \".\", \"_\", \"-\" and \"/\"";
    case Form::host:
        return "an address of at most 255 of A-Z, a-z, 0-9, \".\", \":\" and \"-\"";
    case Form::remote:
        return "a storage address of at most 1024 of A-Z, a-z, 0-9, \".\", \"_\", \"-\", \"/\" "
               "and \":\"";
    case Form::port:
        return "a port number from 1 to 65535";
    case Form::count:
        return "a whole number of at most 10 digits";
    case Form::secret:
        return "a secret name of A-Z, a-z, 0-9, \"_\" and \"-\"";
    }
    return "";
}

// Expects a value that is not empty: the forms that rest on all_of, such as version and name,
// would accept an empty one.
bool fits(Form form, std::string_view v) {
    switch (form) {
    case Form::version:
        return v.size() <= 64 && all_of(v, "._+-");
    case Form::url:
        // The prefix alone is 8 characters long, so at least one more must follow it.
        if (!v.starts_with("https://") || v.size() > 2048 || v.size() <= 8) {
            return false;
        }
        for (char c : v) {
            // As an unsigned byte, a blank or control is at most 0x20, and DEL and the bytes of
            // non-ASCII characters are at least 0x7f: é arrives as C3 A9 and is refused at C3.
            const auto u = static_cast<unsigned char>(c);
            if (u <= 0x20 || u >= 0x7f || c == '\'' || c == '"' || c == '`' || c == '$'
                || c == '\\') {
                return false;
            }
        }
        return true;
    case Form::sha256:
        return v.size() == 64
               && v.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
    case Form::cloud:
        return v == "aws" || v == "azure";
    case Form::name:
        return v.size() <= 255 && all_of(v, "._-");
    case Form::path:
        return v.size() <= 1024 && all_of(v, "._-/");
    case Form::host:
        return v.size() <= 255 && all_of(v, ".:-");
    case Form::remote:
        return v.size() <= 1024 && all_of(v, "._-/:");
    case Form::port: {
        // The length is tested before the conversion, so stoul sees at most 99999 and cannot
        // throw. 65536 then fails the range, and "00080" passes as 80.
        if (!digits(v) || v.size() > 5) {
            return false;
        }
        const auto n = std::stoul(std::string(v));
        return n >= 1 && n <= 65535;
    }
    case Form::count:
        return digits(v);
    case Form::secret:
        return all_of(v, "_-");
    }
    return false;
}

// The order of the rules decides which refusal is reported when several values are wrong. An
// unknown name gets an empty list, so nothing is checked for it.
std::vector<Rule> rules_for(std::string_view user_data) {
    const std::vector<Rule> release = {{"version", Form::version, Need::required},
                                       {"url", Form::url, Need::required},
                                       {"sha256", Form::sha256, Need::required}};
    std::vector<Rule> rules;
    if (user_data == box_a_user_data || user_data == box_b_user_data) {
        rules = release;
        rules.insert(rules.end(), {{"cloud", Form::cloud, Need::required},
                                   {"region", Form::name},
                                   {"bucket", Form::name},
                                   {"prefix", Form::path},
                                   {"account", Form::name},
                                   {"lake_bucket", Form::name}});
    } else if (user_data == estate_directory_user_data) {
        rules = {{"estate", Form::name},
                 {"port", Form::port},
                 {"directory_port", Form::port},
                 {"password_secret", Form::secret}};
    } else if (user_data == estate_member_user_data) {
        rules = release;
        // The two directory port keys are optional one by one because either will do;
        // check_user_data_vars demands that one of them is there.
        rules.insert(rules.end(), {{"binary_url", Form::url},
                                   {"binary_sha256", Form::sha256},
                                   {"estate", Form::name},
                                   {"member", Form::name},
                                   {"api_port", Form::port, Need::required},
                                   {"lease_term_ms", Form::count, Need::required},
                                   {"directory", Form::host, Need::required},
                                   {"port", Form::port},
                                   {"directory_port", Form::port},
                                   {"pooled_port", Form::port},
                                   {"region", Form::name},
                                   {"tail_binary_url", Form::url},
                                   {"tail_binary_sha256", Form::sha256},
                                   {"password_secret", Form::secret}});
    } else if (user_data == pageserver_user_data) {
        rules = release;
        rules.insert(rules.end(),
                     {{"bucket", Form::name}, {"prefix", Form::path}, {"region", Form::name}});
    } else if (user_data == safekeeper_user_data) {
        rules = release;
        rules.insert(rules.end(), {{"id", Form::name},
                                   {"zone", Form::name},
                                   {"region", Form::name},
                                   {"remote", Form::remote}});
    }
    return rules;
}

} // namespace

std::optional<std::string> check_user_data_vars(std::string_view user_data,
                                                const nlohmann::json& vars) {
    const bool box = user_data == box_a_user_data || user_data == box_b_user_data;
    for (const auto& rule : rules_for(user_data)) {
        // The box reads only texts; the estate roles read numbers as their decimal text.
        const auto value = box ? string_var(vars, rule.key) : json_var(vars, rule.key);
        // A reference passes before need and form are looked at, because its value is not known
        // yet. If its own name is not plain, the text goes on to the form check, where the "$"
        // fails under every form.
        if (const auto name = references::name_of(value);
            name && !name->empty() && all_of(*name, "._-")) {
            continue;
        }
        // An empty value is judged by need alone and any other by form alone, which keeps empty
        // texts away from fits.
        if (value.empty() ? rule.need == Need::optional : fits(rule.form, value)) {
            continue;
        }
        return fmt::format("user_data_vars {} of {} is {}, not {}; nothing is planned", rule.key,
                           user_data, text::quoted(value), wanted(rule.form));
    }
    // An executable's URL needs its digest, while a digest without a URL passes. The tail's pair
    // is tested whether or not "tail" is true.
    for (const auto& [url, digest] : {std::pair{"binary_url", "binary_sha256"},
                                      std::pair{"tail_binary_url", "tail_binary_sha256"}}) {
        if (user_data == estate_member_user_data && !json_var(vars, url).empty()
            && json_var(vars, digest).empty()) {
            return fmt::format("user_data_vars {} of {} names an executable without its {}; "
                               "nothing is planned",
                               url, user_data, digest);
        }
    }
    if (user_data == estate_member_user_data && json_var(vars, "port").empty()
        && json_var(vars, "directory_port").empty()) {
        return fmt::format("user_data_vars of {} name no directory port (port or directory_port); "
                           "nothing is planned",
                           user_data);
    }
    return std::nullopt;
}

} // namespace dizazuzaviru::apply::resources
