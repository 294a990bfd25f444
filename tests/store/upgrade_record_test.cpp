// An upgrade record as the state keeps it: every shape an upgrade run has written reads into
// the typed record and writes back as the same JSON, and a member of the wrong type is refused
// by its place.
#include "store/state.hpp"
#include "store/upgrade_record.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"

#include <filesystem>
#include <gtest/gtest.h>

namespace dizazuzaviru::apply::state::upgrade_record_test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// The records are compared as dumped text, and this JSON type keeps object keys sorted, so key
// order in a stored file can't fail the test.
TEST(UpgradeRecord, EveryStoredShapeReadsAndWritesBackTheSame) {
    std::size_t read = 0;
    for (const auto& e :
         fs::directory_iterator(fs::path(DIZAZUZAVIRU_TESTS_DIR) / "store/records")) {
        const auto name = e.path().filename().string();
        if (!name.starts_with("upgrade-")) {
            continue;
        }
        SCOPED_TRACE(name);
        ++read;
        const json entry = json::parse(testkit::slurp(e.path()));
        const auto record = UpgradeRecord::decode(entry, "$.upgrades[0]");
        ASSERT_TRUE(record) << record.error().message();
        // Text is compared because JSON equality takes 83 and 83.0 as the same number, while their
        // dumps differ.
        EXPECT_EQ(record->encode().dump(), entry.dump());
        // Every member is typed, the steps' too.
        EXPECT_TRUE(record->extra.empty()) << record->extra.dump();
        for (const auto& step : *record_fields::value_of(record->steps)) {
            EXPECT_TRUE(step.extra.empty()) << step.extra.dump();
        }
        // A second decode checks that what encode writes is itself readable and yields an equal
        // typed record, a link the text comparison alone doesn't make.
        const auto again = UpgradeRecord::decode(record->encode(), "$.upgrades[0]");
        ASSERT_TRUE(again);
        EXPECT_EQ(*again, *record);
    }
    // Without this floor the test would pass when the loop matched no file at all.
    EXPECT_GE(read, 4u);
}

TEST(UpgradeRecord, DowntimeKeepsTheFormItWasWrittenIn) {
    // A plain double would turn 83 into 83.0 on writing, and dropping nulls would turn the last
    // text into {}. Each text must come back character for character.
    for (const auto* text : {R"({"downtime_seconds":84.8})", R"({"downtime_seconds":83})",
                             R"({"downtime_seconds":0.0})", R"({"downtime_seconds":null})"}) {
        SCOPED_TRACE(text);
        const auto record = UpgradeRecord::decode(json::parse(text), "$.upgrades[0]");
        ASSERT_TRUE(record);
        EXPECT_EQ(record->encode().dump(), text);
    }
}

TEST(UpgradeRecord, AMemberOfTheWrongTypeIsRefusedByItsPlace) {
    struct Case {
        json entry;
        std::string message;
    };
    // Brace depth decides the JSON shape here: a list of pairs that each start with a text becomes
    // an object, and one more pair of braces makes it a list. So the "id" case gives steps as an
    // object, while the "exit" case gives a list holding one object, which is why its place reads
    // steps[0].
    const Case cases[] = {
        {"running", "state/v1 is not valid: $.upgrades[1]: must be an object"},
        {{{"status", 1}}, "state/v1 is not valid: $.upgrades[1].status: must be a text or null"},
        {{{"downtime_seconds", "84 s"}},
         "state/v1 is not valid: $.upgrades[1].downtime_seconds: must be a number or null"},
        {{{"steps", {{"id", "upgrade-1-fetch"}}}},
         "state/v1 is not valid: $.upgrades[1].steps: must be a list of objects or null"},
        {{{"steps", {{{"id", "upgrade-1-fetch"}, {"exit", "3"}}}}},
         "state/v1 is not valid: $.upgrades[1].steps[0].exit: must be a whole number (signed "
         "64-bit) or null"},
        {{{"steps", {{{"reversible", "no"}}}}},
         "state/v1 is not valid: $.upgrades[1].steps[0].reversible: must be true, false or null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry.dump());
        // The place passed in is the start of the place in each message: a bad "exit" in the first
        // step extends $.upgrades[1] to $.upgrades[1].steps[0].exit.
        const auto record = UpgradeRecord::decode(c.entry, "$.upgrades[1]");
        ASSERT_FALSE(record);
        EXPECT_EQ(record.error().message(), c.message);
    }
    // An object stands where the list should be. The caller passes no place here, so
    // decode_upgrades names $.upgrades itself.
    const auto listed = decode_upgrades(json{{"from", "1.5.7.18"}});
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().message(), "state/v1 is not valid: $.upgrades: must be a list");
}

TEST(UpgradeRecord, AStateReadsItsUpgradesThroughTheRecordAndWritesThemBack) {
    json doc = {{"schema", "state/v1"}, {"upgrades", json::array()}};
    // Directory order is unspecified, which does no harm: the written list is compared with this
    // same document.
    for (const auto& e :
         fs::directory_iterator(fs::path(DIZAZUZAVIRU_TESTS_DIR) / "store/records")) {
        if (e.path().filename().string().starts_with("upgrade-")) {
            doc["upgrades"].push_back(json::parse(testkit::slurp(e.path())));
        }
    }
    const auto state = state_from_json(doc);
    ASSERT_TRUE(state) << state.error().message();
    EXPECT_EQ(state->upgrades->size(), doc["upgrades"].size());
    EXPECT_EQ(to_json(*state)["upgrades"].dump(), doc["upgrades"].dump());

    // Only the first record's steps change, and the document was accepted before, so the refusal
    // can only come from the text "1" in n.
    doc["upgrades"][0]["steps"] = {{{"id", "upgrade-1-fetch"}, {"n", "1"}}};
    const auto refused = state_from_json(doc);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "state/v1 is not valid: $.upgrades[0].steps[0].n: must be a whole number (signed "
              "64-bit) or null");
}

} // namespace
} // namespace dizazuzaviru::apply::state::upgrade_record_test
