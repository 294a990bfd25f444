// Checks of two stores that hold one install id, the same on either cloud: the teardowns of a
// store whose state made nothing of what stands, and what a store's census counts against what
// its teardown removes.
#pragma once

#include "support/process.hpp"

#include <algorithm>
#include <cstddef>
#include <functional>
#include <gtest/gtest.h>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace dizazuzaviru::testkit {

// Every way a store whose state made none of the `listed` resources that stand can ask for its
// teardown, through `run`: `confirmed` (a confirmed teardown under --json) as it stands is
// refused naming `named` among what the plan did not create; with --leave-foreign, and with
// --leave-foreign --keep-data, each is complete and names all `listed` as foreign, left under
// the tag, and every row as foreign, but for the records `gone` (a create that never went out)
// whose rows may say "absent". A run of those that fails is a fatal failure, and the rest is not
// run.
inline void
expect_teardowns_remove_nothing(const std::function<Outcome(std::vector<std::string>)>& run,
                                const std::vector<std::string>& confirmed, const std::string& named,
                                std::size_t listed, const std::vector<std::string>& gone = {}) {
    const auto plain = run(confirmed);
    EXPECT_EQ(plain.status, 2) << plain.out;
    EXPECT_NE(plain.err.find("were not created by this plan: "), std::string::npos) << plain.err;
    EXPECT_NE(plain.err.find(named), std::string::npos) << plain.err;
    for (const std::vector<std::string>& more :
         {std::vector<std::string>{"--leave-foreign"},
          std::vector<std::string>{"--leave-foreign", "--keep-data"}}) {
        auto args = confirmed;
        args.insert(args.end(), more.begin(), more.end());
        const auto down = run(args);
        ASSERT_EQ(down.status, 0) << down.err << down.out;
        auto doc = nlohmann::json::parse(down.out, nullptr, false);
        EXPECT_FALSE(doc.is_discarded()) << "not JSON: " << down.out << down.err;
        if (doc.is_discarded()) {
            doc = nlohmann::json::object();
        }
        EXPECT_EQ(doc["complete"], true) << down.out;
        EXPECT_EQ(doc["foreign"].size(), listed) << down.out;
        EXPECT_EQ(doc["left_under_tag"], listed) << down.out;
        for (const auto& row : doc["resources"]) {
            const bool absent =
                row["status"] == "absent"
                && std::find(gone.begin(), gone.end(), row.value("id", "")) != gone.end();
            EXPECT_TRUE(row["status"] == "foreign" || absent) << row;
        }
    }
}

// The provider ids of `census` (a census document) are exactly those of the rows of `result`
// (a teardown document) whose status is one of `fates`: what a census counts is what the
// teardown removes or keeps, and nothing else.
inline void expect_census_accounted(const nlohmann::json& census, const nlohmann::json& result,
                                    std::initializer_list<const char*> fates) {
    std::vector<std::string> counted;
    for (const auto& row : census["resources"]) {
        counted.push_back(row["id"]);
    }
    std::vector<std::string> handled;
    for (const auto& row : result["resources"]) {
        for (const auto* fate : fates) {
            if (row["status"] == fate && row["provider_id"].is_string()
                && std::find(counted.begin(), counted.end(), row["provider_id"]) != counted.end()) {
                handled.push_back(row["provider_id"]);
            }
        }
    }
    std::sort(counted.begin(), counted.end());
    std::sort(handled.begin(), handled.end());
    EXPECT_EQ(handled, counted) << result.dump(1);
}

} // namespace dizazuzaviru::testkit
