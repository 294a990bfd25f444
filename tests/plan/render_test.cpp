// The advice text, rendered from documents built by hand so every branch shows.
#include "plan/plan.hpp"

#include <gtest/gtest.h>

namespace dizazuzaviru::plan::render_test {
namespace {

using nlohmann::json;

// Renders hand-made alternatives documents to text and compares the result with the expected page,
// spaces included. A page is assembled from the inside out: priced_line() makes one row, the test
// gathers rows and totals into an alternative, and document_with() wraps that with the resolved
// needs and the closing recommendation. The rows hold ready-made cents, so nothing here depends on
// pricing. Other tests feed sparse or malformed documents, because render() must return text for
// those too.
const std::string head = "  resource                          unit price          quantity         "
                         "monthly\n";
// With its two leading spaces the rule is 79 columns wide, wider than the text wrap() produces.
const std::string rule = "  " + std::string(77, '-') + "\n";

TEST(Wrap, BreaksAtSeventyEightBytes) {
    // With no text to follow, the space at the end of the prefix is dropped.
    EXPECT_EQ(wrap("  assumptions: ", ""), "  assumptions:\n");
    EXPECT_EQ(wrap("", "short text"), "short text\n");

    std::string words;
    // Twenty words joined by spaces make 129 bytes, enough to force a break.
    for (int i = 0; i < 20; ++i) {
        words += (i ? " " : "") + std::string("word") + std::to_string(i);
    }
    const std::string wrapped = wrap("  ", words);
    std::size_t start = 0;
    int count = 0;
    while (start < wrapped.size()) {
        // The walk relies on wrap() ending its last line with a newline: a line without one would
        // send start back to 0 and the loop would not end.
        const auto end = wrapped.find('\n', start);
        const std::string one = wrapped.substr(start, end - start);
        // 77 bytes of text plus the newline make the 78 in the test's name.
        EXPECT_LE(one.size(), 77U) << one;
        // Continuation lines start with four spaces, whatever the prefix was; the basis case below
        // has an eleven-byte prefix and continues at the same four.
        EXPECT_TRUE(one.starts_with(count == 0 ? "  word0" : "    word")) << one;
        start = end + 1;
        ++count;
    }
    EXPECT_GT(count, 1);

    // A first word longer than a line stays on the first line; the next starts a new one.
    const std::string long_word(90, 'x');
    EXPECT_EQ(wrap("    basis: ", long_word + " next"), "    basis: " + long_word + "\n    next\n");
}

json document_with(json alternative, json prices = json::object()) {
    // The needs mix both sources on purpose: a "user" value is printed as said by the user, an
    // "inferred" one shows its basis instead. The null recommendation makes the page end with the
    // reason alone.
    json doc = {{"schema", "alternatives/v1"},
                {"prices", std::move(prices)},
                {"needs_resolved",
                 {{"cloud", {{"value", "aws"}, {"source", "user"}, {"basis", nullptr}}},
                  {"tenants", {{"value", 3}, {"source", "inferred"}, {"basis", "basis: three"}}},
                  {"publication_fan_out",
                   {{"value", {{"receivers", 0}, {"tables", 0}}},
                    {"source", "inferred"},
                    {"basis", "basis: none"}}}}},
                {"alternatives", json::array({std::move(alternative)})},
                {"recommended", nullptr},
                {"recommendation_reason", "No recommendation: a price is missing."}};
    return doc;
}

json priced_line(std::string label, std::string unit, std::string unit_price,
                 std::uint64_t quantity, std::string quantity_unit, std::int64_t cents) {
    // Just the keys a priced row needs are filled in. Flags and the basis are added by the tests,
    // so their absence is covered as well.
    return {{"label", std::move(label)},
            {"unit", std::move(unit)},
            {"unit_price", std::move(unit_price)},
            {"quantity", quantity},
            {"quantity_unit", std::move(quantity_unit)},
            {"monthly_cents", cents},
            {"no_charge", false},
            {"unavailable", nullptr}};
}

TEST(Render, RowsFlagsAndColumns) {
    // A price this small is shown per thousand: 0.000005 x 1000 = 0.005, printed as "$0.005
    // /1,000". The quantity stays in single requests.
    json requests = priced_line("S3 PUT requests", "request", "0.000005", 1234567, "requests", 617);
    // The label is longer than its column. It is printed in full and pushes the rest of the row to
    // the right.
    json disks = priced_line("Premium SSD P10 tenant disk (128 GiB for 22 GiB) x 3", "month",
                             "21.68", 3, "disk-months", 6504);
    // The flags are printed in a fixed order, price assumption, assumption, then staleness,
    // however they were set.
    disks["assumed_price"] = true;
    disks["assumed"] = true;
    disks["stale"] = true;
    json hours = priced_line("EC2 m6i.large (2 vCPU, 8 GiB)", "hour", "0.107", 730, "hours", 7811);
    hours["basis"] = "because it fits";
    // 999 and 1000 sit on either side of the thousands separator.
    json small = priced_line("eip", "hour", "0.005", 999, "hours", 500);
    json thousand = priced_line("data out", "GB", "0.09", 1000, "GB", 9000);
    // A free row needs no price keys at all, and an unavailable one prints its reason where the
    // price would stand.
    const json free = {{"label", "security group"}, {"no_charge", true}};
    const json missing = {{"label", "bastion or VPN (private networking)"},
                          {"no_charge", false},
                          {"unavailable", "price unavailable (no bastion)"}};
    // Installable and excluded are separate facts and both are printed. The yearly figure is
    // given, not computed by the page: 123456 x 12 = 1481472 cents.
    const json alternative = {
        {"shape", "b"},
        {"name", "one VM + object storage"},
        {"cloud", "aws"},
        {"region", "eu-west-1"},
        {"recommended", true},
        {"installable", true},
        {"unlocked_by", "K8"},
        {"excluded_by", "ha=on: one VM does not survive a machine or zone loss"},
        {"capabilities", json::array({{{"name", "lake-in-bucket"},
                                       {"requires_zizizoz", "1.5.7.19"},
                                       {"in_default_plan", true}},
                                      {{"name", "other"}, {"requires_zizizoz", "9"}}})},
        {"lines", json::array({hours, requests, disks, small, thousand, free, missing})},
        {"price_dates", json::array({"2026-10-01", "2026-10-13"})},
        {"monthly_cents", 123456},
        {"yearly_cents", 1481472},
        {"totals_note", "PARTIAL: INCOMPLETE: 1 of 6 lines unpriced"},
        {"assumptions", json::array({"one", "two"})},
        {"sensitivity", {{"line", "sensitivity: nothing."}}},
    };
    const json prices = {{"banner", "prices: AWS eu-west-1 as of 2026-10-13 (Price List API)"},
                         {"notices", json::array({"Prices are 8 days old."})},
                         {"source", "price-list-api"}};
    // The needs come out by key, cloud before publication_fan_out before tenants, because the JSON
    // object keeps its keys sorted. The two price dates are joined into a range, and the heading's
    // mark comes from the alternative's own flag although the document recommends nothing.
    const std::string expected =
        "prices: AWS eu-west-1 as of 2026-10-13 (Price List API)\n"
        "Prices are 8 days old.\n"
        "\n"
        "What we understood (you said it, or we filled it in):\n"
        "  cloud: \"aws\"   [you said]\n"
        "  publication_fan_out: {\"receivers\":0,\"tables\":0}   [basis: none]\n"
        "  tenants: 3   [basis: three]\n"
        "\n"
        "ALTERNATIVE B \u2014 one VM + object storage (AWS eu-west-1)       RECOMMENDED\n"
        "  INSTALLABLE (dizazuzaviru plan --shape b then apply; K8 landed)\n"
        "  EXCLUDED: ha=on: one VM does not survive a machine or zone loss\n"
        "  capability: lake-in-bucket (needs ZizizOZ 1.5.7.19; in the default plan)\n"
        "  capability: other (needs ZizizOZ 9; not in the default plan: plan --zizizoz-version "
        "names the release once the matrix carries it)\n"
        + head
        + "  EC2 m6i.large (2 vCPU, 8 GiB)        $0.107 /hour     x    730 hours  =      $78.11\n"
          "    basis: because it fits\n"
          "  S3 PUT requests                      $0.005 /1,000    x    1,234,567  =       $6.17\n"
          "  Premium SSD P10 tenant disk (128 GiB for 22 GiB) x 3    $21.68 /month    x       3 "
          "disk  "
          "=      $65.04  ASSUMED price ASSUMED STALE\n"
          "  eip                                  $0.005 /hour     x    999 hours  =       $5.00\n"
          "  data out                              $0.09 /GB       x     1,000 GB  =      $90.00\n"
          "  security group                    no charge\n"
          "  bastion or VPN (private networking) price unavailable (no bastion)\n"
        + rule
        + "  MONTHLY  $1,234.56     YEARLY  $14,814.72      prices: 2026-10-01..2026-10-13 (Price "
          "List API)\n"
          "  PARTIAL: INCOMPLETE: 1 of 6 lines unpriced\n"
          "  assumptions: one; two\n"
          "  sensitivity: nothing.\n"
          "\n"
          "No recommendation: a price is missing.\n";
    EXPECT_EQ(render(document_with(alternative, prices)), expected);
}

TEST(Render, LenientReadingOfAnEmptyDocument) {
    json doc = document_with({{"shape", "c"},
                              {"name", "per-tenant compute across instances"},
                              {"cloud", "azure"},
                              {"region", "westeurope"},
                              {"installable", false},
                              {"not_installable_because", "NOT YET INSTALLABLE"},
                              {"unlocked_by", "K13"}},
                             nullptr);
    // Here the document names the choice and the alternative carries no flag, so the closing line
    // recommends (c) but the heading has no mark.
    doc["recommended"] = "c";
    doc["recommendation_reason"] = "cheapest.";
    doc["over_ceiling"] = "This plan needs more.";
    // The gaps are visible: a null prices object leaves two blank lines at the top, missing totals
    // read $0.00, missing dates read "-", and the Azure alternative names its own price service.
    const std::string expected =
        "\n"
        "\n"
        "What we understood (you said it, or we filled it in):\n"
        "  cloud: \"aws\"   [you said]\n"
        "  publication_fan_out: {\"receivers\":0,\"tables\":0}   [basis: none]\n"
        "  tenants: 3   [basis: three]\n"
        "\n"
        "This plan needs more.\n"
        "\n"
        "ALTERNATIVE C \u2014 per-tenant compute across instances (Azure westeurope)\n"
        "  NOT YET INSTALLABLE (unlocked by K13)\n"
        + head + rule
        + "  MONTHLY  $0.00         YEARLY  $0.00           prices: - (Retail Prices API)\n"
          "  assumptions:\n"
          "\n"
          "\n"
          "RECOMMENDED: (c), cheapest.\n";
    EXPECT_EQ(render(doc), expected);
    // Anything at all renders without failing.
    EXPECT_FALSE(render(json(42)).empty());
    // Wrong types are tried at each level: a number as an alternative, a number as a line, and a
    // negative quantity.
    EXPECT_FALSE(render(json::parse(R"j({"alternatives": [1, {"lines": [2, {"quantity": -4}]}]})j"))
                     .empty());
}

TEST(Render, OnlyStringOverlayAnswersArePrinted) {
    json doc = document_with({{"shape", "a"}}, nullptr);
    // Four answers of different kinds: two strings, a number and an object that marks a secret.
    // The secret holds no text here, and even its key must stay off the page.
    doc["needs_resolved"] = {{"overlay_answers",
                              {{"domain", "erp.example.test"},
                               {"seats", 40},
                               {"token", {{"secret", true}}},
                               {"zone", "example.test"}}}};
    doc["overlay"] = {{"questions", json::array({{{"key", "domain"}, {"basis", "basis: asked"}}})}};
    const std::string text = render(doc);
    // The basis is found by matching the answer's key with a question. zone has no question, so it
    // is credited to the user.
    EXPECT_NE(text.find("  domain: \"erp.example.test\"   [basis: asked]\n"), std::string::npos);
    EXPECT_NE(text.find("  zone: \"example.test\"   [you said]\n"), std::string::npos);
    EXPECT_EQ(text.find("seats"), std::string::npos);
    EXPECT_EQ(text.find("token"), std::string::npos);
}

} // namespace
} // namespace dizazuzaviru::plan::render_test
