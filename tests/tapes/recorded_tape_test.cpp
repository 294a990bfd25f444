/*
 * These tests pin the file format of a tape and the helpers that fill one. A Tape is built in
 * memory, saved as JSON, and loaded back; the checks compare the exact text, the reloaded value,
 * or the error string, which begins with the path concerned. Saving and loading report failure
 * through their return value, so a test looks at has_value() before it uses the result. The later
 * tests cover the parameter builders, the masking of secrets, and the names derived from a tape's
 * path. Each test that touches the disk works in its own TempDir.
 */
#include "provider/quota.hpp"
#include "store/state.hpp"
#include "support/tempdir.hpp"
#include "support/write_limit.hpp"
#include "tapes/recorded_tape.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

namespace dizazuzaviru::apply::recorded::recorded_tape_test {
namespace {

using nlohmann::json;
using resources::Kind;

// Shared fixture with one call of each form: a kind with params, neither kind nor params, and a
// kind with an error reply. The exact-text test spells out this value, so a change here must be
// repeated there.
Tape sample() {
    Tape tape;
    tape.cloud = "aws";
    tape.scenario = "first";
    tape.recorded_from = "live 2026-01-02T03:04:05Z";
    tape.plan = json{{"install_id", "zizizoz-1a2b3c"}, {"token_seed", "seed-1"}};
    tape.token_seed = "seed-1";
    // The tags go in as b, a and come out as a, b, because nlohmann::json keeps object keys
    // sorted. The pair 22 and 22.0 shows that the integer and the float stay distinct.
    tape.calls.push_back(Call{"create", Kind::instance, "tok-1",
                              json{{"resource", "box"},
                                   {"parameters", {{"size", 22}, {"ratio", 22.0}}},
                                   {"tags", {{"b", "2"}, {"a", "1"}}}},
                              json{{"id", "i-1"}}});
    // With no kind and null params, both fields are left out of the written call, while the reply
    // is written even when it holds an empty list.
    tape.calls.push_back(Call{"list-by-tag", std::nullopt, "zizizoz-1a2b3c", nullptr,
                              json{{"found", json::array()}}});
    tape.calls.push_back(
        Call{"delete", Kind::data_volume, "vol-1", nullptr, json{{"error", "disk busy"}}});
    return tape;
}

TEST(Tape, WritesTheDocumentInItsFixedOrderAndReadsItBack) {
    testkit::TempDir dir;
    const auto path = dir / "runs/deep/first.json";
    const Tape tape = sample();
    // Neither runs nor runs/deep exists yet, so save has to create the missing parent directories
    // itself.
    ASSERT_TRUE(tape.save(path).has_value());

    const std::string text = testkit::slurp(path);
    // The top-level fields and the fields of a call follow a fixed order of their own (schema
    // first, calls last), whereas the objects inside plan, params and reply are sorted by key. The
    // text ends in a newline, and a byte of difference fails the comparison.
    const std::string expected = R"({
  "schema": "k4-tape/v1",
  "cloud": "aws",
  "scenario": "first",
  "recorded_from": "live 2026-01-02T03:04:05Z",
  "plan": {
    "install_id": "zizizoz-1a2b3c",
    "token_seed": "seed-1"
  },
  "token_seed": "seed-1",
  "calls": [
    {
      "call": "create",
      "kind": "instance",
      "key": "tok-1",
      "params": {
        "parameters": {
          "ratio": 22.0,
          "size": 22
        },
        "resource": "box",
        "tags": {
          "a": "1",
          "b": "2"
        }
      },
      "reply": {
        "id": "i-1"
      }
    },
    {
      "call": "list-by-tag",
      "key": "zizizoz-1a2b3c",
      "reply": {
        "found": []
      }
    },
    {
      "call": "delete",
      "kind": "data-volume",
      "key": "vol-1",
      "reply": {
        "error": "disk busy"
      }
    }
  ]
}
)";
    EXPECT_EQ(text, expected);

    auto back = Tape::load(path);
    ASSERT_TRUE(back.has_value()) << back.error();
    // Equality alone would not reveal a number that changed type, since nlohmann::json compares 22
    // and 22.0 as equal; hence the two type checks below.
    EXPECT_EQ(*back, tape);
    // 22 and 22.0 keep their representations through the file.
    const auto& parameters = back->calls[0].params["parameters"];
    EXPECT_TRUE(parameters["size"].is_number_integer());
    EXPECT_TRUE(parameters["ratio"].is_number_float());
}

TEST(Tape, LeavesOutANullPlanAndAMissingSeedAndReadsWithoutThem) {
    testkit::TempDir dir;
    Tape tape;
    tape.scenario = "empty";
    tape.recorded_from = "replay 2026-01-02T03:04:05Z (dizazuzaviru --record)";
    ASSERT_TRUE(tape.save(dir / "empty.json").has_value());
    const std::string text = testkit::slurp(dir / "empty.json");
    EXPECT_EQ(text.find("\"plan\""), std::string::npos);
    EXPECT_EQ(text.find("token_seed"), std::string::npos);
    // An empty call list is still written, because load treats a tape without calls as an error.
    EXPECT_NE(text.find("\"calls\": []"), std::string::npos);

    auto back = Tape::load(dir / "empty.json");
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_TRUE(back->plan.is_null());
    EXPECT_EQ(back->token_seed, std::nullopt);
    EXPECT_TRUE(back->calls.empty());
}

// Leniency covers unknown fields, at the top level and inside a call, and null for an optional
// field, which reads as absent. A reply of null is accepted too: the field must be present, but
// its value is free.
TEST(Tape, ReadsLeniently) {
    testkit::TempDir dir;
    const auto path = dir.write("t.json", R"({"schema": "k4-tape/v1", "cloud": "gcp",
        "scenario": "s", "recorded_from": "r", "extra": 1, "token_seed": null,
        "calls": [{"call": "quota", "kind": null, "key": "L-1", "reply": null, "other": true}]})");
    auto tape = Tape::load(path);
    ASSERT_TRUE(tape.has_value()) << tape.error();
    EXPECT_EQ(tape->cloud, "gcp");
    // The tape keeps the text "gcp" as read, and cloud_of maps it to aws.
    EXPECT_EQ(cloud_of(*tape), provider::Cloud::aws);
    ASSERT_EQ(tape->calls.size(), 1u);
    EXPECT_EQ(tape->calls[0].kind, std::nullopt);
    EXPECT_TRUE(tape->calls[0].params.is_null());
}

// Calls are numbered from 1 in the messages. A repeated field is an error here, although a plain
// nlohmann parse would keep one of the two values. A wrong schema gets its own message without the
// "not a tape" prefix, and the schema found is quoted with JSON escapes, so k4-"tape appears as
// "k4-\"tape".
TEST(Tape, RefusesWhatIsNotATapeNamingTheFault) {
    testkit::TempDir dir;
    const std::string head = R"("schema": "k4-tape/v1", "cloud": "aws", "scenario": "s",
        "recorded_from": "r")";
    struct Case {
        std::string body;
        std::string message; // after "<path>: "
    };
    const Case cases[] = {
        {"{" + head + "}", "not a tape: missing field `calls`"},
        {"{" + head + R"(, "calls": [{"call": "delete", "key": "x"}]})",
         "not a tape: call #1: missing field `reply`"},
        {"{" + head + R"(, "calls": [], "calls": []})", "not a tape: duplicate field `calls`"},
        {"{" + head + R"(, "calls": [{"call": "delete", "kind": "disk", "key": "x", "reply": 1}]})",
         "not a tape: call #1: field `kind` names no resource kind: \"disk\""},
        {R"({"schema": "k4-tape/v2", "cloud": "aws", "scenario": "s", "recorded_from": "r",
            "calls": []})",
         "schema \"k4-tape/v2\", this DizazUZAviru replays k4-tape/v1"},
        {R"({"schema": "k4-\"tape", "cloud": "aws", "scenario": "s", "recorded_from": "r",
            "calls": []})",
         "schema \"k4-\\\"tape\", this DizazUZAviru replays k4-tape/v1"},
        {"{" + head + R"(, "calls": {}})", "not a tape: field `calls` is object, not an array"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const auto path = dir.write("bad.json", c.body);
        auto tape = Tape::load(path);
        ASSERT_FALSE(tape.has_value());
        EXPECT_EQ(tape.error(), path.string() + ": " + c.message);
    }
    // The document is complete before the stray x, so this shows that load requires the end of the
    // text after the closing brace.
    auto trailing = Tape::load(dir.write("trailing.json", "{" + head + R"(, "calls": []} x)"));
    ASSERT_FALSE(trailing.has_value());
    EXPECT_NE(trailing.error().find(": not a tape: "), std::string::npos);

    auto missing = Tape::load(dir / "nowhere.json");
    ASSERT_FALSE(missing.has_value());
    // A file that cannot be opened yields the system's own error text after the path, not "not a
    // tape".
    EXPECT_EQ(missing.error(), (dir / "nowhere.json").string() + ": No such file or directory");
}

// The tape may hold the calls of earlier runs: a save that fails must leave it whole.
TEST(Tape, AFailedSaveLeavesTheEarlierTapeWhole) {
    testkit::TempDir dir;
    const auto path = dir / "t.json";
    const Tape old = sample();
    ASSERT_TRUE(old.save(path).has_value());
    const std::string before = testkit::slurp(path);

    Tape longer = old;
    longer.calls.push_back(
        Call{"probe-by-id", Kind::bucket, "b", nullptr, json{{"found", nullptr}}});

    // The disk is full: the new text cannot be written.
    {
        // The limit lives only as long as this block, so the later saves in this test can write
        // again.
        testkit::WriteLimit full(0);
        auto saved = longer.save(path);
        ASSERT_FALSE(saved.has_value());
        // rfind with start position 0 can match only at the beginning, so a result of 0 means
        // "starts with". The same idiom recurs in the other error checks.
        EXPECT_EQ(saved.error().rfind(path.string() + ": ", 0), 0u) << saved.error();
    }
    EXPECT_EQ(testkit::slurp(path), before);

    // A directory the process may not write to (only meaningful when not root).
    if (::geteuid() != 0) {
        // Without owner write permission no entry can be created or renamed in the directory,
        // though the tape in it can still be read.
        std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_read
                                                     | std::filesystem::perms::owner_exec);
        auto refused = longer.save(path);
        // Permissions come back before the assertion, because a failing ASSERT leaves the test at
        // once and the directory would stay locked during clean-up.
        std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(testkit::slurp(path), before);
    }

    // Text that is not UTF-8 cannot be written as JSON: nothing is touched.
    Tape broken = old;
    // The bytes 0xff and 0xfe never occur in UTF-8, and nlohmann's dump throws on them by default;
    // save has to turn that into an error value.
    broken.calls[0].key = "\xff\xfe";
    EXPECT_FALSE(broken.save(path).has_value());
    EXPECT_EQ(testkit::slurp(path), before);

    ASSERT_TRUE(longer.save(path).has_value());
    // Three calls from the sample plus the added probe make four, which shows that a good save
    // replaces the old text after all the failed ones.
    EXPECT_EQ(Tape::load(path)->calls.size(), 4u);
    // No temporary file is left beside the tape.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) {
        ++entries;
    }
    EXPECT_EQ(entries, 1u);
}

TEST(Tape, ASaveIntoAPathUnderAFileNamesTheDirectory) {
    testkit::TempDir dir;
    dir.write("file", "x");
    // "file" is a regular file, so the directory file/sub cannot be made. The error names that
    // directory rather than the tape.
    auto saved = sample().save(dir / "file/sub/t.json");
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().rfind((dir / "file/sub").string() + ": ", 0), 0u) << saved.error();
}

TEST(TapeParams, BuildersGiveTheTapedParameters) {
    // The expected text below holds only while the first row of the quota table is the ec2 one.
    const auto& spec = quota::quota_table()[0];
    EXPECT_EQ(quota_call_params(spec, "eu-west-1").dump(),
              R"({"region":"eu-west-1","service":"ec2"})");
    EXPECT_EQ(s3_gateway_call_params(std::nullopt).dump(), R"({"vpc_id":null})");
    EXPECT_EQ(s3_gateway_call_params("vpc-1").dump(), R"({"vpc_id":"vpc-1"})");
    EXPECT_EQ(boot_diagnostics_call_params(std::nullopt).dump(), R"({"channel":null})");
    EXPECT_EQ(boot_diagnostics_call_params("ssm").dump(), R"({"channel":"ssm"})");

    // The script, the answers and the channel do not reach the taped parameters: the script is
    // represented by its digest, and secret_args carries names. Fields the request lacks appear as
    // null.
    const json request = {
        {"instance", "i-1"}, {"script", "echo hunter2"},    {"script_sha256", "ab"},
        {"args", {"--x"}},   {"secret_args", {"db_token"}}, {"answers", {{"color", "blue"}}},
        {"channel", "ssm"}};
    EXPECT_EQ(post_install_call_params(request).dump(),
              R"({"args":["--x"],"idempotency_key":null,"instance":"i-1",)"
              R"("script_sha256":"ab","secret_args":["db_token"],"timeout_seconds":null})");
    // A request that is not an object still gives all six keys.
    EXPECT_EQ(post_install_call_params(json::array()).size(), 6u);
}

TEST(TapeMask, MasksSecretValuesAndOldPlanPasswordsIdempotently) {
    const provider::Secrets secrets = {{"cf_token", "tok-SECRET-1"}, {"empty", ""}};
    // pw-old-plan is not among the secrets, so it must be masked because of where it is stored,
    // while the name beside it stays. The third entry puts a secret in an object key, which is
    // masked as well.
    json value = {{"user_data_vars", {{"pg_password", "pw-old-plan"}, {"name", "box"}}},
                  {"list", {"a tok-SECRET-1 b", 3, nullptr}},
                  {"tok-SECRET-1", "key"}};
    mask_secrets(value, secrets);
    const std::string text = value.dump();
    EXPECT_EQ(text.find("tok-SECRET-1"), std::string::npos);
    EXPECT_EQ(text.find("pw-old-plan"), std::string::npos);
    EXPECT_EQ(value["user_data_vars"]["name"], "box");
    EXPECT_EQ(value["list"][0], "a (secret) b");
    EXPECT_TRUE(value.contains("(secret)"));

    json again = value;
    // The secret "e" also occurs inside the mark itself. Masking that again would give "a
    // (s(secret)cr(secret)t) b", so marks already present must be passed over.
    mask_secrets(again, {{"e", "e"}});
    EXPECT_EQ(again["list"][0], "a (secret) b");
    EXPECT_EQ(mask_secrets("no secret here", secrets), "no secret here");
}

// Only the last extension is dropped, so a.b.json gives a.b, and a leading dot does not start an
// extension. When the stem is empty, as for dir/, or is not UTF-8, the fallbacks differ: "tape" in
// the cursor name, "recorded" as the scenario.
TEST(TapePaths, CursorAndScenarioComeFromTheFileStem) {
    struct Case {
        std::string tape;
        std::string cursor;
        std::string scenario;
    };
    const Case cases[] = {
        {"runs/first.json", "/store/recorded-first.cursor", "first"},
        {"a.b.json", "/store/recorded-a.b.cursor", "a.b"},
        {"noext", "/store/recorded-noext.cursor", "noext"},
        {".hidden", "/store/recorded-.hidden.cursor", ".hidden"},
        {"dir/", "/store/recorded-tape.cursor", "recorded"},
        {"bad\xff.json", "/store/recorded-tape.cursor", "recorded"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tape);
        EXPECT_EQ(state::recorded_cursor_path("/store", c.tape).string(), c.cursor);
        EXPECT_EQ(scenario_of(c.tape), c.scenario);
    }
}

} // namespace
} // namespace dizazuzaviru::apply::recorded::recorded_tape_test
