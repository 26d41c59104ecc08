"use strict";
// The report page: reads the document embedded in the page and draws it.
// Charts are drawn when they are shown, so a model of many thousands of
// tensors opens as fast as a small one.
const DOC = JSON.parse(document.getElementById("report-data").textContent);
const TWO = DOC.b !== null;
const RUN = DOC.run || null;  // a checkpoint series: its steps, two of them as A and B
const BY_NAME = new Map(DOC.tensors.map((t) => [t.name, t]));
const FLAGGED = new Set(DOC.findings.map((f) => f.name));
const LIST_LIMIT = 200;
let current = null;

const el = (tag, attrs = {}, ...children) => {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) {
    if (k === "class") e.className = v;
    else if (k.startsWith("on")) e.addEventListener(k.slice(2), v);
    else e.setAttribute(k, v);
  }
  for (const c of children) e.append(c instanceof Node ? c : String(c));
  return e;
};
const css = (name) => getComputedStyle(document.documentElement).getPropertyValue(name).trim();
const num = (x) => (x === null || x === undefined ? "–" : typeof x === "string" ? x
  : Number.isInteger(x) ? x.toLocaleString("en-US") : Number(x.toPrecision(6)).toString());
const bytes = (n) => {
  const units = ["B", "KiB", "MiB", "GiB", "TiB"];
  let i = 0;
  while (n >= 1024 && i < units.length - 1) { n /= 1024; i++; }
  return (i ? n.toFixed(1) : n) + " " + units[i];
};
const shape = (s) => "[" + s.join(", ") + "]";
// Plotly reads the text of labels as a little HTML: names go in as text.
const esc = (s) => String(s).replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;");
const link = (name) => el("a", {class: "tensor", onclick: () => select(name)}, name);

// --- charts: colours come from the theme, so a theme change redraws them ---

const CONFIG = {displaylogo: false, responsive: true, modeBarButtonsToRemove: ["lasso2d", "select2d"]};
function layout(extra) {
  const axis = {gridcolor: css("--grid"), zerolinecolor: css("--line"), linecolor: css("--line"),
                automargin: true};
  return {paper_bgcolor: css("--panel"), plot_bgcolor: css("--panel"),
          font: {color: css("--fg"), family: "system-ui, sans-serif", size: 12},
          margin: {l: 56, r: 16, t: 24, b: 44}, hoverlabel: {namelength: -1},
          legend: {orientation: "h", y: -0.22},
          ...extra, xaxis: {...axis, ...(extra.xaxis || {})}, yaxis: {...axis, ...(extra.yaxis || {})}};
}
const drawn = [];  // [element, () => [traces, layout]] of every chart on the page
function draw(div, make) {
  const [traces, lay] = make();
  Plotly.react(div, traces, layout(lay), CONFIG);
  if (!drawn.some((d) => d[0] === div)) drawn.push([div, make]);
}
function redrawAll() { for (const [div, make] of drawn) if (div.isConnected) draw(div, make); }

// --- header, theme ---

function header() {
  const h = document.querySelector("header");
  const side = (s) => `${s.path} (${s.kind}${s.files > 1 ? ", " + s.files + " files" : ""})`;
  const title = RUN ? `quillstore: run report` + (TWO ? `, step ${RUN.a} (A) against step ${RUN.b} (B)` : "")
    : TWO ? "quillstore: A against B" : "quillstore: checkpoint report";
  h.append(el("h1", {}, title),
           el("div", {class: "paths"}, TWO ? `A ${side(DOC.a)} · B ${side(DOC.b)}` : side(DOC.a)));
  const themes = ["auto", "light", "dark"];
  const saved = "auto";
  const button = el("button", {id: "theme", title: "colour theme"}, "theme: " + saved);
  button.addEventListener("click", () => {
    const now = document.documentElement.dataset.theme || "auto";
    const next = themes[(themes.indexOf(now) + 1) % themes.length];
    if (next === "auto") delete document.documentElement.dataset.theme;
    else document.documentElement.dataset.theme = next;
    button.textContent = "theme: " + next;
    redrawAll();
  });
  h.append(button);
}

// --- findings, totals, largest ---

function findings() {
  const s = document.getElementById("findings");
  s.append(el("h2", {}, "Findings ", el("span", {class: "count"}, `(${DOC.findings.length})`)));
  if (!DOC.findings.length) {
    s.append(el("div", {class: "ok"}, "Nothing looks broken: no NaN or infinite values, no all-zero, constant or extreme tensors" + (TWO ? ", no tensor that moved far more or less than its kind." : ".")));
    return;
  }
  for (const f of DOC.findings.slice(0, LIST_LIMIT)) {
    s.append(el("div", {class: "finding"}, link(f.name), el("span", {class: "what"}, f.what)));
  }
  if (DOC.findings.length > LIST_LIMIT) s.append(el("div", {class: "muted"}, `and ${DOC.findings.length - LIST_LIMIT} more`));
}

function totalsTable(side) {
  const t = el("table", {}, el("tr", {}, el("th", {}, "dtype"), el("th", {}, "tensors"),
                                 el("th", {}, "parameters"), el("th", {}, "bytes")));
  const rows = Object.entries(side.totals).sort((x, y) => y[1].bytes - x[1].bytes);
  const sum = {tensors: 0, parameters: 0, bytes: 0};
  for (const [dtype, r] of rows) {
    for (const k in sum) sum[k] += r[k];
    t.append(el("tr", {}, el("td", {}, dtype), el("td", {}, num(r.tensors)),
                el("td", {}, num(r.parameters)), el("td", {}, bytes(r.bytes))));
  }
  t.append(el("tr", {}, el("th", {}, "total"), el("th", {}, num(sum.tensors)),
              el("th", {}, num(sum.parameters)), el("th", {}, bytes(sum.bytes))));
  return t;
}

function totals() {
  const s = document.getElementById("totals");
  s.append(el("h2", {}, "Totals"));
  const cols = el("div", {class: "cols"});
  for (const [label, side] of TWO ? [["A", DOC.a], ["B", DOC.b]] : [["", DOC.a]]) {
    cols.append(el("div", {}, label ? el("div", {class: "muted"}, label) : "", totalsTable(side)));
  }
  s.append(cols);
}

function largest() {
  const s = document.getElementById("largest");
  const top = [...DOC.tensors].sort((x, y) => y.nbytes - x.nbytes).slice(0, 20);
  s.append(el("h2", {}, "Largest tensors"));
  const t = el("table", {}, el("tr", {}, el("th", {}, "name"), el("th", {}, "dtype"),
                                 el("th", {}, "shape"), el("th", {}, "bytes")));
  for (const r of top) {
    t.append(el("tr", {}, el("td", {class: "name"}, link(r.name)), el("td", {}, r.dtype),
                el("td", {}, shape(r.shape)), el("td", {}, bytes(r.nbytes))));
  }
  s.append(t);
}

// --- two checkpoints: changes by layer depth and module kind ---

function position(rows) {
  // Tensors outside the numbered layers stand before the first layer or
  // after the last, as they come in the file.
  const depths = rows.filter((r) => r.depth !== null).map((r) => r.depth);
  const first = depths.length ? Math.min(...depths) : 0;
  const last = depths.length ? Math.max(...depths) : 0;
  let seenLayer = false;
  return rows.map((r) => {
    if (r.depth !== null) { seenLayer = true; return r.depth; }
    return seenLayer ? last + 1 : first - 1;
  });
}

function changes() {
  const s = document.getElementById("changes");
  const rows = DOC.tensors.filter((r) => r.change);
  const rel = (r) => (r.change.relative === "inf" ? Infinity : r.change.relative);
  s.append(el("h2", {}, "Change from A to B ", el("span", {class: "count"},
    `(${rows.filter((r) => r.change.changed).length} of ${rows.length} compared tensors changed)`)));
  const div = el("div", {class: "chart tall", id: "change-chart"});
  s.append(div);
  const xs = position(DOC.tensors);
  const xOf = new Map(DOC.tensors.map((r, i) => [r.name, xs[i]]));
  const finite = rows.map(rel).filter((v) => v > 0 && isFinite(v));
  // Unchanged tensors sit on a floor below every change, and tensors whose A
  // is all zero (an infinite relative change) on a ceiling above.
  const floor = finite.length ? Math.min(...finite) / 10 : 1e-12;
  const ceiling = finite.length ? Math.max(...finite) * 10 : 1;
  const kinds = new Map();
  for (const r of rows) {
    const kind = r.depth === null ? "outside the layers" : r.kind;
    if (!kinds.has(kind)) kinds.set(kind, []);
    kinds.get(kind).push(r);
  }
  const y = (r) => (rel(r) === 0 ? floor : isFinite(rel(r)) ? rel(r) : ceiling);
  const symbol = (r) => (rel(r) === 0 ? "triangle-down" : isFinite(rel(r)) ? "circle" : "triangle-up");
  draw(div, () => [[...kinds].map(([kind, rs]) => ({
    type: "scatter", mode: rs.length > 1 && kind !== "outside the layers" ? "lines+markers" : "markers",
    name: esc(kind), x: rs.map((r) => xOf.get(r.name)), y: rs.map(y), customdata: rs.map((r) => r.name),
    text: rs.map((r) => `${esc(r.name)}<br>|B−A|/|A| ${num(r.change.relative)}<br>cosine ${num(r.change.cosine)}<br>max |B−A| ${num(r.change.max_abs_diff)}`),
    hovertemplate: "%{text}<extra></extra>", marker: {size: 8, symbol: rs.map(symbol)},
  })), {xaxis: {title: {text: "layer depth (tensors outside the layers at the ends)"}, dtick: 1},
        yaxis: {title: {text: "|B−A| / |A|  (▼ unchanged, ▲ A all zero)"}, type: "log", exponentformat: "power"},
        margin: {l: 64, r: 16, t: 16, b: 48}, legend: {orientation: "v", x: 1.02, y: 1}}]);
  div.on("plotly_click", (e) => select(e.points[0].customdata));

  const lists = el("div", {class: "cols"});
  const list = (title, names) => el("div", {}, el("h2", {}, title, " ", el("span", {class: "count"}, `(${names.length})`)),
    ...(names.length ? names.slice(0, LIST_LIMIT).map((n) => el("div", {}, BY_NAME.has(n) ? link(n) : n)) : [el("div", {class: "muted"}, "none")]));
  lists.append(list("Only in A", DOC.only_a), list("Only in B", DOC.only_b));
  const moved = DOC.tensors.filter((r) => r.in_b);
  lists.append(el("div", {}, el("h2", {}, "dtype or shape changed ", el("span", {class: "count"}, `(${moved.length})`)),
    ...(moved.length ? moved.map((r) => el("div", {}, link(r.name), " ", el("span", {class: "muted"},
      `${r.dtype} ${shape(r.shape)} → ${r.in_b.dtype} ${shape(r.in_b.shape)}`))) : [el("div", {class: "muted"}, "none")])));
  s.append(lists);

  const top = [...rows].sort((x, y) => rel(y) - rel(x)).slice(0, 20);
  const t = el("table", {}, el("tr", {}, el("th", {}, "largest changes"), el("th", {}, "|B−A|/|A|"),
                                 el("th", {}, "cosine"), el("th", {}, "max |B−A|"), el("th", {}, "changed")));
  for (const r of top) {
    t.append(el("tr", {}, el("td", {class: "name"}, link(r.name)), el("td", {}, num(r.change.relative)),
                el("td", {}, num(r.change.cosine)), el("td", {}, num(r.change.max_abs_diff)),
                el("td", {}, `${num(r.change.changed)} of ${num(r.change.count)}`)));
  }
  s.append(t);
}

// --- a run: bytes written per step, and what changed between the two steps ---

function run() {
  const s = document.getElementById("run");
  const rows = RUN.steps;
  const stored = (r) => r.new_bytes;
  s.append(el("h2", {}, "Run ", el("span", {class: "count"},
    `(${rows.length} steps kept, latest ${rows.length ? rows[rows.length - 1].step : "none"})`)));
  const div = el("div", {class: "chart", id: "run-chart"});
  s.append(div);
  const when = (r) => new Date(r.time * 1000).toISOString().replace("T", " ").slice(0, 19);
  draw(div, () => [[
    {type: "bar", name: "bytes written", x: rows.map((r) => String(r.step)), y: rows.map(stored),
     marker: {color: rows.map((r) => (r.step === RUN.a || r.step === RUN.b) ? css("--b") : css("--a"))},
     text: rows.map((r) => `step ${r.step}${r.pinned ? " (pinned)" : ""}<br>${when(r)} UTC<br>wrote ${bytes(r.new_bytes)} of ${bytes(r.size)}`),
     hovertemplate: "%{text}<extra></extra>"},
    {type: "scatter", mode: "lines+markers", name: "step size", x: rows.map((r) => String(r.step)),
     y: rows.map((r) => r.size), line: {color: css("--muted"), dash: "dot"}, hoverinfo: "skip"},
  ], {xaxis: {title: {text: "step"}, type: "category"},
      yaxis: {title: {text: "bytes (log)"}, type: "log", exponentformat: "power"}}]);
  if (!TWO) return;
  const changed = RUN.changed.map((n) => BY_NAME.get(n)).filter((r) => r);
  const rel = (r) => (!r.change ? null : r.change.relative === "inf" ? Infinity : r.change.relative);
  changed.sort((x, y) => (rel(y) ?? -1) - (rel(x) ?? -1));
  const bytesChanged = changed.reduce((n, r) => n + r.nbytes, 0);
  s.append(el("h2", {}, `Step ${RUN.a} → step ${RUN.b}: tensors whose stored bytes changed `,
    el("span", {class: "count"}, `(${changed.length} of ${DOC.tensors.length}, ${bytes(bytesChanged)})`)));
  const t = el("table", {id: "run-changed"}, el("tr", {}, el("th", {}, "tensor"), el("th", {}, "bytes"),
    el("th", {}, "|B−A|/|A|"), el("th", {}, "cosine"), el("th", {}, "changed")));
  for (const r of changed.slice(0, LIST_LIMIT)) {
    t.append(el("tr", {}, el("td", {class: "name"}, link(r.name)), el("td", {}, bytes(r.nbytes)),
      el("td", {}, r.change ? num(r.change.relative) : "–"), el("td", {}, r.change ? num(r.change.cosine) : "–"),
      el("td", {}, r.change ? `${num(r.change.changed)} of ${num(r.change.count)}` : "–")));
  }
  s.append(changed.length ? t : el("div", {class: "muted"}, "none: step B refers to step A's stored bytes for every tensor"));
  if (changed.length > LIST_LIMIT) s.append(el("div", {class: "muted"}, `and ${changed.length - LIST_LIMIT} more`));
  for (const [label, names] of [["only in step " + RUN.a, RUN.only_a], ["only in step " + RUN.b, RUN.only_b]]) {
    if (names.length) s.append(el("div", {class: "muted"}, `${label}: ${names.slice(0, LIST_LIMIT).join(", ")}`));
  }
}

// --- the name tree ---

function buildTree() {
  const root = {children: new Map(), leaves: [], count: 0, flagged: 0};
  for (const r of DOC.tensors) {
    const parts = r.name.split(".");
    const flagged = FLAGGED.has(r.name) ? 1 : 0;
    let node = root;
    node.count++;
    for (const p of parts.slice(0, -1)) {
      if (!node.children.has(p)) node.children.set(p, {children: new Map(), leaves: [], count: 0, flagged: 0});
      node = node.children.get(p);
      node.count++;
      node.flagged += flagged;  // a branch holding a finding is marked before it is opened
    }
    node.leaves.push(r.name);
  }
  return root;
}

function fill(container, node, prefix) {
  const numeric = (a, b) => (/^\d+$/.test(a) && /^\d+$/.test(b) ? a - b : 0);
  for (const [part, child] of [...node.children].sort((x, y) => numeric(x[0], y[0]))) {
    // A chain of single children reads as one path.
    let label = part, n = child, path = prefix + part + ".";
    while (n.children.size === 1 && n.leaves.length === 0) {
      const [p, c] = [...n.children][0];
      label += "." + p; path += p + "."; n = c;
    }
    const d = el("details", {"data-path": path}, el("summary", {class: n.flagged ? "flagged" : ""},
                                                       label + " ", el("span", {class: "n"}, n.count)));
    const target = n;
    d.addEventListener("toggle", () => {
      if (d.open && !d.dataset.filled) { d.dataset.filled = "1"; fill(d, target, path); }
    });
    container.append(d);
  }
  for (const name of node.leaves) {
    const a = el("a", {class: "tensor leaf" + (FLAGGED.has(name) ? " flagged" : ""), title: name,
                       "data-name": name, onclick: () => select(name)}, name.slice(prefix.length));
    container.append(a);
  }
}

function navigation() {
  const nav = document.querySelector("nav");
  const search = el("input", {type: "search", placeholder: `filter ${DOC.tensors.length.toLocaleString("en-US")} tensors`});
  const matches = el("div", {class: "matches"});
  const tree = el("div", {class: "tree"});
  fill(tree, buildTree(), "");
  search.addEventListener("input", () => {
    const q = search.value.trim().toLowerCase();
    matches.replaceChildren();
    tree.hidden = q !== "";
    if (!q) return;
    const hits = DOC.tensors.filter((r) => r.name.toLowerCase().includes(q));
    for (const r of hits.slice(0, LIST_LIMIT)) matches.append(el("a", {class: "tensor", "data-name": r.name, onclick: () => select(r.name)}, r.name));
    if (hits.length > LIST_LIMIT) matches.append(el("div", {class: "muted"}, `and ${hits.length - LIST_LIMIT} more`));
    if (!hits.length) matches.append(el("div", {class: "muted"}, "no tensor matches"));
  });
  nav.append(search, matches, tree);
}

// --- one tensor ---

function bars(f, label, colour) {
  const n = f.counts.length;
  const width = (f.hi - f.lo) / n || 1;
  return {type: "bar", name: esc(label), x: f.counts.map((_, i) => f.lo + (i + 0.5) * width),
          y: f.counts.map((c) => c || null), width: width, marker: {color: colour, opacity: TWO ? 0.6 : 0.85},
          hovertemplate: "[%{customdata}]: %{y:,}<extra>" + esc(label) + "</extra>",
          customdata: f.counts.map((_, i) => num(f.lo + i * width) + ", " + num(f.lo + (i + 1) * width) + (i === n - 1 ? "]" : ")"))};
}

function statsTable(r) {
  const sides = TWO ? [["A", r.a], ["B", r.b]] : [["", r.a]];
  const keys = ["count", "min", "max", "mean", "stddev", "nnz", "zeros", "nan", "posinf", "neginf"];
  const t = el("table", {}, el("tr", {}, el("th", {}, ""), ...keys.map((k) => el("th", {}, k))));
  for (const [label, f] of sides) {
    if (!f) continue;
    t.append(el("tr", {}, el("td", {}, label), ...keys.map((k) => {
      const bad = ["nan", "posinf", "neginf"].includes(k) && f[k] > 0;
      return el("td", bad ? {class: "badge bad"} : {}, num(f[k]));
    })));
  }
  return t;
}

function select(name) {
  const r = BY_NAME.get(name);
  if (!r) return;
  current = name;
  for (const a of document.querySelectorAll("a.current")) a.classList.remove("current");
  for (const a of document.querySelectorAll(`a[data-name="${CSS.escape(name)}"]`)) a.classList.add("current");
  const s = document.getElementById("detail");
  s.replaceChildren();
  const head = el("div", {class: "detail-head"}, el("h3", {}, name), el("span", {}, r.dtype),
                  el("span", {}, shape(r.shape)), el("span", {class: "muted"}, bytes(r.nbytes)));
  if (r.in_b) head.append(el("span", {class: "badge bad"}, `in B: ${r.in_b.dtype} ${shape(r.in_b.shape)}`));
  for (const f of DOC.findings.filter((x) => x.name === name)) head.append(el("span", {class: "badge bad"}, f.what));
  const card = el("div", {class: "card"}, head);
  s.append(el("h2", {}, "Tensor"), card);
  if (!r.a) {
    card.append(el("p", {class: "muted"}, `No values shown: ${r.opaque || "not decoded"}.`));
    return;
  }
  card.append(statsTable(r));
  if (r.change) {
    const left = r.change.skipped ? ` (${num(r.change.skipped)} with NaN or ±inf on either side left out)` : "";
    card.append(el("p", {}, `|B−A|/|A| ${num(r.change.relative)} · cosine ${num(r.change.cosine)} · max |B−A| ${num(r.change.max_abs_diff)} · ${num(r.change.changed)} of ${num(r.change.count)} elements changed${left}`));
  }
  const div = el("div", {class: "chart", id: "histogram"});
  card.append(div);
  let overlay = false;
  const make = () => {
    const traces = [bars(r.a, TWO ? "A" : name, css("--a"))];
    if (overlay && r.b) traces.push(bars(r.b, "B", css("--b")));
    const notes = [["zeros", r.a.zeros], ["NaN", r.a.nan], ["+inf", r.a.posinf], ["−inf", r.a.neginf]]
      .filter(([, c]) => c).map(([w, c]) => `${w}: ${c.toLocaleString("en-US")}`).join(" · ");
    return [traces, {barmode: "overlay", bargap: 0, showlegend: overlay,
                     yaxis: {type: "log", title: {text: "count (log)"}, exponentformat: "power"},
                     xaxis: {title: {text: notes ? "value   (" + notes + ", counted apart)" : "value"}}}];
  };
  if (TWO && r.b) {
    const button = el("button", {id: "overlay"}, "overlay B");
    button.addEventListener("click", () => {
      overlay = !overlay;
      button.textContent = overlay ? "A only" : "overlay B";
      draw(div, make);
    });
    card.insertBefore(button, div);
  }
  draw(div, make);
}

header();
navigation();
if (RUN) run(); else document.getElementById("run").remove();
findings();
totals();
if (TWO) changes(); else document.getElementById("changes").remove();
largest();
const first = DOC.findings.length ? DOC.findings[0].name
  : [...DOC.tensors].sort((x, y) => y.nbytes - x.nbytes)[0]?.name;
if (first) select(first);
window.readyAt = performance.now();  // since navigation began
document.body.dataset.ready = "1";
