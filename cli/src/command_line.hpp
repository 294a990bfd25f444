#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace dizazuzaviru::cli {

using Path = std::filesystem::path;

// The two tape options shared by plan, apply, teardown, census, upgrade, backup and restore.
struct TapeFlags {
    std::optional<Path> replay;
    std::optional<Path> record;
};

// The price-and-output options shared by advice, the walk-through and planning; the needs path
// travels beside it.
struct Advise {
    std::optional<Path> overlay;
    std::optional<Path> price_cache;
    std::optional<std::string> zizizoz_version;
    bool json = false;
    bool offline = false;
    bool refresh_prices = false;
};

// One record per command, its options by their long names.
namespace command {

struct Advise {
    Path needs;
    bool json = false;
    std::optional<Path> price_cache;
    std::optional<Path> overlay;
    bool offline = false;
    bool refresh_prices = false;
    std::optional<std::string> zizizoz_version;
};

struct Tui {
    bool json = false;
    std::optional<Path> price_cache;
    std::optional<Path> overlay;
    bool offline = false;
    bool refresh_prices = false;
    std::string name = "zizizoz";
};

struct Plan {
    std::optional<Path> needs;
    std::optional<std::string> shape;
    std::string name = "zizizoz";
    std::optional<std::string> restore_from;
    std::vector<std::string> overrides;
    std::optional<Path> choice;
    std::optional<Path> alternatives;
    std::optional<std::string> token_seed;
    TapeFlags tape;
    bool json = false;
    std::optional<Path> price_cache;
    std::optional<Path> overlay;
    bool offline = false;
    bool refresh_prices = false;
    std::optional<std::string> zizizoz_version;
};

struct Apply {
    std::optional<Path> plan;
    std::optional<std::string> resume;
    std::optional<Path> answers;
    TapeFlags tape;
    bool json = false;
};

struct Teardown {
    std::string target;
    std::optional<std::string> confirm;
    bool keep_data = false;
    bool leave_foreign = false;
    std::optional<Path> answers;
    TapeFlags tape;
    bool json = false;
};

struct Census {
    std::string install_id;
    std::optional<std::string> cloud;
    std::optional<Path> answers;
    TapeFlags tape;
    bool json = false;
};

struct Validate {
    Path document;
    bool json = false;
};

struct Supported {
    bool json = false;
};

struct Requests {
    std::string install_id;
    std::optional<std::string> since;
    std::uint64_t written_bytes = 0;
    bool json = false;
};

struct Destroy {
    std::string install_id;
    std::optional<std::string> confirm;
    bool json = false;
};

struct Upgrade {
    std::string state;
    std::string to;
    bool dry_run = false;
    bool yes = false;
    TapeFlags tape;
    bool json = false;
};

struct Backup {
    std::string state;
    std::optional<std::string> label;
    TapeFlags tape;
    bool json = false;
};

struct Restore {
    std::string from_state;
    std::optional<std::string> point;
    std::optional<std::string> at;
    std::string name;
    bool dry_run = false;
    std::optional<std::string> zizizoz_version;
    std::optional<std::string> token_seed;
    TapeFlags tape;
    bool json = false;
};

} // namespace command

using Command =
    std::variant<command::Advise, command::Tui, command::Plan, command::Apply, command::Teardown,
                 command::Census, command::Validate, command::Supported, command::Requests,
                 command::Destroy, command::Upgrade, command::Backup, command::Restore>;

// The parsed command line: the two top-level flags and the command, when one was named.
struct Cli {
    bool version = false;
    bool json = false;
    std::optional<Command> command;
};

// How parsing ended when it did not give a command line: the parser's help (status 0) or its
// usage error (status 2), with the text it printed.
struct ParseExit {
    int status = 2;
};

// Parses the process arguments. Help and usage errors are printed by the parser itself; the
// caller exits with the returned status.
std::expected<Cli, ParseExit> parse(int argc, char** argv);

} // namespace dizazuzaviru::cli
