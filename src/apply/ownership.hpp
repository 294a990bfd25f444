#pragma once

// Whose a resource found standing is: the one rule by which the fresh apply, the census and the
// teardown (and the rollback of a failed create) tell this installation's resources from those of
// another store of the same install id, or of anyone else.

#include "provider/provider.hpp"
#include "store/plan_file.hpp"
#include "store/state.hpp"

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace dizazuzaviru::apply::ownership {

// What one state record holds of a found resource.
enum class Hold {
    // Not the record's.
    nothing,
    // What the record's create made: the resource it records, a twin of it (the same create sent
    // twice) or what a stopped or failed create left. The teardown removes it.
    made,
    // A snapshot the cloud made of the record's resource and tagged like it (a snapshot policy's):
    // removed with the installation's data.
    snapshot,
    // A standing resource the record adopted, or began to adopt: the teardown takes this
    // installation's tags off it and leaves it standing.
    adopted,
    // Handed to another installation by a restore: left as it stands.
    transferred,
};

// What the state record alone does not say of its step; the teardown and the census read it from
// the saved plan, and without one nothing of it is known.
struct StepFacts {
    // The step is one the engine creates (it adopts nothing and runs nothing on a machine), so a
    // failed record of it may have left what its create made.
    bool made_by_engine = false;
    // For a kind whose resource something else makes and tags (a tenant's instance): the value of
    // the step parameter that tells this installation's resource from another's (the kind
    // table's `told_by_param`, a tenant's system key). Empty when the kind has none or the plan
    // gives none.
    std::string told = {};
};

// Step id to what the saved plan says of it.
using Steps = std::map<std::string, StepFacts, std::less<>>;

// What the saved plan says of each of its steps.
Steps steps_of(const plan_file::Plan& plan);

// What `steps` says of the step `id`; nothing known (a step of no saved plan) when it has none.
const StepFacts& facts_of(const Steps& steps, std::string_view id);

// How a resource was found.
enum class Lookup {
    // Under the installation's tag, or by a tag: it shows the tags it carries.
    tags,
    // By the record's client token: the provider matched the token, where the resource keeps it
    // (a hosted zone's caller reference, a bucket's name) whether or not it shows it as a tag.
    token,
    // By an id the record names itself (what its failed rollback left, a bucket's planned name,
    // the ids a volume attachment joins): it may carry no tag at all, since its create can stop
    // before its tags go on, and what joins carries none.
    named_id,
    // By the tag the kind table says what made it puts on it (a tenant's instance, by its tenant
    // key): it carries no token, and it is the step's only when it carries the step's telling
    // value (`StepFacts::told`) under the kind's telling tag.
    told,
};

// Whether the record's standing adoption, or its restore's take-over of the source's resource,
// was begun and may have written this installation's tags, without the record saying it adopted
// or took over: it reads "creating" (marked before the tags are written) or "failed" (the
// adoption's call failed, perhaps after the tags went on), and the adopted-from text it keeps
// names the environment ("env:..."), as only a standing adoption's does, or it keeps the tags
// the take-over found (`found_tags`), as only a begun take-over's does.
bool adoption_begun(const state::Record& record);

// Whether the resource carries the record's client token: its token tag holds it as the kind
// keeps it (a Cloudflare record's owner comment keeps only the token's tail), or, for a resource
// whose name shows in its id and is its token (a bucket, a storage account), that name is the
// token. A resource tag, when it carries one, must name the record's step. An empty token is
// carried by nothing. What each kind keeps where is the kind table's (`owner_facts`).
bool carries_token(const state::Record& record, const provider::Found& found);

// What `record` of installation `install_id` holds of `found`. A record claims a resource only
// when the state shows a change of it that may have gone out, and the resource carries the
// record's token, or is the very id the record keeps:
//   - "planned" and "deleted" hold nothing (a planned record never sent a create; a deleted one
//     was torn down), whatever carries their planned name or token;
//   - "created" holds the id it records, and what carries its token (a twin; a snapshot of it);
//   - "adopted" holds the id it records; "transferred" holds that id for the installation it
//     went to;
//   - "creating" and "failed" hold what carries their token, the ids their rollback left, and
//     what a look-up by their token or by an id they name found (`Lookup`), unless it carries
//     another token; a failed record of a step the engine does not make holds only what its
//     rollback left; a begun adoption holds what carries its token, as adopted; what was found
//     by the tag something else made it with (`Lookup::told`) only when it carries the step's
//     telling value.
// A post-install step holds nothing, and nothing carrying another installation's install tag is
// any record's here.
Hold holds(std::string_view install_id, const state::Record& record, const StepFacts& step,
           const provider::Found& found, Lookup lookup = Lookup::tags);

// The record that holds a found resource and how; none (a null record) when no record does,
// which makes the resource foreign to the installation.
struct Owner {
    const state::Record* record = nullptr;
    Hold hold = Hold::nothing;
};

// Of installation `install_id`'s state: the first record, in state order, that holds `found` by
// its id, else the first that holds it by its token; or, for a snapshot that one of the state's
// restore points records, that snapshot (held by no record).
Owner owner_of(std::string_view install_id, const state::State& state, const Steps& steps,
               const provider::Found& found);

} // namespace dizazuzaviru::apply::ownership
