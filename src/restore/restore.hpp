#pragma once

#include "apply/engine.hpp"
#include "base/error.hpp"

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

// A restore: one named restore point of a shape (b) installation on AWS brought up as a NEW
// installation. The source is only read; of its files only its apply.log gains a line.
namespace dizazuzaviru::apply::restore {

struct RestoreRequest {
    // The source install id.
    std::string source;
    // The restore point's id.
    std::string point;
    // The new installation's name.
    std::string name;
    // The release to install; none or empty: the newest of the table.
    std::optional<std::string> zizizoz_version = {};
    std::optional<std::string> token_seed = {};
};

// The new installation's plan/v1 and the restore-plan/v1 document that describes it.
struct RestorePlan {
    nlohmann::json plan;
    nlohmann::json document;
};

// Checks the point against the store and the cloud (the source's plan and state, the point, its
// window, its release, the new name, the snapshot, the recorded versions, the objects at the
// point; every refusal names what stops it and creates nothing), then plans the new
// installation around the objects and the snapshot. The objects are exactly the versions the
// point recorded of the box's folder, and of the rest of the prefix the newest version at or
// before the point. A restore of the same point begun earlier under the new name and stopped
// part-way (whether or not it made anything yet) is refused, naming `apply --resume`. The source's
// S3 gateway endpoint is shared in its owner's name. With `settle` the new installation is checked
// under its lock and a torn-down state of it set aside, as `plan` does; without it nothing is
// written. No plan file is written either way: the apply that takes the plan writes it.
std::expected<RestorePlan, error::Error> restore_plan(Engine& engine, const RestoreRequest& request,
                                                      bool settle);

// Plans the restore and, unless `dry_run`, applies the new plan through the engine; returns the
// restore-plan/v1 document with "dry_run", "line" and, after an apply, "apply" and
// "restore_seconds". A dry run writes nothing of the new installation and leaves a plan that
// stood under its id as it was. An apply that stopped part-way is no error: its apply-result
// says resumable, and `apply --resume` continues it.
std::expected<nlohmann::json, error::Error> restore(Engine& engine, const RestoreRequest& request,
                                                    bool dry_run, const ApplyOptions& options);

} // namespace dizazuzaviru::apply::restore
