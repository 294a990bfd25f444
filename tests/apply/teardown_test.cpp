// The teardown's phases run one at a time on the in-memory cloud: what the first listing's claim
// gives each record, what the recount removes, reports and counts on its own, and the rows as
// the document writes them.
#include "apply/installation.hpp"
#include "apply/teardown.hpp"
#include "support/engine_plans.hpp"
#include "support/engine_world.hpp"

#include <algorithm>
#include <gtest/gtest.h>

namespace dizazuzaviru::testkit::teardown_test {
namespace {

using apply::resources::Kind;
using nlohmann::json;
namespace teardown = apply::teardown;

std::vector<std::string> ids_of(const std::vector<apply::provider::Found>& found) {
    std::vector<std::string> out;
    for (const auto& f : found) {
        out.push_back(f.id);
    }
    return out;
}

// An applied shape (b) installation and what a teardown of it reads before its first call.
struct Applied {
    EngineWorld w;
    apply::state::State state;
    teardown::PlanFacts plan;
    teardown::Start start;

    Applied() {
        EXPECT_TRUE(w.apply(shape_b_plan()));
        state = w.state();
        const auto installation = apply::Installation::open(w.store, plan_install);
        plan = teardown::plan_facts(installation.plan());
        start = teardown::start_of(state, plan);
    }
    apply::resources::Tags tags_of(const std::string& step) const {
        return w.cloud.find(*apply::state::find_record(state, step)->provider_id)->tags;
    }
    std::vector<apply::provider::Found> listing() {
        auto listed = w.cloud.list_by_tag(plan_install);
        EXPECT_TRUE(listed);
        return listed ? *listed : std::vector<apply::provider::Found>{};
    }
};

// The claim alone, with no call made: each record's own resource goes to its walk, a twin to its
// record, a snapshot made of the data to the snapshots, anything of another token to the foreign.
// A data-bearing twin asks for the confirmation only where its record did not already.
TEST(TeardownPhases, TheClaimGivesEachFoundResourceToItsRecordOrTheSnapshotsOrTheForeign) {
    Applied a;
    a.w.cloud.seed(Kind::elastic_ip, "eip-twin", a.tags_of("elastic-ip"));
    a.w.cloud.seed(Kind::data_volume, "vol-twin", a.tags_of("data-volume"));
    a.w.cloud.seed(Kind::snapshot, "snap-1", a.tags_of("data-volume"));
    auto theirs = a.tags_of("elastic-ip");
    theirs["dizazuzaviru:token"] = "zizizoz-ab12cd-elastic-ip-another-store";
    a.w.cloud.seed(Kind::elastic_ip, "eip-theirs", theirs);
    const auto listing = a.listing();
    const auto calls = a.w.cloud.calls().size();

    const auto claimed =
        teardown::claim(plan_install, a.state, a.plan.steps, listing, a.start.bearing);
    EXPECT_EQ(a.w.cloud.calls().size(), calls);
    EXPECT_EQ(ids_of(claimed.snapshots), std::vector<std::string>{"snap-1"});
    EXPECT_EQ(ids_of(claimed.foreign), std::vector<std::string>{"eip-theirs"});
    std::map<std::string, std::vector<std::string>> strays;
    for (const auto& [record, found] : claimed.strays) {
        strays[record] = ids_of(found);
    }
    EXPECT_EQ(strays, (std::map<std::string, std::vector<std::string>>{
                          {"data-volume", {"vol-twin"}}, {"elastic-ip", {"eip-twin"}}}));
    EXPECT_TRUE(claimed.stray_bearing.empty()); // the data volume's record bears data itself

    const auto unflagged = teardown::claim(plan_install, a.state, a.plan.steps, listing, {});
    EXPECT_EQ(unflagged.stray_bearing, std::vector<std::string>{"data-volume vol-twin"});
}

// The recount alone. After a walk that stopped part-way nothing is removed or reported, whatever
// stands: it all counts under the tag, for the next run to go on with. After a whole walk, what
// the teardown keeps on purpose only counts, a late twin of a record's is removed, and anything
// else standing is a failed row that stops the teardown.
TEST(TeardownPhases, TheRecountRemovesAndReportsOnlyAfterAWholeWalkAndCountsWhatStands) {
    const apply::TeardownOptions options{.confirm = plan_install};
    {
        SCOPED_TRACE("the walk stopped part-way");
        Applied a;
        const auto first = a.listing();
        a.w.cloud.seed(Kind::elastic_ip, "eip-late", a.tags_of("elastic-ip"));
        teardown::Teardown t{.install_id = plan_install, .state = a.state};
        const teardown::Reach reach{a.w.cloud, a.w.store, options};
        auto left = teardown::recount(reach, a.plan, a.start, a.state, first, false, t);
        ASSERT_TRUE(left) << left.error().message();
        EXPECT_TRUE(t.rows.empty());
        EXPECT_FALSE(t.stopped);
        EXPECT_EQ(calls_of(a.w.cloud, "delete"), 0);
        EXPECT_NE(a.w.cloud.find("eip-late"), nullptr);
        // Every live record counts once, listed or not (an association lists nowhere), and the
        // late twin beside them.
        EXPECT_EQ(*left, static_cast<std::int64_t>(a.start.live_ids.size()) + 1);
    }
    {
        SCOPED_TRACE("the walk went through");
        Applied a;
        const auto first = a.listing();
        const auto volume = a.tags_of("data-volume");
        const auto address = a.tags_of("elastic-ip");
        ASSERT_TRUE(a.w.teardown(options));
        a.w.cloud.seed(Kind::data_volume, "vol-kept", volume);
        a.w.cloud.seed(Kind::elastic_ip, "eip-late", address);
        auto theirs = address;
        theirs["dizazuzaviru:token"] = "zizizoz-ab12cd-elastic-ip-another-store";
        a.w.cloud.seed(Kind::elastic_ip, "eip-theirs", theirs);
        teardown::Teardown t{.install_id = plan_install, .state = a.w.state()};
        t.meant_to_stand = {"vol-kept"};
        const teardown::Reach reach{a.w.cloud, a.w.store, options};
        auto left = teardown::recount(reach, a.plan, a.start, a.state, first, true, t);
        ASSERT_TRUE(left) << left.error().message();
        EXPECT_EQ(a.w.cloud.find("eip-late"), nullptr);
        EXPECT_NE(a.w.cloud.find("eip-theirs"), nullptr);
        EXPECT_NE(a.w.cloud.find("vol-kept"), nullptr);
        ASSERT_EQ(t.rows.size(), 2u);
        EXPECT_EQ(t.rows[0].provider_id, "eip-late");
        EXPECT_EQ(t.rows[0].status, teardown::Fate::deleted);
        EXPECT_EQ(t.rows[1].provider_id, "eip-theirs");
        EXPECT_EQ(t.rows[1].status, teardown::Fate::failed);
        EXPECT_TRUE(t.stopped);
        EXPECT_EQ(*left, 2); // the kept volume and the other store's address
    }
}

// The rows are the document's contract: each fate's row encodes to the same keys in the same
// order, "monthly_cents" and "note" only where the row carries them.
TEST(TeardownPhases, EachRowEncodesToTheDocumentsKeysAndNoOthers) {
    struct Case {
        teardown::Row row;
        std::string_view text;
    };
    const Case cases[] = {
        {{.id = "instance", .kind = "instance", .provider_id = "i-1"},
         R"({"error":null,"id":"instance","kind":"instance","provider_id":"i-1","status":"deleted"})"},
        {{.id = "bucket", .kind = "bucket", .status = teardown::Fate::absent},
         R"({"error":null,"id":"bucket","kind":"bucket","provider_id":null,"status":"absent"})"},
        {{.id = "elastic-ip",
          .kind = "elastic-ip",
          .provider_id = "eip-1",
          .status = teardown::Fate::failed,
          .error = "DependencyViolation: still attached"},
         R"({"error":"DependencyViolation: still attached","id":"elastic-ip","kind":"elastic-ip",)"
         R"("provider_id":"eip-1","status":"failed"})"},
        {{.id = "data-volume",
          .kind = "data-volume",
          .provider_id = "vol-1",
          .status = teardown::Fate::kept,
          .monthly_cents = 960,
          .note = "data-volume is kept and still bills $9.60/month"},
         R"({"error":null,"id":"data-volume","kind":"data-volume","monthly_cents":960,)"
         R"("note":"data-volume is kept and still bills $9.60/month","provider_id":"vol-1",)"
         R"("status":"kept"})"},
        {{.id = "s3-endpoint",
          .kind = "s3-endpoint",
          .provider_id = "vpce-1",
          .status = teardown::Fate::released,
          .note = "n"},
         R"({"error":null,"id":"s3-endpoint","kind":"s3-endpoint","note":"n",)"
         R"("provider_id":"vpce-1","status":"released"})"},
        {{.id = "security-group sg-1",
          .kind = "security-group",
          .provider_id = "sg-1",
          .status = teardown::Fate::foreign},
         R"({"error":null,"id":"security-group sg-1","kind":"security-group",)"
         R"("provider_id":"sg-1","status":"foreign"})"},
        {{.id = "bucket", .kind = "bucket", .status = teardown::Fate::transferred, .note = "n"},
         R"({"error":null,"id":"bucket","kind":"bucket","note":"n","provider_id":null,)"
         R"("status":"transferred"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(teardown::to_json(c.row).dump(), c.text);
    }
    const apply::provider::Found snapshot{.id = "snap-1", .kind = Kind::snapshot, .tags = {}};
    EXPECT_EQ(teardown::to_json(teardown::entry_of(snapshot)).dump(),
              R"({"id":"snap-1","kind":"snapshot","name":"snapshot snap-1"})");
}

} // namespace
} // namespace dizazuzaviru::testkit::teardown_test
