// The base of a suite against the AWS peers: the peers start once for the suite (when moto,
// boto3 and python3 are there) and each test gets a provider reaching them.
#pragma once

#include "base/clock.hpp"
#include "base/env.hpp"
#include "live_aws/live_aws.hpp"
#include "support/aws_harness.hpp"
#include "support/home.hpp"
#include "support/kill_proxy.hpp"
#include "support/peers.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace dizazuzaviru::apply::live_aws {

class MotoSuite : public testing::Test {
protected:
    static inline testkit::AwsPeers* peers = nullptr;
    static void SetUpTestSuite() {
        if (!testkit::missing_peers(
                {testkit::Peer::moto, testkit::Peer::boto3, testkit::Peer::python3})) {
            peers = new testkit::AwsPeers();
        }
    }
    static void TearDownTestSuite() {
        delete peers;
        peers = nullptr;
    }

    clock::TestClock clock;
    std::unique_ptr<LiveAws> aws;

    // Called from a suite's SetUp, as its last step: skips (fails under CI) when a peer is
    // missing, fails when the peers did not answer, and otherwise makes `aws` for the install
    // with the peers' environment plus `more`, retrying without jitter.
    void connect(const std::string& install, Options options = {},
                 const std::map<std::string, std::string>& more = {}) {
        DIZAZUZAVIRU_REQUIRE_PEERS(testkit::Peer::moto, testkit::Peer::boto3,
                                   testkit::Peer::python3);
        ASSERT_TRUE(peers != nullptr && peers->started())
            << "the AWS peers did not answer: " << (peers != nullptr ? peers->log() : "");
        auto env = peers->env();
        for (const auto& [name, value] : more) {
            env[name] = value;
        }
        options.jitter = [] { return 0.0; };
        auto made = LiveAws::make(install, clock, env::from_map(env), std::move(options));
        ASSERT_TRUE(made) << made.error().text();
        aws = std::move(*made);
    }

    // Called from a suite's SetUp for runs of the built binary: skips (fails under CI) when a
    // peer is missing, fails when the peers did not answer, and otherwise gives `home` the
    // peers' environment in `region` with the live provider chosen.
    void connect_binary(testkit::Home& home, std::string_view region) {
        DIZAZUZAVIRU_REQUIRE_PEERS(testkit::Peer::moto, testkit::Peer::boto3,
                                   testkit::Peer::python3);
        ASSERT_TRUE(peers != nullptr && peers->started())
            << "the AWS peers did not answer: " << (peers != nullptr ? peers->log() : "");
        live_home(home, region);
    }

    // `connect_binary`, and then `proxy` made a kill proxy before the peers (see `through`);
    // fails when it did not start.
    void connect_binary_with_proxy(testkit::Home& home, std::string_view region,
                                   std::unique_ptr<testkit::KillProxy>& proxy) {
        connect_binary(home, region);
        if (HasFatalFailure() || IsSkipped()) {
            return;
        }
        proxy = std::make_unique<testkit::KillProxy>(proxy_upstreams());
        ASSERT_TRUE(proxy->started()) << proxy->log();
    }

    // Runs a python script against the peers in `region` (boto3 and json imported first) that
    // prints one JSON value, and returns that value; an empty object, after a failed
    // expectation, when the script failed or printed something else.
    static nlohmann::json boto3_json(const std::string& script,
                                     std::string_view region = "us-east-1") {
        const auto ran = peers->boto3("import boto3, json\n" + script, region);
        EXPECT_EQ(ran.status, 0) << ran.err;
        auto doc = nlohmann::json::parse(ran.out, nullptr, false);
        EXPECT_FALSE(doc.is_discarded()) << "not JSON: " << ran.out << ran.err;
        return doc.is_discarded() ? nlohmann::json::object() : doc;
    }

    // The document a run of the binary printed; an empty object, after a failed expectation,
    // when its output is not JSON.
    static nlohmann::json parsed(const testkit::Outcome& run) {
        auto doc = nlohmann::json::parse(run.out, nullptr, false);
        EXPECT_FALSE(doc.is_discarded()) << "not JSON: " << run.out << run.err;
        return doc.is_discarded() ? nlohmann::json::object() : doc;
    }

    // `plan` by the binary of the example needs (whose region is eu-west-1), shape (b), under
    // `name` with the token seed `seed`, priced offline on a fixed day from a copy of the
    // example price cache in `scratch` (made by the first call); the quotas are read through
    // the home's provider; `more` are further arguments of the plan.
    static testkit::Outcome plan_example(const testkit::Home& home, const testkit::TempDir& scratch,
                                         const std::string& name, const std::string& seed,
                                         const std::vector<std::string>& more = {}) {
        return home.run(example_plan_args(scratch, name, seed, more),
                        {{"DIZAZUZAVIRU_TODAY", "2026-12-15"}});
    }

    // The arguments of `plan_example`'s run, for a suite that runs it its own way (the fixed
    // day is the caller's to set).
    static std::vector<std::string> example_plan_args(const testkit::TempDir& scratch,
                                                      const std::string& name,
                                                      const std::string& seed,
                                                      const std::vector<std::string>& more = {}) {
        const auto examples = std::filesystem::path(DIZAZUZAVIRU_SOURCE_DIR) / "examples";
        const auto prices = scratch / "prices";
        if (!std::filesystem::exists(prices)) {
            std::filesystem::copy(examples / "prices", prices,
                                  std::filesystem::copy_options::recursive);
        }
        std::vector<std::string> args = {"plan",          (examples / "needs-aws.json").string(),
                                         "--shape",       "b",
                                         "--name",        name,
                                         "--token-seed",  seed,
                                         "--offline",     "--price-cache",
                                         prices.string(), "--json"};
        args.insert(args.end(), more.begin(), more.end());
        return args;
    }

    // The upstreams of a kill proxy before the peers: moto and the DLM fake.
    static std::vector<std::string> proxy_upstreams() {
        return {"--moto", peers->moto_url(), "--dlm", peers->dlm_url()};
    }

    // `env` with the binary's AWS requests, moto's and the DLM fake's alike, sent to `proxy`.
    static testkit::Home::Env through(const testkit::KillProxy& proxy, testkit::Home::Env env) {
        env["AWS_ENDPOINT_URL"] = proxy.url();
        env["AWS_ENDPOINT_URL_DLM"] = proxy.url();
        return env;
    }

    // The peers' environment in `region` and the live provider, for a home's runs.
    static void live_home(testkit::Home& home, std::string_view region) {
        for (const auto& [name, value] : peers->run_env(region)) {
            home.defaults[name] = value;
        }
        home.defaults["DIZAZUZAVIRU_PROVIDER"] = "live";
    }
};

} // namespace dizazuzaviru::apply::live_aws
