#include "base/build_info.hpp"
#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/env.hpp"
#include "base/text.hpp"
#include "command_line.hpp"
#include "resources/resources.hpp"
#include "verbs.hpp"

#include <csignal>
#include <fmt/format.h>
#include <iostream>
#include <nlohmann/json.hpp>

namespace cli = dizazuzaviru::cli;
namespace context = dizazuzaviru::context;
namespace env = dizazuzaviru::env;
namespace resources = dizazuzaviru::apply::resources;
namespace build_info = dizazuzaviru::build_info;

namespace {

// The exit status of a command's result; an error text goes to standard error after the
// prefix, its inner line feeds kept and every other control character shown escaped (it may
// quote a document, a cache or a reply).
int done(const cli::Result& result) {
    if (result) {
        return 0;
    }
    std::cerr << "dizazuzaviru: " << dizazuzaviru::text::terminal_safe(result.error()) << '\n'
              << std::flush;
    return 2;
}

int version(bool json) {
    if (!json) {
        return done(cli::write_out(
            fmt::format("DizazUZAviru {} ({})\n", build_info::version, build_info::commit)));
    }
    nlohmann::json doc = {{"build_sha", build_info::commit}, {"version", build_info::version}};
    return done(cli::print_json(doc));
}

int supported(bool json) {
    const auto& table = resources::release_table();
    if (!json) {
        std::string out;
        for (const auto& row : table) {
            out += fmt::format("{}\n", row.version);
        }
        return done(cli::write_out(out));
    }
    nlohmann::json artifacts = nlohmann::json::array();
    nlohmann::json versions = nlohmann::json::array();
    for (const auto& row : table) {
        artifacts.push_back(row.plan_block());
        versions.push_back(row.version);
    }
    const nlohmann::json doc = {{"artifacts", artifacts},
                                {"default", table.front().plan_block()},
                                {"dizazuzaviru", build_info::version},
                                {"schema", "supported/v1"},
                                {"supported_zizizoz", versions}};
    return done(cli::write_out(doc.dump() + "\n"));
}

template <typename... Ts> struct Overloaded : Ts... { using Ts::operator()...; };

int dispatch(cli::Command command, const context::Context& ctx) {
    return std::visit(
        Overloaded{
            [&](cli::command::Advise& c) { return done(cli::advise(std::move(c), ctx)); },
            [&](cli::command::Tui& c) { return done(cli::run_tui(std::move(c), ctx)); },
            [&](cli::command::Plan& c) { return done(cli::plan_verb(std::move(c), ctx)); },
            [&](cli::command::Apply& c) { return done(cli::apply_verb(std::move(c), ctx)); },
            [&](cli::command::Teardown& c) { return done(cli::teardown_verb(std::move(c), ctx)); },
            [&](cli::command::Census& c) { return done(cli::census_verb(std::move(c), ctx)); },
            [&](cli::command::Validate& c) {
                return done(cli::validate_verb(c.document, c.json, ctx));
            },
            [](cli::command::Supported& c) { return supported(c.json); },
            [&](cli::command::Requests& c) { return done(cli::requests_verb(std::move(c), ctx)); },
            [&](cli::command::Destroy& c) { return done(cli::destroy_verb(std::move(c), ctx)); },
            [&](cli::command::Upgrade& c) { return done(cli::upgrade_verb(std::move(c), ctx)); },
            [&](cli::command::Backup& c) { return done(cli::backup_verb(std::move(c), ctx)); },
            [&](cli::command::Restore& c) { return done(cli::restore_verb(std::move(c), ctx)); },
        },
        command);
}

} // namespace

int main(int argc, char** argv) {
    // A reader that closes standard output early (`| head`) must not end the process halfway
    // through a command: the write fails instead, and the command reports it and exits 2.
    std::signal(SIGPIPE, SIG_IGN);
    // Likewise a file-size limit (ulimit -f): a write past it fails with EFBIG, which the store
    // reports naming the file, instead of the process dying with its temporary file left behind.
    std::signal(SIGXFSZ, SIG_IGN);
    auto parsed = cli::parse(argc, argv);
    if (!parsed) {
        return parsed.error().status;
    }
    if (parsed->version) {
        // A command on the same line was parsed (its required arguments checked) but is not run.
        return version(parsed->json);
    }
    if (!parsed->command) {
        std::cerr << "dizazuzaviru: no command; try `dizazuzaviru tui` or `dizazuzaviru advise "
                     "<needs.json> --json`\n"
                  << std::flush;
        return 2;
    }
    // The one place that reads the process environment and the system clock: both are lent
    // from here to everything the command uses. The clock stays the real one whatever
    // DIZAZUZAVIRU_TODAY says: that date ages prices alone (read where the price book is made),
    // so signatures, waits, logs and the state keep the real time.
    const context::Context ctx{dizazuzaviru::clock::system(), env::process()};
    return dispatch(std::move(*parsed->command), ctx);
}
