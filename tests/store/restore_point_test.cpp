// A restore point as the state keeps it: every shape a backup has written (and the hand-made
// ones the readers take) reads into the typed record and writes back as the same JSON, and a
// member of the wrong type is refused by its place.
#include "store/restore_point.hpp"
#include "store/state.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"

#include <filesystem>
#include <fmt/format.h>
#include <gtest/gtest.h>

namespace dizazuzaviru::apply::state::restore_point_test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// The fixture files whose names begin with `stem`, each read as JSON.
std::vector<std::pair<std::string, json>> fixtures(std::string_view stem) {
    std::vector<std::pair<std::string, json>> out;
    for (const auto& e :
         fs::directory_iterator(fs::path(DIZAZUZAVIRU_TESTS_DIR) / "store/records")) {
        const auto name = e.path().filename().string();
        if (name.starts_with(stem)) {
            out.emplace_back(name, json::parse(testkit::slurp(e.path())));
        }
    }
    // Directory iteration has no set order, so the list is sorted to give the same sequence of
    // cases on each run. File names within one directory are distinct, so the pairs are ordered by
    // name and the JSON beside them does not decide anything.
    std::sort(out.begin(), out.end());
    return out;
}

// Whether the point, its snapshot and its versions left no member untyped.
bool all_typed(const RestorePoint& p) {
    // Members without a field of their own are kept in `extra`, so an empty one means everything
    // was recognised. Where value_of gives no pointer for the snapshot or the versions, there is
    // nothing to look into and the answer stays as it was.
    bool typed = p.extra.empty();
    if (const auto* s = record_fields::value_of(p.snapshot)) {
        typed = typed && s->extra.empty();
    }
    if (const auto* versions = record_fields::value_of(p.versions)) {
        for (const auto& v : *versions) {
            typed = typed && v.extra.empty();
        }
    }
    return typed;
}

TEST(RestorePoint, EveryStoredShapeReadsAndWritesBackTheSame) {
    const auto files = fixtures("point-");
    // The loop below passes when it has nothing to run over, so this floor makes a moved or
    // emptied fixture directory fail the test.
    ASSERT_GE(files.size(), 6u);
    for (const auto& [name, entry] : files) {
        SCOPED_TRACE(name);
        const auto point = RestorePoint::decode(entry, "$.restore_points[0]");
        ASSERT_TRUE(point) << point.error().message();
        // The texts are compared, not the values: the JSON library holds 7 and 7.0 equal, and a
        // number that changed its type on the way through would slip past a comparison of values.
        EXPECT_EQ(point->encode().dump(), entry.dump());
        // This holds in both directions. A known member that fell into `extra` would still be
        // written back correctly, so the comparison above would not notice it; here it fails for
        // any fixture but the one made with unknown members.
        EXPECT_EQ(all_typed(*point), name != "point-unknown-members.json");
        const auto again = RestorePoint::decode(point->encode(), "$.restore_points[0]");
        ASSERT_TRUE(again);
        EXPECT_EQ(*again, *point);
    }
    const auto completed = RestorePoint::decode(
        json::parse(testkit::slurp(fs::path(DIZAZUZAVIRU_TESTS_DIR)
                                   / "store/records/point-snapshot-completed.json")),
        "$");
    ASSERT_TRUE(completed);
    // A round trip proves that nothing was lost, not that values reached the right fields, so one
    // fixture is also checked field by field.
    EXPECT_EQ(*record_fields::value_of(completed->noncurrent_days), 7u);
    const auto& snapshot = *record_fields::value_of(completed->snapshot);
    EXPECT_EQ(*record_fields::value_of(snapshot.volume_size_gb), 100);
    EXPECT_EQ(record_fields::value_of(completed->versions)->size(), 2u);
}

TEST(RestorePoint, AMemberOfTheWrongTypeIsRefusedByItsPlace) {
    struct Case {
        json entry;
        std::string message;
    };
    // The place passed to decode is the start of the expected message, and nested members extend
    // it. In the two-version case the first entry is good and the second has a text for its size,
    // so the place grows to $.restore_points[3].versions[1].size.
    const Case cases[] = {
        {json::array(), "state/v1 is not valid: $.restore_points[3]: must be an object"},
        {{{"id", 7}}, "state/v1 is not valid: $.restore_points[3].id: must be a text or null"},
        {{{"noncurrent_days", -1}},
         "state/v1 is not valid: $.restore_points[3].noncurrent_days: must be a whole number of "
         "at least 0 or null"},
        {{{"noncurrent_days", 7.5}},
         "state/v1 is not valid: $.restore_points[3].noncurrent_days: must be a whole number of "
         "at least 0 or null"},
        {{{"capabilities", {"a", 1}}},
         "state/v1 is not valid: $.restore_points[3].capabilities: must be a list of texts or "
         "null"},
        {{{"snapshot", "snap-1"}},
         "state/v1 is not valid: $.restore_points[3].snapshot: must be an object or null"},
        {{{"snapshot", {{"id", false}}}},
         "state/v1 is not valid: $.restore_points[3].snapshot.id: must be a text or null"},
        {{{"versions", {{{"key", "k"}}, {{"size", "41"}}}}},
         "state/v1 is not valid: $.restore_points[3].versions[1].size: must be a whole number of "
         "at least 0 or null"},
        {{{"versions", {"k"}}},
         "state/v1 is not valid: $.restore_points[3].versions[0]: must be an object"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry.dump());
        const auto point = RestorePoint::decode(c.entry, "$.restore_points[3]");
        ASSERT_FALSE(point);
        EXPECT_EQ(point.error().message(), c.message);
    }
    // In a state's list, the entry is named by its index.
    const auto listed = decode_restore_points(json::array({json::object(), {{"at", 1}}}));
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().message(),
              "state/v1 is not valid: $.restore_points[1].at: must be a text or null");
    // A state without the member is accepted and gives an empty list, so callers need no separate
    // case for it.
    const auto none = decode_restore_points(std::nullopt);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

TEST(RestorePoint, AStateReadsItsPointsThroughTheRecordAndWritesThemBack) {
    json doc = {{"schema", "state/v1"}, {"restore_points", json::array()}};
    for (const auto& [name, entry] : fixtures("point-")) {
        doc["restore_points"].push_back(entry);
    }
    const auto state = state_from_json(doc);
    ASSERT_TRUE(state) << state.error().message();
    EXPECT_EQ(state->restore_points->size(), doc["restore_points"].size());
    EXPECT_EQ(to_json(*state)["restore_points"].dump(), doc["restore_points"].dump());

    // The bad entry goes behind the good fixtures, so its index is the new length less one. With
    // six fixtures before it, the message would name $.restore_points[6].
    doc["restore_points"].push_back({{"id", "rp-2"}, {"snapshot", {{"id", 5}}}});
    const auto refused = state_from_json(doc);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              fmt::format("state/v1 is not valid: $.restore_points[{}].snapshot.id: must be a text "
                          "or null",
                          doc["restore_points"].size() - 1));
}

} // namespace
} // namespace dizazuzaviru::apply::state::restore_point_test
