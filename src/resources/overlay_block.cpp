/*
 * Carries an overlay's own first-boot text into the plan's single VM and plans the step that reads
 * its outcome back. Planning substitutes the install placeholders, assembles the user data with
 * the shell block appended and checks its size. After that it stores the text in the VM step's
 * params and describes the read-back step, which depends on the ready step and the VM step. The
 * same append function serves for measuring here and for assembling the final user data, so both
 * must keep producing the same bytes.
 */
#include "resources/overlay_block.hpp"

#include "base/digest.hpp"
#include "base/embedded.hpp"
#include "base/text.hpp"
#include "resources/references.hpp"
#include "resources/secrets.hpp"
#include "resources/user_data.hpp"
#include "resources/user_data_template.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace dizazuzaviru::apply::resources {
namespace {

bool blank(std::string_view text) {
    return text::trim(text).empty();
}

// Replaces from left to right and continues behind the inserted text, so a replacement that itself
// contains the searched text is not expanded again and the loop ends. The searched text must not
// be empty.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
    std::size_t at = 0;
    while ((at = text.find(from, at)) != std::string::npos) {
        text.replace(at, from.size(), to);
        at += to.size();
    }
    return text;
}

} // namespace

std::string_view overlay_read_back_script() {
    return embedded::find("userdata/overlay-read-back.sh").value_or("");
}

std::string render_overlay_user_data_block(std::string_view text) {
    // The closing delimiter of the here-document must stand on a line of its own, hence the added
    // line break. The delimiter is quoted in the block, so the shell expands nothing in the text
    // while writing it, and fmt does not parse braces inside an argument. The exit record is
    // written to a temporary name and then renamed, so a reader does not meet a half-written one.
    std::string body(text);
    if (body.empty() || body.back() != '\n') {
        body += '\n';
    }
    // The text's status is captured with "|| rc=$?", so neither a "set -e" of the user data
    // nor a failing text stops the first boot before the outcome is recorded and printed.
    return fmt::format(
        "{start} (overlay/v1), run AFTER the engine's own block (plan row P5b-2)\n"
        "install -d -m 0755 /opt/dizazuzaviru /var/log/dizazuzaviru /var/lib/dizazuzaviru\n"
        "(umask 077 && cat >{script} <<'{eof}'\n"
        "{body}{eof}\n"
        ")\n"
        "chmod 0700 {script}\n"
        "L={log}\n"
        "(umask 077 && echo \"=== dizazuzaviru overlay-user-data start $(date -u +%FT%TZ) ===\" "
        ">>\"$L\")\n"
        "rc=0; bash -e {script} >>\"$L\" 2>&1 || rc=$?\n"
        "F=$(date -u +%FT%TZ)\n"
        "echo \"=== dizazuzaviru overlay-user-data exit $rc $F ===\" >>\"$L\"\n"
        "printf 'exit=%s\\nfinished_at=%s\\n' \"$rc\" \"$F\" >{exit}.tmp && mv -f {exit}.tmp "
        "{exit}\n"
        "tail -n 20 \"$L\" | sed 's/^/DIZAZUZAVIRU-OVERLAY-USER-DATA-LOG: /'\n"
        "echo \"DIZAZUZAVIRU-OVERLAY-USER-DATA exit=$rc finished_at=$F log=$L\"\n",
        fmt::arg("start", overlay_block_start), fmt::arg("script", overlay_script_path),
        fmt::arg("eof", overlay_delimiter), fmt::arg("body", body),
        fmt::arg("log", overlay_log_path), fmt::arg("exit", overlay_exit_path));
}

std::optional<std::string> user_data_with_overlay_append(std::optional<std::string> user_data,
                                                         std::optional<std::string_view> append) {
    if (!append || blank(*append)) {
        return user_data;
    }
    // With no engine user data the block still needs a script to stand in, so the default header
    // from no_user_data comes first. The line break check keeps the block from joining the
    // script's last line.
    std::string text = user_data ? *std::move(user_data) : std::string(no_user_data);
    if (text.empty() || text.back() != '\n') {
        text += '\n';
    }
    text += render_overlay_user_data_block(*append);
    return text;
}

std::expected<OverlayUserDataStep, error::Error>
overlay_user_data_step(bool azure, std::string_view install_id, std::string_view install_name,
                       const nlohmann::json& overlay, std::vector<Step>& steps) {
    const auto append = string_var(overlay, "user_data_append");
    if (blank(append)) {
        return OverlayUserDataStep{OverlayUserDataStep::NotWanted{}};
    }
    const auto name = string_var(overlay, "name");

    Step* vm = nullptr;
    std::size_t machines = 0;
    const Step* ready = nullptr;
    // The loop keeps the last machine it meets but the first ready step. The count below then
    // admits exactly one machine, so vm is set and unambiguous from there on.
    for (auto& s : steps) {
        if (s.kind == Kind::instance || s.kind == Kind::virtual_machine) {
            vm = &s;
            ++machines;
        }
        if (ready == nullptr && (s.kind == Kind::box_ready || s.kind == Kind::vm_ready)) {
            ready = &s;
        }
    }
    if (ready == nullptr || machines != 1) {
        return OverlayUserDataStep{OverlayUserDataStep::NotBuildable{fmt::format(
            "overlay {}: user_data_append needs the one VM of shape (a) or (b) and its box-ready "
            "step; this plan has none (shape (c)'s estate has several instances and no single "
            "first boot); nothing is appended",
            name)}};
    }

    const auto text =
        replaced(replaced(append, "${install.id}", install_id), "${install.name}", install_name);

    // Measured as the create will assemble it, without the secrets that only the run brings.
    const auto whole = user_data_with_overlay_append(engine_user_data(vm->params, azure), text);
    if (auto refused = check_user_data_size("plan", azure, whole.value_or(""))) {
        return std::unexpected(
            error::Error::Invalid{"overlay/v1", {fmt::format("{}; nothing is planned", *refused)}});
    }
    // Written only after the size check has passed, so a refused or unbuildable append leaves the
    // plan's steps as they were.
    vm->params["user_data_append"] = text;

    const auto script = overlay_read_back_script();
    const auto digest = digest::sha256_hex(text);
    // The digest is taken after substitution, so the idempotency key changes with the text that
    // really runs, including the install's id and name. The 900 s timeout leaves 60 s beyond the
    // 840 s for which the read-back script may wait.
    nlohmann::json params = {
        {"answers", nlohmann::json::object()},
        {"args", nlohmann::json::array()},
        {"bytes", text.size()},
        {"channel", azure ? "run-command" : "console"},
        {"idempotency_key", "overlay-user-data-" + digest.substr(0, 12)},
        {"install_id", install_id},
        {"instance", references::to(vm->id)},
        {"lines", line_count(text)},
        {"overlay", name + "/user_data_append"},
        {"overlay_name", name},
        {"script", script},
        {"script_sha256", digest::sha256_hex(script)},
        {"secret_args", nlohmann::json::array()},
        {"sha256", digest},
        {"substitutes", {"install.id", "install.name"}},
        {"timeout_seconds", 900},
        {"vm_log", overlay_log_path},
    };
    if (azure) {
        params["resource_group"] = references::to("resource-group");
    }
    return OverlayUserDataStep{OverlayUserDataStep::ReadBack{step(
        overlay_read_back_id, Kind::overlay_user_data, std::move(params), {ready->id, vm->id})}};
}

} // namespace dizazuzaviru::apply::resources
