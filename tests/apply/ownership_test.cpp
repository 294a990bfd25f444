// The one rule of whose a found resource is, case by case: what each record status holds of a
// resource that carries its token, its name, its id, no token, another step's token or a token of
// no step, and which record of a state a resource goes to.
#include "apply/ownership.hpp"
#include "base/digest.hpp"
#include "resources/tags.hpp"

#include <gtest/gtest.h>

namespace dizazuzaviru::apply::ownership_test {
namespace {

using ownership::Hold;
using ownership::Lookup;
using resources::Kind;
using state::Status;

constexpr std::string_view install = "zizizoz-ab12cd";

const char* hold_text(Hold hold) {
    switch (hold) {
    case Hold::nothing:
        return "nothing";
    case Hold::made:
        return "made";
    case Hold::snapshot:
        return "snapshot";
    case Hold::adopted:
        return "adopted";
    case Hold::transferred:
        return "transferred";
    }
    return "?";
}

state::Record record(std::string id, Kind kind, std::string token, Status status,
                     std::optional<std::string> provider_id = std::nullopt) {
    return state::Record{.id = std::move(id),
                         .kind = std::string(resources::to_text(kind)),
                         .token = std::move(token),
                         .status = status,
                         .provider_id = std::move(provider_id)};
}

// A resource under this installation's tag, made for `step`; with a token tag when one is given.
provider::Found under_tag(std::string id, Kind kind, std::string_view step,
                          std::optional<std::string> token) {
    provider::Found f{std::move(id), kind, {}};
    f.tags[std::string(resources::install_tag)] = std::string(install);
    f.tags[std::string(resources::resource_tag)] = std::string(step);
    if (token) {
        f.tags[std::string(resources::token_tag)] = *token;
    }
    return f;
}

const std::string vol_token = "zizizoz-ab12cd-data-volume-6f1e0c2d9a7b4e3f8a1c5d0b2e4f6a8c";
const std::string sg_token = "zizizoz-ab12cd-security-group-0a1b2c3d4e5f60718293a4b5c6d7e8f9";
const std::string bucket_name = "zizizoz-ab12cd-lake";
const std::string bucket_token = "zizizoz-ab12cd-bucket-5c1d0e2f9a7b4e3f8a1c5d0b2e4f6a8c";

TEST(Ownership, WhatEachRecordStatusHoldsOfWhatItFinds) {
    const auto volume = [](Status status, std::optional<std::string> pid = std::nullopt) {
        return record("data-volume", Kind::data_volume, vol_token, status, std::move(pid));
    };
    const auto bucket = [](Status status, std::optional<std::string> pid = std::nullopt) {
        return record("bucket", Kind::bucket, bucket_token, status, std::move(pid));
    };
    // A record of a plan made when a bucket's token was its name.
    const auto legacy_bucket = [](Status status, std::optional<std::string> pid = std::nullopt) {
        return record("bucket", Kind::bucket, bucket_name, status, std::move(pid));
    };
    const auto failed_with_leftover = [&] {
        auto r = volume(Status::failed);
        r.leftover_ids = {"vol-left"};
        return r;
    }();
    const auto begun = [&](Status status) {
        auto r = record("vpc", Kind::vpc, "default", status);
        r.adopted_from = "env:the account's default VPC";
        return r;
    };
    // A restore's take-over of its source's bucket, marked before it wrote its own tags.
    const auto taking_over = [&](Status status) {
        auto r = bucket(status);
        r.adopted_from = "zizizoz-5rc001";
        r.found_tags = std::map<std::string, std::string>{
            {std::string(resources::install_tag), "zizizoz-5rc001"}};
        return r;
    };
    const auto twin = under_tag("vol-2", Kind::data_volume, "data-volume", vol_token);
    const auto recorded = under_tag("vol-1", Kind::data_volume, "data-volume", vol_token);
    const auto no_token = under_tag("vol-3", Kind::data_volume, "data-volume", std::nullopt);
    const auto other_step = under_tag("vol-4", Kind::data_volume, "security-group", sg_token);
    const auto no_step = under_tag("vol-5", Kind::data_volume, "data-volume",
                                   "zizizoz-ab12cd-data-volume-another-store");
    const auto snapshot = under_tag("snap-1", Kind::snapshot, "data-volume", vol_token);
    auto elsewhere = twin;
    elsewhere.tags[std::string(resources::install_tag)] = "zizizoz-ff00ee";
    // Known by its name: its id is its name, which anyone may hold. Listed with its three tags,
    // as a plan made when its token was its name tagged it, or found untagged by its planned name.
    const auto named_bucket = under_tag(bucket_name, Kind::bucket, "bucket", bucket_token);
    const auto legacy_named = under_tag(bucket_name, Kind::bucket, "bucket", bucket_name);
    const provider::Found untagged_bucket{bucket_name, Kind::bucket, {}};
    // Someone's own bucket of the planned name: tags of its own, none of this tool's.
    const provider::Found operators_bucket{bucket_name, Kind::bucket, {{"team", "ops"}}};
    // Another store of the install id made it under the name after this record's was gone.
    const auto other_store_bucket = under_tag(bucket_name, Kind::bucket, "bucket",
                                              "zizizoz-ab12cd-bucket-another-store-0a1b2c3d");
    // The step's token alone, without this installation's install and step tags.
    const provider::Found token_only_bucket{
        bucket_name, Kind::bucket, {{std::string(resources::token_tag), bucket_token}}};
    auto other_install_bucket = named_bucket;
    other_install_bucket.tags[std::string(resources::install_tag)] = "zizizoz-ff00ee";
    const std::string account_id = "/subscriptions/s-1/resourceGroups/rg/providers/"
                                   "Microsoft.Storage/storageAccounts/zizizozab12cdlake";
    const auto account = [&](Status status) {
        return record("lake", Kind::storage_account, bucket_token, status, account_id);
    };
    const auto other_store_account = under_tag(account_id, Kind::storage_account, "lake",
                                               "zizizoz-ab12cd-lake-another-store-0a1b2c3d");
    const auto left = under_tag("vol-left", Kind::data_volume, "data-volume", std::nullopt);
    const auto default_vpc = under_tag("vpc-0d1", Kind::vpc, "vpc", "default");
    const ownership::StepFacts made{.made_by_engine = true};
    const ownership::StepFacts not_made{};
    // A tenant's instance, made and tagged by the ZizizOZ executable: no token, its system key.
    const auto tenant =
        record("tenant-acme", Kind::tenant, "zizizoz-ab12cd-tenant-acme-0a1b", Status::creating);
    const ownership::StepFacts tenant_step{.made_by_engine = true, .told = "sys-1"};
    const auto tenant_instance = [](std::string system, std::optional<std::string> install_id) {
        provider::Found f{"i-tenant", Kind::tenant, {}};
        f.tags[std::string(resources::tenant_key_tag)] = "acme";
        f.tags[std::string(resources::tenant_system_tag)] = std::move(system);
        if (install_id) {
            f.tags[std::string(resources::install_tag)] = *install_id;
        }
        return f;
    };

    struct Case {
        const char* what;
        state::Record record;
        ownership::StepFacts step;
        provider::Found found;
        Lookup lookup;
        Hold expected;
    };
    const Case cases[] = {
        // A planned record never sent a create; a deleted one was torn down.
        {"planned, its token", volume(Status::planned), made, twin, Lookup::tags, Hold::nothing},
        {"planned, its name", bucket(Status::planned), made, named_bucket, Lookup::tags,
         Hold::nothing},
        {"planned, untagged by name", bucket(Status::planned), made, untagged_bucket,
         Lookup::named_id, Hold::nothing},
        {"deleted, its token", volume(Status::deleted), made, twin, Lookup::tags, Hold::nothing},
        {"deleted, its name", bucket(Status::deleted), made, named_bucket, Lookup::tags,
         Hold::nothing},
        // Created: its id, and what carries its token.
        {"created, its id", volume(Status::created, "vol-1"), made, recorded, Lookup::tags,
         Hold::made},
        {"created, its id in other letters", volume(Status::created, "VOL-1"), made, recorded,
         Lookup::tags, Hold::made},
        {"created, its id without a token", volume(Status::created, "vol-3"), made, no_token,
         Lookup::tags, Hold::made},
        {"created, a twin", volume(Status::created, "vol-1"), made, twin, Lookup::tags, Hold::made},
        {"created, its snapshot", volume(Status::created, "vol-1"), made, snapshot, Lookup::tags,
         Hold::snapshot},
        {"created, no token", volume(Status::created, "vol-1"), made, no_token, Lookup::tags,
         Hold::nothing},
        {"created, another step's token", volume(Status::created, "vol-1"), made, other_step,
         Lookup::tags, Hold::nothing},
        {"created, a token of no step", volume(Status::created, "vol-1"), made, no_step,
         Lookup::tags, Hold::nothing},
        {"created, another install's tag", volume(Status::created, "vol-1"), made, elsewhere,
         Lookup::tags, Hold::nothing},
        // Known by its name, the id proves nothing: the record holds only what carries its tags.
        {"created, its name with its tags", bucket(Status::created, bucket_name), made,
         named_bucket, Lookup::tags, Hold::made},
        {"created when its token was its name, its tags",
         legacy_bucket(Status::created, bucket_name), made, legacy_named, Lookup::tags, Hold::made},
        {"created, its name under another store's token", bucket(Status::created, bucket_name),
         made, other_store_bucket, Lookup::tags, Hold::nothing},
        {"created when its token was its name, its name under another store's token",
         legacy_bucket(Status::created, bucket_name), made, other_store_bucket, Lookup::tags,
         Hold::nothing},
        {"created, its name untagged", bucket(Status::created, bucket_name), made, untagged_bucket,
         Lookup::named_id, Hold::nothing},
        {"created, its name with its token alone", bucket(Status::created, bucket_name), made,
         token_only_bucket, Lookup::tags, Hold::nothing},
        {"created, its name with another install's tags", bucket(Status::created, bucket_name),
         made, other_install_bucket, Lookup::tags, Hold::nothing},
        {"created, a storage account's id under another store's token", account(Status::created),
         made, other_store_account, Lookup::tags, Hold::nothing},
        // Creating: the create may have gone out.
        {"creating, its token", volume(Status::creating), made, twin, Lookup::tags, Hold::made},
        {"creating, its name with its tags", bucket(Status::creating), made, named_bucket,
         Lookup::tags, Hold::made},
        {"creating when its token was its name, its tags", legacy_bucket(Status::creating), made,
         legacy_named, Lookup::tags, Hold::made},
        {"creating, untagged under its name in a listing", bucket(Status::creating), made,
         untagged_bucket, Lookup::tags, Hold::nothing},
        {"creating, untagged by a named id", volume(Status::creating), made, no_token,
         Lookup::named_id, Hold::made},
        {"creating, its name untagged by a named id", bucket(Status::creating), made,
         untagged_bucket, Lookup::named_id, Hold::nothing},
        {"creating, its name untagged by a named id, holding no data", bucket(Status::creating),
         made, untagged_bucket, Lookup::named_empty, Hold::made},
        {"creating when its token was its name, its name untagged holding no data",
         legacy_bucket(Status::creating), made, untagged_bucket, Lookup::named_empty, Hold::made},
        {"creating, its name untagged by its token's look-up", legacy_bucket(Status::creating),
         made, untagged_bucket, Lookup::token, Hold::nothing},
        {"creating, its name with its token alone by its token's look-up", bucket(Status::creating),
         made, token_only_bucket, Lookup::token, Hold::nothing},
        {"creating, its name with another install's tags by its token's look-up",
         bucket(Status::creating), made, other_install_bucket, Lookup::token, Hold::nothing},
        {"creating, its name under another store's token by a named id", bucket(Status::creating),
         made, other_store_bucket, Lookup::named_id, Hold::nothing},
        {"creating, its name with others' tags holding no data", bucket(Status::creating), made,
         operators_bucket, Lookup::named_empty, Hold::nothing},
        {"creating, its name with others' tags by a named id", bucket(Status::creating), made,
         operators_bucket, Lookup::named_id, Hold::nothing},
        {"creating, by its token's look-up", volume(Status::creating), made, no_token,
         Lookup::token, Hold::made},
        {"creating, no token", volume(Status::creating), made, no_token, Lookup::tags,
         Hold::nothing},
        {"creating, another step's token", volume(Status::creating), made, other_step, Lookup::tags,
         Hold::nothing},
        {"creating, another step's token by a named id", volume(Status::creating), made, other_step,
         Lookup::named_id, Hold::nothing},
        {"creating, a token of no step", volume(Status::creating), made, no_step, Lookup::tags,
         Hold::nothing},
        {"creating, a token of no step by a named id", volume(Status::creating), made, no_step,
         Lookup::named_id, Hold::nothing},
        {"creating, another install's tag by its token", volume(Status::creating), made, elsewhere,
         Lookup::token, Hold::nothing},
        {"creating, its snapshot", volume(Status::creating), made, snapshot, Lookup::tags,
         Hold::snapshot},
        // Failed: something may be left when the engine makes the step, or its rollback left it.
        {"failed, its token", volume(Status::failed), made, twin, Lookup::tags, Hold::made},
        {"failed, its token, a step the engine does not make", volume(Status::failed), not_made,
         twin, Lookup::tags, Hold::nothing},
        {"failed, a leftover", failed_with_leftover, not_made, left, Lookup::tags, Hold::made},
        {"failed, a token of no step", volume(Status::failed), made, no_step, Lookup::tags,
         Hold::nothing},
        {"failed, its name with others' tags by a named id", bucket(Status::failed), made,
         operators_bucket, Lookup::named_id, Hold::nothing},
        {"failed, its name untagged holding no data", bucket(Status::failed), made, untagged_bucket,
         Lookup::named_empty, Hold::made},
        {"failed, its name untagged holding no data, a step the engine does not make",
         bucket(Status::failed), not_made, untagged_bucket, Lookup::named_empty, Hold::nothing},
        {"planned, its name untagged holding no data", bucket(Status::planned), made,
         untagged_bucket, Lookup::named_empty, Hold::nothing},
        // Adopted and transferred: the id they keep, never a token.
        {"adopted, its id", record("vpc", Kind::vpc, "default", Status::adopted, "vpc-0d1"),
         not_made, default_vpc, Lookup::tags, Hold::adopted},
        {"adopted, its token under another id",
         record("vpc", Kind::vpc, "default", Status::adopted, "vpc-9"), not_made, default_vpc,
         Lookup::tags, Hold::nothing},
        {"transferred, its id", volume(Status::transferred, "vol-1"), made, recorded, Lookup::tags,
         Hold::transferred},
        {"transferred, its token", volume(Status::transferred, "vol-9"), made, twin, Lookup::tags,
         Hold::nothing},
        // A begun adoption holds the standing resource its tags went on, to release it.
        {"begun adoption, its token", begun(Status::creating), not_made, default_vpc, Lookup::tags,
         Hold::adopted},
        {"begun adoption that failed, its token", begun(Status::failed), not_made, default_vpc,
         Lookup::tags, Hold::adopted},
        {"begun adoption, no token", begun(Status::creating), not_made,
         under_tag("vpc-0d2", Kind::vpc, "vpc", std::nullopt), Lookup::tags, Hold::nothing},
        // So does a begun take-over the source's resource it wrote its tags on, to give it back.
        {"begun take-over, its token", taking_over(Status::creating), not_made, named_bucket,
         Lookup::tags, Hold::adopted},
        {"begun take-over that failed, its token", taking_over(Status::failed), not_made,
         named_bucket, Lookup::tags, Hold::adopted},
        // Found by the tenant key its maker tagged it with, a tenant's instance is the step's
        // only when it carries the step's system key.
        {"tenant, its system key", tenant, tenant_step, tenant_instance("sys-1", std::nullopt),
         Lookup::told, Hold::made},
        {"tenant, another system's key", tenant, tenant_step,
         tenant_instance("sys-2", std::nullopt), Lookup::told, Hold::nothing},
        {"tenant, a step of no known system key", tenant, made,
         tenant_instance("sys-1", std::nullopt), Lookup::told, Hold::nothing},
        {"tenant, another install's tag", tenant, tenant_step,
         tenant_instance("sys-1", std::string("zizizoz-ff00ee")), Lookup::told, Hold::nothing},
        {"tenant, planned", record("tenant-acme", Kind::tenant, "t", Status::planned), tenant_step,
         tenant_instance("sys-1", std::nullopt), Lookup::told, Hold::nothing},
        {"a kind no maker tags, by a telling look-up", volume(Status::creating),
         ownership::StepFacts{.made_by_engine = true, .told = "sys-1"}, no_token, Lookup::told,
         Hold::nothing},
        // A post-install step makes nothing under a tag.
        {"post-install, its token",
         record("post-install-hello", Kind::post_install, vol_token, Status::created, "exit=0@t"),
         not_made, under_tag("vol-2", Kind::data_volume, "post-install-hello", vol_token),
         Lookup::tags, Hold::nothing},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_STREQ(hold_text(ownership::holds(install, c.record, c.step, c.found, c.lookup)),
                     hold_text(c.expected));
    }
}

// A token is carried in its tag, and a Cloudflare record's by the token's tail its owner comment
// keeps; a name is never a token, even the name of a resource whose record's token it was. The
// step its resource tag names must be the record's, in long or short form, and a resource known
// by the name its id shows carries that tag.
TEST(Ownership, ATokenIsCarriedAsATagOrAsItsTailAndNeverAsAName) {
    const std::string account_name = "zizizozab12cdlake";
    const auto account = record("lake", Kind::storage_account, account_name, Status::creating);
    const auto tunnel = record("overlay-erp-tunnel", Kind::tunnel,
                               "zizizoz-zizizoz-ab12cd-erp-tunnel", Status::creating);
    const std::string record_token = "zizizoz-ab12cd-overlay-erp-direct-0123456789abcdef";
    const auto direct =
        record("overlay-erp-tunnel-direct", Kind::tunnel_record, record_token, Status::creating);
    const std::string account_id = "/subscriptions/s-1/resourceGroups/rg/providers/"
                                   "Microsoft.Storage/storageAccounts/"
                                   + account_name;
    // The short form an owner comment writes for a step id that would not fit.
    const std::string short_step = "~" + digest::sha256_hex(direct.id).substr(0, 8);
    struct Case {
        const char* what;
        const state::Record& record;
        provider::Found found;
        bool carried;
    };
    const Case cases[] = {
        {"a storage account by its id's last segment",
         account,
         {account_id, Kind::storage_account, {}},
         false},
        {"a storage account with its token", account,
         under_tag(account_id, Kind::storage_account, account.id, account_name), true},
        {"a storage account with its token and no step tag",
         account,
         {account_id, Kind::storage_account, {{std::string(resources::token_tag), account_name}}},
         false},
        {"a bucket by its name", record("bucket", Kind::bucket, bucket_name, Status::creating),
         provider::Found{bucket_name, Kind::bucket, {}}, false},
        {"a tunnel by its name", tunnel,
         under_tag("acct/t-1", Kind::tunnel, tunnel.id, tunnel.token), true},
        {"a tunnel of another name", tunnel,
         under_tag("acct/t-1", Kind::tunnel, tunnel.id, "zizizoz-zizizoz-ab12cd-other"), false},
        {"a record by its token's tail", direct,
         under_tag("z/r-1", Kind::tunnel_record, direct.id, resources::token_tail(record_token)),
         true},
        {"a record by its step's short form", direct,
         under_tag("z/r-1", Kind::tunnel_record, short_step, resources::token_tail(record_token)),
         true},
        {"a record by another step's short form", direct,
         under_tag("z/r-1", Kind::tunnel_record, "~" + digest::sha256_hex("other").substr(0, 8),
                   resources::token_tail(record_token)),
         false},
        {"a record by another tail", direct,
         under_tag("z/r-1", Kind::tunnel_record, direct.id, "ffffffffffff"), false},
        {"its token under another step's resource tag", account,
         under_tag(account_id, Kind::storage_account, "another-step", account_name), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ownership::carries_token(c.record, c.found), c.carried);
    }
    EXPECT_FALSE(ownership::carries_token(record("x", Kind::bucket, "", Status::creating),
                                          provider::Found{"", Kind::bucket, {}}));
}

// Of a whole state, the record that keeps a resource's id takes it first; else the record whose
// token it carries; else, for a snapshot a restore point of the state records, the state; else
// none does and it is foreign.
TEST(Ownership, TheRecordThatKeepsTheIdOrCarriesTheTokenOwnsItElseNone) {
    state::State state;
    state.resources = {
        record("security-group", Kind::security_group, sg_token, Status::created, "sg-1"),
        record("data-volume", Kind::data_volume, vol_token, Status::created, "vol-1"),
        record("bucket", Kind::bucket, bucket_token, Status::planned),
    };
    state.restore_points = {*state::RestorePoint::decode(
        {{"id", "rp-1"}, {"snapshot", {{"id", "snap-point"}, {"state", "completed"}}}},
        "$.restore_points[0]")};
    const auto restore_point = [](std::string id) {
        provider::Found f = under_tag(std::move(id), Kind::snapshot, "restore-point", std::nullopt);
        f.tags["dizazuzaviru:restore-point"] = "rp-1";
        return f;
    };
    struct Case {
        const char* what;
        provider::Found found;
        const char* owner; // nullptr: foreign
        Hold hold;
    };
    const Case cases[] = {
        {"the security group by its id",
         under_tag("sg-1", Kind::security_group, "security-group", sg_token), "security-group",
         Hold::made},
        {"a twin of the volume", under_tag("vol-2", Kind::data_volume, "data-volume", vol_token),
         "data-volume", Hold::made},
        {"the volume's id wins over a token it should not carry",
         under_tag("vol-1", Kind::data_volume, "security-group", sg_token), "data-volume",
         Hold::made},
        {"another step's token goes to that step",
         under_tag("sg-2", Kind::security_group, "security-group", sg_token), "security-group",
         Hold::made},
        {"a token of no step",
         under_tag("sg-3", Kind::security_group, "security-group", "zizizoz-ab12cd-theirs"),
         nullptr, Hold::nothing},
        {"no token", under_tag("sg-4", Kind::security_group, "security-group", std::nullopt),
         nullptr, Hold::nothing},
        {"a bucket of the planned name another store made",
         under_tag(bucket_name, Kind::bucket, "bucket", bucket_token), nullptr, Hold::nothing},
        {"a restore point's snapshot", restore_point("snap-point"), nullptr, Hold::snapshot},
        {"a snapshot no restore point records", restore_point("snap-other"), nullptr,
         Hold::nothing},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto owner = ownership::owner_of(install, state, {}, c.found);
        EXPECT_STREQ(hold_text(owner.hold), hold_text(c.hold));
        if (c.owner == nullptr) {
            EXPECT_EQ(owner.record, nullptr);
        } else {
            ASSERT_NE(owner.record, nullptr);
            EXPECT_EQ(owner.record->id, c.owner);
        }
    }
}

// A tunnel's CNAME is a DNS record (kind tunnel-record) that the tunnel's create wrote with the
// tunnel step's owner comment: the tunnel's record holds it as made, whether the record reads
// created or its create stopped. A direct record's step, another step's comment or another
// installation's hold nothing of it.
TEST(Ownership, ATunnelsRecordHoldsTheCnameItsCreateWrote) {
    const std::string tunnel_token = "zizizoz-ab12cd-erp-tunnel";
    const auto tail = resources::token_tail(tunnel_token);
    const auto cname = [&](std::string_view step, std::string_view token) {
        return under_tag("zone-1/c-1", Kind::tunnel_record, step, std::string(token));
    };
    auto elsewhere = cname("overlay-erp-tunnel", tail);
    elsewhere.tags[std::string(resources::install_tag)] = "zizizoz-other";
    struct Case {
        const char* what;
        state::Record record;
        provider::Found found;
        Hold hold;
    };
    const Case cases[] = {
        {"the created tunnel's",
         record("overlay-erp-tunnel", Kind::tunnel, tunnel_token, Status::created, "acc/t-1"),
         cname("overlay-erp-tunnel", tail), Hold::made},
        {"a tunnel whose create stopped",
         record("overlay-erp-tunnel", Kind::tunnel, tunnel_token, Status::creating),
         cname("overlay-erp-tunnel", tail), Hold::made},
        {"a tunnel of another step's comment",
         record("overlay-erp-tunnel", Kind::tunnel, tunnel_token, Status::created, "acc/t-1"),
         cname("overlay-other-tunnel", tail), Hold::nothing},
        {"a tunnel of another token's comment",
         record("overlay-erp-tunnel", Kind::tunnel, tunnel_token, Status::created, "acc/t-1"),
         cname("overlay-erp-tunnel", "zizizoz-theirs"), Hold::nothing},
        {"another installation's comment",
         record("overlay-erp-tunnel", Kind::tunnel, tunnel_token, Status::created, "acc/t-1"),
         elsewhere, Hold::nothing},
        {"a direct record's step",
         record("overlay-erp-tunnel-direct", Kind::tunnel_record, tunnel_token, Status::created,
                "zone-1/r-1"),
         cname("overlay-erp-tunnel", tail), Hold::nothing},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_STREQ(hold_text(ownership::holds(install, c.record, {}, c.found)),
                     hold_text(c.hold));
    }
}

} // namespace
} // namespace dizazuzaviru::apply::ownership_test
