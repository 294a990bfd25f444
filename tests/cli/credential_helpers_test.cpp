// The programs the sign-in chains run for a credential, as an operator meets them: an Azure CLI
// or an AWS credential_process that never finishes, or finishes leaving a process that holds its
// output, is ended with everything it started once its bound has passed, and the command fails
// naming the program and the bound instead of hanging; a federated token file that is a named
// pipe is refused unread. Each run is a census through the live provider, which asks for a
// credential at its first request; every endpoint is a loopback port that refuses, so nothing
// leaves the machine.
#include "support/held_port.hpp"
#include "support/home.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"

#include <ctime>
#include <filesystem>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>

namespace dizazuzaviru::testkit::credential_helpers_test {
namespace {

namespace fs = std::filesystem;

// A home whose runs see no credential of the machine's own, a helper bound of one second, and
// endpoints (AWS, Resource Manager, sign-in host, instance metadata) on a port that refuses.
struct HelperHome : Home {
    TempDir dir;
    HeldPort refusing{false};

    HelperHome() {
        const auto nowhere = fmt::format("http://127.0.0.1:{}", refusing.number());
        defaults = {{"DIZAZUZAVIRU_PROVIDER", "live"},
                    {"DIZAZUZAVIRU_CREDENTIAL_HELPER_WAIT_SECS", "1"},
                    {"PATH", (dir / "bin").string()},
                    {"AWS_ENDPOINT_URL", nowhere},
                    {"AWS_REGION", "eu-west-1"},
                    {"AWS_CONFIG_FILE", (dir / "aws-config").string()},
                    {"AWS_SHARED_CREDENTIALS_FILE", (dir / "aws-credentials").string()},
                    {"AZURE_SUBSCRIPTION_ID", "00000000-0000-0000-0000-000000000001"},
                    {"DIZAZUZAVIRU_AZURE_ARM_URL", nowhere},
                    {"AZURE_AUTHORITY_HOST", nowhere},
                    {"DIZAZUZAVIRU_AZURE_METADATA_URL", nowhere}};
        for (const auto* name :
             {"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN", "AWS_PROFILE",
              "AWS_ROLE_ARN", "AWS_WEB_IDENTITY_TOKEN_FILE",
              "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "AWS_CONTAINER_CREDENTIALS_FULL_URI",
              "AZURE_TENANT_ID", "AZURE_CLIENT_ID", "AZURE_CLIENT_SECRET",
              "AZURE_FEDERATED_TOKEN_FILE", "IDENTITY_ENDPOINT", "IDENTITY_HEADER",
              "AZURE_RESOURCE_GROUP"}) {
            defaults[name] = std::nullopt;
        }
    }

    // A program of the given name on the runs' PATH: a shell script that writes its process id
    // and its child's to `pids`, then does `then`.
    fs::path helper(const std::string& name, const std::string& then) const {
        const auto script = dir.write(
            "bin/" + name, fmt::format("#!/bin/sh\n/bin/sleep 600 &\necho $$ $! > '{}'\n{}\n",
                                       pids().string(), then));
        fs::permissions(script, fs::perms::owner_all);
        return script;
    }
    fs::path pids() const { return dir / "pids"; }

    // Every process the helper wrote down has ended.
    void expect_none_left() const {
        std::istringstream in(slurp(pids()));
        int count = 0;
        for (int pid = 0; in >> pid; ++count) {
            EXPECT_TRUE(ends_within(pid, std::chrono::seconds{10}))
                << "process " << pid << " of the helper still runs";
        }
        EXPECT_EQ(count, 2);
    }
};

// Each helper in turn, with each way of not finishing: waiting for ever, or printing a whole
// reply and leaving while its child holds its standard output.
TEST(CredentialHelpers, AHelperPastItsBoundIsEndedWithAllItStartedAndTheCommandFailsNamingIt) {
    struct Helper {
        std::string cloud;
        std::string program;
        std::string config;
        std::string reply;
        std::string message;
        std::vector<std::string> secrets;
    };
    const std::vector<Helper> helpers = {
        {"azure",
         "az",
         "",
         fmt::format(R"({{"accessToken": "cli-token-4b7e19d2a0", "expires_on": {}}})",
                     std::time(nullptr) + 3600),
         "Azure CLI: az account get-access-token did not finish within 1 s and was ended with "
         "every process it started; no token was taken from it (run it by hand to see what it "
         "waits for)",
         {"cli-token-4b7e19d2a0"}},
        {"aws",
         "creds",
         "[default]\ncredential_process = creds --token argument-secret-5d2a\n",
         R"({"Version": 1, "AccessKeyId": "ASIAHELPER", "SecretAccessKey": "secret-93c1f7"})",
         "profile \"default\" (credential_process): program \"creds\" did not finish within 1 s "
         "and was ended with every process it started; no credential was taken from it (run it "
         "by hand to see what it waits for)",
         {"secret-93c1f7", "argument-secret-5d2a"}},
    };
    const std::vector<std::pair<std::string, std::string>> endings = {
        {"never finishes", "wait"},
        {"leaves a process holding its output", "printf '%s' \"$REPLY_TEXT\"; exit 0"},
    };
    for (const auto& helper : helpers) {
        for (const auto& [ending, then] : endings) {
            SCOPED_TRACE(helper.program + " " + ending);
            const HelperHome h;
            ASSERT_GT(h.refusing.number(), 0);
            h.helper(helper.program, then);
            h.dir.write("aws-config", helper.config);
            const auto r = h.run({"census", plan_install, "--cloud", helper.cloud},
                                 {{"REPLY_TEXT", helper.reply}});
            EXPECT_EQ(r.status, 2);
            EXPECT_EQ(r.out, "");
            EXPECT_NE(r.err.find(helper.message), std::string::npos) << r.err;
            for (const auto& secret : helper.secrets) {
                EXPECT_EQ(r.err.find(secret), std::string::npos) << r.err;
            }
            h.expect_none_left();
            EXPECT_TRUE(fs::is_empty(h.store.path()));
        }
    }
}

TEST(CredentialHelpers, AFederatedTokenFileThatIsANamedPipeIsRefusedUnread) {
    const HelperHome h;
    const auto fifo = h.dir / "token-pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto r = h.run({"census", plan_install, "--cloud", "azure"},
                         {{"AZURE_TENANT_ID", "tenant"},
                          {"AZURE_CLIENT_ID", "client"},
                          {"AZURE_FEDERATED_TOKEN_FILE", fifo.string()}});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("workload identity: AZURE_FEDERATED_TOKEN_FILE \"" + fifo.string()
                         + "\" cannot be read (a named pipe (FIFO) is not read: only regular "
                           "files are)"),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(fs::is_empty(h.store.path()));
}

} // namespace
} // namespace dizazuzaviru::testkit::credential_helpers_test
