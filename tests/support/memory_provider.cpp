/*
 * Plays a cloud entirely from maps and lists in memory, so that tests can script what it answers
 * and inspect what it was asked. An operation first passes through `enter`, which logs the call
 * and may return a failure armed earlier; after that it reads or changes `resources_`, mostly
 * through `lookup`. The setters store canned answers or arm one-off misbehaviour, and the
 * operations consume that state later, so a test has to arm before it calls. Creation is the
 * richest path: it checks the token, then the planned name, and then lets the armed half-finished
 * outcomes decide what is left standing. Nothing here locks, so calls and inspection have to
 * happen on one thread or be serialised outside.
 */
#include "support/memory_provider.hpp"

#include "provider/diagnostics.hpp"
#include "provider/standing.hpp"
#include "resources/kinds.hpp"

#include <algorithm>
#include <fmt/core.h>

namespace dizazuzaviru::testkit {

using apply::provider::Found;
using apply::provider::ProviderError;
using apply::provider::Result;
using apply::resources::Kind;
using nlohmann::json;

namespace {

// These kinds start out with the state "running" in `create` and `seed`; the rest get an empty
// state. `has_address` builds on the same test, so a kind added here also gains an address.
bool machine(Kind kind) {
    return kind == Kind::instance || kind == Kind::virtual_machine || kind == Kind::tenant_vm;
}

// Elastic and public IPs have an address without being machines, so they answer `address_of` but
// carry no run state.
bool has_address(Kind kind) {
    return machine(kind) || kind == Kind::elastic_ip || kind == Kind::public_ip;
}

// The number an id ends with ("instance-7" gives 7), for made-up addresses.
std::string ordinal(const std::string& id) {
    // The split is at the last dash, so kinds with dashes in their text still give the trailing
    // number. An id without a dash gives "1". The tail is not checked for digits: a seeded
    // "vm-abc" gives "abc".
    const auto dash = id.rfind('-');
    return dash == std::string::npos ? "1" : id.substr(dash + 1);
}

} // namespace

MemoryProvider::MemoryProvider(apply::provider::Cloud cloud) : cloud_(cloud) {}

// Stores a ready-made error, which `enter` hands back as it is. Its empty message and missing code
// are never read, because the stored error takes precedence.
void MemoryProvider::fail(std::string op, ProviderError error, std::optional<Kind> kind,
                          std::optional<std::size_t> times) {
    faults_.push_back(Fault{std::move(op), kind, std::move(error), "", std::nullopt, times});
}

// No error is stored here, so `enter` builds one at call time, when it knows the kind being asked
// about. One fault without a kind can therefore report a different kind on each call it fails.
void MemoryProvider::fail(std::string op, std::string message, std::optional<std::string> code,
                          std::optional<Kind> kind, std::optional<std::size_t> times) {
    faults_.push_back(
        Fault{std::move(op), kind, std::nullopt, std::move(message), std::move(code), times});
}

// Assignment replaces an earlier instruction for the same kind, including whatever count it had
// left; the counts do not add up.
void MemoryProvider::half_make(Kind kind, std::string message, std::size_t times, Left left) {
    half_made_[kind] = HalfMade{std::move(message), times, left};
}

// Entries queue up: arming a kind twice breaks off two creates of it, in the order they were
// armed.
void MemoryProvider::break_off_create(Kind kind, bool tagged) {
    broken_off_.emplace_back(kind, tagged);
}

// Affects creates and finishes from here on. Resources already standing keep the tags and token
// they have.
void MemoryProvider::tagless(Kind kind) {
    tagless_.push_back(kind);
}

// Holds a single id, so a second call replaces the first. `probe_by_id` is the one reader;
// deletes, adoption and listings still see the resource.
void MemoryProvider::absent_to_probes(std::string id) {
    absent_to_probes_ = std::move(id);
}

// Ids collect here until a listing succeeds, so several can be hidden from the same listing.
void MemoryProvider::hide_from_next_listing(std::string id) {
    hidden_.push_back(std::move(id));
}

void MemoryProvider::fail_on_call(std::string op, std::size_t nth, std::string message) {
    // With no kind set, calls of the operation for any kind count towards `nth`.
    Fault fault{std::move(op), std::nullopt, std::nullopt, std::move(message), std::nullopt, 1};
    // For `nth` 3 the skip is 2: two calls pass, the third fails, and the single use is then
    // spent. An `nth` of 0 acts like 1, which also keeps the unsigned subtraction from wrapping.
    fault.skip = nth == 0 ? 0 : nth - 1;
    faults_.push_back(std::move(fault));
}

// Returns copies, so the result stays as it was when later operations change or erase the
// resources. Unlike `list_by_tag`, it logs no call, meets no faults and ignores the hidden ids,
// which makes it fit for checking what really stands.
std::vector<MemoryProvider::Resource>
MemoryProvider::under_install(const std::string& install_id) const {
    std::vector<Resource> out;
    for (const auto& [id, r] : resources_) {
        const auto tag = r.tags.find(std::string(apply::resources::install_tag));
        if (tag != r.tags.end() && tag->second == install_id) {
            out.push_back(r);
        }
    }
    return out;
}

// Replaces a resource already held under this id. The returned reference lets a test fill in
// parameters or a token afterwards, and stays valid until that resource is erased, since a map
// does not move its elements. Seeding does not advance `counter_`, so pick ids that `next_id` will
// not hand out later.
MemoryProvider::Resource& MemoryProvider::seed(Kind kind, std::string id,
                                               apply::resources::Tags tags) {
    Resource r;
    r.id = id;
    r.kind = kind;
    r.tags = std::move(tags);
    r.state = machine(kind) ? "running" : "";
    return resources_[id] = std::move(r);
}

void MemoryProvider::set_quota(const std::string& code, apply::provider::QuotaReading reading) {
    quotas_[code] = std::move(reading);
}

void MemoryProvider::set_versions(const std::string& bucket, std::vector<json> versions) {
    versions_[bucket] = std::move(versions);
}

void MemoryProvider::set_s3_gateway(std::optional<json> endpoint) {
    s3_gateway_ = std::move(endpoint);
}

void MemoryProvider::set_unread(std::vector<std::string> notes) {
    unread_ = std::move(notes);
}

void MemoryProvider::set_outcome(const std::string& step_id,
                                 apply::provider::PostInstallOutcome outcome) {
    outcomes_[step_id] = std::move(outcome);
}

void MemoryProvider::set_console(std::string text) {
    console_ = std::move(text);
}

void MemoryProvider::set_validation(const std::string& certificate_id,
                                    apply::provider::Validation pairs) {
    validations_[certificate_id] = std::move(pairs);
}

// Looks at the exact id alone, without the kind check or the name and join matching of `lookup`.
// The pointer is valid until the resource is deleted.
const MemoryProvider::Resource* MemoryProvider::find(const std::string& id) const {
    const auto it = resources_.find(id);
    return it == resources_.end() ? nullptr : &it->second;
}

std::optional<ProviderError> MemoryProvider::enter(const std::string& op,
                                                   std::optional<Kind> kind) {
    // Logged before the faults are tried, so `calls()` counts failed calls as well.
    calls_.push_back(op);
    // Newest first. A fault that does not match or is still skipping lets the search go on, so an
    // older fault for the same operation can still fail this call.
    for (auto it = faults_.rbegin(); it != faults_.rend(); ++it) {
        // Kinds are compared only when both sides have one. A fault armed for a kind therefore
        // also hits a call that names none, such as "list-by-tag".
        if (it->op != op || (it->kind && kind && *it->kind != *kind)) {
            continue;
        }
        if (it->skip > 0) {
            // The countdown moves on matching calls that get this far. A newer fault that fires
            // first ends the search, and that call is then not counted here.
            --it->skip;
            continue;
        }
        // Built before the erase below, since the message, the code and the stored error all live
        // in the fault. A call without a kind reports `security_group`.
        ProviderError error =
            it->error ? *it->error
                      : apply::provider::call_error(op, kind.value_or(Kind::security_group),
                                                    it->message, it->code);
        if (it->left) {
            if (--*it->left == 0) {
                // `erase` needs a forward iterator, and the base of a reverse iterator points one
                // element past it; stepping on once before taking the base lands on this very
                // fault. The erase invalidates `it`, which is harmless only because the function
                // returns without looping again.
                faults_.erase(std::next(it).base());
            }
        }
        return error;
    }
    return std::nullopt;
}

std::string MemoryProvider::next_id(Kind kind) {
    // One counter serves all kinds: a bucket made first and an instance made next end in 1 and 2.
    // It never steps back, so deleting a resource does not free its number.
    return fmt::format("{}-{}", apply::resources::to_text(kind), ++counter_);
}

Found MemoryProvider::found(const Resource& r) const {
    return Found{r.id, r.kind, r.tags};
}

// Tries the exact id first, then the planned name or the joined ids, depending on the kind. An id
// that stands under another kind does not match. Since the resource found may have a different id
// from the one asked for, callers use `r->id` when they need the real one. Gives null when nothing
// matches.
MemoryProvider::Resource* MemoryProvider::lookup(Kind kind, const std::string& id) {
    const auto it = resources_.find(id);
    if (it != resources_.end() && it->second.kind == kind) {
        return &it->second;
    }
    // What the kind table says stands under a planned id is found by it, as a cloud finds it: a
    // bucket by its name, an attachment or association by the ids it joins
    // ("<volume or allocation>@<instance>").
    const auto& facts = apply::resources::owner_facts(kind);
    if (facts.planned == apply::resources::OwnerFacts::Planned::name) {
        for (auto& [key, r] : resources_) {
            // `value` throws on JSON that is not an object, hence the check before it. A missing
            // name becomes null, which never equals the text asked for.
            if (r.kind == kind && r.params.is_object()
                && r.params.value("name", json()) == json(id)) {
                return &r;
            }
        }
    }
    const auto at = id.find('@');
    // For "vol-3@instance-7", the parameter named by `facts.joins` must be "vol-3" and
    // `instance_id` must be "instance-7". The split is at the first "@".
    if (facts.planned == apply::resources::OwnerFacts::Planned::join && at != std::string::npos) {
        const std::string first(facts.joins);
        for (auto& [key, r] : resources_) {
            if (r.kind == kind && r.params.is_object()
                && r.params.value(first, json()) == json(id.substr(0, at))
                && r.params.value("instance_id", json()) == json(id.substr(at + 1))) {
                return &r;
            }
        }
    }
    return nullptr;
}

apply::provider::Cloud MemoryProvider::cloud() {
    // Logged by hand rather than through `enter`, because the return type has no room for a
    // failure; `fail("cloud", ...)` has no effect.
    calls_.push_back("cloud");
    return cloud_;
}

Result<std::string> MemoryProvider::create(const apply::resources::Step& step, const json& params,
                                           const std::string& client_token,
                                           const apply::resources::Tags& tags) {
    // Recorded ahead of `enter`, so creates that are told to fail leave their token too.
    create_tokens_.push_back(client_token);
    if (auto error = enter("create", step.kind)) {
        return std::unexpected(*error);
    }
    // The client token makes a create idempotent, as the clouds' own tokens do.
    for (const auto& [id, r] : resources_) {
        // An empty token never matches, otherwise two creates without a token would be taken for
        // one. A match returns the id even if the earlier create was half made or broken off, and
        // it uses up none of the armed outcomes below.
        if (r.kind == step.kind && !client_token.empty() && r.client_token == client_token) {
            return id;
        }
    }
    // What stands under the planned name before the create is the step's only when it carries
    // the step's tags, as the clouds' look before the create says; anything else is left as it
    // stands.
    if (apply::resources::owner_facts(step.kind).planned
            == apply::resources::OwnerFacts::Planned::name
        && params.is_object() && params.value("name", json()).is_string()) {
        const std::string name = params["name"];
        // Reached only when the token matched nothing. The resource found may come from `seed` or
        // from an earlier create whose token was not kept.
        if (const auto* standing = lookup(step.kind, name)) {
            if (!apply::provider::carries_step_tags(step.kind, standing->tags, tags)) {
                return std::unexpected(apply::provider::standing_failure(
                    "create", step.kind,
                    fmt::format("{} {}", apply::resources::to_text(step.kind), name),
                    standing->tags, tags));
            }
            // The standing resource is returned untouched: the new parameters are not written to
            // it and no number is taken from the counter.
            return standing->id;
        }
    }
    Resource r;
    r.id = next_id(step.kind);
    r.kind = step.kind;
    r.tags = tags;
    r.params = params;
    r.client_token = client_token;
    r.state = machine(step.kind) ? "running" : "";
    // Copied out because `r` is moved into the map on each path below, while the id is still
    // needed as key, message or result.
    const std::string id = r.id;
    // Without the token, a repeated create cannot be recognised by it and makes a second resource,
    // unless the planned name catches it first.
    if (std::find(tagless_.begin(), tagless_.end(), step.kind) != tagless_.end()) {
        r.tags.clear();
        r.client_token.clear();
    }
    // Tried before `half_made_`. When both are armed for the kind, this create breaks off and the
    // half-made count stays as it is for the next one.
    if (const auto broken = std::find_if(broken_off_.begin(), broken_off_.end(),
                                         [&](const auto& b) { return b.first == step.kind; });
        broken != broken_off_.end()) {
        if (!broken->second) {
            r.tags.clear();
            r.client_token.clear();
        }
        // The tagged flag has to be read before this, as the erase invalidates `broken`.
        broken_off_.erase(broken);
        // The settings never went out; only a name stands, which the first request gave it.
        json named = json::object();
        // Keeping the name means `lookup` can still find the unfinished resource under its planned
        // name.
        if (r.params.is_object() && r.params.contains("name")) {
            named["name"] = r.params["name"];
        }
        r.params = std::move(named);
        r.finished = false;
        resources_[id] = std::move(r);
        return std::unexpected(apply::provider::unavailable(
            fmt::format("the run broke off after the first request of {}", id)));
    }
    if (auto half = half_made_.find(step.kind); half != half_made_.end()) {
        // A copy, because the entry that owns the text may be erased before the error is built.
        const std::string message = half->second.message;
        // `tagged` skips both clears, `by_token` loses the tags alone, and `untagged` meets both
        // conditions and loses the token as well. `finished` stays true in all three, unlike after
        // a broken-off create.
        if (half->second.left != Left::tagged) {
            r.tags.clear();
        }
        if (half->second.left == Left::untagged) {
            r.client_token.clear();
        }
        resources_[id] = std::move(r);
        if (--half->second.times == 0) {
            half_made_.erase(half);
        }
        return std::unexpected(apply::provider::call_error("create", step.kind, message));
    }
    resources_[id] = std::move(r);
    return id;
}

// Also accepts a resource whose token sits only in its tags, for instance one that was seeded or
// finished later. `create` compares the stored token alone.
Result<std::optional<Found>> MemoryProvider::probe_by_token(Kind kind,
                                                            const std::string& client_token) {
    if (auto error = enter("probe-by-token", kind)) {
        return std::unexpected(*error);
    }
    for (const auto& [id, r] : resources_) {
        const auto tag = r.tags.find(std::string(apply::resources::token_tag));
        const bool tagged = tag != r.tags.end() && tag->second == client_token;
        if (r.kind == kind && !client_token.empty() && (r.client_token == client_token || tagged)) {
            return std::optional<Found>(found(r));
        }
    }
    return std::nullopt;
}

Result<std::string> MemoryProvider::finish_create(const apply::resources::Step& step,
                                                  const json& params, const std::string&,
                                                  const apply::resources::Tags& tags,
                                                  const Found& found) {
    if (auto error = enter("finish-create", step.kind)) {
        return std::unexpected(*error);
    }
    // Searches by the id in `found`, so the resource must still stand; if it was deleted in
    // between, the answer is NotFound.
    auto* r = lookup(step.kind, found.id);
    if (r == nullptr) {
        return std::unexpected(apply::provider::call_error(
            "finish-create", step.kind,
            fmt::format("no {} {}", apply::resources::to_text(step.kind), found.id), "NotFound"));
    }
    // The rest of the create goes out, its tags among them where the kind carries any.
    r->params = params;
    r->finished = true;
    if (std::find(tagless_.begin(), tagless_.end(), step.kind) == tagless_.end()) {
        // Merged key by key: a given tag overwrites its old value and unrelated tags stay.
        for (const auto& [key, value] : tags) {
            r->tags[key] = value;
        }
    }
    return r->id;
}

Result<std::optional<Found>> MemoryProvider::probe_by_id(Kind kind, const std::string& id) {
    if (auto error = enter("probe-by-id", kind)) {
        return std::unexpected(*error);
    }
    // Compares the id of the resource found, not the text asked for, so looking it up by name is
    // answered as absent too.
    if (const auto* r = lookup(kind, id); r != nullptr && r->id != absent_to_probes_) {
        return std::optional<Found>(found(*r));
    }
    return std::nullopt;
}

Result<std::vector<Found>> MemoryProvider::probe_by_tag(Kind kind, const std::string& key,
                                                        const std::string& value) {
    if (auto error = enter("probe-by-tag", kind)) {
        return std::unexpected(*error);
    }
    std::vector<Found> out;
    for (const auto& [id, r] : resources_) {
        const auto tag = r.tags.find(key);
        if (r.kind == kind && tag != r.tags.end() && tag->second == value) {
            out.push_back(found(r));
        }
    }
    return out;
}

Result<void> MemoryProvider::delete_resource(Kind kind, const std::string& id) {
    if (auto error = enter("delete", kind)) {
        return std::unexpected(*error);
    }
    const auto* r = lookup(kind, id);
    // What is gone already counts as deleted, as the clouds' deletes take it.
    if (r == nullptr) {
        return {};
    }
    for (const auto& [key, other] : resources_) {
        // The attachment refers to the volume's real id, so the comparison uses `r->id`. An
        // attachment has to be deleted before its volume.
        if (kind == Kind::data_volume && other.kind == Kind::volume_attachment
            && other.params.is_object() && other.params.value("volume_id", json()) == json(r->id)) {
            return std::unexpected(apply::provider::call_error(
                "delete", kind, fmt::format("volume {} is attached ({})", r->id, other.id),
                "VolumeInUse"));
        }
    }
    // The key is copied because `r->id` lies inside the element being erased.
    resources_.erase(std::string(r->id));
    return {};
}

Result<std::vector<Found>> MemoryProvider::list_by_tag(const std::string& install_id) {
    // No kind is passed, so a fault armed for "list-by-tag" applies whichever kind it names.
    if (auto error = enter("list-by-tag")) {
        return std::unexpected(*error);
    }
    std::vector<Found> out;
    for (const auto& [id, r] : resources_) {
        const auto tag = r.tags.find(std::string(apply::resources::install_tag));
        if (tag != r.tags.end() && tag->second == install_id
            && std::find(hidden_.begin(), hidden_.end(), id) == hidden_.end()) {
            out.push_back(found(r));
        }
    }
    // Cleared by whichever listing gets through, even one for another install id. A listing failed
    // by a fault returns earlier, so the ids stay hidden for the next one.
    hidden_.clear();
    return out;
}

Result<std::optional<Found>> MemoryProvider::adopt(Kind kind, const std::string& id,
                                                   const apply::resources::Tags& tags) {
    if (auto error = enter("adopt", kind)) {
        return std::unexpected(*error);
    }
    auto* r = lookup(kind, id);
    if (r == nullptr) {
        // Adopting something that is not there is an empty answer, not an error, whereas `release`
        // reports NotFound.
        return std::nullopt;
    }
    for (const auto& [key, value] : tags) {
        r->tags[key] = value;
    }
    return std::optional<Found>(found(*r));
}

Result<void> MemoryProvider::release(Kind kind, const std::string& id,
                                     const apply::resources::Tags& tags) {
    if (auto error = enter("release", kind)) {
        return std::unexpected(*error);
    }
    auto* r = lookup(kind, id);
    if (r == nullptr) {
        return std::unexpected(apply::provider::call_error(
            "release", kind, fmt::format("no {} {}", apply::resources::to_text(kind), id),
            "NotFound"));
    }
    for (const auto& [key, value] : tags) {
        // Removal goes by key alone; the value given does not have to match the one on the
        // resource.
        r->tags.erase(key);
    }
    return {};
}

Result<json> MemoryProvider::bucket_stats(Kind kind, const std::string& id,
                                          const std::string& since) {
    if (auto error = enter("bucket-stats", kind)) {
        return std::unexpected(*error);
    }
    if (lookup(kind, id) == nullptr) {
        return std::unexpected(apply::provider::call_error(
            "bucket-stats", kind, fmt::format("no {} {}", apply::resources::to_text(kind), id),
            "NotFound"));
    }
    std::uint64_t bytes = 0;
    // Keyed by the text the caller passed, so `set_versions` must have used the same text, be it
    // the id or the name. A bucket without versions gets an empty list and reports zero objects.
    const auto& versions = versions_[id];
    for (const auto& v : versions) {
        // A size counts only when the JSON holds it as unsigned, as a parsed `5` or a `5u` does;
        // one built from a plain signed `int` is passed over. The entry still counts as an object:
        // sizes 10u and 5u plus an entry without a size give 3 objects and 15 bytes.
        if (v.contains("size") && v["size"].is_number_unsigned()) {
            bytes += v["size"].get<std::uint64_t>();
        }
    }
    return json{{"objects", versions.size()}, {"bytes", bytes}, {"put_requests", 0},
                {"all_requests", 0},          {"since", since}, {"source", "memory"}};
}

Result<std::optional<std::string>> MemoryProvider::address_of(Kind kind, const std::string& id) {
    if (auto error = enter("address-of", kind)) {
        return std::unexpected(*error);
    }
    // Asked by the kind the caller guessed from the id: the resource's own kind decides.
    const auto* r = find(id);
    if (r == nullptr || !has_address(r->kind)) {
        return std::nullopt;
    }
    return std::optional<std::string>("192.0.2." + ordinal(id));
}

void MemoryProvider::user_data_secrets(const apply::provider::Secrets& secrets) {
    calls_.push_back("user-data-secrets");
    // Merges into what was handed over before: a repeated name takes the new value and other names
    // stay.
    for (const auto& [name, value] : secrets) {
        secrets_[name] = value;
    }
}

void MemoryProvider::cloudflare_steps(const std::vector<apply::provider::CloudflareStep>& steps) {
    // Replaces the earlier list as a whole. Naming an empty list still differs from never naming
    // one, because the optional is then set.
    cloudflare_ = steps;
}

Result<std::optional<json>> MemoryProvider::instance_facts(const std::string& id) {
    if (auto error = enter("instance-facts", Kind::instance)) {
        return std::unexpected(*error);
    }
    // Matches `Kind::instance` exactly, as do stop, start and state; the other machine kinds are
    // not found by these calls.
    const auto* r = lookup(Kind::instance, id);
    if (r == nullptr) {
        return std::nullopt;
    }
    const json zone =
        r->params.is_object() && r->params.contains("zone") ? r->params["zone"] : json("zone-a");
    return std::optional<json>(json{{"state", r->state},
                                    {"zone", zone},
                                    {"private", "10.0.0." + ordinal(id)},
                                    {"public", "192.0.2." + ordinal(id)}});
}

Result<void> MemoryProvider::instance_stop(const std::string& id) {
    if (auto error = enter("instance-stop", Kind::instance)) {
        return std::unexpected(*error);
    }
    auto* r = lookup(Kind::instance, id);
    if (r == nullptr) {
        return std::unexpected(apply::provider::call_error(
            "instance-stop", Kind::instance, fmt::format("no instance {}", id), "NotFound"));
    }
    // The old state is not checked, so stopping a stopped instance succeeds. `instance_start`
    // works the same way.
    r->state = "stopped";
    return {};
}

Result<void> MemoryProvider::instance_start(const std::string& id) {
    if (auto error = enter("instance-start", Kind::instance)) {
        return std::unexpected(*error);
    }
    auto* r = lookup(Kind::instance, id);
    if (r == nullptr) {
        return std::unexpected(apply::provider::call_error(
            "instance-start", Kind::instance, fmt::format("no instance {}", id), "NotFound"));
    }
    r->state = "running";
    return {};
}

Result<std::optional<std::string>> MemoryProvider::instance_state(const std::string& id) {
    if (auto error = enter("instance-state", Kind::instance)) {
        return std::unexpected(*error);
    }
    const auto* r = lookup(Kind::instance, id);
    if (r == nullptr) {
        return std::nullopt;
    }
    return std::optional<std::string>(r->state);
}

Result<apply::provider::BootDiagnostics>
MemoryProvider::boot_diagnostics(const std::string& machine_id,
                                 const std::optional<std::string>& channel) {
    if (auto error = enter("boot-diagnostics", Kind::instance)) {
        return std::unexpected(*error);
    }
    apply::provider::BootDiagnostics d;
    // Searched by id without regard to kind, so the other machine kinds get diagnostics too. An
    // unknown id yields default diagnostics instead of a failure.
    const auto it = resources_.find(machine_id);
    if (it == resources_.end()) {
        return d;
    }
    d.state = it->second.state;
    d.system_status = "ok";
    d.instance_status = "ok";
    d.console = fmt::format("booting {}\nready\n", machine_id);
    d.console_tail = {fmt::format("booting {}", machine_id), "ready"};
    if (console_) {
        d.console = *console_;
        // Text and tail are replaced together, so that the tail always belongs to the console text
        // reported.
        d.console_tail = apply::provider::console_tail(*console_);
    }
    d.channel = channel ? fmt::format("{}: registered", *channel) : "";
    return d;
}

Result<std::optional<apply::provider::Validation>>
MemoryProvider::certificate_validation(const std::string& id) {
    if (auto error = enter("certificate-validation", Kind::tls_certificate)) {
        return std::unexpected(*error);
    }
    // Checked before the certificate itself, so pairs set by a test are returned even when no such
    // certificate stands.
    if (const auto it = validations_.find(id); it != validations_.end()) {
        return std::optional<apply::provider::Validation>(it->second);
    }
    if (lookup(Kind::tls_certificate, id) == nullptr) {
        return std::nullopt;
    }
    // One made-up pair, its name derived from the id: an id ending in "-4" gives
    // "_4.validation.example.".
    return std::optional<apply::provider::Validation>(apply::provider::Validation{
        {fmt::format("_{}.validation.example.", ordinal(id)), "_value.acm-validations.example."}});
}

std::vector<std::string> MemoryProvider::unread() {
    calls_.push_back("unread");
    return unread_;
}

Result<apply::provider::PostInstallOutcome>
MemoryProvider::run_after_install(const apply::resources::Step& step, const json& request) {
    if (auto error = enter("run-after-install", step.kind)) {
        return std::unexpected(*error);
    }
    // Comes after the fault check, so a run told to fail shows up in `calls()` but not in
    // `requests()`.
    requests_.push_back(request);
    if (const auto it = outcomes_.find(step.id); it != outcomes_.end()) {
        return it->second;
    }
    // The run number counts requests that were answered from `outcomes_` as well: if the first
    // was, the next default answer is "memory-run-2".
    return apply::provider::PostInstallOutcome{0, fmt::format("ran {}\n", step.id), "",
                                               fmt::format("memory-run-{}", requests_.size())};
}

Result<apply::provider::QuotaReading> MemoryProvider::quota(const apply::quota::QuotaSpec& spec,
                                                            const std::string&) {
    if (auto error = enter("quota", spec.kind)) {
        return std::unexpected(*error);
    }
    // Matched by quota code alone; the region argument plays no part.
    if (const auto it = quotas_.find(spec.code); it != quotas_.end()) {
        return it->second;
    }
    return apply::provider::QuotaReading{100.0, 0.0, spec.name};
}

Result<std::vector<json>> MemoryProvider::list_versions(const std::string& bucket,
                                                        const std::string& prefix) {
    if (auto error = enter("list-versions", Kind::bucket)) {
        return std::unexpected(*error);
    }
    std::vector<json> out;
    // Reads what `set_versions` stored without checking that the bucket stands, so a test needs no
    // resource for it.
    for (const auto& v : versions_[bucket]) {
        // The type checks come first because reading a key that is not text as a string would
        // throw.
        const std::string key = v.is_object() && v.contains("key") && v["key"].is_string()
                                    ? v["key"].get<std::string>()
                                    : "";
        if (key.starts_with(prefix)) {
            out.push_back(v);
        }
    }
    return out;
}

Result<std::string> MemoryProvider::snapshot_create(const std::string& volume_id,
                                                    const std::string& description,
                                                    const apply::resources::Tags& tags) {
    if (auto error = enter("snapshot-create", Kind::snapshot)) {
        return std::unexpected(*error);
    }
    // Accepts any standing id, as `find` does not compare kinds.
    if (find(volume_id) == nullptr) {
        return std::unexpected(apply::provider::call_error(
            "snapshot-create", Kind::snapshot, fmt::format("no volume {}", volume_id), "NotFound"));
    }
    Resource r;
    // Does not go through `create`: no token is recorded, and faults or half-made outcomes armed
    // for "create" do not apply. The number still comes from the shared counter.
    r.id = next_id(Kind::snapshot);
    r.kind = Kind::snapshot;
    r.tags = tags;
    r.params = json{{"volume_id", volume_id}, {"description", description}};
    const std::string id = r.id;
    resources_[id] = std::move(r);
    return id;
}

Result<std::optional<json>> MemoryProvider::snapshot_facts(const std::string& id) {
    if (auto error = enter("snapshot-facts", Kind::snapshot)) {
        return std::unexpected(*error);
    }
    const auto* r = lookup(Kind::snapshot, id);
    if (r == nullptr) {
        return std::nullopt;
    }
    // A snapshot has no pending phase here, so code that polls for completion gets it on the first
    // answer.
    return std::optional<json>(
        json{{"state", "completed"}, {"progress", "100%"}, {"volume_id", r->params["volume_id"]}});
}

Result<std::optional<json>>
MemoryProvider::s3_gateway_on_route_table(const std::optional<std::string>&, const std::string&) {
    if (auto error = enter("s3-gateway-on-route-table", Kind::s3_endpoint)) {
        return std::unexpected(*error);
    }
    // Both arguments are ignored: each call gets the endpoint last set, or none if a test set
    // nothing.
    return s3_gateway_;
}

} // namespace dizazuzaviru::testkit
