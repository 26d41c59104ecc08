"""The rooms of src/ depend only downwards, and only the binding layers see Python."""
import re

import pytest

from conftest import ROOT

SRC = ROOT / "src"
# Each room and the rooms its files may include (itself included).
MAY_INCLUDE = {
    "base": {"base"},
    "format": {"base", "format"},
    "reader": {"base", "format", "reader"},
    "writer": {"base", "format", "reader", "writer"},
    "stats": {"base", "format", "reader", "stats"},
    "lib": {"base", "format", "reader", "writer", "stats", "lib"},
    "engine": {"base", "format", "reader", "writer", "stats", "engine"},
}
# Single files a room may include from a room it may not: the second module
# shares the first one's binding helpers, nothing else of it.
MAY_ALSO_INCLUDE = {"engine": {"lib/pyutil.h"}}
# The rooms that bind the core to Python.
BINDINGS = {"lib", "engine"}
INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^>"]+)[>"]', re.M)


def test_every_room_is_listed():
    assert {p.name for p in SRC.iterdir() if p.is_dir()} == set(MAY_INCLUDE)


@pytest.mark.parametrize("room", sorted(MAY_INCLUDE))
def test_includes_follow_the_layers(room):
    wrong = []
    for path in sorted((SRC / room).glob("*.[ch]*")):
        for target in INCLUDE.findall(path.read_text()):
            first = target.split("/")[0]
            if ("/" in target and first in MAY_INCLUDE and first not in MAY_INCLUDE[room]
                    and target not in MAY_ALSO_INCLUDE.get(room, ())):
                wrong.append(f"{path.relative_to(SRC)} includes {target}")
            if target == "Python.h" and room not in BINDINGS:
                wrong.append(f"{path.relative_to(SRC)} includes Python.h")
    assert wrong == []
