#pragma once

#include "base/error.hpp"
#include "sizing/demand.hpp"

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dizazuzaviru::overlay {

// The tag of the overlay document, and the kind its refusals name.
inline constexpr std::string_view tag = "overlay/v1";

// The longest one-line text (string answers and defaults, arguments, idempotency keys).
inline constexpr std::size_t line_limit = 1024;
// The longest post-install script, user_data_append and secret answer.
inline constexpr std::size_t script_limit = 16384;
// The longest entry of a post-install step's after list.
inline constexpr std::size_t after_limit = 128;
// The longest time-out a post-install step may ask for, and the one it gets by default.
inline constexpr std::uint64_t timeout_limit = 3600;
inline constexpr std::uint64_t default_timeout = 600;
// The provider_type value of a post-install step.
inline constexpr std::string_view post_install_kind = "run-after-install";

// Every refusal of the overlay reader: overlay/v1 is not valid, with the one message.
error::Error invalid(std::string message);

// number, string, secret, in this order.
enum class QuestionKind { number, string, secret };
// "number", "string", "secret".
std::string_view to_text(QuestionKind kind);

struct Question {
    std::string key;
    std::string text;
    std::string unit;
    // A number question's expression, a string question's default answer, "" for a secret.
    std::string infer;
    std::string basis;
    QuestionKind kind = QuestionKind::number;

    bool operator==(const Question&) const = default;
};

enum class Per { tenant, install };
// "tenant", "install".
std::string_view to_text(Per per);

// The vCPU and RAM a row adds to the instance it runs on; always finite.
struct Share {
    double vcpu = 0;
    double ram_gib = 0;

    bool operator==(const Share&) const = default;
};

// A price the overlay states for a row.
struct Price {
    // At most 2^63 - 1.
    std::uint64_t monthly_cents = 0;
    // Surrounding white space removed; never blank.
    std::string basis;

    bool operator==(const Price&) const = default;
};

// The post-install block of a run-after-install row, every text as written.
struct PostInstall {
    // 1 to 16384 bytes, no NUL, not blank.
    std::string script;
    // One-line texts; ${key} references to any question.
    std::vector<std::string> args;
    // A one-line text; its references name number and string questions only.
    std::string idempotency_key;
    // 1 to 3600.
    std::uint64_t timeout_seconds = default_timeout;
    // Lower runs first; unique within the overlay.
    std::int64_t order = 0;
    // Ids of ingress rows of the same overlay, trimmed, each once, in document order.
    std::vector<std::string> after;

    bool operator==(const PostInstall&) const = default;
};

struct Resource {
    std::string id;
    Per per = Per::install;
    // A cloud name mapped to the kind the row makes there; an empty object when not an object.
    nlohmann::json provider_type = nlohmann::json::object();
    std::optional<Share> demand;
    std::optional<std::string> quantity;
    std::optional<std::string> unit;
    std::optional<std::string> note;
    std::optional<Price> price;
    std::optional<PostInstall> post_install;
    // For an ingress row: its ingress fields that are present and not null, copied as written.
    std::optional<nlohmann::json> ingress;

    bool operator==(const Resource&) const = default;
};

// What an infer expression may name: four figures of the resolved needs.
struct Inputs {
    double tenants = 0;
    double query_rate = 0;
    double data_gb = 0;
    double growth_gb_per_month = 0;

    bool operator==(const Inputs&) const = default;
};

// The inputs of a workload.
Inputs inputs_of(const demand::Workload& workload);

// One answer per question (answers.hpp).
struct Answer;

// Which machines an overlay's instance shares enlarge: the one VM of shapes a and b, or the
// estate's tenant and control-plane instances of shape c.
enum class Machines { one_vm, estate };

// A checked overlay/v1 add-on. Only `from_value` makes one, so every overlay a caller holds
// has passed every check; it owns copies of everything it keeps.
class Overlay {
public:
    // Reads and checks the document (the schema first, then the overlay's own rules, in a fixed
    // order) with the operator's answers (the needs' overlay_answers; none, or anything but an
    // object, means no answers). The first failing check refuses the whole document with one
    // message; nothing partial is returned.
    static std::expected<Overlay, error::Error> from_value(const nlohmann::json& document,
                                                           const nlohmann::json* answers);

    const std::string& name() const { return name_; }
    const std::optional<std::string>& version() const { return version_; }
    const std::vector<Question>& questions() const { return questions_; }
    const std::vector<Resource>& resources() const { return resources_; }
    // Null when the document has none.
    const nlohmann::json& permissions() const { return permissions_; }
    // Absent when the document's is absent, null or blank; else exactly as written.
    const std::optional<std::string>& user_data_append() const { return user_data_append_; }
    // The answers as handed in: an object, empty when there were none.
    const nlohmann::json& overlay_answers() const { return overlay_answers_; }

    // The answers as alternatives/v1 records them under needs_resolved: one member per
    // question, a secret only as {"secret": true}; none when the overlay asks nothing. Fails
    // when an answer or an infer expression is refused.
    std::expected<std::optional<nlohmann::json>, error::Error>
    recorded_answers(const Inputs& inputs) const;

    // The description alternatives/v1 carries under "overlay", the only form in which planning
    // sees the overlay. No secret value is in it. Fails only as the answers do.
    std::expected<nlohmann::json, error::Error> describe(const Inputs& inputs) const;

    // Enlarges the machines of the demand by the rows' instance shares. A vCPU figure is
    // rounded up and kept within 64 bits; an overlay without shares changes nothing.
    void adjust(demand::Demand& demand, Machines machines) const;

    // The row's ingress fields with the keys of string questions replaced by their answers
    // (whole values only; the token stays the secret question's key); none for a row without
    // ingress fields.
    static std::optional<nlohmann::json> ingress_resolved(const Resource& resource,
                                                          const std::vector<Answer>& answers);

private:
    Overlay() = default;

    std::string name_;
    std::optional<std::string> version_;
    std::vector<Question> questions_;
    std::vector<Resource> resources_;
    nlohmann::json permissions_;
    std::optional<std::string> user_data_append_;
    nlohmann::json overlay_answers_ = nlohmann::json::object();
};

} // namespace dizazuzaviru::overlay
