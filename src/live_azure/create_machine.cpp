// The machine side of create: the managed data disk, the virtual machine with its custom data
// and its fresh administrator password, the readiness wait on the machine's public address, and
// the instance view that the wait and the boot diagnostics read.

#include "base/base64.hpp"
#include "base/text.hpp"
#include "live_azure/live_azure.hpp"
#include "provider/diagnostics.hpp"
#include "provider/params.hpp"
#include "provider/readiness.hpp"
#include "resources/json_read.hpp"
#include "resources/user_data.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace dizazuzaviru::apply::live_azure {
namespace {

using nlohmann::json;
using provider::count_param;
using provider::text_param;
using resources::Kind;

constexpr std::string_view no_console = "not read: boot diagnostics are not enabled on the "
                                        "engine's VM (no diagnosticsProfile); the serial console "
                                        "is unread";
constexpr std::string_view no_view = "not read: no instance view (VM gone)";

} // namespace

Result<std::string> LiveAzure::create_disk(const json& params, const json& tags) {
    const auto path = fmt::format("{}/providers/Microsoft.Compute/disks/{}", group_path(params),
                                  text_param(params, "name"));
    auto location = group_location(params);
    if (!location) {
        return std::unexpected(std::move(location.error()));
    }
    const json body = {{"location", *location},
                       {"tags", tags},
                       {"sku", {{"name", text_param(params, "sku")}}},
                       {"properties",
                        {{"creationData", {{"createOption", "Empty"}}},
                         {"diskSizeGB", count_param(params, "size_gb", 0)}}}};
    if (auto free = refuse_standing("Disks.PUT", Kind::data_disk, path, tags,
                                    "data disk " + text_param(params, "name"));
        !free) {
        return std::unexpected(std::move(free.error()));
    }
    if (auto made = put("Disks.PUT", Kind::data_disk, path, body); !made) {
        return std::unexpected(std::move(made.error()));
    }
    return path;
}

Result<std::string> LiveAzure::create_machine(const json& params, const json& tags) {
    constexpr std::string_view label = "VirtualMachines.PUT";
    const auto name = text_param(params, "name");
    const auto path =
        fmt::format("{}/providers/Microsoft.Compute/virtualMachines/{}", group_path(params), name);
    auto location = group_location(params);
    if (!location) {
        return std::unexpected(std::move(location.error()));
    }
    // The engine's box script, the secrets block and the overlay's block, in that order, and
    // refused here when it would not fit Azure's custom data.
    auto script = resources::machine_user_data(params, secrets_, true);
    if (!script) {
        return std::unexpected(call_err(std::string(label), Kind::virtual_machine, script.error()));
    }
    const auto password = admin_password();
    if (!password) {
        return std::unexpected(call_err(std::string(label), Kind::virtual_machine,
                                        "the system's secure random source gave no bytes for the "
                                        "administrator password; nothing was sent"));
    }
    auto size = text_param(params, "sku");
    if (size.starts_with("vm:")) {
        size.erase(0, 3);
    }
    json os_profile = {{"computerName", name},
                       {"adminUsername", "dizazuzaviru"},
                       {"adminPassword", *password},
                       {"linuxConfiguration", {{"disablePasswordAuthentication", false}}}};
    if (*script) {
        os_profile["customData"] = base64::encode(**script);
    }
    json body = {{"location", *location},
                 {"tags", tags},
                 {"properties",
                  {{"hardwareProfile", {{"vmSize", size}}},
                   {"storageProfile",
                    {{"imageReference", resources::json_read::at(params, "image")},
                     {"osDisk",
                      {{"createOption", "FromImage"},
                       {"diskSizeGB", count_param(params, "os_disk_gb", 64)},
                       {"managedDisk", {{"storageAccountType", "Premium_LRS"}}},
                       {"deleteOption", "Delete"}}},
                     {"dataDisks",
                      json::array({{{"lun", 0},
                                    {"createOption", "Attach"},
                                    {"managedDisk", {{"id", text_param(params, "data_disk_id")}}},
                                    {"deleteOption", "Detach"}}})}}},
                   {"osProfile", std::move(os_profile)},
                   {"networkProfile",
                    {{"networkInterfaces",
                      json::array({{{"id", text_param(params, "network_interface_id")},
                                    {"properties", {{"deleteOption", "Detach"}}}}})}}}}}};
    if (const auto identity = text_param(params, "identity_id"); !identity.empty()) {
        body["identity"] = {{"type", "UserAssigned"},
                            {"userAssignedIdentities", {{identity, json::object()}}}};
    }
    if (auto free =
            refuse_standing(label, Kind::virtual_machine, path, tags, "virtual machine " + name);
        !free) {
        return std::unexpected(std::move(free.error()));
    }
    auto made = put(label, Kind::virtual_machine, path, body, *password);
    if (made) {
        return path;
    }
    // A machine Azure made but could not finish is removed here; its disk, interface and
    // address are steps of their own, left to the engine's rollback.
    auto standing = get(Kind::virtual_machine, path);
    if (!standing) {
        return std::unexpected(std::move(standing.error()));
    }
    if (*standing) {
        // The create's own failure is what the operator needs to see; a failed clean-up leaves
        // the machine to the rollback, which finds it by its tags.
        std::ignore = delete_wait(Kind::virtual_machine, path);
    }
    return std::unexpected(std::move(made.error()));
}

Result<provider::BootDiagnostics> LiveAzure::instance_view(const std::string& machine_id) {
    auto view = get(Kind::virtual_machine, machine_id + "/instanceView");
    if (!view) {
        return std::unexpected(std::move(view.error()));
    }
    provider::BootDiagnostics out;
    out.console = std::string(no_console);
    if (!*view) {
        out.system_status = std::string(no_view);
        out.instance_status = std::string(no_view);
        return out;
    }
    std::vector<std::string> codes;
    if (const json& statuses = resources::json_read::at(**view, "statuses"); statuses.is_array()) {
        for (const auto& status : statuses) {
            if (const json& code = resources::json_read::at(status, "code"); code.is_string()) {
                codes.push_back(code.get<std::string>());
            }
        }
    }
    out.state = "unknown";
    for (const auto& code : codes) {
        if (code.starts_with("PowerState/")) {
            out.state = code.substr(std::string_view("PowerState/").size());
            break;
        }
    }
    out.system_status = "not read: no ProvisioningState code in the instance view";
    for (const auto& code : codes) {
        if (code.starts_with("ProvisioningState/")) {
            const auto word = code.substr(std::string_view("ProvisioningState/").size());
            // A failed provisioning may carry Azure's error code after the word
            // ("ProvisioningState/failed/InternalOperationError"): failed all the same, and the
            // code is what the operator looks up.
            if (word.starts_with("failed/")) {
                out.system_status =
                    fmt::format("{}: provisioning failed with {}", provider::impaired_status,
                                word.substr(std::string_view("failed/").size()));
            } else {
                out.system_status = word == "succeeded" ? "ok"
                                    : word == "failed"  ? std::string(provider::impaired_status)
                                                        : word;
            }
            break;
        }
    }
    out.instance_status = "initializing";
    if (const json& agent =
            resources::json_read::at(resources::json_read::at(**view, "vmAgent"), "statuses");
        agent.is_array()) {
        for (const auto& status : agent) {
            if (const json& shown = resources::json_read::at(status, "displayStatus");
                shown.is_string()) {
                const auto word = shown.get<std::string>();
                out.instance_status = word == "Ready" ? "ok" : word;
                break;
            }
        }
    }
    return out;
}

Result<provider::BootDiagnostics>
LiveAzure::boot_diagnostics(const std::string& machine_id,
                            const std::optional<std::string>& channel) {
    auto read = instance_view(machine_id);
    if (!read) {
        return std::unexpected(std::move(read.error()));
    }
    if (channel) {
        read->channel = !read->state                    ? "not read: VM gone"
                        : read->instance_status == "ok" ? "registered"
                                                        : "not registered";
    }
    return read;
}

bool LiveAzure::tcp_answers(std::string_view host, std::uint16_t port) {
    return provider::answers(options_.tcp.get(), host, port);
}

std::optional<Found> LiveAzure::probe_ready(const std::string& id) {
    if (!provider::ready_id_answers(options_.tcp.get(), id)) {
        return std::nullopt;
    }
    return Found{id, Kind::vm_ready, {}};
}

Result<std::string> LiveAzure::create_vm_ready(const json& params) {
    const auto address_id = text_param(params, "address_id");
    auto address = get(Kind::vm_ready, address_id);
    if (!address) {
        return std::unexpected(std::move(address.error()));
    }
    if (!*address) {
        return std::unexpected(
            call_err("GET", Kind::vm_ready, fmt::format("{} is gone", address_id)));
    }
    const json& ip =
        resources::json_read::at(resources::json_read::at(**address, "properties"), "ipAddress");
    if (!ip.is_string()) {
        return std::unexpected(
            call_err("GET", Kind::vm_ready, fmt::format("{} has no ipAddress yet", address_id)));
    }
    const std::string host = ip.get<std::string>();

    // The machine behind the address, for the early checks; anything missing on the way only
    // leaves it unknown, and the wait then runs to its bound.
    std::optional<std::string> machine;
    if (auto again = get(Kind::public_ip, address_id); again && *again) {
        const json& config = resources::json_read::at(
            resources::json_read::at(resources::json_read::at(**again, "properties"),
                                     "ipConfiguration"),
            "id");
        if (config.is_string()) {
            const std::string config_id = config.get<std::string>();
            const auto at = text::lower(config_id).find("/ipconfigurations/");
            if (at != std::string::npos) {
                if (auto nic = get(Kind::network_interface, config_id.substr(0, at)); nic && *nic) {
                    const json& vm = resources::json_read::at(
                        resources::json_read::at(resources::json_read::at(**nic, "properties"),
                                                 "virtualMachine"),
                        "id");
                    if (vm.is_string()) {
                        machine = vm.get<std::string>();
                    }
                }
            }
        }
    }

    const auto port = static_cast<std::uint16_t>(count_param(params, "port", 5432) & 0xffffu);
    const auto bound = count_param(params, "timeout_seconds", 1500);
    provider::MachineView view;
    if (machine) {
        view = [this, id = *machine]() -> std::optional<provider::BootDiagnostics> {
            auto read = instance_view(id);
            return read ? std::optional(std::move(*read)) : std::nullopt;
        };
    }
    return provider::wait_ready(
        clock_, options_.tcp.get(),
        provider::ReadyWait{.host = host,
                            .port = port,
                            .bound_seconds = bound,
                            .op = "vm-ready",
                            .kind = Kind::vm_ready,
                            .log_hint = "the VM's custom data installs ZizizOZ first: its log is "
                                        "/var/log/cloud-init-output.log on the VM"},
        view);
}

} // namespace dizazuzaviru::apply::live_azure
