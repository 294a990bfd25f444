// Mutations of the example overlay: whatever an overlay's author writes, the reader keeps it or
// refuses it with one message, and the advice built on a kept one never fails in an undefined
// way. The seed is fixed, so a failure replays. The binary's own fuzz test is
// tests/cli/overlay_fuzz_test.cpp.
#include "overlay/answers.hpp"
#include "overlay/overlay.hpp"
#include "plan/plan.hpp"
#include "support/books.hpp"
#include "support/overlay_fuzz.hpp"
#include "support/overlays.hpp"
#include "support/tempdir.hpp"

#include <gtest/gtest.h>
#include <random>

namespace dizazuzaviru::overlay::fuzz_test {
namespace {

using nlohmann::json;

using testoverlays::fuzz_secret;
using testoverlays::hidden;
using testoverlays::mutate;
using testoverlays::pool;
using testoverlays::text_of_json;

// Starts from a usable secret and, in half of the cases, sets one key to a value from the pool.
// That key can be the secret's own, so the secret may be replaced by a value of another type.
json answers_for(std::mt19937& random, const std::vector<json>& values) {
    json answers = {{"cf_api_token", fuzz_secret}};
    if (std::uniform_int_distribution<int>(0, 1)(random) == 1) {
        // Repeating the three ordinary keys gives each of them two chances in eight, against one
        // for the token and one for a key that no question has. Too many unknown keys would end
        // most cases at the same refusal.
        const std::vector<std::string> keys = {"documents_gb", "public_host", "cf_account",
                                               "documents_gb", "public_host", "cf_account",
                                               "cf_api_token", "unknown"};
        // Since C++17 the right side of an assignment is evaluated first, so the value is drawn
        // before the key and the sequence of draws is fixed.
        answers[keys[std::uniform_int_distribution<std::size_t>(0, keys.size() - 1)(random)]] =
            values[std::uniform_int_distribution<std::size_t>(0, values.size() - 1)(random)];
    }
    return answers;
}

// The four openings are those of a broken overlay rule, a missing schema field, another kind of
// document and another version of the overlay. A new form of refusal has to be added here or the
// fuzz test fails on it.
bool one_refusal(const std::string& message) {
    const bool known = message.starts_with("overlay/v1 is not valid: ")
                       || message.starts_with("document has no \"schema\" field")
                       || message.starts_with("expected a overlay/v1 document")
                       || message.starts_with("refused: document \"overlay\"");
    return known && !message.empty();
}

TEST(OverlayFuzz, TheReaderAndTheAdviceNeverBreakOnAMutatedExample) {
    // The standard fixes the output of mt19937 but not that of uniform_int_distribution, so a case
    // number replays only with the same standard library. An added or removed draw also changes
    // the cases after it.
    std::mt19937 random(20261214);
    const auto values = pool();
    const json original = testoverlays::example();
    const auto aws = testbooks::from_example(prices::Provider::aws, "eu-west-1");
    const auto azure = testbooks::from_example(prices::Provider::azure, "westeurope");
    const auto needs = testbooks::example_needs("needs-aws.json");
    std::size_t kept = 0;
    for (int n = 0; n < 2000; ++n) {
        // Each case mutates a new copy, so its one to three mutations pile up on one another but
        // not on those of earlier cases.
        json doc = original;
        const int rounds = std::uniform_int_distribution<int>(1, 3)(random);
        for (int k = 0; k < rounds; ++k) {
            mutate(doc, random, values);
        }
        const json answers = answers_for(random, values);
        SCOPED_TRACE(testing::Message() << "case " << n);
        // Taken from the mutated document, since this decides whether the case must keep the
        // secret out of its output. When it is false the searches below pass without looking.
        const bool must_hide = hidden(doc);
        const auto o = Overlay::from_value(doc, &answers);
        if (!o) {
            const std::string message = o.error().message();
            EXPECT_TRUE(one_refusal(message)) << message;
            EXPECT_TRUE(!must_hide || message.find(fuzz_secret) == std::string::npos) << message;
            // A refusal ends the case: there is no overlay to build advice on, and the message has
            // been checked for form and for the secret.
            continue;
        }
        ++kept;
        // An ordinary workload, one of zeros, and one at the far end: 2^64 - 1 and values of
        // 1e300, whose products overflow a double.
        for (const demand::Workload& w :
             {demand::Workload{4, 40, 60, 3}, demand::Workload{0, 0, 0, 0},
              demand::Workload{18446744073709551615ULL, 1e300, 1e300, 1e300}}) {
            const Inputs inputs = inputs_of(w);
            // Gathers what the calls below produce, error texts included, so that one search for
            // the secret covers them all.
            std::string seen;
            // An error from describe is an accepted outcome here; what matters is that the call
            // returns.
            if (auto d = o->describe(inputs)) {
                seen += text_of_json(*d);
            }
            // Success can still carry no answers, hence the second test and the double
            // dereference.
            if (auto r = o->recorded_answers(inputs); r && *r) {
                seen += text_of_json(**r);
            }
            for (auto shape : plan::all_shapes) {
                for (const auto* book : {&aws, &azure}) {
                    auto lines = plan::overlay_lines(*o, shape, book->provider, w, *book);
                    if (!lines) {
                        seen += lines.error().message();
                        // No price lines for this shape and book is acceptable, but the reason
                        // joins the searched text.
                        continue;
                    }
                    for (auto& l : *lines) {
                        seen += text_of_json(l.to_json());
                    }
                    // Called to show that adding up extreme prices returns; the sum itself is not
                    // checked.
                    std::ignore = plan::total_cents(*lines);
                }
                // Built anew for each shape, so nothing that adjust does to it reaches the next
                // one.
                demand::Demand d = demand::demand(w);
                o->adjust(d, shape == plan::Shape::c ? Machines::estate : Machines::one_vm);
            }
            EXPECT_TRUE(!must_hide || seen.find(fuzz_secret) == std::string::npos);
        }
        // The full advice reads the raw document and answers again, and is run only for kept cases
        // whose number divides by eight, at most 250 of the 2000.
        if (n % 8 == 0) {
            auto with = needs;
            with.overlay = doc;
            with.overlay_answers = answers;
            if (auto advice = plan::advise(with, aws)) {
                EXPECT_TRUE(!must_hide
                            || text_of_json(*advice).find(fuzz_secret) == std::string::npos);
                std::ignore = plan::render(*advice);
            }
        }
    }
    // The mutations reach past the reader often enough to test what lies behind it.
    EXPECT_GT(kept, 250u);
}

} // namespace
} // namespace dizazuzaviru::overlay::fuzz_test
