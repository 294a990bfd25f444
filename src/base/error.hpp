#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace dizazuzaviru::error {

// The one error of the program. It is only ever shown: every case owns copies of its texts,
// and its message is made when it is asked for. Wrapped failures travel as rendered text.
class Error {
public:
    // The document carries no text "schema" tag, or one without a slash.
    struct MissingSchema {
        std::string expected;
    };
    // The tag's kind (before its last "/") is not the one asked for.
    struct WrongKind {
        std::string expected;
        std::string found;
    };
    // The kind matches and the version number is not 1.
    struct WrongVersion {
        std::string kind;
        std::string version;
        std::string expected;
    };
    // A document or value refused with one or more reasons, joined with "; ".
    struct Invalid {
        std::string subject;
        std::vector<std::string> reasons;
    };
    // A ZizizOZ release that the built-in table lacks.
    struct VersionNotInMatrix {
        std::string requested;
        std::string supported;
    };
    struct NotNewer {
        std::string requested;
        std::string current;
        std::string install_id;
    };
    struct NotUpgradable {
        std::string install_id;
        std::string reason;
    };
    // A needs field that is never guessed.
    enum class Field { cloud, region };
    struct NeverGuessed {
        Field field = Field::cloud;
    };
    // A shape with no engine yet; the job is a fixed text of the program.
    struct NotYetInstallable {
        std::string shape;
        std::string_view job;
    };
    struct NoEngineResource {
        // The shape whose engine was asked: "a", "b" or "c".
        std::string shape;
        std::string resource;
        std::string reason;
    };
    struct AlreadyApplied {
        std::string install_id;
    };
    struct TornDown {
        std::string install_id;
        std::string last_deleted_at;
    };
    struct OverlayChanged {
        std::string install_id;
        std::string applied_version;
        std::string plan_version;
    };
    struct PlanChanged {
        std::string install_id;
        std::string state_sha256;
        std::string plan_sha256;
    };
    struct NoProvider {
        std::string reason;
    };
    // A quota refusal: only the refusal lines are shown.
    struct Refused {
        std::vector<std::string> quota_lines;
        std::vector<std::string> refusal_lines;
    };
    // An endpoint refusal: only the reason is shown.
    struct Detail {
        std::string endpoint_line;
        std::string reason;
    };
    struct CloudMismatch {
        std::string document_cloud;
        std::string provider_cloud;
    };
    // A failed provider call: the operation and the provider's rendered message.
    struct Context {
        std::string context;
        std::string message;
    };
    struct Interrupted {
        std::string step_id;
        std::string install_id;
        // The plan reads a secret: its resume is refused without the answers file.
        bool answers = false;
        // The options the resume repeats so that it is given this run's provider (a tape).
        std::string provider_options = {};
    };
    struct Foreign {
        std::string install_id;
        std::vector<std::string> resources;
    };
    struct DataBearing {
        std::string install_id;
        std::vector<std::string> resources;
    };
    struct NoStateFile {
        std::string install_id;
        std::string path;
    };
    struct OutsideScope {
        std::string resource;
        std::string outside;
        std::string group_id;
    };
    // A file's path as shown and what went wrong with it.
    struct Context2 {
        std::string path;
        std::string message;
    };

    using Value =
        std::variant<MissingSchema, WrongKind, WrongVersion, Invalid, VersionNotInMatrix, NotNewer,
                     NotUpgradable, NeverGuessed, NotYetInstallable, NoEngineResource,
                     AlreadyApplied, TornDown, OverlayChanged, PlanChanged, NoProvider, Refused,
                     Detail, CloudMismatch, Context, Interrupted, Foreign, DataBearing, NoStateFile,
                     OutsideScope, Context2>;

    template <typename Case>
    requires std::is_constructible_v<Value, Case&&> Error(Case&& value)
        : value_(std::forward<Case>(value)) {}

    // The case with its data, for tests and for the few callers that add context.
    const Value& value() const { return value_; }

    // The message as the operator reads it: no prefix, no final line feed.
    std::string message() const;

private:
    Value value_;
};

} // namespace dizazuzaviru::error
