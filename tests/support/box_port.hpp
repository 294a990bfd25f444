// A box's PostgreSQL port for binary runs against moto, whose Elastic IPs are loopback addresses:
// a port of the test's own on every local address (a HeldPort), and the plan's box-ready step
// pointed at it.
// Tests that share the plan's own port would answer (or fail to answer) each other's boxes.
#pragma once

#include "support/held_port.hpp"
#include "support/tempdir.hpp"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>

namespace dizazuzaviru::testkit {

// Points every box-ready step of the plan file at `port`, with the bound `timeout` when given,
// before any apply has read the plan.
inline void point_box_ready(const std::filesystem::path& plan_file, int port,
                            std::optional<std::uint64_t> timeout = std::nullopt) {
    auto doc = nlohmann::json::parse(slurp(plan_file));
    for (auto& step : doc["resources"]) {
        if (step["kind"] == "box-ready") {
            step["parameters"]["port"] = port;
            if (timeout) {
                step["parameters"]["timeout_seconds"] = *timeout;
            }
        }
    }
    std::ofstream(plan_file, std::ios::trunc) << doc.dump(2);
}

} // namespace dizazuzaviru::testkit
