/*
 * Checks the polling loop and the deadline arithmetic on a test clock, so no real time passes. A
 * table drives the loop through its three endings: a finished reading, a failed one, or a spent
 * count or deadline. For each row a scripted reader advances the clock and answers by its call
 * number, and the test then compares readings, pauses and the returned result. The remaining tests
 * cover results without a value and deadlines too large for the clock.
 */
#include "base/clock.hpp"
#include "provider/poll.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace dizazuzaviru::apply::provider::poll_test {
namespace {

using std::chrono::seconds;

// The three outcomes a row can expect; the switch after each poll picks its checks by this.
enum class Ends { done, failed, timed_out };

TEST(Poll, ReadsAtItsPaceAndEndsAtTheFirstVerdictOrBound) {
    // One row: the pace to poll at, the script for the reader, and what must be observed
    // afterwards.
    struct Case {
        const char* name;
        clock::Duration interval;
        FirstReading first;
        // Zero sets no limit on the count, so the rows that use it also give a deadline.
        int readings;
        // Matters only when the count runs out: with three readings, give_up leaves two pauses and
        // pause leaves three. A reached deadline adds no pause in either mode.
        AfterLastReading after_last;
        std::optional<seconds> deadline; // from the start
        int done_at;                     // the reading that is done; 0: none
        int fail_at;                     // the reading that fails; 0: none
        clock::Duration read_costs;      // time each reading itself spends
        Ends ends;
        int taken; // readings taken
        // The exact pauses in order; time spent inside a reading is not among them.
        std::vector<clock::Duration> sleeps;
    };
    const auto five = seconds{5};
    // Rows can be traced by hand. In the row whose readings cost 5 s, with 10 s pauses and a 30 s
    // deadline, the readings finish at 5, 20 and 35 s. At 20 s the deadline is still ahead, so a
    // pause starts; at 35 s it has passed, so the third reading is the last.
    const Case cases[] = {
        {"done at the first reading",
         five,
         FirstReading::at_once,
         120,
         AfterLastReading::give_up,
         std::nullopt,
         1,
         0,
         {},
         Ends::done,
         1,
         {}},
        {"done at the fourth reading, pauses between",
         five,
         FirstReading::at_once,
         120,
         AfterLastReading::give_up,
         std::nullopt,
         4,
         0,
         {},
         Ends::done,
         4,
         {five, five, five}},
        {"a first pause before the first reading",
         five,
         FirstReading::after_pause,
         0,
         AfterLastReading::give_up,
         seconds{600},
         2,
         0,
         {},
         Ends::done,
         2,
         {five, five}},
        {"a failure ends it at once",
         seconds{10},
         FirstReading::at_once,
         60,
         AfterLastReading::give_up,
         std::nullopt,
         0,
         3,
         {},
         Ends::failed,
         3,
         {seconds{10}, seconds{10}}},
        {"done at the last reading the count allows",
         five,
         FirstReading::at_once,
         3,
         AfterLastReading::give_up,
         std::nullopt,
         3,
         0,
         {},
         Ends::done,
         3,
         {five, five}},
        {"the count spent: no pause after the last reading",
         five,
         FirstReading::at_once,
         3,
         AfterLastReading::give_up,
         std::nullopt,
         0,
         0,
         {},
         Ends::timed_out,
         3,
         {five, five}},
        {"the count spent: a pause after the last reading too",
         five,
         FirstReading::at_once,
         3,
         AfterLastReading::pause,
         std::nullopt,
         0,
         0,
         {},
         Ends::timed_out,
         3,
         {five, five, five}},
        {"a count of one reads once",
         five,
         FirstReading::at_once,
         1,
         AfterLastReading::give_up,
         std::nullopt,
         0,
         0,
         {},
         Ends::timed_out,
         1,
         {}},
        // Readings at 0, 5, 10 and 15 s; the one at 15 s is past the deadline and the last.
        {"a deadline between two readings",
         five,
         FirstReading::at_once,
         0,
         AfterLastReading::give_up,
         seconds{12},
         0,
         0,
         {},
         Ends::timed_out,
         4,
         {five, five, five}},
        // A reading at the deadline itself is the last, and no pause follows it.
        {"a reading at the deadline is the last",
         five,
         FirstReading::at_once,
         0,
         AfterLastReading::give_up,
         seconds{10},
         0,
         0,
         {},
         Ends::timed_out,
         3,
         {five, five}},
        {"done at the deadline is done",
         five,
         FirstReading::at_once,
         0,
         AfterLastReading::give_up,
         seconds{10},
         3,
         0,
         {},
         Ends::done,
         3,
         {five, five}},
        {"a deadline already reached reads once",
         five,
         FirstReading::at_once,
         0,
         AfterLastReading::give_up,
         seconds{0},
         0,
         0,
         {},
         Ends::timed_out,
         1,
         {}},
        {"a first pause, then the deadline",
         five,
         FirstReading::after_pause,
         0,
         AfterLastReading::give_up,
         seconds{7},
         0,
         0,
         {},
         Ends::timed_out,
         2,
         {five, five}},
        // Each reading spends 5 s of its own, so the deadline comes after fewer pauses.
        {"time spent reading counts",
         seconds{10},
         FirstReading::at_once,
         0,
         AfterLastReading::give_up,
         seconds{30},
         0,
         0,
         seconds{5},
         Ends::timed_out,
         3,
         {seconds{10}, seconds{10}}},
        {"the count before the deadline",
         five,
         FirstReading::at_once,
         2,
         AfterLastReading::give_up,
         seconds{600},
         0,
         0,
         {},
         Ends::timed_out,
         2,
         {five}},
        {"the deadline before the count",
         five,
         FirstReading::at_once,
         100,
         AfterLastReading::pause,
         seconds{5},
         0,
         0,
         {},
         Ends::timed_out,
         2,
         {five}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new clock for each row keeps the recorded pauses of one row out of the next.
        clock::TestClock clock;
        const auto start = clock.now();
        Pace pace{.interval = c.interval,
                  .first = c.first,
                  .readings = c.readings,
                  .after_last = c.after_last};
        // The table holds the deadline as an offset, while the pace wants a point in time, so it
        // is added to the row's start. Without one the pace stays bounded by its count alone.
        if (c.deadline) {
            pace.deadline = start + *c.deadline;
        }
        int taken = 0;
        int late_calls = 0;
        int late_saw = 0;
        const auto result = poll<int>(
            clock, pace,
            [&]() -> Reading<int> {
                // Counted before the comparisons below, so readings are numbered from 1 and a 0 in
                // done_at or fail_at never matches.
                ++taken;
                // Moves time without recording a pause, which lets a row tell slow readings from
                // sleeping.
                clock.advance(c.read_costs);
                if (taken == c.done_at) {
                    // The value carries the reading's number: done at the fourth reading must give
                    // 400, so a result taken from another reading would show.
                    return taken * 100;
                }
                if (taken == c.fail_at) {
                    // An error from the reader must end the poll at once and reach the caller
                    // unchanged, unlike not_yet, which asks for another reading.
                    return std::unexpected(unavailable(fmt::format("refused at {}", taken)));
                }
                return not_yet;
            },
            [&] {
                ++late_calls;
                // Keeps the count at the moment the time-out error is built, to show below that no
                // reading followed it.
                late_saw = taken;
                return unavailable("too late");
            });
        EXPECT_EQ(taken, c.taken);
        EXPECT_EQ(clock.sleeps(), c.sleeps);
        switch (c.ends) {
        case Ends::done:
            // The assertion stops the test before the result is dereferenced; the error text is
            // printed only on failure.
            ASSERT_TRUE(result) << result.error().text();
            EXPECT_EQ(*result, c.done_at * 100);
            EXPECT_EQ(late_calls, 0);
            break;
        case Ends::failed:
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().text(),
                      fmt::format("provider unavailable: refused at {}", c.fail_at));
            // The reader's own error is returned, so the time-out error must not be built as well.
            EXPECT_EQ(late_calls, 0);
            break;
        case Ends::timed_out:
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().text(), "provider unavailable: too late");
            // Made once, after the last reading, so it can name what that reading saw.
            EXPECT_EQ(late_calls, 1);
            EXPECT_EQ(late_saw, c.taken);
            break;
        }
        // Rows without a pause are skipped, since there is no last pause whose start could be
        // checked.
        if (c.deadline && c.ends == Ends::timed_out && !clock.sleeps().empty()) {
            // No pause starts once the deadline is reached: the last pause began before it.
            clock::Duration slept{};
            // Sums all pauses but the last, which gives the time slept before the last one began.
            // Writing i + 1 < size avoids subtracting from an unsigned size.
            for (std::size_t i = 0; i + 1 < clock.sleeps().size(); ++i) {
                slept += clock.sleeps()[i];
            }
            // Adds the cost of the readings before the last one. For the 12 s deadline the last
            // pause began at 10 s; for the row with slow readings it began at 10 + 2 * 5 = 20 s,
            // before its 30 s.
            EXPECT_LT(start + slept + c.read_costs * (c.taken - 1), start + *c.deadline);
        }
    }
}

TEST(Poll, CarriesAValuelessResultAndItsFailure) {
    clock::TestClock clock;
    int taken = 0;
    // A reading of void has no value to return, so one built in place stands for done. The pace
    // names neither a first reading nor an after-last choice: two readings with one pause between
    // them show that the default reads at once.
    const auto gone = poll<void>(
        clock, {.interval = seconds{5}, .readings = 3},
        [&]() -> Reading<void> { return ++taken == 2 ? Reading<void>(std::in_place) : not_yet; },
        [] { return unavailable("still there"); });
    EXPECT_TRUE(gone);
    EXPECT_EQ(taken, 2);
    EXPECT_EQ(clock.sleeps(), (std::vector<clock::Duration>{seconds{5}}));

    clock::TestClock stuck_clock;
    // The reader is never done, so three readings are taken. Only two pauses are expected, which
    // shows that by default none follows the last reading.
    const auto stuck = poll<void>(
        stuck_clock, {.interval = seconds{5}, .readings = 3},
        []() -> Reading<void> { return not_yet; }, [] { return unavailable("still there"); });
    ASSERT_FALSE(stuck);
    EXPECT_EQ(stuck.error().text(), "provider unavailable: still there");
    EXPECT_EQ(stuck_clock.sleeps(), (std::vector<clock::Duration>(2, seconds{5})));
}

TEST(DeadlineAfter, AddsWholeSecondsAndNeverWrapsIntoThePast) {
    // A start well after the epoch, so that a wrapped sum would land visibly in the past.
    const clock::TimePoint start{seconds{1'700'000'000}};
    EXPECT_EQ(deadline_after(start, 0), start);
    EXPECT_EQ(deadline_after(start, 1800), start + seconds{1800});
    // Bounds an operator may write that do not fit the clock are held at its last point.
    for (const std::uint64_t huge : {std::uint64_t{1} << 40, std::uint64_t{1} << 63,
                                     std::numeric_limits<std::uint64_t>::max()}) {
        SCOPED_TRACE(huge);
        // The two largest values do not fit a signed 64-bit count and would turn negative if
        // merely cast, giving a deadline before the start. Holding them at the maximum keeps such
        // a wait effectively unbounded.
        EXPECT_EQ(deadline_after(start, huge), clock::TimePoint::max());
    }
    // Here the seconds themselves fit and only the sum overflows, so checking the argument alone
    // would not be enough.
    EXPECT_EQ(deadline_after(clock::TimePoint::max() - seconds{1}, 5), clock::TimePoint::max());
    // A start before the epoch is no special case: -10 s plus 20 s is 10 s.
    EXPECT_EQ(deadline_after(clock::TimePoint{} - seconds{10}, 20),
              clock::TimePoint{} + seconds{10});
}

} // namespace
} // namespace dizazuzaviru::apply::provider::poll_test
