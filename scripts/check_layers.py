#!/usr/bin/env python3
"""Fails when a module under src/ includes a header from a folder above its own.

The folders are layers, lowest first. A folder may include from its own layer and any below
it; a folder missing from the list is an error, so a new one has to take its place here.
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
    "resources",   # resource kinds, steps, artifacts, user data
    "plan",        # priced alternatives and their rendering
    "provider",    # the provider interface, quota and diagnostics types
    "store",       # the state, its records, the plan file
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

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)


def main() -> int:
    src = pathlib.Path(__file__).resolve().parent.parent / "src"
    rank = {name: i for i, name in enumerate(LAYERS)}
    problems = []
    for path in sorted(src.rglob("*.[ch]pp")):
        folder = path.relative_to(src).parts[0]
        if folder not in rank:
            problems.append(f"{path.relative_to(src)}: folder {folder!r} has no layer")
            continue
        for match in INCLUDE.finditer(path.read_text(encoding="utf-8")):
            header = match.group(1)
            target = header.split("/")[0] if "/" in header else None
            if target is None:
                problems.append(f"{path.relative_to(src)}: includes {header!r} without its folder")
            elif target not in rank:
                problems.append(f"{path.relative_to(src)}: includes from unknown folder {target!r}")
            elif rank[target] > rank[folder]:
                problems.append(f"{path.relative_to(src)}: {folder} includes {header!r}"
                                f" from the higher layer {target}")
    for line in problems:
        print(line, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
