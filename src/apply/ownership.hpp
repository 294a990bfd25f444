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
    // (a hosted zone's caller reference) whether or not it shows it as a tag.
    token,
    // By an id the record names itself (what its failed rollback left, a bucket's planned name,
    // the ids a volume attachment joins): it may carry no tag at all, since its create can stop
    // before its tags go on, and what joins carries none. A resource known by a name its id
    // shows is another's by this look-up unless it carries the record's tags: anyone may have
    // made it under that name.
    named_id,
    // As `named_id`, of a resource known by a name its id shows that carries no tag at all and
    // was read to hold no data: what the record's create made and stopped before tagging (a
    // bucket this tool made and did not tag is empty).
    named_empty,
    // By the tag the kind table says what made it puts on it (a tenant's instance, by its tenant
    // key): it carries no token, and it is the step's only when it carries the step's telling
    // value (`StepFacts::told`) under the kind's telling tag.
    told,
};

// Whether a resource of the kind is known by a name its id shows (a bucket's id is its name, a
// storage account's resource id ends in it): anyone may hold that name, so the id a record keeps
// proves nothing of whose the resource standing under it is, and only its tags do.
bool id_shows_name(resources::Kind kind);

// Whether the record's standing adoption, or its restore's take-over of the source's resource,
// was begun and may have written this installation's tags, without the record saying it adopted
// or took over: it reads "creating" (marked before the tags are written) or "failed" (the
// adoption's call failed, perhaps after the tags went on), and the adopted-from text it keeps
// names the environment ("env:..."), as only a standing adoption's does, or it keeps the tags
// the take-over found (`found_tags`), as only a begun take-over's does.
bool adoption_begun(const state::Record& record);

// Whether the resource carries the record's client token: its token tag holds it as the kind
// keeps it (a Cloudflare record's owner comment keeps only the token's tail). A name is never a
// token. A resource tag, when it carries one, must name the record's step; a resource known by a
// name its id shows (a bucket, a storage account) must carry one, since this tool writes its tags
// all at once. An empty token is carried by nothing. What each kind keeps where is the kind
// table's (`owner_facts`).
bool carries_token(const state::Record& record, const provider::Found& found);

// What `record` of installation `install_id` holds of `found`. A record claims a resource only
// when the state shows a change of it that may have gone out, and the resource carries the
// record's token, or is the very id the record keeps:
//   - "planned" and "deleted" hold nothing (a planned record never sent a create; a deleted one
//     was torn down), whatever carries their planned name or token;
//   - "created" holds the id it records, and what carries its token (a twin; a snapshot of it);
//     where the id is a name (a bucket's), only what carries the record's install, step and
//     token tags: the record's own resource may be gone and another's stand under the name;
//   - "adopted" holds the id it records; "transferred" holds that id for the installation it
//     went to;
//   - "creating" and "failed" hold what carries their token, the ids their rollback left, and
//     what a look-up by their token or by an id they name found (`Lookup`), unless it carries
//     another token; a failed record of a step the engine does not make holds only what its
//     rollback left; a begun adoption holds what carries its token, as adopted; what was found
//     by the tag something else made it with (`Lookup::told`) only when it carries the step's
//     telling value; of a kind known by a name its id shows, only what carries the record's
//     three tags, or, found untagged by a name the record names, what holds no data
//     (`Lookup::named_empty`).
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
