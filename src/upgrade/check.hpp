#pragma once

#include "base/error.hpp"
#include "resources/resources.hpp"
#include "store/state.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What an upgrade needs to know of an installation before anything runs, and every reason it
// refuses one. Reads only the state: no file, cloud or clock.
namespace dizazuzaviru::apply::upgrade {

// What `check` establishes about an installation.
struct Checked {
    // Present when the state's last upgrade is an unfinished one to the same target: the number
    // of its step entries that say "created", which is how many steps the run skips.
    std::optional<std::uint64_t> resume = {};
    std::string install_id = {};   // empty when the state carries none as text
    std::string from_version = {}; // the release the box runs now; empty when unknown
    // The provider ids of the "instance", "elastic-ip" and "box-ready" records; the last is
    // "ready@<address>:<port>".
    std::string instance = {};
    std::string elastic_address = {};
    std::string readiness_id = {};
    // The ids of the created tunnel, dns-record, hosted-zone and tls-certificate records, in
    // state order.
    std::vector<std::string> ingress_records = {};
    resources::Artifact target = {}; // the release-table row of the target version

    bool operator==(const Checked&) const = default;
};

// The state (read from a state/v1 document its schema admits) checked against an upgrade to
// `target`, in this order, the first refusal returned: the target a row of the release table;
// the from version (state "zizizoz_version") a release version; an unfinished upgrade to the
// same target resumed, an unfinished one to another target refused (naming the command that
// finishes it), else the target newer than the from version; the provider "aws"; no
// record torn down; a bucket record (shape b); created instance, elastic-ip and box-ready
// records. Every refusal says that nothing was touched.
std::expected<Checked, error::Error> check(const state::State& state, std::string_view target);

// Whether `candidate` is a newer release than `current`: both cut at every ".", each component read
// (white space around it dropped) as an unsigned 64-bit decimal, 0 when it does not read;
// compared component by component from the left, the longer list newer when one is the other's
// prefix.
bool newer(std::string_view candidate, std::string_view current);

// Whether a text can stand as a release version on the box, where it names directories that are
// moved and removed: 1 to 64 of A-Z, a-z, 0-9, ".", "_", "+" and "-", and not "." or "..".
bool release_version_text(std::string_view version);

} // namespace dizazuzaviru::apply::upgrade
