#pragma once

#include "aws/aws_call.hpp"
#include "aws/aws_endpoint.hpp"
#include "aws/aws_request.hpp"
#include "aws/credential_chain.hpp"
#include "base/clock.hpp"
#include "base/env.hpp"
#include "base/error.hpp"
#include "cloudflare/cloudflare.hpp"
#include "cloudflare/ingress.hpp"
#include "live_aws/ownership.hpp"
#include "provider/params.hpp"
#include "provider/provider.hpp"
#include "provider/tcp.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pugi {
class xml_document;
class xml_node;
} // namespace pugi

namespace dizazuzaviru::apply::live_aws {

using provider::count_param;
using provider::Found;
using provider::list_param;
using provider::ProviderError;
using provider::SocketAddress;
using provider::system_tcp;
using provider::Tcp;
using provider::text_param;
using provider::whole_param;
using provider::whole_param_or;
template <class T> using Result = provider::Result<T>;

// One AWS service client: the service and the region its calls go to and are signed for. The
// global services (IAM, Route 53) go to their one endpoint signed for us-east-1 whatever the
// region; every client's endpoint can be replaced by AWS_ENDPOINT_URL_<SERVICE> (or
// AWS_ENDPOINT_URL), read at each call.
struct Client {
    aws_endpoint::Service service = aws_endpoint::Service::ec2;
    std::string region;

    bool operator==(const Client&) const = default;
};

// The provider's ten clients, all on one credential, retry policy and connection pool.
struct Clients {
    Client ec2;
    Client dlm;
    Client iam;
    Client s3;
    Client cloudwatch;
    Client route53;
    Client acm;
    Client ssm;
    // Service Quotas in the provider's region.
    Client quotas;
    // Service Quotas in us-east-1, where AWS keeps the quotas of its global services.
    Client quotas_us_east_1;
};

// The seams of the provider; the defaults are the real ones.
struct Options {
    // The jitter of the retry waits.
    aws_call::Jitter jitter = aws_call::random_jitter();
    // Name resolution and TCP connects of the readiness checks.
    std::shared_ptr<Tcp> tcp = system_tcp();
    // The HTTP settings of every AWS call.
    net::Options http = aws_call::default_options();
    // Shown every AWS request before it is sent, one at a time (none by default).
    aws_call::Observer observe = {};
};

// The provider's region: AWS_REGION when it is set and valid UTF-8 (also when it is empty), else
// AWS_DEFAULT_REGION on the same terms, else "us-east-1".
std::string region_of(const env::Lookup& env);

// The role session name of a text: every character that is not an ASCII letter, an ASCII digit
// or one of "+=,.@_-" replaced by one "-" (a multi-byte character by one "-" too), cut to its first
// 64 characters.
std::string session_name(std::string_view text);

// Appends "DIZAZUZAVIRU-OVERLAY-USER-DATA-LOG: <line>\n" for each line to `out` and returns it.
std::string overlay_log_lines(const std::vector<std::string>& lines, std::string out);

// An elastic IP's public address and the instance it is associated with, if any.
struct AddressFacts {
    std::string public_ip;
    std::optional<std::string> instance_id;

    bool operator==(const AddressFacts&) const = default;
};

// A Route 53 record set: its values in reply order and its TTL (0 when it has none).
struct RecordSet {
    std::vector<std::string> values;
    std::int64_t ttl = 0;

    bool operator==(const RecordSet&) const = default;
};

// An ACM certificate: its status text as ACM sends it (empty when absent) and its DNS validation
// records (name, value) in reply order.
struct Certificate {
    std::string status;
    provider::Validation validation;

    bool operator==(const Certificate&) const = default;
};

// An elastic IP's association with one instance: what probes find and the id that disassociates it.
struct Association {
    Found found;
    std::string association_id;

    bool operator==(const Association&) const = default;
};

// Whether a tag change puts tags on or takes them off.
enum class TagChange { add, remove };

// A hosted zone as the account's listing shows it: its bare id, its name and the caller
// reference it was made under.
struct ListedZone {
    std::string id;
    std::string name;
    std::string caller_reference;

    bool operator==(const ListedZone&) const = default;
};

// Where a shape c tenant is made: the ZizizOZ executable (ZIZIZOZ_BIN when it holds more than
// white space, else "zizizoz" on the search path) and the installation's estate directory,
// <store>/installs/<install id>/estate.
struct TenantPaths {
    std::string program;
    std::filesystem::path data_dir;

    bool operator==(const TenantPaths&) const = default;
};

// The quorv.toml the ZizizOZ executable reads, from a tenant step's parameters; every text is a
// TOML basic string with its quotes, backslashes and control characters escaped.
std::string quorv_toml(const nlohmann::json& params);

// The period in seconds of a metric read from `start` to `end`: 60 s while the range is within
// CloudWatch's 1440 datapoints of one request (a day), longer beyond, in the steps CloudWatch
// keeps its older figures in (300 s past 15 days, 3600 s past 63 days).
std::int64_t metric_period(std::int64_t start, std::int64_t end);

// The document of an XML operation's reply, as the call layer read it.
struct Xml {
    std::shared_ptr<const pugi::xml_document> doc;

    pugi::xml_node document_element() const;
};

// The most pages one AWS listing is read to: past it the listing is broken or hostile, and fails
// rather than being walked without end.
inline constexpr int max_listing_pages = 1000;

// What a page of a listing names of the next one: the texts the next request sends, in order
// (the empty text for a part the reply does not name); empty for the first page.
using Continuation = std::vector<std::string>;

// What one page of a listing says of the next: whether more pages follow, and the continuation
// that asks for the next one (its first part empty when the reply names none).
struct NextPage {
    bool more = false;
    Continuation continuation;
};

// How a paged XML listing names its next page.
struct Paging {
    // The paths below the document element of the continuation's parts, in the order the next
    // request sends them; a reply that names a next page always names the first.
    std::vector<std::string_view> next;
    // The path at which the listing says "true" while more pages follow; empty for a listing
    // whose continuation alone says so.
    std::string_view truncated = {};
};

// The live provider of AWS plans. It reaches AWS only through the call layer (signed, retried,
// every failure typed) and keeps nothing between operations but the unread notes of the last
// listing and the secrets of the run. Every call blocks the calling thread until its reply.
// Not copyable: it owns its credential sources, and the call layer refers to them.
class LiveAws final : public provider::Provider {
public:
    // The provider of the region that the environment names (`region_of`), for the installation
    // `install_id` (which names an assumed role's session and is not kept). Fails, sending
    // nothing, when no credential source is set up anywhere.
    static Result<std::unique_ptr<LiveAws>> make(std::string_view install_id, clock::Clock& clock,
                                                 const env::Lookup& env, Options options = {});
    // The same for a given region. With AWS_ROLE_ARN set (valid UTF-8, not empty) every call is
    // signed with that role, assumed from the chain's credential under the session name
    // "dizazuzaviru-" + install id; the role is assumed at the first call that needs it.
    static Result<std::unique_ptr<LiveAws>> in_region(std::string region,
                                                      std::string_view install_id,
                                                      clock::Clock& clock, const env::Lookup& env,
                                                      Options options = {});

    LiveAws(const LiveAws&) = delete;
    LiveAws& operator=(const LiveAws&) = delete;
    ~LiveAws() override;

    const std::string& region() const { return region_; }
    const Clients& clients() const { return clients_; }
    // The role the calls are signed with; none when no role is assumed.
    const std::optional<credential_chain::Role>& role() const { return role_spec_; }

    // One AWS call through a client: its endpoint, signature, retries and typed failure.
    std::expected<aws_call::Reply, aws_error::Failure>
    call(const Client& client, std::string_view operation, const aws_request::Request& request);

    // ---- the provider interface ----
    provider::Cloud cloud() override;
    Result<std::string> create(const resources::Step& step, const nlohmann::json& params,
                               const std::string& client_token,
                               const resources::Tags& tags) override;
    Result<std::optional<Found>> probe_by_token(resources::Kind kind,
                                                const std::string& client_token) override;
    // Sends what a stopped create of several requests still owes: a security group's ingress
    // rules, a bucket's tags and settings, a role's inline policy, an instance profile's role,
    // a hosted zone's tags.
    // Every other kind is made by one request and answers the found id without a request.
    Result<std::string> finish_create(const resources::Step& step, const nlohmann::json& params,
                                      const std::string& client_token, const resources::Tags& tags,
                                      const Found& found) override;
    Result<std::optional<Found>> probe_by_id(resources::Kind kind, const std::string& id) override;
    Result<std::vector<Found>> probe_by_tag(resources::Kind kind, const std::string& key,
                                            const std::string& value) override;
    Result<void> delete_resource(resources::Kind kind, const std::string& id) override;
    // Every resource of the fifteen listed kinds under "dizazuzaviru:install" = install id; on
    // success the unread notes become the one Cloudflare note (no Cloudflare token handed in) or
    // nothing. A failure lists nothing and leaves the notes as they were.
    Result<std::vector<Found>> list_by_tag(const std::string& install_id) override;
    Result<std::optional<Found>> adopt(resources::Kind kind, const std::string& id,
                                       const resources::Tags& tags) override;
    Result<void> release(resources::Kind kind, const std::string& id,
                         const resources::Tags& tags) override;
    Result<nlohmann::json> bucket_stats(resources::Kind kind, const std::string& id,
                                        const std::string& since) override;
    // An elastic IP's public address, or an instance's private one (the first instance of the
    // reply that has one); none for other kinds, without a request.
    Result<std::optional<std::string>> address_of(resources::Kind kind,
                                                  const std::string& id) override;
    // Replaces the run's secrets whole.
    void user_data_secrets(const provider::Secrets& secrets) override;
    // The installation's Cloudflare steps: each probe, delete and listing of a tunnel or a
    // direct record goes only with the token its own step names (`cloudflare::Tokens`).
    void cloudflare_steps(const std::vector<provider::CloudflareStep>& steps) override;
    // What the installation's roles and instance profiles may be called, beside what its install
    // id names (`describe`).
    void step_names(const provider::StepNames& names) override;
    // Where a tenant's estate directory is, and which estates a tenant's delete looks through
    // for the journal that records its instance (`tenant_paths`, `delete_tenant`).
    void estates(const provider::Estates& estates) override;
    // {"private", "public", "state", "zone"}, each a text or null; none when EC2 itself answers
    // that it does not know the instance (`not_found`).
    Result<std::optional<nlohmann::json>> instance_facts(const std::string& id) override;
    // Asks EC2 to stop or start the instance and returns at once.
    Result<void> instance_stop(const std::string& id) override;
    Result<void> instance_start(const std::string& id) override;
    // The instance's state name in any state; none when EC2 reports no status or does not know it.
    Result<std::optional<std::string>> instance_state(const std::string& id) override;
    // Status checks, the console tail and, when a channel is named, the SSM registration. Only a
    // failed status read fails the whole; the other parts say "not read: ..." instead.
    Result<provider::BootDiagnostics>
    boot_diagnostics(const std::string& machine_id,
                     const std::optional<std::string>& channel) override;
    Result<std::optional<provider::Validation>>
    certificate_validation(const std::string& id) override;
    // The notes of the last successful listing; sends nothing.
    std::vector<std::string> unread() override;
    Result<provider::PostInstallOutcome> run_after_install(const resources::Step& step,
                                                           const nlohmann::json& request) override;
    Result<provider::QuotaReading> quota(const quota::QuotaSpec& spec,
                                         const std::string& region) override;
    Result<std::vector<nlohmann::json>> list_versions(const std::string& bucket,
                                                      const std::string& prefix) override;
    Result<std::string> snapshot_create(const std::string& volume_id,
                                        const std::string& description,
                                        const resources::Tags& tags) override;
    Result<std::optional<nlohmann::json>> snapshot_facts(const std::string& id) override;
    Result<std::optional<nlohmann::json>>
    s3_gateway_on_route_table(const std::optional<std::string>& network_id,
                              const std::string& service_name) override;

    // ---- waits and readiness ----
    // Waits until EC2 no longer lists the instance (gone, shutting down or terminated): at most
    // 120 lookups 5 s apart, then "still not settled after 600 s". A failed lookup ends it.
    Result<void> wait_until(const std::string& instance_id);
    // Whether host:port accepts a TCP connection: each resolved address tried in order with a
    // 5 s connect time-out; false when nothing resolves or nothing accepts. Never fails.
    bool tcp_answers(std::string_view host, std::uint16_t port);
    // The instance's state and its two status checks; console, tail and channel left empty.
    Result<provider::BootDiagnostics> status_checks(const std::string& instance_id);

    // ---- lookups ----
    // The resources of a kind that stand now, narrowed by EC2 tag filters and optionally to one
    // provider id; all or nothing. Kinds with no cloud object of their own answer an empty list;
    // Azure kinds are refused ("describe {kind}: not an AWS resource"). IAM lists roles and
    // profiles without their tags, each read by a request of its own: under an install tag
    // filter, once `step_names` has named any, only those of the names it gave for either kind,
    // or named after the install id ("<install id>-..." or "zizizoz-<install id>-vm"), are read.
    Result<std::vector<Found>> describe(resources::Kind kind, std::vector<Filter> filters,
                                        const std::optional<std::string>& id);
    // The VPC a step names, or when it names none (an empty text) the account's default VPC in
    // the provider's region (filter "is-default"); an account without one fails as DescribeVpcs
    // of kind security-group, asking for parameters.vpc_id.
    Result<std::string> vpc_or_default(std::string vpc);
    // The VPC's main route table; a VPC that lists none fails ("VPC {} has no main route table").
    Result<std::string> main_route_table(const std::string& vpc_id);
    // The allocation's public address and instance; a failure of kind box-ready.
    Result<AddressFacts> address_facts(const std::string& allocation_id);
    // A bucket's tags: none when the bucket does not exist, an empty map when it has no tag set.
    Result<std::optional<resources::Tags>> bucket_tags(const std::string& bucket);
    Result<std::optional<Found>> role_found(const std::string& name);
    Result<std::optional<Found>> profile_found(const std::string& name);
    // The account's hosted zones as (bare id, name), every page.
    Result<std::vector<std::pair<std::string, std::string>>> hosted_zones();
    // A hosted zone by id, or by "name:" and its domain; none when it does not exist.
    Result<std::optional<Found>> zone_found(const std::string& id);
    // The zone made under a client token, with the tags it carries: the one whose caller
    // reference is the token, else one that carries the token tag; none when neither stands.
    // Route 53 keeps the caller reference of every zone, and a zone stands from its create on,
    // before its tags go on: so a create stopped in between, or whose tagging was refused, still
    // finds its zone.
    Result<std::optional<Found>> zone_of_token(const std::string& client_token);
    Result<std::optional<RecordSet>> record_set(const std::string& zone_id, const std::string& name,
                                                const std::string& type);
    Result<std::optional<resources::Tags>> record_owner(const std::string& zone_id,
                                                        const std::string& name);
    Result<std::optional<Certificate>> certificate(const std::string& arn);
    Result<std::vector<std::string>> certificates();
    // ---- bucket statistics ----
    // The sum of an S3 request metric of the bucket's "dizazuzaviru" filter from `start` (Unix
    // seconds) to a minute from now; none when CloudWatch has no datapoint. Negative sums count
    // as 0, fractions are cut, and sums beyond 64 bits saturate.
    Result<std::optional<std::uint64_t>> s3_metric_sum(const std::string& bucket,
                                                       std::string_view metric, std::int64_t start);

    // ---- tenants ----
    // The executable and the estate directory for a step's tags (the installation from
    // "dizazuzaviru:install", "zizizoz" without it), the directory as the handed estates name
    // it; the environment is read at each call. An install id that could leave the store is
    // refused, and so is every tenant before the estates were handed over.
    Result<TenantPaths> tenant_paths(const resources::Tags& tags) const;
    // <data dir>/tenants/<tenant key>/create-journal.json.
    static std::filesystem::path tenant_journal(const std::filesystem::path& data_dir,
                                                std::string_view tenant_key);
    // The "provider_id" of the journal's first "instance" step whose status is "created"; none
    // for anything else (no file, not JSON, no such step). Never fails.
    static std::optional<std::string> tenant_instance_of(const std::filesystem::path& journal);

    // A volume attachment by its id (volume id "@" instance id): the id unchanged, without tags,
    // when the volume is attached to exactly that instance in any attachment state; none when the
    // id has no "@" (no request), the volume is unknown or attached elsewhere.
    Result<std::optional<Found>> attachment(const std::string& id);
    // An address association by its id (allocation id "@" instance id) with the AWS association
    // id; none when the id has no "@" (no request), the allocation is unknown, or its address is
    // not associated with that instance.
    Result<std::optional<Association>> association(const std::string& id);
    // A VPC or subnet by its EC2 id with its tags; none for other kinds (no request) and for an id
    // EC2 does not know or cannot read.
    Result<std::optional<Found>> network_found(resources::Kind kind, const std::string& id);
    // The network a plan names, by its EC2 id and with its tags: "default" (vpc) is the
    // account's default VPC, "default:<zone>" (subnet) that zone's default subnet, any other id
    // is looked up as it stands; none when no such network exists.
    Result<std::optional<Found>> network_named(resources::Kind kind, const std::string& id);
    // Adds the tags to a hosted zone, or takes their keys off it (Route 53 ChangeTagsForResource).
    Result<void> zone_tag(const std::string& zone_id, const resources::Tags& tags,
                          TagChange change);

    // ---- Route 53 changes ----
    // One change batch of two changes with the same action: the record (name through
    // `resources::fqdn`, one resource record per value, in order) and its owner TXT record
    // "_dizazuzaviru.<name>" holding `owner_text`. Route 53 applies both or neither.
    Result<void> change_records(const std::string& zone_id, std::string_view action,
                                const std::string& name, const std::string& type, std::int64_t ttl,
                                const std::vector<std::string>& values,
                                const std::string& owner_text, std::int64_t owner_ttl);
    // The same batch, its failure as the call layer gave it.
    std::expected<void, aws_error::Failure>
    change_batch(const std::string& zone_id, std::string_view action, const std::string& name,
                 const std::string& type, std::int64_t ttl, const std::vector<std::string>& values,
                 const std::string& owner_text, std::int64_t owner_ttl);

private:
    LiveAws(std::string region, clock::Clock& clock, env::Lookup env, Options options);

    // The document or object of an operation's reply; the call layer has read it as the
    // operation's reply, so an empty body, a web page or another document is the call's failure
    // here as anywhere. An operation whose reply holds nothing to read goes through `call`.
    std::expected<Xml, aws_error::Failure>
    xml_call(const Client& client, std::string_view operation, const aws_request::Request& request);
    std::expected<Xml, aws_error::Failure> query_call(const Client& client, std::string_view action,
                                                      const aws_request::Params& params);
    // Every page of a paged XML listing: the request `request_of` makes of each continuation
    // (empty for the first page), sent again while a reply names one at the paths of `paging`
    // (`read_pages`).
    std::expected<std::vector<Xml>, aws_error::Failure>
    pages(const Client& client, std::string_view operation,
          const std::function<aws_request::Request(const Continuation& next)>& request_of,
          const Paging& paging);
    // Every page of a paged JSON listing: `body` sent, then sent again with the member `token`
    // set to the reply's member of that name while a reply names one (`read_pages`).
    std::expected<std::vector<nlohmann::json>, aws_error::Failure>
    json_pages(const Client& client, std::string_view operation, const nlohmann::json& body,
               std::string_view token = "NextToken");
    // The one loop that follows a listing's continuations: the request of each (`request_of`,
    // given the empty continuation for the first page) and what each reply names of the next
    // (`next_of`). A page that fails fails the whole listing, as the first does; so does a
    // reply that names a continuation already followed (the page just read, or one before it),
    // one that says more pages follow and names none, and a page past `max_listing_pages`:
    // what earlier pages gave is never handed out alone.
    std::expected<std::vector<aws_call::Reply>, aws_error::Failure>
    read_pages(const Client& client, std::string_view operation,
               const std::function<std::expected<aws_request::Request, aws_error::Failure>(
                   const Continuation& next)>& request_of,
               const std::function<std::expected<NextPage, aws_error::Failure>(
                   const aws_call::Reply& reply)>& next_of);
    // Every page of an EC2 describe: the request sent again with NextToken, the reply's
    // nextToken, while a reply carries one (`pages`).
    std::expected<std::vector<Xml>, aws_error::Failure>
    query_pages(const Client& client, std::string_view action, const aws_request::Params& params);
    // Every page of an IAM listing (`pages`): the request sent again with Marker while its
    // "<action>Result" says IsTruncated.
    std::expected<std::vector<Xml>, aws_error::Failure>
    iam_pages(std::string_view action, const aws_request::Params& params);
    std::expected<nlohmann::json, aws_error::Failure>
    json_call(const Client& client, std::string_view operation, const nlohmann::json& body);
    // The request of a JSON-protocol call and its reply.
    std::expected<aws_call::Reply, aws_error::Failure>
    json_reply(const Client& client, std::string_view operation, const nlohmann::json& body);
    // The object of a REST-JSON operation's reply (DLM).
    std::expected<nlohmann::json, aws_error::Failure>
    rest_json_call(const Client& client, std::string_view operation,
                   const aws_request::Request& request);

    // The create branches, one per group of kinds.
    Result<std::string> create_security_group(const nlohmann::json& params,
                                              const std::string& client_token,
                                              const resources::Tags& tags);
    Result<std::string> create_instance(const nlohmann::json& params,
                                        const std::string& client_token,
                                        const resources::Tags& tags);
    Result<std::string> create_storage(resources::Kind kind, const nlohmann::json& params,
                                       const std::string& client_token,
                                       const resources::Tags& tags);
    Result<std::string> create_box_ready(const nlohmann::json& params);
    Result<std::string> create_tenant(const nlohmann::json& params, const resources::Tags& tags);
    Result<std::string> create_dns(resources::Kind kind, const nlohmann::json& params,
                                   const std::string& client_token, const resources::Tags& tags);
    Result<std::string> create_certificate(resources::Kind kind, const nlohmann::json& params,
                                           const std::string& client_token,
                                           const resources::Tags& tags);
    Result<std::string> create_cloudflare(resources::Kind kind, const nlohmann::json& params,
                                          const resources::Tags& tags);
    // A tunnel found by its token from a create that stopped before its ingress and CNAME.
    Result<std::string> finish_cloudflare(resources::Kind kind, const nlohmann::json& params,
                                          const resources::Tags& tags, const Found& found);
    Result<std::string> create_zone(const nlohmann::json& params, const std::string& client_token,
                                    const resources::Tags& tags);
    Result<std::string> create_record(const nlohmann::json& params, const std::string& client_token,
                                      const resources::Tags& tags);
    Result<std::string> wait_issued(const nlohmann::json& params);
    Result<std::optional<Found>> probe_issued(const std::string& id);
    Result<void> delete_zone(const std::string& id);
    Result<void> delete_record(const std::string& id);
    Result<void> delete_certificate(const std::string& arn);
    Result<std::string> create_s3_endpoint(const nlohmann::json& params,
                                           const std::string& client_token,
                                           const resources::Tags& tags);
    Result<std::string> create_bucket(const nlohmann::json& params, const std::string& client_token,
                                      const resources::Tags& tags);
    Result<std::string> create_snapshot_policy(const nlohmann::json& params,
                                               const std::string& client_token,
                                               const resources::Tags& tags);
    Result<std::string> create_iam(resources::Kind kind, const nlohmann::json& params,
                                   const std::string& client_token, const resources::Tags& tags);
    Result<std::string> create_bucket_copy(const nlohmann::json& params,
                                           const std::string& client_token,
                                           const resources::Tags& tags);

    // The parts of the creates above that follow the first request, each safe to repeat: a
    // stopped create is finished by sending them again.
    // The group's ingress rules; rules that stand already are left as they are.
    Result<void> open_ingress(const std::string& group, const nlohmann::json& params);
    // One PUT of a bucket or one of its sub-resources.
    Result<void> put_bucket(const std::string& bucket, std::string_view operation,
                            std::string query, std::string body);
    // Tags, public access block, encryption, versioning, lifecycle and metrics, each put whole.
    Result<void> settle_bucket(const std::string& name, const nlohmann::json& params,
                               const resources::Tags& tags);
    // A role or profile that answered the step's create with EntityAlreadyExists taken as the
    // step's own when it carries the step's tags; otherwise the failure that names it.
    Result<void> claim_standing_iam(resources::Kind kind, const std::string& name,
                                    const resources::Tags& tags, const aws_error::Failure& refusal);
    Result<void> put_role_policy(const std::string& name, const nlohmann::json& params);
    Result<void> add_profile_role(const std::string& name, const nlohmann::json& params);
    // The DLM default role's managed policy attached; `ensure_dlm_policy` attaches it only when
    // the role lacks it and says whether it did.
    Result<void> attach_dlm_policy();
    Result<bool> ensure_dlm_policy();

    // The two channels of run_after_install.
    Result<provider::PostInstallOutcome> read_console_marker(const resources::Step& step,
                                                             const std::string& instance,
                                                             std::int64_t timeout);
    Result<provider::PostInstallOutcome> run_over_ssm(const resources::Step& step,
                                                      const std::string& instance,
                                                      const nlohmann::json& request,
                                                      std::int64_t timeout);

    // Lookups of describe by branch.
    Result<std::vector<Found>> describe_ec2(resources::Kind kind,
                                            const std::vector<Filter>& filters,
                                            const std::optional<std::string>& id);
    Result<std::vector<Found>> describe_policies(const std::vector<Filter>& filters,
                                                 const std::optional<std::string>& id);
    // The names of every bucket of the account, every page.
    std::expected<std::vector<std::string>, aws_error::Failure> bucket_names();
    Result<std::vector<Found>> describe_buckets(const std::vector<Filter>& filters,
                                                const std::optional<std::string>& id);
    Result<std::vector<Found>> describe_iam(resources::Kind kind,
                                            const std::vector<Filter>& filters,
                                            const std::optional<std::string>& id);
    // Every hosted zone of the account with its caller reference, every page.
    Result<std::vector<ListedZone>> listed_zones();
    Result<std::vector<Found>> describe_zones(const std::vector<Filter>& filters,
                                              const std::optional<std::string>& id);
    Result<std::vector<Found>> describe_records(const std::vector<Filter>& filters,
                                                const std::optional<std::string>& id);
    Result<std::vector<Found>> describe_certificates(const std::vector<Filter>& filters,
                                                     const std::optional<std::string>& id);
    Result<std::vector<Found>> describe_cloudflare(resources::Kind kind,
                                                   const std::vector<Filter>& filters,
                                                   const std::optional<std::string>& id);

    // The delete branches that need more than one call.
    Result<void> delete_security_group(const std::string& id);
    Result<void> delete_instance(const std::string& id);
    Result<void> delete_volume(const std::string& id);
    Result<void> delete_attachment(const std::string& id);
    Result<void> delete_association(const std::string& id);
    Result<void> delete_bucket(const std::string& bucket);
    Result<void> delete_role(const std::string& name);
    Result<void> delete_profile(const std::string& name);
    Result<void> delete_endpoint(const std::string& id);
    Result<std::optional<Found>> probe_box_ready(const std::string& id);
    Result<std::optional<Found>> probe_tenant(const std::string& id);
    Result<std::optional<Found>> probe_tenant_by_token(const std::string& client_token);
    // The standing instances that match the filters, as tenants.
    Result<std::vector<Found>> tenant_instances(std::vector<Filter> filters);

    // The kinds whose lookups live in the ingress and tenant parts of the provider: the probes,
    // listings and deletes dispatch to these, each of which answers for its kinds alone.
    // Cloudflare tunnels and direct-reach records by client token and by provider id.
    Result<std::optional<Found>> probe_cloudflare_by_token(resources::Kind kind,
                                                           const std::string& client_token);
    Result<std::optional<Found>> probe_cloudflare_by_id(resources::Kind kind,
                                                        const std::string& id);
    // The delete of a hosted zone, a DNS record with its owner record, an ACM certificate, a
    // Cloudflare tunnel or a direct-reach record; a resource already gone is deleted.
    Result<void> delete_ingress(resources::Kind kind, const std::string& id);
    // The instance id that a shape (c) tenant's create journal records, found by the install id
    // and the tenant key as its client token carries them (the journal's directory under the
    // estate's "tenants" is "t" followed by that key); none when no journal records one.
    Result<std::optional<std::string>> tenant_instance_by_key(const std::string& install_id,
                                                              const std::string& tenant_key);
    // The removal of a tenant through the ZizizOZ executable, in the estate whose journal names
    // its instance. An instance no journal names (a create stopped before the executable wrote
    // it) goes through the executable when it keeps a journal of that tenant, else, or when the
    // executable refuses it, is terminated here; an instance that is gone already is success.
    Result<void> delete_tenant(const std::string& id);
    // A standing instance of a tenant that no journal names, removed as `delete_tenant` says.
    Result<void> delete_unjournaled_tenant(const Found& instance);
    // Runs the executable's "destroy-tenant" for the system and tenant keys in the estate.
    Result<void> destroy_tenant(const std::string& system_key, const std::string& tenant_key,
                                const std::filesystem::path& estate);

    std::string region_;
    std::vector<std::string> unread_;
    Clients clients_;
    provider::Secrets secrets_;
    cloudflare::Tokens cloudflare_;
    provider::StepNames names_;
    provider::Estates estates_;

    clock::Clock& clock_;
    env::Lookup env_;
    Options options_;
    std::unique_ptr<credential_chain::Chain> chain_;
    std::optional<credential_chain::Role> role_spec_;
    std::unique_ptr<credential_chain::AssumedRole> role_;
    std::unique_ptr<aws_call::Caller> caller_;
};

// The idempotency token of a certificate request: the client token's ASCII letters, digits and
// "_", the last 32 of them (all when fewer). A retried request of the same step gets the same
// certificate back.
std::string idempotency_token(std::string_view client_token);

// The role's built inline policy ("zizizoz-one-bucket"), keys sorted: the own bucket's objects
// (its "actions" without s3:ListBucket) and the bucket itself (list and locate), then each overlay
// grant narrowed to the role's own actions, each read bucket (read objects and versions; list and
// locate), and the SSM agent's actions when "command_channel" is exactly "ssm".
nlohmann::json one_bucket_policy(const nlohmann::json& params);

// How the call layer may send one of this provider's operations again, given the request's body:
// the creates that carry no idempotency token (AllocateAddress, CreateLifecyclePolicy,
// CreateSnapshot, CreateSecurityGroup), SendCommand and a Route 53 change batch that creates
// (ChangeResourceRecordSets with a CREATE change) only after a failure that says nothing was
// done, since a second request could make a second resource, start a box script twice or be
// refused because the first made its records; DeleteRolePolicy, RemoveRoleFromInstanceProfile
// and CreateBucket are sent again with each try known (`aws_call::Resend::known_tries`), so that
// a NoSuchEntity after a try that may have acted reads as the entity gone, and a
// BucketAlreadyOwnedByYou after one as the bucket that try made; every other operation is safe
// to send again.
aws_call::Resend resend_of(std::string_view operation, std::string_view body = {});

// The live AWS provider as the commands hold it; a provider that cannot be built becomes the
// command's refusal "no provider: provider unavailable: ...; nothing was created or removed".
std::expected<std::unique_ptr<provider::Provider>, error::Error>
live_provider(std::string_view install_id, clock::Clock& clock, const env::Lookup& env);

} // namespace dizazuzaviru::apply::live_aws
