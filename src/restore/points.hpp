#pragma once

#include "base/error.hpp"
#include "resources/restore.hpp"
#include "store/plan_file.hpp"
#include "store/state.hpp"

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The pieces that recording a restore point and restoring one share: the point id's digits, the
// lookup of what the state says was made, the bucket of a plan, the bucket as it stood at a past
// moment, and the refusal of the timestamp form. None of them calls a provider or writes a file.
namespace dizazuzaviru::apply::restore {

// The bucket step of a plan as backup and restore read it.
struct BucketBlock {
    std::string name;
    std::string prefix;
    std::uint64_t noncurrent_days = 7;
    bool versioning = false;
};

// A refusal of backup or restore: `subject` is not valid, for the one reason given.
error::Error refusal(std::string_view subject, std::string reason);

// The first six hex digits of the value's SHA-256 (compact JSON, keys sorted).
std::string short6(const nlohmann::json& value);

// The provider id of the first record of `step_id` whose status is created; none when no such
// record comes first or it holds no provider id.
std::optional<std::string> created_id(const state::State& state, std::string_view step_id);

// The parameters of the plan's first resource of kind bucket (missing ones take the empty text,
// 7 days and no versioning); a plan without one is refused by name, as an invalid plan.
std::expected<BucketBlock, error::Error> bucket_of(const plan_file::Plan& plan);

// The bucket as it stood at `moment`: per key, the newest listed version at or before it, in
// key order, leaving out a key whose newest version then was a delete marker. A moment that
// does not read takes every version.
std::vector<resources::CopyObject> view_at(const std::vector<nlohmann::json>& versions,
                                           std::string_view moment);

// The release the box runs as its state knows it. The state's zizizoz_version moves only when an
// upgrade completes: while its last upgrade is unfinished the box runs that upgrade's
// artifact_on_vm, and where that upgrade may have swapped the release without its result read
// back (its swap begun and no exit of it recorded) the release is unknown.
struct BoxRelease {
    // The release; none when the state names none, or when `known` is false.
    std::optional<std::string> version;
    // False when an unfinished upgrade leaves the release the box runs unknown.
    bool known = true;
    // The unfinished last upgrade record, when there is one (it points into the state).
    const state::UpgradeRecord* unfinished = nullptr;
};
BoxRelease box_release(const state::State& state);

// The refusal of `restore --at`: a restore goes to a named point only.
error::Error refuse_at(std::string_view at, std::string_view zizizoz_version);

} // namespace dizazuzaviru::apply::restore
