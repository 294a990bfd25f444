#include "support/azure_fake.hpp"

#include "support/peers.hpp"
#include "support/process.hpp"

#include <cctype>
#include <fmt/format.h>
#include <random>
#include <stdexcept>

namespace dizazuzaviru::testkit {
namespace {

using nlohmann::json;

std::string random_hex(std::size_t bytes) {
    std::random_device device;
    std::string out;
    for (std::size_t i = 0; i < bytes; ++i) {
        out += fmt::format("{:02x}", device() & 0xffu);
    }
    return out;
}

// A version-4-shaped identifier, so the values look like Azure's own.
std::string random_uuid() {
    const auto h = random_hex(16);
    return h.substr(0, 8) + "-" + h.substr(8, 4) + "-4" + h.substr(13, 3) + "-a" + h.substr(17, 3)
           + "-" + h.substr(20, 12);
}

std::string text_of(const json& object, const char* key, std::string fallback) {
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : fallback;
}

} // namespace

AzureFake::AzureFake(json seed) {
    if (!seed.is_object()) {
        throw std::invalid_argument("the Azure fake's seed is a JSON object");
    }
    subscription_ = text_of(seed, "subscription", random_uuid());
    seed["subscription"] = subscription_;
    auto& login = seed["login"];
    if (!login.is_object()) {
        login = json::object();
    }
    tenant_ = text_of(login, "tenant", random_uuid());
    client_id_ = text_of(login, "client_id", random_uuid());
    client_secret_ = text_of(login, "client_secret", "azSECRET~" + random_hex(16));
    // A client assertion is a signed JWT; the fake only compares it, so three base64url parts
    // that no other value in a test resembles will do.
    federated_token_ =
        text_of(login, "federated_token",
                "eyJhbGciOiJSUzI1NiJ9.eyJmZWRlcmF0ZWQiOiJ0ZXN0In0." + random_hex(24));
    identity_header_ = text_of(login, "identity_header", "idHEADER-" + random_hex(12));
    login["tenant"] = tenant_;
    login["client_id"] = client_id_;
    login["client_secret"] = client_secret_;
    login["federated_token"] = federated_token_;
    login["identity_header"] = identity_header_;

    const auto seed_path = dir_.write("seed.json", seed.dump(2));
    dir_.write("federated-token", federated_token_);
    const std::string program = std::string(DIZAZUZAVIRU_TESTS_DIR) + "/fakes/azure_fake.py";
    const std::string python = python_for(Peer::jsonschema);
    if (python.empty()) {
        throw std::runtime_error(
            missing_peers({Peer::jsonschema}).value_or("python3 with jsonschema is missing"));
    }
    // Reading the API descriptions takes a second or more; a loaded machine needs longer.
    const auto listener =
        start_listener(python, {program, "--port", "{port}", "--seed", seed_path.string()}, {},
                       (dir_ / "server.log").string(), 60.0);
    pid_ = listener.pid;
    port_ = listener.port;
    if (pid_ <= 0) {
        throw std::runtime_error("the Azure fake did not start: " + listener.failure + "\n"
                                 + slurp(dir_ / "server.log"));
    }
    client_ = std::make_unique<net::Client>();
}

AzureFake::~AzureFake() {
    stop();
}

void AzureFake::stop() {
    if (pid_ > 0) {
        stop_child(pid_);
        pid_ = -1;
    }
}

std::string AzureFake::url() const {
    return fmt::format("http://127.0.0.1:{}", port_);
}

std::string AzureFake::arm_scope() const {
    return url() + "/.default";
}

std::string AzureFake::identity_endpoint() const {
    return url() + "/msi/token";
}

std::string AzureFake::metadata_url() const {
    return url();
}

std::string AzureFake::federated_token_file() const {
    return (dir_ / "federated-token").string();
}

std::map<std::string, std::optional<std::string>> AzureFake::env() const {
    return {
        {"DIZAZUZAVIRU_AZURE_ARM_URL", url()},
        {"AZURE_AUTHORITY_HOST", url()},
        {"AZURE_SUBSCRIPTION_ID", subscription_},
        {"AZURE_TENANT_ID", tenant_},
        {"AZURE_CLIENT_ID", client_id_},
        {"AZURE_CLIENT_SECRET", client_secret_},
        {"AZURE_FEDERATED_TOKEN_FILE", std::nullopt},
        {"IDENTITY_ENDPOINT", std::nullopt},
        {"IDENTITY_HEADER", std::nullopt},
        {"MSI_ENDPOINT", std::nullopt},
        {"MSI_SECRET", std::nullopt},
    };
}

AzureFake::Reply AzureFake::send(const std::string& method, const std::string& path_and_query,
                                 const std::string& body, const std::string& content_type,
                                 const std::string& token) const {
    net::Request request{.method = method, .url = url() + path_and_query};
    if (!token.empty()) {
        request.headers.emplace_back("Authorization", "Bearer " + token);
    }
    if (!content_type.empty()) {
        request.headers.emplace_back("Content-Type", content_type);
    }
    request.body = body;
    const std::lock_guard one_at_a_time(sending_);
    auto response = client_->send(request);
    if (!response) {
        throw std::runtime_error(fmt::format("{} {} to the Azure fake got no reply: {}", method,
                                             path_and_query, response.error().message));
    }
    Reply reply;
    reply.status = (*response)->status();
    reply.headers = (*response)->headers();
    auto text = (*response)->read_text();
    if (!text) {
        throw std::runtime_error(fmt::format("{} {}: the Azure fake's reply broke off: {}", method,
                                             path_and_query, text.error()));
    }
    reply.text = std::move(*text);
    reply.json = json::parse(reply.text, nullptr, false);
    if (reply.json.is_discarded()) {
        reply.json = nullptr;
    }
    return reply;
}

AzureFake::Reply AzureFake::call(const std::string& method, const std::string& path_and_query,
                                 const std::optional<json>& body, const std::string& token) const {
    return send(method, path_and_query, body ? body->dump() : "", body ? "application/json" : "",
                token);
}

std::string AzureFake::token(const std::string& scope) const {
    const std::string form =
        "grant_type=client_credentials&client_id=" + net::percent_encode(client_id_, false)
        + "&client_secret=" + net::percent_encode(client_secret_, false)
        + "&scope=" + net::percent_encode(scope.empty() ? arm_scope() : scope, false);
    const auto reply = send("POST", "/" + tenant_ + "/oauth2/v2.0/token", form,
                            "application/x-www-form-urlencoded", "");
    if (reply.status != 200 || !reply.json.contains("access_token")) {
        throw std::runtime_error(
            fmt::format("the Azure fake handed out no token: {} {}", reply.status, reply.text));
    }
    return reply.json["access_token"].get<std::string>();
}

void AzureFake::script(const json& changes) {
    const auto reply = send("POST", "/__fake/script", changes.dump(), "application/json", "");
    if (reply.status != 200) {
        throw std::runtime_error("the Azure fake refused the script: " + reply.text);
    }
}

void AzureFake::fault(const json& fault) {
    script({{"faults", json::array({fault})}});
}

void AzureFake::provisioning(const std::string& path, const std::vector<std::string>& states) {
    script({{"provisioning", json::array({{{"path", path}, {"states", states}}})}});
}

void AzureFake::clear() {
    const auto reply = send("POST", "/__fake/clear", "{}", "application/json", "");
    if (reply.status != 200) {
        throw std::runtime_error("the Azure fake did not clear its log: " + reply.text);
    }
}

json AzureFake::control_get(const std::string& what) const {
    const auto reply = send("GET", "/__fake/" + what, "", "", "");
    if (reply.status != 200 || !reply.json.is_object()) {
        throw std::runtime_error(fmt::format("the Azure fake's {} could not be read: {} {}", what,
                                             reply.status, reply.text));
    }
    return reply.json;
}

std::vector<json> AzureFake::requests() const {
    return control_get("log")["requests"].get<std::vector<json>>();
}

std::vector<json> AzureFake::arm_requests() const {
    std::vector<json> out;
    for (auto& request : requests()) {
        if (request.value("kind", "") == "arm") {
            out.push_back(std::move(request));
        }
    }
    return out;
}

std::vector<std::string> AzureFake::request_lines() const {
    std::vector<std::string> out;
    for (const auto& request : arm_requests()) {
        out.push_back(request["method"].get<std::string>() + " "
                      + request["path"].get<std::string>());
    }
    return out;
}

std::vector<json> AzureFake::violations() const {
    return control_get("violations")["violations"].get<std::vector<json>>();
}

std::string AzureFake::violations_text() const {
    std::string out;
    for (const auto& v : violations()) {
        std::string problems;
        for (const auto& p : v["problems"]) {
            problems += (problems.empty() ? "" : "; ") + p.get<std::string>();
        }
        out += fmt::format("{} {}?{}: {}\n", v["method"].get<std::string>(),
                           v["path"].get<std::string>(), v["query"].get<std::string>(), problems);
    }
    return out;
}

std::vector<json> AzureFake::resources() const {
    return control_get("resources")["resources"].get<std::vector<json>>();
}

std::optional<json> AzureFake::resource(std::string_view id) const {
    auto lower = [](std::string_view text) {
        std::string out(text);
        for (auto& c : out) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        return out;
    };
    const auto wanted = lower(id);
    for (auto& r : resources()) {
        if (lower(r.value("id", "")) == wanted) {
            return std::move(r);
        }
    }
    return std::nullopt;
}

std::vector<json> AzureFake::token_requests() const {
    return control_get("tokens")["requests"].get<std::vector<json>>();
}

std::map<std::string, int> AzureFake::token_counts() const {
    std::map<std::string, int> out;
    for (const auto& t : token_requests()) {
        if (t.value("status", 0) == 200 && t["scope"].is_string()) {
            ++out[t["scope"].get<std::string>()];
        }
    }
    return out;
}

} // namespace dizazuzaviru::testkit
