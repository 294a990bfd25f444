// The walk-through on a real terminal: the binary runs in a pane of a private tmux server and
// the answers are typed only once the prompt they answer is on the screen, so a prompt left in a
// buffer (one without a line feed above all) would stall the walk here.
#include "cli/tui_walker.hpp"
#include "support/peers.hpp"
#include "support/tempdir.hpp"
#include "support/tools.hpp"

#include <chrono>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

namespace dizazuzaviru::testkit::tui_terminal_test {
namespace {

using namespace std::chrono_literals;

// A tmux server of the test's own (its socket in the test's directory), stopped at the end.
class Terminal {
public:
    Terminal(std::string tmux, const TempDir& dir)
        : tmux_(std::move(tmux)), socket_((dir / "tmux.sock").string()) {}
    ~Terminal() { std::ignore = run({"kill-server"}); }
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    Outcome run(std::vector<std::string> args) const {
        std::vector<std::string> all = {"-S", socket_, "-f", "/dev/null"};
        all.insert(all.end(), args.begin(), args.end());
        return run_program(tmux_, {.args = all, .env = {{"TMUX", std::nullopt}}});
    }

    // The pane's whole text, history included, wrapped lines joined.
    std::string screen() const {
        return run({"capture-pane", "-p", "-J", "-S", "-", "-t", "walk"}).out;
    }

    // The last line of the pane that holds anything but blanks.
    std::string last_line() const {
        std::string text = screen();
        while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
            text.pop_back();
        }
        return text.substr(text.rfind('\n') + 1);
    }

private:
    std::string tmux_;
    std::string socket_;
};

std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

TEST(TuiTerminal, EachPromptIsOnTheScreenBeforeItsAnswerIsTyped) {
    const auto tmux = on_path("tmux");
    if (!tmux) {
        if (in_ci()) {
            GTEST_FAIL() << "tmux is not installed (CI=true: a test never passes by skipping)";
        }
        GTEST_SKIP() << "tmux is not installed";
    }
    const Walker w;
    const Terminal term(*tmux, w.h.home);
    // The shell around the walk prints its exit status when it ends.
    std::vector<std::string> start = {"new-session",
                                      "-d",
                                      "-x",
                                      "200",
                                      "-y",
                                      "60",
                                      "-s",
                                      "walk",
                                      "/bin/sh",
                                      "-c",
                                      "\"$@\"; echo \"walk ended: $?\"",
                                      "sh",
                                      "env",
                                      "-i"};
    for (const auto& [key, value] : w.h.env()) {
        if (value) {
            start.push_back(key + "=" + *value);
        }
    }
    start.push_back("TERM=xterm");
    start.push_back(DIZAZUZAVIRU_BINARY);
    for (const auto& arg : w.args()) {
        start.push_back(arg);
    }
    const auto started = term.run(start);
    ASSERT_EQ(started.status, 0) << started.err;
    // The pane stays readable after the walk ends.
    ASSERT_EQ(term.run({"set-option", "-w", "-t", "walk", "remain-on-exit", "on"}).status, 0);

    // Each prompt (the last line it shows, as the pane shows it: trailing blanks dropped), the
    // how-many-th time it appears, and the answer typed once it is the pane's last line.
    struct Step {
        std::string prompt;
        std::size_t nth;
        std::string answer;
    };
    const std::vector<Step> steps = {
        {"Which cloud?   [1] AWS   [2] Azure", 1, "1"},
        {"                  eu-west-1  Ireland \u2026", 1, "eu-west-1"},
        {"How many tenants (companies) will have their own space?           [__]", 1, "4"},
        {"How much data today, in GB? A rough number is fine.               [__]", 1, "60"},
        {"How many people use it at the same time, at the busiest hour?     [__]", 1, ""},
        {"How many hours a day is it in use? 24 means always on.            [24]", 1, ""},
        {"How fast does the data grow, in GB per month? (Enter to skip)     [__]", 1, "3"},
        {"How many requests per second at the busiest hour? (Enter to skip) [__]", 1, "x"},
        {"That is not a number. Type a number, or press Enter to skip.", 1, "40"},
        {"Backups you can restore from?                                   [yes]", 1, "yes"},
        {"Keep running if one machine or one data center fails?           [no]", 1, ""},
        {"Reachable only from your own network, never from the internet?  [no]", 1, ""},
        {"Do your people sign in with single sign-on?                     [no]", 1, ""},
        {"Is this a trial you will throw away?                            [no]", 1, ""},
        {"[Enter] continue   [e] edit a line", 1, "e"},
        {"Which line? (its name, e.g. tenants)", 1, "tenants"},
        {"New number?", 1, "5"},
        {"[Enter] continue   [e] edit a line", 2, ""},
        {"[1] [2] [3] pick one   [d] show every line   [b] back to the numbers", 1, "2"},
        {"Type \"apply\" to build it, or \"quit\" to keep the plan and do nothing.", 1, "quit"},
    };
    // Waits until the text shows `nth` times and, for a prompt, is the pane's last line.
    const auto wait_for = [&](const std::string& prompt, std::size_t nth, bool last = true) {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (count(term.screen(), prompt) >= nth
                && (!last || term.last_line().ends_with(prompt))) {
                return true;
            }
            std::this_thread::sleep_for(20ms);
        }
        return false;
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.prompt);
        ASSERT_TRUE(wait_for(step.prompt, step.nth)) << term.screen();
        // The prompt is still the last thing on the screen: the walk waits on its answer.
        EXPECT_EQ(count(term.screen(), step.prompt), step.nth);
        std::vector<std::string> keys = {"send-keys", "-t", "walk"};
        if (!step.answer.empty()) {
            keys.push_back("-l");
            keys.push_back(step.answer);
            ASSERT_EQ(term.run(keys).status, 0);
            keys = {"send-keys", "-t", "walk"};
        }
        keys.push_back("Enter");
        ASSERT_EQ(term.run(keys).status, 0);
    }
    const auto install = w.installs();
    ASSERT_EQ(install.size(), 1u);
    ASSERT_TRUE(wait_for("Nothing was created. The plan is kept at ~/.dizazuzaviru/installs/"
                             + install[0] + "/plan.md.",
                         1, false))
        << term.screen();
    // The edit reached the advice: the second screen shows five tenants as stated.
    const std::string screen = term.screen();
    EXPECT_NE(screen.find("  tenants                      5        you said"), std::string::npos)
        << screen;
    // The prompt without a line feed took its answer on its own line.
    EXPECT_NE(screen.find("Which line? (its name, e.g. tenants) tenants\nNew number? 5\n"),
              std::string::npos)
        << screen;
    EXPECT_TRUE(wait_for("walk ended: 0", 1, false)) << term.screen();
}

} // namespace
} // namespace dizazuzaviru::testkit::tui_terminal_test
