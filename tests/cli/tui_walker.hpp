// An operator at the walk-through of the built binary: a throw-away home whose store is the
// default one under it (so paths show as "~/..."), a copy of the example price cache, a fixed
// today, offline prices and no provider unless a test names one.
#pragma once

#include "support/home.hpp"
#include "support/process.hpp"

#include <filesystem>
#include <fmt/format.h>
#include <string>
#include <vector>

namespace dizazuzaviru::testkit {

// The texts every walk starts with.
inline constexpr std::string_view welcome =
    "DizazUZAviru 1.0 \u2014 install ZizizOZ in your own AWS or Azure account\n\n"
    "This takes about five minutes. You will answer a few questions, see what\n"
    "each way of running ZizizOZ would cost per month, pick one, read the plan,\n"
    "and then (only if you say so) have it built. Nothing is created in your\n"
    "account until you type \"apply\".\n\n"
    "Which cloud?   [1] AWS   [2] Azure\n";

// Answers that state what examples/needs-aws.json states: AWS eu-west-1, 4 tenants, 60 GB,
// 3 GB of growth a month, 40 requests a second, backups on; every other question skipped.
inline const std::vector<std::string> example_sizes = {"1", "eu-west-1", "4", "60",
                                                       "",  "",          "3", "40"};
inline const std::vector<std::string> example_switches = {"yes", "", "", "", ""};

inline std::vector<std::string> operator+(std::vector<std::string> a,
                                          const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct Walker {
    Home h;
    std::filesystem::path cache;

    Walker() : cache(h.home.path() / "prices") {
        std::filesystem::copy(std::filesystem::path(DIZAZUZAVIRU_SOURCE_DIR) / "examples"
                                  / "prices",
                              cache, std::filesystem::copy_options::recursive);
        h.defaults = {{"DIZAZUZAVIRU_TODAY", "2026-12-15"},
                      {"DIZAZUZAVIRU_HOME", store().string()},
                      {"AZURE_RESOURCE_GROUP", std::nullopt},
                      {"AWS_ACCESS_KEY_ID", "AKIDEXAMPLE"},
                      {"AWS_SECRET_ACCESS_KEY", "not-a-secret"}};
    }

    std::filesystem::path store() const { return h.home.path() / ".dizazuzaviru"; }
    std::filesystem::path install_dir(const std::string& install) const {
        return store() / "installs" / install;
    }

    // The tui command's arguments: offline from the copied cache, then `more`.
    std::vector<std::string> args(const std::vector<std::string>& more = {}) const {
        std::vector<std::string> out = {"tui", "--offline", "--price-cache", cache.string()};
        out.insert(out.end(), more.begin(), more.end());
        return out;
    }

    // The walk with these answers, one line each, and the input ending after the last.
    Outcome walk(const std::vector<std::string>& answers, const std::vector<std::string>& more = {},
                 Home::Env env = {}) const {
        std::string input;
        for (const auto& a : answers) {
            input += a + "\n";
        }
        return run_tool({.args = args(more), .env = h.env(std::move(env)), .input = input});
    }

    // The install directories the store holds.
    std::vector<std::string> installs() const {
        std::vector<std::string> out;
        if (std::filesystem::exists(store() / "installs")) {
            for (const auto& e : std::filesystem::directory_iterator(store() / "installs")) {
                out.push_back(e.path().filename().string());
            }
        }
        return out;
    }
};

} // namespace dizazuzaviru::testkit
