#pragma once

#include "base/context.hpp"
#include "command_line.hpp"
#include "documents/needs.hpp"

#include <expected>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

namespace dizazuzaviru::cli {

// What a command function gives the entry point: success, or the error text it prints after
// "dizazuzaviru: " before exiting with status 2.
using Result = std::expected<void, std::string>;

// The command functions, one per command; `main` answers `supported` and the version itself.
// Those that read the time or a setting are lent the process's context by `main`.
Result advise(command::Advise options, const context::Context& context);
Result run_tui(command::Tui options, const context::Context& context);
Result plan_verb(command::Plan options, const context::Context& context);
Result apply_verb(command::Apply options, const context::Context& context);
Result teardown_verb(command::Teardown options, const context::Context& context);
Result census_verb(command::Census options, const context::Context& context);
Result validate_verb(const Path& document, bool json, const context::Context& context);
Result requests_verb(command::Requests options, const context::Context& context);
Result destroy_verb(command::Destroy options, const context::Context& context);
Result upgrade_verb(command::Upgrade options, const context::Context& context);
Result backup_verb(command::Backup options, const context::Context& context);
Result restore_verb(command::Restore options, const context::Context& context);

// The pricing pipeline that advice, planning and the walk-through share: checks a named
// release first, builds the price book of the needs' cloud and region (the cache, the price
// services or, offline, the cache alone) and returns alternatives/v1, with "zizizoz_version" set
// when a release was named. An alternative the planner refuses as priced is marked not
// installable, with the planner's refusal (`apply::mark_unplannable`). The overlay is the one
// already in the needs.
// Today is the context clock's date; the price sources and the default price cache read the
// context's environment.
std::expected<nlohmann::json, std::string>
advise_value(const needs::Needs& needs, const Advise& options, const context::Context& context);

// The alternatives/v1 of a needs file: the needs read and checked, the `--overlay` file (when
// given) replacing whatever overlay the needs carried, then `advise_value`.
std::expected<nlohmann::json, std::string>
alternatives_of(const Path& needs_file, const Advise& options, const context::Context& context);

// The choice/v1 of one shape of an alternatives document, under an install name: its
// "alternatives_id" is the document's SHA-256 and it carries no overrides yet. The shape and
// the name are taken as given; the plan builder checks them.
nlohmann::json choice_for(const nlohmann::json& alternatives, std::string_view shape,
                          std::string_view install_name);

// Says on standard error, the first time this process prices anything, that the `--price-cache`
// directory does not exist, and what that means for the prices (offline: none can be read);
// nothing when it exists or is not named. `advise_value` calls it before it reads any price.
void note_missing_price_cache(const Advise& options, const env::Lookup& env);

// The overlay document of `--overlay` as read_json reads it; none without the option.
std::expected<std::optional<nlohmann::json>, std::string> overlay_doc(const Advise& options);

// Says on standard error which members of a needs document the tool does not read (a misspelt
// key among them), each with the nearest needs/v1 key ("note: {path}: key ... was not read");
// the document is read all the same.
void note_unread_needs_keys(const Path& path, const nlohmann::json& document,
                            const env::Lookup& env);

// The file's JSON document, or "{path}: {io error}" / "{path}: not JSON: {parser message}".
std::expected<nlohmann::json, std::string> read_json(const Path& path);

// Writes the text on standard output unchanged; a stream that cannot be written is an error.
Result write_out(std::string_view text);

// Writes a text for people (an advice screen, a "valid" line) on standard output with every
// control character but line feed and tab shown escaped (`text::terminal_safe`), so nothing a
// document, a cache or a reply holds can drive the operator's terminal.
Result write_text(std::string_view text);

// Writes the document pretty-printed (two-space indent) and a line feed on standard output, DEL
// and the C1 controls inside its strings written as \u escapes (`text::terminal_safe_json`).
Result print_json(const nlohmann::json& document);

// The path for messages, with a leading "~" for the part under the environment's HOME.
std::string shown(const Path& path, const env::Lookup& env);

} // namespace dizazuzaviru::cli
