// A post-install step run on the machine through a VM Run Command: one PUT, readings until it
// ends or its time is up, and the command removed again.

#include "base/json_text.hpp"
#include "live_azure/live_azure.hpp"
#include "provider/poll.hpp"
#include "resources/post_install.hpp"
#include "resources/secrets.hpp"

#include <fmt/format.h>
#include <limits>
#include <nlohmann/json.hpp>

namespace dizazuzaviru::apply::live_azure {
namespace {

using nlohmann::json;
using resources::Kind;

// Pause between two readings of the command, and also the wait between the PUT and the first
// reading.
constexpr auto command_reading_pause = std::chrono::seconds{5};
// Added to the script's own time limit before polling gives up, so that a "TimedOut" state has
// time to show up. With the default of 600 s, polling stops after 780 s.
constexpr std::int64_t grace_seconds = 180;
constexpr std::string_view log_dir = "/var/log/dizazuzaviru/post-install";

// The step id without its leading "post-install-" prefixes, however many.
std::string bare_step(std::string_view id) {
    constexpr std::string_view prefix = "post-install-";
    while (id.starts_with(prefix)) {
        id.remove_prefix(prefix.size());
    }
    return std::string(id);
}

// A missing, fractional or negative value gives the default of 600 s, and a larger one is cut to a
// day: 100000 becomes 86400.
std::int64_t timeout_of(const json& params) {
    const auto it = params.is_object() ? params.find("timeout_seconds") : params.end();
    if (!params.is_object() || it == params.end() || !it->is_number_integer()) {
        return 600;
    }
    // The parser keeps non-negative integers as unsigned. The cap comes before the cast, so a
    // value above the int64 range cannot turn negative.
    if (it->is_number_unsigned()) {
        return static_cast<std::int64_t>(std::min<std::uint64_t>(it->get<std::uint64_t>(), 86400));
    }
    const auto value = it->get<std::int64_t>();
    if (value < 0) {
        return 600;
    }
    return std::clamp<std::int64_t>(value, 1, 86400);
}

// Gives -1 when the view has no usable exit code: none there, not an integer, or too large for
// int64. A caller cannot tell this from a script that really reported -1.
std::int64_t exit_at(const json& view) {
    const auto it = view.find("exitCode");
    if (it == view.end() || !it->is_number_integer()) {
        return -1;
    }
    if (it->is_number_unsigned()) {
        const auto value = it->get<std::uint64_t>();
        return value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                   ? -1
                   : static_cast<std::int64_t>(value);
    }
    return it->get<std::int64_t>();
}

} // namespace

// A script that ran and failed is a value here, with its exit code and output. Errors are kept for
// the cases without an outcome: bad input, a failed call, a timeout or a cancellation.
Result<provider::PostInstallOutcome> LiveAzure::run_after_install(const resources::Step& step,
                                                                  const json& request) {
    const auto fail = [&](std::string op, std::string message) {
        return std::unexpected(call_err(std::move(op), step.kind, std::move(message)));
    };
    const auto instance = request.is_object() ? request.find("instance") : request.end();
    // The order of these tests matters: the iterator may be read only once it is known not to be
    // the end.
    if (!request.is_object() || instance == request.end() || !instance->is_string()
        || instance->get<std::string>().empty()) {
        return fail("run-after-install", fmt::format("{}: no VM id to run on", step.id));
    }
    const std::string machine = instance->get<std::string>();
    const auto timeout = timeout_of(request);
    const std::string bare = bare_step(step.id);
    // The name comes from the step id alone, so the same step addresses the same command on each
    // run. "post-install-mount" becomes "dizazuzaviru-mount". The cut at 80 leaves room for 67
    // characters of the bare step.
    const std::string name = ("dizazuzaviru-" + bare).substr(0, 80);
    const std::string path = fmt::format("{}/runCommands/{}", machine, name);

    // The VM is read first because the command's body must carry the machine's own location.
    auto read = get(Kind::virtual_machine, machine);
    if (!read) {
        return std::unexpected(std::move(read.error()));
    }
    if (!*read || !(*read)->is_object() || !(*read)->contains("location")
        || !(**read)["location"].is_string()) {
        return fail("run-after-install",
                    fmt::format("{}: VM {} is gone or has no location", step.id, machine));
    }
    // With asyncExecution false, provisioning covers the script's whole run and not just its
    // start. With treatFailureAsDeploymentFailure false, a failing script does not fail the
    // provisioning, and its result is taken from the instance view below.
    const json body = {{"location", (**read)["location"]},
                       {"properties",
                        {{"asyncExecution", false},
                         {"source", {{"script", resources::render_post_install_wrapper(request)}}},
                         {"timeoutInSeconds", timeout},
                         {"treatFailureAsDeploymentFailure", false}}}};
    // A second PUT would start the script a second time: a lost reply is this step's failure.
    auto sent = arm("PUT", path, body, {}, net::Repeat::once);
    if (!sent) {
        return std::unexpected(std::move(sent.error()));
    }
    if (sent->status < 200 || sent->status > 299) {
        return fail("runCommands PUT", arm_error(sent->body));
    }
    // The command has nothing to show at once: the first reading comes one pause after the PUT.
    const provider::Pace pace{.interval = command_reading_pause,
                              .first = provider::FirstReading::after_pause,
                              .deadline =
                                  clock_.now() + std::chrono::seconds{timeout + grace_seconds}};
    // A reading that fails leaves the command where it is: what it is doing is unknown.
    bool unread = false;
    // Lives outside the reading so that the message built at the deadline can name the last state
    // seen.
    std::string state;
    const auto ended = [&]() -> provider::Reading<provider::PostInstallOutcome> {
        // The instance view, which holds the state, exit code and output, is left out of a plain
        // GET and must be asked for with $expand.
        auto reading = arm("GET", path + "?$expand=instanceView");
        if (!reading) {
            unread = true;
            return std::unexpected(std::move(reading.error()));
        }
        // Any status but 200 counts as unread, 404 included, so the DELETE below is skipped for it
        // too.
        if (reading->status != 200) {
            unread = true;
            return fail("runCommands GET", arm_error(reading->body));
        }
        // An empty object stands in while the reply has no instance view yet, so the lookups below
        // need no checks of their own.
        json view = json::object();
        if (reading->body.is_object() && reading->body.contains("properties")
            && reading->body["properties"].is_object()
            && reading->body["properties"].contains("instanceView")
            && reading->body["properties"]["instanceView"].is_object()) {
            view = reading->body["properties"]["instanceView"];
        }
        state = json_text::text_or(view, "executionState");
        // "Failed" means that the script ended badly, not that the call did, so it gives an
        // outcome just as "Succeeded" does.
        if (state == "Succeeded" || state == "Failed") {
            // A script may print a secret it was handed; the outcome goes on to logs, tapes
            // and the state.
            return provider::PostInstallOutcome{
                .exit = exit_at(view),
                .stdout_text =
                    resources::redact_secrets(json_text::text_or(view, "output"), secrets_),
                .stderr_text =
                    resources::redact_secrets(json_text::text_or(view, "error"), secrets_),
                .channel_id = "run-command:" + name,
            };
        }
        // The message uses two names: the command's, which may be cut to 80 characters, and the
        // uncut bare step for the log.
        if (state == "TimedOut") {
            return fail("run-after-install",
                        fmt::format("{}: timed out after {} s (Run Command {}; the VM's log is "
                                    "{}/{}.log)",
                                    step.id, timeout, name, log_dir, bare));
        }
        if (state == "Canceled") {
            return fail("run-after-install",
                        fmt::format("{}: Run Command {} was canceled", step.id, name));
        }
        // Any other state, such as "Pending" or "Running", asks for another reading.
        return provider::not_yet;
    };
    // The last argument builds the error for a deadline that passes without an end. For a 600 s
    // step it reports 780 s.
    auto result = provider::poll<provider::PostInstallOutcome>(clock_, pace, ended, [&] {
        return call_err("run-after-install", step.kind,
                        fmt::format("{}: Run Command {} still \"{}\" after {} s", step.id, name,
                                    state, timeout + grace_seconds));
    });
    // A timed-out, canceled or still running command goes on to the removal.
    if (unread) {
        return result;
    }
    // Best effort: a command left behind only costs a name on the machine.
    std::ignore = arm("DELETE", path);
    return result;
}

} // namespace dizazuzaviru::apply::live_azure
