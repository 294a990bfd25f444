/*
 * These tests pin the text of two advice screens, character by character, along with the money
 * format they use. A JSON document goes in and one string comes out, so there is no state and no
 * order of calls to respect. The documents are partly incomplete or of the wrong type on purpose:
 * a screen is still drawn, with a default in place of the value it could not read. A change to
 * wording or column width in the screens has to be repeated here.
 */
#include "tui/advice_screens.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace dizazuzaviru::screens::advice_screens_test {
namespace {

using nlohmann::json;

// This opening, the key line and the menu below are shared by the expected screens, so a change to
// one of these texts is made in one place.
const std::string header =
    "Here is what I will size for. Lines marked ~ are my estimates; move the\n"
    "cursor to a line and type a number to change it.\n"
    "\n";
const std::string keys = "\n[Enter] continue   [e] edit a line\n";
const std::string menu = "\n[1] [2] [3] pick one   [d] show every line   [b] back to the numbers\n";

// The source "inferred" is what puts a row under the "~" mark, and basis supplies the note at its
// end.
json inferred(json value, std::string basis) {
    return {{"value", std::move(value)}, {"source", "inferred"}, {"basis", std::move(basis)}};
}
// The basis here must not show up: a row whose source is "user" ends in "you said" whatever its
// basis says.
json stated(json value) {
    return {{"value", std::move(value)}, {"source", "user"}, {"basis", "basis: ignored"}};
}

TEST(MoneyCell, RoundsHalfUpToWholeDollarsAndMarksPartialTotals) {
    struct Case {
        std::int64_t cents;
        // Set when some prices are unknown. The sum is then marked with "*", or replaced by "price
        // missing" if it is 0.
        bool partial;
        std::string_view cell;
    };
    // The cells fit adding 50 and dividing by 100 with truncation toward zero: 150 gives 200 / 100
    // = 2, 149 gives 199 / 100 = 1, and -149 gives -99 / 100 = 0 without a sign. At INT64_MAX the
    // added 50 would no longer fit in 64 bits, so the rounding cannot be written as that plain
    // sum.
    constexpr Case cases[] = {
        {149, false, "$1"},
        {150, false, "$2"},
        {49, false, "$0"},
        {0, false, "$0"},
        {123456, false, "$1,235"},
        {123456789, false, "$1,234,568"},
        {5000, true, "$50*"},
        {0, true, "price missing"},
        {123456, true, "$1,235*"},
        {-149, false, "$0"},
        {-151, false, "-$1"},
        // The extremes round without overflowing.
        {INT64_MAX, false, "$92,233,720,368,547,758"},
        {INT64_MIN, false, "-$92,233,720,368,547,757"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cents);
        EXPECT_EQ(money_cell(c.cents, c.partial), c.cell);
    }
}

// The rows come in a fixed order with fixed labels, whatever the document holds. The rows for
// hours, backups and running on a failure carry no "~" even when inferred.
TEST(AssumedScreen, ShowsTheEightFiguresWithTheirMarksAndBases) {
    struct Case {
        std::string_view name;
        json document;
        std::string screen;
    };
    // Known basis sentences are reworded per row: "basis: 5 busy users per tenant" becomes "5 per
    // tenant" beside busy people, and "basis: off below 10 tenants" becomes "default". Other text
    // loses only its "basis: " prefix. Overlay lines are copied as they are below the eight rows;
    // the 7 among them is skipped because it is not a string, and a "lines" value that is not a
    // list adds nothing. Missing numbers show as 0 and missing flags as no.
    const std::vector<Case> cases = {
        {"a full advice with overlay lines",
         {{"needs_resolved",
           {{"tenants", stated(4)},
            {"concurrent_users", inferred(20, "basis: 5 busy users per tenant")},
            {"query_rate", stated(40)},
            {"data_gb", stated(60)},
            {"growth_gb_per_month", inferred(2.5, "basis: 5 % of today's data per month")},
            {"hours_active_per_day", inferred(24, "basis: whatever")},
            {"backups", stated(true)},
            {"ha", inferred(false, "basis: off below 10 tenants")}}},
          {"overlay",
           {{"screens",
             {{"assumed",
               {{"lines",
                 {"~ documents gb              20        5 GB of documents per tenant", 7,
                  "  public host                erp.example.com"}}}}}}}}},
         header
             + "  tenants                      4        you said\n"
               "~ busy people at once         20        5 per tenant\n"
               "  requests per second         40        you said\n"
               "  data today                  60 GB     you said\n"
               "~ growth per month            2.5 GB    5 % of today's data\n"
               "  hours a day                 24        always on\n"
               "  backups                     yes       you said\n"
               "  keep running on a failure   no        default\n"
               "~ documents gb              20        5 GB of documents per tenant\n"
               "  public host                erp.example.com\n"
             + keys},
        {"no needs_resolved at all", json::object(),
         header
             + "  tenants                      0        \n"
               "  busy people at once          0        \n"
               "  requests per second          0        \n"
               "  data today                  0 GB      \n"
               "  growth per month            0 GB      \n"
               "  hours a day                  0        always on\n"
               "  backups                     no        default\n"
               "  keep running on a failure   no        \n"
             + keys},
        {"odd values and bases",
         {{"needs_resolved",
           {// Another key's default sentence is shown, only without its prefix.
            {"tenants", inferred(1234, "basis: 5 busy users per tenant")},
            // No source: never "~", never "you said"; a text value reads as 0.
            {"concurrent_users", {{"value", "5"}, {"basis", "basis: 5 busy users per tenant"}}},
            {"query_rate", inferred(12.5, "basis: 2 requests/s per busy user")},
            {"data_gb", inferred(0.0000045, "3 GB measured")},
            {"growth_gb_per_month", stated(1)},
            {"hours_active_per_day", stated(7.5)},
            {"backups", inferred("yes", "")},
            {"ha", stated(true)}}},
          {"overlay", {{"screens", {{"assumed", {{"lines", "not a list"}}}}}}}},
         header
             + "~ tenants                    1234        5 busy users per tenant\n"
               "  busy people at once          0        5 per tenant\n"
               "~ requests per second        12.5        2 per busy person\n"
               "~ data today                  0.0000045 GB3 GB measured\n"
               "  growth per month            1 GB      you said\n"
               "  hours a day                7.5        you said\n"
               "  backups                     no        default\n"
               "  keep running on a failure   yes       you said\n"
             + keys},
    };
    for (const auto& c : cases) {
        // Names the failing case in the test output, which matters because the screens share most
        // of their text.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(assumed_screen(c.document), c.screen);
    }
}

// Each alternative becomes a column as wide as its widest cell plus three spaces. The first is 20
// characters wide at "A one VM, local disk", so the second starts 23 characters after it. Width is
// counted in characters, not bytes: the dash takes one place although it is three bytes in UTF-8.
// Lines have no trailing blanks.
TEST(AlternativesScreen, LaysTheShapesOutSideBySide) {
    // Shape c is partial, which shows both outcomes in one column: 0 cents reads "price missing",
    // and 500000 cents reads "$5,000*". The number 5 among the notices is skipped because it is
    // not text.
    const json document = {
        {"alternatives",
         {{{"shape", "a"},
           {"monthly_cents", 3649},
           {"yearly_cents", 43788},
           {"installable", true},
           {"excluded_by", "ha=on: one VM does not survive a machine or zone loss"},
           {"cloud", "aws"}},
          {{"shape", "b"},
           {"monthly_cents", 123456},
           {"yearly_cents", 1481472},
           {"installable", true},
           {"recommended", true}},
          {{"shape", "c"},
           {"partial", true},
           {"monthly_cents", 0},
           {"yearly_cents", 500000},
           {"installable", false},
           {"unlocked_by", "K13"},
           {"totals_note", "PARTIAL: 2 prices missing"},
           {"cloud", "azure"}}}},
        {"recommended", "b"},
        {"recommendation_reason", "the cheapest that keeps your data"},
        {"prices",
         {{"banner", "prices: cache of 2026-12-14"}, {"notices", {"Prices are 1 day old.", 5}}}}};
    // The remarks below the table have separate sources: excluded_by gives "A is left out",
    // totals_note gives the line for C, and the top-level recommended and recommendation_reason
    // give the sentence on B, with its full stop added. The RECOMMENDED mark in the monthly row
    // comes from the flag on the alternative itself.
    EXPECT_EQ(
        alternatives_screen(document),
        "                            A one VM, local disk   B one VM + object storage   C one "
        "instance per tenant\n"
        "monthly                     $36                    $1,235  RECOMMENDED         price "
        "missing\n"
        "yearly                      $438                   $14,815                     $5,000*\n"
        "keeps data if the VM dies   no                     yes                         yes\n"
        "keeps running on a failure  no                     no                          yes (one "
        "data center)\n"
        "first query after idle      \u2014                      \u2014                           "
        "not measured on Azure\n"
        "installable today           yes                    yes                         not yet "
        "(see \u00a78 K13)\n"
        "\n"
        "A is left out: ha=on: one VM does not survive a machine or zone loss\n"
        "C: PARTIAL: 2 prices missing\n"
        "B is recommended: the cheapest that keeps your data.\n"
        "prices: cache of 2026-12-14\n"
        "Prices are 1 day old.\n"
        "\n" + menu);
}

// The mark and the sentence on the recommendation do not depend on each other. With no
// alternatives, a top-level "c" still prints "C is recommended: ." with an empty reason; with only
// the flag on an alternative, the mark appears and the sentence does not.
TEST(AlternativesScreen, ReadsUnknownShapesAndMissingKeysLeniently) {
    struct Case {
        std::string_view name;
        json document;
        std::string screen;
    };
    // An alternative without "installable" reads as not yet installable, with "?" where
    // unlocked_by would stand. A monthly_cents of 1.5 is not a whole number of cents and counts as
    // 0, which together with partial gives "price missing". Without alternatives the row labels
    // remain, with no blanks after them.
    const std::vector<Case> cases = {
        // "A" is not "a": it and a shapeless alternative are both of the per-tenant kind, with
        // the wake cell of AWS when no cloud is named.
        {"an upper-case shape and a shapeless one",
         {{"alternatives", {{{"shape", "A"}}, json::object()}}, {"recommendation_reason", 4}},
         "                            A one instance per tenant    one instance per tenant\n"
         "monthly                     $0                          $0\n"
         "yearly                      $0                          $0\n"
         "keeps data if the VM dies   yes                         yes\n"
         "keeps running on a failure  yes (one data center)       yes (one data center)\n"
         "first query after idle      13 s (measured)             13 s (measured)\n"
         "installable today           not yet (see \u00a78 ?)          not yet (see \u00a78 ?)\n"
         "\n"
         "\n"
         "\n" + menu},
        {"no alternatives",
         {{"alternatives", "none"}, {"recommended", "c"}, {"prices", {{"notices", "x"}}}},
         "\nmonthly\nyearly\nkeeps data if the VM dies\nkeeps running on a failure\n"
         "first query after idle\ninstallable today\n\nC is recommended: .\n\n"
             + menu},
        {"a recommended price missing",
         {{"alternatives",
           {{{"shape", "b"}, {"partial", true}, {"recommended", true}, {"monthly_cents", 1.5}}}}},
         "                            B one VM + object storage\n"
         "monthly                     price missing  RECOMMENDED\n"
         "yearly                      price missing\n"
         "keeps data if the VM dies   yes\n"
         "keeps running on a failure  no\n"
         "first query after idle      \u2014\n"
         "installable today           not yet (see \u00a78 ?)\n"
         "\n\n\n"
             + menu},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(alternatives_screen(c.document), c.screen);
    }
}

} // namespace
} // namespace dizazuzaviru::screens::advice_screens_test
