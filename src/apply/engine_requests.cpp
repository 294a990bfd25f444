// Request counting and VM destruction: the two operations around one installation that reach
// the provider outside the apply and teardown walks, and their entries from the command line.
#include "apply/engine.hpp"
#include "apply/requests.hpp"
#include "resources/json_read.hpp"

#include <chrono>
#include <cmath>
#include <fmt/format.h>
#include <limits>

namespace dizazuzaviru::apply {
namespace {

using nlohmann::json;
using resources::Kind;
using resources::json_read::at;

// ceiling(x - 1e-9) as an unsigned count: 0 below zero, the largest count beyond the range.
std::uint64_t rounded_up(double x) {
    const double up = std::ceil(x - 0.000000001);
    if (!(up > 0)) {
        return 0;
    }
    if (up >= 18446744073709551615.0) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return static_cast<std::uint64_t>(up);
}

std::uint64_t saturating_sum(std::uint64_t a, std::uint64_t b) {
    return b > std::numeric_limits<std::uint64_t>::max() - a
               ? std::numeric_limits<std::uint64_t>::max()
               : a + b;
}

std::optional<std::uint64_t> non_negative_integer(const json& value) {
    if (value.is_number_unsigned()) {
        return value.get<std::uint64_t>();
    }
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
        return static_cast<std::uint64_t>(value.get<std::int64_t>());
    }
    return std::nullopt;
}

std::string count_or_unknown(const json& value) {
    const auto n = non_negative_integer(value);
    return n ? fmt::format("{}", *n) : std::string("?");
}

// The first record of the kind that is created.
const state::Record* first_created(const state::State& state, Kind kind) {
    for (const auto& record : state.resources) {
        if (record.kind == resources::to_text(kind) && record.status == state::Status::created) {
            return &record;
        }
    }
    return nullptr;
}

std::expected<state::State, error::Error> state_or_failure(const state::Store& store,
                                                           const std::string& install_id) {
    auto loaded = store.load_state(install_id);
    if (!loaded) {
        return std::unexpected(loaded.error());
    }
    if (!*loaded) {
        auto path = store.state_path(install_id);
        return std::unexpected(error::Error::NoStateFile{
            install_id, path ? path->string() : std::string("(no path)")});
    }
    return std::move(**loaded);
}

// The cloud the saved plan names and that cloud's provider from the environment.
std::expected<ProviderHandle, error::Error> provider_of_plan(const state::Store& store,
                                                             const env::Lookup& env,
                                                             const LiveProviders& live,
                                                             const std::string& install_id) {
    auto plan = store.load_plan(install_id);
    if (!plan) {
        return std::unexpected(plan.error());
    }
    const auto cloud = plan->provider == "azure" ? provider::Cloud::azure : provider::Cloud::aws;
    return provider_from_env(cloud, store, install_id, env, live);
}

} // namespace

PutModel put_model(std::uint64_t written_bytes, std::uint64_t elapsed_seconds) {
    PutModel m;
    m.wal_puts = rounded_up(static_cast<double>(written_bytes) / 16777216.0);
    m.layer_puts = rounded_up(static_cast<double>(written_bytes) / 67108864.0);
    m.commit_puts = rounded_up(static_cast<double>(elapsed_seconds) / 30.0);
    m.puts = saturating_sum(saturating_sum(m.wal_puts, m.layer_puts), m.commit_puts);
    return m;
}

std::expected<json, error::Error> Engine::requests(const std::string& install_id,
                                                   const std::string& since,
                                                   std::uint64_t written_bytes) {
    auto plan = store_.load_plan(install_id);
    if (!plan) {
        return std::unexpected(plan.error());
    }
    auto state = state_or_failure(store_, install_id);
    if (!state) {
        return std::unexpected(state.error());
    }
    const bool azure = provider_.cloud() == provider::Cloud::azure;
    const Kind store_kind = azure ? Kind::storage_account : Kind::bucket;
    const std::string kind_text(resources::to_text(store_kind));
    const state::Record* record = first_created(*state, store_kind);
    if (record == nullptr) {
        return std::unexpected(error::Error::Invalid{
            "state/v1",
            {fmt::format("install {} has no created {} (a shape (b) install carries "
                         "one)",
                         install_id, kind_text)}});
    }
    const std::string store_id = record->provider_id.value_or("");
    store_.log(install_id, fmt::format("bucket-stats {} {} since {}", kind_text, store_id, since));
    auto stats = provider_.bucket_stats(store_kind, store_id, since);
    if (!stats) {
        return std::unexpected(provider_err("bucket-stats", stats.error()));
    }

    std::uint64_t elapsed = 0;
    if (const auto start = parse_rfc3339_utc(since)) {
        const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                             store_.clock().now().time_since_epoch())
                             .count();
        if (now >= 0 && *start >= 0 && now > *start) {
            elapsed = static_cast<std::uint64_t>(now - *start);
        }
    }
    const PutModel m = put_model(written_bytes, elapsed);

    const std::string plan_line = azure ? "blob-write" : "s3-put";
    json plan_puts = nullptr;
    json plan_usd = nullptr;
    if (const auto& lines = at(plan->alternative, "lines"); lines.is_array()) {
        for (const auto& line : lines) {
            if (at(line, "resource") == json(plan_line)) {
                if (const auto n = non_negative_integer(at(line, "quantity"))) {
                    plan_puts = *n;
                }
                if (const auto& usd = at(line, "monthly_usd"); usd.is_number()) {
                    plan_usd = usd.get<double>();
                }
                break;
            }
        }
    }

    const auto measured = non_negative_integer(at(*stats, "put_requests"));
    json ratio = nullptr;
    std::string line;
    if (measured) {
        const double r =
            m.puts == 0 ? 0.0 : static_cast<double>(*measured) / static_cast<double>(m.puts);
        ratio = r;
        line = fmt::format("requests: model {} PUT(s) for the window ({} WAL segments + {} layers "
                           "+ {} commits), measured {} PUT(s) ({} request(s) in all, {} "
                           "object(s)); ratio measured/model {:.2f}",
                           m.puts, m.wal_puts, m.layer_puts, m.commit_puts, *measured,
                           count_or_unknown(at(*stats, "all_requests")),
                           count_or_unknown(at(*stats, "objects")), r);
    } else {
        const auto& note = at(*stats, "note");
        line = fmt::format("requests: model {} PUT(s) for the window ({} WAL segments + {} layers "
                           "+ {} commits); the provider reported no request count yet ({})",
                           m.puts, m.wal_puts, m.layer_puts, m.commit_puts,
                           note.is_string() ? note.get<std::string>() : std::string("no metrics"));
    }

    return json{
        {"schema", "requests/v1"},
        {"install_id", install_id},
        {"store", {{"id", store_id}, {"kind", kind_text}}},
        {"since", since},
        {"elapsed_seconds", elapsed},
        {"written_bytes", written_bytes},
        {"model",
         {{"commit_puts", m.commit_puts},
          {"layer_puts", m.layer_puts},
          {"plan_line", plan_line},
          {"plan_monthly_puts", plan_puts},
          {"plan_monthly_usd", plan_usd},
          {"puts", m.puts},
          {"rule", "wal_bytes / 16 MiB + layer uploads at ~64 MiB + one PUT per lake commit (30 s "
                   "cadence) (design §3.3)"},
          {"wal_puts", m.wal_puts}}},
        {"measured", *stats},
        {"ratio_measured_over_model", ratio},
        {"line", line}};
}

std::expected<std::string, error::Error> Engine::destroy_vm(const std::string& install_id) {
    auto state = state_or_failure(store_, install_id);
    if (!state) {
        return std::unexpected(state.error());
    }
    const Kind machine =
        provider_.cloud() == provider::Cloud::azure ? Kind::virtual_machine : Kind::instance;
    const std::string kind_text(resources::to_text(machine));
    const state::Record* record = first_created(*state, machine);
    if (record == nullptr || !record->provider_id) {
        return std::unexpected(error::Error::Invalid{
            "state/v1", {fmt::format("install {} has no created {}", install_id, kind_text)}});
    }
    const std::string id = *record->provider_id;
    store_.log(install_id, fmt::format("destroy {} {} OUTSIDE the engine (the restore proof's "
                                       "zone loss)",
                                       kind_text, id));
    if (auto deleted = provider_.delete_resource(machine, id); !deleted) {
        return std::unexpected(provider_err("delete", deleted.error()));
    }
    return id;
}

std::expected<json, error::Error> requests(const context::Context& context,
                                           const LiveProviders& live, const std::string& install_id,
                                           const std::string& since, std::uint64_t written_bytes) {
    auto store = state::Store::from_env(context);
    auto provider = provider_of_plan(store, context.env, live, install_id);
    if (!provider) {
        return std::unexpected(provider.error());
    }
    Engine engine(**provider, store);
    return engine.requests(install_id, since, written_bytes);
}

std::expected<std::string, error::Error> destroy_vm(const context::Context& context,
                                                    const LiveProviders& live,
                                                    const std::string& install_id) {
    auto store = state::Store::from_env(context);
    auto provider = provider_of_plan(store, context.env, live, install_id);
    if (!provider) {
        return std::unexpected(provider.error());
    }
    Engine engine(**provider, store);
    return engine.destroy_vm(install_id);
}

} // namespace dizazuzaviru::apply
