#include "support/peers.hpp"

#include "support/process.hpp"
#include "support/tools.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>
#include <unistd.h>
#include <vector>

namespace dizazuzaviru::testkit {
namespace {

constexpr const char* system_python = "/usr/bin/python3";

// Every python3 on PATH in order, then the system one, each once.
std::vector<std::string> pythons() {
    std::vector<std::string> out;
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path == nullptr ? "" : path);
    std::string dir;
    auto add = [&out](const std::string& candidate) {
        if (access(candidate.c_str(), X_OK) == 0
            && std::find(out.begin(), out.end(), candidate) == out.end()) {
            out.push_back(candidate);
        }
    };
    while (std::getline(dirs, dir, ':')) {
        add((std::filesystem::path(dir.empty() ? "." : dir) / "python3").string());
    }
    add(system_python);
    return out;
}

const char* module_of(Peer peer) {
    switch (peer) {
    case Peer::jsonschema:
        return "jsonschema";
    case Peer::botocore:
        return "botocore";
    case Peer::moto:
        return "moto";
    case Peer::boto3:
        return "boto3";
    case Peer::python3:
    case Peer::moto_server:
        break;
    }
    return nullptr;
}

std::string find(Peer peer) {
    if (peer == Peer::moto_server) {
        return on_path("moto_server").value_or("");
    }
    const auto candidates = pythons();
    if (peer == Peer::python3) {
        if (access(system_python, X_OK) == 0) {
            return system_python;
        }
        return candidates.empty() ? "" : candidates.front();
    }
    // Only whether the module is there: importing moto alone takes seconds, and a broken module
    // fails the test that runs it with the import error. The interpreter answers with its own
    // path, which later runs start directly: a version manager's launcher in front of it costs
    // more than a second a start.
    const std::string probe = "import importlib.util, sys\n"
                              "if importlib.util.find_spec(sys.argv[1]) is None: sys.exit(1)\n"
                              "print(sys.executable)\n";
    for (const auto& python : candidates) {
        const auto r = run_program(python, {.args = {"-c", probe, module_of(peer)}});
        if (r.status == 0) {
            std::string own = r.out;
            while (!own.empty() && (own.back() == '\n' || own.back() == '\r')) {
                own.pop_back();
            }
            return !own.empty() && access(own.c_str(), X_OK) == 0 ? own : python;
        }
    }
    return "";
}

std::string found(Peer peer) {
    static std::mutex guard;
    static std::map<Peer, std::string> cache;
    const std::lock_guard lock(guard);
    const auto it = cache.find(peer);
    if (it != cache.end()) {
        return it->second;
    }
    return cache[peer] = find(peer);
}

std::string what(Peer peer) {
    switch (peer) {
    case Peer::python3:
        return "python3 (not on PATH; scripts/setup.sh installs it)";
    case Peer::jsonschema:
        return "a python3 with the jsonschema module (scripts/setup.sh installs "
               "python3-jsonschema)";
    case Peer::botocore:
        return "a python3 with the botocore module (scripts/setup.sh installs python3-botocore)";
    case Peer::moto_server:
        return "moto_server (not on PATH; it comes with the machine image)";
    case Peer::moto:
        return "a python3 with the moto module (it comes with the machine image's moto_server)";
    case Peer::boto3:
        return "a python3 with the boto3 module (it comes with the machine image's moto_server)";
    }
    return "an unknown peer";
}

} // namespace

std::optional<std::string> missing_peers(std::initializer_list<Peer> peers) {
    std::string list;
    for (const Peer peer : peers) {
        if (found(peer).empty()) {
            list += list.empty() ? what(peer) : ", " + what(peer);
        }
    }
    if (list.empty()) {
        return std::nullopt;
    }
    return "missing peer: " + list;
}

std::string python_for(Peer peer) {
    return peer == Peer::moto_server ? "" : found(peer);
}

std::string moto_server_path() {
    return found(Peer::moto_server);
}

bool in_ci() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && std::string(ci) == "true";
}

} // namespace dizazuzaviru::testkit
