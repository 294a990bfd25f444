#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace dizazuzaviru::apply::resources {

// The run's secrets, secret name to value, in byte order of the names: the overlay's secret
// answers and the run secrets pg_password and estate_directory_password when given. Values
// never leave memory except inside a machine's user data.
using Secrets = std::map<std::string, std::string>;

// Where the first boot writes every secret: one root-only file per secret in this root-only
// directory.
inline constexpr std::string_view secrets_dir = "/etc/dizazuzaviru/secrets";

// The file name of a secret under secrets_dir, and of a post-install step's files: the name
// with every character dropped that is not an ASCII letter, an ASCII digit, "-" or "_"
// (cf.token gives cftoken).
std::string secret_file_name(std::string_view name);

// The variable a post-install script sees: the prefix, then the key with a to z upper-cased,
// A to Z and 0 to 9 kept and every other character (one per UTF-8 character) an underscore
// (cf-token gives <prefix>CF_TOKEN).
std::string post_install_env_name(std::string_view prefix, std::string_view key);
inline constexpr std::string_view answer_env_prefix = "DIZAZUZAVIRU_ANSWER_";
inline constexpr std::string_view secret_env_prefix = "DIZAZUZAVIRU_SECRET_";

// Refuses secrets a machine could not keep apart or use: an empty value, a name that leaves no
// file name, and two names that give the same file (one would silently overwrite the other).
// Nothing is refused for its value's bytes. The refusal names the secrets, never a value.
std::optional<std::string> check_secrets(const Secrets& secrets);

// The user data with the secrets block: with no secrets the user data unchanged (none stays
// none); else the block right after the user data's first line (a line break added when it has
// none), so the secret files exist before anything of the first boot reads them, or, when there
// is no user data, "#!/bin/bash\nset -eu\n" followed by the block. Each secret travels in Base64
// and becomes secrets_dir/<file name>, created with mode 0600 under umask 077 and holding exactly
// the value's bytes; a decode that fails or leaves an empty file removes it and stops the first
// boot with a failure. Refused as check_secrets refuses.
std::expected<std::optional<std::string>, std::string>
user_data_with_secrets(std::optional<std::string> user_data, const Secrets& secrets);

// The first line of the overlay's block; the size check finds the block by it.
inline constexpr std::string_view overlay_block_start =
    "# dizazuzaviru: the overlay's user_data_append";

// Nothing when the whole user data fits the cloud's limit (16384 bytes on AWS, 65536 on Azure,
// measured on the raw text), else the refusal naming `who`, the sizes of the engine's block
// with the secrets and of the overlay's block.
std::optional<std::string> check_user_data_size(std::string_view who, bool azure,
                                                std::string_view user_data);

// The text with every occurrence of a secret's value replaced by "<secret NAME>", the longest
// values first, so output that echoes a secret can be recorded. Empty values are skipped.
std::string redact_secrets(std::string_view text, const Secrets& secrets);

} // namespace dizazuzaviru::apply::resources
