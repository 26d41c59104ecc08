"""The report as one HTML file that opens offline: the plotting library,
the page's own script and style, and the document, all inlined.

The plotting library's JavaScript comes from its installed Python package
(the `report` extra), read when a report is written. A Content-Security-Policy
in the page forbids every request, so nothing leaves it even by accident.
"""
from __future__ import annotations

import functools
import html
import json
from importlib import resources
from typing import Any

from .._deps import require

__all__ = ["render", "plotting_library"]

# Inline scripts and styles, and images drawn from data: URLs (the charts'
# own download button); nothing may be fetched.
POLICY = ("default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
          "img-src data: blob:; font-src data:")


@functools.cache
def plotting_library() -> bytes:
    """plotly.js as its Python package ships it (read once per process)."""
    plotly = require("plotly", "quillstore report")
    return _script((resources.files(plotly) / "package_data" / "plotly.min.js").read_bytes())


def _script(code: bytes) -> bytes:
    # Nothing in an inline script may close the element early.
    return b"<script>" + code.replace(b"</script", b"<\\/script") + b"</script>"


def render(doc: dict[str, Any]) -> bytes:
    """The page of a report document (see _model.build), as UTF-8."""
    here = resources.files(__package__)
    data = json.dumps(doc, ensure_ascii=False, separators=(",", ":"), allow_nan=False)
    title = doc["a"]["path"] if doc["b"] is None else f"{doc['a']['path']} against {doc['b']['path']}"
    head = ("<!doctype html><html lang='en'><head><meta charset='utf-8'>"
            f"<meta http-equiv='Content-Security-Policy' content=\"{POLICY}\">"
            "<meta name='viewport' content='width=device-width, initial-scale=1'>"
            f"<title>quillstore report: {html.escape(title)}</title>")
    body = ("</head><body><header></header><div class='layout'><nav></nav><main>"
            "<section id='run'></section><section id='findings'></section><section id='totals'></section>"
            "<section id='changes'></section><section id='detail'></section>"
            "<section id='largest'></section></main></div>"
            # In a JSON script element "<" could only end it early; as \u003c it cannot.
            "<script type='application/json' id='report-data'>" + data.replace("<", "\\u003c") +
            "</script>")
    return b"".join([
        head.encode(), b"<style>", (here / "page.css").read_bytes(), b"</style>",
        plotting_library(), body.encode(), _script((here / "page.js").read_bytes()),
        b"</body></html>"])
