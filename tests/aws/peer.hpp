#pragma once

#include <cstdlib>
#include <gtest/gtest.h>
#include <string_view>

namespace dizazuzaviru::testkit {

// Whether the tests run under continuous integration, where a missing peer is a failure.
inline bool under_ci() {
    const char* value = std::getenv("CI");
    return value != nullptr && std::string_view(value) == "true";
}

} // namespace dizazuzaviru::testkit

// Ends a test whose peer (moto_server, python3 with a module, ...) is missing: a failure under
// CI=true, elsewhere a skip that names what is missing. The one place that decides it.
#define REQUIRE_PEER(available, what)                                                              \
    do {                                                                                           \
        if (!(available)) {                                                                        \
            if (::dizazuzaviru::testkit::under_ci()) {                                             \
                FAIL() << (what) << " is missing and CI=true";                                     \
            }                                                                                      \
            GTEST_SKIP() << (what) << " is not on this machine";                                   \
        }                                                                                          \
    } while (false)
