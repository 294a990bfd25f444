// The outside programs some tests run against, and the one rule for when one is missing: the
// test skips with a message naming what is missing, except under CI=true, where it fails, so a
// test against a peer never passes by skipping.
#pragma once

#include <gtest/gtest.h>
#include <initializer_list>
#include <optional>
#include <string>

namespace dizazuzaviru::testkit {

enum class Peer {
    python3,     // any python3: the fake HTTP servers need only its standard library
    jsonschema,  // python3 with the jsonschema module, the reference validator
    botocore,    // python3 with the botocore module, the reference request signer
    moto_server, // the AWS peer, from the machine image
    moto,        // python3 with the moto module: the patched AWS peer of tests/fakes
    boto3,       // python3 with the boto3 module: fixture and count scripts against the peer
};

// One sentence naming every peer of the list that this machine lacks, or none when all are
// there. Answers are cached for the process.
std::optional<std::string> missing_peers(std::initializer_list<Peer> peers);

// The python3 that serves the peer: for a module, the interpreter of the first python3 on PATH
// (then /usr/bin/python3) that has it, by the interpreter's own path; for python3 itself,
// /usr/bin/python3 when it exists (it starts faster than a version manager's shim), else the
// first on PATH. Empty when missing.
std::string python_for(Peer peer);

// The full path of moto_server on PATH; empty when missing.
std::string moto_server_path();

// True when the environment has CI=true.
bool in_ci();

} // namespace dizazuzaviru::testkit

// Put first in a test body: skips the test naming what is missing, or under CI=true fails it.
#define DIZAZUZAVIRU_REQUIRE_PEERS(...)                                                            \
    do {                                                                                           \
        if (const auto missing_ = ::dizazuzaviru::testkit::missing_peers({__VA_ARGS__})) {         \
            if (::dizazuzaviru::testkit::in_ci()) {                                                \
                GTEST_FAIL() << *missing_                                                          \
                             << " (CI=true: a test never passes by skipping its peer)";            \
            }                                                                                      \
            GTEST_SKIP() << *missing_;                                                             \
        }                                                                                          \
    } while (false)
