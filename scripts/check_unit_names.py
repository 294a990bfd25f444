#!/usr/bin/env python3
"""Fails when two sources of the library (or the tests' support library) compiled in one unit could
see each other's helpers.

The library is compiled several files to a unit, the files of one folder together (see
CMakeLists.txt). In one unit, a helper a file keeps to itself (in an unnamed namespace, or
`static`) is seen by the files after it: where two files of a folder each have a helper of one
name, a call in one may be bound to the other's overload without a word, or a free function the
other file defines may win over the helper. So, within a folder and its related namespaces:
- no two files keep a helper of the same name, and no file keeps a helper named as a free function
  another file defines or as another namespace's function that another file brings in with `using`;
- no `using namespace` stands outside a function (it would reach into the files after it), but
  in a namespace of the file's own, named after it (`<stem>_...`), or for the standard literals;
- a macro a source defines is #undef'd in that source.
The reading is a careful approximation of C++ (comments and literals are dropped, braces are
matched); it errs towards reporting.
"""
import collections
import pathlib
import re
import sys

ROOTS = ["src", "cli/src", "tests/support"]

KEYWORDS = {
    "const", "constexpr", "consteval", "constinit", "static", "inline", "struct", "class", "enum",
    "union", "using", "namespace", "template", "typename", "auto", "return", "if", "for", "while",
    "operator", "noexcept", "override", "final", "virtual", "explicit", "extern", "thread_local",
    "unsigned", "signed", "long", "short", "int", "char", "bool", "double", "float", "void", "std",
    "mutable", "volatile", "requires", "decltype", "friend", "typedef",
}
TOKEN = re.compile(r"[A-Za-z_]\w*|::|\S")
IDENTIFIER = re.compile(r"[A-Za-z_]\w*$")
NAMESPACE = re.compile(r"\bnamespace\s*([A-Za-z_][\w:]*)?\s*\{")
LITERALS = re.compile(r"^(std::)?(\w+_)?literals(::\w+)?$")
RAW_STRING = re.compile(r'R"([^(\s]{0,16})\(')


def without_comments_and_literals(source: str) -> str:
    out = []
    i, n = 0, len(source)
    while i < n:
        c = source[i]
        if source.startswith("//", i):
            end = source.find("\n", i)
            i = n if end < 0 else end
            continue
        if source.startswith("/*", i):
            end = source.find("*/", i + 2)
            i = n if end < 0 else end + 2
            out.append(" ")
            continue
        preceded_by_word = i > 0 and (source[i - 1].isalnum() or source[i - 1] == "_")
        raw = RAW_STRING.match(source, i) if c == "R" and not preceded_by_word else None
        if raw:
            closing = ")" + raw.group(1) + '"'
            end = source.find(closing, raw.end())
            i = n if end < 0 else end + len(closing)
            out.append('""')
            continue
        if c == '"' or (c == "'" and not preceded_by_word):
            j = i + 1
            while j < n and source[j] != c:
                j += 2 if source[j] == "\\" else 1
            i = j + 1
            out.append('""')
            continue
        out.append(c)
        i += 1
    return "".join(out)


def declared_name(statement: list[str]):
    """The name a namespace-scope declaration or definition introduces, if it is unqualified: the
    name alone, or (name, entity) for a using-declaration of another namespace's entity."""
    if statement and statement[0] == "template":
        depth, k = 0, 1
        while k < len(statement):
            if statement[k] == "<":
                depth += 1
            elif statement[k] == ">":
                depth -= 1
                if depth == 0:
                    k += 1
                    break
            k += 1
        statement = statement[k:]
    if not statement or statement[0] in ("namespace", "friend", "typedef"):
        return None
    if statement[0] in ("struct", "class", "enum", "union"):
        rest = [t for t in statement[1:] if t not in ("class", "struct")]
        return rest[0] if rest and IDENTIFIER.match(rest[0]) else None
    if statement[0] == "using":
        if len(statement) > 2 and statement[2] == "=":
            return statement[1]
        # `using a::b::name;` brings in a name of another namespace: one entity, wherever it
        # is brought in
        if statement[1] != "namespace" and IDENTIFIER.match(statement[-1]):
            return statement[-1], "".join(statement[1:]).lstrip(":")
        return None
    for k, token in enumerate(statement):
        if token in ("(", "=", "[", "{"):
            if k == 0 or "operator" in statement[max(0, k - 2):k]:
                return None
            if k >= 2 and statement[k - 2] == "::":
                return None  # a member or a qualified name, defined for a header's declaration
            name = statement[k - 1]
            return name if IDENTIFIER.match(name) and name not in KEYWORDS else None
    names = [t for t in statement if IDENTIFIER.match(t) and t not in KEYWORDS]
    return names[-1] if names else None


def names_at_scope(body: str) -> set:
    """Names declared directly in a namespace body (not inside functions, classes or inner namespaces)."""
    names = set()
    depth = 0
    statement: list[str] = []
    for match in TOKEN.finditer(body):
        token = match.group(0)
        if depth == 0:
            if token == "{":
                if statement[:1] != ["namespace"] and (name := declared_name(statement)):
                    names.add(name)
                statement = []
                depth = 1
            elif token == ";":
                if name := declared_name(statement):
                    names.add(name)
                statement = []
            elif token == "}":
                statement = []
            else:
                statement.append(token)
        elif token == "{":
            depth += 1
        elif token == "}":
            depth -= 1
    return names


def namespaces(text: str, path: tuple[str, ...] = ()):
    """Yields (path, body, unnamed) for every namespace body, inner ones too, with the body's own
    inner namespaces blanked out."""
    pos = 0
    outer = []
    while (match := NAMESPACE.search(text, pos)) is not None:
        depth, j = 1, match.end()
        while j < len(text) and depth:
            depth += {"{": 1, "}": -1}.get(text[j], 0)
            j += 1
        body = text[match.end():j - 1]
        if match.group(1):
            yield from namespaces(body, path + tuple(match.group(1).split("::")))
        else:
            yield from namespaces(body, path + ("",))
        outer.append(text[pos:match.start()])
        pos = j
    outer.append(text[pos:])
    yield path, " ".join(outer), bool(path) and path[-1] == ""


def related(a: tuple[str, ...], b: tuple[str, ...]) -> bool:
    """Whether a call in one namespace may see, unqualified, a helper kept in the other. Lookup
    stops at the innermost namespace that has the name, so a helper of an inner namespace hides
    one of an outer one and cannot be seen from it: only helpers of one namespace meet."""
    return tuple(p for p in a if p) == tuple(p for p in b if p)


def main() -> int:
    top = pathlib.Path(__file__).resolve().parent.parent
    problems = []
    by_folder = collections.defaultdict(list)
    for root in ROOTS:
        for path in sorted((top / root).rglob("*.cpp")):
            by_folder[path.parent].append(path)
    for folder, paths in sorted(by_folder.items()):
        # name -> [(namespace, file, entity)]: what a file keeps to itself (entity: the file, or
        # the entity a using-declaration names), and what it defines for others
        own = collections.defaultdict(list)
        public = collections.defaultdict(list)
        for path in paths:
            relative = path.relative_to(top)
            raw = path.read_text()
            text = without_comments_and_literals(raw)
            for ns, body, unnamed in namespaces(text):
                for found in names_at_scope(body):
                    name, entity = found if isinstance(found, tuple) else (found, None)
                    if entity is not None:
                        own[name].append((ns, relative, entity))
                    else:
                        (own if unnamed else public)[name].append((ns, relative, str(relative)))
                for match in re.finditer(r"(?m)^\s*static\s+[^;{(]*?\b([A-Za-z_]\w*)\s*[(=\[{;]",
                                         _outside_functions(body)):
                    own[match.group(1)].append((ns, relative, str(relative)))
                directives = re.findall(r"(?m)^\s*using\s+namespace\s+([\w:]+)", _outside_functions(body))
                own_namespace = any(part.startswith(path.stem) for part in ns)
                if any(not LITERALS.match(d) for d in directives) and not own_namespace:
                    problems.append(f"{relative}: a `using namespace` outside a function reaches the "
                                    "files compiled after it in one unit; put it inside the functions "
                                    f"or in a namespace of the file's own (`{path.stem}_...`)")
            defined = set(re.findall(r"(?m)^\s*#\s*define\s+([A-Za-z_]\w*)", raw))
            undefined = set(re.findall(r"(?m)^\s*#\s*undef\s+([A-Za-z_]\w*)", raw))
            for macro in sorted(defined - undefined):
                problems.append(f"{relative}: the macro {macro} is not #undef'd at the end of the file")
        for name, places in sorted(own.items()):
            others = places + public.get(name, [])
            clashing = sorted({str(g) for ns, f, e in places for ns2, f2, e2 in others
                               if f2 != f and e2 != e and related(ns, ns2) for g in (f, f2)})
            if clashing:
                problems.append(f"{folder.relative_to(top)}: `{name}` is kept to its file in "
                                f"{', '.join(clashing)}; fold them into one or rename")
    for problem in problems:
        print(problem, file=sys.stderr)
    return 1 if problems else 0


def _outside_functions(body: str) -> str:
    kept, depth = [], 0
    for c in body:
        if c == "{":
            depth += 1
        elif c == "}":
            depth -= 1
        elif depth == 0:
            kept.append(c)
    return "".join(kept)


if __name__ == "__main__":
    sys.exit(main())
