"""The report as one HTML file that opens offline: the plotting library,
the page's own script and style, and the document, all inlined.

The plotting library's JavaScript comes from its installed Python package
(the `report` extra), read when a report is written. A Content-Security-Policy
in the page forbids every request, so nothing leaves it even by accident.
"""
from __future__ import annotations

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


def plotting_library() -> str:
    """plotly.js as its Python package ships it."""
    plotly = require("plotly", "quillstore report")
    return (resources.files(plotly) / "package_data" / "plotly.min.js").read_text("utf-8")


def _script(text: str) -> str:
    # Nothing in an inline script may close the element early.
    return "<script>" + text.replace("</script", "<\\/script") + "</script>"


def render(doc: dict[str, Any]) -> str:
    """The page of a report document (see _model.build)."""
    here = resources.files(__package__)
    data = json.dumps(doc, ensure_ascii=False, separators=(",", ":"), allow_nan=False)
    title = doc["a"]["path"] if doc["b"] is None else f"{doc['a']['path']} against {doc['b']['path']}"
    return "".join([
        "<!doctype html><html lang='en'><head><meta charset='utf-8'>",
        f"<meta http-equiv='Content-Security-Policy' content=\"{POLICY}\">",
        "<meta name='viewport' content='width=device-width, initial-scale=1'>",
        f"<title>quillstore report: {html.escape(title)}</title>",
        "<style>", (here / "page.css").read_text("utf-8"), "</style>",
        _script(plotting_library()),
        "</head><body><header></header><div class='layout'><nav></nav><main>",
        "<section id='findings'></section><section id='totals'></section>",
        "<section id='changes'></section><section id='detail'></section>",
        "<section id='largest'></section></main></div>",
        # In a JSON script element "<" could only end it early; as \u003c it cannot.
        "<script type='application/json' id='report-data'>", data.replace("<", "\\u003c"),
        "</script>",
        _script((here / "page.js").read_text("utf-8")),
        "</body></html>"])
