// The base of a suite against the Azure fake: the fake starts once for the suite (name the suite
// "...AgainstAzureFake" so it runs as one process) and each test reaches it through `fake()`.
#pragma once

#include "support/azure_fake.hpp"
#include "support/held_port.hpp"
#include "support/home.hpp"
#include "support/peers.hpp"

#include <exception>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <memory>
#include <string>

namespace dizazuzaviru::testkit {

class AzureFakeSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (missing_peers({Peer::jsonschema})) {
            return;
        }
        try {
            fake_ = std::make_unique<AzureFake>();
        } catch (const std::exception& e) {
            start_failure_ = e.what();
        }
    }
    static void TearDownTestSuite() {
        fake_.reset();
        start_failure_.clear();
    }

    // Skips (fails under CI) when the peer is missing and fails when the fake did not start.
    void SetUp() override {
        DIZAZUZAVIRU_REQUIRE_PEERS(Peer::jsonschema);
        ASSERT_TRUE(fake_ != nullptr) << start_failure_;
    }

    static AzureFake& fake() { return *fake_; }

private:
    static inline std::unique_ptr<AzureFake> fake_;
    static inline std::string start_failure_;
};

// The base of a suite that runs the built tool against the fake: `home` signs in to it with the
// client secret and chooses the live provider, with the metadata address refusing so that no run
// falls through to the machine's; each test ends with no violation of the fake's checks.
class AzureFakeToolSuite : public AzureFakeSuite {
protected:
    Home home;
    HeldPort refusing{false};

    void SetUp() override {
        AzureFakeSuite::SetUp();
        if (HasFatalFailure() || IsSkipped()) {
            return;
        }
        for (const auto& [name, value] : fake().env()) {
            home.defaults[name] = value;
        }
        home.defaults["DIZAZUZAVIRU_AZURE_METADATA_URL"] =
            fmt::format("http://127.0.0.1:{}", refusing.number());
        home.defaults["DIZAZUZAVIRU_PROVIDER"] = "live";
    }
    void TearDown() override {
        if (!IsSkipped()) {
            EXPECT_TRUE(fake().violations().empty()) << fake().violations_text();
        }
    }
};

} // namespace dizazuzaviru::testkit
