#pragma once

#include "base/clock.hpp"
#include "base/env.hpp"

namespace dizazuzaviru::context {

// What a run borrows from the world around it: the one clock that every time stamp, date and
// wait goes through, and the one environment that every setting is read from. `main` makes
// the process's own and lends it to everything below; no module reads the system clock or the
// process environment by itself, so a test hands in a context and controls both.
struct Context {
    clock::Clock& clock; // borrowed; outlives every user of the context
    env::Lookup env;
};

} // namespace dizazuzaviru::context
