#!/usr/bin/env python3
"""Fails when a module under src/ includes a header it must not.

    check_layers.py [SRC_DIR]    (the checkout's src/ by default)

The folders are layers, lowest first. A folder may include from its own layer and any below
it; a folder missing from the list is an error, so a new one has to take its place here.

Beside the floors, a few pairs never meet whatever their floors: NEVER names what may not
include what, and why. A source is a folder, or a path under src/ that a file's path begins
with (a part of a folder); a target is a folder.
"""
import pathlib
import re
import sys

LAYERS = [
    "base",        # units, text, errors, JSON readers, durable files, clock, environment
    "net",         # the HTTP client
    "aws",         # request signing, credentials, the AWS call layer
    "azure",       # the Azure sign-in chain and Resource Manager requests
    "documents",   # schemas, needs
    "pricing",     # price records, catalogue, price services, cache, price book
    "sizing",      # needs inference, demand, wake measurements
    "overlay",     # the overlay document, its answers and checks
    "resources",   # resource kinds, steps, artifacts, user data, estate roles, client tokens
    "plan",        # priced alternatives and their rendering
    "provider",    # the provider interface, quota and diagnostics types
    "store",       # the state, its records and their views, the plan file
    "tapes",       # the tape document, its recorder and replayer, recording hooks
    "plans",       # shapes, the estate, the choice, the plan document, plan.md, tokens, readings
    "cloudflare",  # the Cloudflare client
    "live_aws",    # the live AWS provider
    "live_azure",  # the live Azure provider
    "apply",       # the engine, census, requests, provider selection
    "restore",     # restore points and restores
    "upgrade",     # in-place upgrades
    "tui",         # the walk-through
]

# The recorder and the replayer are providers; the rest of tapes/ (recording.cpp) is the hook
# that keeps a replay's cursor where the store names it.
TAPE_PROVIDERS = "tapes/recorded_"

NEVER = [
    (["live_aws", "live_azure", "cloudflare", TAPE_PROVIDERS], ["store"],
     "a provider is handed what it needs of the store's files by the engine (Provider::estates)"),
    (["apply"], ["plans"],
     "the engine reads a plan through the plan document it holds and resources/"),
    (["net", "aws", "azure", "cloudflare"], ["live_aws", "live_azure", "tapes"],
     "a client speaks its service's API and knows none of the providers built on it"),
    (["live_aws", "live_azure", "tapes"], ["live_aws", "live_azure"],
     "each provider stands alone; which one a command uses is chosen above them"),
    (["apply", "restore", "upgrade", "tui"], ["live_aws", "live_azure"],
     "above the providers a cloud is reached through the Provider interface alone"),
    (["store"], ["provider"],
     "the store keeps the installations' files and knows no cloud"),
]

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)


def source_matches(source: str, relative: str) -> bool:
    if "/" in source:
        return relative.startswith(source)
    return relative.split("/")[0] == source


def table_problems(rank: dict) -> list:
    problems = []
    for sources, targets, _ in NEVER:
        for name in [s.split("/")[0] for s in sources] + targets:
            if name not in rank:
                problems.append(f"check_layers.py: a never pair names the unknown folder {name!r}")
    return problems


# The never pair an include of `target` from the file breaks, as (its source, why); none when it
# breaks none. A folder's own headers are always its own to include.
def never_broken(relative: str, folder: str, target: str):
    if target == folder:
        return None
    for sources, targets, reason in NEVER:
        if target not in targets:
            continue
        for source in sources:
            if source_matches(source, relative):
                return (source + "*" if "/" in source else source), reason
    return None


def main() -> int:
    if len(sys.argv) > 2:
        print("usage: check_layers.py [SRC_DIR]", file=sys.stderr)
        return 2
    default = pathlib.Path(__file__).resolve().parent.parent / "src"
    src = pathlib.Path(sys.argv[1]) if len(sys.argv) == 2 else default
    if not src.is_dir():
        print(f"check_layers.py: {src} is no directory", file=sys.stderr)
        return 2
    rank = {name: i for i, name in enumerate(LAYERS)}
    problems = table_problems(rank)
    for path in sorted(src.rglob("*.[ch]pp")):
        relative = path.relative_to(src).as_posix()
        folder = relative.split("/")[0]
        if folder not in rank:
            problems.append(f"{relative}: folder {folder!r} has no layer")
            continue
        for match in INCLUDE.finditer(path.read_text(encoding="utf-8")):
            header = match.group(1)
            target = header.split("/")[0] if "/" in header else None
            if target is None:
                problems.append(f"{relative}: includes {header!r} without its folder")
            elif target not in rank:
                problems.append(f"{relative}: includes from unknown folder {target!r}")
            elif rank[target] > rank[folder]:
                problems.append(f"{relative}: {folder} includes {header!r}"
                                f" from the higher layer {target}")
            elif (broken := never_broken(relative, folder, target)) is not None:
                source, reason = broken
                problems.append(f"{relative}: includes {header!r}, and {source} never includes"
                                f" {target}: {reason}")
    for line in problems:
        print(line, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
