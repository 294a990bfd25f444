// Choosing the provider of a command, and the installation lock that keeps two runs apart.
#include "apply/selection.hpp"
#include "base/clock.hpp"
#include "store/state.hpp"
#include "support/memory_provider.hpp"
#include "support/tempdir.hpp"
#include "tapes/recorded_recorder.hpp"

#include <csignal>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace dizazuzaviru::testkit::selection_test {
namespace {

using apply::provider::Cloud;

// Asks provider_for for an aws installation, with a store in a fresh temporary directory, and
// folds the result into one string: the refusal's message, or "made". The default live is empty,
// which the cases below use as a build without a live provider.
std::string refusal(const env::Lookup& env, const apply::LiveProviders& live = {},
                    std::optional<std::filesystem::path> replay = std::nullopt) {
    clock::TestClock clock;
    const TempDir dir;
    const apply::state::Store store(dir.path(), clock);
    auto made = apply::provider_for(Cloud::aws, store, "zizizoz-ab12cd", replay, env, live);
    return made ? std::string("made") : made.error().message();
}

TEST(ProviderSelection, TheEnvironmentNamesTheProviderExactly) {
    // The hint comes from the code under test, so the equalities below only check its place in
    // each message. Its own wording is checked by the find calls further down.
    const std::string hint = apply::provider_hint();
    EXPECT_EQ(refusal(env::from_map({})), "no provider: DIZAZUZAVIRU_PROVIDER is unset; " + hint
                                              + "; nothing was created or removed");
    // The value is compared with its case: "Live" is not live, and the message quotes it as it was
    // set.
    EXPECT_EQ(refusal(env::from_map({{"DIZAZUZAVIRU_PROVIDER", "Live"}})),
              "no provider: DIZAZUZAVIRU_PROVIDER=\"Live\" is neither recorded nor live; " + hint
                  + "; nothing was created or removed");
    EXPECT_EQ(refusal(env::from_map({{"DIZAZUZAVIRU_PROVIDER", "recorded"}})),
              "no provider: DIZAZUZAVIRU_PROVIDER=recorded but DIZAZUZAVIRU_RECORDING is unset; "
                  + hint + "; nothing was created or removed");
    EXPECT_EQ(refusal(env::from_map({{"DIZAZUZAVIRU_PROVIDER", "live"}})),
              "no provider: DIZAZUZAVIRU_PROVIDER=live, but this build carries no live AWS "
              "provider; "
                  + hint + "; nothing was created or removed");
    EXPECT_NE(hint.find("pass --replay <tape.json> or set DIZAZUZAVIRU_PROVIDER=recorded with "
                        "DIZAZUZAVIRU_RECORDING=<tape.json>"),
              std::string::npos);
    EXPECT_NE(hint.find("share/dizazuzaviru/tapes/"), std::string::npos);

    // A live factory that reports an error: its text reaches the user behind "no provider: ", and
    // the hint is left out.
    const apply::LiveProviders failing = [](Cloud, std::string_view) {
        return std::expected<apply::ProviderHandle, apply::provider::ProviderError>(
            std::unexpected(apply::provider::unavailable("no AWS credentials were found")));
    };
    EXPECT_EQ(refusal(env::from_map({{"DIZAZUZAVIRU_PROVIDER", "live"}}), failing),
              "no provider: provider unavailable: no AWS credentials were found; nothing was "
              "created or removed");
    const apply::LiveProviders working = [](Cloud cloud, std::string_view) {
        return std::expected<apply::ProviderHandle, apply::provider::ProviderError>(
            std::make_unique<MemoryProvider>(cloud));
    };
    EXPECT_EQ(refusal(env::from_map({{"DIZAZUZAVIRU_PROVIDER", "live"}}), working), "made");
}

TEST(ProviderSelection, AReplayTapeWinsAndMustBeOfThePlansCloud) {
    const TempDir dir;
    // refusal() asks for aws, so a tape recorded from azure can only fail on the mismatch of
    // clouds.
    MemoryProvider azure(Cloud::azure);
    apply::recorded::Recorder recorder(azure);
    const auto tape = dir / "azure.json";
    ASSERT_TRUE(recorder.tape("azure", "test", nlohmann::json::object()).save(tape));
    // The environment is not read when --replay names a tape.
    const auto env = env::from_map({{"DIZAZUZAVIRU_PROVIDER", "nonsense"}});
    EXPECT_EQ(refusal(env, {}, tape),
              "the plan is for aws and the provider is azure; nothing was created or removed");
    // rfind with position 0 is a starts-with test, which leaves the rest of the message open.
    EXPECT_EQ(refusal(env, {}, dir / "missing.json").rfind("no provider: ", 0), 0u);
}

TEST(InstallLock, IsSharedWithinAProcessAndRefusedToAnotherUntilItEnds) {
    const TempDir dir;
    clock::TestClock clock;
    const apply::state::Store store(dir.path(), clock);
    {
        // Both results are alive together, so the second lock is taken while the first is held.
        // Both end at the closing brace, before the fork, so the child does not start with a lock
        // its parent holds.
        auto first = store.lock("zizizoz-ab12cd");
        ASSERT_TRUE(first) << first.error().message();
        auto again = store.lock("zizizoz-ab12cd");
        ASSERT_TRUE(again) << again.error().message();
    }
    // The pipe orders the two processes: the child writes one byte after its attempt to lock, and
    // the parent's read blocks until then, so no sleep is needed.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        // held must stay in scope while the child pauses, since its destruction would free the
        // lock. The child must not return into the test runner either, so it ends by signal or by
        // _exit.
        auto held = store.lock("zizizoz-ab12cd");
        const char byte = held ? 'y' : 'n';
        std::ignore = ::write(ready[1], &byte, 1);
        ::pause();
        ::_exit(0);
    }
    char byte = 0;
    // A 'y' proves that the child has the lock; without it the refusal below would prove nothing.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ASSERT_EQ(byte, 'y');
    auto refused = store.lock("zizizoz-ab12cd");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "install zizizoz-ab12cd is in use by another dizazuzaviru run (process "
                  + std::to_string(holder) + ", which holds "
                  + (dir.path() / "installs/zizizoz-ab12cd/lock").string()
                  + "); run the command again once that run has ended; nothing was touched");
    // Another installation is not held up.
    EXPECT_TRUE(store.lock("zizizoz-ff0000"));
    // A holder that is killed frees the lock.
    ::kill(holder, SIGKILL);
    // kill only sends the signal. waitpid returns once the child has ended, so the next attempt
    // cannot race with a holder that is still dying.
    int status = 0;
    ::waitpid(holder, &status, 0);
    ::close(ready[0]);
    ::close(ready[1]);
    EXPECT_TRUE(store.lock("zizizoz-ab12cd"));
    // The lock takes the installation's id through the same kind of check as the paths, so an id
    // with ".." gets no lock.
    EXPECT_FALSE(store.lock("../escape"));
}

} // namespace
} // namespace dizazuzaviru::testkit::selection_test
