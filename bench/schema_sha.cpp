// The identity and the schema check of a large plan: plan/v1 with 1,000 resources, checked as
// the engine does before an apply, and hashed as a state's plan_sha256. Target: both together
// under 10 ms.
#include "documents/schema.hpp"
#include "store/state.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <vector>

namespace {

using nlohmann::json;
namespace state = dizazuzaviru::apply::state;
namespace schema = dizazuzaviru::schema;

json synthetic_plan(int resources) {
    json plan = {
        {"schema", "plan/v1"},
        {"install_id", "zizizoz-ab12cd"},
        {"provider", "aws"},
        {"region", "us-east-1"},
        {"needs_resolved", {{"overlay_answers", {{"seats", 10}, {"key", {{"secret", true}}}}}}},
        {"alternative", {{"shape", "c"}, {"monthly_usd", 1234.5}}},
        {"credentials", json::object()},
        {"zizizoz",
         {{"version", "1.5.7.20"},
          {"artifact_sha256", std::string(64, 'a')},
          {"source", "matrix"}}},
        {"capabilities", {"lake"}},
        {"capability_notes", {{"lake", "carried"}}}};
    json list = json::array();
    json order = json::array();
    for (int i = 0; i < resources; ++i) {
        const std::string id = fmt::format("tenant-{}-instance", i);
        list.push_back(
            {{"id", id},
             {"kind", "instance"},
             {"provider_type", "aws_instance"},
             {"parameters",
              {{"instance_type", "m7g.large"},
               {"subnet", "${subnet-a}"},
               {"security_group", "${security-group}"},
               {"root_gb", 20},
               {"user_data_sha256", std::string(64, 'b')},
               {"tags",
                {{"dizazuzaviru:install", "zizizoz-ab12cd"}, {"dizazuzaviru:resource", id}}}}},
             {"cost_line", {{"resource", "ec2"}, {"monthly_cents", 6132 + i}, {"quantity", 730.0}}},
             {"client_token", fmt::format("{:032x}", i)},
             {"data_bearing", false},
             {"depends_on", {"subnet-a", "security-group"}}});
        order.push_back(id);
    }
    plan["resources"] = std::move(list);
    plan["teardown_order"] = std::move(order);
    return plan;
}

struct Figures {
    double median;
    double best;
};

template <typename F> Figures time_ms(int rounds, F&& f) {
    std::vector<double> times;
    for (int i = 0; i < rounds; ++i) {
        const auto start = std::chrono::steady_clock::now();
        f();
        const auto end = std::chrono::steady_clock::now();
        times.push_back(std::chrono::duration<double, std::milli>(end - start).count());
    }
    std::sort(times.begin(), times.end());
    return {times[times.size() / 2], times.front()};
}

} // namespace

int main() {
    const json plan = synthetic_plan(1000);
    if (auto ok = schema::check_document(plan, "plan"); !ok) {
        std::fprintf(stderr, "the synthetic plan is not valid: %s\n", ok.error().message().c_str());
        return 1;
    }
    const std::size_t bytes = plan.dump().size();
    std::size_t sink = 0;
    const auto check = time_ms(50, [&] { sink += schema::check_document(plan, "plan") ? 1 : 0; });
    const auto sha = time_ms(50, [&] { sink += state::sha256_of(plan).size(); });
    const double together = check.median + sha.median;
    fmt::print("plan/v1 with 1000 resources, {} bytes compact; 50 rounds each\n", bytes);
    fmt::print("check_document (plan): median {:.3f} ms, best {:.3f} ms\n", check.median,
               check.best);
    fmt::print("sha256_of:             median {:.3f} ms, best {:.3f} ms\n", sha.median, sha.best);
    fmt::print("together (medians):    {:.3f} ms (target under 10 ms){}\n", together,
               together < 10.0 ? "" : "  OVER TARGET");
    return sink == 0 ? 1 : 0;
}
