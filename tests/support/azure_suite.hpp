// The base of a suite against the Azure fake: the fake starts once for the suite (name the suite
// "...AgainstAzureFake" so it runs as one process) and each test reaches it through `fake()`.
#pragma once

#include "support/azure_fake.hpp"
#include "support/peers.hpp"

#include <exception>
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

} // namespace dizazuzaviru::testkit
