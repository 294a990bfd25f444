// The AWS provider's work after the build, against scripted loopback replies and in-process
// fakes: the SSM poll and its failures, the tenant branch's failures, quorv.toml, the bucket-copy
// driver and its key mapping, and the metric period.

#include "apply/installation.hpp"
#include "live_aws/bucket_copy.hpp"
#include "live_aws/live_aws.hpp"
#include "resources/steps.hpp"
#include "support/http_fake.hpp"
#include "support/peers.hpp"
#include "support/tempdir.hpp"

#include <condition_variable>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace dizazuzaviru::apply::live_aws::aftercare_test {
namespace {

using nlohmann::json;
using resources::Kind;
using std::chrono::seconds;
using testkit::HttpFake;

// ---- the bucket-copy driver ----

std::vector<CopyPair> pairs_of(int count) {
    // Key and version carry the same number, so entry 12 is k12@v12. The task built by observing()
    // reads its index back out of the key, so the one-letter prefix must stay.
    std::vector<CopyPair> out;
    for (int i = 0; i < count; ++i) {
        out.push_back({fmt::format("k{}", i), fmt::format("v{}", i)});
    }
    return out;
}

// Counts what the tasks saw; each task of a batch waits (bounded) until the whole batch has
// started, which it can only do when the batch runs at once.
struct Observed {
    // Guards the counters and the vector below while the copies run. The tests read them without
    // it after run_copies has returned.
    std::mutex mutex;
    std::condition_variable changed;
    int started = 0;
    int finished = 0;
    int in_flight = 0;
    int most_in_flight = 0;
    // Holds one entry per copy, in the order the copies started and not in key order: how many
    // copies had finished at that moment. This is what lets a test see the barrier between
    // batches.
    std::vector<int> finished_before_start;
};

// The task keeps a reference to the counters, so they must outlive the run, and its own copy of
// the result function. That function gets the index from the key and decides whether the copy
// succeeds.
CopyTask observing(Observed& seen, std::function<std::expected<void, std::string>(int)> result) {
    return [&seen, result](const CopyPair& pair,
                           const std::atomic<bool>&) -> std::expected<void, std::string> {
        const int index = std::stoi(pair.key.substr(1));
        std::unique_lock lock(seen.mutex);
        // Taken under the lock and before this copy counts itself, so the value covers just the
        // copies that ended before it began.
        seen.finished_before_start.push_back(seen.finished);
        ++seen.started;
        ++seen.in_flight;
        seen.most_in_flight = std::max(seen.most_in_flight, seen.in_flight);
        seen.changed.notify_all();
        // The number of starts that completes this copy's batch. Index 3 gives 8, index 9 gives
        // 16, and index 17 gives 24, cut to 20 because the last batch holds four. The 20 has to
        // match the pairs_of(20) the tests pass.
        const int batch_end = std::min(20, (index / 8 + 1) * 8);
        // Waiting releases the mutex so that the rest of the batch can start. The ten seconds keep
        // a driver that runs copies one by one from hanging the test: the wait runs out, the count
        // in flight stays low and the expectations fail instead.
        seen.changed.wait_for(lock, seconds{10}, [&] { return seen.started >= batch_end; });
        --seen.in_flight;
        ++seen.finished;
        // The outcome is worked out without the lock, so a slow or failing result function does
        // not hold up the other copies.
        lock.unlock();
        return result(index);
    };
}

TEST(RunCopies, BatchesOfEightRunTogetherWithABarrierBetweenThem) {
    Observed seen;
    const auto copied = run_copies(
        pairs_of(20), observing(seen, [](int) { return std::expected<void, std::string>(); }));
    ASSERT_TRUE(copied) << copied.error();
    EXPECT_EQ(*copied, 20u);
    // All eight of a full batch are in flight before one can leave, since each waits for the
    // eighth start. More than eight would mean that batches overlap.
    EXPECT_EQ(seen.most_in_flight, 8);
    // Drops the first eight starts, which have no earlier batch to wait for. The other twelve are
    // the second batch of eight and the last of four.
    std::vector<int> later(seen.finished_before_start.begin() + 8,
                           seen.finished_before_start.end());
    ASSERT_EQ(later.size(), 12u);
    // No copy of the second batch starts before all eight of the first have finished, and none
    // of the third before sixteen.
    for (std::size_t i = 0; i < later.size(); ++i) {
        // Entries 0 to 7 here are starts 8 to 15 and need eight finished copies; entries 8 to 11
        // are starts 16 to 19 and need sixteen.
        EXPECT_GE(later[i], i < 8 ? 8 : 16) << "copy " << i + 8;
    }
}

TEST(RunCopies, TheFirstFailureEndsTheCopyAndNoFurtherBatchStarts) {
    Observed seen;
    // Copy 3 returns its error after all eight of its batch have started, because the shared wait
    // comes first. That makes the count of eight below exact and not a matter of timing.
    const auto copied = run_copies(pairs_of(20), observing(seen, [](int index) {
                                       if (index == 3) {
                                           return std::expected<void, std::string>(
                                               std::unexpected("k3@v3: AccessDenied"));
                                       }
                                       return std::expected<void, std::string>();
                                   }));
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error(), "k3@v3: AccessDenied");
    EXPECT_EQ(seen.started, 8);

    // A task that throws must not take the process down or lose the failure: the exception becomes
    // an error that names the pair as key@version and carries the exception's text.
    const auto thrown = run_copies(
        pairs_of(2),
        [](const CopyPair& pair, const std::atomic<bool>&) -> std::expected<void, std::string> {
            if (pair.key == "k1") {
                throw std::runtime_error("boom");
            }
            return {};
        });
    ASSERT_FALSE(thrown);
    EXPECT_EQ(thrown.error(), "k1@v1: the copy ended without a result: boom");

    int calls = 0;
    // An empty list is a success with a count of zero, and the task is not called.
    const auto none = run_copies({}, [&](const CopyPair&, const std::atomic<bool>&) {
        ++calls;
        return std::expected<void, std::string>();
    });
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, 0u);
    EXPECT_EQ(calls, 0);
}

TEST(BucketCopyValues, KeysPrefixesAndSizeLimit) {
    struct Case {
        std::string_view source, dest, key, want;
    };
    // One rule fits these cases: the source prefix plus a slash is taken off when the key starts
    // with it, and the rest goes under the destination. With source "p/" that is "p//", so "p/a"
    // does not match and keeps its whole name, while "p//a" becomes "q/a". An empty source takes
    // off a leading slash.
    constexpr Case keys[] = {{"p", "q", "p/a/b", "q/a/b"},
                             {"p", "q", "x/y", "q/x/y"},
                             {"p/", "q", "p/a", "q/p/a"},
                             {"p/", "q", "p//a", "q/a"},
                             {"", "q", "/a", "q/a"}};
    for (const auto& c : keys) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(destination_key(c.source, c.dest, c.key), c.want);
    }
    // The key is percent-encoded byte by byte as UTF-8, so ü becomes %C3%BC and a plus becomes
    // %2B, while its slashes stay. The version id is appended unchanged, with its own plus and
    // slash.
    EXPECT_EQ(copy_source("src", "dir with space/ünï+x", "3sL4kqtJ+lQ/6hv"),
              "src/dir%20with%20space/%C3%BCn%C3%AF%2Bx?versionId=3sL4kqtJ+lQ/6hv");

    // The first size is exactly 5 GiB (5 × 1024³), which is still within the limit. The entry
    // without a version id and the one whose key is a number are left out of the copy list; a
    // negative or fractional size does not keep an object out of it.
    const auto objects = json::parse(R"([
        {"key": "a", "version_id": "1", "size": 5368709120},
        {"key": "b", "size": 1},
        {"key": 3, "version_id": "2"},
        {"key": "c", "version_id": "3", "size": -5},
        {"key": "d", "version_id": "4", "size": 6.5e9}])");
    EXPECT_EQ(copy_list(objects), (std::vector<CopyPair>{{"a", "1"}, {"c", "3"}, {"d", "4"}}));
    EXPECT_EQ(oversized(objects), std::nullopt);
    // One byte over 5 GiB is refused. A key that is not text shows as "?", so the size is still
    // reported for an entry that cannot be named.
    EXPECT_EQ(oversized(json::parse(R"([{"key": "a", "size": 1},
                                        {"key": 7, "size": 5368709121}])")),
              "? is 5368709121 bytes: an object over 5 GiB needs a multipart copy this engine "
              "does not make (a named limit)");
    // A null document counts as an empty list and is not an error.
    EXPECT_TRUE(copy_list(json()).empty());
}

// ---- quorv.toml and the metric period ----

TEST(QuorvToml, IsWrittenInOrderWithEveryTextEscaped) {
    // The JSON object keeps its keys sorted, so the order of the lines expected below comes from
    // quorv_toml itself. The estate key holds a quote, a backslash and a newline followed by what
    // looks like another setting: unescaped, it would end its line and add one.
    const json params = {{"region", "us-east-1"},
                         {"availability_zone", "us-east-1b"},
                         {"ingress_cidr", "10.0.0.0/16"},
                         {"instance_sku", "t3.micro"},
                         {"estate_key", "a\"b\\c\nd = 1"},
                         {"estate_address", "10.0.0.5"},
                         {"pooled_port", 7000}};
    // The port stays a bare number while texts are quoted. No volume size was given, so 8 is
    // written, and the URL is built from the estate address.
    EXPECT_EQ(quorv_toml(params), "[estate]\n"
                                  "placement = \"aws\"\n"
                                  "region = \"us-east-1\"\n"
                                  "availability_zone = \"us-east-1b\"\n"
                                  "ingress_cidr = \"10.0.0.0/16\"\n"
                                  "pooled_port = 7000\n"
                                  "instance_sku = \"t3.micro\"\n"
                                  "volume_gb = 8\n"
                                  "estate_key = \"a\\\"b\\\\c\\nd = 1\"\n"
                                  "estate_url = \"http://10.0.0.5:7440\"\n");
    // The idle stop is given as a number but written as quoted text, in a [compute] table that
    // comes before [estate].
    auto idle = params;
    idle["idle_stop_secs"] = 900;
    EXPECT_TRUE(quorv_toml(idle).starts_with("[compute]\nidle_stop = \"900\"\n\n[estate]\n"));
}

TEST(MetricPeriod, StaysWithinTheDatapointLimit) {
    struct Case {
        std::int64_t range, period;
    };
    // The period is the range divided by 1440 and rounded up to whole minutes, with 60 as the
    // floor: 86460 s gives 60.04, so 120. The last two cases round up to whole hours instead: 400
    // days is 34560000 s, which gives 24000 and then 25200, seven hours.
    constexpr Case cases[] = {{0, 60},
                              {3600, 60},
                              {86400, 60},
                              {86400 + 60, 120},
                              {7 * 86400, 420},
                              {30 * 86400, 1800},
                              {400 * 86400, 25200},
                              // Since 1970: hourly steps, still one request.
                              {std::int64_t{1} << 31, 1494000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.range);
        const auto period = metric_period(1000, 1000 + c.range);
        EXPECT_EQ(period, c.period);
        EXPECT_EQ(period % 60, 0);
        // The division rounds up, so a part period counts as a datapoint. 86460 s at 60 s would
        // need 1441 points, one too many; at 120 s it needs 721.
        EXPECT_LE((c.range + period - 1) / period, 1440);
    }
}

// ---- the provider against scripted replies ----

class AwsAftercare : public testing::Test {
protected:
    void SetUp() override { DIZAZUZAVIRU_REQUIRE_PEERS(testkit::Peer::python3); }

    testkit::TempDir home;
    // Shared by the providers a test makes, so its list of sleeps grows across them. A test that
    // builds several has to count from where the list stood before.
    clock::TestClock clock;

    std::unique_ptr<LiveAws> provider(const HttpFake& fake,
                                      std::map<std::string, std::string> extra = {}) {
        // A complete environment of its own: requests go to the loopback fake, the credentials are
        // made up, the instance metadata lookup is off and both home directories lie in the
        // temporary directory. The result then does not depend on the AWS setup of the machine
        // running the tests.
        std::map<std::string, std::string> env = {
            {"AWS_ENDPOINT_URL", fake.url("")},
            {"AWS_ACCESS_KEY_ID", "AKIAFAKEKEY000000000"},
            {"AWS_SECRET_ACCESS_KEY", "fake-secret-key-never-real"},
            {"AWS_EC2_METADATA_DISABLED", "true"},
            {"HOME", home.path().string()},
            {"DIZAZUZAVIRU_HOME", (home.path() / "store").string()}};
        // Applied after the defaults, so an entry in extra replaces the default of the same name.
        for (auto& [key, value] : extra) {
            env[key] = value;
        }
        // With the jitter fixed at zero, the tests can compare the recorded pauses with exact
        // values.
        auto made = LiveAws::make("zizizoz-1a2b3c", clock, env::from_map(env),
                                  Options{.jitter = [] { return 0.0; }});
        EXPECT_TRUE(made) << made.error().text();
        if (made) {
            // As the engine hands them before its first call.
            (*made)->estates(estates_of(state::Store(home.path() / "store", clock)));
        }
        // A provider that could not be made has already failed the expectation above. The null
        // pointer lets the calling test stop with its own assertion.
        return made ? std::move(*made) : nullptr;
    }
};

// A route is chosen by a piece of text in the request body. The tests tell the SSM calls apart
// this way: "DocumentName" for sending the command, "Filters" for the registration check and
// "CommandId" for reading the invocation. Replies are used in order and the last one repeats,
// which is how one reply serves 43 readings below.
json ssm_route(std::string_view marker, json replies) {
    return {{"body_contains", marker}, {"replies", std::move(replies)}};
}

// The innermost extra pair of braces makes the list an array holding one object; without it the
// list would itself be that object.
json online(std::string_view id, std::string_view status = "Online") {
    return {
        {"json", {{"InstanceInformationList", {{{"InstanceId", id}, {"PingStatus", status}}}}}}};
}

json sent_command() {
    return {{"json", {{"Command", {{"CommandId", "cmd-1"}}}}}};
}

// SSM names its errors in the __type field of a 400 reply, and the provider tells an invocation
// that is not there yet from other failures by that name.
json ssm_error(std::string_view type) {
    return {{"status", 400}, {"json", {{"__type", type}, {"message", "not yet"}}}};
}

const resources::Step migrate =
    resources::step("post-install-migrate", Kind::post_install, json::object(), {});

TEST_F(AwsAftercare, AFailedScriptIsAnOutcomeAfterTheInvocationAppears) {
    // The script plays the slow path: the instance is first seen as ConnectionLost, then Online,
    // and the invocation is first unknown, then InProgress, then Failed. Only the last of these
    // ends the run.
    HttpFake fake(json{
        {"routes",
         {ssm_route("DocumentName", {sent_command()}),
          ssm_route("Filters", {online("i-1", "ConnectionLost"), online("i-1")}),
          ssm_route("CommandId", {ssm_error("InvocationDoesNotExist"),
                                  {{"json", {{"Status", "InProgress"}}}},
                                  {{"json",
                                    {{"Status", "Failed"},
                                     {"ResponseCode", 3},
                                     {"StandardOutputContent", "using pa55-word-never-shown\n"},
                                     {"StandardErrorContent", "boom"}}}}})}}});
    auto aws = provider(fake);
    ASSERT_TRUE(aws);
    // Registers the value under its name, so that the script's output, which prints it, comes back
    // with <secret db_password> in its place.
    aws->user_data_secrets({{"db_password", "pa55-word-never-shown"}});
    const auto outcome = aws->run_after_install(
        migrate, {{"instance", "i-1"}, {"timeout_seconds", -5}, {"script", "echo hi"}});
    // A script that exits with 3 still gives a value and not an error: the command was run and its
    // end is known. Errors are kept for runs whose end could not be learnt.
    ASSERT_TRUE(outcome) << outcome.error().text();
    EXPECT_EQ(outcome->exit, 3);
    EXPECT_EQ(outcome->channel_id, "ssm:cmd-1");
    EXPECT_EQ(outcome->stdout_text, "using <secret db_password>\n");
    EXPECT_EQ(outcome->stderr_text, "boom");
    // Ten seconds after the ConnectionLost reply, then five before each of the three readings of
    // the invocation.
    EXPECT_EQ(clock.sleeps(),
              (std::vector<clock::Duration>{seconds{10}, seconds{5}, seconds{5}, seconds{5}}));
    // Shows that the send request was found at all; without it the checks inside the loop could
    // pass by never running.
    bool sent = false;
    for (const auto& request : fake.requests()) {
        const std::string body = request["body"];
        if (body.find("DocumentName") != std::string::npos) {
            sent = true;
            const auto command = json::parse(body);
            // A negative timeout takes the SSM default.
            EXPECT_EQ(command["Parameters"]["executionTimeout"], json::array({"600"}));
            EXPECT_EQ(command["Comment"], "dizazuzaviru  post-install-migrate");
        }
    }
    EXPECT_TRUE(sent);
}

TEST_F(AwsAftercare, SsmRunsThatDoNotFinishAreNamed) {
    struct Case {
        std::string name;
        json invocation;
        std::string message;
        // Readings of the invocation, each after a 5 s pause: one that ends the run, or every
        // 5 s until one past the 210 s deadline (the reading at 210 s is not yet the last).
        std::size_t readings;
    };
    // With a 30 s timeout the deadline is 210 s. Readings come every 5 s, so the 42nd is at 210 s
    // and the 43rd, at 215 s, is the first past it. A final status such as TimedOut ends the run
    // at the first reading, and Cancelling already counts as cancelled.
    const Case cases[] = {
        {"timed out",
         {{"json", {{"Status", "TimedOut"}}}},
         "run-after-install post-install: post-install-migrate: timed out after 30 s (SSM "
         "command cmd-1 TimedOut; the VM's log is /var/log/dizazuzaviru/post-install/migrate.log)",
         1},
        {"cancelled",
         {{"json", {{"Status", "Cancelling"}}}},
         "run-after-install post-install: post-install-migrate: SSM command cmd-1 was cancelled",
         1},
        {"still running",
         {{"json", {{"Status", "Delayed"}}}},
         "run-after-install post-install: post-install-migrate: SSM command cmd-1 still Delayed "
         "after 210 s",
         43},
        {"never reached", ssm_error("InvocationDoesNotExist"),
         "GetCommandInvocation post-install: post-install-migrate: command cmd-1 never reached "
         "instance i-1",
         43},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpFake fake(json{
            {"routes",
             {ssm_route("DocumentName", {sent_command()}), ssm_route("Filters", {online("i-1")}),
              ssm_route("CommandId", {c.invocation})}}});
        auto aws = provider(fake);
        ASSERT_TRUE(aws);
        // The clock is shared by the four cases, so the sleeps of the earlier ones have to be left
        // out.
        const auto before = clock.sleeps().size();
        const auto outcome =
            aws->run_after_install(migrate, {{"instance", "i-1"}, {"timeout_seconds", 30}});
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().text(), c.message);
        std::size_t readings = 0;
        for (const auto& request : fake.requests()) {
            readings +=
                std::string(request["body"]).find("CommandId") != std::string::npos ? 1u : 0u;
        }
        EXPECT_EQ(readings, c.readings);
        // One pause per reading and no others: the instance is Online at the first check, so
        // registration adds none.
        EXPECT_EQ(clock.sleeps().size() - before, c.readings);
        for (auto at = before; at < clock.sleeps().size(); ++at) {
            EXPECT_EQ(clock.sleeps()[at], std::chrono::seconds{5});
        }
    }

    HttpFake silent(json{{"routes", json::array()}});
    auto aws = provider(silent);
    ASSERT_TRUE(aws);
    // A missing, empty or non-text instance id is refused before a request is made, as the empty
    // request list at the end shows.
    for (const json& request : {json::object(), json{{"instance", ""}}, json{{"instance", 5}}}) {
        const auto refused = aws->run_after_install(migrate, request);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().text(),
                  "run-after-install post-install: post-install-migrate: no instance id to run on");
    }
    EXPECT_TRUE(silent.requests().empty());
}

TEST_F(AwsAftercare, AnInstanceThatNeverRegistersIsNamedAfterTenMinutes) {
    HttpFake fake(json{{"routes", {ssm_route("Filters", {online("i-1", "Inactive")})}}});
    auto aws = provider(fake);
    ASSERT_TRUE(aws);
    const auto outcome = aws->run_after_install(migrate, {{"instance", "i-1"}});
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(outcome.error().text().starts_with(
        "run-after-install post-install: post-install-migrate: instance i-1 did not register "
        "with SSM within 600 s"))
        << outcome.error().text();
    // Sixty pauses of ten seconds make up the 600 s. There is one check more than there are
    // pauses, since the first is made at once.
    EXPECT_EQ(clock.sleeps().size(), 60u);
    EXPECT_EQ(fake.requests().size(), 61u);
}

// SendCommand starts the box script anew per request: when its reply is lost on the connection
// the registration check kept alive, neither the HTTP client nor the call layer sends it again
// (a second run of the script beside the first); the step fails and the run's resume decides.
TEST_F(AwsAftercare, ACommandWhoseReplyIsLostIsSentOnce) {
    // The first send gets a closed connection in place of a reply. The good reply behind it is
    // there to catch a resend: a second attempt would succeed and the test would fail.
    HttpFake fake(json{{"routes",
                        {ssm_route("DocumentName", {{{"close", true}}, sent_command()}),
                         ssm_route("Filters", {online("i-1")})}}});
    auto aws = provider(fake);
    ASSERT_TRUE(aws);
    const auto outcome = aws->run_after_install(migrate, {{"instance", "i-1"}});
    ASSERT_FALSE(outcome);
    EXPECT_NE(outcome.error().text().find("SendCommand"), std::string::npos)
        << outcome.error().text();
    const auto requests = fake.requests();
    // One registration check and one send. A third request would be the command sent again.
    ASSERT_EQ(requests.size(), 2u) << json(requests).dump();
    EXPECT_NE(requests[1]["body"].get<std::string>().find("DocumentName"), std::string::npos);
}

// ---- tenants ----

class Tenants : public AwsAftercare {
protected:
    // A script that takes the executable's place. Its exit status is read from a file standin-exit
    // in the estate directory, and its runs are noted there in standin-runs, so tests steer and
    // observe it through those files.
    const std::string standin = std::string(DIZAZUZAVIRU_TESTS_DIR) + "/fakes/zizizoz_standin.sh";
    const json params = {{"system_key", "sys"}, {"tenant_key", "acme"}, {"region", "eu-west-1"}};
    const resources::Step step = resources::step("tenant-acme", Kind::tenant, params, {});
    const resources::Tags tags = {{"dizazuzaviru:install", "zizizoz-t01"}};

    // The value of the install tag is the directory name under installs, so this path has to agree
    // with the tags above.
    std::filesystem::path estate() const {
        return home.path() / "store" / "installs" / "zizizoz-t01" / "estate";
    }
};

TEST_F(Tenants, TheExecutableAndItsDirectory) {
    HttpFake fake(json{{"routes", json::array()}});
    // An unset or blank ZIZIZOZ_BIN falls back to the plain program name. Any other value is kept
    // as it stands, with the spaces around it.
    for (const auto& [bin, want] : std::vector<std::pair<std::optional<std::string>, std::string>>{
             {std::nullopt, "zizizoz"}, {"  \t", "zizizoz"}, {" /opt/z ", " /opt/z "}}) {
        std::map<std::string, std::string> extra;
        if (bin) {
            extra["ZIZIZOZ_BIN"] = *bin;
        }
        auto aws = provider(fake, extra);
        ASSERT_TRUE(aws);
        // Without an install tag the directory is named "zizizoz".
        const auto paths = aws->tenant_paths({});
        ASSERT_TRUE(paths);
        EXPECT_EQ(paths->program, want);
        EXPECT_EQ(paths->data_dir, home.path() / "store" / "installs" / "zizizoz" / "estate");
    }
    auto aws = provider(fake);
    // The tag's value becomes part of a path, so one that would climb out of the installs
    // directory is refused, and the error quotes it.
    const auto escaping = aws->tenant_paths({{"dizazuzaviru:install", "../../etc"}});
    ASSERT_FALSE(escaping);
    EXPECT_NE(escaping.error().text().find("\"../../etc\""), std::string::npos);

    const auto journal = LiveAws::tenant_journal(estate(), "acme");
    EXPECT_EQ(journal, estate() / "tenants" / "acme" / "create-journal.json");
    std::filesystem::create_directories(journal.parent_path());
    // Three journals that name no usable instance: text that is not JSON, an instance step that
    // failed although it has an id, and a created step without an id. In the last one the later
    // i-2 step is not taken in its place.
    for (const auto& text :
         {std::string("not json"), std::string(R"({"cloud":{"steps":[{"id":"instance",
          "status":"failed","provider_id":"i-1"}]}})"),
          std::string(R"({"cloud":{"steps":[{"id":"instance","status":"created"},
          {"id":"instance","status":"created","provider_id":"i-2"}]}})")}) {
        // The temporary stream truncates the file and closes it at the end of the statement, so
        // the next line reads just this text.
        std::ofstream(journal) << text;
        EXPECT_EQ(LiveAws::tenant_instance_of(journal), std::nullopt) << text;
    }
    EXPECT_EQ(LiveAws::tenant_instance_of(estate() / "none.json"), std::nullopt);
}

// A provider that was never told where the store keeps its estates makes, finds and removes no
// tenant: each is refused as unavailable, nothing runs and AWS is not asked, even where a journal
// on disk names the instance (answering "no such tenant" would make it a second time).
TEST_F(Tenants, WithoutTheStoresEstatesNoTenantIsMadeFoundOrRemoved) {
    HttpFake fake(json{{"routes", json::array()}});
    auto aws = provider(fake, {{"ZIZIZOZ_BIN", standin}});
    ASSERT_TRUE(aws);
    // Takes back the estates that provider() handed over, which leaves the provider as it is
    // before the engine's first call.
    aws->estates({});
    std::filesystem::create_directories(estate() / "tenants" / "t1");
    std::ofstream(estate() / "tenants" / "t1" / "create-journal.json")
        << json{{"system_key", "sys"},
                {"tenant_key", "t1"},
                {"cloud",
                 {{"steps",
                   {{{"id", "instance"}, {"status", "created"}, {"provider_id", "i-7"}}}}}}}
               .dump();
    const std::string refused = "provider unavailable: the store's estate directories were not "
                                "handed to the provider, and a tenant's journals are kept there";
    const auto made = aws->create(step, params, "tok", tags);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().text(), refused);
    const auto found = aws->probe_by_token(Kind::tenant, "zizizoz-t01-tenant-1-0123abcd");
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().text(), refused);
    const auto removed = aws->delete_resource(Kind::tenant, "i-7");
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().text(), refused);
    // Neither file exists, so the executable was not started and create stopped before it wrote
    // its configuration.
    EXPECT_FALSE(std::filesystem::exists(estate() / "standin-runs"));
    EXPECT_FALSE(std::filesystem::exists(estate() / "quorv.toml"));
    EXPECT_TRUE(fake.requests().empty());
}

TEST_F(Tenants, AnExecutableThatFailsIsNamedWithTheTailOfItsOutput) {
    HttpFake fake(json{{"routes", json::array()}});
    auto aws = provider(fake, {{"ZIZIZOZ_BIN", standin}});
    ASSERT_TRUE(aws);
    // An output stream does not create directories, so the estate must exist before the exit
    // status is put there.
    std::filesystem::create_directories(estate());
    std::ofstream(estate() / "standin-exit") << "3";
    const auto failed = aws->create(step, params, "tok", tags);
    ASSERT_FALSE(failed);
    // The message ends with the last four lines of standard output followed by the two of standard
    // error, so the cause can be read without a log.
    EXPECT_EQ(failed.error().text(),
              "tenant-create tenant: zizizoz tenant create acme exited 3: out line 5 | out line 6 "
              "| out line 7 | out line 8 | err line 1 | err line 2");
    // The configuration is written before the executable runs and stays behind when it fails.
    EXPECT_TRUE(std::filesystem::exists(estate() / "quorv.toml"));

    std::filesystem::remove(estate() / "standin-exit");
    // The executable now exits with 0 but leaves no journal entry for an instance. The exit status
    // alone does not count as success, because the instance id comes from the journal.
    const auto empty = aws->create(step, params, "tok", tags);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().text(),
              fmt::format("tenant-create tenant: zizizoz tenant create acme exited 0 and its "
                          "journal {} records no created instance",
                          (estate() / "tenants" / "acme" / "create-journal.json").string()));

    // A program that cannot be started gives the system's own error text, with a hint at the
    // variable that selects it.
    auto missing = provider(fake, {{"ZIZIZOZ_BIN", "/no/such/zizizoz"}});
    const auto unstarted = missing->create(step, params, "tok", tags);
    ASSERT_FALSE(unstarted);
    EXPECT_EQ(unstarted.error().text(),
              "tenant-create tenant: running /no/such/zizizoz tenant create: No such file or "
              "directory (set ZIZIZOZ_BIN to the live-aws zizizoz)");
    EXPECT_TRUE(fake.requests().empty());
}

// One DescribeInstances reply: the instances with their state and tags.
std::string described(const std::vector<std::pair<std::string, resources::Tags>>& instances) {
    std::string items;
    // Each instance gets a reservation of its own and is always reported as running. An empty list
    // gives an empty reservation set, which the tests use for an instance that is gone. Tag texts
    // go in unescaped, so they must not hold XML markup characters.
    for (const auto& [id, tags] : instances) {
        std::string tag_items;
        for (const auto& [key, value] : tags) {
            tag_items += fmt::format("<item><key>{}</key><value>{}</value></item>", key, value);
        }
        items += fmt::format("<item><reservationId>r-1</reservationId><instancesSet><item>"
                             "<instanceId>{}</instanceId><instanceState><code>16</code><name>"
                             "running</name></instanceState><tagSet>{}</tagSet></item>"
                             "</instancesSet></item>",
                             id, tag_items);
    }
    return fmt::format("<DescribeInstancesResponse xmlns=\"http://ec2.amazonaws.com/doc/"
                       "2016-11-15/\"><requestId>r-1</requestId><reservationSet>{}"
                       "</reservationSet></DescribeInstancesResponse>",
                       items);
}

json describe_route(json replies) {
    // The ampersand ends the action's name, so a longer action that begins the same way does not
    // match.
    return {{"body_contains", "Action=DescribeInstances&"}, {"replies", std::move(replies)}};
}

// A tenant goes through the executable's destroy, in the estate whose journal names its instance;
// a tenant no journal names whose instance AWS no longer has is gone already and nothing runs.
TEST_F(Tenants, ADeleteRunsDestroyTenantWhereTheJournalNamesTheInstance) {
    HttpFake fake(json{{"routes", {describe_route({{{"body", described({})}}})}}});
    auto aws = provider(fake, {{"ZIZIZOZ_BIN", standin}});
    ASSERT_TRUE(aws);
    // No journal exists yet, so AWS is asked once, answers with no instances, and the delete
    // succeeds without a run.
    EXPECT_TRUE(aws->delete_resource(Kind::tenant, "i-7"));
    EXPECT_FALSE(std::filesystem::exists(estate() / "standin-runs"));
    EXPECT_EQ(fake.requests().size(), 1u);

    const auto write_journal = [&](const std::filesystem::path& dir, const std::string& instance) {
        std::filesystem::create_directories(dir);
        std::ofstream(dir / "create-journal.json")
            << json{{"system_key", "sys"},
                    {"tenant_key", "t1"},
                    {"cloud",
                     {{"steps",
                       {{{"id", "instance"}, {"status", "created"}, {"provider_id", instance}}}}}}}
                   .dump();
    };
    // A second install has the same system and tenant keys but another instance. Only the instance
    // id tells the two apart, so a lookup by tenant key could destroy the wrong one.
    const auto other = home.path() / "store" / "installs" / "zizizoz-t02" / "estate";
    write_journal(other / "tenants" / "t1", "i-8");
    write_journal(estate() / "tenants" / "t1", "i-7");

    std::ofstream(estate() / "standin-exit") << "3";
    // The failed destroy leaves the journal in place; the delete further down finds the instance
    // through it again.
    const auto failed = aws->delete_resource(Kind::tenant, "i-7");
    ASSERT_FALSE(failed);
    EXPECT_EQ(
        failed.error().text(),
        "tenant-destroy tenant: zizizoz destroy-tenant sys t1 exited 3: out line 5 | out line "
        "6 | out line 7 | out line 8 | err line 1 | err line 2");
    std::filesystem::remove(estate() / "standin-exit");

    ASSERT_TRUE(aws->delete_resource(Kind::tenant, "i-7"));
    EXPECT_FALSE(std::filesystem::exists(estate() / "tenants" / "t1"));
    EXPECT_TRUE(std::filesystem::exists(other / "tenants" / "t1" / "create-journal.json"));
    // The command gets the system and tenant keys and the estate directory from where the journal
    // was found, and the region from the provider.
    EXPECT_NE(testkit::slurp(estate() / "standin-runs")
                  .find(fmt::format("destroy-tenant sys t1 --data-dir {} cloud_only=1 "
                                    "provider=live region={}",
                                    estate().string(), aws->region())),
              std::string::npos)
        << testkit::slurp(estate() / "standin-runs");

    auto missing = provider(fake, {{"ZIZIZOZ_BIN", "/no/such/zizizoz"}});
    // The successful delete above left no tenant directory, so the journal is written again to get
    // as far as starting the program.
    write_journal(estate() / "tenants" / "t1", "i-7");
    const auto unstarted = missing->delete_resource(Kind::tenant, "i-7");
    ASSERT_FALSE(unstarted);
    EXPECT_EQ(unstarted.error().text(), "tenant-destroy tenant: running /no/such/zizizoz "
                                        "destroy-tenant: No such file or directory");
    // Still the one request from the first delete: where a journal names the instance, AWS is not
    // asked.
    EXPECT_EQ(fake.requests().size(), 1u);
}

// An instance no journal records as made, standing with the executable's tags, is the tenant
// the executable stopped on: where it keeps a journal of that tenant (one that records no
// created instance yet) its destroy runs there, and the tenant is removed once the instance is
// gone; it is not removed while the instance stands.
TEST_F(Tenants, AnInstanceNoJournalRecordsGoesThroughTheJournalOfItsTenant) {
    // The tags carry the system and tenant keys. They are the link from the instance to its
    // journal, as that journal holds no instance id.
    const resources::Tags executables = {{"zizizoz:system", "sys"}, {"zizizoz:tenant", "t1"}};
    std::filesystem::create_directories(estate() / "tenants" / "t1");
    std::ofstream(estate() / "tenants" / "t1" / "create-journal.json") << json{
        {"system_key", "sys"},
        {"tenant_key", "t1"},
        {"cloud",
         {{"steps", {{{"id", "instance"}, {"status", "creating"}}}}}}}.dump();
    // The first reply shows the instance standing with its tags and the second shows it gone.
    HttpFake fake(json{{"routes",
                        {describe_route({{{"body", described({{"i-9", executables}})}},
                                         {{"body", described({})}}})}}});
    auto aws = provider(fake, {{"ZIZIZOZ_BIN", standin}});
    ASSERT_TRUE(aws);
    ASSERT_TRUE(aws->delete_resource(Kind::tenant, "i-9"));
    EXPECT_NE(testkit::slurp(estate() / "standin-runs")
                  .find(fmt::format("destroy-tenant sys t1 --data-dir {} ", estate().string())),
              std::string::npos)
        << testkit::slurp(estate() / "standin-runs");
    EXPECT_FALSE(std::filesystem::exists(estate() / "tenants" / "t1"));
    // One request finds the instance and its tags, and the other, after the destroy, confirms that
    // it is gone.
    EXPECT_EQ(fake.requests().size(), 2u);
}

} // namespace
} // namespace dizazuzaviru::apply::live_aws::aftercare_test
