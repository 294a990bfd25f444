#include "support/kill_proxy.hpp"

#include "support/peers.hpp"

#include <atomic>
#include <cstdlib>
#include <exception>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>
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

std::vector<std::size_t> part_of(const std::vector<std::size_t>& points, SweepPart part) {
    std::vector<std::size_t> out;
    for (std::size_t i = part.index; part.of > 0 && i < points.size(); i += part.of) {
        out.push_back(points[i]);
    }
    return out;
}

std::string part_name(SweepPart part) {
    if (part.of <= 1) {
        return "whole";
    }
    return fmt::format("Part{}of{}", part.index + 1, part.of);
}

KillProxy::KillProxy(const std::vector<std::string>& upstream) {
    std::vector<std::string> args = {fmt::format("{}/fakes/kill_proxy.py", DIZAZUZAVIRU_TESTS_DIR),
                                     "--port",
                                     "{port}",
                                     "--arm",
                                     (dir_ / "arm.json").string(),
                                     "--count",
                                     (dir_ / "count.json").string(),
                                     "--answer-within",
                                     fmt::format("{}", peer_answer_seconds())};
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
    const auto printed = slurp(dir_ / "proxy.log");
    return proxy_.failure.empty() ? printed : "the kill proxy: " + proxy_.failure + "\n" + printed;
}

void KillProxy::arm(std::size_t kill_after, const nlohmann::json& faults) {
    write_arm(kill_after, faults, nullptr);
}

void KillProxy::drop(const nlohmann::json& rule) {
    write_arm(0, nlohmann::json::array(), rule);
}

void KillProxy::write_arm(std::size_t kill_after, const nlohmann::json& faults,
                          const nlohmann::json& drop) {
    ++generation_;
    dir_.write("arm.json", nlohmann::json{{"generation", generation_},
                                          {"kill_after", kill_after},
                                          {"faults", faults},
                                          {"pid_file", (dir_ / "run.pid").string()},
                                          {"drop", drop}}
                               .dump());
}

nlohmann::json KillProxy::counted() const {
    auto doc = nlohmann::json::parse(slurp(dir_ / "count.json"), nullptr, false);
    if (doc.is_object() && doc["generation"] == generation_) {
        if (!doc.contains("unanswered") || !doc["unanswered"].is_array()) {
            doc["unanswered"] = nlohmann::json::array();
        }
        return doc;
    }
    return {{"count", 0},       {"killed", false}, {"matched", 0},
            {"dropped", false}, {"reused", 0},     {"unanswered", nlohmann::json::array()}};
}

std::vector<std::string> KillProxy::requests_since(std::size_t before) const {
    const auto text = log();
    std::vector<std::string> lines;
    std::istringstream rest(before < text.size() ? text.substr(before) : std::string());
    for (std::string line; std::getline(rest, line);) {
        std::istringstream words(line);
        std::string count;
        std::string method;
        std::string path;
        std::string action;
        if (words >> count >> method >> path >> action) {
            if (action == "-") {
                action.clear();
            }
            lines.push_back(fmt::format("{} {} {}", method, path, action));
        }
    }
    return lines;
}

std::string KillProxy::notes() const {
    std::string out;
    const auto count = counted();
    for (const auto& request : count["unanswered"]) {
        if (!request.is_object()) {
            continue;
        }
        out += fmt::format("the kill proxy gave up {} after {} s: {}\n",
                           request.value("request", "a request"), request.value("seconds", 0.0),
                           request.value("reason", "no reason given"));
    }
    return out;
}

std::string write_windows(const std::vector<std::string>& requests) {
    auto windows = fmt::format("1,{}", requests.size());
    for (std::size_t i = 0; i < requests.size(); ++i) {
        std::istringstream words(requests[i]);
        std::string method;
        std::string path;
        std::string action;
        words >> method >> path >> action;
        const bool read = method == "GET" || method == "HEAD" || action.starts_with("Describe")
                          || action.starts_with("List") || action.starts_with("Get")
                          || action.starts_with("Head");
        if (!read) {
            windows += fmt::format(",{}", i + 1);
        }
    }
    return windows;
}

Outcome KillProxy::run(std::vector<std::string> args,
                       const std::map<std::string, std::optional<std::string>>& env) const {
#ifdef DIZAZUZAVIRU_NO_BINARY
    // A build of the library suites alone has no binary to stop; the sweeps run in the other.
    std::ignore = args;
    std::ignore = env;
    ADD_FAILURE() << "this build of the tests (DIZAZUZAVIRU_TESTS=library) does not run the "
                     "binary: a kill sweep belongs to a suite against a peer";
    Outcome missing;
    missing.status = 127;
    return missing;
#else
    std::vector<std::string> all = {"-c", "echo $$ > \"$0\"; exec \"$@\"",
                                    (dir_ / "run.pid").string(), DIZAZUZAVIRU_BINARY};
    all.insert(all.end(), args.begin(), args.end());
    auto outcome = run_program("/bin/sh", {.args = std::move(all), .env = env});
    // The command that matters is the binary's, not the shell that tells the proxy its id.
    outcome.command = command_line(DIZAZUZAVIRU_BINARY, args);
    outcome.notes = notes();
    return outcome;
#endif
}

namespace {

// Runs `visit(lane, i)` for every i below `count`, each lane's thread taking the next i left. A
// visit that throws is that visit's failure (`what(i)` names it), never the end of the process:
// an exception leaving a thread's function would abort the whole test program, its peers left
// behind and the rest of the sweep unvisited.
void share_out(std::size_t count, std::size_t lanes,
               const std::function<void(std::size_t lane, std::size_t i)>& visit,
               const std::function<std::string(std::size_t i)>& what) {
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> workers;
    for (std::size_t lane = 0; lane < lanes; ++lane) {
        workers.emplace_back([&, lane] {
            for (std::size_t i = next++; i < count; i = next++) {
                try {
                    visit(lane, i);
                } catch (const std::exception& e) {
                    ADD_FAILURE() << what(i) << " ended with an exception: " << e.what();
                } catch (...) {
                    ADD_FAILURE() << what(i)
                                  << " ended with an exception that is no "
                                     "std::exception";
                }
            }
        });
    }
    for (auto& worker : workers) {
        worker.join();
    }
}

} // namespace

void visit_crash_points(
    const std::vector<std::size_t>& points, std::size_t lanes,
    const std::function<void(std::size_t lane, std::size_t k, bool resume)>& visit) {
    share_out(
        points.size() * 2, lanes,
        [&](std::size_t lane, std::size_t i) { visit(lane, points[i / 2], i % 2 == 0); },
        [&](std::size_t i) {
            return fmt::format("the visit of crash point {} ({})", points[i / 2],
                               i % 2 == 0 ? "resumed" : "torn down");
        });
}

void visit_crash_points_once(const std::vector<std::size_t>& points, std::size_t lanes,
                             const std::function<void(std::size_t lane, std::size_t k)>& visit) {
    share_out(
        points.size(), lanes, [&](std::size_t lane, std::size_t i) { visit(lane, points[i]); },
        [&](std::size_t i) { return fmt::format("the visit of crash point {}", points[i]); });
}

bool expect_stopped(const Outcome& killed, const nlohmann::json& counted) {
    const bool by_the_kill =
        counted.is_object() && counted.contains("killed") && counted["killed"] == true;
    const int expected = by_the_kill ? 128 + 9 : 0;
    EXPECT_EQ(killed.status, expected)
        << (by_the_kill ? "the proxy killed the run" : "the run was to end by itself") << ": "
        << what_ran(killed) << "the proxy counted: " << counted.dump();
    return killed.status == expected;
}

void expect_torn_down(const std::function<Outcome(std::vector<std::string>)>& run,
                      const std::string& install) {
    const auto down = run({"teardown", install, "--confirm", install, "--json"});
    if (const auto result = printed_document(down)) {
        EXPECT_EQ(result->value("complete", false), true) << what_ran(down);
        EXPECT_EQ(result->value("left_under_tag", -1), 0) << what_ran(down);
    }
    const auto census = run({"census", install, "--json"});
    if (const auto counted = printed_document(census)) {
        EXPECT_EQ(counted->value("count", -1), 0) << what_ran(census);
    }
}

} // namespace dizazuzaviru::testkit
