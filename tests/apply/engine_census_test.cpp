// Census, request counting and VM destruction through the in-memory cloud: what the listing
// shows after an apply and after a teardown, the request figures against the model, and a
// machine deleted with the state file left as it was.
#include "apply/engine.hpp"
#include "apply/requests.hpp"
#include "store/restore_point_view.hpp"
#include "support/engine_plans.hpp"
#include "support/engine_world.hpp"

#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <map>

namespace dizazuzaviru::testkit::engine_census_test {
namespace {

using apply::resources::Kind;
using nlohmann::json;
namespace restore = apply::restore;

// A restore point as the state reads it.
apply::state::RestorePoint typed(const json& entry) {
    // The path given here is where the entry would stand in a state file, so a decode error names
    // its member from there. A bad entry is recorded with EXPECT, since ASSERT cannot leave a
    // function that returns a value; the test then goes on with a default point.
    auto point = apply::state::RestorePoint::decode(entry, "$.restore_points[0]");
    EXPECT_TRUE(point) << point.error().message();
    return point ? *point : apply::state::RestorePoint{};
}

// Puts two steps that take over existing resources in front of the shape (b) steps. This moves the
// other steps two places along, so a test that picks records by position has to start from the
// plain shape (b) plan.
std::vector<apply::resources::Step> steps_with_adoptions() {
    using apply::resources::step;
    auto steps = shape_b_steps();
    auto vpc = step("vpc", Kind::vpc, json::object(), {});
    vpc.adopt = apply::resources::standing_block("AWS_VPC_ID", "vpc-7");
    auto endpoint = step("s3-endpoint", Kind::s3_endpoint, json{{"service_name", "s3"}}, {});
    endpoint.adopt = apply::resources::shared_block("zizizoz-other", "vpce-9");
    steps.insert(steps.begin(), {vpc, endpoint});
    return steps;
}

// Runs one census with a new engine over the world's cloud and store, for calls that are meant to
// succeed: an error is recorded as a failure and comes back as a null json. Tests of a refusal
// call census_with themselves.
json census(EngineWorld& world, const apply::provider::Secrets& secrets = {}) {
    apply::Engine engine(world.cloud, world.store);
    auto listing = engine.census_with(plan_install, secrets);
    EXPECT_TRUE(listing) << listing.error().message();
    return listing ? *listing : json();
}

// Of the secret answers, the provider gets only those that the saved plan's tunnel steps name
// as their Cloudflare token: it sends what it gets to Cloudflare as a bearer token. Without a
// saved plan it gets none, and its tunnel note says why.
TEST(Census, HandsTheProviderOnlyTheTokensTheSavedPlanNames) {
    // One answer is named by the plan saved further down, one is not named by it, and one is no
    // token at all. The last two must stay behind even when a plan is there.
    const apply::provider::Secrets answers = {
        {"cf_account", "acct-1"}, {"cf_token", "tok-2"}, {"tunnel_password", "pw-3"}};
    {
        SCOPED_TRACE("no saved plan");
        EngineWorld world;
        // The first note is the one the engine rewords to give its own reason. The second has
        // nothing to do with tunnels and has to come through unchanged, in its place.
        world.cloud.set_unread({"tunnel: not read (no Cloudflare API token given)", "other: x"});
        const json listing = census(world, answers);
        EXPECT_TRUE(world.cloud.secrets().empty());
        // An absent value means that no saved plan could be asked. A plan that was asked and names
        // no token gives an empty list instead, as the last block checks.
        EXPECT_EQ(world.cloud.cloudflare_named(), std::nullopt);
        EXPECT_EQ(listing["unread"],
                  json::array({"tunnel: not read (no saved plan names a Cloudflare API token, so "
                               "no answer was sent to Cloudflare; plan the installation first)",
                               "other: x"}));
    }
    {
        SCOPED_TRACE("a saved plan naming its tokens");
        EngineWorld world;
        // The two tunnel steps name different secrets, and the answers hold just cf_token. What is
        // handed over and what is named therefore differ: one secret against two steps.
        ASSERT_TRUE(world.store.save_plan(
            testkit::typed(plan_of(
                {apply::resources::step("security-group", Kind::security_group, json::object(), {}),
                 apply::resources::step("erp-tunnel", Kind::tunnel, json{{"token", "cf_token"}},
                                        {}),
                 apply::resources::step("erp-record", Kind::tunnel_record,
                                        json{{"token", "cf_dns_token"}}, {})})),
            "# plan\n"));
        world.cloud.set_unread({"tunnel: not read (no Cloudflare API token given)"});
        const json listing = census(world, answers);
        // This is the overlap of the answers with the names in the plan: acct-1 and pw-3 are not
        // named by a tunnel step, and cf_dns_token has no answer.
        EXPECT_EQ(world.cloud.secrets(), (apply::provider::Secrets{{"cf_token", "tok-2"}}));
        // Each step with the secret it names, whether or not it was handed in.
        const auto named = world.cloud.cloudflare_named();
        ASSERT_TRUE(named);
        ASSERT_EQ(named->size(), 2u);
        EXPECT_EQ((*named)[0].step, "erp-tunnel");
        EXPECT_EQ((*named)[0].secret, "cf_token");
        EXPECT_EQ((*named)[1].step, "erp-record");
        EXPECT_EQ((*named)[1].secret, "cf_dns_token");
        // With a saved plan that has a tunnel, the provider's own note is kept word for word,
        // because here it is a true account of what was not read.
        EXPECT_EQ(listing["unread"],
                  json::array({"tunnel: not read (no Cloudflare API token given)"}));
    }
    {
        SCOPED_TRACE("a saved plan without a tunnel");
        EngineWorld world;
        ASSERT_TRUE(world.store.save_plan(
            testkit::typed(plan_of({apply::resources::step("security-group", Kind::security_group,
                                                           json::object(), {})})),
            "# plan\n"));
        // These are the same two notes as in the first block, but now the saved plan shows that
        // there is no tunnel to miss, so the tunnel note is dropped instead of reworded.
        world.cloud.set_unread({"tunnel: not read (no Cloudflare API token given)", "other: x"});
        const json listing = census(world, answers);
        EXPECT_TRUE(world.cloud.secrets().empty());
        EXPECT_EQ(world.cloud.cloudflare_named(), std::vector<apply::provider::CloudflareStep>{});
        EXPECT_EQ(listing["unread"], json::array({"other: x"}));
    }
}

// Applies a plan with adopted parts, adds a stray network and a policy snapshot to the cloud, and
// takes a census; then tears down and takes another. The extra resources are seeded after the
// apply so that the state has no record of them.
TEST(Census, AfterApplyAndAfterTeardown) {
    EngineWorld world;
    // Both adopted ids are put in the cloud before the apply, so the two adopting steps find
    // something standing. They are seeded without tags, which matters for the rows checked below.
    world.cloud.seed(Kind::vpc, "vpc-7");
    world.cloud.seed(Kind::s3_endpoint, "vpce-9");
    auto applied = world.apply(plan_of(steps_with_adoptions()));
    ASSERT_TRUE(applied) << applied.error().message();
    // An apply can return a document and still be unfinished, so a value alone is not enough:
    // resumable must be false as well before the census figures mean anything.
    ASSERT_FALSE((*applied)["resumable"].get<bool>()) << applied->dump(2);
    // The cloud spelling an adopted id in other letter case still names the adopted one.
    world.cloud.seed(Kind::vpc, "VPC-7", {{"dizazuzaviru:install", plan_install}});
    // A snapshot a policy made of the data volume, tagged like it.
    world.cloud.seed(
        Kind::snapshot, "snap-1",
        {{"dizazuzaviru:install", plan_install},
         {"dizazuzaviru:resource", "data-volume"},
         {"dizazuzaviru:token", *apply::state::find_record(world.state(), "data-volume")->token}});
    world.cloud.set_unread({"tunnel: no Cloudflare token"});
    // The log and the state are copied after the apply and the seeding, so the comparisons further
    // down cover the census and nothing before it.
    const std::string log_before = world.log();
    const auto state_before = slurp(world.dir.path() / "installs" / plan_install / "state.json");

    const json listing = census(world, {{"cloudflare_token", "cf-secret"}});
    EXPECT_EQ(listing["install_id"], plan_install);
    EXPECT_EQ(listing["tag"], "dizazuzaviru:install=zizizoz-ab12cd");
    EXPECT_EQ(listing["provider"], "aws");
    // The plan has no tunnel, so the tunnel the provider could not read is nothing to report.
    EXPECT_EQ(listing["unread"], json::array());
    // Eight made resources; the post-install step and the readiness step leave nothing.
    std::vector<std::string> kinds;
    for (const auto& row : listing["resources"]) {
        kinds.push_back(row["kind"]);
        EXPECT_EQ(row["tags"]["dizazuzaviru:install"], plan_install);
    }
    // The count covers the made resources alone. The snapshot under children and the three adopted
    // rows are not part of it.
    EXPECT_EQ(listing["count"], listing["resources"].size());
    EXPECT_EQ(listing["by_kind"]["instance"], 1);
    // The kind totals follow the same split: two networks stand under the install tag, yet vpc has
    // no entry, because both are reported as adopted.
    EXPECT_FALSE(listing["by_kind"].contains("vpc"));
    // The snapshot carries the data volume's step tag and token, and that is how it is tied to its
    // parent. It is therefore a child of data-volume and neither a made resource nor a foreign
    // one.
    ASSERT_EQ(listing["children"].size(), 1u);
    EXPECT_EQ(listing["children"][0]["id"], "snap-1");
    EXPECT_EQ(listing["children"][0]["of"], "data-volume");
    // The standing network is listed under the tag and adopted (its id differs in case); the
    // shared endpoint carries no tag of ours and shows as its state record.
    ASSERT_EQ(listing["adopted"].size(), 3u) << listing.dump(2);
    // The rows are checked by position, and the expected order is the byte order of the ids:
    // capitals come before small letters, so VPC-7 precedes vpc-7, and '-' comes before 'e', so
    // vpc-7 precedes vpce-9.
    EXPECT_EQ(listing["adopted"][0]["id"], "VPC-7");
    EXPECT_EQ(listing["adopted"][1]["id"], "vpc-7");
    // This network was seeded bare, so its step tag was written by the apply. The shared endpoint
    // below went through the same apply and still has an empty tag set.
    EXPECT_EQ(listing["adopted"][1]["tags"]["dizazuzaviru:resource"], "vpc");
    EXPECT_EQ(listing["adopted"][2],
              json({{"id", "vpce-9"},
                    {"kind", "s3-endpoint"},
                    {"note", "zizizoz-other's, used as it stands; left standing at teardown"},
                    {"shared_from", "zizizoz-other"},
                    {"tags", json::object()}}));
    EXPECT_EQ(listing["restore_points"], json::array());
    // Read-only: no log line, the state as it was, nothing made.
    EXPECT_EQ(world.log(), log_before);
    EXPECT_EQ(slurp(world.dir.path() / "installs" / plan_install / "state.json"), state_before);
    // No step of this plan names a Cloudflare token, so the answer never reached the provider.
    EXPECT_TRUE(world.cloud.secrets().empty());
    // The apply's calls stand in the same record, so just the last three are compared. They are
    // what the census asked for: the tagged resources, the notes on what was not read, and the
    // cloud's name.
    const auto& calls = world.cloud.calls();
    const std::vector<std::string> tail(calls.end() - 3, calls.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"list-by-tag", "unread", "cloud"}));

    world.cloud.set_unread({});
    ASSERT_TRUE(world.teardown({.confirm = plan_install, .leave_foreign = true}));
    // The teardown took the policy's snapshot; the stray network is the operator's to remove.
    EXPECT_EQ(world.cloud.find("snap-1"), nullptr);
    // The network still stands under the install tag after the teardown. Without this delete the
    // next census would have a row to show and the checks for empty lists would fail.
    ASSERT_TRUE(world.cloud.delete_resource(Kind::vpc, "VPC-7"));
    const json after = census(world);
    EXPECT_EQ(after["count"], 0);
    EXPECT_EQ(after["resources"], json::array());
    // With nothing left, the members are still present and keep their types: an empty object for
    // the kinds and empty arrays for the lists, not null.
    EXPECT_EQ(after["by_kind"], json::object());
    EXPECT_EQ(after["children"], json::array());
    EXPECT_EQ(after["adopted"], json::array());
}

TEST(Census, WithoutPlanOrStateAndWhenTheListingFails) {
    EngineWorld world;
    // The snapshot looks like a child of step x, but no state exists to hold such a step, and it
    // has no token. This shows that the tags alone do not make it ours.
    world.cloud.seed(Kind::snapshot, "snap-1",
                     {{"dizazuzaviru:install", plan_install}, {"dizazuzaviru:resource", "x"}});
    // Without a state no record made anything: what stands under the tag is no teardown's to
    // remove here, so it is foreign.
    const json listing = census(world);
    // Foreign rows stay out of the count, so it is 0 although one resource stands under the tag.
    EXPECT_EQ(listing["count"], 0);
    EXPECT_EQ(listing["children"], json::array());
    EXPECT_EQ(listing["adopted"], json::array());
    ASSERT_EQ(listing["foreign"].size(), 1u);
    EXPECT_EQ(listing["foreign"][0]["id"], "snap-1");
    EXPECT_EQ(listing["foreign"][0]["reason"],
              "this store's state made nothing: another store's installation of this id, or one "
              "this state was never applied to");

    // From here the listing itself fails. The error must come back as such, since an empty listing
    // would read as an installation with nothing left.
    world.cloud.fail("list-by-tag", "throttled");
    apply::Engine engine(world.cloud, world.store);
    auto failed = engine.census_with(plan_install, {});
    ASSERT_FALSE(failed);
    // The message holds the operation twice: first as the step of the census that failed, then
    // within the provider's text, which also names the kind it was reading.
    EXPECT_EQ(failed.error().message(), "list-by-tag: list-by-tag security-group: throttled");
    // Two censuses have run by now, one good and one failed, and neither has created the installs
    // directory in the store.
    EXPECT_FALSE(std::filesystem::exists(world.dir.path() / "installs"));
}

// A foreign row says why no record of the state holds what stands under the tag: by the token
// it carries, or that it carries none.
TEST(Census, AForeignRowSaysWhyItIsForeign) {
    EngineWorld world;
    ASSERT_TRUE(world.apply(shape_b_plan()));
    // The tokens are read from the applied state by step id, so that the cases can carry real ones
    // on the wrong resource. A record without a token gives an empty string.
    std::map<std::string, std::string> tokens;
    for (const auto& record : world.state().resources) {
        tokens[record.id] = record.token.value_or("");
    }
    const auto tags = [](const std::string& step, const std::string& token) {
        apply::resources::Tags out = {{"dizazuzaviru:install", plan_install},
                                      {"dizazuzaviru:resource", step}};
        // An empty token leaves the tag out altogether instead of setting it to an empty value,
        // which is what the first case needs.
        if (!token.empty()) {
            out["dizazuzaviru:token"] = token;
        }
        return out;
    };
    struct Case {
        Kind kind;
        std::string id;
        apply::resources::Tags tags;
        std::string reason;
    };
    // The cases go from least to most like our own: no token; a token with this install's prefix
    // that fits no step; a real token under another step's tag; and a token and step tag that
    // agree, on a resource that is not the one the record holds.
    const std::vector<Case> cases = {
        {Kind::elastic_ip, "eip-bare", tags("elastic-ip", ""), "carries no client token"},
        {Kind::instance, "i-theirs", tags("instance", plan_install + std::string("-instance-x")),
         "carries a client token of no step of this installation: another store's installation "
         "of this id"},
        {Kind::security_group, "sg-swapped", tags("security-group", tokens["instance"]),
         "carries the client token of step instance under the tag of step security-group"},
        {Kind::data_volume, "vol-odd", tags("instance", tokens["instance"]),
         "carries the client token of step instance, whose record (instance, created) does not "
         "hold "
         "it"},
    };
    // The four are seeded together and read with one census, so each reason also has to hold while
    // the others stand beside it.
    for (const auto& c : cases) {
        world.cloud.seed(c.kind, c.id, c.tags);
    }
    const json listing = census(world);
    // Keyed by id so that the test does not depend on the order of the foreign rows.
    std::map<std::string, std::string> reasons;
    for (const auto& row : listing["foreign"]) {
        reasons[row["id"].get<std::string>()] = row["reason"].get<std::string>();
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        // Looking up a missing id adds it with an empty reason, so a row the census left out fails
        // here, on the text.
        EXPECT_EQ(reasons[c.id], c.reason) << listing.dump(1);
    }
    // Because the lookups above fill gaps, this check is about extra rows: with one of the applied
    // resources wrongly called foreign, the map would hold 5 entries against 4 cases.
    EXPECT_EQ(reasons.size(), cases.size()) << listing.dump(1);
}

TEST(RestorePoints, ViewsAndLines) {
    // The three times are edges of the calendar: the epoch itself, the leap day of a year
    // divisible by 400, and the first second of a year that needs five digits.
    EXPECT_EQ(restore::rfc3339(0), "1970-01-01T00:00:00Z");
    EXPECT_EQ(restore::rfc3339(951782400), "2000-02-29T00:00:00Z");
    EXPECT_EQ(restore::rfc3339(253402300800), "10000-01-01T00:00:00Z");

    const json point_doc = {{"id", "rp-1a2b3c"},
                            {"at", "2026-01-10T00:00:00Z"},
                            {"label", ""},
                            {"noncurrent_days", 7},
                            {"versions", {json::object(), json::object(), json::object()}},
                            {"zizizoz_version", "1.5.7.19"}};
    const auto point = typed(point_doc);
    EXPECT_EQ(restore::point_expires_at(point), "2026-01-17T00:00:00Z");
    // The moment of expiry still belongs to the window. 10 January plus 7 days is 17 January at
    // midnight, and the point is expired one second after that, not at it.
    EXPECT_FALSE(restore::point_expired(point, "2026-01-17T00:00:00Z"));
    EXPECT_TRUE(restore::point_expired(point, "2026-01-17T00:00:01Z"));
    json zero = point_doc;
    zero["noncurrent_days"] = 0;
    EXPECT_EQ(restore::point_expires_at(typed(zero)), "2026-01-10T00:00:00Z");
    // With 0 days the expiry time equals the time of the point, yet the point does not count as
    // expired almost a year later. The date alone is thus no test for expiry; point_expired has to
    // be asked.
    EXPECT_FALSE(restore::point_expired(typed(zero), "2027-01-01T00:00:00Z"));
    // A window of part of a day is no window a point is read with.
    json fraction = point_doc;
    fraction["noncurrent_days"] = 2.5;
    // Decodes directly, since typed() would record this expected refusal as a failure.
    EXPECT_FALSE(apply::state::RestorePoint::decode(fraction, "$"));

    // The current time is passed in, so the result does not hang on the clock. The view holds the
    // number of versions in place of the list, and a null snapshot id when the point has no
    // snapshot.
    const json view = restore::point_view(point, "2026-01-12T00:00:00Z");
    EXPECT_EQ(view["versions"], 3);
    EXPECT_EQ(view["snapshot_id"], nullptr);
    // The line is made from the view, not from the point. Here an empty label becomes "no label"
    // and the null snapshot becomes "none".
    EXPECT_EQ(restore::point_line(view),
              "restore point rp-1a2b3c at 2026-01-10T00:00:00Z (no label; 3 version(s) under "
              "dizazuzaviru/; snapshot none; ZizizOZ 1.5.7.19); expires 2026-01-17T00:00:00Z");
    json snapped = point_doc;
    snapped["label"] = "before-upgrade";
    snapped["snapshot"] = {{"id", "snap-9"}, {"state", "completed"}};
    // 1 February lies past 17 January, so the same point now ends in the EXPIRED wording, with the
    // expiry date given as the time since when.
    EXPECT_EQ(restore::point_line(restore::point_view(typed(snapped), "2026-02-01T00:00:00Z")),
              "restore point rp-1a2b3c at 2026-01-10T00:00:00Z (before-upgrade; 3 version(s) "
              "under dizazuzaviru/; snapshot snap-9 completed; ZizizOZ 1.5.7.19) — EXPIRED: older "
              "than the bucket's non-current window (since 2026-01-17T00:00:00Z); restore refuses "
              "it");
}

// A state file that does not read is no "no state": the census is refused as every command
// refuses it, naming the file and the member, and asks the provider nothing, so nothing the
// installation made is ever called another's.
TEST(Census, AStateThatDoesNotReadIsRefusedNamingItAndNothingIsListed) {
    EngineWorld world;
    ASSERT_TRUE(world.apply(shape_b_plan()));
    const auto path = world.dir.path() / "installs" / plan_install / "state.json";
    // The good state is kept parsed, so each case spoils a new copy and does not carry the damage
    // of the one before.
    const json saved = json::parse(slurp(path));
    struct Case {
        std::string what;
        std::function<void(json&)> spoil;
        std::string member;
    };
    const std::vector<Case> cases = {
        {"restore points that are not a list", [](json& s) { s["restore_points"] = "rp-1"; },
         "$.restore_points: must be a list"},
        {"a point with a member of the wrong type",
         [](json& s) {
             // The entry is an object as it should be, but its time is a number. The error
             // therefore has to reach down to the member within the first entry, not stop at the
             // list.
             s["restore_points"] = json::array({{{"id", "rp-1"}, {"at", 7}}});
         },
         "$.restore_points[0].at"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        json spoiled = saved;
        c.spoil(spoiled);
        // The stream is a temporary that is closed at the end of this statement, so the whole text
        // is on disk before the engine reads it.
        std::ofstream(path, std::ios::trunc) << spoiled.dump();
        // Counted anew for each case, because the apply has made calls on this cloud already.
        const auto before = world.cloud.calls().size();
        apply::Engine engine(world.cloud, world.store);
        const auto refused = engine.census_with(plan_install, {});
        ASSERT_FALSE(refused) << refused->dump(1);
        EXPECT_NE(refused.error().message().find(path.string()), std::string::npos)
            << refused.error().message();
        EXPECT_NE(refused.error().message().find(c.member), std::string::npos)
            << refused.error().message();
        // An unchanged count means that the state was read and refused before the provider was
        // asked for anything.
        EXPECT_EQ(world.cloud.calls().size(), before);
    }
}

TEST(Census, RestorePointsOfTheState) {
    EngineWorld world;
    ASSERT_TRUE(world.apply(shape_b_plan()));
    auto state = world.state();
    // The point is put into the state by hand and saved, and the census has to find it through the
    // store. It has no label, versions or snapshot, so decoding must do without them.
    state.restore_points = {
        typed({{"id", "rp-1"}, {"at", "2023-11-14T00:00:00Z"}, {"noncurrent_days", 7}})};
    ASSERT_TRUE(world.store.save_state(state));
    const json listing = census(world);
    ASSERT_EQ(listing["restore_points"].size(), 1u);
    EXPECT_EQ(listing["restore_points"][0]["id"], "rp-1");
    // The expiry is worked out for the listing, not stored: 14 November plus 7 days is 21
    // November. The missing version list counts as 0.
    EXPECT_EQ(listing["restore_points"][0]["expires_at"], "2023-11-21T00:00:00Z");
    EXPECT_EQ(listing["restore_points"][0]["versions"], 0);
}

TEST(Requests, PutModel) {
    const std::vector<
        std::tuple<std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t>>
        cases = {
            // written, elapsed, wal, layers, commits
            {0, 0, 0, 0, 0},         {16777216, 30, 1, 1, 1}, {16777217, 31, 2, 1, 2},
            {67108865, 29, 5, 2, 1}, {1, 1, 1, 1, 1},
        };
    // Each figure is rounded up, and zero stays zero. 16777216 bytes make 1 WAL segment and one
    // byte more makes 2; 67108865 bytes, one over four segments, make 5 segments and 2 layers; 30
    // seconds make 1 commit and 31 make 2.
    for (const auto& [written, elapsed, wal, layers, commits] : cases) {
        const auto m = apply::put_model(written, elapsed);
        EXPECT_EQ(m.wal_puts, wal) << written;
        EXPECT_EQ(m.layer_puts, layers) << written;
        EXPECT_EQ(m.commit_puts, commits) << elapsed;
        EXPECT_EQ(m.puts, wal + layers + commits);
    }
    // Rounding up by adding the divisor less one before dividing would wrap here and give 0 for
    // both figures. The commits must exceed the segments, since 30 is a far smaller divisor than
    // 16777216.
    const auto huge = apply::put_model(UINT64_MAX, UINT64_MAX);
    EXPECT_EQ(huge.puts, huge.wal_puts + huge.layer_puts + huge.commit_puts);
    EXPECT_GT(huge.commit_puts, huge.wal_puts);
}

// A world with a shape (b) plan applied whose cost lines include the monthly S3 PUT figure, so
// that a request count has both a store to ask about and a plan figure to show.
struct Counted : EngineWorld {
    Counted() {
        auto plan = shape_b_plan();
        // The first line has no quantity or price, so the PUT line has to be found by its resource
        // name and not by its place.
        plan["alternative"]["lines"] =
            json::array({{{"resource", "ec2-instance"}},
                         {{"resource", "s3-put"}, {"quantity", 86400}, {"monthly_usd", 0.43}}});
        // EXPECT is used because ASSERT returns from the function, which a constructor does not
        // allow. A failed apply shows up here, and the test body still runs.
        EXPECT_TRUE(apply(plan));
    }
    std::expected<json, error::Error> requests(const std::string& since, std::uint64_t written) {
        // Before the double colon just namespaces and types are looked up, so this still names the
        // namespace although the base class has a member called apply.
        apply::Engine engine(cloud, store);
        return engine.requests(plan_install, since, written);
    }
};

TEST(Requests, FiguresAgainstTheModel) {
    Counted world;
    // The test clock stands at 2023-11-14T22:13:20Z; a window of 300 s is 10 commits.
    auto doc = world.requests("2023-11-14T22:08:20Z", 33554432);
    ASSERT_TRUE(doc) << doc.error().message();
    EXPECT_EQ((*doc)["schema"], "requests/v1");
    EXPECT_EQ((*doc)["elapsed_seconds"], 300);
    // The position is that of the bucket step in the shape (b) plan; adding a step before it means
    // changing this index.
    const std::string bucket = world.state().resources[6].provider_id.value_or("?");
    EXPECT_EQ((*doc)["store"], json({{"id", bucket}, {"kind", "bucket"}}));
    // 33554432 bytes are 2 segments of 16777216 and fit in 1 layer, and 300 seconds are 10 commits
    // of 30, which makes 13.
    EXPECT_EQ((*doc)["model"]["puts"], 2 + 1 + 10);
    EXPECT_EQ((*doc)["model"]["plan_monthly_puts"], 86400);
    EXPECT_EQ((*doc)["model"]["plan_monthly_usd"], 0.43);
    EXPECT_EQ((*doc)["ratio_measured_over_model"], 0.0);
    EXPECT_EQ((*doc)["line"], "requests: model 13 PUT(s) for the window (2 WAL segments + 1 "
                              "layers + 10 commits), measured 0 PUT(s) (0 request(s) in all, 0 "
                              "object(s)); ratio measured/model 0.00");
    EXPECT_NE(world.log().find(" bucket-stats bucket " + bucket + " since 2023-11-14T22:08:20Z\n"),
              std::string::npos);

    // A start in the future or one that does not read counts no time.
    auto future = world.requests("2030-01-01T00:00:00Z", 0);
    // A later start gives 0 seconds instead of a negative or wrapped span. With nothing written
    // either, the model has no PUTs to divide by, and the call still has to answer.
    ASSERT_TRUE(future);
    EXPECT_EQ((*future)["elapsed_seconds"], 0);
    EXPECT_EQ((*future)["model"]["puts"], 0);
}

TEST(Requests, WithoutACountOrAStore) {
    {
        EngineWorld world;
        ASSERT_TRUE(world.apply(
            plan_of({apply::resources::step("bucket", Kind::bucket, json{{"name", "b-1"}}, {})})));
        apply::Engine engine(world.cloud, world.store);
        auto doc = engine.requests(plan_install, "2023-11-14T22:13:20Z", 0);
        ASSERT_TRUE(doc);
        // A plan without a PUT line gives null, which keeps "not planned" apart from a planned
        // figure of 0.
        EXPECT_EQ((*doc)["model"]["plan_monthly_puts"], nullptr);
    }
    EngineWorld world;
    auto plan = shape_b_plan();
    // The failure is limited to the bucket kind, so this apply leaves a state that exists but has
    // no created bucket.
    world.cloud.fail("create", "no bucket today", std::nullopt, Kind::bucket);
    // The outcome is dropped on purpose: the apply is here for the state it leaves behind.
    std::ignore = world.apply(plan);
    const std::string log_before = world.log();
    apply::Engine engine(world.cloud, world.store);
    auto refused = engine.requests(plan_install, "2023-11-14T22:13:20Z", 0);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "state/v1 is not valid: install zizizoz-ab12cd has no "
                                         "created bucket (a shape (b) install carries one)");
    // The refusal comes before the log is written to, so a request count that was not taken leaves
    // no trace of one.
    EXPECT_EQ(world.log(), log_before);

    EngineWorld empty;
    apply::Engine nothing(empty.cloud, empty.store);
    auto no_plan = nothing.requests(plan_install, "2023-11-14T22:13:20Z", 0);
    ASSERT_FALSE(no_plan);
    // With neither plan nor state in the store, the file the error names is the plan.
    EXPECT_NE(no_plan.error().message().find("plan.json"), std::string::npos);
}

TEST(Destroy, DeletesTheFirstCreatedMachineAndLeavesTheStateAsItWas) {
    EngineWorld world;
    ASSERT_TRUE(world.apply(shape_b_plan()));
    const auto state_path = world.dir.path() / "installs" / plan_install / "state.json";
    const std::string before = slurp(state_path);
    // The second record of the shape (b) plan is the machine. Its id is read before the destroy,
    // and value() throws if the apply left none.
    const auto machine = world.state().resources[1].provider_id.value();
    apply::Engine engine(world.cloud, world.store);
    auto destroyed = engine.destroy_vm(plan_install);
    ASSERT_TRUE(destroyed) << destroyed.error().message();
    EXPECT_EQ(*destroyed, machine);
    EXPECT_EQ(world.cloud.find(machine), nullptr);
    // The state is compared byte for byte: it goes on naming a machine that no longer exists, as
    // it would after a real loss.
    EXPECT_EQ(slurp(state_path), before);
    EXPECT_NE(world.log().find(" destroy instance " + machine
                               + " OUTSIDE the engine (the restore proof's zone loss)\n"),
              std::string::npos);

    // Again: the state still names the machine, and the answer is the provider's for a machine
    // that is gone: done, as the clouds' deletes take it, or the provider's failure.
    auto again = engine.destroy_vm(plan_install);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(*again, machine);
    // Even a failure with the code NotFound is passed on as an error here. Taking a missing
    // machine as done is left to the provider's delete, as the call before this one showed.
    world.cloud.fail("delete", "no instance " + machine, "NotFound");
    auto refused = engine.destroy_vm(plan_install);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().message().starts_with("delete: ")) << refused.error().message();
    EXPECT_EQ(slurp(state_path), before);
}

TEST(Destroy, NoStateOrNoCreatedMachine) {
    EngineWorld world;
    apply::Engine engine(world.cloud, world.store);
    auto none = engine.destroy_vm(plan_install);
    ASSERT_FALSE(none);
    // The message goes on with the path of the state file, which differs from run to run, so just
    // its beginning is compared.
    EXPECT_TRUE(none.error().message().starts_with("no state file for install zizizoz-ab12cd at "));

    // This world does have a state, but its one resource is a storage account. The refusal then
    // names the machine kind in Azure's terms, virtual-machine.
    EngineWorld azure(apply::provider::Cloud::azure);
    ASSERT_TRUE(azure.apply(plan_of(
        {apply::resources::step("bucket", Kind::storage_account, json{{"name", "sa1"}}, {})},
        plan_install, "azure")));
    apply::Engine on_azure(azure.cloud, azure.store);
    auto missing = on_azure.destroy_vm(plan_install);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(),
              "state/v1 is not valid: install zizizoz-ab12cd has no created virtual-machine");
    // The log line about a destroy is written for a machine that was found, so a refused call must
    // not leave one.
    EXPECT_EQ(azure.log().find("destroy"), std::string::npos);
}

} // namespace
} // namespace dizazuzaviru::testkit::engine_census_test
