#include "aws/aws_redact.hpp"
#include "base/text.hpp"

#include <gtest/gtest.h>

namespace dizazuzaviru::aws_redact::aws_redact_test {
namespace {

TEST(Redactor, HidesASecretInEveryFormAPeerMaySendItBackIn) {
    Redactor secrets;
    secrets.add("IQoJb3+ri/gin=tok\"en");
    struct Case {
        std::string text;
        std::string shown;
    };
    const Case cases[] = {
        {"token IQoJb3+ri/gin=tok\"en here", "token (hidden) here"},
        {"WebIdentityToken=IQoJb3%2Bri%2Fgin%3Dtok%22en&x=1", "WebIdentityToken=(hidden)&x=1"},
        {"t=IQoJb3%2bri%2fgin%3dtok%22en", "t=(hidden)"},
        {"path /IQoJb3%2Bri/gin%3Dtok%22en/", "path /(hidden)/"},
        {R"x({"Code":"IQoJb3+ri\/gin=tok\"en"})x", R"x({"Code":"(hidden)"})x"},
        {R"x(code "IQoJb3+ri/gin=tok\"en")x", R"x(code "(hidden)")x"},
        // A reply cut inside the secret: its start is hidden too.
        {"the body ends IQoJb3+ri/g", "the body ends (hidden)"},
        // Ordinary text that merely shares a short start stays.
        {"IQoJ is not it", "IQoJ is not it"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(secrets.apply(c.text), c.shown);
    }
}

TEST(Redactor, TakesACredentialsSecretsAndIgnoresValuesTooShortToBeOne) {
    Redactor secrets;
    EXPECT_TRUE(secrets.empty());
    secrets.add("abc");
    EXPECT_TRUE(secrets.empty());
    secrets.add(aws_credentials::Credentials{"AKIAID", "secret-key-1", "session-token-1",
                                             std::nullopt, "test"});
    EXPECT_EQ(secrets.apply("AKIAID secret-key-1 session-token-1"), "AKIAID (hidden) (hidden)");
    Redactor more;
    more.add(secrets);
    more.add("another-secret");
    EXPECT_EQ(more.apply("secret-key-1 another-secret"), "(hidden) (hidden)");
}

TEST(Redactor, HidesALongTokenAlsoWhereAMessageQuotedOrCutIt) {
    std::string token;
    for (int i = 0; i < 120; ++i) {
        token += "FwoGZXIvYXdzE";
    }
    Redactor secrets;
    secrets.add(token);
    for (const auto& text :
         {"code " + text::quoted(token) + " given", "seen " + text::cut(token) + " and more",
          "raw " + token + " and " + text::quoted(token)}) {
        SCOPED_TRACE(text);
        const auto shown = secrets.apply(text);
        EXPECT_EQ(shown.find("FwoGZXIvYXdzE"), std::string::npos) << shown;
    }
}

} // namespace
} // namespace dizazuzaviru::aws_redact::aws_redact_test
