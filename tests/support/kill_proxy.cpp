#include "support/kill_proxy.hpp"

#include "support/peers.hpp"

#include <cstdlib>
#include <fmt/format.h>
#include <set>
#include <utility>

namespace dizazuzaviru::testkit {

namespace {

bool sanitized_build() {
#if defined(__SANITIZE_ADDRESS__)
    return true;
#else
    return false;
#endif
}

} // namespace

std::vector<std::size_t> crash_points(std::size_t n, const std::string& unsanitized) {
    const char* setting = std::getenv("DIZAZUZAVIRU_CRASH_SWEEP");
    const std::string choice =
        setting != nullptr ? setting : (sanitized_build() ? "sample" : unsanitized);
    std::set<std::size_t> out;
    if (choice == "all" || choice == "sample") {
        for (std::size_t k = 1; k <= n; ++k) {
            if (choice == "all" || k == 1 || k == n || k % 5 == 0) {
                out.insert(k);
            }
        }
        return {out.begin(), out.end()};
    }
    std::size_t at = 0;
    while (at < choice.size()) {
        const auto comma = choice.find(',', at);
        const auto item = choice.substr(at, comma == std::string::npos ? comma : comma - at);
        const auto k = static_cast<std::size_t>(std::strtoull(item.c_str(), nullptr, 10));
        if (k >= 1 && k <= n) {
            out.insert(k);
        }
        at = comma == std::string::npos ? choice.size() : comma + 1;
    }
    return {out.begin(), out.end()};
}

KillProxy::KillProxy(const std::vector<std::string>& upstream) {
    std::vector<std::string> args = {fmt::format("{}/fakes/kill_proxy.py", DIZAZUZAVIRU_TESTS_DIR),
                                     "--port",
                                     "{port}",
                                     "--arm",
                                     (dir_ / "arm.json").string(),
                                     "--count",
                                     (dir_ / "count.json").string()};
    args.insert(args.end(), upstream.begin(), upstream.end());
    proxy_ =
        start_listener(python_for(Peer::python3), args, {}, (dir_ / "proxy.log").string(), 10.0);
    arm(0);
}

KillProxy::~KillProxy() {
    stop_child(proxy_.pid);
}

std::string KillProxy::url() const {
    return fmt::format("http://127.0.0.1:{}", proxy_.port);
}

std::string KillProxy::log() const {
    return slurp(dir_ / "proxy.log");
}

void KillProxy::arm(std::size_t kill_after) {
    ++generation_;
    dir_.write("arm.json", nlohmann::json{{"generation", generation_},
                                          {"kill_after", kill_after},
                                          {"pid_file", (dir_ / "run.pid").string()}}
                               .dump());
}

nlohmann::json KillProxy::counted() const {
    auto doc = nlohmann::json::parse(slurp(dir_ / "count.json"), nullptr, false);
    return doc.is_object() && doc["generation"] == generation_
               ? doc
               : nlohmann::json{{"count", 0}, {"killed", false}};
}

Outcome KillProxy::run(std::vector<std::string> args,
                       const std::map<std::string, std::optional<std::string>>& env) const {
    std::vector<std::string> all = {"-c", "echo $$ > \"$0\"; exec \"$@\"",
                                    (dir_ / "run.pid").string(), DIZAZUZAVIRU_BINARY};
    all.insert(all.end(), std::make_move_iterator(args.begin()),
               std::make_move_iterator(args.end()));
    return run_program("/bin/sh", {.args = std::move(all), .env = env});
}

} // namespace dizazuzaviru::testkit
