#pragma once

#include "resources/steps.hpp"

#include <string>
#include <vector>

namespace dizazuzaviru::apply::resources {

// The plan's one line for people on how requests reach the installation, read from the
// overlay's steps: "ingress: " and the services used ("tunnel (cloudflare)", "route53", "acm",
// joined by " + "), then " — " and the details: the zones and the names of records and
// certificates (each list sorted, without trailing dots), and for tunnels their hosts (in step
// order) with how TLS and DNS are served and any direct-reach record. "ingress: none" when the
// steps bring no ingress. Validation records are not names of their own. Total.
std::string ingress_line(const std::vector<Step>& steps);

} // namespace dizazuzaviru::apply::resources
