#pragma once

#include "provider/provider.hpp"
#include "provider/quota.hpp"
#include "resources/kinds.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dizazuzaviru::apply::recorded {

using Path = std::filesystem::path;

// The schema tag every tape carries and the only one this program replays.
inline constexpr std::string_view tape_schema = "k4-tape/v1";

// The most this program reads of one tape file (8 MiB, the limit of every other document).
// The largest tape a real run records, an apply and teardown of a shape (c) estate with the
// example overlay, is some 180 KiB (the shipped tapes 35 to 56 KiB), so a tape continued over
// dozens of such runs still fits; and a hostile file of that size stays well under 256 MiB once
// parsed.
inline constexpr std::uint64_t max_tape_bytes = std::uint64_t{8} << 20;

// One provider call on a tape: its call name ("create", "probe-by-id", ...), the kind it was
// about (none for "list-by-tag" and "quota"), its key (client token, provider id, ...), its
// parameters (null for calls that have none) and its reply: on success an object with the one
// member the call's table row names, on failure {"error": text}.
struct Call {
    std::string call;
    std::optional<resources::Kind> kind;
    std::string key;
    nlohmann::json params;
    nlohmann::json reply;

    bool operator==(const Call&) const = default;
};

// The k4-tape/v1 document: every provider call one or more command runs made against one
// installation, in order, each with its reply.
struct Tape {
    std::string schema = std::string(tape_schema);
    // "aws" or "azure": the cloud of the provider that answered. Taken as it stands on reading;
    // only "azure" counts as Azure.
    std::string cloud = "aws";
    // The tape file's name without directory and last extension.
    std::string scenario;
    // What answered the calls and when ("live 2026-01-02T03:04:05Z", ...).
    std::string recorded_from;
    // The plan/v1 document of the run that wrote the tape; null when the command had none.
    nlohmann::json plan;
    // The plan's "token_seed" when that is a text.
    std::optional<std::string> token_seed;
    std::vector<Call> calls;

    // Reads and checks a tape file through the program's document reader (a regular file of at
    // most `max_tape_bytes`). Failures: "<path>: <system error or the reader's refusal>",
    // "<path>: not a tape: <what is wrong>" (a missing member is "missing field `name`", a
    // repeated one "duplicate field `name`"), "<path>: schema "<tag>", this DizazUZAviru replays
    // k4-tape/v1".
    static std::expected<Tape, std::string> load(const Path& path);

    // Writes the tape: the path's directory is made when missing, then the file is replaced
    // atomically (a temporary file beside it, flushed, renamed over it, the directory flushed),
    // so a failed save leaves the tape that was there before whole. Failures: "<dir>: <system
    // error>", "<path>: <system error>", or the JSON writer's message alone.
    std::expected<void, std::string> save(const Path& path) const;

    bool operator==(const Tape&) const = default;
};

// The tape's cloud as the providers count it: Azure only for exactly "azure".
provider::Cloud cloud_of(const Tape& tape);

// The file text of a tape: two-space indent, the document's and each call's members in their
// fixed order, free-form values with sorted keys, a final line feed. Fails only when a text is
// not UTF-8 (the JSON writer's message).
std::expected<std::string, std::string> render(const Tape& tape);

// The tape read from its JSON value; `what` describes the fault (without the path).
std::expected<Tape, std::string> tape_from_json(const nlohmann::json& value);

// The parameter builders the recorder tapes with and the replayer compares with: pure, so the
// same arguments always give the same JSON.
//
// {"region", "service": the row's service code}; the quota code is the call's key.
nlohmann::json quota_call_params(const quota::QuotaSpec& spec, const std::string& region);
// {"vpc_id": the id, or null for the account's default network}.
nlohmann::json s3_gateway_call_params(const std::optional<std::string>& vpc_id);
// Exactly "instance", "script_sha256", "args", "secret_args", "idempotency_key" and
// "timeout_seconds", each copied from the request, null where it lacks one. The script text and
// the answers are never taped; "secret_args" holds secret names only.
nlohmann::json post_install_call_params(const nlohmann::json& request);
// {"channel": the channel, or null}.
nlohmann::json boot_diagnostics_call_params(const std::optional<std::string>& channel);

// A call's kind as refusals print it: its text, "-" when the call has none.
std::string_view kind_text(const std::optional<resources::Kind>& kind);

// Tags as a tape writes them: an object of their texts.
nlohmann::json tags_json(const resources::Tags& tags);

// What stands in a tape for a masked secret value.
inline constexpr std::string_view secret_mask = "(secret)";

// Masks secret values in a value about to be taped: every occurrence of a non-empty value of
// `secrets` inside any text (object keys included) becomes `secret_mask`, and so does a
// non-empty text under a member named "pg_password" (plans stored by earlier releases carry a
// box's database password there). Masking a masked value changes nothing, so the recorder and
// the replayer can mask the same way and still compare.
void mask_secrets(nlohmann::json& value, const provider::Secrets& secrets);
std::string mask_secrets(std::string text, const provider::Secrets& secrets);

// Adds to `secrets` every non-empty text under a member named "pg_password" in the value, so
// that a password an old plan carries is masked wherever else it shows (a script's output,
// say), not only under its own key.
void learn_plan_passwords(const nlohmann::json& value, provider::Secrets& secrets);

// The tape file's name without its directory and last extension (".hidden" stays whole);
// "recorded" when there is none or it is not UTF-8.
std::string scenario_of(const Path& tape);

} // namespace dizazuzaviru::apply::recorded
