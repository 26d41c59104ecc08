"""The package's modules import one another without circles (type-only imports
count), and only the location layer looks at a name's text to tell where a file
lives."""
import ast
import re

import pytest

from conftest import ROOT

PACKAGE = ROOT / "python" / "quillstore"
# The modules that turn names into places and read or write there.
LOCATION_LAYER = re.compile(r"^(_location|sources/.*|destinations/.*)\.py$")


def module_name(path):
    parts = path.relative_to(PACKAGE.parent).with_suffix("").parts
    return ".".join(parts[:-1] if parts[-1] == "__init__" else parts)


def imports_of(path):
    """Every quillstore module `path` imports, at any level of the file."""
    name = module_name(path)
    package = name if path.name == "__init__.py" else name.rpartition(".")[0]
    found = set()
    for node in ast.walk(ast.parse(path.read_text())):
        if isinstance(node, ast.ImportFrom):
            base = node.module or ""
            if node.level:
                anchor = package.split(".")[:len(package.split(".")) - node.level + 1]
                base = ".".join(anchor + ([base] if base else []))
            if base.split(".")[0] != "quillstore":
                continue
            found.add(base)
            found.update(f"{base}.{a.name}" for a in node.names)
        elif isinstance(node, ast.Import):
            found.update(a.name for a in node.names if a.name.split(".")[0] == "quillstore")
    return found


def test_the_package_has_no_import_circle():
    modules = {module_name(p): p for p in PACKAGE.rglob("*.py")}
    graph = {name: {m for m in imports_of(p) if m in modules and m != name}
             for name, p in modules.items()}
    # A package's __init__ is where its own modules meet, not a dependency of theirs.
    graph = {n: {m for m in deps if not n.startswith(m + ".")} for n, deps in graph.items()}
    circles, state = [], {}

    def visit(node, trail):
        state[node] = "open"
        for nxt in sorted(graph[node]):
            if state.get(nxt) == "open":
                circles.append(trail[trail.index(nxt):] + [nxt])
            elif nxt not in state:
                visit(nxt, trail + [nxt])
        state[node] = "done"

    for node in sorted(graph):
        if node not in state:
            visit(node, [node])
    assert circles == []


@pytest.mark.parametrize("path", sorted(PACKAGE.rglob("*.py")),
                         ids=lambda p: str(p.relative_to(PACKAGE)))
def test_only_the_location_layer_tells_urls_from_paths(path):
    if LOCATION_LAYER.match(str(path.relative_to(PACKAGE))):
        return
    text = path.read_text()
    assert '"://"' not in text and "is_url(" not in text
