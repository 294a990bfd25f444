#pragma once

#include "net/net.hpp"
#include "support/tempdir.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dizazuzaviru::testkit {

// The stateful fake of Azure Resource Manager and of the Azure sign-in endpoints in
// tests/fakes/azure_fake.py, run as a child process on 127.0.0.1 and a free port and stopped by
// its process id when this goes. It runs on a python3 with jsonschema: a test that makes one first
// requires DIZAZUZAVIRU_REQUIRE_PEERS(Peer::jsonschema). It takes a second or more to start (it
// reads Azure's API descriptions first), so a suite shares one: name the suite
// "...AgainstAzureFake" (tests/CMakeLists.txt then runs it as one process), make the fake in
// SetUpTestSuite and keep tests apart by resource group or install id.
//
// Where to point the tool (env() gives all of it for the client-secret sign-in):
//   DIZAZUZAVIRU_AZURE_ARM_URL   url()                 Resource Manager
//   AZURE_AUTHORITY_HOST         url()                 POST /{tenant}/oauth2/v2.0/token
//   AZURE_TENANT_ID, AZURE_CLIENT_ID, AZURE_CLIENT_SECRET: tenant(), client_id(), client_secret()
//   AZURE_FEDERATED_TOKEN_FILE   federated_token_file() the client assertion the fake accepts
//   IDENTITY_ENDPOINT            identity_endpoint()   GET ?api-version=2019-08-01&resource=...
//   IDENTITY_HEADER              identity_header()     sent as X-IDENTITY-HEADER
//   the metadata address         metadata_url()        GET /metadata/identity/oauth2/token
//                                                      with "Metadata: true"
//   AZURE_SUBSCRIPTION_ID        subscription()        the only subscription that exists
// Resource Manager accepts only bearer tokens these endpoints handed out for a Resource Manager
// audience: url() itself, https://management.azure.com or https://management.core.windows.net
// (each with "/.default" as the scope); a token for the storage scope is refused.
//
// What it checks: every Resource Manager request against the API descriptions copied to
// tests/fakes/azure-api at the api-version it names (operation, path and query parameters,
// body schema, no readOnly or unknown member); a request they do not cover, or one without a
// valid token, is answered 400 "RequestNotInApiDescriptions" (401 for the token) and recorded in
// violations(). A test of the tool asserts EXPECT_TRUE(fake.violations().empty()) <<
// fake.violations_text(). Token requests that break the sign-in protocols are violations too.
//
// Scripting (script() takes any of these members; the list members are appended, faults used
// up in order; the format is described at the top of azure_fake.py):
//   faults           {"method", "path" | "path_contains", "query_contains", "operation", "kind"
//                    (arm, login, identity, imds), "skip", "times" (1; -1 always), "status",
//                    "body" (text) | "json", "headers", "correlation_id" (the
//                    x-ms-correlation-request-id header; none without it), "delay_ms", "close",
//                    "serve" (store the request, reply with the fault)}       see fault()
//   provisioning     {"path" | "path_contains" | "type", "states": [...], "times"}: the
//                    provisioningState of the next matching PUT, one state per GET, the last
//                    kept ("Succeeded" when nothing is scripted)               see provisioning()
//   deletions        {"path" | "path_contains" | "type", "polls"}: a DELETE answered 202 and
//                    the resource "Deleting" for that many GETs
//   resources        {"id", "body", "listed"}: resources standing already (a foreign group,
//                    an adopted account, a resource of a type the listing skips)
//   public_ips       {path or name: address | null}   (default 127.0.0.1 once provisioned)
//   instance_views   {VM path or name: {"power", "provisioning", "agent" (null: no agent)} |
//                    {"view": {...}}}
//   run_commands     {"name" | "path_contains", "states", "exit_code", "output", "error",
//                    "box" (a folder: the PUT's script runs for real on the throw-away box
//                    in it, whose exit and output the execution then reports)}
//   metrics          {account path or "*": {"write": [[totals]] | null, "all": ...}}
//   principals       principal ids that exist besides the identities' own
//   settings         {"page_size", "empty_first_page" (true: every listing's first page is
//                    empty and links to the rest), "public_ip_address", "principal_not_found"
//                    (the next n role assignment PUTs of a known principal fail with
//                    PrincipalNotFound)}
//   login            {"tenant", "client_id", "client_secret", "federated_token",
//                    "identity_header", "token_lifetime" (seconds, default 3599)}
// Behaviour a test can rely on: PUT 201 new / 200 existing; DELETE 200, 202 while deleting, 204
// for a resource that is not there (404 for a group), every resource below the deleted one
// gone with it; a reference to a resource that does not stand is refused (400
// InvalidResourceReference, LinkedInvalidPropertyId for an empty id), and so is the delete of
// one still in use (NicInUse, PublicIPAddressInUse, InUseSubnetCannotBeDeleted,
// InUseNetworkSecurityGroupCannotBeDeleted, OperationNotAllowed for an attached disk,
// ServiceResourceNotEmpty for a vault with protected items); role assignments: PrincipalNotFound
// for an unknown principal, 409 RoleAssignmentExists for the same role, principal and scope under
// another name; a protected item deleted while the vault's soft delete is on stays,
// isScheduledForDeferredDelete; every Resource Manager reply carries a fresh
// x-ms-correlation-request-id.
class AzureFake {
public:
    // Starts the fake with `seed` (a script) applied first. Sign-in values the seed leaves out
    // get test values of their own (a secret, a federated token and an identity header that
    // look like nothing else, so a scan for them finds only leaks).
    explicit AzureFake(nlohmann::json seed = nlohmann::json::object());
    ~AzureFake();
    AzureFake(const AzureFake&) = delete;
    AzureFake& operator=(const AzureFake&) = delete;

    int port() const { return port_; }
    // "http://127.0.0.1:<port>": the Resource Manager root and the authority host.
    std::string url() const;
    // The scope of a Resource Manager token at this fake: url() + "/.default".
    std::string arm_scope() const;
    // url() + "/msi/token": the managed identity endpoint.
    std::string identity_endpoint() const;
    // url(): the instance metadata service answers /metadata/identity/oauth2/token here.
    std::string metadata_url() const;

    const std::string& subscription() const { return subscription_; }
    const std::string& tenant() const { return tenant_; }
    const std::string& client_id() const { return client_id_; }
    const std::string& client_secret() const { return client_secret_; }
    const std::string& federated_token() const { return federated_token_; }
    const std::string& identity_header() const { return identity_header_; }
    // A file holding federated_token(), for AZURE_FEDERATED_TOKEN_FILE.
    std::string federated_token_file() const;

    // The environment of a tool run that signs in with the client secret and talks to this
    // fake: the endpoints, the subscription and the secret set, the other sign-in sources
    // (federated token file, identity endpoint) removed.
    std::map<std::string, std::optional<std::string>> env() const;

    // Applies a script (see above); a script the fake refuses fails the test's call with the
    // fake's reason.
    void script(const nlohmann::json& changes);
    // One fault, e.g. fault({{"method", "PUT"}, {"path_contains", "/virtualMachines/"},
    // {"status", 502}, {"body", "bad gateway"}, {"correlation_id", "corr-1"}}).
    void fault(const nlohmann::json& fault);
    // The provisioningState sequence of the next PUT to `path` (exact, any case).
    void provisioning(const std::string& path, const std::vector<std::string>& states);
    // Empties the request log, the violations and the token log.
    void clear();

    // Every request but the control ones, oldest first: seq, kind (arm, login, identity, imds),
    // method, path (without query), query (text), params (name -> value), api_version,
    // operation (operationId or null), headers (lower-case names), body (text), json (the body
    // parsed, or null), status.
    std::vector<nlohmann::json> requests() const;
    // The Resource Manager requests alone.
    std::vector<nlohmann::json> arm_requests() const;
    // "<method> <path>" of every Resource Manager request, oldest first, the query left out.
    std::vector<std::string> request_lines() const;
    // The violations, oldest first: seq, kind (description, auth, login, identity, imds),
    // method, path, query, api_version, operation, problems (texts).
    std::vector<nlohmann::json> violations() const;
    // One line per violation ("<method> <path>?<query>: <problem>; ..."), for messages.
    std::string violations_text() const;
    // Every stored resource as a GET shows it, in creation order (reading does not move a
    // provisioning sequence on).
    std::vector<nlohmann::json> resources() const;
    // The stored resource with that id (any case), or none.
    std::optional<nlohmann::json> resource(std::string_view id) const;
    // Every token request: seq, source (secret, assertion, identity, imds), scope (the scope
    // or resource asked for), audience, client_id, status, access_token (when handed out).
    std::vector<nlohmann::json> token_requests() const;
    // The tokens handed out per scope (or resource) asked for.
    std::map<std::string, int> token_counts() const;

    // A request of the test's own to the fake, e.g. call("PUT", path + "?api-version=...",
    // body, token()); a body is sent as JSON. `token` empty: no Authorization header.
    struct Reply {
        int status = 0;
        nlohmann::json json; // the body parsed, or null when it is not JSON
        std::string text;    // the body as sent
        net::Headers headers;
    };
    Reply call(const std::string& method, const std::string& path_and_query,
               const std::optional<nlohmann::json>& body = std::nullopt,
               const std::string& token = "") const;
    // A token for `scope` (default arm_scope()) through the client-secret endpoint.
    std::string token(const std::string& scope = "") const;

    // Every call above may come from several threads at once.

    // Stops the fake now (a stopped fake refuses connections).
    void stop();

private:
    Reply send(const std::string& method, const std::string& path_and_query,
               const std::string& body, const std::string& content_type,
               const std::string& token) const;
    nlohmann::json control_get(const std::string& what) const;

    TempDir dir_;
    int port_ = 0;
    int pid_ = -1;
    std::string subscription_;
    std::string tenant_;
    std::string client_id_;
    std::string client_secret_;
    std::string federated_token_;
    std::string identity_header_;
    // One client may not carry two requests at once (its connections are shared without a
    // lock), and a sweep's lanes read the fake from threads of their own: its requests go out
    // one at a time, as the fake answers them anyway.
    mutable std::mutex sending_;
    std::unique_ptr<net::Client> client_;
};

} // namespace dizazuzaviru::testkit
