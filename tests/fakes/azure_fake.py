#!/usr/bin/env python3
"""A stateful fake of Azure Resource Manager and of the Azure sign-in endpoints, on 127.0.0.1.

    azure_fake.py --port N [--seed seed.json] [--descriptions DIR]

One port serves everything, told apart by path:

    /{tenant}/oauth2/v2.0/token      the sign-in token endpoint (AZURE_AUTHORITY_HOST is the
                                     fake's root): client secret or client assertion
    /msi/token                       a managed identity endpoint (IDENTITY_ENDPOINT), answered
                                     when X-IDENTITY-HEADER carries IDENTITY_HEADER
    /metadata/identity/oauth2/token  the instance metadata service's token endpoint
    /__fake/...                      the control interface (below)
    anything else                    Resource Manager (DIZAZUZAVIRU_AZURE_ARM_URL is the root)

Every Resource Manager request is checked against Azure's published API descriptions (see
azure_api.py) at the api-version it names, and must carry a bearer token that the sign-in
endpoints handed out for a Resource Manager scope. A request that fails either check is recorded
as a violation and answered 400 "RequestNotInApiDescriptions" (401 for a token), so a test that
asserts no violations fails when the tool sends what Azure would refuse.

Resources live in memory, keyed by their lower-cased path. PUT answers 201 for a new resource and
200 for an existing one; GET shows properties.provisioningState from the resource's scripted
sequence (one state per GET, the last one kept; "Succeeded" when nothing is scripted); DELETE
answers 200 (202 while a scripted number of GETs still see it "Deleting"), 204 for a resource
that is not there, and takes every resource below it along. The resources know their links as
Azure does: a public IP's address (127.0.0.1 unless scripted) and its ipConfiguration, a network
interface's virtualMachine, a virtual network's subnet ids; references that do not exist, and
deletes of what is still in use, are refused with Azure's codes. Listings: the subscription's
resources and resource groups and a group's resources, with $filter (tagName, tagValue,
resourceType, resourceGroup, name joined by "and") and paging (setting page_size). Beside them:
the VM instance view, Run Command executions, Azure Monitor metrics, role assignments
(PrincipalNotFound for a principal no identity has, or a scripted number of times; 409
RoleAssignmentExists for a second assignment of the same role to the same principal on the same
scope), and the Recovery Services vault with its config, policies and protected items (soft
deleted while the vault's soft delete is on; a vault that still holds items cannot be deleted).

Control interface (JSON in and out):

    GET  /__fake/log           {"requests": [...]}: every request but the control ones, oldest
                               first: seq, kind (arm, login, identity, imds), method, path (no
                               query), query (text), params (name -> value), api_version,
                               operation (operationId or null), headers (lower-case names),
                               body (text), json (the parsed body or null), status
    GET  /__fake/violations    {"violations": [...]}: seq, kind (description, auth, login),
                               method, path, query, api_version, operation, problems (texts)
    GET  /__fake/resources     {"resources": [...]}: every stored resource as a GET shows it
                               (without advancing its state), in creation order
    GET  /__fake/tokens        {"requests": [...]}: every token request: seq, source (secret,
                               assertion, identity, imds), scope, audience, client_id, status,
                               access_token (when one was handed out)
    POST /__fake/script        a script object (below), applied on top of what is there
    POST /__fake/clear         empties the request log, the violations and the token log

A script object (also the --seed file) may hold:

    "subscription"        the one subscription that exists (default all zeros)
    "login"               {"tenant", "client_id", "client_secret", "federated_token",
                          "identity_header", "token_lifetime" (seconds, default 3599)}
    "settings"            {"page_size" (default 1000), "empty_first_page" (true: every
                          listing's first page is empty and links to the rest, as Resource
                          Manager may answer), "public_ip_address" ("127.0.0.1"),
                          "principal_not_found" (how many more role assignment PUTs of a known
                          principal fail with PrincipalNotFound), "resource_manager_urls" (further
                          roots, such as a proxy in front of the fake, whose tokens count as
                          Resource Manager tokens)}
    "resources"           [{"id", "body", "listed" (default true for top-level resources)}]:
                          resources that stand already (tags and all), stored as given
    "principals"          principal ids that exist besides those of the stored identities
    "faults"              [fault], appended (see below)
    "provisioning"        [{"path" | "path_contains" | "type", "states": [...], "times"}],
                          appended: the provisioningState sequence of the next PUT(s) that
                          match (times default 1, -1 for every one)
    "deletions"           [{"path" | "path_contains" | "type", "polls": n, "times"}], appended:
                          after a matching DELETE, the resource stays "Deleting" for n GETs
    "public_ips"          {path or name: address or null}: a public IP's address (null: none
                          yet)
    "instance_views"      {VM path or name: {"power": "running", "provisioning": "succeeded",
                          "agent": "Ready" or null (no agent status)} or {"view": {...}}}
    "run_commands"        [{"name" | "path_contains", "states": [...], "exit_code", "output",
                          "error", "times", "box"}], appended: the execution of the next matching
                          Run Command PUT(s); each GET with $expand=instanceView shows the next
                          state (default one state, "Succeeded", exit 0, empty output). With
                          "box" (a folder), the PUT's script runs for real, to its end, when the
                          PUT arrives, as root on the throw-away box DIR/root that the loopback
                          SSM endpoint uses too (ssm_box_run.sh: a user and mount namespace,
                          nothing of the host reached); the execution then ends "Succeeded"
                          (exit 0) or "Failed" with the script's exit status, after the
                          scripted states that are not final, and its output and error are the
                          last 4,096 bytes of the script's standard output and standard error,
                          as Azure keeps them
    "metrics"             {account path or "*": {"write": [[totals...], ...] or null,
                          "all": ... }}: the Transactions series of the filtered (write) and
                          unfiltered (all) readings; null gives no series (an empty "value")

A fault: {"method", "path" (exact, any case), "path_contains" (any case), "query_contains",
"operation", "kind", "skip" (matches to let through first), "times" (default 1, -1 always),
"status" (default 500), "body" (text) or "json", "headers", "correlation_id" (sent as
x-ms-correlation-request-id; without it the fault's reply has no such header), "delay_ms",
"close" (drop the connection), "serve" (serve the request, then send this reply instead)}. A
request still counts against the descriptions and the log when a fault answers it.
"""

import argparse
import copy
import datetime
import http.server
import json
import os
import re
import secrets
import socket
import socketserver
import subprocess
import sys
import threading
import time
import urllib.parse
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import azure_api  # noqa: E402 - found beside this file

BOX_RUNNER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "ssm_box_run.sh")
# What a Run Command's instance view keeps of each stream: its last bytes.
RUN_OUTPUT_TAIL = 4096

DEFAULT_SUBSCRIPTION = "00000000-0000-0000-0000-000000000000"
ARM_AUDIENCES = ("https://management.azure.com", "https://management.core.windows.net")
STORAGE_AUDIENCE = "https://storage.azure.com"

# Types whose resources report properties.provisioningState.
PROVISIONED = {
    "microsoft.resources/resourcegroups",
    "microsoft.network/virtualnetworks",
    "microsoft.network/networksecuritygroups",
    "microsoft.network/publicipaddresses",
    "microsoft.network/networkinterfaces",
    "microsoft.network/privateendpoints",
    "microsoft.compute/disks",
    "microsoft.compute/virtualmachines",
    "microsoft.compute/virtualmachines/runcommands",
    "microsoft.storage/storageaccounts",
    "microsoft.recoveryservices/vaults",
}

# Children that every parent of theirs holds without being created.
IMPLICIT = {
    "microsoft.storage/storageaccounts/blobservices",
    "microsoft.storage/storageaccounts/fileservices",
    "microsoft.recoveryservices/vaults/backupfabrics",
    "microsoft.recoveryservices/vaults/backupfabrics/protectioncontainers",
    "microsoft.recoveryservices/vaults/backupconfig",
}

# Child types that the subscription's resource listing reports (tracked resources).
LISTED_CHILDREN = {"microsoft.compute/virtualmachines/runcommands"}

PROTECTED_ITEM = "microsoft.recoveryservices/vaults/backupfabrics/protectioncontainers/" \
                 "protecteditems"
ROLE_ASSIGNMENT = "microsoft.authorization/roleassignments"
GUID = re.compile(r"^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-"
                  r"[0-9a-fA-F]{12}$")
TERMINAL_RUNS = ("Succeeded", "Failed", "TimedOut", "Canceled")


def utc_now():
    return datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%fZ")


def stable_uuid(text):
    return str(uuid.uuid5(uuid.NAMESPACE_URL, text.lower()))


class Reply(Exception):
    """Ends a handler with a status, a JSON body and headers."""

    def __init__(self, status, body=None, headers=None):
        super().__init__(status)
        self.status = status
        self.body = body
        self.headers = headers or {}


def arm_error(status, code, message):
    return Reply(status, {"error": {"code": code, "message": message}})


# -- paths ---------------------------------------------------------------------------------

class Path:
    """A Resource Manager path taken apart: its scope, type and name."""

    def __init__(self, text):
        self.id = text.rstrip("/") or "/"
        self.key = self.id.lower()
        parts = [p for p in self.id.split("/") if p]
        low = [p.lower() for p in parts]
        self.subscription = parts[1] if len(parts) >= 2 and low[0] == "subscriptions" else None
        self.group = None
        if len(parts) >= 4 and low[0] == "subscriptions" and low[2] == "resourcegroups":
            self.group = parts[3]
        self.group_key = ("/subscriptions/%s/resourcegroups/%s" % (low[1], low[3])) \
            if self.group else None
        last = max((i for i, p in enumerate(low) if p == "providers"), default=-1)
        if last >= 0 and len(parts) > last + 2:
            namespace = parts[last + 1]
            rest = parts[last + 2:]
            self.scope = "/" + "/".join(parts[:last])
            self.type = "/".join([namespace] + rest[0::2])
            self.name = rest[-1] if len(rest) % 2 == 0 else None
            self.collection = len(rest) % 2 == 1
            if len(rest) > 2:
                self.parent = "/" + "/".join(parts[:-2])
            else:
                self.parent = self.scope if self.scope != "/" else None
        elif self.group and len(parts) == 4:
            self.scope = "/" + "/".join(parts[:2])
            self.type = "Microsoft.Resources/resourceGroups"
            self.name = parts[3]
            self.collection = False
            self.parent = self.scope
        else:
            self.scope = None
            self.type = None
            self.name = None
            self.collection = True
            self.parent = None
        self.type_key = (self.type or "").lower()

    @property
    def top_level(self):
        return (self.type is not None and self.type.count("/") == 1 and self.scope is not None
                and self.scope.lower() == (self.group_key or "")
                and self.key.count("/providers/") == 1)


# -- the store -----------------------------------------------------------------------------

class Item:
    def __init__(self, path, body, seq):
        self.path = path
        self.body = body  # the resource as Azure shows it, without id, name and type
        self.seq = seq
        self.states = []  # provisioningState sequence; the first shows next
        self.deleting = None  # GETs left before a deleted resource is gone
        self.listed = path.top_level or path.type_key in LISTED_CHILDREN
        self.run = None  # a Run Command's scripted execution
        self.created_at = utc_now()

    def state(self):
        if self.deleting is not None:
            return "Deleting"
        if self.states:
            return self.states[0]
        return "Succeeded"


class World:
    def __init__(self, descriptions):
        self.descriptions = descriptions
        self.lock = threading.Lock()
        self.subscription = DEFAULT_SUBSCRIPTION
        self.login = {"tenant": "00000000-0000-0000-0000-00000000000a",
                      "client_id": "00000000-0000-0000-0000-00000000000c",
                      "client_secret": None, "federated_token": None, "identity_header": None,
                      "token_lifetime": 3599}
        self.settings = {"page_size": 1000, "empty_first_page": False,
                         "public_ip_address": "127.0.0.1",
                         "principal_not_found": 0, "resource_manager_urls": []}
        self.items = {}  # key -> Item
        self.seq = 0
        self.principals = set()
        self.faults = []
        self.provisioning = []
        self.deletions = []
        self.public_ips = {}
        self.instance_views = {}
        self.run_commands = []
        self.metrics = {}
        self.tokens = {}  # access token -> {"audience", "expires"}
        self.log = []
        self.violations = []
        self.token_log = []
        self.request_seq = 0

    # -- scripting -----------------------------------------------------------------------

    def apply_script(self, script):
        if not isinstance(script, dict):
            raise ValueError("a script is a JSON object")
        known = {"subscription", "login", "settings", "resources", "principals", "faults",
                 "provisioning", "deletions", "public_ips", "instance_views", "run_commands",
                 "metrics"}
        unknown = set(script) - known
        if unknown:
            raise ValueError("unknown script members: %s" % ", ".join(sorted(unknown)))
        if "subscription" in script:
            self.subscription = script["subscription"]
        self.login.update(script.get("login", {}))
        self.settings.update(script.get("settings", {}))
        for entry in script.get("resources", []):
            path = Path(entry["id"])
            item = self.store(path, copy.deepcopy(entry.get("body", {})))
            if "listed" in entry:
                item.listed = bool(entry["listed"])
            if "states" in entry:
                item.states = list(entry["states"])
        self.principals.update(script.get("principals", []))
        for name in ("faults", "provisioning", "deletions", "run_commands"):
            for entry in script.get(name, []):
                entry = dict(entry)
                entry.setdefault("times", 1)
                getattr(self, name).append(entry)
        for name in ("public_ips", "instance_views", "metrics"):
            for key, value in script.get(name, {}).items():
                getattr(self, name)[key.lower()] = value

    def store(self, path, body):
        self.seq += 1
        old = self.items.get(path.key)
        item = Item(path, body, old.seq if old else self.seq)
        self.items[path.key] = item
        return item

    def take(self, entries, path):
        """The first scripted entry that matches the path, used up once."""
        for entry in entries:
            if entry.get("times", 1) == 0:
                continue
            if "path" in entry and entry["path"].lower() != path.key:
                continue
            if "path_contains" in entry and entry["path_contains"].lower() not in path.key:
                continue
            if "type" in entry and entry["type"].lower() != path.type_key:
                continue
            if "name" in entry and (path.name or "") != entry["name"]:
                continue
            if entry.get("times", 1) > 0:
                entry["times"] -= 1
            return entry
        return None

    def fault_for(self, kind, method, path, query, operation):
        for fault in self.faults:
            if fault.get("times", 1) == 0:
                continue
            if "kind" in fault and fault["kind"] != kind:
                continue
            if "method" in fault and fault["method"].upper() != method:
                continue
            if "path" in fault and fault["path"].lower().rstrip("/") != path.lower().rstrip("/"):
                continue
            if "path_contains" in fault and fault["path_contains"].lower() not in path.lower():
                continue
            if "query_contains" in fault and fault["query_contains"] not in query:
                continue
            if "operation" in fault and fault["operation"] != operation:
                continue
            if fault.get("skip", 0) > 0:
                fault["skip"] -= 1
                continue
            if fault.get("times", 1) > 0:
                fault["times"] -= 1
            return fault
        return None

    # -- lookups ---------------------------------------------------------------------------

    def find(self, text):
        return self.items.get(Path(text).key) if text else None

    def exists(self, path):
        """Whether a resource stands at the path, counting the children that every parent
        holds without being created."""
        if path.key in self.items and self.items[path.key].deleting is None:
            return True
        if path.type is None and path.subscription is not None and path.collection:
            return path.subscription.lower() == self.subscription.lower()
        if path.type_key in IMPLICIT and path.parent:
            return self.exists(Path(path.parent))
        return False

    def below(self, path):
        prefix = path.key + "/"
        return [item for key, item in self.items.items() if key.startswith(prefix)]

    def not_found(self, path):
        if path.group_key and not self.exists(Path(path.group_key)):
            return arm_error(404, "ResourceGroupNotFound",
                             "Resource group '%s' could not be found." % path.group)
        if path.parent and not self.exists(Path(path.parent)) \
                and Path(path.parent).type is not None:
            return arm_error(404, "ParentResourceNotFound",
                             "Can not perform requested operation on nested resource. Parent "
                             "resource '%s' not found." % path.parent)
        return arm_error(404, "ResourceNotFound",
                         "The Resource '%s/%s' under resource group '%s' was not found. For "
                         "more details please go to https://aka.ms/ARMResourceNotFoundFix"
                         % (path.type, path.name, path.group))

    def check_subscription(self, path):
        if path.subscription is not None and path.subscription.lower() != \
                self.subscription.lower():
            raise arm_error(404, "SubscriptionNotFound",
                            "The subscription '%s' could not be found." % path.subscription)


# -- the views of resources ----------------------------------------------------------------

def view(world, item, advance=False, expand=None):
    """The resource as a GET shows it; with `advance` the GET moves its state on."""
    path = item.path
    body = copy.deepcopy(item.body)
    out = {"id": path.id, "name": path.name, "type": path.type}
    out.update(body)
    kind = path.type_key
    props = out.get("properties")
    if props is None:
        props = {}
    if not isinstance(props, dict):
        return out  # a seeded resource shown as it was given
    if kind in PROVISIONED or item.states or item.deleting is not None:
        props["provisioningState"] = item.state()
    if kind == "microsoft.network/publicipaddresses":
        public_ip_view(world, item, props)
    elif kind == "microsoft.network/networkinterfaces":
        for config in props.get("ipConfigurations", []) or []:
            if isinstance(config, dict):
                config.setdefault("properties", {}).setdefault("privateIPAddress", "10.0.1.4")
        vm = next((i for i in world.items.values()
                   if i.path.type_key == "microsoft.compute/virtualmachines"
                   and any(ref_key(nested(n, "id")) == path.key
                           for n in nested(i.body, "properties", "networkProfile",
                                           "networkInterfaces") or [])), None)
        if vm:
            props["virtualMachine"] = {"id": vm.path.id}
    elif kind == "microsoft.compute/virtualmachines/runcommands":
        if expand == "instanceView":
            props["instanceView"] = run_command_view(item, advance)
    elif kind == PROTECTED_ITEM:
        props.setdefault("protectionState", "Protected")
        props.setdefault("isScheduledForDeferredDelete", False)
    if advance:
        if item.deleting is not None:
            item.deleting -= 1
            if item.deleting <= 0:
                world_remove(world, item)
        elif len(item.states) > 1:
            item.states.pop(0)
    if props or "properties" in item.body:
        out["properties"] = props
    return out


def public_ip_view(world, item, props):
    path = item.path
    address = world.settings["public_ip_address"]
    for key in (path.key, (path.name or "").lower()):
        if key in world.public_ips:
            address = world.public_ips[key]
            break
    if address is not None and item.state() == "Succeeded":
        props["ipAddress"] = address
    for nic in world.items.values():
        if nic.path.type_key != "microsoft.network/networkinterfaces":
            continue
        for config in nested(nic.body, "properties", "ipConfigurations") or []:
            if isinstance(config, dict) and ref_key(
                    nested(config, "properties", "publicIPAddress", "id")) == path.key:
                props["ipConfiguration"] = {
                    "id": "%s/ipConfigurations/%s" % (nic.path.id, config.get("name"))}


def run_command_view(item, advance):
    run = item.run or {"states": ["Succeeded"], "exit_code": 0, "output": "", "error": ""}
    states = run.setdefault("queue", list(run.get("states") or ["Succeeded"]))
    state = states[0]
    if advance and len(states) > 1:
        states.pop(0)
    view = {"executionState": state, "executionMessage": "", "startTime": item.created_at}
    if state in TERMINAL_RUNS:
        if run.get("exit_code") is not None:
            view["exitCode"] = run["exit_code"]
        view["output"] = run.get("output", "")
        view["error"] = run.get("error", "")
        view["endTime"] = utc_now()
    return view


def run_on_box(run, script):
    """Runs a Run Command's script on the rule's throw-away box and makes its end the
    execution's."""
    folder = run["box"]
    os.makedirs(os.path.join(folder, "root"), exist_ok=True)
    number = len([n for n in os.listdir(folder) if n.startswith("run-command-")]) + 1
    path = os.path.join(folder, "run-command-%d.sh" % number)
    with open(path, "w", encoding="utf-8") as out:
        out.write(script)
    ran = subprocess.run(
        ["unshare", "--user", "--map-root-user", "--mount", "bash", BOX_RUNNER,
         os.path.join(folder, "root"), path],
        capture_output=True, timeout=120, check=False)
    states = [s for s in (run.get("states") or []) if s not in TERMINAL_RUNS]
    run["states"] = states + ["Succeeded" if ran.returncode == 0 else "Failed"]
    run["exit_code"] = ran.returncode
    run["output"] = ran.stdout[-RUN_OUTPUT_TAIL:].decode("utf-8", "replace")
    run["error"] = ran.stderr[-RUN_OUTPUT_TAIL:].decode("utf-8", "replace")


def nested(value, *keys):
    for key in keys:
        if not isinstance(value, dict):
            return None
        value = value.get(key)
    return value


def ref_key(text):
    return Path(urllib.parse.unquote(text)).key if isinstance(text, str) and text else None


def world_remove(world, item):
    for child in world.below(item.path):
        world.items.pop(child.path.key, None)
    world.items.pop(item.path.key, None)


# -- Resource Manager ----------------------------------------------------------------------

class Arm:
    def __init__(self, world, base_url):
        self.world = world
        self.base_url = base_url

    def serve(self, method, path, query, body, check):
        w = self.world
        p = Path(path)
        w.check_subscription(p)
        op = check.operation_id or ""
        if method == "HEAD":
            return (204 if w.exists(p) else 404), None, {}
        if op == "Resources_List":
            return self.listing(query, [i for i in self.ordered()
                                        if i.listed and i.path.subscription
                                        and i.path.subscription.lower() == w.subscription.lower()])
        if op == "ResourceGroups_List":
            return self.listing(query, [i for i in self.ordered() if i.path.type_key ==
                                        "microsoft.resources/resourcegroups"], groups=True)
        if op == "Resources_ListByResourceGroup":
            group = Path(path[:-len("/resources")])
            if not w.exists(group):
                raise w.not_found(group)
            return self.listing(query, [i for i in self.ordered() if i.listed
                                        and i.path.group_key == group.key
                                        and i.path.key != group.key])
        if op == "VirtualMachines_InstanceView":
            return self.instance_view(Path(path[:-len("/instanceView")]))
        if op == "Metrics_List":
            return self.metrics(Path(path[:-len("/providers/Microsoft.Insights/metrics")]),
                                query)
        if op == "BackupProtectedItems_List":
            vault = Path(path[:-len("/backupProtectedItems")])
            if not w.exists(vault):
                raise w.not_found(vault)
            items = [i for i in self.ordered() if i.path.type_key == PROTECTED_ITEM
                     and i.path.key.startswith(vault.key + "/")]
            return self.listing(query, items, plain=True)
        if op.startswith("Tags_") and op.endswith("AtScope"):
            return self.tags_at_scope(method, Path(path[:-len("/providers/Microsoft.Resources"
                                                               "/tags/default")]), body)
        if method == "PUT":
            return self.put(p, body, query)
        if method == "PATCH":
            return self.patch(p, body)
        if method == "DELETE":
            return self.delete(p)
        if method == "GET":
            if p.collection:
                # A collection lists the resources of its type right below it.
                depth = p.key.count("/") + 1
                return self.listing(query, [i for i in self.ordered()
                                            if i.path.key.startswith(p.key + "/")
                                            and i.path.key.count("/") == depth
                                            and i.path.type_key == p.type_key], plain=True)
            return self.get(p, query)
        raise arm_error(501, "NotServedByTheFake",
                        "%s is described but this fake does not serve it" % op)

    def ordered(self):
        return sorted(self.world.items.values(), key=lambda i: i.seq)

    # -- single resources ------------------------------------------------------------------

    def get(self, p, query):
        w = self.world
        item = w.items.get(p.key)
        if item is None:
            if w.exists(p):
                return 200, self.implicit_view(p), {}
            embedded = self.embedded(p)
            if embedded is not None:
                return 200, embedded, {}
            raise w.not_found(p)
        expand = query.get("$expand", [None])[0]
        return 200, view(w, item, advance=True, expand=expand), {}

    # Children that Azure keeps inside their parent's body, as the parent's PUT sent them.
    EMBEDDED = {
        "microsoft.network/virtualnetworks/subnets": "subnets",
        "microsoft.network/networksecuritygroups/securityrules": "securityRules",
        "microsoft.network/networkinterfaces/ipconfigurations": "ipConfigurations",
    }

    def embedded(self, p):
        member = self.EMBEDDED.get(p.type_key)
        parent = self.world.items.get(Path(p.parent).key) if member and p.parent else None
        if parent is None or parent.deleting is not None:
            return None
        for child in nested(view(self.world, parent), "properties", member) or []:
            if isinstance(child, dict) and str(child.get("name", "")).lower() == \
                    (p.name or "").lower():
                return child
        return None

    def implicit_view(self, p):
        out = {"id": p.id, "name": p.name, "type": p.type, "properties": {}}
        if p.type_key == "microsoft.recoveryservices/vaults/backupconfig":
            out["properties"] = {"softDeleteFeatureState": self.soft_delete(Path(p.parent)),
                                 "enhancedSecurityState": "Enabled"}
        return out

    def put(self, p, body, query):
        w = self.world
        if p.type is None or p.name is None:
            raise arm_error(400, "InvalidResourceId", "'%s' names no resource" % p.id)
        if p.group_key and p.key != p.group_key and not w.exists(Path(p.group_key)):
            raise w.not_found(Path(p.group_key))
        if p.parent and Path(p.parent).type is not None and not w.exists(Path(p.parent)):
            raise w.not_found(p)
        body = copy.deepcopy(body) if isinstance(body, dict) else {}
        special = getattr(self, "put_" + p.type_key.replace("/", "_").replace(".", "_"), None)
        existed = w.exists(p)
        if special:
            reply = special(p, body)
            if reply is not None:
                return reply
        self.check_references(p, body)
        old = w.items.get(p.key) if existed else None
        stored = self.stored_body(p, body, old)
        item = w.store(p, stored)
        if old is not None:
            item.created_at = old.created_at
        script = w.take(w.provisioning, p)
        item.states = list(script["states"]) if script else []
        if p.type_key == "microsoft.compute/virtualmachines/runcommands":
            run = w.take(w.run_commands, p)
            item.run = copy.deepcopy(run) if run else None
            if item.run is not None and item.run.get("box"):
                run_on_box(item.run, nested(body, "properties", "source", "script") or "")
        return (200 if existed else 201), view(w, item), {}

    def stored_body(self, p, body, old):
        """What Azure keeps of a PUT body: the request with its ids filled in and its secrets
        dropped."""
        kind = p.type_key
        props = body.get("properties") if isinstance(body.get("properties"), dict) else None
        if kind == "microsoft.network/virtualnetworks" and props:
            for subnet in props.get("subnets", []) or []:
                if isinstance(subnet, dict):
                    subnet["id"] = "%s/subnets/%s" % (p.id, subnet.get("name"))
                    subnet["type"] = "Microsoft.Network/virtualNetworks/subnets"
                    subnet.setdefault("properties", {})["provisioningState"] = "Succeeded"
        elif kind == "microsoft.network/networksecuritygroups" and props:
            for rule in props.get("securityRules", []) or []:
                if isinstance(rule, dict):
                    rule["id"] = "%s/securityRules/%s" % (p.id, rule.get("name"))
                    rule.setdefault("properties", {})["provisioningState"] = "Succeeded"
        elif kind == "microsoft.network/networkinterfaces" and props:
            for config in props.get("ipConfigurations", []) or []:
                if isinstance(config, dict):
                    config["id"] = "%s/ipConfigurations/%s" % (p.id, config.get("name"))
        elif kind == "microsoft.compute/virtualmachines" and props:
            profile = props.get("osProfile")
            if isinstance(profile, dict):
                profile.pop("adminPassword", None)
                profile.pop("customData", None)
            props["vmId"] = stable_uuid(p.id)
        elif kind == "microsoft.managedidentity/userassignedidentities":
            body["properties"] = {"tenantId": self.world.login["tenant"],
                                  "principalId": stable_uuid("principal:" + p.id),
                                  "clientId": stable_uuid("client:" + p.id)}
        elif kind == "microsoft.storage/storageaccounts":
            body.setdefault("properties", {})["primaryEndpoints"] = {
                "blob": "https://%s.blob.core.windows.net/" % p.name,
                "dfs": "https://%s.dfs.core.windows.net/" % p.name}
        elif kind == ROLE_ASSIGNMENT and props:
            props["scope"] = p.scope
        return body

    def check_references(self, p, body):
        """Azure refuses a resource that points at another that does not stand."""
        w = self.world
        kind = p.type_key
        refs = []  # (member path text, id)
        if kind == "microsoft.network/networkinterfaces":
            for i, config in enumerate(nested(body, "properties", "ipConfigurations") or []):
                where = "properties.ipConfigurations[%d].properties" % i
                refs.append((where + ".subnet.id",
                             nested(config, "properties", "subnet", "id")))
                if nested(config, "properties", "publicIPAddress") is not None:
                    refs.append((where + ".publicIPAddress.id",
                                 nested(config, "properties", "publicIPAddress", "id")))
            if nested(body, "properties", "networkSecurityGroup") is not None:
                refs.append(("properties.networkSecurityGroup.id",
                             nested(body, "properties", "networkSecurityGroup", "id")))
        elif kind == "microsoft.compute/virtualmachines":
            for i, nic in enumerate(nested(body, "properties", "networkProfile",
                                           "networkInterfaces") or []):
                refs.append(("properties.networkProfile.networkInterfaces[%d].id" % i,
                             nested(nic, "id")))
            for i, disk in enumerate(nested(body, "properties", "storageProfile",
                                            "dataDisks") or []):
                if nested(disk, "createOption") == "Attach":
                    refs.append(("properties.storageProfile.dataDisks[%d].managedDisk.id" % i,
                                 nested(disk, "managedDisk", "id")))
            for key in (nested(body, "identity", "userAssignedIdentities") or {}):
                refs.append(("identity.userAssignedIdentities", key))
        elif kind == "microsoft.network/privateendpoints":
            refs.append(("properties.subnet.id", nested(body, "properties", "subnet", "id")))
            for i, c in enumerate(nested(body, "properties", "privateLinkServiceConnections")
                                  or []):
                refs.append(("properties.privateLinkServiceConnections[%d].properties."
                             "privateLinkServiceId" % i,
                             nested(c, "properties", "privateLinkServiceId")))
        for where, target in refs:
            if not isinstance(target, str) or not target:
                raise arm_error(400, "LinkedInvalidPropertyId",
                                "Property id '%s' at path '%s' is invalid. Expect fully "
                                "qualified resource Id that start with '/subscriptions/"
                                "{subscriptionId}' or '/providers/{resourceProviderNamespace}/'."
                                % (target if isinstance(target, str) else "", where))
            if not self.stands(target):
                raise arm_error(400, "InvalidResourceReference",
                                "Resource %s referenced by resource %s was not found. Please "
                                "make sure that the referenced resource exists, and that both "
                                "resources are in the same region." % (target, p.id))
        if kind == "microsoft.compute/virtualmachines":
            for disk_ref in [t for w_, t in refs if "dataDisks" in w_]:
                holder = self.vm_holding_disk(disk_ref)
                if holder and holder.path.key != p.key:
                    raise arm_error(409, "OperationNotAllowed",
                                    "Disk %s is already attached to VM %s."
                                    % (Path(disk_ref).name, holder.path.id))

    def stands(self, target):
        t = Path(urllib.parse.unquote(target))
        return self.world.exists(t) or self.embedded(t) is not None

    def vm_holding_disk(self, disk_id):
        key = ref_key(disk_id)
        for item in self.world.items.values():
            if item.path.type_key != "microsoft.compute/virtualmachines":
                continue
            for disk in nested(item.body, "properties", "storageProfile", "dataDisks") or []:
                if ref_key(nested(disk, "managedDisk", "id")) == key:
                    return item
        return None

    # -- the special PUTs ------------------------------------------------------------------

    def put_microsoft_authorization_roleassignments(self, p, body):
        w = self.world
        if not GUID.match(p.name or ""):
            raise arm_error(400, "InvalidRoleAssignmentId",
                            "The role assignment ID '%s' is not valid. The role assignment ID "
                            "must be a GUID." % p.name)
        props = body.get("properties", {})
        definition = props.get("roleDefinitionId", "")
        if not re.match(r"^/subscriptions/[^/]+/providers/Microsoft\.Authorization/"
                        r"roleDefinitions/[0-9a-fA-F-]{36}$", definition or "", re.IGNORECASE):
            raise arm_error(400, "InvalidRoleDefinitionId",
                            "The role definition ID '%s' is not valid." % definition)
        principal = props.get("principalId", "")
        known = set(w.principals)
        for item in w.items.values():
            if item.path.type_key == "microsoft.managedidentity/userassignedidentities":
                known.add(nested(item.body, "properties", "principalId"))
        delayed = w.settings.get("principal_not_found", 0) > 0
        if principal not in known or delayed:
            if delayed and principal in known:
                w.settings["principal_not_found"] -= 1
            raise arm_error(400, "PrincipalNotFound",
                            "Principal %s does not exist in the directory %s. Check that you "
                            "have the correct principal ID. If you are creating this principal "
                            "and then immediately assigning a role, this error might be "
                            "related to a replication delay." % (principal, w.login["tenant"]))
        for item in w.items.values():
            if item.path.type_key != ROLE_ASSIGNMENT or item.path.key == p.key:
                continue
            other = item.body.get("properties", {})
            if item.path.scope.lower() == p.scope.lower() and \
                    other.get("principalId") == principal and \
                    str(other.get("roleDefinitionId", "")).lower() == definition.lower():
                raise arm_error(409, "RoleAssignmentExists", "The role assignment already "
                                                             "exists.")
        return None

    def put_microsoft_recoveryservices_vaults_backupfabrics_protectioncontainers_protecteditems(
            self, p, body):
        props = body.get("properties", {})
        source = props.get("sourceResourceId", "")
        target = Path(source) if isinstance(source, str) and source else None
        if target is None or not self.world.exists(target) or \
                target.type_key != "microsoft.compute/virtualmachines":
            raise arm_error(400, "BMSUserErrorInvalidSourceResourceId",
                            "The source resource %r is not a virtual machine that exists."
                            % source)
        container = Path(p.parent).name or ""
        wanted_container = "iaasvmcontainer;iaasvmcontainerv2;%s;%s" % (target.group, target.name)
        wanted_item = "vm;iaasvmcontainerv2;%s;%s" % (target.group, target.name)
        if container.lower() != wanted_container.lower() or \
                (p.name or "").lower() != wanted_item.lower():
            raise arm_error(400, "BMSUserErrorInvalidInput",
                            "Protection container %r and item %r do not name the machine %s "
                            "(expected %r and %r)." % (container, p.name, source,
                                                       wanted_container, wanted_item))
        policy = props.get("policyId", "")
        if not isinstance(policy, str) or not policy or not self.world.exists(Path(policy)):
            raise arm_error(400, "BMSUserErrorPolicyNotExist",
                            "The backup policy %r does not exist." % policy)
        props.setdefault("friendlyName", target.name)
        props.setdefault("workloadType", "VM")
        props["containerName"] = container
        return None

    # -- PATCH, tags and DELETE ----------------------------------------------------------

    def patch(self, p, body):
        w = self.world
        item = w.items.get(p.key)
        if item is None or item.deleting is not None:
            raise w.not_found(p)
        if not isinstance(body, dict):
            body = {}
        for key, value in body.items():
            if key == "properties" and isinstance(value, dict):
                item.body.setdefault("properties", {}).update(copy.deepcopy(value))
            else:
                item.body[key] = copy.deepcopy(value)
        return 200, view(w, item), {}

    def tags_at_scope(self, method, scope, body):
        w = self.world
        item = w.items.get(scope.key)
        if item is None or item.deleting is not None:
            raise w.not_found(scope)
        tags = item.body.get("tags") or {}
        if method in ("PUT", "PATCH"):
            given = nested(body, "properties", "tags") or {}
            operation = body.get("operation", "Replace") if method == "PATCH" else "Replace"
            if operation == "Merge":
                tags = dict(tags, **given)
            elif operation == "Delete":
                tags = {k: v for k, v in tags.items() if k not in given}
            else:
                tags = dict(given)
            item.body["tags"] = tags
        elif method == "DELETE":
            item.body["tags"] = {}
            tags = {}
        return 200, {"id": scope.id + "/providers/Microsoft.Resources/tags/default",
                     "name": "default", "type": "Microsoft.Resources/tags",
                     "properties": {"tags": tags}}, {}

    def delete(self, p):
        w = self.world
        item = w.items.get(p.key)
        if item is None or item.deleting is not None:
            if p.type_key == "microsoft.resources/resourcegroups" and item is None:
                raise w.not_found(p)
            return (202 if item is not None else 204), None, {}
        self.check_unused(item)
        if p.type_key == PROTECTED_ITEM and self.soft_delete(Path(p.key.split(
                "/backupfabrics/")[0])) != "Disabled":
            props = item.body.setdefault("properties", {})
            props["isScheduledForDeferredDelete"] = True
            props["protectionState"] = "ProtectionStopped"
            props["deferredDeleteTimeInUTC"] = utc_now()
            return 202, None, {}
        script = w.take(w.deletions, p)
        polls = int(script.get("polls", 0)) if script else 0
        if polls > 0:
            item.deleting = polls
            return 202, None, {}
        world_remove(w, item)
        return 200, None, {}

    def soft_delete(self, vault):
        w = self.world
        config = w.items.get(vault.key + "/backupconfig/vaultconfig")
        state = nested(config.body, "properties", "softDeleteFeatureState") if config else None
        if state is None:
            item = w.items.get(vault.key)
            state = nested(item.body if item else {}, "properties", "securitySettings",
                           "softDeleteSettings", "softDeleteState")
        return state or "Enabled"

    def check_unused(self, item):
        """Azure refuses to delete what another resource still uses."""
        w = self.world
        kind = item.path.type_key
        key = item.path.key
        users = []
        for other in w.items.values():
            if other is item or other.deleting is not None:
                continue
            okind = other.path.type_key
            if kind == "microsoft.network/networkinterfaces" and \
                    okind == "microsoft.compute/virtualmachines":
                if any(ref_key(nested(n, "id")) == key for n in nested(
                        other.body, "properties", "networkProfile", "networkInterfaces") or []):
                    users.append(("NicInUse", other))
            elif kind == "microsoft.compute/disks" and okind == "microsoft.compute/virtualmachines":
                if any(ref_key(nested(d, "managedDisk", "id")) == key for d in nested(
                        other.body, "properties", "storageProfile", "dataDisks") or []):
                    users.append(("OperationNotAllowed", other))
            elif okind == "microsoft.network/networkinterfaces" and kind in (
                    "microsoft.network/publicipaddresses", "microsoft.network/virtualnetworks",
                    "microsoft.network/networksecuritygroups"):
                configs = nested(other.body, "properties", "ipConfigurations") or []
                if kind == "microsoft.network/publicipaddresses" and any(
                        ref_key(nested(c, "properties", "publicIPAddress", "id")) == key
                        for c in configs):
                    users.append(("PublicIPAddressInUse", other))
                if kind == "microsoft.network/virtualnetworks" and any(
                        (ref_key(nested(c, "properties", "subnet", "id")) or "").startswith(
                            key + "/subnets/") for c in configs):
                    users.append(("InUseSubnetCannotBeDeleted", other))
                if kind == "microsoft.network/networksecuritygroups" and ref_key(nested(
                        other.body, "properties", "networkSecurityGroup", "id")) == key:
                    users.append(("InUseNetworkSecurityGroupCannotBeDeleted", other))
            elif okind == "microsoft.network/privateendpoints" and \
                    kind == "microsoft.network/virtualnetworks":
                if (ref_key(nested(other.body, "properties", "subnet", "id")) or "").startswith(
                        key + "/subnets/"):
                    users.append(("InUseSubnetCannotBeDeleted", other))
        if users:
            code, user = users[0]
            status = 409 if code == "OperationNotAllowed" else 400
            raise arm_error(status, code, "%s %s is in use by %s and cannot be deleted."
                            % (item.path.type, item.path.id, user.path.id))
        if kind == "microsoft.recoveryservices/vaults":
            held = [i for i in w.below(item.path) if i.path.type_key == PROTECTED_ITEM]
            if held:
                raise arm_error(400, "ServiceResourceNotEmpty",
                                "Vault %s cannot be deleted as there are existing resources "
                                "within the vault (%d protected item(s), soft-deleted ones "
                                "included)." % (item.path.name, len(held)))

    # -- listings and readings -----------------------------------------------------------

    def listing(self, query, items, groups=False, plain=False):
        w = self.world
        text = query.get("$filter", [None])[0]
        if text is not None and not plain:
            keep = parse_filter(text, groups)
            items = [i for i in items if keep(i)]
        def link_to(skip_to):
            rest = {k: v for k, v in query.items() if k != "$skiptoken"}
            rest["$skiptoken"] = [str(skip_to)]
            return "%s%s?%s" % (self.base_url, self.current_path,
                                urllib.parse.urlencode(rest, doseq=True,
                                                       quote_via=urllib.parse.quote))

        if w.settings.get("empty_first_page") and "$skiptoken" not in query:
            return 200, {"value": [], "nextLink": link_to(0)}, {}
        skip = int(query.get("$skiptoken", ["0"])[0] or 0)
        size = int(w.settings.get("page_size", 1000))
        page = items[skip:skip + size]
        out = {"value": [self.entry(i) if not plain else view(w, i) for i in page]}
        if skip + size < len(items):
            out["nextLink"] = link_to(skip + size)
        return 200, out, {}

    def entry(self, item):
        """A resource as the listings show it."""
        entry = {"id": item.path.id, "name": item.path.name, "type": item.path.type}
        for key in ("location", "tags", "kind", "sku", "managedBy", "identity"):
            if key in item.body and item.body[key] is not None:
                entry[key] = copy.deepcopy(item.body[key])
        if item.path.type_key == "microsoft.resources/resourcegroups":
            entry["properties"] = {"provisioningState": item.state()}
        return entry

    def instance_view(self, vm):
        w = self.world
        item = w.items.get(vm.key)
        if item is None or item.deleting is not None:
            raise w.not_found(vm)
        script = w.instance_views.get(vm.key) or w.instance_views.get((vm.name or "").lower())
        if script and "view" in script:
            return 200, copy.deepcopy(script["view"]), {}
        script = script or {}
        provisioning = script.get("provisioning", item.state().lower())
        power = script.get("power", "running" if provisioning == "succeeded" else "stopped")
        statuses = [{"code": "ProvisioningState/%s" % provisioning, "level": "Info",
                     "displayStatus": "Provisioning %s" % provisioning},
                    {"code": "PowerState/%s" % power, "level": "Info",
                     "displayStatus": "VM %s" % power}]
        out = {"computerName": nested(item.body, "properties", "osProfile", "computerName"),
               "statuses": statuses}
        agent = script.get("agent", "Ready")
        if agent is not None:
            out["vmAgent"] = {"vmAgentVersion": "2.11.1.12",
                              "statuses": [{"code": "ProvisioningState/succeeded",
                                            "level": "Info", "displayStatus": agent}]}
        return 200, out, {}

    def metrics(self, resource, query):
        w = self.world
        if not w.exists(resource):
            raise w.not_found(resource)
        timespan = query.get("timespan", [""])[0]
        if not re.match(r"^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}(:\d{2}(\.\d+)?)?Z?/"
                        r"\d{4}-\d{2}-\d{2}T\d{2}:\d{2}(:\d{2}(\.\d+)?)?Z?$", timespan):
            raise arm_error(400, "BadRequest", "Invalid timespan %r: expected "
                                               "<start>/<end> in ISO 8601." % timespan)
        script = w.metrics.get(resource.key) or w.metrics.get("*") or {}
        reading = "write" if "$filter" in query else "all"
        series = script.get(reading, [[]])
        value = []
        if series is not None:
            timeseries = []
            for totals in series:
                data = [{"timeStamp": "2026-01-01T00:%02d:00Z" % (i % 60), "total": t}
                        for i, t in enumerate(totals)]
                timeseries.append({"metadatavalues": [], "data": data})
            value.append({"id": resource.id + "/providers/Microsoft.Insights/metrics/"
                                              "Transactions",
                          "type": "Microsoft.Insights/metrics",
                          "name": {"value": "Transactions", "localizedValue": "Transactions"},
                          "displayDescription": "The number of requests made to a storage "
                                                "service.",
                          "unit": "Count", "timeseries": timeseries, "errorCode": "Success"})
        return 200, {"cost": 0, "timespan": timespan,
                     "interval": query.get("interval", ["PT1M"])[0],
                     "value": value, "namespace": "Microsoft.Storage/storageAccounts",
                     "resourceregion": "westeurope"}, {}


FILTER_TERM = re.compile(r"\s*(\w+)\s+eq\s+'((?:[^']|'')*)'\s*")


def parse_filter(text, groups):
    """A predicate over items for a listing's $filter; refuses what Resource Manager
    refuses."""
    terms = []
    for part in re.split(r"\s+and\s+", text.strip()):
        m = FILTER_TERM.fullmatch(part)
        if not m:
            raise arm_error(400, "InvalidFilterInQueryString",
                            "Invalid $filter '%s' specified in the query string." % text)
        name, value = m.group(1), m.group(2).replace("''", "'")
        allowed = ("tagName", "tagValue") if groups else (
            "tagName", "tagValue", "resourceType", "resourceGroup", "name")
        if name not in allowed:
            raise arm_error(400, "InvalidFilterInQueryString",
                            "The $filter '%s' names '%s', which this listing does not filter "
                            "by." % (text, name))
        terms.append((name, value))
    names = [n for n, _ in terms]
    if "tagValue" in names and "tagName" not in names:
        raise arm_error(400, "InvalidFilterInQueryString",
                        "A tagValue filter needs a tagName filter: '%s'." % text)

    def keep(item):
        tags = item.body.get("tags") or {}
        tag_name = next((v for n, v in terms if n == "tagName"), None)
        for name, value in terms:
            if name == "tagName":
                if not any(k.lower() == value.lower() for k in tags):
                    return False
            elif name == "tagValue":
                if not any(k.lower() == tag_name.lower() and v == value
                           for k, v in tags.items()):
                    return False
            elif name == "resourceType":
                if item.path.type_key != value.lower():
                    return False
            elif name == "resourceGroup":
                if (item.path.group or "").lower() != value.lower():
                    return False
            elif name == "name":
                if (item.path.name or "") != value:
                    return False
        return True

    return keep


# -- sign-in -------------------------------------------------------------------------------

def audience_of(scope):
    text = scope or ""
    if text.endswith("/.default"):
        text = text[:-len("/.default")]
    return text.rstrip("/")


class Login:
    def __init__(self, world):
        self.world = world

    def issue(self, source, scope, client_id, as_strings, status=200):
        w = self.world
        lifetime = int(w.login.get("token_lifetime", 3599))
        token = "fake-%s-%s" % (source, secrets.token_hex(16))
        w.tokens[token] = {"audience": audience_of(scope), "expires": time.time() + lifetime}
        w.token_log.append({"seq": len(w.token_log) + 1, "source": source, "scope": scope,
                            "audience": audience_of(scope), "client_id": client_id,
                            "status": status, "access_token": token})
        if as_strings:
            now = int(time.time())
            return {"access_token": token, "client_id": client_id or w.login["client_id"],
                    "expires_in": str(lifetime), "expires_on": str(now + lifetime),
                    "ext_expires_in": str(lifetime), "not_before": str(now),
                    "resource": scope, "token_type": "Bearer"}
        return {"token_type": "Bearer", "expires_in": lifetime, "ext_expires_in": lifetime,
                "access_token": token}

    def refuse(self, source, scope, client_id, status, body):
        self.world.token_log.append({"seq": len(self.world.token_log) + 1, "source": source,
                                     "scope": scope, "audience": audience_of(scope),
                                     "client_id": client_id, "status": status})
        raise Reply(status, body)

    def token_endpoint(self, tenant, method, headers, body_text, problems):
        w = self.world
        aad = lambda error, code, text: {  # noqa: E731
            "error": error, "error_description": "AADSTS%s: %s" % (code, text),
            "error_codes": [int(code)], "timestamp": utc_now(),
            "trace_id": str(uuid.uuid4()), "correlation_id": str(uuid.uuid4())}
        if method != "POST":
            problems.append("the token endpoint takes POST, not %s" % method)
            raise Reply(405, aad("invalid_request", "900561",
                                 "The endpoint only accepts POST requests."))
        content_type = (headers.get("content-type") or "").split(";")[0].strip().lower()
        if content_type != "application/x-www-form-urlencoded":
            problems.append("the token request is sent as %r, not a form" % content_type)
        form = urllib.parse.parse_qs(body_text, keep_blank_values=True)
        field = lambda name: (form.get(name) or [None])[0]  # noqa: E731
        scope, client_id = field("scope"), field("client_id")
        source = "assertion" if field("client_assertion") is not None else "secret"
        refuse = lambda status, error, code, text: self.refuse(  # noqa: E731
            source, scope, client_id, status, aad(error, code, text))
        if field("grant_type") != "client_credentials":
            problems.append("grant_type %r is not client_credentials" % field("grant_type"))
            refuse(400, "unsupported_grant_type", "70003",
                   "The app requested an unsupported grant type.")
        if tenant.lower() != str(w.login["tenant"]).lower():
            refuse(400, "invalid_tenant", "90002", "Tenant '%s' not found." % tenant)
        if not scope or not scope.endswith("/.default") or " " in scope.strip():
            problems.append("scope %r is not one resource's /.default" % scope)
            refuse(400, "invalid_scope", "1002012",
                   "The provided value for scope %s is not valid." % scope)
        if client_id != w.login["client_id"]:
            refuse(400, "unauthorized_client", "700016",
                   "Application with identifier '%s' was not found in the directory."
                   % client_id)
        if source == "secret":
            if field("client_secret") is None:
                problems.append("the token request carries neither a secret nor an assertion")
            if w.login.get("client_secret") is None or \
                    field("client_secret") != w.login["client_secret"]:
                refuse(401, "invalid_client", "7000215",
                       "Invalid client secret provided. Ensure the secret being sent in the "
                       "request is the client secret value.")
        else:
            if field("client_assertion_type") != \
                    "urn:ietf:params:oauth:client-assertion-type:jwt-bearer":
                problems.append("client_assertion_type %r is not the JWT bearer type"
                                % field("client_assertion_type"))
            if w.login.get("federated_token") is None or \
                    field("client_assertion") != w.login["federated_token"]:
                refuse(400, "invalid_client", "70021",
                       "No matching federated identity record found for presented assertion.")
        return 200, self.issue(source, scope, client_id, False), {}

    def identity_endpoint(self, method, headers, query, problems):
        w = self.world
        resource = (query.get("resource") or [None])[0]
        client_id = (query.get("client_id") or [None])[0]
        if (query.get("api-version") or [None])[0] != "2019-08-01":
            problems.append("the identity endpoint is asked with api-version %r, not 2019-08-01"
                            % (query.get("api-version") or [None])[0])
        if not resource:
            problems.append("the identity endpoint is asked for no resource")
        if w.login.get("identity_header") is None or \
                headers.get("x-identity-header") != w.login["identity_header"]:
            self.refuse("identity", resource, client_id, 401, {
                "statusCode": 401, "message": "Unauthorized: X-IDENTITY-HEADER is missing or "
                                              "wrong."})
        return 200, self.issue("identity", resource, client_id, True), {}

    def imds(self, method, headers, query, problems):
        resource = (query.get("resource") or [None])[0]
        client_id = (query.get("client_id") or [None])[0]
        if not (query.get("api-version") or [None])[0]:
            problems.append("the metadata service is asked without api-version")
        if headers.get("metadata") != "true":
            self.refuse("imds", resource, client_id, 400, {
                "error": "invalid_request",
                "error_description": "Required metadata header not specified"})
        if "x-forwarded-for" in headers:
            self.refuse("imds", resource, client_id, 400, {
                "error": "invalid_request",
                "error_description": "Requests through a proxy are not allowed"})
        if not resource:
            problems.append("the metadata service is asked for no resource")
            self.refuse("imds", resource, client_id, 400, {
                "error": "invalid_request",
                "error_description": "Required query variable 'resource' is missing"})
        return 200, self.issue("imds", resource, client_id, True), {}


# -- HTTP ----------------------------------------------------------------------------------

TOKEN_PATH = re.compile(r"^/([^/]+)/oauth2/v2\.0/token$")
DOT_SEGMENT = re.compile(r"(^|/)(\.|%2e){1,2}(/|$)", re.IGNORECASE)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    world = None
    base_url = None

    def setup(self):
        super().setup()
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def log_message(self, format, *args):  # noqa: A002 - the base class's name
        pass

    def read_body(self):
        if (self.headers.get("Transfer-Encoding") or "").lower() == "chunked":
            data = b""
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    self.rfile.readline()
                    return data
                data += self.rfile.read(size)
                self.rfile.readline()
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def handle_any(self):
        raw = self.read_body()
        raw_path, _, query_text = self.path.partition("?")
        if raw_path.startswith("/__fake/"):
            return self.control(raw_path[len("/__fake/"):], raw)
        w = self.world
        with w.lock:
            status, body, headers, fault = self.answer(raw_path, query_text, raw)
        if fault is not None:
            return self.send_fault(fault)
        self.send(status, body, headers)

    def answer(self, raw_path, query_text, raw):
        w = self.world
        headers = {k.lower(): v for k, v in self.headers.items()}
        query = urllib.parse.parse_qs(query_text, keep_blank_values=True)
        body_text = raw.decode("utf-8", errors="replace")
        try:
            parsed = json.loads(body_text) if body_text else None
        except ValueError:
            parsed = None
        w.request_seq += 1
        entry = {"seq": w.request_seq, "method": self.command, "path": raw_path,
                 "query": query_text, "params": {k: v[-1] for k, v in query.items()},
                 "api_version": None, "operation": None, "headers": headers,
                 "body": body_text, "json": parsed, "status": None}
        w.log.append(entry)
        path = urllib.parse.unquote(raw_path)
        problems = []
        violation_kind = "description"
        check = None
        m = TOKEN_PATH.match(raw_path)
        if m:
            entry["kind"] = violation_kind = "login"
            handler = lambda: Login(w).token_endpoint(  # noqa: E731
                urllib.parse.unquote(m.group(1)), self.command, headers, body_text, problems)
        elif raw_path == "/msi/token":
            entry["kind"] = violation_kind = "identity"
            handler = lambda: Login(w).identity_endpoint(  # noqa: E731
                self.command, headers, query, problems)
        elif raw_path == "/metadata/identity/oauth2/token":
            entry["kind"] = violation_kind = "imds"
            handler = lambda: Login(w).imds(self.command, headers, query, problems)  # noqa
        else:
            entry["kind"] = "arm"
            if DOT_SEGMENT.search(raw_path):
                check = azure_api.Check(None, problems=["the path holds a dot segment"])
            else:
                check = w.descriptions.check(self.command, raw_path, query_text, raw,
                                             headers.get("content-type"))
            entry["api_version"] = check.api_version
            entry["operation"] = check.operation_id
            problems += check.problems
            handler = lambda: self.arm(path, query, parsed, check)  # noqa: E731
        auth_problem = self.auth_problem(headers) if entry["kind"] == "arm" else None
        fault = w.fault_for(entry["kind"], self.command, path, query_text, entry["operation"])
        status, body, extra = 500, None, {}
        if fault is None or fault.get("serve"):
            try:
                if auth_problem:
                    raise Reply(401, {"error": {"code": "InvalidAuthenticationToken",
                                                "message": auth_problem}},
                                {"WWW-Authenticate": 'Bearer authorization_uri="%s", '
                                 'error="invalid_token"' % self.base_url})
                if check is not None and check.problems:
                    raise arm_error(400, "RequestNotInApiDescriptions",
                                    "Azure's API descriptions do not cover this request: "
                                    + "; ".join(check.problems))
                status, body, extra = handler()
            except Reply as reply:
                status, body, extra = reply.status, reply.body, reply.headers
            except Exception as problem:  # a fault of the fake: say so, never hang
                status, body = 500, {"error": {"code": "FakeInternalError",
                                               "message": "%s: %s" % (type(problem).__name__,
                                                                      problem)}}
        # The sign-in endpoints find their problems while they answer, so violations are
        # recorded once the answer is known.
        if problems:
            self.violate(violation_kind, entry, problems)
        if auth_problem:
            self.violate("auth", entry, [auth_problem])
        if fault is not None:
            entry["status"] = int(fault.get("status", 500))
            return None, None, None, fault
        entry["status"] = status
        if entry["kind"] == "arm":
            extra = dict(extra)
            extra.setdefault("x-ms-correlation-request-id", str(uuid.uuid4()))
            extra.setdefault("x-ms-request-id", str(uuid.uuid4()))
        return status, body, extra, None

    def arm(self, path, query, body, check):
        arm = Arm(self.world, self.base_url)
        arm.current_path = self.path.partition("?")[0]
        return arm.serve(self.command, path, query, body, check)

    def auth_problem(self, headers):
        value = headers.get("authorization")
        if not value:
            return "no Authorization header"
        if not value.startswith("Bearer "):
            return "the Authorization header is not a bearer token"
        token = self.world.tokens.get(value[len("Bearer "):])
        if token is None:
            return "the bearer token was not handed out by the sign-in endpoints"
        if token["expires"] < time.time():
            return "the bearer token has expired"
        allowed = set(ARM_AUDIENCES) | {self.base_url.rstrip("/")} | {
            str(url).rstrip("/") for url in self.world.settings.get("resource_manager_urls", [])}
        if token["audience"] not in allowed:
            return "the bearer token is for %s, not Resource Manager" % token["audience"]
        return None

    def violate(self, kind, entry, problems):
        self.world.violations.append({
            "seq": entry["seq"], "kind": kind, "method": entry["method"],
            "path": entry["path"], "query": entry["query"],
            "api_version": entry["api_version"], "operation": entry["operation"],
            "problems": list(problems)})

    # -- control ---------------------------------------------------------------------------

    def control(self, what, raw):
        w = self.world
        with w.lock:
            try:
                if self.command == "GET" and what == "log":
                    return self.send(200, {"requests": w.log})
                if self.command == "GET" and what == "violations":
                    return self.send(200, {"violations": w.violations})
                if self.command == "GET" and what == "tokens":
                    return self.send(200, {"requests": w.token_log})
                if self.command == "GET" and what == "resources":
                    arm = Arm(w, self.base_url)
                    return self.send(200, {"resources": [view(w, i, expand="instanceView")
                                                         for i in arm.ordered()]})
                if self.command == "POST" and what == "script":
                    w.apply_script(json.loads(raw.decode("utf-8") or "{}"))
                    return self.send(200, {"ok": True})
                if self.command == "POST" and what == "clear":
                    w.log.clear()
                    w.violations.clear()
                    w.token_log.clear()
                    return self.send(200, {"ok": True})
            except (ValueError, KeyError, TypeError) as problem:
                return self.send(400, {"error": "%s: %s" % (type(problem).__name__, problem)})
        self.send(404, {"error": "no control %s /__fake/%s" % (self.command, what)})

    # -- replies ---------------------------------------------------------------------------

    def send(self, status, body, headers=None):
        data = b"" if body is None else json.dumps(body, separators=(",", ":")).encode()
        self.send_response_only(status)
        if body is not None:
            self.send_header("Content-Type", "application/json; charset=utf-8")
        for name, value in (headers or {}).items():
            self.send_header(name, str(value))
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)
        self.wfile.flush()

    def send_fault(self, fault):
        if fault.get("delay_ms"):
            time.sleep(fault["delay_ms"] / 1000.0)
        if fault.get("close"):
            self.close_connection = True
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            return
        headers = dict(fault.get("headers", {}))
        if "json" in fault:
            data = json.dumps(fault["json"], separators=(",", ":")).encode()
            headers.setdefault("Content-Type", "application/json; charset=utf-8")
        else:
            data = fault.get("body", "").encode()
            if data:
                headers.setdefault("Content-Type", "text/plain; charset=utf-8")
        if fault.get("correlation_id") is not None:
            headers["x-ms-correlation-request-id"] = fault["correlation_id"]
        self.send_response_only(int(fault.get("status", 500)))
        for name, value in headers.items():
            self.send_header(name, str(value))
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
        self.wfile.flush()

    do_GET = handle_any
    do_POST = handle_any
    do_PUT = handle_any
    do_DELETE = handle_any
    do_PATCH = handle_any
    do_HEAD = handle_any


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--seed")
    parser.add_argument("--descriptions", default=os.path.join(here, "azure-api",
                                                               "descriptions"))
    args = parser.parse_args()
    world = World(azure_api.Descriptions(args.descriptions))
    if args.seed:
        with open(args.seed, encoding="utf-8") as source:
            world.apply_script(json.load(source))
    Handler.world = world
    Handler.base_url = "http://127.0.0.1:%d" % args.port
    server = Server(("127.0.0.1", args.port), Handler)
    server.serve_forever()


if __name__ == "__main__":
    main()
