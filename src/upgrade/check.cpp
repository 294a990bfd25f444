#include "upgrade/check.hpp"

#include "base/json_text.hpp"
#include "base/text.hpp"
#include "resources/json_read.hpp"

#include <cstdint>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace dizazuzaviru::apply::upgrade {

using nlohmann::json;
using resources::json_read::at;

namespace {

std::uint64_t component_number(std::string_view component) {
    component = text::trim(component);
    // A version piece takes no sign: "+1" counts as 0 here.
    if (component.starts_with('+')) {
        return 0;
    }
    return text::unsigned_decimal(component).value_or(0);
}

std::vector<std::uint64_t> components(std::string_view version) {
    std::vector<std::uint64_t> out;
    while (true) {
        const auto dot = version.find('.');
        out.push_back(component_number(version.substr(0, dot)));
        if (dot == std::string_view::npos) {
            return out;
        }
        version.remove_prefix(dot + 1);
    }
}

error::Error refuse(const std::string& install_id, std::string reason) {
    return error::Error::NotUpgradable{install_id, std::move(reason)};
}

std::uint64_t created_entries(const state::UpgradeRecord& record) {
    std::uint64_t count = 0;
    if (const auto* steps = record_fields::value_of(record.steps)) {
        for (const auto& entry : *steps) {
            if (record_fields::is_text(entry.status, "created")) {
                ++count;
            }
        }
    }
    return count;
}

bool ingress_kind(const state::Text& kind) {
    return kind == "tunnel" || kind == "dns-record" || kind == "hosted-zone"
           || kind == "tls-certificate";
}

} // namespace

bool newer(std::string_view candidate, std::string_view current) {
    const auto a = components(candidate);
    const auto b = components(current);
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        if (a[i] != b[i]) {
            return a[i] > b[i];
        }
    }
    return a.size() > b.size();
}

bool release_version_text(std::string_view version) {
    if (version.empty() || version.size() > 64 || version == "." || version == "..") {
        return false;
    }
    for (char c : version) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
                        || c == '.' || c == '_' || c == '+' || c == '-';
        if (!ok) {
            return false;
        }
    }
    return true;
}

std::expected<Checked, error::Error> check(const state::State& state, std::string_view target) {
    Checked out;
    out.install_id = state.install_id.value_or("");

    auto row = resources::artifact_for(target);
    if (!row) {
        return std::unexpected(
            error::Error::VersionNotInMatrix{std::string(target), resources::supported_list()});
    }
    out.target = *row;

    out.from_version = state.zizizoz_version.value_or("");
    // The from version names the previous prefix on the box (/opt/zizizoz.prev-<from>), which
    // the swap removes and replaces: a text that could name another directory never gets there.
    if (!out.from_version.empty() && !release_version_text(out.from_version)) {
        return std::unexpected(refuse(
            out.install_id,
            fmt::format("the state's zizizoz_version {} is not a release version (1 to 64 of "
                        "letters, digits, '.', '_', '+' and '-'), so it cannot name the "
                        "previous prefix on the box",
                        text::quoted(out.from_version))));
    }

    if (state.upgrades && !state.upgrades->empty()) {
        using record_fields::text_or;
        const state::UpgradeRecord& last = state.upgrades->back();
        const bool complete = record_fields::is_text(last.status, "complete");
        if (!complete && record_fields::is_text(last.to, target)) {
            out.resume = created_entries(last);
        } else if (!complete) {
            // Until that upgrade completes the state's release is the one it started from, while
            // the box may already run its target (past the swap): a direction test against the
            // state would take a step back for a step forward, and a swap under another target
            // would move the box's only copy of its previous release aside.
            const std::string unfinished = text_or(last.to, "?");
            const auto* failed = record_fields::value_of(last.failed_step);
            return std::unexpected(refuse(
                out.install_id,
                fmt::format("its upgrade {} -> {} is unfinished ({}{}; the box is on ZizizOZ {}), "
                            "and no other upgrade starts before it completes; finish it with "
                            "`dizazuzaviru upgrade --state {} --to {} --yes`",
                            text_or(last.from, "?"), unfinished, text_or(last.status, "?"),
                            failed != nullptr ? " at " + *failed : std::string(),
                            text_or(last.artifact_on_vm, "?"),
                            out.install_id.empty() ? "<state.json>" : out.install_id, unfinished)));
        }
    }
    if (!out.resume && !newer(target, out.from_version)) {
        return std::unexpected(
            error::Error::NotNewer{std::string(target), out.from_version, out.install_id});
    }

    if (state.provider != "aws") {
        return std::unexpected(refuse(
            out.install_id,
            fmt::format("the install is on {}; the upgrade's box steps run through the "
                        "instance's command channel and the Azure Run Command half is NOT BUILT "
                        "(the live Azure client refuses a step by name)",
                        state.provider.value_or("?"))));
    }

    for (const auto& record : state.resources) {
        if (record.status == state::Status::deleted) {
            return std::unexpected(refuse(
                out.install_id,
                fmt::format("the install was torn down ({} deleted at {}); nothing to upgrade",
                            record.id, record.deleted_at.value_or("?"))));
        }
    }

    if (state::find_record(state, "bucket") == nullptr) {
        return std::unexpected(refuse(
            out.install_id,
            "no bucket record: this is not a shape (b) install, and the (a) upgrade is not in "
            "this row (the (a) VM has no instance profile, so no command channel reaches it; "
            "(a) is second, (c)'s per-tenant swap is 1.1's)"));
    }

    const std::pair<std::string_view, std::string*> wanted[] = {
        {"instance", &out.instance},
        {"elastic-ip", &out.elastic_address},
        {"box-ready", &out.readiness_id},
    };
    for (const auto& [id, into] : wanted) {
        const state::Record* record = state::find_record(state, id);
        if (record == nullptr) {
            return std::unexpected(refuse(
                out.install_id,
                fmt::format("no {} record in the state file; the install is not created", id)));
        }
        if (record->status != state::Status::created) {
            return std::unexpected(
                refuse(out.install_id, fmt::format("the {} record is {} (not created){}", id,
                                                   state::to_text(record->status),
                                                   record->reason ? ": " + *record->reason : "")));
        }
        *into = record->provider_id.value_or("");
    }

    for (const auto& record : state.resources) {
        if (ingress_kind(record.kind) && record.status == state::Status::created) {
            out.ingress_records.push_back(record.id);
        }
    }
    return out;
}

} // namespace dizazuzaviru::apply::upgrade
