// `dizazuzaviru validate` as an operator runs it: one document in, one line or one refusal out.
#include "support/process.hpp"
#include "support/tempdir.hpp"

#include <gtest/gtest.h>

namespace dizazuzaviru::testkit::validate_test {
namespace {

const std::string needs = R"({"schema": "needs/v1", "cloud": "aws", "region": "us-east-1"})";

TEST(ValidateCommand, ReportsAValidDocumentByItsTag) {
    const TempDir dir;
    const std::vector<std::pair<std::string, std::string>> docs = {
        {needs, "needs/v1"},
        {R"({"schema": "choice/v1", "alternatives_id": "ab", "shape": "c", "install_name": "z"})",
         "choice/v1"},
        {R"({"schema": "upgrade-result/v1", "install_id": "i", "from": "1", "to": "2",
             "status": "failed", "artifact_on_vm": "1", "steps": [], "resumable": true})",
         "upgrade-result/v1"},
        {R"({"schema": "overlay/v1", "name": "app", "questions": [], "resources": []})",
         "overlay/v1"},
    };
    for (const auto& [content, tag] : docs) {
        SCOPED_TRACE(tag);
        const auto path = dir.write("doc.json", content).string();
        const auto text = run_tool({.args = {"validate", path}});
        EXPECT_EQ(text.out, tag + ": valid\n");
        EXPECT_EQ(text.err, "");
        EXPECT_EQ(text.status, 0);
        const auto json = run_tool({.args = {"validate", path, "--json"}});
        EXPECT_EQ(json.out, "{\n  \"document\": \"" + tag + "\",\n  \"valid\": true\n}\n");
        EXPECT_EQ(json.status, 0);
    }
}

TEST(ValidateCommand, RefusesWithTheMessageAndExitTwo) {
    const TempDir dir;
    struct Case {
        std::string name;
        std::string content;
        std::string err; // after "dizazuzaviru: "; "{}" stands for the file's path
    };
    const std::vector<Case> cases = {
        {"schema-number", R"({"schema": 7})", "document has no \"schema\" field; expected \"/v1\""},
        {"no-schema", R"({"cloud": "aws"})", "document has no \"schema\" field; expected \"/v1\""},
        {"array", "[" + needs + "]", "document has no \"schema\" field; expected \"/v1\""},
        {"no-slash", R"({"schema": "needs", "cloud": "aws", "region": "x"})",
         "document has no \"schema\" field; expected \"needs/v1\""},
        {"nested-kind", R"({"schema": "a/b/v1"})", "expected a a/v1 document, got a/b/v1"},
        {"version-2", R"({"schema": "needs/v2"})",
         "refused: document \"needs\" carries version v2; this DizazUZAviru reads needs/v1 only"},
        {"respelled-version", R"({"schema": "needs/v01", "cloud": "aws", "region": "x"})",
         "needs/v1 is not valid: $.schema: must be \"needs/v1\""},
        {"invalid", R"({"schema": "needs/v1", "tenants": 0})",
         "needs/v1 is not valid: $: missing required field \"cloud\"; $: missing required field "
         "\"region\"; $.tenants: 0 is below the minimum 1"},
        {"backup", R"({"schema": "backup/v1"})",
         "backup/v1: documents of kind \"backup\" carry no schema this DizazUZAviru checks; "
         "nothing was validated"},
        {"tape", R"({"schema": "k4-tape/v1", "calls": []})",
         "k4-tape/v1: documents of kind \"k4-tape\" carry no schema this DizazUZAviru checks; "
         "nothing was validated"},
        {"unknown", R"({"schema": "mystery/v1"})",
         "mystery/v1: documents of kind \"mystery\" carry no schema this DizazUZAviru checks; "
         "nothing was validated"},
        {"empty-kind", R"({"schema": "/v1"})",
         "/v1: documents of kind \"\" carry no schema this DizazUZAviru checks; nothing was "
         "validated"},
        {"overlay-invalid", R"({"schema": "overlay/v1", "name": "app", "questions": []})",
         "overlay/v1 is not valid: $: missing required field \"resources\""},
        // Bytes that are not a document, or not one document.
        {"truncated", R"({"schema": "needs/v1", "cloud": "aws")", "{}: not JSON: "},
        {"trailing", needs + " {}", "{}: not JSON: "},
        {"empty", "", "{}: not JSON: "},
        {"huge-number",
         R"({"schema": "needs/v1", "cloud": "aws", "region": "x", "data_gb": 1e400})",
         "{}: not JSON: "},
        {"not-utf8", "{\"schema\": \"needs/v1\", \"cloud\": \"aws\", \"region\": \"\xc3\x28\"}",
         "{}: the file is not UTF-8 text"},
        {"duplicate-key",
         R"({"schema": "needs/v1", "cloud": "gcp", "cloud": "aws", "region": "x"})",
         "{}: not JSON: duplicate field `cloud`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir.write(c.name + ".json", c.content).string();
        std::string want = c.err;
        if (const auto at = want.find("{}"); at != std::string::npos) {
            want.replace(at, 2, path);
        }
        for (const bool json : {false, true}) {
            auto args = std::vector<std::string>{"validate", path};
            if (json) {
                args.push_back("--json");
            }
            const auto r = run_tool({.args = args});
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.status, 2);
            // Parser messages vary in their detail; what they start with is ours.
            EXPECT_EQ(r.err.rfind("dizazuzaviru: " + want, 0), 0u) << r.err;
            EXPECT_EQ(r.err.back(), '\n');
            EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
        }
    }
}

TEST(ValidateCommand, NamesAFileItCannotRead) {
    const TempDir dir;
    const auto missing = run_tool({.args = {"validate", (dir / "none.json").string()}});
    EXPECT_EQ(missing.err,
              "dizazuzaviru: " + (dir / "none.json").string() + ": No such file or directory\n");
    EXPECT_EQ(missing.status, 2);
    const auto directory = run_tool({.args = {"validate", dir.path().string()}});
    EXPECT_EQ(directory.err, "dizazuzaviru: " + dir.path().string()
                                 + ": a directory is not read: only regular files are\n");
    EXPECT_EQ(directory.status, 2);
}

TEST(ValidateCommand, ReadsOnlyTheNamedFile) {
    const TempDir dir;
    const auto path = dir.write("needs.json", needs).string();
    const auto r = run_tool({.args = {"validate", path},
                             .env = {{"DIZAZUZAVIRU_HOME", (dir / "store").string()},
                                     {"HOME", (dir / "home").string()}}});
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(std::filesystem::exists(dir / "store"));
    EXPECT_FALSE(std::filesystem::exists(dir / "home"));
}

} // namespace
} // namespace dizazuzaviru::testkit::validate_test
