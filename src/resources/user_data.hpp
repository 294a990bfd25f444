#pragma once

#include "resources/secrets.hpp"
#include "resources/steps.hpp"

#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dizazuzaviru::apply::resources {

// The engine's own block for a machine step's parameters, chosen by its "user_data" name and
// filled from its "user_data_vars": the box's for "zizizoz-vm-a" and "zizizoz-vm-b" on both
// clouds (on Azure the vars' "account" is cut to what follows its last "/", the storage
// account's name), the estate roles' for their four names on AWS only; none for any other
// name or none.
std::optional<std::string> engine_user_data(const nlohmann::json& params, bool azure);

// A machine's whole user data as a provider's create sends it, in the one order: the engine's
// block, the secrets block, the overlay's block (the step's "user_data_append"). A box step
// whose vars still carry a non-empty "pg_password" (a plan stored before passwords left plans)
// hands it to this machine as the secret pg_password when the run brings none. None when the
// machine gets no user data at all. Refused, before anything is created, when the secrets
// cannot be kept apart (check_secrets) or the text does not fit (check_user_data_size, who
// "RunInstances" on AWS, "VirtualMachines.PUT" on Azure).
std::expected<std::optional<std::string>, std::string>
machine_user_data(const nlohmann::json& params, const Secrets& secrets, bool azure);

// Whether a machine step's whole user data, as `machine_user_data` would make it with the run's
// secrets, fits its cloud's limit (16384 bytes on AWS, 65536 on Azure); the refusal otherwise,
// naming the step, the size, how far past the limit it is and each part's share (the engine's
// own block, the secrets block, the overlay's user_data_append block), and saying that nothing
// was created. The params' references should be resolved as far as the run knows them. Secrets
// that cannot be kept apart are left to the create, which refuses them by name.
std::optional<std::string> user_data_too_large(std::string_view step_id,
                                               const nlohmann::json& params, const Secrets& secrets,
                                               bool azure);

// The run secrets the machines of a plan read from their user data: the text of every
// "password_secret" among the steps' "user_data_vars", in step order, each once. The engine
// refuses a plan whose secret was not handed in before any call.
std::vector<std::string> machine_secret_names(const std::vector<Step>& steps);

// The run secrets the plan's machines read when the operator gives them, and go without
// otherwise: "pg_password" when a step is a box (its user data "zizizoz-vm-a" or
// "zizizoz-vm-b"), which then takes that password instead of making one on first boot.
std::vector<std::string> optional_machine_secret_names(const std::vector<Step>& steps);

} // namespace dizazuzaviru::apply::resources
