/*
 * Builds errors from plain data and compares the sentence message() renders for each with a
 * literal one. The table covers the cases side by side, and the two tests after it look at single
 * details: which version number is named and how a quoted name is escaped. Since the comparison is
 * exact, a change of wording has to be made here as well.
 */
#include "base/error.hpp"

#include <gtest/gtest.h>

namespace dizazuzaviru::error::error_test {
namespace {

TEST(ErrorMessage, RendersEachCaseFromItsData) {
    struct Case {
        Error error;
        std::string message;
    };
    // Each row's case converts to Error implicitly. Lists are joined in different ways: "; "
    // between the reasons of Invalid, ", " between resource ids, and a line break between the
    // lines of Refused. Refused and Detail carry two parts but render the second one alone, so the
    // first is data for the caller.
    const std::vector<Case> cases = {
        {Error::MissingSchema{"needs/v1"},
         "document has no \"schema\" field; expected \"needs/v1\""},
        {Error::WrongKind{"needs/v1", "plan/v1"}, "expected a needs/v1 document, got plan/v1"},
        {Error::WrongVersion{"needs", "v2", "needs/v1"},
         "refused: document \"needs\" carries version v2; this DizazUZAviru reads needs/v1 only"},
        {Error::Invalid{"needs/v1", {"one"}}, "needs/v1 is not valid: one"},
        {Error::Invalid{"needs/v1", {"one", "two"}}, "needs/v1 is not valid: one; two"},
        {Error::VersionNotInMatrix{"9.9", "1.5.7.20 (default)"},
         "refused: ZizizOZ 9.9 is not a version this DizazUZAviru 1.0.4 installs; supported: "
         "1.5.7.20 (default) (dizazuzaviru supported)"},
        {Error::NeverGuessed{Error::Field::region},
         "region is required and is never guessed; say it in the needs file"},
        {Error::NotYetInstallable{"d", "none (the shapes are a, b and c)"},
         "shape (d) is NOT YET INSTALLABLE: its apply engine is job none (the shapes are a, b and "
         "c); nothing was created"},
        {Error::NoEngineResource{"a", "ebs-gp3", "no resource in the shape's list builds it"},
         "the shape (a) engine has no resource for the priced line \"ebs-gp3\": no resource in "
         "the shape's list builds it; nothing was created"},
        {Error::Refused{{"quota: a", "quota: b"}, {"first", "second", "third"}},
         "first\nsecond\nthird"},
        {Error::Detail{"s3-endpoint: REFUSED x on y (owner z)", "the reason"}, "the reason"},
        {Error::Foreign{"zizizoz-ab12cd", {"sg-1"}},
         "teardown: 1 resource(s) under tag dizazuzaviru:install=zizizoz-ab12cd were not created "
         "by this plan: sg-1; remove them yourself or pass --leave-foreign (nothing was removed)"},
        {Error::DataBearing{"i-1", {"vol-1", "snap-2"}},
         "teardown would remove data-bearing resources (vol-1, snap-2); type the install id to "
         "confirm (--confirm i-1) or pass --keep-data (nothing was removed)"},
        {Error::Context{"create bucket", "AccessDenied"}, "create bucket: AccessDenied"},
        {Error::Context2{"~/x/state.json", "not JSON: bad"}, "~/x/state.json: not JSON: bad"},
        {Error::NoStateFile{"i-1", "~/s.json"}, "no state file for install i-1 at ~/s.json"},
    };
    for (const auto& c : cases) {
        // The trace shows the expected text, which tells the failing row apart.
        SCOPED_TRACE(c.message);
        EXPECT_EQ(c.error.message(), c.message);
    }
}

TEST(ErrorMessage, NamesTheToolsOwnVersionWhateverWasAsked) {
    // The version asked for is here the same number as the tool's own, so the search includes the
    // tool's name before it; the number after ZizizOZ could not satisfy it.
    EXPECT_NE(Error(Error::VersionNotInMatrix{"1.0.4", "x"}).message().find("DizazUZAviru 1.0.4 "),
              std::string::npos);
}

TEST(ErrorMessage, QuotesAResourceWithEscapes) {
    // The resource a"b has to come out as a\"b, so that the quote inside it cannot be taken for
    // the closing one.
    EXPECT_EQ(Error(Error::NoEngineResource{"c", "a\"b", "r"}).message(),
              "the shape (c) engine has no resource for the priced line \"a\\\"b\": r; nothing "
              "was created");
}

} // namespace
} // namespace dizazuzaviru::error::error_test
