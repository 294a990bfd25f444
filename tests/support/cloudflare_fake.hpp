#pragma once

#include "support/tempdir.hpp"

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace dizazuzaviru::testkit {

// The stateful Cloudflare API fake of tests/fakes/cloudflare_fake.py, run as a child process on
// 127.0.0.1 and a free port, stopped by its process id when this goes. The seed's format (token,
// accounts, zones, tunnels, records, faults) is described at the top of that file. It runs on
// python3: a test that makes one first requires DIZAZUZAVIRU_REQUIRE_PEERS(Peer::python3).
class CloudflareFake {
public:
    explicit CloudflareFake(const nlohmann::json& seed);
    ~CloudflareFake();
    CloudflareFake(const CloudflareFake&) = delete;
    CloudflareFake& operator=(const CloudflareFake&) = delete;

    int port() const { return port_; }
    // The API root to hand the client: "http://127.0.0.1:<port>/client/v4".
    std::string api_url() const;
    // "127.0.0.1:<port>": the host the client's messages name.
    std::string host() const;
    // Every request the fake got so far, oldest first: method, path (with query, the API root
    // included), headers (lower-case names), body, client_port.
    std::vector<nlohmann::json> requests() const;
    // "<method> <path without the API root>" of every request, oldest first.
    std::vector<std::string> request_lines() const;
    // What the fake holds now: accounts, zones, tunnels, records (an empty object, after a
    // failure of the calling test, when its dump cannot be read).
    nlohmann::json state() const;
    // Puts `faults` (a JSON array, in the seed's form) in the place of every fault the fake
    // holds, while it runs; an empty array clears them. Throws when the fake refuses them.
    void set_faults(const nlohmann::json& faults) const;
    // Puts `paging` (a JSON object, in the seed's "paging" form) in the place of the paging the
    // fake holds, while it runs. Throws when the fake refuses it.
    void set_paging(const nlohmann::json& paging) const;
    // Stops the fake now (a stopped fake refuses connections).
    void stop();

private:
    TempDir dir_;
    int port_ = 0;
    int pid_ = -1;
};

// The Cloudflare account and zone (example.com) the shipped example overlay's tunnel is
// answered into by the tests.
inline constexpr std::string_view example_account = "9a7806061c88ada191ed06f989cc3dac";
inline constexpr std::string_view example_zone = "023e105f4ecef8ad9ca31a8372d0c353";

// The seed of a fake that takes only `token` and holds the example's account and zone.
nlohmann::json example_seed(const std::string& token);

// What of one installation stands in the fake's `state`, in a form that two installations of one
// plan share: its live tunnels (named "zizizoz-<install>-...") with their configuration, and the
// records that are its own (the owner comment names it, or a CNAME points at one of its tunnels,
// deleted or not), each as it stands but for its id, the install id written "{install}", tunnel
// ids "{tunnel}", `address` (the installation's public address, when given) "{address}" and the
// token tail of a comment or of a tunnel's name "{token}", ordered; "total" counts them.
nlohmann::json ingress_of(const nlohmann::json& state, const std::string& install,
                          const std::string& address = "");

// `ingress_of` the installation whose state/v1 document is `install_state`: its install id, and
// its public address as its outputs give it.
nlohmann::json ingress_of_state(const nlohmann::json& state, const nlohmann::json& install_state);

// The example overlay's answers to the needs document `needs`, written into `dir`: the needs the
// operator plans from, with the plain answer cf_account (`example_account`), and the file that
// --answers hands in, the same with the secret cf_api_token = `token`. Their names begin with
// `stem`.
struct ExampleAnswers {
    std::filesystem::path needs;
    std::filesystem::path answers;
};
ExampleAnswers write_example_answers(const TempDir& dir, const std::filesystem::path& needs,
                                     const std::string& token, const std::string& stem = "");

// `args` with "--answers <answers>" after them when they run apply, teardown or census (the
// commands that reach a provider) and the answers file exists.
std::vector<std::string> with_answers(std::vector<std::string> args,
                                      const std::filesystem::path& answers);

// A DNS record of the fake's seed that is not this installation's (its comment names no owner).
nlohmann::json foreign_record(std::string id, std::string type, std::string name,
                              std::string content, std::string zone = "zone-1");

// "<type> <name> <content>" of each record, in order.
std::vector<std::string> record_lines(const nlohmann::json& records);

} // namespace dizazuzaviru::testkit
