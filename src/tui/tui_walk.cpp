// The walk-through's screens in order, and the state that passes between them: the needs being
// gathered, the stated sizes, the current alternatives and, after a pick, the plan.
#include "apply/run.hpp"
#include "base/screens.hpp"
#include "base/text.hpp"
#include "base/unicode_case.hpp"
#include "base/units.hpp"
#include "overlay/overlay.hpp"
#include "plan/plan.hpp"
#include "plans/plan_choice.hpp"
#include "plans/readings.hpp"
#include "pricing/prices.hpp"
#include "resources/json_read.hpp"
#include "tui/advice_screens.hpp"
#include "tui/done_screen.hpp"
#include "tui/screens.hpp"
#include "tui/tui.hpp"

#include <algorithm>
#include <array>
#include <fmt/format.h>
#include <set>
#include <variant>

namespace dizazuzaviru::tui {

using nlohmann::json;

namespace {

using apply::resources::json_read::at;
using apply::resources::json_read::cents_of;
using apply::resources::json_read::flag_of;
using apply::resources::json_read::text_of;

constexpr std::string_view welcome =
    "DizazUZAviru 1.0 \u2014 install ZizizOZ in your own AWS or Azure account\n\n"
    "This takes about five minutes. You will answer a few questions, see what\n"
    "each way of running ZizizOZ would cost per month, pick one, read the plan,\n"
    "and then (only if you say so) have it built. Nothing is created in your\n"
    "account until you type \"apply\".\n\n"
    "Which cloud?   [1] AWS   [2] Azure\n";

constexpr std::string_view skipped_everything =
    "You skipped everything on this screen. That is fine: I will size for one\n"
    "company with five busy people and 2 GB of data, and you can change any\n"
    "number on the next screen.\n";

struct Question {
    std::string_view key;
    std::string_view text;
    std::optional<std::string_view> bracket;
};

constexpr std::array<Question, 6> size_questions = {{
    {"tenants", "How many tenants (companies) will have their own space?", std::nullopt},
    {"data_gb", "How much data today, in GB? A rough number is fine.", std::nullopt},
    {"concurrent_users", "How many people use it at the same time, at the busiest hour?",
     std::nullopt},
    {"hours_active_per_day", "How many hours a day is it in use? 24 means always on.", "24"},
    {"growth_gb_per_month", "How fast does the data grow, in GB per month? (Enter to skip)",
     std::nullopt},
    {"query_rate", "How many requests per second at the busiest hour? (Enter to skip)",
     std::nullopt},
}};

constexpr std::array<Question, 5> switch_questions = {{
    {"backups", "Backups you can restore from?", "yes"},
    {"ha", "Keep running if one machine or one data center fails?", "no"},
    {"private_networking", "Reachable only from your own network, never from the internet?", "no"},
    {"sso", "Do your people sign in with single sign-on?", "no"},
    {"evaluation", "Is this a trial you will throw away?", "no"},
}};

// The lines of the advice screen an edit can change, in the order a typed name is matched.
struct Line {
    std::string_view key;
    std::string_view label;
    bool yes_no;
};

constexpr std::array<Line, 8> edit_lines = {{
    {"tenants", "tenants", false},
    {"concurrent_users", "busy people at once", false},
    {"query_rate", "requests per second", false},
    {"data_gb", "data today", false},
    {"growth_gb_per_month", "growth per month", false},
    {"hours_active_per_day", "hours a day", false},
    {"backups", "backups", true},
    {"ha", "keep running on a failure", true},
}};

// The hint for a region line the prices cannot be looked up for, or none when the line is a
// region. AWS regions are the codes of the price list's region list, Azure regions the names of
// the price book's Azure list, each written exactly. A line that becomes a region once
// lower-cased, with its blanks written as that cloud writes them, is offered as the example;
// otherwise the first region of the list.
std::optional<std::string> unknown_region(std::string_view cloud, const std::string& line) {
    const std::string lowered = unicode_case::lower(line);
    if (cloud == "azure") {
        if (prices::is_azure_region(line)) {
            return std::nullopt;
        }
        std::string joined;
        std::copy_if(lowered.begin(), lowered.end(), std::back_inserter(joined),
                     [](char c) { return c != ' ' && c != '-' && c != '_'; });
        return fmt::format("There is no Azure region called {} in the price list: Azure writes "
                           "its regions in small letters and digits. Type one, e.g. {}.\n",
                           text::quoted(line),
                           prices::is_azure_region(joined)
                               ? joined
                               : std::string(prices::azure_regions().front()));
    }
    if (prices::aws_location(line)) {
        return std::nullopt;
    }
    std::string dashed = lowered;
    std::replace_if(
        dashed.begin(), dashed.end(), [](char c) { return c == ' ' || c == '_'; }, '-');
    return fmt::format("There is no AWS region called {} in the price list. Type its code, e.g. "
                       "{}.\n",
                       text::quoted(line),
                       prices::aws_location(dashed) ? dashed : std::string("us-east-1"));
}

// A normal end of the walk-through, or the failure that ended it.
using Step = std::expected<void, Failure>;

// What the answers file of a resume command must hold when the plan reads secrets, followed by
// `end`; empty when it reads none. The walk keeps a secret answer in memory only and never
// writes one, so the file is the operator's own: an "overlay_answers" object with one member per
// secret, its value a placeholder named after the secret's last word ("<the token>").
std::string answers_note(const std::vector<std::string>& secrets, std::string_view end) {
    if (secrets.empty()) {
        return {};
    }
    std::string members;
    for (const auto& name : secrets) {
        const auto last = name.rfind('_');
        const std::string word = last == std::string::npos ? name : name.substr(last + 1);
        members += fmt::format("{}{}: {}", members.empty() ? "" : ", ", json(name).dump(),
                               json(fmt::format("<the {}>", word)).dump());
    }
    return fmt::format("The walk never writes a secret down: --answers <needs.json> names a file "
                       "of your own that holds {{\"overlay_answers\": {{{}}}}}{}",
                       members, end);
}

// Whether a secret the plan's run is refused without has no answer among the walk's: a secret
// the walk never asks (a machine's own) or one the operator skipped.
bool secret_unanswered(const std::vector<std::string>& secrets,
                       const std::optional<json>& answers) {
    return std::any_of(secrets.begin(), secrets.end(), [&](const std::string& name) {
        if (!answers) {
            return true;
        }
        const json& answer = at(*answers, name);
        return !answer.is_string() || answer.get_ref<const std::string&>().empty();
    });
}

// Turns a failed say or read into the walk's failure.
#define WALK_TRY(expr)                                                                             \
    if (auto walk_try_result = (expr); !walk_try_result) {                                         \
        return std::unexpected(std::move(walk_try_result.error()));                                \
    }

class Walk {
public:
    Walk(Io& io, const Services& services, std::string_view install_name)
        : io_(io), services_(services), install_name_(install_name) {}

    std::expected<Ended, Failure> run();

private:
    Step cloud();
    Step region();
    Step sizes();
    Step overlay_questions();
    Step switches();
    // The advice and its edits, until the operator goes on to the alternatives.
    Step advice();
    Step edit();
    // The alternatives until a pick ("1" to "3", the shape) or "b" (none).
    std::expected<std::optional<std::string>, Failure> alternatives();
    // Plans the pick and applies it when asked. Over: the walk has ended; otherwise the plan was
    // refused for this pick, the reason is on the screen and the alternatives come again.
    enum class Picked { over, refused };
    std::expected<Picked, Failure> plan_and_apply(const std::string& shape);
    Step apply(const json& plan, const std::string& plan_md);
    json done_outputs(json result, const json& plan) const;

    Io& io_;
    const Services& services_;
    std::string install_name_;
    needs::Needs needs_;
    std::set<std::string_view> stated_;
    json alternatives_;
    // The stop message of an apply that stopped at a failed step.
    std::optional<std::string> stopped_;
};

std::expected<Ended, Failure> Walk::run() {
    // What the command line names is checked before the first question: no answer can mend an
    // install name no plan takes or an overlay file that cannot be read, so either ends the walk
    // before anything is asked.
    if (auto named = apply::check_install_name(install_name_); !named) {
        return std::unexpected(named.error().message());
    }
    auto overlay = services_.overlay_doc();
    if (!overlay) {
        return std::unexpected(overlay.error());
    }
    WALK_TRY(cloud());
    WALK_TRY(region());
    needs_.overlay = std::move(*overlay);
    while (true) {
        WALK_TRY(sizes());
        WALK_TRY(overlay_questions());
        if (!stated_.contains("tenants") && !stated_.contains("concurrent_users")) {
            WALK_TRY(io_.say(skipped_everything));
        }
        WALK_TRY(switches());
        WALK_TRY(advice());
        while (true) {
            auto picked = alternatives();
            if (!picked) {
                return std::unexpected(picked.error());
            }
            if (!*picked) {
                break;
            }
            auto planned = plan_and_apply(**picked);
            if (!planned) {
                return std::unexpected(planned.error());
            }
            if (*planned == Picked::over) {
                return Ended{alternatives_, stopped_};
            }
            // A refused pick keeps every answer: the operator picks another or goes back.
        }
        // Back to the numbers: cloud, region and the overlay document stay.
        alternatives_ = json();
    }
}

Step Walk::cloud() {
    WALK_TRY(io_.say(welcome));
    while (true) {
        auto line = io_.line();
        if (!line) {
            return std::unexpected(line.error());
        }
        const std::string answer = unicode_case::lower(*line);
        if (answer == "1" || answer == "aws") {
            needs_.cloud = "aws";
            return {};
        }
        if (answer == "2" || answer == "azure") {
            needs_.cloud = "azure";
            return {};
        }
        WALK_TRY(io_.say("Type 1 for AWS or 2 for Azure.\n"));
    }
}

Step Walk::region() {
    WALK_TRY(io_.say(screens::where_(needs_.cloud.value_or(""))));
    while (true) {
        auto line = io_.line();
        if (!line) {
            return std::unexpected(line.error());
        }
        if (line->empty()) {
            // The example is one the cloud's own check takes.
            WALK_TRY(io_.say(fmt::format("The region is never guessed. Type one, e.g. {}.\n",
                                         needs_.cloud == "azure" ? prices::azure_regions().front()
                                                                 : "us-east-1")));
            continue;
        }
        if (auto unknown = unknown_region(needs_.cloud.value_or(""), *line)) {
            WALK_TRY(io_.say(*unknown));
            continue;
        }
        needs_.region = std::move(*line);
        return {};
    }
}

Step Walk::sizes() {
    stated_.clear();
    for (const auto& q : size_questions) {
        WALK_TRY(io_.say(screens::boxed(q.text, q.bracket, 66) + "\n"));
        auto value = size_number(io_, q.key);
        if (!value) {
            return std::unexpected(value.error());
        }
        if (*value) {
            stated_.insert(q.key);
        }
        set_number(needs_, q.key, *value);
    }
    return {};
}

Step Walk::overlay_questions() {
    auto document = services_.overlay_doc();
    if (!document) {
        return std::unexpected(document.error());
    }
    if (!*document) {
        needs_.overlay_answers.reset();
        return {};
    }
    auto overlay = overlay::Overlay::from_value(**document, nullptr);
    if (!overlay) {
        return std::unexpected(overlay.error().message());
    }
    json answers = json::object();
    for (const auto& q : overlay->questions()) {
        WALK_TRY(io_.say(screens::boxed(q.text, std::nullopt, 66) + "\n"));
        if (q.kind == overlay::QuestionKind::number) {
            auto value = number(io_);
            if (!value) {
                return std::unexpected(value.error());
            }
            if (*value) {
                answers[q.key] = **value;
            }
        } else {
            // A secret answer stays in memory: the advice records it without its value and the
            // apply hands it to the provider only.
            auto line = io_.line();
            if (!line) {
                return std::unexpected(line.error());
            }
            if (!line->empty()) {
                answers[q.key] = std::move(*line);
            }
        }
    }
    if (answers.empty()) {
        needs_.overlay_answers.reset();
    } else {
        needs_.overlay_answers = std::move(answers);
    }
    return {};
}

Step Walk::switches() {
    WALK_TRY(io_.say("Answer yes or no. Enter takes the default in brackets.\n"));
    for (const auto& q : switch_questions) {
        WALK_TRY(io_.say(screens::boxed(q.text, q.bracket, 64) + "\n"));
        auto value = yes_no(io_);
        if (!value) {
            return std::unexpected(value.error());
        }
        set_switch(needs_, q.key, *value);
    }
    return {};
}

Step Walk::advice() {
    while (true) {
        auto advised = services_.advise(needs_);
        if (!advised) {
            return std::unexpected(advised.error());
        }
        alternatives_ = std::move(*advised);
        WALK_TRY(io_.say(screens::assumed_screen(alternatives_)));
        auto line = io_.line();
        if (!line) {
            return std::unexpected(line.error());
        }
        if (unicode_case::lower(*line) != "e") {
            return {};
        }
        // Whatever the edit changed, or left, the advice is computed and shown again.
        WALK_TRY(edit());
    }
}

Step Walk::edit() {
    WALK_TRY(io_.say("Which line? (its name, e.g. tenants) "));
    auto line = io_.line();
    if (!line) {
        return std::unexpected(line.error());
    }
    const std::string typed = unicode_case::lower(*line);
    if (typed.empty()) {
        return {};
    }
    for (const auto& row : edit_lines) {
        if (row.key != typed && !row.label.starts_with(typed)) {
            continue;
        }
        if (row.yes_no) {
            WALK_TRY(io_.say("yes or no? "));
            auto value = yes_no(io_);
            if (!value) {
                return std::unexpected(value.error());
            }
            set_switch(needs_, row.key, *value);
        } else {
            WALK_TRY(io_.say("New number? "));
            auto value = size_number(io_, row.key);
            if (!value) {
                return std::unexpected(value.error());
            }
            set_number(needs_, row.key, *value);
        }
        return {};
    }
    const json& questions = at(at(alternatives_, "overlay"), "questions");
    if (questions.is_array()) {
        for (const auto& question : questions) {
            const std::string key = text_of(at(question, "key"));
            std::string spaced = key;
            std::replace(spaced.begin(), spaced.end(), '_', ' ');
            if (key != typed && !spaced.starts_with(typed)) {
                continue;
            }
            const json& kind = at(question, "kind");
            std::optional<json> answer;
            if (!kind.is_string() || kind == "number") {
                WALK_TRY(io_.say("New number? "));
                auto value = number(io_);
                if (!value) {
                    return std::unexpected(value.error());
                }
                if (*value) {
                    answer = **value;
                }
            } else {
                WALK_TRY(io_.say("New text? "));
                auto value = text_answer(io_);
                if (!value) {
                    return std::unexpected(value.error());
                }
                if (*value) {
                    answer = std::move(**value);
                }
            }
            if (answer) {
                json answers = needs_.overlay_answers.value_or(json::object());
                if (!answers.is_object()) {
                    answers = json::object();
                }
                answers[key] = std::move(*answer);
                needs_.overlay_answers = std::move(answers);
            }
            return {};
        }
    }
    return io_.say(fmt::format("There is no line called {}.\n", text::quoted(typed)));
}

std::expected<std::optional<std::string>, Failure> Walk::alternatives() {
    WALK_TRY(io_.say(screens::alternatives_screen(alternatives_)));
    while (true) {
        auto line = io_.line();
        if (!line) {
            return std::unexpected(line.error());
        }
        const std::string answer = unicode_case::lower(*line);
        if (text::characters(answer) == 1) {
            if (answer == "1" || answer == "2" || answer == "3") {
                return std::optional<std::string>(
                    std::string(1, static_cast<char>('a' + (answer[0] - '1'))));
            }
            if (answer == "d") {
                WALK_TRY(io_.say(plan::render(alternatives_)));
                continue;
            }
            if (answer == "b") {
                return std::optional<std::string>{};
            }
        }
        WALK_TRY(io_.say("Type 1, 2 or 3 to pick, d for every line, b to go back.\n"));
    }
}

std::expected<Walk::Picked, Failure> Walk::plan_and_apply(const std::string& shape) {
    const json choice = services_.choice(alternatives_, shape, install_name_);
    auto planned = services_.plan(choice, alternatives_);
    if (!planned) {
        const error::Error& refusal = planned.error();
        // A file of the store that cannot be read or written, or a setting of the environment,
        // refuses every pick alike: the walk ends with it.
        if (std::holds_alternative<error::Error::Context2>(refusal.value())
            || std::holds_alternative<error::Error::OutsideScope>(refusal.value())) {
            return std::unexpected(refusal.message());
        }
        if (const auto* standing = std::get_if<error::Error::AlreadyApplied>(&refusal.value())) {
            // The same walk again meets the installation its earlier apply began: the saved
            // plan is the one to go on with, never a new plan over it.
            const std::optional<json> saved = services_.saved_plan(standing->install_id);
            const json lenient = saved ? *saved : json{{"install_id", standing->install_id}};
            WALK_TRY(io_.tell(fmt::format(
                "Install {0} already stands: an apply of this same choice began it, and its "
                "plan is kept as it was. Go on with `{1}`, which makes only what is missing, or "
                "remove it with `dizazuzaviru teardown {0}`.\n{2}",
                standing->install_id, apply::resume_command(lenient),
                answers_note(apply::resume_secrets(lenient), "\n"))));
        } else {
            // The readings a refusal of them carries first, as the plan command prints them,
            // then the refusal; a quota's refusal line ends with the command that raises it, so
            // it takes no full stop.
            std::string text;
            for (const auto& line : apply::readings::of_refusal(refusal)) {
                text += line + "\n";
            }
            const bool quota = std::holds_alternative<error::Error::Refused>(refusal.value());
            WALK_TRY(io_.tell(text + refusal.message() + (quota ? "\n" : ".\n")));
        }
        return Picked::refused;
    }
    const json& plan = planned->plan;
    // A plan written as not installable (the estate on Azure) holds the resource list as data
    // and is refused by every apply before any call: it is no plan to apply, and the saved plan
    // stays as the record of it.
    if (const json& installable = at(plan, "installable"); installable == json(false)) {
        const json& why = at(plan, "not_installable");
        WALK_TRY(io_.tell((why.is_string() ? text_of(why) : std::string("NOT YET INSTALLABLE"))
                          + ".\n"));
        return Picked::refused;
    }
    // What the plan read before it was saved, as the plan command prints it before its screen.
    std::string readings;
    if (planned->unread) {
        readings += *planned->unread + "\n";
    }
    for (const auto& line : apply::readings::lines(plan)) {
        readings += line + "\n";
    }
    const std::string install_id = text_of(at(plan, "install_id"));
    const std::string plan_md = services_.plan_md_shown(install_id);
    WALK_TRY(io_.say(readings + screens::plan_screen(plan, plan_md)));
    WALK_TRY(
        io_.say("\nType \"apply\" to build it, or \"quit\" to keep the plan and do nothing.\n"));
    while (true) {
        auto line = io_.line();
        if (!line) {
            return std::unexpected(line.error());
        }
        const std::string answer = unicode_case::lower(*line);
        if (answer == "apply") {
            WALK_TRY(apply(plan, plan_md));
            return Picked::over;
        }
        if (answer == "quit") {
            WALK_TRY(io_.say(fmt::format(
                "Nothing was created. The plan is kept at {}.\nBuild it later with `{}`.\n{}",
                plan_md, apply::resume_command(plan),
                answers_note(apply::resume_secrets(plan), "\n"))));
            return Picked::over;
        }
        WALK_TRY(io_.say("Type \"apply\" or \"quit\".\n"));
    }
}

Step Walk::apply(const json& plan, const std::string& plan_md) {
    auto result = services_.apply(plan, needs_.overlay_answers);
    if (!result) {
        const error::Error& failure = result.error();
        if (std::holds_alternative<error::Error::NoProvider>(failure.value())) {
            return io_.tell(screens::apply_not_installable(failure.message(), plan_md)
                            + answers_note(apply::resume_secrets(plan), "\n"));
        }
        if (const auto secrets = apply::resume_secrets(plan);
            std::holds_alternative<error::Error::Invalid>(failure.value())
            && secret_unanswered(secrets, needs_.overlay_answers)) {
            // Refused before anything was made: the saved plan is built by the apply command,
            // handed the secrets in a file of the operator's own.
            return std::unexpected(
                fmt::format("{}; install {} keeps its plan at {}: build it with `{}`; {}",
                            failure.message(), text_of(at(plan, "install_id")), plan_md,
                            apply::resume_command(plan), answers_note(secrets, "")));
        }
        if (apply::broke_off(failure)) {
            const std::string note = answers_note(apply::resume_secrets(plan), "");
            const std::string tail = note.empty() ? std::string() : "; " + note;
            if (services_.made_nothing(text_of(at(plan, "install_id")))) {
                // Its first call failed: there is nothing to go on with, and the same walk
                // again plans anew.
                if (apply::tape_unmatched(failure)) {
                    return std::unexpected(fmt::format(
                        "{}; nothing was created: the tape holds the calls of another plan, and "
                        "a walk's new plan (its client tokens are new) cannot replay a shipped "
                        "tape; apply it through the live provider (DIZAZUZAVIRU_PROVIDER=live) "
                        "or a tape recorded of this plan, or walk again to plan anew",
                        failure.message()));
                }
                return std::unexpected(
                    fmt::format("{}; nothing was created, so there is nothing to resume: walk "
                                "again to plan anew once the cause is mended, or try this plan "
                                "again with `{}`{}",
                                failure.message(), apply::resume_command(plan), tail));
            }
            // What was made stays recorded: the saved plan's next run goes on where this one
            // stopped, and creates nothing twice.
            return std::unexpected(fmt::format("{}; the apply stopped part-way and nothing was "
                                               "removed: resume it with `{}`{}",
                                               failure.message(), apply::resume_command(plan),
                                               tail));
        }
        return std::unexpected(failure.message());
    }
    WALK_TRY(io_.say(screens::apply_screen(*result)));
    stopped_ = apply::stop_message(*result);
    if (stopped_) {
        WALK_TRY(io_.tell(answers_note(apply::resume_secrets(plan), "\n")));
    }
    const json& rows = at(*result, "resources");
    if (!rows.is_array()) {
        return {};
    }
    for (const auto& row : rows) {
        if (at(row, "status") == "failed") {
            return {};
        }
    }
    return io_.say(screens::done_screen(done_outputs(*result, plan)));
}

// The result with what the walk-through knows of the new installation added under "outputs":
// the release, the database's address, the state file and the planned monthly total. A value
// it does not know stays out, and the done screen then leaves its line out.
json Walk::done_outputs(json result, const json& plan) const {
    if (!result.is_object()) {
        return result;
    }
    json& outputs = result["outputs"];
    if (!outputs.is_object()) {
        outputs = json::object();
    }
    const auto fill = [&](std::string_view key, std::string value) {
        if (!value.empty() && !outputs.contains(key)) {
            outputs[std::string(key)] = std::move(value);
        }
    };
    fill("zizizoz_version", text_of(at(at(plan, "zizizoz"), "version")));
    // A box's database answers where its readiness step found it: the address the engine
    // read, on the port that step waited for. An estate is reached through its pooled address,
    // which the result does not carry.
    const std::string address = text_of(at(outputs, "ipv4"));
    const json& alternative = at(plan, "alternative");
    const std::string shape = text_of(at(alternative, "shape"));
    const json& resources = at(plan, "resources");
    if (!address.empty() && (shape == "a" || shape == "b") && resources.is_array()) {
        for (const auto& resource : resources) {
            if (at(resource, "kind") != "box-ready" && at(resource, "kind") != "vm-ready") {
                continue;
            }
            const json& port = at(at(resource, "parameters"), "port");
            if (port.is_number_integer() && port.get<std::int64_t>() > 0
                && port.get<std::int64_t>() <= 65535) {
                fill("connect", fmt::format("postgresql://cloud_admin@{}:{}/postgres", address,
                                            port.get<std::int64_t>()));
            }
            break;
        }
    }
    const std::string install_id = text_of(at(result, "install_id"));
    if (!install_id.empty()) {
        fill("state", services_.state_shown(install_id));
    }
    // A partial total leaves out prices it could not find: it is no monthly cost.
    if (at(alternative, "monthly_cents").is_number_integer()
        && !flag_of(at(alternative, "partial"))) {
        fill("monthly_cost", units::dollars(cents_of(at(alternative, "monthly_cents"))));
    }
    return result;
}

#undef WALK_TRY

} // namespace

std::expected<Ended, Failure> run(Io& io, const Services& services, std::string_view install_name) {
    Walk walk(io, services, install_name);
    return walk.run();
}

} // namespace dizazuzaviru::tui
