/*
 * Compares the plan, apply and teardown screens, as whole strings, with what the JSON documents
 * should give. Each screen function takes a document and returns text, and resource and row build
 * the entries those documents list. Besides full documents, the tests feed missing, mistyped and
 * out-of-range members, which must turn into fixed fallbacks instead of a failure. Because the
 * comparison is exact, a changed blank, full stop or line order breaks a test.
 */
#include "tui/screens.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace dizazuzaviru::screens::screens_test {
namespace {

using nlohmann::json;

// Expected back in the first line just as it is passed, with the tilde not expanded.
constexpr std::string_view plan_md = "~/.dizazuzaviru/installs/zizizoz-ab12cd/plan.md";

// Builds a plan entry from the two members the tests vary. The cost line is json, not a fixed
// shape, so that a test can pass null or an empty object. The entry has no id; tests of the
// fallback to the id write theirs out by hand.
json resource(std::string_view label, json cost_line) {
    return {{"parameters", {{"label", label}}}, {"cost_line", std::move(cost_line)}};
}

// Fills in every optional part, so the expected text also fixes their order: resources, total, the
// partial note, capabilities, what is not in the plan, ingress, overlay answers and credentials.
TEST(PlanScreen, ShowsEveryPartOfAFullPlan) {
    // Amounts are whole cents: 123456 reads $1,234.56, with commas between groups of three digits.
    // In capabilities the number 7 is dropped, while the number 25 among the overlay answers is
    // printed. An answer that is an object marked secret shows as (secret) in place of its
    // content.
    const json plan = {
        {"install_id", "zizizoz-ab12cd"},
        {"alternative",
         {{"cloud", "aws"},
          {"region", "eu-west-1"},
          {"monthly_cents", 123456},
          {"yearly_cents", 1481472},
          {"partial", true},
          {"totals_note", "a lower bound: egress is not priced"}}},
        {"resources",
         {// No charge: $0.00 whatever the cents say, and no GB tail.
          resource("network", {{"no_charge", true},
                               {"monthly_cents", 500},
                               {"quantity_unit", "GB"},
                               {"quantity", 500}}),
          resource("data volume",
                   {{"monthly_cents", 1200}, {"quantity_unit", "GB"}, {"quantity", 500}}),
          // Only "GB" earns the tail.
          resource("backup vault",
                   {{"monthly_cents", 1200}, {"quantity_unit", "TB"}, {"quantity", 2}}),
          // An unavailable text replaces the price whatever the cents.
          resource("egress", {{"unavailable", "price unavailable: no SKU for egress"},
                              {"monthly_cents", 999}}),
          // Padded by characters, not bytes; a null cost line is $0.00.
          resource("Gr\u00f6\u00dfe", nullptr)}},
        {"capabilities", {"lake-in-bucket", 7, "pitr"}},
        {"capability_notes",
         {{"tenants", "needs ZizizOZ 2.1"}, {"branching", "needs release 2.0"}}},
        {"ingress", "Ingress: direct record db.example.com to the box."},
        {"needs_resolved",
         {{"overlay_answers", {{"zone", "eu"}, {"seats", 25}, {"cf_token", {{"secret", true}}}}}}},
        {"credentials", {{"note", "profile ops from ~/.aws/config"}}}};
    // Notes and overlay answers come out in key order, not in the order written above, because a
    // json object keeps its keys sorted: branching before tenants, cf_token before seats before
    // zone. "Größe" has five characters but seven bytes, so padding by bytes would set its price
    // two columns too far left.
    EXPECT_EQ(
        plan_screen(plan, plan_md),
        "Plan zizizoz-ab12cd (saved to ~/.dizazuzaviru/installs/zizizoz-ab12cd/plan.md)\n"
        "\n"
        "I will create these 5 things in AWS eu-west-1, in this order:\n"
        "  1  network                                   $0.00/month\n"
        "  2  data volume                               $12.00/month at 500 GB\n"
        "  3  backup vault                              $12.00/month\n"
        "  4  egress                                    price unavailable: no SKU for egress\n"
        "  5  Größe                                     $0.00/month\n"
        "Total: $1,234.56/month, $14,814.72/year.\n"
        "This total is a lower bound: egress is not priced\n"
        "Capabilities: lake-in-bucket, pitr.\n"
        "Not in this plan: branching — needs release 2.0\n"
        "Not in this plan: tenants — needs ZizizOZ 2.1\n"
        "Ingress: direct record db.example.com to the box.\n"
        "Overlay answers: cf_token=(secret), seats=25, zone=eu\n"
        "Credentials: profile ops from ~/.aws/config. Nothing is created until you type "
        "apply.\n");
}

// An absent key and a key of the wrong type get the same treatment: text becomes empty, cents
// become zero, and an optional line is left out. The heading, total and credentials lines stay in
// every case.
TEST(PlanScreen, ReadsMissingAndMistypedKeysAsEmpty) {
    struct Case {
        std::string_view name;
        json plan;
        std::string screen;
    };
    // An absent cloud reads as AWS, and an empty region or install id leaves its blanks behind, as
    // in "AWS , in". In the mistyped case resources is an object, not an array, so it counts as 0
    // things, even though it has a member. The fraction 12.5 and the text "1200" both give $0.00.
    // A partial total without a note ends at the bare word PARTIAL, and a capability whose note is
    // not text is still named, with nothing after the dash.
    const std::vector<Case> cases = {
        {"an empty document: no resources, straight to the total", json::object(),
         "Plan  (saved to ~/p/plan.md)\n\nI will create these 0 things in AWS , in this order:\n"
         "Total: $0.00/month, $0.00/year.\n"
         "Credentials: not asked yet. Nothing is created until you type apply.\n"},
        {"not an object at all", json::array({1, 2}),
         "Plan  (saved to ~/p/plan.md)\n\nI will create these 0 things in AWS , in this order:\n"
         "Total: $0.00/month, $0.00/year.\n"
         "Credentials: not asked yet. Nothing is created until you type apply.\n"},
        {"mistyped members",
         {{"install_id", 42},
          {"alternative",
           {{"cloud", "azure"},
            {"region", "westeurope"},
            {"monthly_cents", 12.5},
            {"yearly_cents", "1200"},
            {"partial", true}}},
          {"resources", {{"label", "not a resource list"}}},
          {"capabilities", {1, 2, nullptr}},
          {"capability_notes", {{"pitr", 5}}},
          {"ingress", {{"line", "x"}}},
          {"needs_resolved", {{"overlay_answers", json::object()}}},
          {"credentials", {{"note", false}}}},
         "Plan  (saved to ~/p/plan.md)\n\nI will create these 0 things in Azure westeurope, in "
         "this order:\n"
         "Total: $0.00/month, $0.00/year.\n"
         "This total is PARTIAL\n"
         "Not in this plan: pitr — \n"
         "Credentials: not asked yet. Nothing is created until you type apply.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(plan_screen(c.plan, "~/p/plan.md"), c.screen);
    }
}

// Covers the edges of the cents reader and of the name column. An amount that cannot be read costs
// its line only the price: the resource is still listed and numbered, so the count in the heading
// matches the rows.
TEST(PlanScreen, TakesCentsOnlyFromIntegersThatFitAndNamesEveryResource) {
    // 9223372036854775807 is the largest signed 64-bit integer and must print to the last cent,
    // which a trip through a double would lose. One more no longer fits and reads as zero instead
    // of wrapping to a negative price. The fraction 1200.5 is not rounded to $12.00 but also reads
    // as zero, and so it loses its GB tail.
    const json plan = {
        {"install_id", "zizizoz-ab12cd"},
        {"alternative", {{"region", "eu-west-1"}, {"monthly_cents", 9223372036854775807LL}}},
        {"resources",
         {resource("a label that is longer than forty-one characters", json::object()),
          resource("fraction",
                   {{"monthly_cents", 1200.5}, {"quantity_unit", "GB"}, {"quantity", 1}}),
          resource("too large",
                   {{"monthly_cents", 9223372036854775808ULL}, {"quantity_unit", "GB"}}),
          resource("text cents", {{"monthly_cents", "1200"}}),
          // A credit is no quantity of storage: no tail below one cent.
          resource("negative", {{"monthly_cents", -300}, {"quantity_unit", "GB"}, {"quantity", 9}}),
          resource("no quantity", {{"monthly_cents", 5}, {"quantity_unit", "GB"}}),
          // Without a label the resource is named by its id.
          {{"id", "instance-profile"}, {"parameters", {{"name", "vm"}}}, {"cost_line", nullptr}},
          {{"id", "elastic-ip"}, {"parameters", {{"label", 3}}}, {"cost_line", nullptr}}}}};
    // The yearly total is $0.00 because yearly_cents is absent; the screen does not work it out
    // from the monthly figure. The first label is longer than its column, so it is kept whole with
    // one blank before the price. A credit has its minus sign before the dollar sign.
    EXPECT_EQ(plan_screen(plan, "/srv/store/installs/zizizoz-ab12cd/plan.md"),
              "Plan zizizoz-ab12cd (saved to /srv/store/installs/zizizoz-ab12cd/plan.md)\n\n"
              "I will create these 8 things in AWS eu-west-1, in this order:\n"
              "  1  a label that is longer than forty-one characters $0.00/month\n"
              "  2  fraction                                  $0.00/month\n"
              "  3  too large                                 $0.00/month\n"
              "  4  text cents                                $0.00/month\n"
              "  5  negative                                  -$3.00/month\n"
              "  6  no quantity                               $0.05/month at null GB\n"
              "  7  instance-profile                          $0.00/month\n"
              "  8  elastic-ip                                $0.00/month\n"
              "Total: $92,233,720,368,547,758.07/month, $0.00/year.\n"
              "Credentials: not asked yet. Nothing is created until you type apply.\n");
}

// Builds one record for the apply and teardown screens. Everything but the id is json, so a test
// can put a number, false or null where text is expected. The error key is present even when it is
// null; records that must lack a key are written out by hand.
json row(std::string_view id, json provider_id, json status, json error = nullptr) {
    return {{"id", id},
            {"provider_id", std::move(provider_id)},
            {"status", std::move(status)},
            {"error", std::move(error)}};
}

// The rows decide whether the closing block appears: one row that is not in place brings
// "Stopped." with the resume and tear-down commands. When all are in place the row lines stand
// alone.
TEST(ApplyScreen, ListsRowsAndSaysHowToGoOnWhenAStepFailed) {
    struct Case {
        std::string_view name;
        json result;
        std::string screen;
    };
    // Created, exists and adopted all count as in place, so the second case reports 2 of 5: one
    // created and one that existed. Any other status, such as the number 7 or none at all, prints
    // FAILED with the error text, or with nothing if the error is not text. A given resume_command
    // is printed whole, with its extra arguments; without one the command is built from
    // install_id. The two volume-attachment names are 44 and 43 characters long, and only the
    // longer one pushes its status out of line.
    const std::vector<Case> cases = {
        {"every row in place: only the row lines",
         {{"install_id", "zizizoz-ab12cd"},
          {"resources",
           {row("network", "vpc-0a1b", "created"), row("subnet", "subnet-22", "exists"),
            row("dns-zone", nullptr, "adopted")}},
          {"resume_command", nullptr}},
         "  1/3  network vpc-0a1b                            created\n"
         "  2/3  subnet subnet-22                            exists\n"
         "  3/3  dns-zone                                    adopted\n"},
        {"a failed step with a null error, and rows that are not in place",
         {{"install_id", "zizizoz-ab12cd"},
          {"resources",
           {row("network", "vpc-0a1b", "created"),
            row("subnet", "subnet-22", "exists"),
            row("instance", nullptr, "failed", nullptr),
            row("volume", "vol-9", 7, 3),
            {{"id", "bucket"}, {"error", "AccessDenied"}}}},
          {"resume_command", "dizazuzaviru apply --resume zizizoz-ab12cd --answers a.json"}},
         "  1/5  network vpc-0a1b                            created\n"
         "  2/5  subnet subnet-22                            exists\n"
         "  3/5  instance                                    FAILED: \n"
         "  4/5  volume vol-9                                FAILED: \n"
         "  5/5  bucket                                      FAILED: AccessDenied\n"
         "Stopped. 2 of 5 created; nothing was removed.\n"
         "  resume:    dizazuzaviru apply --resume zizizoz-ab12cd --answers a.json\n"
         "  tear down: dizazuzaviru teardown zizizoz-ab12cd\n"},
        {"no resume command: built from the install id",
         {{"install_id", "zizizoz-ab12cd"},
          {"resources", {row("instance", nullptr, "failed", "InsufficientInstanceCapacity")}}},
         "  1/1  instance                                    FAILED: InsufficientInstanceCapacity\n"
         "Stopped. 0 of 1 created; nothing was removed.\n"
         "  resume:    dizazuzaviru apply --resume zizizoz-ab12cd\n"
         "  tear down: dizazuzaviru teardown zizizoz-ab12cd\n"},
        {"a name that fills or passes the column keeps one blank before its status; a UTF-8 "
         "name pads by characters",
         {{"resources",
           {row("a-very-long-step-id-that-runs-past-the-column-width", "i-0123456789abcdef0",
                "created"),
            row("volume-attachment", "vol-0a1b2c3d@i-2b81bc7b60c", "exists"),
            row("volume-attachment", "vol-0a1b2c3d@i-2b81bc7b60", "exists"),
            row("Gr\u00f6\u00dfe-\u03b2", "vol-1", "created")}}},
         "  1/4  a-very-long-step-id-that-runs-past-the-column-width i-0123456789abcdef0 "
         "created\n"
         "  2/4  volume-attachment vol-0a1b2c3d@i-2b81bc7b60c exists\n"
         "  3/4  volume-attachment vol-0a1b2c3d@i-2b81bc7b60 exists\n"
         "  4/4  Größe-β vol-1                               created\n"},
        {"no resources", {{"resources", "none"}}, ""},
        {"a missing document", nullptr, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without a list of resources the screen is the empty string, with no heading and no
        // closing block.
        EXPECT_EQ(apply_screen(c.result), c.screen);
    }
}

// Each row is checked for the words its status brings, then the closing lines for how they follow
// the members of the document beside the rows.
TEST(TeardownScreen, ListsRecordsWithTheirFateAndTheTagCount) {
    // A kept record shows its own monthly_cents, so 960 gives $9.60, and zero when it has none. A
    // provider id that is null or not text is left out of the name. The status false prints
    // nothing after the padding, so that line ends in blanks; apply_screen would call such a row
    // FAILED.
    const json rows = {
        row("network", "vpc-0a1b", "deleted"),
        {{"id", "volume"}, {"provider_id", "vol-9"}, {"status", "kept"}, {"monthly_cents", 960}},
        {{"id", "backup"}, {"provider_id", nullptr}, {"status", "kept"}},
        row("bucket", "b-1", "failed", nullptr),
        // Not ours: left whatever its error says.
        row("dns", "zone-1", "foreign", "owned by another installation"),
        row("role", nullptr, "absent"),
        row("x", 5, false),
        row("Gr\u00f6\u00dfe", nullptr, "released"),
        row("volume-attachment", "vol-0a1b2c3d4e5f67890@i-2b81bc7b60c9411d9", "deleted")};
    struct Case {
        std::string_view name;
        json result;
        std::string screen;
    };
    // Holds only the row lines, numbered against all nine records; the first case adds its closing
    // lines to them. The last name runs past the column and keeps one blank before its status.
    const std::string lines =
        "  1/9  network vpc-0a1b                            deleted\n"
        "  2/9  volume vol-9                                kept ($9.60/month)\n"
        "  3/9  backup                                      kept ($0.00/month)\n"
        "  4/9  bucket b-1                                  FAILED: \n"
        "  5/9  dns zone-1                                  NOT OURS: left in place\n"
        "  6/9  role                                        absent\n"
        "  7/9  x                                           \n"
        "  8/9  Größe                                       released\n"
        "  9/9  volume-attachment vol-0a1b2c3d4e5f67890@i-2b81bc7b60c9411d9 deleted\n";
    // The complete flag picks "Done." or "Stopped.", and a missing flag means stopped. A missing
    // left_under_tag is not shown as 0, which would claim that nothing is left. The kept line is
    // taken from kept_monthly_line and not summed from the rows: the last case has a kept row but
    // no such line. The retry line appears only in the case that carries a resume_command.
    const std::vector<Case> cases = {
        {"stopped, with the kept line and the retry",
         {{"resources", rows},
          {"kept_monthly_line", "kept data still costs $9.60/month"},
          {"complete", false},
          {"left_under_tag", 2},
          {"resume_command", "dizazuzaviru teardown zizizoz-ab12cd --keep-data"}},
         lines
             + "  kept data still costs $9.60/month\n"
               "Stopped. 2 resource(s) still carry the install tag.\n"
               "  retry:    dizazuzaviru teardown zizizoz-ab12cd --keep-data\n"},
        {"done, nothing left under the tag",
         {{"resources", json::array({row("network", "vpc-0a1b", "deleted")})},
          {"kept_monthly_line", nullptr},
          {"complete", true},
          {"left_under_tag", 0},
          {"resume_command", nullptr}},
         "  1/1  network vpc-0a1b                            deleted\n"
         "Done. 0 resource(s) still carry the install tag.\n"},
        {"no complete flag and no count",
         {{"resources", json::array()}},
         "Stopped. null resource(s) still carry the install tag.\n"},
        // What a listing found is named by its kind and provider id already; a record whose id
        // merely ends like its provider id, without the blank, keeps the usual name.
        {"rows a listing found",
         {{"resources",
           json::array({row("snapshot snap-1", "snap-1", "kept"),
                        row("s3-endpoint vpce-7", "vpce-7", "failed", "still under the tag"),
                        row("disk-vol-2", "vol-2", "deleted")})},
          {"complete", false},
          {"left_under_tag", 1}},
         "  1/3  snapshot snap-1                             kept ($0.00/month)\n"
         "  2/3  s3-endpoint vpce-7                          FAILED: still under the tag\n"
         "  3/3  disk-vol-2 vol-2                            deleted\n"
         "Stopped. 1 resource(s) still carry the install tag.\n"},
    };
    for (const auto& c : cases) {
        // EXPECT_EQ does not stop the loop, so the trace is what tells which case a mismatch
        // belongs to.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(teardown_screen(c.result), c.screen);
    }
}

} // namespace
} // namespace dizazuzaviru::screens::screens_test
