// Why a new machine did not come up: the diagnostics of the plan's machine after a failed
// readiness step.
#include "apply/engine.hpp"
#include "provider/diagnostics.hpp"

#include <fmt/format.h>

namespace dizazuzaviru::apply {

using nlohmann::json;
using resources::Kind;

// Finds the machine, then the command channel, then asks the provider for diagnostics. Every way
// out passes on `reason`, so a failed read does not hide the readiness failure; only a successful
// read adds the JSON.
ReadinessFailure Engine::box_ready_diagnostics(const std::vector<resources::Step>& steps,
                                               const resources::Known& known,
                                               std::string_view reason) {
    const resources::Step* machine = nullptr;
    for (const auto& step : steps) {
        if (step.kind == Kind::instance || step.kind == Kind::virtual_machine) {
            machine = &step;
            break;
        }
    }
    // Without a machine this is end(), so the null pointer is not dereferenced; a machine with no
    // known id ends up there too.
    const auto id = machine != nullptr ? known.find(machine->id) : known.end();
    if (machine == nullptr || id == known.end()) {
        return {fmt::format("{}; diagnostics not read: this plan has no instance step with a "
                            "provider id to read",
                            reason),
                std::nullopt};
    }
    std::optional<std::string> channel;
    if (provider_.cloud() == provider::Cloud::azure) {
        channel = "run-command";
    } else {
        for (const auto& step : steps) {
            if (step.kind != Kind::iam_role) {
                continue;
            }
            // value() throws on JSON that is not an object, hence the test before it; a missing
            // key gives null, which is not "ssm".
            if (step.params.is_object() && step.params.value("command_channel", json()) == "ssm") {
                channel = "ssm";
            }
            // The first iam_role step decides, even when it leaves the channel empty.
            break;
        }
    }
    auto read = provider_.boot_diagnostics(id->second, channel);
    if (!read) {
        return {provider::box_ready_refusal(reason, id->second, read.error().text()), std::nullopt};
    }
    // Set before the JSON and the refusal are built, since both take it from `read`.
    if (!channel) {
        read->channel = "none: the plan carries no step";
    }
    json diagnostics = provider::to_json(*read);
    diagnostics["instance"] = id->second;
    return {provider::box_ready_refusal(reason, id->second, *read), std::move(diagnostics)};
}

} // namespace dizazuzaviru::apply
