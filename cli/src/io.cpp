#include "verbs.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>
#include <fstream>
#include <iostream>
#include <sstream>

namespace dizazuzaviru::cli {

std::expected<nlohmann::json, std::string> read_json(const Path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::unexpected(fmt::format("{}: {}", path.string(), std::strerror(errno)));
    }
    std::ostringstream buffer;
    buffer << in.rdbuf();
    if (in.bad()) {
        return std::unexpected(fmt::format("{}: {}", path.string(), std::strerror(errno)));
    }
    try {
        return nlohmann::json::parse(buffer.str());
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(fmt::format("{}: not JSON: {}", path.string(), e.what()));
    }
}

Result print_json(const nlohmann::json& document) {
    std::string text;
    try {
        text = document.dump(2);
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
    text.push_back('\n');
    std::cout << text << std::flush;
    if (!std::cout) {
        return std::unexpected(std::string("standard output could not be written"));
    }
    return {};
}

std::string shown(const Path& path) {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') {
        return path.string();
    }
    const Path base(home);
    auto p = path.begin();
    for (auto b = base.begin(); b != base.end(); ++b) {
        if (b->empty()) {
            continue; // a trailing separator in HOME
        }
        if (p == path.end() || *p != *b) {
            return path.string();
        }
        ++p;
    }
    Path rest;
    for (; p != path.end(); ++p) {
        rest /= *p;
    }
    return fmt::format("~/{}", rest.string());
}

} // namespace dizazuzaviru::cli
