// Shape c tenants: the ZizizOZ executable makes and registers each tenant's instance itself, run
// on this machine as "tenant create" in the installation's estate directory of the store. What
// this file hands it (arguments, environment, quorv.toml) and reads back (the create journal) is
// all of the contract; the executable's other workings are its own.

#include "base/child.hpp"
#include "base/document_file.hpp"
#include "base/durable.hpp"
#include "base/text.hpp"
#include "live_aws/failures.hpp"
#include "live_aws/live_aws.hpp"
#include "provider/params.hpp"
#include "resources/tags.hpp"

#include <csignal>
#include <cstring>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sys/wait.h>

extern char** environ;

namespace dizazuzaviru::apply::live_aws {
namespace {

using resources::Kind;

// The most of each output stream kept: its tail, which is all a failure message shows.
constexpr std::size_t kept_output = std::size_t{1} << 20;

// A text written as a TOML basic string: quotes, backslashes and control characters escaped, so
// no value can end the string early or add a key of its own.
std::string toml_string(std::string_view value) {
    std::string out = "\"";
    for (const char ch : value) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\r':
            out += "\\r";
            break;
        default:
            if (c < 0x20 || c == 0x7F) {
                out += fmt::format("\\u{:04X}", c);
            } else {
                out += ch;
            }
        }
    }
    out += '"';
    return out;
}

// Runs the program (searched on PATH when it names no directory) with the arguments, this
// process's environment plus `extra` (which replaces variables of the same names), standard input
// from /dev/null and both outputs captured, and waits for it to end. A failure to start it is the
// system's error text.
std::expected<child::Outcome, std::string>
run_child(const std::string& program, const std::vector<std::string>& args,
          const std::vector<std::pair<std::string, std::string>>& extra) {
    std::vector<std::string> environment;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view item(*entry);
        const auto name = item.substr(0, item.find('='));
        bool replaced = false;
        for (const auto& [key, value] : extra) {
            replaced = replaced || name == key;
        }
        if (!replaced) {
            environment.emplace_back(item);
        }
    }
    for (const auto& [key, value] : extra) {
        environment.push_back(key + "=" + value);
    }
    std::vector<std::string> argv;
    argv.push_back(program);
    argv.insert(argv.end(), args.begin(), args.end());
    auto outcome = child::run(program, argv,
                              child::Options{.search_path = true,
                                             .environment = std::move(environment),
                                             .limit = kept_output,
                                             .keep = child::Keep::tail});
    if (!outcome) {
        return std::unexpected(std::move(outcome.error().reason));
    }
    return std::move(*outcome);
}

// How the child ended, in the words of its wait status.
std::string describe_status(int status) {
    if (WIFEXITED(status)) {
        return std::to_string(WEXITSTATUS(status));
    }
    if (WIFSIGNALED(status)) {
        const int signal = WTERMSIG(status);
        const char* name = ::strsignal(signal);
        return fmt::format("on signal {} ({})", signal, name != nullptr ? name : "unknown");
    }
    return fmt::format("with wait status {}", status);
}

// The last six lines of standard output followed by standard error, joined by " | ".
std::string output_tail(const child::Outcome& outcome) {
    const auto all = text::lossy_utf8(outcome.out + outcome.err);
    std::vector<std::string> lines;
    std::string_view rest(all);
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        auto line = rest.substr(0, end);
        if (end != std::string_view::npos && line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        lines.emplace_back(line);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    }
    const std::size_t from = lines.size() > 6 ? lines.size() - 6 : 0;
    std::string out;
    for (std::size_t i = from; i < lines.size(); ++i) {
        if (i > from) {
            out += " | ";
        }
        out += lines[i];
    }
    return out;
}

// Whether the facts describe an instance that is gone for good: a terminated (or terminating)
// instance is no tenant, so the tenant is made again.
bool tenant_gone(const nlohmann::json& facts) {
    const auto state = facts.is_object() && facts.contains("state") && facts["state"].is_string()
                           ? facts["state"].get<std::string>()
                           : std::string();
    return state == "terminated" || state == "shutting-down";
}

// The ZizizOZ executable: ZIZIZOZ_BIN when it holds more than white space (used untrimmed),
// else "zizizoz" on the search path.
std::string zizizoz_program(const env::Lookup& env) {
    if (env) {
        if (auto bin = env("ZIZIZOZ_BIN");
            bin && text::is_utf8(*bin) && !text::trim(*bin).empty()) {
            return *bin;
        }
    }
    return "zizizoz";
}

// Why a tenant is refused before the store's estates were handed over.
constexpr std::string_view no_estates =
    "the store's estate directories were not handed to the provider, and a tenant's journals "
    "are kept there";

// Whether the store's estates were handed over, every part of them.
bool handed(const provider::Estates& estates) {
    return estates.of && estates.every && estates.check_name;
}

// Calls `visit(estate, journal)` for the create journal of every tenant of every estate, in
// the estates' order and then directory order; an unreadable folder holds none.
template <typename Visit>
void for_each_tenant_journal(const std::vector<std::filesystem::path>& estates, Visit&& visit) {
    for (const auto& estate : estates) {
        std::error_code inner;
        for (const auto& tenant : std::filesystem::directory_iterator(estate / "tenants", inner)) {
            visit(estate, tenant.path() / "create-journal.json");
        }
    }
}

} // namespace

std::string quorv_toml(const nlohmann::json& params) {
    std::string out;
    if (params.is_object() && params.contains("idle_stop_secs")) {
        // A count; anything else is left out as absent.
        const auto& idle = params["idle_stop_secs"];
        if (idle.is_number_unsigned()
            || (idle.is_number_integer() && idle.get<std::int64_t>() >= 0)) {
            out += fmt::format("[compute]\nidle_stop = \"{}\"\n\n", idle.get<std::uint64_t>());
        }
    }
    out += "[estate]\n";
    out += "placement = \"aws\"\n";
    out += fmt::format("region = {}\n", toml_string(text_param(params, "region")));
    out += fmt::format("availability_zone = {}\n",
                       toml_string(text_param(params, "availability_zone")));
    out += fmt::format("ingress_cidr = {}\n", toml_string(text_param(params, "ingress_cidr")));
    out += fmt::format("pooled_port = {}\n", count_param(params, "pooled_port", 6432));
    out += fmt::format("instance_sku = {}\n", toml_string(text_param(params, "instance_sku")));
    out += fmt::format("volume_gb = {}\n", count_param(params, "volume_gb", 8));
    out += fmt::format("estate_key = {}\n", toml_string(text_param(params, "estate_key")));
    out += fmt::format("estate_url = {}\n",
                       toml_string(fmt::format("http://{}:{}", text_param(params, "estate_address"),
                                               count_param(params, "estate_api_port", 7440))));
    return out;
}

Result<TenantPaths> LiveAws::tenant_paths(const resources::Tags& tags) const {
    std::string program = zizizoz_program(env_);
    const auto tag = tags.find("dizazuzaviru:install");
    const std::string install_id = tag != tags.end() ? tag->second : "zizizoz";
    if (!handed(estates_)) {
        return std::unexpected(unavailable(std::string(no_estates)));
    }
    // The id becomes a directory of the store: one that could leave it is refused untouched.
    auto estate = estates_.of(install_id);
    if (!estate) {
        return std::unexpected(unavailable(std::move(estate.error())));
    }
    return TenantPaths{.program = std::move(program), .data_dir = std::move(*estate)};
}

std::filesystem::path LiveAws::tenant_journal(const std::filesystem::path& data_dir,
                                              std::string_view tenant_key) {
    return data_dir / "tenants" / std::string(tenant_key) / "create-journal.json";
}

std::optional<std::string> LiveAws::tenant_instance_of(const std::filesystem::path& journal) {
    std::error_code code;
    if (!std::filesystem::is_regular_file(journal, code)) {
        return std::nullopt;
    }
    auto doc = document_file::read_json(journal);
    if (!doc || !doc->is_object()) {
        return std::nullopt;
    }
    const auto cloud = doc->find("cloud");
    if (cloud == doc->end() || !cloud->is_object()) {
        return std::nullopt;
    }
    const auto steps = cloud->find("steps");
    if (steps == cloud->end() || !steps->is_array()) {
        return std::nullopt;
    }
    for (const auto& step : *steps) {
        if (!step.is_object()) {
            continue;
        }
        const auto id = step.find("id");
        const auto status = step.find("status");
        if (id == step.end() || status == step.end() || *id != "instance" || *status != "created") {
            continue;
        }
        const auto provider_id = step.find("provider_id");
        if (provider_id != step.end() && provider_id->is_string()) {
            return provider_id->get<std::string>();
        }
        return std::nullopt;
    }
    return std::nullopt;
}

Result<std::string> LiveAws::create_tenant(const nlohmann::json& params,
                                           const resources::Tags& tags) {
    auto paths = tenant_paths(tags);
    if (!paths) {
        return std::unexpected(std::move(paths.error()));
    }
    const auto tenant_key = text_param(params, "tenant_key");
    // The key names the tenant's journal directory: it is held to the rule of ids in the store.
    if (auto refused = estates_.check_name(tenant_key)) {
        return std::unexpected(provider::call_error(
            "tenant-create", Kind::tenant,
            fmt::format("tenant key {}: {}", text::quoted(tenant_key), *refused)));
    }
    const auto& dir = paths->data_dir;
    // Owner-only like every directory of the store: the estate's files are the operator's.
    if (const auto made = durable::make_directories(dir, 0700); made) {
        return std::unexpected(unavailable(fmt::format("{}: {}", dir.string(), made.message())));
    }
    std::error_code code;
    const auto config = dir / "quorv.toml";
    // Written once per installation, by its first tenant; later tenants share it as it stands.
    if (!std::filesystem::exists(std::filesystem::symlink_status(config, code))) {
        if (auto written = durable::write_atomic(config, quorv_toml(params)); !written) {
            return std::unexpected(unavailable(written.error().message()));
        }
    }
    const auto journal = tenant_journal(dir, tenant_key);
    if (auto instance = tenant_instance_of(journal)) {
        auto facts = instance_facts(*instance);
        if (!facts) {
            return std::unexpected(std::move(facts.error()));
        }
        if (*facts && !tenant_gone(**facts)) {
            return *instance;
        }
    }
    auto child = run_child(paths->program,
                           {"tenant", "create", tenant_key, "--system",
                            text_param(params, "system_key"), "--data-dir", dir.string()},
                           {{"ZIZIZOZ_TENANT_CLOUD_ONLY", "1"},
                            {"DIZAZUZAVIRU_PROVIDER", "live"},
                            {"AWS_REGION", text_param(params, "region")}});
    if (!child) {
        return std::unexpected(provider::call_error(
            "tenant-create", Kind::tenant,
            fmt::format("running {} tenant create: {} (set ZIZIZOZ_BIN to the live-aws zizizoz)",
                        paths->program, child.error())));
    }
    if (!WIFEXITED(child->status) || WEXITSTATUS(child->status) != 0) {
        return std::unexpected(
            provider::call_error("tenant-create", Kind::tenant,
                                 fmt::format("zizizoz tenant create {} exited {}: {}", tenant_key,
                                             describe_status(child->status), output_tail(*child))));
    }
    if (auto instance = tenant_instance_of(journal)) {
        return *instance;
    }
    return std::unexpected(provider::call_error(
        "tenant-create", Kind::tenant,
        fmt::format("zizizoz tenant create {} exited 0 and its journal {} records no created "
                    "instance",
                    tenant_key, journal.string())));
}

Result<std::optional<std::string>> LiveAws::tenant_instance_by_key(const std::string& install_id,
                                                                   const std::string& tenant_key) {
    if (!handed(estates_)) {
        return std::unexpected(unavailable(std::string(no_estates)));
    }
    // Both come from a client token and become directories of the store: a token whose parts
    // could leave it names no tenant.
    const std::string directory = "t" + tenant_key;
    const auto estate = estates_.of(install_id);
    if (!estate || estates_.check_name(directory)) {
        return std::nullopt;
    }
    return tenant_instance_of(tenant_journal(*estate, directory));
}

Result<void> LiveAws::delete_tenant(const std::string& id) {
    // Whose the instance is was decided before this delete was asked, by the ownership rule over
    // the installation's state; the rule lies above the providers, and this walk decides no
    // ownership. The delete is asked by the instance's id alone, and the ZizizOZ executable
    // removes a tenant only from the estate directory whose journal records it, which may be any
    // installation's in the store: the walk finds that directory. The tenant's journal is the
    // last one read that records this instance.
    if (!handed(estates_)) {
        return std::unexpected(unavailable(std::string(no_estates)));
    }
    std::optional<std::filesystem::path> journal;
    std::optional<std::filesystem::path> estate;
    for_each_tenant_journal(estates_.every(), [&](const auto& dir, const auto& path) {
        if (tenant_instance_of(path) == id) {
            journal = path;
            estate = dir;
        }
    });
    if (journal) {
        std::string system_key;
        std::string tenant_key;
        if (auto doc = document_file::read_json(*journal); doc && doc->is_object()) {
            system_key = text_param(*doc, "system_key");
            tenant_key = text_param(*doc, "tenant_key");
        }
        return destroy_tenant(system_key, tenant_key, *estate);
    }
    // No journal records it: the instance itself says whether it still stands.
    auto standing = describe(Kind::instance, {}, id);
    if (!standing) {
        return std::unexpected(std::move(standing.error()));
    }
    if (standing->empty()) {
        return {};
    }
    return delete_unjournaled_tenant(standing->front());
}

Result<void> LiveAws::delete_unjournaled_tenant(const Found& instance) {
    const auto tag = [&instance](std::string_view key) {
        const auto it = instance.tags.find(std::string(key));
        return it != instance.tags.end() ? it->second : std::string();
    };
    const std::string system_key = tag(resources::tenant_system_tag);
    const std::string tenant_key = tag(resources::tenant_key_tag);
    // A journal of this tenant that records no created instance (the executable stopped part
    // way through writing it) still lets the executable remove what it made of the tenant.
    if (!handed(estates_)) {
        return std::unexpected(unavailable(std::string(no_estates)));
    }
    std::optional<std::filesystem::path> estate;
    for_each_tenant_journal(estates_.every(), [&](const auto& dir, const auto& path) {
        auto doc = document_file::read_json(path);
        if (!system_key.empty() && !tenant_key.empty() && doc && doc->is_object()
            && text_param(*doc, "system_key") == system_key
            && text_param(*doc, "tenant_key") == tenant_key) {
            estate = dir;
        }
    });
    if (estate) {
        if (auto destroyed = destroy_tenant(system_key, tenant_key, *estate); destroyed) {
            auto left = describe(Kind::instance, {}, instance.id);
            if (!left) {
                return std::unexpected(std::move(left.error()));
            }
            if (left->empty()) {
                return {};
            }
        } else if (!destroyed.error().is_call()) {
            return destroyed;
        }
        // The executable refused the tenant, or left its instance standing.
    }
    // The executable holds no journal of the tenant and so cannot remove it: its instance is
    // terminated here, and the tenant does not count as removed while it stands.
    auto removed = delete_instance(instance.id);
    if (!removed && removed.error().is_call()) {
        return std::unexpected(provider::call_error(
            "tenant-destroy", Kind::tenant,
            fmt::format("the instance {} of tenant {} of system {}, which no journal of the "
                        "ZizizOZ executable records, could not be terminated: {}",
                        instance.id, text::quoted(tenant_key), text::quoted(system_key),
                        removed.error().message())));
    }
    return removed;
}

Result<void> LiveAws::destroy_tenant(const std::string& system_key, const std::string& tenant_key,
                                     const std::filesystem::path& estate) {
    std::string program = zizizoz_program(env_);
    // The create runs in the provider's region; so does the destroy.
    auto child = run_child(
        program, {"destroy-tenant", system_key, tenant_key, "--data-dir", estate.string()},
        {{"ZIZIZOZ_TENANT_CLOUD_ONLY", "1"},
         {"DIZAZUZAVIRU_PROVIDER", "live"},
         {"AWS_REGION", region_}});
    if (!child) {
        return std::unexpected(provider::call_error(
            "tenant-destroy", Kind::tenant,
            fmt::format("running {} destroy-tenant: {}", program, child.error())));
    }
    if (!WIFEXITED(child->status) || WEXITSTATUS(child->status) != 0) {
        return std::unexpected(provider::call_error(
            "tenant-destroy", Kind::tenant,
            fmt::format("zizizoz destroy-tenant {} {} exited {}: {}", system_key, tenant_key,
                        describe_status(child->status), output_tail(*child))));
    }
    return {};
}

} // namespace dizazuzaviru::apply::live_aws
