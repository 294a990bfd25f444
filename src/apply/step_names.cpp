/*
 * Merges what a plan and the state records say into one collection keyed by resource kind, working
 * only on its arguments and calling no provider.
 */
#include "apply/step_names.hpp"

#include "resources/json_read.hpp"

namespace dizazuzaviru::apply {

provider::StepNames step_names_of(const plan_file::Plan* plan,
                                  const std::vector<state::Record>& records) {
    provider::StepNames out;
    if (plan != nullptr) {
        for (const auto& resource : plan->resources) {
            const auto& name = resources::json_read::at(resource.parameters, "name");
            // The type test must come first: get_ref throws on a value that is not a string.
            if (name.is_string() && !name.get_ref<const std::string&>().empty()) {
                out[resource.kind].insert(name.get<std::string>());
            }
        }
    }
    for (const auto& record : records) {
        // A record whose kind is missing or unknown has no key to go under, so its ids are skipped
        // without an error.
        const auto kind = record.kind ? resources::parse_kind(*record.kind) : std::nullopt;
        if (!kind) {
            continue;
        }
        // Status is not consulted, so a record marked deleted still adds the id it holds.
        if (record.provider_id && !record.provider_id->empty()) {
            out[*kind].insert(*record.provider_id);
        }
        for (const auto& id : record.leftover_ids) {
            out[*kind].insert(id);
        }
    }
    return out;
}

} // namespace dizazuzaviru::apply
