#include "support/cloudflare_fake.hpp"

#include "net/net.hpp"
#include "support/peers.hpp"
#include "support/process.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sstream>
#include <stdexcept>

namespace dizazuzaviru::testkit {

CloudflareFake::CloudflareFake(const nlohmann::json& seed) {
    const auto seed_path = dir_.write("seed.json", seed.dump(2));
    const std::string program = std::string(DIZAZUZAVIRU_TESTS_DIR) + "/fakes/cloudflare_fake.py";
    const std::string python = python_for(Peer::python3);
    if (python.empty()) {
        throw std::runtime_error(missing_peers({Peer::python3}).value_or("python3 is missing"));
    }
    const auto listener = start_listener(python,
                                         {program, "--port", "{port}", "--seed", seed_path.string(),
                                          "--log", (dir_ / "requests.jsonl").string(), "--dump",
                                          (dir_ / "state.json").string()},
                                         {}, (dir_ / "server.log").string(), 10.0);
    pid_ = listener.pid;
    port_ = listener.port;
    if (pid_ <= 0) {
        throw std::runtime_error("the Cloudflare fake did not start: " + listener.failure + "\n"
                                 + slurp(dir_ / "server.log"));
    }
}

CloudflareFake::~CloudflareFake() {
    stop();
}

void CloudflareFake::stop() {
    if (pid_ > 0) {
        stop_child(pid_);
        pid_ = -1;
    }
}

namespace {

// Hands the running fake a new setting through its own door `what` ("faults", "paging").
void post_setting(int port, std::string_view what, const nlohmann::json& value) {
    net::Client client;
    net::Request request{.method = "POST",
                         .url = fmt::format("http://127.0.0.1:{}/__fake/{}", port, what),
                         .headers = {{"Content-Type", "application/json"}},
                         .body = value.dump()};
    auto reply = client.send(request);
    if (!reply || (*reply)->status() != 200) {
        throw std::runtime_error(
            fmt::format("the Cloudflare fake did not take the {} {}: {}", what, value.dump(),
                        reply ? std::to_string((*reply)->status()) : reply.error().message));
    }
}

} // namespace

void CloudflareFake::set_faults(const nlohmann::json& faults) const {
    post_setting(port_, "faults", faults);
}

void CloudflareFake::set_paging(const nlohmann::json& paging) const {
    post_setting(port_, "paging", paging);
}

std::string CloudflareFake::api_url() const {
    return fmt::format("http://127.0.0.1:{}/client/v4", port_);
}

std::string CloudflareFake::host() const {
    return fmt::format("127.0.0.1:{}", port_);
}

std::vector<nlohmann::json> CloudflareFake::requests() const {
    std::vector<nlohmann::json> out;
    std::istringstream lines(slurp(dir_ / "requests.jsonl"));
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty()) {
            out.push_back(nlohmann::json::parse(line));
        }
    }
    return out;
}

std::vector<std::string> CloudflareFake::request_lines() const {
    constexpr std::string_view root = "/client/v4";
    std::vector<std::string> out;
    for (const auto& request : requests()) {
        auto path = request.at("path").get<std::string>();
        if (path.starts_with(root)) {
            path.erase(0, root.size());
        }
        out.push_back(request.at("method").get<std::string>() + " " + path);
    }
    return out;
}

nlohmann::json CloudflareFake::state() const {
    // The fake writes it at its start and by an atomic rename after every request, so anything
    // but an object here is the fake's own failure; it fails the calling test, never throws.
    if (auto doc = read_document(dir_ / "state.json")) {
        return *doc;
    }
    ADD_FAILURE() << "the Cloudflare fake's state " << (dir_ / "state.json")
                  << " is not a JSON object: " << slurp(dir_ / "state.json").substr(0, 400)
                  << "\nthe fake printed: " << slurp(dir_ / "server.log");
    return nlohmann::json::object();
}

nlohmann::json example_seed(const std::string& token) {
    return {{"token", token},
            {"accounts", {{{"id", example_account}, {"name", "Ops"}}}},
            {"zones", {{{"id", example_zone}, {"name", "example.com"}}}}};
}

namespace {

std::string replaced(std::string text, const std::string& from, std::string_view to) {
    for (auto at = from.empty() ? std::string::npos : text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

} // namespace

nlohmann::json ingress_of(const nlohmann::json& state, const std::string& install,
                          const std::string& address) {
    const auto prefix = "zizizoz-" + install + "-";
    std::vector<std::string> own_tunnels;
    std::vector<nlohmann::json> tunnels;
    for (const auto& t : state.value("tunnels", nlohmann::json::array())) {
        const auto name = t.value("name", "");
        if (!name.starts_with(prefix)) {
            continue;
        }
        own_tunnels.push_back(t.value("id", ""));
        if (t.contains("deleted_at") && !t["deleted_at"].is_null()) {
            continue;
        }
        // A tunnel's name carries its token's tail after a "_": the same in every store but that.
        auto shown = replaced(name, install, "{install}");
        if (const auto tail = shown.find('_'); tail != std::string::npos) {
            shown = shown.substr(0, tail) + "_{token}";
        }
        tunnels.push_back({{"name", shown},
                           {"account", t.value("account", "")},
                           {"config", t.value("config", nlohmann::json())}});
    }
    const auto owner = "dizazuzaviru:install=" + install + ";";
    std::vector<nlohmann::json> records;
    for (const auto& r : state.value("records", nlohmann::json::array())) {
        const auto comment = r.value("comment", nlohmann::json()).is_string()
                                 ? r["comment"].get<std::string>()
                                 : std::string();
        auto content = r.value("content", "");
        bool ours = comment.starts_with(owner);
        for (const auto& id : own_tunnels) {
            if (!id.empty() && content.starts_with(id + ".")) {
                ours = true;
                content = replaced(content, id, "{tunnel}");
            }
        }
        if (!ours) {
            continue;
        }
        if (!address.empty() && content == address) {
            content = "{address}";
        }
        auto shown = replaced(comment, install, "{install}");
        if (const auto tail = shown.rfind(";tok="); tail != std::string::npos) {
            shown = shown.substr(0, tail) + ";tok={token}";
        }
        records.push_back({{"type", r.value("type", "")},
                           {"name", r.value("name", "")},
                           {"content", content},
                           {"proxied", r.value("proxied", nlohmann::json())},
                           {"ttl", r.value("ttl", nlohmann::json())},
                           {"comment", shown}});
    }
    std::ranges::sort(tunnels, {}, [](const nlohmann::json& t) { return t.dump(); });
    std::ranges::sort(records, {}, [](const nlohmann::json& r) { return r.dump(); });
    return {{"tunnels", tunnels}, {"records", records}, {"total", tunnels.size() + records.size()}};
}

nlohmann::json ingress_of_state(const nlohmann::json& state, const nlohmann::json& install_state) {
    const auto install = install_state.value("install_id", "");
    std::string address;
    if (const auto outputs = install_state.find("outputs");
        outputs != install_state.end() && outputs->is_object()) {
        if (const auto ipv4 = outputs->find("ipv4"); ipv4 != outputs->end() && ipv4->is_string()) {
            address = ipv4->get<std::string>();
        }
    }
    return ingress_of(state, install, address);
}

ExampleAnswers write_example_answers(const TempDir& dir, const std::filesystem::path& needs,
                                     const std::string& token, const std::string& stem) {
    auto document = nlohmann::json::parse(slurp(needs));
    document["overlay_answers"] = {{"cf_account", example_account}};
    ExampleAnswers out;
    out.needs = dir.write(stem + "needs.json", document.dump());
    document["overlay_answers"]["cf_api_token"] = token;
    out.answers = dir.write(stem + "answers.json", document.dump());
    return out;
}

std::vector<std::string> with_answers(std::vector<std::string> args,
                                      const std::filesystem::path& answers) {
    if (!args.empty() && (args[0] == "apply" || args[0] == "teardown" || args[0] == "census")
        && std::filesystem::exists(answers)) {
        args.insert(args.end(), {"--answers", answers.string()});
    }
    return args;
}

nlohmann::json foreign_record(std::string id, std::string type, std::string name,
                              std::string content, std::string zone) {
    return {{"zone", std::move(zone)},
            {"id", std::move(id)},
            {"type", std::move(type)},
            {"name", std::move(name)},
            {"content", std::move(content)},
            {"proxied", false},
            {"ttl", 300},
            {"comment", "someone else's"}};
}

std::vector<std::string> record_lines(const nlohmann::json& records) {
    std::vector<std::string> out;
    for (const auto& r : records) {
        out.push_back(r["type"].get<std::string>() + " " + r["name"].get<std::string>() + " "
                      + r["content"].get<std::string>());
    }
    return out;
}

} // namespace dizazuzaviru::testkit
