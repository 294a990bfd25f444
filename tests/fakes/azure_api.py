"""Azure Resource Manager's published API descriptions, as a checker of requests.

    descriptions = Descriptions("tests/fakes/azure-api/descriptions")
    check = descriptions.check(method, path, query_text, body_bytes, content_type)

The descriptions are swagger 2.0 files kept under their published paths; every file under a
folder named by an api-version (stable/2023-09-01/...) describes operations at that version.
`check` looks up the one operation that the method, the path and the "api-version" query
parameter name, and checks the request against it:

- the path's parameters against their patterns and lengths, the query's required parameters,
  and no query parameter the operation does not take ($skiptoken, which next-page links carry,
  aside);
- the body: required when the operation requires one, refused when it takes none, JSON sent as
  application/json, and valid against the operation's schema: JSON Schema draft 4 over the
  swagger definitions with every $ref resolved across files, a discriminated base validated as
  the subtype that its discriminator names, x-nullable honoured; no readOnly member sent, and no
  member that the schema does not know (swagger schemas rarely close their objects, but a member
  Resource Manager does not know is silently dropped, so sending one is always a mistake).

A reference to a definition that the shared common types lack is unconstrained. Where this copy
of a description is of another revision of the api-version than the one the requests are written
against, AMENDMENTS below adds what that revision lacks, each with its reason.

The generic resource operations of Microsoft.Resources (a provider namespace and a resource type
as path parameters, or a whole resource id as the only path segment) are left out: their
api-version is the target type's, not 2021-04-01, so matching them would take any path at all.
"""

import json
import os
import re
import urllib.parse

import jsonschema

VERSION_FOLDER = re.compile(r"^\d{4}-\d{2}-\d{2}(-preview)?$")

# Query parameters that any listing's next-page link may carry.
PAGING_PARAMETERS = {"$skiptoken"}

# What this copy's revision of an api-version lacks and the requests of the tool send: each entry
# names a file, a JSON pointer into it and the schema to put there.
AMENDMENTS = [
    {
        # Vault soft-delete settings are part of the api-version the tool writes vault bodies
        # against; the revision copied here predates them.
        "file": "recoveryservices/resource-manager/Microsoft.RecoveryServices/stable/2023-04-01/"
                "vaults.json",
        "pointer": "/definitions/SecuritySettings/properties/softDeleteSettings",
        "schema": {
            "type": "object",
            "description": "Soft delete settings of the vault.",
            "properties": {
                "softDeleteState": {
                    "type": "string",
                    "enum": ["Invalid", "Enabled", "Disabled", "AlwaysON"],
                },
                "softDeleteRetentionPeriodInDays": {"type": "integer", "format": "int32"},
                "enhancedSecurityState": {
                    "type": "string",
                    "enum": ["Invalid", "Enabled", "Disabled", "AlwaysON"],
                },
            },
        },
    },
]


class Check:
    """What the descriptions say of one request."""

    def __init__(self, api_version, operation=None, problems=None, path_parameters=None):
        self.api_version = api_version
        self.operation = operation  # the Operation, when one was found
        self.problems = problems or []  # texts; empty when the request is described
        self.path_parameters = path_parameters or {}

    @property
    def ok(self):
        return not self.problems

    @property
    def operation_id(self):
        return self.operation.operation_id if self.operation else None


class Operation:
    def __init__(self, version, file, method, template, spec, parameters):
        self.version = version
        self.file = file
        self.method = method
        self.template = template
        self.operation_id = spec.get("operationId", "")
        self.parameters = parameters  # resolved parameter objects
        self.regex, self.names, self.weight = compile_template(template, parameters)


def compile_template(template, parameters):
    """A case-insensitive regex of the path template: a parameter matches one segment, or any
    number of them when it is marked x-ms-skip-url-encoding (a scope or a resource id)."""
    by_name = {p["name"]: p for p in parameters if p.get("in") == "path"}
    pattern = ""
    names = []
    weight = 0
    for piece in re.split(r"(\{[^}]+\})", template.rstrip("/") or "/"):
        if piece.startswith("{") and piece.endswith("}"):
            name = piece[1:-1]
            names.append(name)
            if by_name.get(name, {}).get("x-ms-skip-url-encoding"):
                pattern += "(.+?)"
            else:
                pattern += "([^/]+)"
        else:
            pattern += re.escape(piece)
            weight += len(piece)
    return re.compile("^" + pattern + "/?$", re.IGNORECASE), names, weight


def version_of(relative):
    for part in reversed(relative.split("/")[:-1]):
        if VERSION_FOLDER.match(part):
            return part
    return None


def is_generic(template):
    literal = re.sub(r"\{[^}]+\}", "", template).strip("/")
    return not literal or "{parentResourcePath}" in template


class Descriptions:
    def __init__(self, root):
        self.root = os.path.abspath(root)
        self.documents = {}  # absolute path -> parsed JSON
        for folder, _, files in os.walk(self.root):
            for name in files:
                if name.endswith(".json"):
                    path = os.path.join(folder, name)
                    with open(path, encoding="utf-8") as source:
                        self.documents[path] = json.load(source)
        for amendment in AMENDMENTS:
            document = self.documents[os.path.join(self.root, amendment["file"])]
            *parents, last = amendment["pointer"].strip("/").split("/")
            node = document
            for part in parents:
                node = node[part]
            node[last] = amendment["schema"]
        self.definitions = {}  # mangled name -> converted schema
        self.mangled = {}  # (file, definition name) -> mangled name
        self.missing = set()  # mangled names of definitions that no file holds
        self.subtypes = {}  # (file, base name) -> {discriminator value: (file, name)}
        self._index_subtypes()
        self.operations = {}  # version -> [Operation]
        for path, document in sorted(self.documents.items()):
            relative = os.path.relpath(path, self.root).replace(os.sep, "/")
            version = version_of(relative)
            if version is None:
                continue
            for template, item in document.get("paths", {}).items():
                if is_generic(template):
                    continue
                shared = item.get("parameters", [])
                for method, spec in item.items():
                    if method == "parameters":
                        continue
                    parameters = {}
                    for raw in shared + spec.get("parameters", []):
                        p = self._parameter(path, raw)
                        parameters[(p.get("in"), p.get("name"))] = p
                    self.operations.setdefault(version, []).append(
                        Operation(version, path, method.upper(), template, spec,
                                  list(parameters.values())))
        self.validator_class = jsonschema.validators.extend(
            jsonschema.Draft4Validator, {"x-fake-dispatch": dispatch})
        self._validators = {}

    # -- references ------------------------------------------------------------------------

    def _target(self, base_file, ref):
        """(file, pointer parts) of a $ref written in base_file."""
        file_part, _, pointer = ref.partition("#")
        target = os.path.normpath(os.path.join(os.path.dirname(base_file), file_part)) \
            if file_part else base_file
        return target, [urllib.parse.unquote(p) for p in pointer.strip("/").split("/") if p]

    def _lookup(self, file, parts):
        node = self.documents.get(file)
        for part in parts:
            if not isinstance(node, dict) or part not in node:
                return None
            node = node[part]
        return node

    def _parameter(self, file, raw):
        seen = 0
        while "$ref" in raw and seen < 10:
            file, parts = self._target(file, raw["$ref"])
            raw = self._lookup(file, parts) or {}
            seen += 1
        if "schema" in raw:
            raw = dict(raw)
            raw["schema"] = self._convert(file, raw["schema"])
        return raw

    def _index_subtypes(self):
        """Every definition that extends a discriminated base, under the value that names it."""
        parents = {}  # (file, name) -> [(file, name)] of its allOf bases
        for file, document in self.documents.items():
            for name, schema in document.get("definitions", {}).items():
                for member in schema.get("allOf", []) if isinstance(schema, dict) else []:
                    if isinstance(member, dict) and "$ref" in member:
                        target, parts = self._target(file, member["$ref"])
                        if len(parts) == 2 and parts[0] == "definitions":
                            parents.setdefault((file, name), []).append((target, parts[1]))

        def roots(key, seen=()):
            out = []
            for base in parents.get(key, []):
                if base in seen:
                    continue
                schema = self._lookup(base[0], ["definitions", base[1]])
                if isinstance(schema, dict) and "discriminator" in schema:
                    out.append(base)
                out.extend(roots(base, seen + (key,)))
            return out

        for key in parents:
            schema = self._lookup(key[0], ["definitions", key[1]])
            value = schema.get("x-ms-discriminator-value", key[1])
            for base in roots(key):
                self.subtypes.setdefault(base, {})[value] = key

    def _definition(self, file, name, base_only=False):
        """The mangled name of a definition, converting it on first use."""
        key = (file, name)
        if key not in self.mangled:
            stem = os.path.splitext(os.path.basename(file))[0]
            mangled = "%s.%s.%d" % (stem, name, len(self.mangled))
            self.mangled[key] = mangled
            schema = self._lookup(file, ["definitions", name])
            if schema is None:
                self.missing.add(mangled)
                self.definitions[mangled] = {}
            else:
                self.definitions[mangled] = {}  # reserved: recursive definitions refer back
                converted = self._convert(file, schema)
                if "discriminator" in schema:
                    self.definitions[mangled + ".base"] = converted
                    dispatch_map = {}
                    for value, sub in sorted(self.subtypes.get(key, {}).items()):
                        dispatch_map[value] = "#/definitions/" + self._definition(*sub)
                    self.definitions[mangled] = {
                        "allOf": [{"$ref": "#/definitions/" + mangled + ".base"}],
                        "x-fake-dispatch": {
                            "property": schema["discriminator"],
                            "own": schema.get("x-ms-discriminator-value", name),
                            "subtypes": dispatch_map,
                        },
                    }
                else:
                    self.definitions[mangled] = converted
        mangled = self.mangled[key]
        if base_only and mangled + ".base" in self.definitions:
            return mangled + ".base"
        return mangled

    def _ref(self, file, ref, base_only=False):
        target, parts = self._target(file, ref)
        if len(parts) == 2 and parts[0] == "definitions":
            return {"$ref": "#/definitions/" + self._definition(target, parts[1], base_only)}
        node = self._lookup(target, parts)
        return self._convert(target, node) if node is not None else {}

    def _convert(self, file, schema, inherit=False):
        """A draft 4 schema with local references only (to self.definitions)."""
        if isinstance(schema, list):
            return [self._convert(file, s) for s in schema]
        if not isinstance(schema, dict):
            return schema
        if "$ref" in schema:
            reference = self._ref(file, schema["$ref"], base_only=inherit)
            siblings = {k: v for k, v in schema.items() if k not in ("$ref", "description")}
            if not siblings:
                return reference
            out = self._convert(file, siblings)
            out["allOf"] = [reference] + out.get("allOf", [])
            return out
        out = {}
        for key, value in schema.items():
            if key in ("properties", "definitions"):
                out[key] = {k: self._convert(file, v) for k, v in value.items()}
            elif key in ("items", "additionalProperties", "not"):
                out[key] = self._convert(file, value)
            elif key == "allOf":
                # An allOf member that names a discriminated base is inheritance: it takes the
                # base without the dispatch, which would only lead back here.
                out[key] = [self._convert(file, v, inherit=True) for v in value]
            elif key in ("anyOf", "oneOf"):
                out[key] = [self._convert(file, v) for v in value]
            elif key.startswith("x-ms-") or key in ("description", "example", "title",
                                                    "externalDocs", "discriminator"):
                continue
            else:
                out[key] = value
        if schema.get("x-ms-enum", {}).get("modelAsString") is True:
            # An extensible enum: the values listed are the known ones, not the only ones.
            out.pop("enum", None)
        if schema.get("x-nullable") is True and isinstance(out.get("type"), str):
            out["type"] = [out["type"], "null"]
            if "enum" in out:
                out["enum"] = list(out["enum"]) + [None]
        return out

    # -- requests --------------------------------------------------------------------------

    def match(self, version, method, path):
        """The most specific operation of that version, method and path, with its path
        parameters; else (None, the methods that the path has at that version)."""
        best = None
        methods = set()
        for op in self.operations.get(version, []):
            m = op.regex.match(path)
            if not m:
                continue
            if op.method != method:
                methods.add(op.method)
                continue
            if best is None or op.weight > best[0].weight:
                best = (op, dict(zip(op.names, m.groups())))
        if best:
            return best[0], best[1], methods
        return None, None, methods

    def versions_describing(self, method, path):
        return sorted(v for v, ops in self.operations.items()
                      if any(op.method == method and op.regex.match(path) for op in ops))

    def check(self, method, path, query_text, body, content_type):
        """Checks one request; `body` is the raw body (bytes or text), `path` the raw path."""
        query = urllib.parse.parse_qs(query_text, keep_blank_values=True)
        versions = query.get("api-version", [])
        if not versions:
            return Check(None, problems=["no api-version query parameter"])
        if len(versions) > 1:
            return Check(versions[0], problems=["api-version given %d times" % len(versions)])
        version = versions[0]
        if version not in self.operations:
            return Check(version, problems=[
                "no description at api-version %s (the copied descriptions hold %s)"
                % (version, ", ".join(sorted(self.operations)))])
        op, values, methods = self.match(version, method, path)
        if op is None:
            if methods:
                return Check(version, problems=[
                    "%s is not an operation of this path at api-version %s (it takes %s)"
                    % (method, version, ", ".join(sorted(methods)))])
            elsewhere = [v for v in self.versions_describing(method, path) if v != version]
            hint = " (described at api-version %s)" % ", ".join(elsewhere) if elsewhere else ""
            return Check(version, problems=[
                "no operation %s %s at api-version %s%s" % (method, path, version, hint)])
        problems = []
        values = {k: urllib.parse.unquote(v) for k, v in values.items()}
        for p in op.parameters:
            where, name = p.get("in"), p.get("name")
            if where == "path":
                problems += simple_problems("path parameter", name, values.get(name, ""), p)
            elif where == "query":
                given = query.get(name)
                if given is None:
                    if p.get("required"):
                        problems.append("required query parameter %s is missing" % name)
                    continue
                for value in given:
                    problems += simple_problems("query parameter", name, value, p)
        known = {p.get("name") for p in op.parameters if p.get("in") == "query"}
        for name in query:
            if name not in known and name not in PAGING_PARAMETERS:
                problems.append("query parameter %s is not one that %s takes"
                                % (name, op.operation_id))
        body_parameter = next((p for p in op.parameters if p.get("in") == "body"), None)
        raw = body if isinstance(body, (bytes, bytearray)) else (body or "").encode()
        if body_parameter is None:
            if raw:
                problems.append("%s takes no body" % op.operation_id)
        elif not raw:
            if body_parameter.get("required"):
                problems.append("%s requires a body" % op.operation_id)
        else:
            kind = (content_type or "").split(";")[0].strip().lower()
            if kind != "application/json":
                problems.append("the body is sent as %r, not application/json"
                                % (content_type or "no Content-Type"))
            try:
                document = json.loads(raw.decode("utf-8"))
            except (UnicodeDecodeError, ValueError) as e:
                problems.append("the body is not JSON: %s" % e)
            else:
                problems += self.body_problems(op, body_parameter["schema"], document)
        return Check(version, op, problems, values)

    def body_problems(self, op, schema, document):
        key = (op.file, op.template, op.method)
        validator = self._validators.get(key)
        if validator is None:
            root = dict(schema)
            root["definitions"] = self.definitions
            validator = self.validator_class(root)
            self._validators[key] = validator
        problems = []
        for error in sorted(validator.iter_errors(document), key=lambda e: list(e.path)):
            problems.append("body%s: %s" % (pointer(error.path), error.message))
        walk_members(self, schema, document, "", problems, 0)
        return problems


def pointer(path):
    return "".join("/" + str(p) for p in path) if path else ""


def simple_problems(what, name, value, p):
    out = []
    kind = p.get("type", "string")
    if kind == "integer":
        if not re.fullmatch(r"-?\d+", value):
            return ["%s %s=%r is not an integer" % (what, name, value)]
    elif kind == "boolean":
        if value not in ("true", "false"):
            return ["%s %s=%r is not true or false" % (what, name, value)]
    if "enum" in p and value not in p["enum"]:
        modelled = p.get("x-ms-enum", {}).get("modelAsString", False)
        if not modelled:
            out.append("%s %s=%r is not one of %s" % (what, name, value, p["enum"]))
    if "pattern" in p and not re.search(p["pattern"], value):
        out.append("%s %s=%r does not match %s" % (what, name, value, p["pattern"]))
    if "minLength" in p and len(value) < p["minLength"]:
        out.append("%s %s=%r is shorter than %d" % (what, name, value, p["minLength"]))
    if "maxLength" in p and len(value) > p["maxLength"]:
        out.append("%s %s=%r is longer than %d" % (what, name, value, p["maxLength"]))
    if kind == "string" and not value:
        out.append("%s %s is empty" % (what, name))
    return out


def dispatch(validator, spec, instance, schema):
    """Validates a discriminated base as the subtype its discriminator names."""
    if not validator.is_type(instance, "object"):
        return
    value = instance.get(spec["property"])
    if value is None or value == spec["own"]:
        return
    target = spec["subtypes"].get(value)
    if target is None:
        yield jsonschema.ValidationError(
            "%s %r names no type of this description (known: %s)"
            % (spec["property"], value, ", ".join(sorted(spec["subtypes"])) or "none"))
        return
    yield from validator.descend(instance, {"$ref": target})


def resolve(descriptions, schema, depth=0):
    while isinstance(schema, dict) and "$ref" in schema and depth < 50:
        name = schema["$ref"].rsplit("/", 1)[-1]
        if name in descriptions.missing:
            return None
        schema = descriptions.definitions.get(name, {})
        depth += 1
    return schema


def members_of(descriptions, schema, instance, depth=0):
    """(properties: name -> [schema], extra: schema or True or None, free: bool) of a schema
    for one object instance: its allOf chain merged, a discriminated base taken as the subtype
    that the instance names."""
    schema = resolve(descriptions, schema)
    if schema is None or depth > 40:
        return {}, None, True
    spec = schema.get("x-fake-dispatch")
    if spec and isinstance(instance, dict):
        target = spec["subtypes"].get(instance.get(spec["property"]))
        if target:
            return members_of(descriptions, {"$ref": target}, instance, depth + 1)
    properties = {}
    extra = None
    for name, sub in schema.get("properties", {}).items():
        properties.setdefault(name, []).append(sub)
    if "additionalProperties" in schema and schema["additionalProperties"] is not False:
        extra = schema["additionalProperties"] if isinstance(
            schema["additionalProperties"], dict) else True
    merged_any = False
    for member in schema.get("allOf", []):
        sub_properties, sub_extra, sub_free = members_of(descriptions, member, instance,
                                                         depth + 1)
        merged_any = merged_any or bool(sub_properties) or sub_extra is not None
        for name, subs in sub_properties.items():
            properties.setdefault(name, []).extend(subs)
        if sub_extra is not None and extra is None:
            extra = sub_extra
    free = not properties and extra is None and not merged_any and "allOf" not in schema
    return properties, extra, free


def walk_members(descriptions, schema, instance, where, problems, depth):
    """Adds a problem for every readOnly member sent and every member the schema does not
    know."""
    if depth > 60:
        return
    resolved = resolve(descriptions, schema)
    if resolved is None:
        return
    if isinstance(instance, list):
        items = resolved.get("items")
        if items is not None:
            for i, element in enumerate(instance):
                walk_members(descriptions, items, element, "%s/%d" % (where, i), problems,
                             depth + 1)
        return
    if not isinstance(instance, dict):
        return
    properties, extra, free = members_of(descriptions, schema, instance)
    if free:
        return
    for name, value in instance.items():
        here = "%s/%s" % (where, name)
        if name in properties:
            for sub in properties[name]:
                if read_only(descriptions, sub):
                    problems.append("body%s: readOnly member sent" % here)
                    break
            for sub in properties[name]:
                walk_members(descriptions, sub, value, here, problems, depth + 1)
        elif isinstance(extra, dict):
            walk_members(descriptions, extra, value, here, problems, depth + 1)
        elif extra is None:
            problems.append("body%s: member not in the description" % here)


def read_only(descriptions, schema):
    if isinstance(schema, dict) and schema.get("readOnly") is True:
        return True
    resolved = resolve(descriptions, schema)
    if isinstance(resolved, dict) and resolved.get("readOnly") is True:
        return True
    if isinstance(schema, dict):
        for member in schema.get("allOf", []):
            if isinstance(member, dict) and member.get("readOnly") is True:
                return True
    return False
