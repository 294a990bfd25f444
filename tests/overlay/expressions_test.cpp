// Infer expressions, numbers, references and after lists as the overlay reader reads them.
#include "overlay/answers.hpp"
#include "overlay/expressions.hpp"

#include <cmath>
#include <gtest/gtest.h>

namespace dizazuzaviru::overlay::expressions_test {
namespace {

using nlohmann::json;

// The cases below show what each position means: tenants is 12, query_rate 40, data_gb 60 and
// growth_gb_per_month 3.
const Inputs twelve{12, 40, 60, 3};

TEST(Eval, TermsAndProducts) {
    struct Case {
        std::string expression;
        double value;
    };
    // Either factor may be the input or the number. Blanks around a term are dropped, and a
    // no-break space or a tab separates as well as a plain blank. Signs and a bare leading or
    // trailing point are read, so "-.5 * +2." is -0.5 times 2, or -1. A number too small for a
    // double, such as 1e-400, becomes 0 and is accepted, unlike one too large.
    const std::vector<Case> cases = {
        {"tenants * 5", 60}, {"5 * tenants", 60},        {"2.5", 2.5},
        {"1e3", 1000},       {" data_gb ", 60},          {"query_rate\u00a0*\t2", 80},
        {"-.5 * +2.", -1},   {"growth_gb_per_month", 3}, {"1e-400", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expression);
        const auto v = eval(c.expression, twelve);
        // Ends the test before *v is read, because dereferencing a result that holds an error is
        // undefined.
        ASSERT_TRUE(v.has_value()) << v.error().message();
        EXPECT_EQ(*v, c.value);
    }
}

TEST(Eval, RefusesWhatIsNotATermOrAFiniteProduct) {
    struct Case {
        std::string expression;
        std::string message;
    };
    // Shape is judged on blank-separated words. "tenants*5" is one word, so it passes as a term
    // and fails as an unknown one, while "tenants 5" and the empty text fail on shape. Names are
    // case-sensitive, and a question key such as documents_gb is not an input. Finiteness is
    // checked on each term and again on the product: 12 times 1e308 has two finite factors but
    // passes the largest double, about 1.8e308.
    const std::vector<Case> cases = {
        {"tenants*5", "infer \"tenants*5\": \"tenants*5\" is neither a number nor a known input"},
        {"tenants * 5 * 2", "infer \"tenants * 5 * 2\" is not `<term>` or `<term> * <term>`"},
        {"", "infer \"\" is not `<term>` or `<term> * <term>`"},
        {"tenants 5", "infer \"tenants 5\" is not `<term>` or `<term> * <term>`"},
        // There is no division, so nothing can divide by zero: the shape is refused.
        {"tenants / 0", "infer \"tenants / 0\" is not `<term>` or `<term> * <term>`"},
        {"0x10", "infer \"0x10\": \"0x10\" is neither a number nor a known input"},
        {"1,000", "infer \"1,000\": \"1,000\" is neither a number nor a known input"},
        {"documents_gb", "infer \"documents_gb\": \"documents_gb\" is neither a number nor a known "
                         "input"},
        {"Tenants", "infer \"Tenants\": \"Tenants\" is neither a number nor a known input"},
        {".", "infer \".\": \".\" is neither a number nor a known input"},
        {"1e", "infer \"1e\": \"1e\" is neither a number nor a known input"},
        {"inf", "infer \"inf\": \"inf\" is not a finite number"},
        {"tenants * NaN", "infer \"tenants * NaN\": \"NaN\" is not a finite number"},
        {"1e400", "infer \"1e400\": \"1e400\" is not a finite number"},
        {"tenants * 1e308", "infer \"tenants * 1e308\": the product is beyond the range of a "
                            "number"},
        {"-1e300 * 1e300", "infer \"-1e300 * 1e300\": the product is beyond the range of a number"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expression);
        const auto v = eval(c.expression, twelve);
        // The streamed *v is evaluated only when the assertion fails, which is just when a value
        // is there.
        ASSERT_FALSE(v.has_value()) << *v;
        EXPECT_EQ(v.error().message(), "overlay/v1 is not valid: " + c.message);
    }
}

// The second argument of number is a label that opens the refusal, so one function serves
// quantities and demands. Non-numbers and non-finite numbers get different messages.
TEST(Number, ReadsTrimmedDecimalsAndRefusesTheRest) {
    EXPECT_EQ(number(" 2.5\n", "resource r quantity").value(), 2.5);
    EXPECT_EQ(number("+1E2", "x").value(), 100);
    EXPECT_EQ(number("abc", "resource r quantity").error().message(),
              "overlay/v1 is not valid: resource r quantity \"abc\" is not a number");
    EXPECT_EQ(number("-Infinity", "r demand.vcpu").error().message(),
              "overlay/v1 is not valid: r demand.vcpu \"-Infinity\" is not a finite number");
    EXPECT_FALSE(number("1 000", "x").has_value());
    // decimal is the looser reader: it returns NaN and infinity, in any of these letter cases,
    // where number refuses them. NaN is not equal to itself, hence isnan and not a comparison.
    EXPECT_TRUE(std::isnan(decimal("nAn").value()));
    EXPECT_TRUE(std::isinf(decimal("+INF").value()));
    // Words that merely begin like infinity, a lone sign and a second point are not numbers.
    EXPECT_FALSE(decimal("infinite").has_value());
    EXPECT_FALSE(decimal("+").has_value());
    EXPECT_FALSE(decimal("1.2.3").has_value());
}

TEST(TrimNum, WritesNumbersWithoutExponents) {
    EXPECT_EQ(trim_num(3.0), "3");
    EXPECT_EQ(trim_num(0.5), "0.5");
    // 1e21 is exactly representable as a double, so the 22 digits expected here carry no rounding
    // noise.
    EXPECT_EQ(trim_num(1e21), "1000000000000000000000");
    EXPECT_EQ(trim_num(0.0000001), "0.0000001");
    // Non-finite values still get a text: a lower-case "-inf", but "NaN" in mixed case.
    EXPECT_EQ(trim_num(-INFINITY), "-inf");
    EXPECT_EQ(trim_num(NAN), "NaN");
}

TEST(Refs, FindsNamesInOrderAndStopsAtAnUnclosedOne) {
    // Names are returned as often as they occur; removing duplicates is left to the caller, as
    // resolve_refs does for its secrets.
    EXPECT_EQ(refs("${a} ${b} and ${a}"), (std::vector<std::string>{"a", "b", "a"}));
    // An opening without its brace ends the search, and the names found before it are kept.
    EXPECT_EQ(refs("${a} ${b"), (std::vector<std::string>{"a"}));
    // An empty name is still reported, so a caller can refuse it.
    EXPECT_EQ(refs("${}x"), (std::vector<std::string>{""}));
    // A reference needs "${" with nothing between the two characters, so shell variables and loose
    // braces pass by.
    EXPECT_EQ(refs("$HOME {x} $ {y}"), std::vector<std::string>{});
}

TEST(ResolveRefs, NumbersAndStringsAreFilledAndSecretsOnlyNamed) {
    // The first answer sets no kind and is treated as a number, the default of a fresh Answer. The
    // second is a string whose text is still empty.
    std::vector<Answer> answers(3);
    answers[0].key = "n";
    answers[0].number_value = 2.0;
    answers[1].key = "s";
    answers[1].kind = QuestionKind::string;
    answers[2].key = "t";
    answers[2].kind = QuestionKind::secret;

    // From left to right: n gives "2", s gives its empty text, n gives "2" again, and x, which no
    // answer has, stays as written.
    EXPECT_EQ(resolve_refs("${n}/${s}/${n}/${x}", answers), (Resolved{"2//2/${x}", {}}));
    // A secret's reference stays in the text at both places, and its key is listed once.
    EXPECT_EQ(resolve_refs("${t}:${t}", answers), (Resolved{"${t}:${t}", {"t"}}));
    // A value holding a reference is not looked into again.
    answers[1].text_value = "${n}";
    EXPECT_EQ(resolve_refs("${s}", answers).text, "${n}");

    // The list form resolves each text separately but gathers the secrets of all of them into one
    // list without duplicates.
    const auto list = resolve_refs(std::vector<std::string>{"${t}", "${n}", "${t}"}, answers);
    EXPECT_EQ(list.texts, (std::vector<std::string>{"${t}", "2", "${t}"}));
    EXPECT_EQ(list.secrets, std::vector<std::string>{"t"});
}

TEST(ParseAfter, NamesIngressRowsOfTheDocumentOnce) {
    // Only cert and zone are ingress rows. The zone's kind stands under azure and not aws, so a
    // match under either cloud has to count.
    const json rows = json::parse(R"j([
        {"id": "step", "provider_type": {"aws": "run-after-install"}},
        {"id": "bucket", "provider_type": {"aws": "s3-bucket"}},
        {"id": "cert", "provider_type": {"aws": "tls-certificate"}},
        {"id": "zone", "provider_type": {"azure": "dns-record"}}])j");
    // Every case is read as the after list of the row "step", which is itself in the document, so
    // that a step naming itself can be tested.
    const auto after = [&](const json& value) {
        return parse_after("step", json{{"after", value}}, rows);
    };
    // An explicit null means the same as no list.
    EXPECT_EQ(after(nullptr).value(), std::vector<std::string>{});
    EXPECT_EQ(after(json::array({" zone ", "cert"})).value(),
              (std::vector<std::string>{"zone", "cert"}));

    struct Case {
        json value;
        std::string message;
    };
    // Entries are trimmed before they are compared, which is why " cert" repeats "cert". The
    // 129-byte id names no row either, yet the length is what gets reported, so that check comes
    // before the lookup. In the same way "step" is refused for naming itself and not for being no
    // ingress row.
    const std::vector<Case> cases = {
        {"cert", "resource step: after must be an array of ingress resource ids of this overlay "
                 "(for example [\"erp-cert\"])"},
        {json::array({"  "}), "resource step: after[0] must be the id of an ingress resource of "
                              "this overlay (a dns-record, tls-certificate, tunnel resource)"},
        {json::array({"cert", 7}), "resource step: after[1] must be the id of an ingress resource "
                                   "of this overlay (a dns-record, tls-certificate, tunnel "
                                   "resource)"},
        {json::array({"step"}), "resource step: after names the step itself; a step waits on an "
                                "ingress resource, never on itself"},
        {json::array({"nothing"}), "resource step: after names \"nothing\", which no resource of "
                                   "this overlay carries"},
        {json::array({"bucket"}),
         "resource step: after names \"bucket\", which is not an ingress resource of this overlay "
         "(its provider_type is not one of dns-record, tls-certificate, tunnel); a step waits only "
         "on an ingress resource \u2014 on box-ready, the instance and the overlay's data steps it "
         "waits already"},
        {json::array({"cert", " cert"}), "resource step: after names \"cert\" twice"},
        {json::array({std::string(129, 'c')}),
         "resource step: after[0] is 129 bytes; an after entry is the id of an ingress resource of "
         "this overlay, at most 128 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.dump());
        const auto r = after(c.value);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message(), "overlay/v1 is not valid: " + c.message);
    }
}

} // namespace
} // namespace dizazuzaviru::overlay::expressions_test
