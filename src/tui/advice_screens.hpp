#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>

// The two screens the walk-through shows after advice, both from the alternatives/v1 document.
// Like every text screen they read the document leniently and never fail.
namespace dizazuzaviru::screens {

// The eight sizing figures the advice used, the estimated ones marked "~", each with where its
// value came from; then the lines the overlay adds and the key hint.
std::string assumed_screen(const nlohmann::json& alternatives);

// The priced shapes side by side (month, year, durability, failover, the first query after
// idle, whether each is installable today), the reasons a shape is left out or its total is
// partial, the recommendation, the price banner and notices, and the key menu.
std::string alternatives_screen(const nlohmann::json& alternatives);

// A money cell of the alternatives table: the cents rounded half up to whole dollars and
// written without cents ("$1,235"), "*" after a partial total, and "price missing" for a
// partial total of no cents.
std::string money_cell(std::int64_t cents, bool partial);

} // namespace dizazuzaviru::screens
