#pragma once

// Shared set-up of the Cloudflare client tests: a stateful loopback fake and a client of its
// token pointed at it through the endpoint setting.

#include "base/env.hpp"
#include "cloudflare/cloudflare.hpp"
#include "support/cloudflare_fake.hpp"
#include "support/peers.hpp"

#include <gtest/gtest.h>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace dizazuzaviru::apply::cloudflare::testing {

// A token that no message may ever show.
inline const std::string api_token = "cfTOKEN-7sQk2LwVx9-secret-ZZq81";

// The seed most tests start from: one account, one zone, the token checked.
inline nlohmann::json base_seed() {
    return {{"token", api_token},
            {"accounts", {{{"id", "acc-1"}, {"name", "Ops"}}}},
            {"zones", {{{"id", "zone-1"}, {"name", "example.org"}}}}};
}

// The endpoint the fake serves, read the way the providers read it: through the setting.
inline Endpoint endpoint_of(const testkit::CloudflareFake& fake) {
    auto endpoint = endpoint_from(env::from_map({{std::string(endpoint_setting), fake.api_url()}}));
    EXPECT_TRUE(endpoint.has_value()) << (endpoint ? "" : endpoint.error().text());
    return endpoint.value_or(Endpoint{});
}

// Fails the test when the token shows in a failure's text.
template <class T> void expect_masked(const provider::Result<T>& result) {
    if (!result) {
        EXPECT_EQ(result.error().text().find(api_token), std::string::npos)
            << result.error().text();
    }
}

// The text of a failure, or a marker when there was none.
template <class T> std::string failure_text(const provider::Result<T>& result) {
    return result ? std::string("<no failure>") : result.error().text();
}

// The ids of what a lookup found, in the order it found them.
inline std::vector<std::string> found_ids(const std::vector<provider::Found>& found) {
    std::vector<std::string> out;
    for (const auto& one : found) {
        out.push_back(one.id);
    }
    return out;
}

// A test with its own fake: set up in each test from a seed, since seeds differ.
class CloudflareTest : public ::testing::Test {
protected:
    void SetUp() override { DIZAZUZAVIRU_REQUIRE_PEERS(testkit::Peer::python3); }

    Cloudflare& start(const nlohmann::json& seed) {
        fake_ = std::make_unique<testkit::CloudflareFake>(seed);
        client_ = std::make_unique<Cloudflare>(api_token, endpoint_of(*fake_));
        return *client_;
    }

    testkit::CloudflareFake& fake() { return *fake_; }
    Cloudflare& client() { return *client_; }

private:
    std::unique_ptr<testkit::CloudflareFake> fake_;
    std::unique_ptr<Cloudflare> client_;
};

} // namespace dizazuzaviru::apply::cloudflare::testing
