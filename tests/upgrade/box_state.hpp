#pragma once

// A shape (b) box's state/v1 document as an apply leaves it, for the upgrade's tests: every
// record created, the box on `version`.

#include "store/state.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <string>

namespace dizazuzaviru::testkit::upgrade {

inline constexpr const char* box_install = "zizizoz-ab12cd";
inline constexpr const char* box_instance = "i-0box";
inline constexpr const char* box_address = "eipalloc-0box";
inline constexpr const char* box_ready_id = "ready@203.0.113.7:5432";

inline nlohmann::json box_record(const std::string& id, const std::string& kind,
                                 const std::string& provider_id) {
    return {{"id", id},
            {"kind", kind},
            {"status", "created"},
            {"token", std::string(box_install) + "-" + id},
            {"provider_id", provider_id},
            {"reason", nullptr}};
}

inline nlohmann::json box_state(const std::string& version = "1.5.7.18") {
    return {{"schema", "state/v1"},
            {"install_id", box_install},
            {"plan_id", "plan-1"},
            {"provider", "aws"},
            {"region", "eu-west-1"},
            {"resources",
             {box_record("security-group", "security-group", "sg-0box"),
              box_record("bucket", "bucket", "zizizoz-ab12cd-store"),
              box_record("instance", "instance", box_instance),
              box_record("data-volume", "data-volume", "vol-0box"),
              box_record("elastic-ip", "elastic-ip", box_address),
              box_record("box-ready", "box-ready", box_ready_id)}},
            {"outputs", nlohmann::json::object()},
            {"zizizoz_version", version}};
}

// The document read as the store reads a state; a document that does not read fails the
// calling test and gives an empty state.
inline apply::state::State typed_state(const nlohmann::json& document) {
    auto read = apply::state::state_from_json(document);
    if (!read) {
        ADD_FAILURE() << read.error().message();
        return {};
    }
    return std::move(*read);
}

// The record of the given id, for changing a case's state.
inline nlohmann::json& record_of(nlohmann::json& state, const std::string& id) {
    for (auto& r : state["resources"]) {
        if (r["id"] == id) {
            return r;
        }
    }
    throw std::out_of_range(id);
}

} // namespace dizazuzaviru::testkit::upgrade
