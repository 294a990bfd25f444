#pragma once

#include "cloudflare/cloudflare.hpp"
#include "provider/provider.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The lookups through which the providers find an installation's tunnels and records again.
// Cloudflare keeps no tags, so each rebuilds a `provider::Found` from what Cloudflare keeps: a
// tunnel's name and a record's owner comment. "None" means the thing does not exist; a failed
// request is always the failure, never none, and a failure drops whatever was gathered.
namespace dizazuzaviru::apply::cloudflare {

// A client built from the value (unaltered) of the secret of exactly that name, sending to
// `endpoint`; none when there is no such secret. No other secret is ever tried, whatever its
// name says. Makes no request and never fails.
std::optional<Cloudflare> client_from(const provider::Secrets& secrets, const std::string& name,
                                      const Endpoint& endpoint = public_endpoint());

// The tunnel of a provider id "<account>/<tunnel id>" (tags without the install's); none for an
// id without "/" (no request) or a tunnel that is gone or deleted.
provider::Result<std::optional<provider::Found>> probe_by_id(Cloudflare& client,
                                                             const std::string& id);
// The live tunnel of exactly that name in the first account (in account order) that holds one,
// every page of each account's look-up read.
provider::Result<std::optional<provider::Found>> probe_by_name(Cloudflare& client,
                                                               const std::string& name);
// Every live tunnel named "zizizoz-<install>-..." in every account the token reaches (every
// page of every listing), account by account, with the install's tags.
provider::Result<std::vector<provider::Found>> list_for_install(Cloudflare& client,
                                                                const std::string& install_id);
// The record of a provider id "<zone>/<record id>"; none for an id without "/" (no request) or
// a record that is gone.
provider::Result<std::optional<provider::Found>> probe_record_by_id(Cloudflare& client,
                                                                    const std::string& id);
// The first unproxied A record with an owner comment (of any installation) that ends with
// "tok=" and the client token's last 12 characters, in zone order, then reply order.
provider::Result<std::optional<provider::Found>>
probe_record_by_token(Cloudflare& client, const std::string& client_token);
// Every unproxied A record whose owner comment begins "dizazuzaviru:install=<install>;", then
// every CNAME record (a tunnel's) whose owner comment begins so, zone by zone, in every zone the
// token reaches (every page of every listing). Both are of the kind tunnel-record; a CNAME's
// resource tag names the tunnel step whose create wrote it.
provider::Result<std::vector<provider::Found>>
list_records_for_install(Cloudflare& client, const std::string& install_id);

} // namespace dizazuzaviru::apply::cloudflare
