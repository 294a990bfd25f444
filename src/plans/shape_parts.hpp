#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

// The parameters of the machine and network steps that several shapes share, so a box of one
// shape is built exactly as a box of another. For the shape builders only.
namespace dizazuzaviru::apply::resources::parts {

// "${<id>}": the provider id of step <id>, resolved by the engine before the create call.
std::string ref(std::string_view step_id);

// Sets "resource_group" to the resource-group step's id, as every Azure step inside the
// installation's group carries it.
nlohmann::json in_group(nlohmann::json params);

// How long a box's readiness wait lasts, and the size of its root or OS disk.
inline constexpr std::uint64_t ready_timeout_seconds = 1500;
inline constexpr std::uint64_t root_volume_gb = 64;

// AWS.
nlohmann::json aws_security_group(std::string_view install_id, std::string_view cidr);
nlohmann::json aws_instance(std::string_view region, std::string_view sku,
                            std::string_view user_data, nlohmann::json vars);
nlohmann::json aws_data_volume(std::string_view region, std::optional<std::uint64_t> size_gb,
                               std::optional<std::uint64_t> iops,
                               std::optional<std::uint64_t> throughput_mibps);
nlohmann::json aws_volume_attachment();
nlohmann::json aws_elastic_ip();
nlohmann::json aws_address_association();
// The daily policy of the data volume. Its target is the data volume's own token tag, which
// nothing else carries (the root volume takes the instance's tags, the install tag with them);
// planning writes the token in once every step's token is fixed (`aim_snapshot_policies`).
nlohmann::json aws_snapshot_policy(std::string_view description);

// Both clouds: the wait until the box's database port answers at the address step's address.
nlohmann::json box_ready(std::string_view address_step);

// Azure.
nlohmann::json azure_resource_group(std::string_view name, std::string_view region);
nlohmann::json azure_virtual_network(std::string_view install_id);
nlohmann::json azure_network_security_group(std::string_view install_id, std::string_view cidr);
nlohmann::json azure_public_ip(std::string_view install_id);
nlohmann::json azure_network_interface(std::string_view install_id, bool public_ip);
nlohmann::json azure_data_disk(std::string_view install_id, std::uint64_t size_gb);
nlohmann::json azure_virtual_machine(std::string_view install_id, std::string_view sku,
                                     std::string_view user_data, nlohmann::json vars);

} // namespace dizazuzaviru::apply::resources::parts
