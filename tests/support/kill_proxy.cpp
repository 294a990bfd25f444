#include "support/kill_proxy.hpp"

#include "support/peers.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>
#include <utility>

namespace dizazuzaviru::testkit {

namespace {

// The number of a list's item: digits alone; none for anything else.
std::optional<std::size_t> counted_item(const std::string& item) {
    if (item.empty() || item.size() > 9
        || item.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    return static_cast<std::size_t>(std::stoul(item));
}

} // namespace

std::size_t window_count(const std::vector<Point>& points) {
    std::size_t most = 0;
    for (const auto& point : points) {
        most = std::max(most, point.window);
    }
    return most;
}

std::vector<Stop> crash_stops(const std::vector<Point>& clean) {
    const char* setting = std::getenv("DIZAZUZAVIRU_CRASH_SWEEP");
    const std::string choice = setting != nullptr && *setting != '\0' ? setting : "windows";
    const std::size_t requests = clean.size();
    std::vector<Stop> out;
    if (choice == "all") {
        for (const auto& point : clean) {
            out.push_back({.window = 0,
                           .request = point.request,
                           .label = fmt::format("request {} of {} ({})", point.request, requests,
                                                point.what)});
        }
        return out;
    }
    // The first point of each window, by its number.
    std::vector<const Point*> firsts;
    for (const auto& point : clean) {
        if (point.window == firsts.size() + 1) {
            firsts.push_back(&point);
        }
    }
    const std::size_t windows = firsts.size();
    std::set<std::size_t> chosen;
    if (choice == "windows" || choice == "sample") {
        for (std::size_t w = 1; w <= windows; ++w) {
            if (choice == "windows" || w == 1 || w == windows || w % 5 == 0) {
                chosen.insert(w);
            }
        }
    } else {
        for (std::size_t at = 0; at <= choice.size();) {
            const auto comma = std::min(choice.find(',', at), choice.size());
            const auto w = counted_item(choice.substr(at, comma - at));
            if (w && *w >= 1 && *w <= windows) {
                chosen.insert(*w);
            }
            at = comma + 1;
        }
    }
    for (const std::size_t w : chosen) {
        const Point& first = *firsts[w - 1];
        out.push_back({.window = w,
                       .request = first.request,
                       .label = fmt::format("crash window {} of {} (opened by request {} of {} "
                                            "of the clean run, {})",
                                            w, windows, first.request, requests, first.what)});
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
    write_arm({{"kill_after", kill_after}, {"faults", faults}});
}

void KillProxy::arm(const Stop& stop) {
    write_arm(stop.window != 0 ? nlohmann::json{{"kill_at_window", stop.window}}
                               : nlohmann::json{{"kill_after", stop.request}});
}

void KillProxy::watch(std::vector<std::string> state_files) {
    watched_ = std::move(state_files);
}

void KillProxy::drop(const nlohmann::json& rule) {
    write_arm({{"drop", rule}});
}

void KillProxy::write_arm(const nlohmann::json& arm) {
    ++generation_;
    auto doc = arm;
    doc["generation"] = generation_;
    doc["pid_file"] = (dir_ / "run.pid").string();
    doc["state"] = watched_;
    // Written whole and then renamed: the proxy reads the arm at every request, and one it read
    // half written would start its count again.
    std::filesystem::rename(dir_.write("arm.json.tmp", doc.dump()), dir_ / "arm.json");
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

std::vector<Point> KillProxy::points() const {
    std::vector<Point> out;
    const auto count = counted();
    if (!count.contains("points") || !count["points"].is_array()) {
        return out;
    }
    for (const auto& point : count["points"]) {
        if (!point.is_object()) {
            continue;
        }
        out.push_back({.request = point.value("request", std::size_t{0}),
                       .what = point.value("what", ""),
                       .read = point.value("read", false),
                       .state = point.value("state", ""),
                       .window = point.value("window", std::size_t{0})});
    }
    return out;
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

Outcome KillProxy::run_script(const std::string& script) const {
    return run_program("/bin/sh", {.args = {"-c", "echo $$ > \"$0\"; exec /bin/sh -c \"$1\"",
                                            (dir_ / "run.pid").string(), script}});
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
    const std::vector<Stop>& stops, std::size_t lanes,
    const std::function<void(std::size_t lane, const Stop& stop, bool resume)>& visit) {
    share_out(
        stops.size() * 2, lanes,
        [&](std::size_t lane, std::size_t i) { visit(lane, stops[i / 2], i % 2 == 0); },
        [&](std::size_t i) {
            return fmt::format("the visit of {} ({})", stops[i / 2].label,
                               i % 2 == 0 ? "resumed" : "torn down");
        });
}

void visit_crash_points_once(const std::vector<Stop>& stops, std::size_t lanes,
                             const std::function<void(std::size_t lane, const Stop& stop)>& visit) {
    share_out(
        stops.size(), lanes, [&](std::size_t lane, std::size_t i) { visit(lane, stops[i]); },
        [&](std::size_t i) { return fmt::format("the visit of {}", stops[i].label); });
}

bool expect_stopped(const Outcome& killed, const nlohmann::json& counted, const Stop& stop) {
    const bool by_the_kill =
        counted.is_object() && counted.contains("killed") && counted["killed"] == true;
    if (stop.window != 0 && !by_the_kill) {
        ADD_FAILURE() << "the run never reached " << stop.label
                      << ", so it was not stopped there: its requests went another way than the "
                         "clean run's. "
                      << what_ran(killed) << "the proxy counted: " << counted.dump();
        return false;
    }
    const int expected = by_the_kill ? 128 + 9 : 0;
    EXPECT_EQ(killed.status, expected)
        << (by_the_kill ? "the proxy killed the run" : "the run was to end by itself") << " at "
        << stop.label << ": " << what_ran(killed) << "the proxy counted: " << counted.dump();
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
