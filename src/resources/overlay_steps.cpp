/*
 * Turns an overlay description into plan steps, refusals and permission records for one cloud. A
 * first pass over the resource rows builds storage at once and queues ingress and post-install
 * rows. Permissions are then matched against the storage that was built, and the queued rows are
 * handled last, in an order that lets a post-install wait for ingress steps. New steps collect in
 * the result, while some changes go directly into params of the caller's plan, such as bucket
 * grants on its role step. A row that cannot be built is recorded with its reason and the
 * remaining rows still proceed.
 */
#include "resources/overlay_steps.hpp"

#include "base/json_text.hpp"
#include "base/text.hpp"
#include "resources/glob.hpp"
#include "resources/ingress.hpp"
#include "resources/ingress_summary.hpp"
#include "resources/json_read.hpp"
#include "resources/overlay_kinds.hpp"
#include "resources/references.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <fmt/format.h>
#include <optional>

namespace dizazuzaviru::apply::resources {
namespace {

using json_read::at;
using nlohmann::json;

// The full set a bucket grant may draw from; a requested piece that matches none of these gets its
// whole entry refused.
constexpr std::array<std::string_view, 4> bucket_actions = {"s3:GetObject", "s3:PutObject",
                                                            "s3:DeleteObject", "s3:ListBucket"};
constexpr std::string_view contributor = "Storage Blob Data Contributor";
constexpr std::string_view contributor_id = "ba92f5b4-2d11-453d-a403-e96b0029c9fe";
constexpr std::string_view post_install_type = "run-after-install";

std::string joined_texts(const auto& texts, std::string_view between) {
    std::string out;
    for (const auto& t : texts) {
        if (!out.empty()) {
            out += between;
        }
        out += t;
    }
    return out;
}

// A resource id that may name a bucket, a container and every step made from it.
bool buildable_id(std::string_view id) {
    // 63 characters at most, from lower-case ASCII letters, digits and hyphens, with no hyphen at
    // either end: "app-data" passes, "App" and "data-" do not. The empty test must come first,
    // since front() and back() need a character.
    if (id.empty() || id.size() > 63 || id.front() == '-' || id.back() == '-') {
        return false;
    }
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    });
}

// A post-install row's "order" as a signed 64-bit whole number; 0 for anything else.
std::int64_t order_of(const json& post) {
    const json& order = at(post, "order");
    // Unsigned is tested first because is_number_integer() is also true for unsigned values, and
    // reading one above INT64_MAX as signed would change its value. Such a number gives 0.
    if (order.is_number_unsigned()) {
        const auto value = order.get<std::uint64_t>();
        return value <= static_cast<std::uint64_t>(INT64_MAX) ? static_cast<std::int64_t>(value)
                                                              : 0;
    }
    if (order.is_number_integer()) {
        return order.get<std::int64_t>();
    }
    if (order.is_number_float()) {
        const double value = order.get<double>();
        // A whole float counts as its integer: 3.0 gives 3, while 2.5 gives 0. The bounds differ
        // on purpose: -2^63 fits a signed 64-bit integer, but 2^63 does not, and casting a double
        // outside the range is undefined behaviour.
        if (std::isfinite(value) && std::floor(value) == value && value >= -9223372036854775808.0
            && value < 9223372036854775808.0) {
            return static_cast<std::int64_t>(value);
        }
    }
    return 0;
}

// Turns the JSON null of a missed price lookup into an empty optional, so that a step without a
// price does not carry a null as if it were one.
std::optional<json> cost_line_or_none(const json& line) {
    if (line.is_null()) {
        return std::nullopt;
    }
    return line;
}

// A storage row that was really built, kept so that permissions can refer to it by id. For a
// bucket, name is the bucket's name; for a container it is the storage account's name.
struct Storage {
    std::string id;
    Kind kind = Kind::bucket;
    std::string name;
};

// An ingress row that passed the first checks and waits for its steps: r is the resource id, s the
// step id made from it and p the provider type. The row pointer borrows from the description,
// which has to outlive this entry.
struct IngressPending {
    std::string r;
    std::string s;
    std::string label;
    std::string p;
    const json* row = nullptr;
    Kind kind = Kind::dns_record;
    json cost_line;
};

// A post-install row waiting to be sorted by order. The post pointer borrows the row's
// "post_install" object from the description; r is the resource id.
struct PostPending {
    std::string r;
    std::string label;
    const json* post = nullptr;
    json cost_line;
    std::int64_t order = 0;
};

// Holds the working state of one overlay planning run. It keeps views and references to the
// caller's data rather than copies, so it must not outlive them, and build() moves the result out,
// which makes an instance good for one call.
class Builder {
public:
    Builder(prices::Provider cloud, std::string_view install_id, std::string_view region,
            const json& alternative, const json& description, std::vector<Step>& plan_steps)
        : cloud_(cloud), cloud_name_(prices::to_text(cloud)), install_id_(install_id),
          region_(region), alternative_(alternative), description_(description), plan_(plan_steps),
          name_(json_text::text_or(description, "name")) {}

    OverlayPart build() {
        // The order matters: permissions look up storage recorded by the first pass, and the last
        // pass takes the storage and role steps made so far as prerequisites for the
        // post-installs. The ingress summary is derived from the finished step list.
        resources();
        permissions();
        post_installs_and_ingress();
        out_.ingress = ingress_line(out_.steps);
        // Post-install steps on AWS use the "ssm" channel, so the plan's first role step is told
        // about it, but only when at least one such step was really made.
        if (cloud_ == prices::Provider::aws && post_made_) {
            if (Step* role = first_plan(Kind::iam_role)) {
                role->params["command_channel"] = "ssm";
            }
        }
        return std::move(out_);
    }

private:
    std::string label(std::string_view r) const { return fmt::format("{}/{}", name_, r); }

    // Looks in the existing plan and in the steps made here, because both share one set of step
    // ids.
    bool taken(std::string_view id) const {
        const auto same = [&](const Step& s) { return s.id == id; };
        return std::any_of(plan_.begin(), plan_.end(), same)
               || std::any_of(out_.steps.begin(), out_.steps.end(), same);
    }

    // Searches only the steps made here. The pointer goes stale when out_.steps grows, so callers
    // copy what they need before adding a step.
    const Step* made(std::string_view id) const {
        const auto found = std::find_if(out_.steps.begin(), out_.steps.end(),
                                        [&](const Step& s) { return s.id == id; });
        return found == out_.steps.end() ? nullptr : &*found;
    }

    // Gives write access to a step of the caller's plan; changes made through it are seen by the
    // caller without being part of the returned result.
    Step* first_plan(Kind kind) {
        const auto found =
            std::find_if(plan_.begin(), plan_.end(), [&](const Step& s) { return s.kind == kind; });
        return found == plan_.end() ? nullptr : &*found;
    }

    // Records a row that gets no step. Its price line stays attached, or null when there is none,
    // so the cost remains visible beside the reason.
    void refuse(std::string_view r, json provider_type, std::string reason, const json& cost_line) {
        json row = json::object();
        row["id"] = std::string(r);
        row["overlay"] = label(r);
        row["provider_type"] = std::move(provider_type);
        row["status"] = "not-buildable";
        row["reason"] = std::move(reason);
        row["cost_line"] = cost_line;
        out_.not_buildable.push_back(std::move(row));
    }

    static json type_or_null(const std::optional<std::string>& p) {
        return p ? json(*p) : json(nullptr);
    }

    void resources() {
        const json& rows = at(description_, "resources");
        if (!rows.is_array()) {
            return;
        }
        for (const auto& row : rows) {
            resource(row);
        }
    }

    // Sorts one row into skipped, queued, built or refused. The checks run from the general to the
    // specific, and the first that fails supplies the one reason recorded for the row.
    void resource(const json& row) {
        const std::string r = json_text::text_or(row, "id");
        const std::string l = label(r);
        std::optional<std::string> p;
        if (const json& type = at(at(row, "provider_type"), cloud_name_); type.is_string()) {
            p = type.get<std::string>();
        }
        const json cost_line = overlay_line(alternative_, r);
        const json& share = at(row, "share");
        // Only a real boolean true marks a shared row; it is left out without a refusal record.
        // The text "true" does not count.
        if (share.is_boolean() && share.get<bool>()) {
            return;
        }
        // This comes before the type lookup, so a row with a "post_install" object is treated as a
        // script to run, whatever its provider type says. The type merely has to be present for
        // this cloud.
        if (const json& post = at(row, "post_install"); post.is_object()) {
            if (!p) {
                refuse(r, nullptr,
                       fmt::format("overlay {} names no provider_type for {}; nothing runs for {}",
                                   name_, cloud_name_, r),
                       cost_line);
                return;
            }
            posts_.push_back({r, l, &post, cost_line, order_of(post)});
            return;
        }
        if (!p) {
            refuse(
                r, nullptr,
                fmt::format("overlay {} names no provider_type for {}; nothing is created for {}",
                            name_, cloud_name_, r),
                cost_line);
            return;
        }
        const auto kind = overlay_kind(cloud_, *p);
        if (!kind) {
            // These two types are in the table for AWS alone, so on Azure they get a reason of
            // their own instead of the general list of buildable types.
            if (cloud_ == prices::Provider::azure
                && (*p == "tls-certificate" || *p == "dns-record")) {
                refuse(r, *p,
                       fmt::format("provider_type {} on azure is NOT YET BUILT: an Azure DNS zone "
                                   "and a Key Vault certificate are plan row A8 (DizazUZAviru 1.1) "
                                   "[D-2026-10-03-7a4b8f]; this row built the AWS half (Route 53, "
                                   "ACM); nothing is created for {}",
                                   text::quoted(*p), r),
                       cost_line);
                return;
            }
            // The list in the message is generated from the lookup table, so a type added there
            // appears in the refusal without a change here.
            std::vector<std::string> table;
            for (const auto& t : overlay_kind_table()) {
                table.push_back(fmt::format("{} on {}", t.provider_type, prices::to_text(t.cloud)));
            }
            refuse(r, *p,
                   fmt::format("provider_type {} is not a type the engine builds on {} (it builds "
                               "{}); nothing is created for {} \u2014 the application provisions "
                               "it itself",
                               text::quoted(*p), cloud_name_, joined_texts(table, ", "), r),
                   cost_line);
            return;
        }
        const std::string s = "overlay-" + r;
        if (!buildable_id(r)) {
            refuse(r, *p,
                   fmt::format("resource id {} cannot name a {} (1-63 of a-z, 0-9 and '-', "
                               "starting and ending with a letter or digit); nothing is created "
                               "for it",
                               text::quoted(r), *p),
                   cost_line);
            return;
        }
        // An Azure storage row takes two ids; both must be free, and both must fit the store.
        const std::string account = s + "-account";
        if (*kind == Kind::bucket || *kind == Kind::blob_container) {
            // A container's account step has the longer id, so checking that one covers both. With
            // the limit of 64 characters that the post-install refusal states, a container id of
            // 48 characters just fits: 8 for "overlay-", 48, and 8 for "-account". A bucket's step
            // id has no such suffix.
            const std::string& longest = *kind == Kind::blob_container ? account : s;
            if (!storable_step_id(longest)) {
                refuse(r, *p, unstorable_step_id(longest, r), cost_line);
                return;
            }
        }
        // Holds the first id already in use, or stays empty when the row may proceed. This also
        // catches a second storage row with the same id, because the first one's steps are in out_
        // by then.
        const std::string clash =
            taken(s) ? s : (*kind == Kind::blob_container && taken(account) ? account : "");
        if (!clash.empty()) {
            refuse(
                r, *p,
                fmt::format("step id {} is already a step of this plan; nothing is created for {}",
                            text::quoted(clash), r),
                cost_line);
            return;
        }
        switch (*kind) {
        case Kind::dns_record:
        case Kind::tls_certificate:
        case Kind::tunnel:
            // Ingress rows are only queued here. Their steps come after storage, permissions and
            // the early post-installs, so their ids are not yet taken and have to be checked again
            // at that point.
            ingress_.push_back({r, s, l, *p, &row, *kind, cost_line});
            return;
        case Kind::bucket: {
            const std::string bucket = overlay_bucket_name(install_id_, r);
            json params = json::object();
            params["name"] = bucket;
            params["region"] = std::string(region_);
            params["versioning"] = false;
            params["noncurrent_days"] = 30;
            params["encryption"] = "AES256";
            params["block_public_access"] = true;
            params["overlay"] = l;
            out_.steps.push_back(
                step(s, Kind::bucket, std::move(params), {}, cost_line_or_none(cost_line)));
            // Recorded under the resource id, because permission entries name the resource and not
            // the derived bucket name that the grant needs.
            storage_.push_back({r, Kind::bucket, bucket});
            return;
        }
        // One row becomes two steps: the account, which carries the price line, and the container
        // inside it, which has none so that the price is not attached twice. The account name is a
        // hash of both ids, whereas the container keeps the plain resource id.
        case Kind::blob_container: {
            const std::string account_name = overlay_account_name(install_id_, r);
            json params = json::object();
            params["resource_group"] = references::to("resource-group");
            params["name"] = account_name;
            params["location"] = std::string(region_);
            params["kind"] = "StorageV2";
            params["sku"] = "Standard_LRS";
            params["access_tier"] = "Hot";
            params["hierarchical_namespace"] = false;
            params["versioning"] = false;
            params["noncurrent_days"] = 30;
            params["overlay"] = l;
            out_.steps.push_back(step(account, Kind::storage_account, std::move(params),
                                      {"resource-group"}, cost_line_or_none(cost_line)));
            json container = json::object();
            container["resource_group"] = references::to("resource-group");
            container["account"] = references::to(account);
            container["name"] = r;
            container["overlay"] = l;
            out_.steps.push_back(step(s, Kind::blob_container, std::move(container), {account}));
            storage_.push_back({r, Kind::blob_container, account_name});
            return;
        }
        default:
            return;
        }
    }

    // Records the outcome of one permission entry as "refused", "not-granted" or "granted".
    // Refused entries carry null actions; the other two list the actions concerned, so a grant
    // that could not be made still shows what was asked for.
    void permission_row(const json& entry, std::string_view resource, std::string_view status,
                        std::string reason, json actions) {
        json row = json::object();
        row["permission"] = entry;
        row["overlay"] = label(resource);
        row["status"] = std::string(status);
        row["reason"] = std::move(reason);
        row["actions"] = std::move(actions);
        out_.permissions.push_back(std::move(row));
    }

    void permissions() {
        const json& given = at(at(description_, "permissions"), cloud_name_);
        if (given.is_null()) {
            return;
        }
        // The cloud's permissions may be a list or one bare value. A value that is not a text
        // still reaches permission(), where it is refused on record rather than ignored.
        if (given.is_array()) {
            for (const auto& entry : given) {
                permission(entry);
            }
        } else {
            permission(given);
        }
    }

    void permission(const json& entry) {
        const std::string t = entry.is_string() ? entry.get<std::string>() : std::string();
        // The last " on " separates the action from the resource: "s3:GetObject, s3:PutObject on
        // uploads" splits into the two actions and "uploads". An entry that is not a text becomes
        // an empty string, finds no separator and is refused under the resource "?".
        const auto split = t.rfind(" on ");
        if (split == std::string::npos) {
            permission_row(entry, "?", "refused",
                           fmt::format("permission {} is not \"<action or role> on <resource "
                                       "id>\"; nothing is granted",
                                       json_read::compact(entry)),
                           nullptr);
            return;
        }
        const std::string a(text::trim(std::string_view(t).substr(0, split)));
        const std::string n(text::trim(std::string_view(t).substr(split + 4)));
        // Only storage built in the first pass can be found, so an entry for an ingress row, a
        // refused row or an unknown id is refused here.
        const auto storage = std::find_if(storage_.begin(), storage_.end(),
                                          [&](const Storage& s) { return s.id == n; });
        if (storage == storage_.end()) {
            permission_row(
                entry, n, "refused",
                fmt::format("{} is not a resource this plan builds; nothing is granted", n),
                nullptr);
            return;
        }
        if (storage->kind == Kind::bucket) {
            bucket_permission(entry, a, *storage);
        } else {
            container_permission(entry, a, *storage);
        }
    }

    // Grants a comma-separated list of actions on one bucket, or nothing at all: if a single piece
    // falls outside the permitted four, the other pieces are not granted either. The grant is
    // added to the params of the plan's role step and makes no step of its own.
    void bucket_permission(const json& entry, std::string_view a, const Storage& bucket) {
        std::vector<std::string> granted;
        std::vector<std::string> outside;
        std::size_t pieces = 0;
        std::size_t start = 0;
        // With "x,y" the pieces start at 0 and 2, and start then becomes 4, past the size of 3,
        // which ends the loop. Using <= lets a trailing comma or an empty list yield one empty
        // piece, which is skipped and not counted.
        while (start <= a.size()) {
            const auto comma = a.find(',', start);
            const auto end = comma == std::string_view::npos ? a.size() : comma;
            const std::string_view piece = text::trim(a.substr(start, end - start));
            start = end + 1;
            if (piece.empty()) {
                continue;
            }
            ++pieces;
            bool matched = false;
            // One piece is held against each permitted action and may match several, so the search
            // goes on after a hit. Overlapping pieces add an action once.
            for (const auto action : bucket_actions) {
                if (glob(piece, action)) {
                    matched = true;
                    if (std::find(granted.begin(), granted.end(), action) == granted.end()) {
                        granted.emplace_back(action);
                    }
                }
            }
            if (!matched) {
                outside.emplace_back(piece);
            }
        }
        // A list without a usable piece is refused as well; otherwise an entry such as ", on
        // uploads" would be recorded as a grant with no actions.
        if (pieces == 0 || !outside.empty()) {
            permission_row(entry, bucket.id, "refused",
                           fmt::format("{} is outside the install role's scope on a bucket ({}); "
                                       "the role is not widened",
                                       pieces == 0 ? std::string(a) : joined_texts(outside, ", "),
                                       joined_texts(bucket_actions, ", ")),
                           nullptr);
            return;
        }
        Step* role = first_plan(Kind::iam_role);
        if (role == nullptr) {
            permission_row(entry, bucket.id, "not-granted",
                           "shape (a) installs no instance profile on its VM yet (its first boot "
                           "is A7's); the grant is recorded here and not made",
                           granted);
            return;
        }
        json grant = json::object();
        grant["actions"] = granted;
        grant["bucket"] = bucket.name;
        grant["overlay"] = label(bucket.id);
        // Indexing creates the key as null when it is missing, and the test then turns it into an
        // array. Later entries append, so several grants can stand on the one role.
        json& grants = role->params["overlay_grants"];
        if (!grants.is_array()) {
            grants = json::array();
        }
        grants.push_back(std::move(grant));
        const json& role_name = at(role->params, "name");
        permission_row(entry, bucket.id, "granted",
                       fmt::format("on the VM's role {} for bucket {}",
                                   role_name.is_string() ? role_name.get<std::string>() : "?",
                                   bucket.name),
                       granted);
    }

    // Accepts exactly one role name, compared as a whole, with no list or pattern. Unlike a bucket
    // grant, a container grant becomes a role-assignment step of its own, which waits for the
    // identity and the container.
    void container_permission(const json& entry, std::string_view a, const Storage& container) {
        if (a != contributor) {
            permission_row(entry, container.id, "refused",
                           fmt::format("{} is outside the install role's scope on a container "
                                       "(the VM's identity holds {}); the role is not widened",
                                       text::quoted(a), contributor),
                           nullptr);
            return;
        }
        const json actions = json::array({std::string(contributor)});
        const Step* identity = first_plan(Kind::managed_identity);
        if (identity == nullptr) {
            permission_row(entry, container.id, "not-granted",
                           "shape (a) gives its VM no managed identity yet (its first boot is "
                           "A7's); the grant is recorded here and not made",
                           actions);
            return;
        }
        // A second grant on the same container gets its own step: step ids are unique, and the
        // provider takes an assignment that already stands as made.
        const std::string base = fmt::format("overlay-{}-role", container.id);
        std::string id = base;
        // The first grant on container "files" gets "overlay-files-role", the next
        // "overlay-files-role-2", then "-3", until an id is free in both step lists.
        for (int n = 2; taken(id); ++n) {
            id = fmt::format("{}-{}", base, n);
        }
        // This must be built the same way as the container's step id in resource(), since it
        // serves both as the reference for the scope and as a dependency.
        const std::string target = "overlay-" + container.id;
        json params = json::object();
        // The grant goes to the plan's first identity by its own step id: shape (b) calls it
        // managed-identity, the estate names one per role, and a reference to a step the plan
        // lacks would stop the apply at this step.
        params["principal_id"] = references::to(identity->id);
        params["role"] = std::string(contributor);
        params["role_definition_id"] = std::string(contributor_id);
        params["scope"] = references::to(target);
        params["overlay"] = label(container.id);
        out_.steps.push_back(
            step(id, Kind::role_assignment, std::move(params), {identity->id, target}));
        permission_row(entry, container.id, "granted",
                       fmt::format("{} for the VM's identity on container {} (step {})",
                                   contributor, container.id, id),
                       actions);
    }

    void post_installs_and_ingress() {
        // Rows with equal order keep their sequence from the description, which a plain sort would
        // not promise.
        std::stable_sort(
            posts_.begin(), posts_.end(),
            [](const PostPending& a, const PostPending& b) { return a.order < b.order; });
        // Taken before post-installs and ingress are added, so these ids cover the storage and
        // role steps. Post-install steps depend on them and so find the overlay's storage and
        // grants in place.
        for (const auto& s : out_.steps) {
            prior_.push_back(s.id);
        }
        // The first row with a non-empty "after" splits the list. It and the rows behind it are
        // handled after ingress, even those without an "after", which keeps the chosen order
        // intact: with orders 1, 2 and 3 where 2 has an "after", row 1 is made before ingress and
        // rows 2 and 3 follow it.
        const auto split = std::find_if(posts_.begin(), posts_.end(), [](const PostPending& p) {
            const json& after = at(*p.post, "after");
            return after.is_array() && !after.empty();
        });
        for (auto it = posts_.begin(); it != split; ++it) {
            post_install(*it);
        }
        ingress_rows();
        for (auto it = split; it != posts_.end(); ++it) {
            post_install(*it);
        }
    }

    // Puts the fixed type "run-after-install" in the record instead of the provider type that the
    // row itself names.
    void refuse_post(const PostPending& p, std::string reason) {
        refuse(p.r, std::string(post_install_type), std::move(reason), p.cost_line);
    }

    // The ingress step a post-install row waits on for an "after" entry: the certificate's
    // issue, else the tunnel's direct record, else the ingress step itself.
    std::optional<std::string> after_target(std::string_view entry) const {
        const std::string b = fmt::format("overlay-{}", entry);
        // The kind is checked as well as the id, because a bucket row called "web-issued" has the
        // step id "overlay-web-issued", which would pass for the certificate issue step of "web".
        if (const Step* s = made(b + "-issued");
            s != nullptr && s->kind == Kind::certificate_issued) {
            return s->id;
        }
        if (const Step* s = made(b + "-direct"); s != nullptr && s->kind == Kind::tunnel_record) {
            return s->id;
        }
        if (const Step* s = made(b)) {
            // Only ingress kinds qualify. Naming a storage row in "after" gives none, and the
            // post-install row is refused.
            switch (s->kind) {
            case Kind::hosted_zone:
            case Kind::dns_record:
            case Kind::tls_certificate:
            case Kind::certificate_issued:
            case Kind::tunnel:
            case Kind::tunnel_record:
                return s->id;
            default:
                break;
            }
        }
        return std::nullopt;
    }

    // Plans one script run on the VM, or records why it cannot run. The step is added once every
    // check has passed, so a refused row leaves out_.steps, last_post_ and post_made_ untouched.
    void post_install(const PostPending& p) {
        const auto ready = std::find_if(plan_.begin(), plan_.end(), [](const Step& s) {
            return s.kind == Kind::vm_ready || s.kind == Kind::box_ready;
        });
        const Step* machine = nullptr;
        std::size_t machines = 0;
        for (const auto& s : plan_) {
            if (s.kind == Kind::instance || s.kind == Kind::virtual_machine) {
                machine = &s;
                ++machines;
            }
        }
        // A script needs one definite target, so a plan with several machines is refused just like
        // one without a ready step. Past this point machine is the single one found.
        if (ready == plan_.end() || machines != 1) {
            refuse_post(p, fmt::format("this plan has no box-ready step for a post-install step to "
                                       "wait on (shape (c)'s estate control plane has no command "
                                       "channel yet); nothing runs for {}",
                                       p.r));
            return;
        }
        const bool azure = cloud_ == prices::Provider::azure;
        if (!azure && first_plan(Kind::instance_profile) == nullptr) {
            refuse_post(p, fmt::format("shape (a)'s VM carries no instance profile (its first boot "
                                       "is A7's), and the command channel (SSM) registers the "
                                       "instance through one; nothing runs for {}",
                                       p.r));
            return;
        }
        const std::string s = "post-install-" + p.r;
        // The step id names the step's log in the store; an id that could not is refused here
        // rather than at apply time.
        if (!storable_step_id(s)) {
            refuse_post(p, fmt::format("step id {} is not one a step may have (1 to 64 characters "
                                       "of a-z, 0-9, \"-\", \"_\" and \".\", not starting with "
                                       "\".\"); nothing runs for {}",
                                       text::quoted(s), text::quoted(p.r)));
            return;
        }
        if (taken(s)) {
            refuse_post(p, fmt::format("step id {} is already a step of this plan; nothing runs "
                                       "for {}",
                                       text::quoted(s), p.r));
            return;
        }
        std::vector<std::string> targets;
        if (const json& after = at(*p.post, "after"); after.is_array()) {
            // One entry that cannot be resolved refuses the whole row, since running the script
            // without a prerequisite it asked for would break its order. An entry that is not a
            // text is looked up as an empty name.
            for (const auto& e : after) {
                const std::string entry = e.is_string() ? e.get<std::string>() : std::string();
                auto target = after_target(entry);
                if (!target) {
                    refuse_post(p,
                                fmt::format("after names {}, an ingress resource this plan does "
                                            "not build (its own row says why); nothing runs for {}",
                                            text::quoted(entry), p.r));
                    return;
                }
                targets.push_back(std::move(*target));
            }
        }
        json params = json::object();
        params["overlay"] = p.label;
        params["overlay_name"] = name_;
        params["install_id"] = std::string(install_id_);
        params["channel"] = azure ? "run-command" : "ssm";
        params["instance"] = references::to(machine->id);
        for (const char* key : {"script", "script_sha256", "args", "secret_args", "answers",
                                "idempotency_key", "timeout_seconds", "order"}) {
            params[key] = at(*p.post, key);
        }
        if (azure) {
            params["resource_group"] = references::to("resource-group");
        }
        params["after"] = targets;
        // The step waits for the ready VM, the storage and role steps, its own ingress targets and
        // the previous post-install. That last link forms a chain, so scripts run one after
        // another in their sorted order. If a row in between was refused, the chain continues from
        // the last one made.
        std::vector<std::string> after = {ready->id, machine->id};
        after.insert(after.end(), prior_.begin(), prior_.end());
        after.insert(after.end(), targets.begin(), targets.end());
        if (!last_post_.empty()) {
            after.push_back(last_post_);
        }
        out_.steps.push_back(step(s, azure ? Kind::vm_post_install : Kind::post_install,
                                  std::move(params), std::move(after),
                                  cost_line_or_none(p.cost_line)));
        last_post_ = s;
        post_made_ = true;
    }

    void ingress_rows() {
        for (const auto& i : ingress_) {
            // Checked again because queued rows have not seen each other's steps: of two ingress
            // rows with the same id both pass the first check, and the second is refused here once
            // the first has made its step.
            if (taken(i.s)) {
                refuse(i.r, i.p,
                       fmt::format(
                           "step id {} is already a step of this plan; nothing is created for {}",
                           text::quoted(i.s), i.r),
                       i.cost_line);
                continue;
            }
            // Filled by position, so the values must follow the member order of IngressRow. The
            // row borrows from the builder and the queued entry and is used for this one call.
            const IngressRow row{install_id_, region_, alternative_, name_,
                                 *i.row,      i.kind,  i.s,          i.label};
            // The builder's own steps go in as the destination, so an ingress row can add several
            // steps. On failure the returned text becomes the refusal reason, and the loop
            // continues with the next row.
            if (auto made = ingress_steps(row, plan_, out_.steps); !made) {
                refuse(i.r, i.p, std::move(made.error()), i.cost_line);
            }
        }
    }

    prices::Provider cloud_;
    std::string cloud_name_;
    std::string_view install_id_;
    std::string_view region_;
    const json& alternative_;
    const json& description_;
    // The caller's plan, held by reference: ids are checked against it, and the first role step's
    // params are changed in place.
    std::vector<Step>& plan_;
    std::string name_;

    OverlayPart out_;
    std::vector<Storage> storage_;
    std::vector<IngressPending> ingress_;
    std::vector<PostPending> posts_;
    // Ids of the steps that existed before the first post-install; filled once and then added to
    // each post-install's dependencies.
    std::vector<std::string> prior_;
    // Id of the latest post-install step that was made; empty until there is one, in which case no
    // chain link is added.
    std::string last_post_;
    bool post_made_ = false;
};

} // namespace

OverlayPart overlay_steps(prices::Provider cloud, std::string_view install_id,
                          std::string_view region, const json& alternative, const json& description,
                          std::vector<Step>& plan_steps) {
    // The builder is a temporary that lives until the call returns, so the views and references it
    // holds stay valid throughout. The result is moved out, while edits to plan_steps remain with
    // the caller.
    return Builder(cloud, install_id, region, alternative, description, plan_steps).build();
}

} // namespace dizazuzaviru::apply::resources
