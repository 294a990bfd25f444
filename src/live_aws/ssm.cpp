// Running a step's scripts on a machine after install: the overlay block's read-back from the
// console, or one Run Command over SSM. Nothing here logs or prints; no secret value is sent (the
// wrapper reads secrets from root-only files on the machine) and none is part of any message.

#include "aws/aws_xml.hpp"
#include "base/base64.hpp"
#include "base/json_text.hpp"
#include "base/text.hpp"
#include "live_aws/failures.hpp"
#include "live_aws/live_aws.hpp"
#include "provider/poll.hpp"
#include "resources/markers.hpp"
#include "resources/post_install.hpp"
#include "resources/secrets.hpp"

#include <chrono>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace dizazuzaviru::apply::live_aws {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t console_default_timeout = 900;
constexpr std::int64_t ssm_default_timeout = 600;
constexpr std::int64_t longest_timeout = 172800;
constexpr std::int64_t registration_bound = 600;
constexpr std::int64_t invocation_grace = 180;
constexpr std::string_view overlay_log_path = "/var/log/dizazuzaviru/overlay-user-data.log";
constexpr std::string_view overlay_exit_path = "/var/lib/dizazuzaviru/overlay-user-data.exit";
constexpr std::string_view post_install_logs = "/var/log/dizazuzaviru/post-install";

// The run's time limit: a non-negative JSON integer (never a float, so neither a fraction nor an
// exponent), 0 taken as 1 and anything above two days as two days; the default otherwise.
std::int64_t timeout_of(const nlohmann::json& request, std::int64_t fallback) {
    if (!request.is_object()) {
        return fallback;
    }
    const auto it = request.find("timeout_seconds");
    if (it == request.end()) {
        return fallback;
    }
    if (it->is_number_unsigned()) {
        const auto value = it->get<std::uint64_t>();
        if (value == 0) {
            return 1;
        }
        return value > static_cast<std::uint64_t>(longest_timeout)
                   ? longest_timeout
                   : static_cast<std::int64_t>(value);
    }
    if (it->is_number_integer()) {
        const auto value = it->get<std::int64_t>();
        if (value < 0) {
            return fallback;
        }
        return std::max<std::int64_t>(1, std::min(value, longest_timeout));
    }
    return fallback;
}

// The first `limit` characters (code points, not bytes) of a UTF-8 text.
std::string first_characters(std::string_view text, std::size_t limit) {
    std::size_t count = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        const auto c = static_cast<unsigned char>(text[at]);
        if ((c & 0xC0) != 0x80) {
            if (count == limit) {
                break;
            }
            ++count;
        }
        ++at;
    }
    return std::string(text.substr(0, at));
}

// The wrapper's lines, one per element of "commands": split at line feeds, a carriage return
// before a line feed dropped, and no empty element after the final line feed.
std::vector<std::string> script_lines(std::string_view script) {
    std::vector<std::string> out;
    while (!script.empty()) {
        const auto end = script.find('\n');
        auto line = script.substr(0, end);
        if (end != std::string_view::npos && line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        out.emplace_back(line);
        script = end == std::string_view::npos ? std::string_view{} : script.substr(end + 1);
    }
    return out;
}

// The step id with every leading "post-install-" removed: the name of its log on the machine.
std::string log_name(std::string_view step_id) {
    while (step_id.starts_with("post-install-")) {
        step_id.remove_prefix(std::string_view("post-install-").size());
    }
    return std::string(step_id);
}

} // namespace

Result<provider::PostInstallOutcome> LiveAws::run_after_install(const resources::Step& step,
                                                                const nlohmann::json& request) {
    const auto instance = json_text::text_or(request, "instance");
    if (instance.empty()) {
        return std::unexpected(provider::call_error(
            "run-after-install", step.kind, fmt::format("{}: no instance id to run on", step.id)));
    }
    const bool console = request.is_object() && request.contains("channel")
                         && request["channel"].is_string() && request["channel"] == "console";
    if (console) {
        return read_console_marker(step, instance, timeout_of(request, console_default_timeout));
    }
    return run_over_ssm(step, instance, request, timeout_of(request, ssm_default_timeout));
}

Result<provider::PostInstallOutcome> LiveAws::read_console_marker(const resources::Step& step,
                                                                  const std::string& instance,
                                                                  std::int64_t timeout) {
    std::size_t read_bytes = 0;
    const auto marked = [&]() -> provider::Reading<provider::PostInstallOutcome> {
        auto doc = query_call(clients_.ec2, "GetConsoleOutput",
                              {{"InstanceId", instance}, {"Latest", "true"}});
        if (!doc) {
            return std::unexpected(call_err(step.kind, "GetConsoleOutput")(doc.error()));
        }
        std::string output;
        const auto encoded = aws_xml::text(doc->document_element(), "output");
        if (auto decoded = base64::decode(encoded); decoded) {
            output = text::lossy_utf8(*decoded);
        }
        if (auto marker = resources::parse_overlay_user_data_marker(output)) {
            std::string out;
            if (!marker->last_lines.empty()) {
                out = fmt::format("{}{}\n", resources::overlay_log_marker,
                                  marker->last_lines.front());
                out = overlay_log_lines(std::vector<std::string>(marker->last_lines.begin() + 1,
                                                                 marker->last_lines.end()),
                                        std::move(out));
            }
            out += fmt::format("{} exit={} finished_at={} log={}\n", resources::overlay_marker,
                               marker->exit, marker->finished_at, marker->log);
            return provider::PostInstallOutcome{.exit = marker->exit,
                                                .stdout_text =
                                                    resources::redact_secrets(out, secrets_),
                                                .stderr_text = {},
                                                .channel_id = "console:" + instance};
        }
        read_bytes = output.size();
        return provider::not_yet;
    };
    const provider::Pace pace{
        .interval = 15s,
        .deadline = provider::deadline_after(clock_.now(), static_cast<std::uint64_t>(timeout))};
    return provider::poll<provider::PostInstallOutcome>(clock_, pace, marked, [&] {
        return provider::call_error(
            "run-after-install", step.kind,
            fmt::format("{}: the console output of {} carried no `{} exit=` line within {} s "
                        "({} bytes read; the first boot has not finished the overlay's "
                        "user_data_append, or the instance's console does not carry "
                        "cloud-init's output); the VM's log is {}, its record {}",
                        step.id, instance, resources::overlay_marker, timeout, read_bytes,
                        overlay_log_path, overlay_exit_path));
    });
}

Result<provider::PostInstallOutcome> LiveAws::run_over_ssm(const resources::Step& step,
                                                           const std::string& instance,
                                                           const nlohmann::json& request,
                                                           std::int64_t timeout) {
    const auto kind = step.kind;
    const nlohmann::json filter = {
        {"Filters", nlohmann::json::array({{{"Key", "InstanceIds"},
                                            {"Values", nlohmann::json::array({instance})}}})}};
    const provider::Pace registering{
        .interval = 10s,
        .deadline =
            provider::deadline_after(clock_.now(), static_cast<std::uint64_t>(registration_bound))};
    auto registered = provider::poll<void>(
        clock_, registering,
        [&]() -> provider::Reading<void> {
            auto info = json_call(clients_.ssm, "DescribeInstanceInformation", filter);
            if (!info) {
                return std::unexpected(call_err(kind, "DescribeInstanceInformation")(info.error()));
            }
            if (const auto list = info->find("InstanceInformationList");
                list != info->end() && list->is_array()) {
                for (const auto& entry : *list) {
                    if (json_text::text_or(entry, "InstanceId") == instance
                        && json_text::text_or(entry, "PingStatus") == "Online") {
                        return Result<void>{};
                    }
                }
            }
            return provider::not_yet;
        },
        [&] {
            return provider::call_error(
                "run-after-install", kind,
                fmt::format("{}: instance {} did not register with SSM within {} s (the agent "
                            "registers through the VM's instance profile; design §4.1's "
                            "command-channel row names its actions — a (b) install planned by an "
                            "DizazUZAviru before O1 (2026-10-28) with no post-install step "
                            "carries NONE on its role, so no day-2 verb can reach it until the "
                            "actions are added to the role by hand; `snap list "
                            "amazon-ssm-agent` on the VM says whether the agent is there)",
                            step.id, instance, registration_bound));
        });
    if (!registered) {
        return std::unexpected(std::move(registered.error()));
    }

    const auto commands = script_lines(resources::render_post_install_wrapper(request));
    const auto comment = first_characters(
        fmt::format("dizazuzaviru {} {}", json_text::text_or(request, "install_id"), step.id), 100);
    const nlohmann::json send = {
        {"InstanceIds", nlohmann::json::array({instance})},
        {"DocumentName", "AWS-RunShellScript"},
        {"Comment", comment},
        {"TimeoutSeconds", 600},
        {"Parameters",
         {{"commands", commands},
          {"executionTimeout", nlohmann::json::array({std::to_string(timeout)})}}}};
    auto sent = json_call(clients_.ssm, "SendCommand", send);
    if (!sent) {
        return std::unexpected(call_err(kind, "SendCommand")(sent.error()));
    }
    std::string command_id;
    if (const auto command = sent->find("Command");
        command != sent->end() && command->is_object()) {
        command_id = json_text::text_or(*command, "CommandId");
    }
    if (command_id.empty()) {
        return std::unexpected(unavailable("SendCommand returned no command id"));
    }
    // A command just sent has nothing to show: the first reading comes one pause after it. A
    // reading at the deadline itself is not the last; the one after it is.
    const provider::Pace pace{.interval = 5s,
                              .first = provider::FirstReading::after_pause,
                              .deadline = clock_.now()
                                          + std::chrono::seconds(timeout + invocation_grace)
                                          + clock::TimePoint::duration{1}};
    const nlohmann::json poll = {{"CommandId", command_id}, {"InstanceId", instance}};
    // What the last reading saw, for the failure once the deadline is past: no invocation yet
    // (`unseen`), or the status it was in.
    bool unseen = false;
    std::string status;
    const auto finished = [&]() -> provider::Reading<provider::PostInstallOutcome> {
        auto reply = json_call(clients_.ssm, "GetCommandInvocation", poll);
        if (!reply) {
            if (!said(reply.error(), "InvocationDoesNotExist")) {
                return std::unexpected(call_err(kind, "GetCommandInvocation")(reply.error()));
            }
            unseen = true;
            return provider::not_yet;
        }
        unseen = false;
        status = json_text::text_or(*reply, "Status");
        if (status == "Success" || status == "Failed") {
            std::int64_t exit = 0;
            if (const auto code = reply->find("ResponseCode");
                code != reply->end() && code->is_number_integer()) {
                exit = code->get<std::int64_t>();
            }
            // A script may print a secret it was handed; the outcome goes on to tapes, logs and
            // the state, so no value of the run's secrets leaves here.
            return provider::PostInstallOutcome{
                .exit = exit,
                .stdout_text = resources::redact_secrets(
                    json_text::text_or(*reply, "StandardOutputContent"), secrets_),
                .stderr_text = resources::redact_secrets(
                    json_text::text_or(*reply, "StandardErrorContent"), secrets_),
                .channel_id = "ssm:" + command_id};
        }
        if (status == "Cancelled" || status == "Cancelling") {
            return std::unexpected(provider::call_error(
                "run-after-install", kind,
                fmt::format("{}: SSM command {} was cancelled", step.id, command_id)));
        }
        if (status == "TimedOut") {
            auto details = json_text::text_or(*reply, "StatusDetails");
            return std::unexpected(provider::call_error(
                "run-after-install", kind,
                fmt::format(
                    "{}: timed out after {} s (SSM command {} {}; the VM's log is {}/{}.log)",
                    step.id, timeout, command_id, details.empty() ? "TimedOut" : details,
                    post_install_logs, log_name(step.id))));
        }
        return provider::not_yet;
    };
    return provider::poll<provider::PostInstallOutcome>(clock_, pace, finished, [&] {
        if (unseen) {
            return provider::call_error("GetCommandInvocation", kind,
                                        fmt::format("{}: command {} never reached instance {}",
                                                    step.id, command_id, instance));
        }
        return provider::call_error("run-after-install", kind,
                                    fmt::format("{}: SSM command {} still {} after {} s", step.id,
                                                command_id, status.empty() ? "unknown" : status,
                                                timeout + invocation_grace));
    });
}

} // namespace dizazuzaviru::apply::live_aws
