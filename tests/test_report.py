"""quillstore.report and the commands that show a checkpoint: the report page
(in headless Chromium), `stats --hist` and `diff --summary`, on files,
sharded and distributed checkpoints with planted faults."""
import json
import math
import subprocess
import sys

import numpy as np
import pytest

import quillstore
from conftest import fails_in_one_line, run_cli
from quillstore.report import build, compare, edges_for, open_source, summarize
from quillstore._reader import Reader
from quillstore.report._sources import Piece, Tensor
from quillstore.sharded import save_sharded

pytestmark = pytest.mark.filterwarnings("ignore:torch.distributed is disabled")

NAN_TENSOR = "layers.1.attention.query.weight"
ZEROED = "layers.2.mlp.weight"
SCALED = "layers.3.mlp.weight"  # ten times larger in B
MARKUP = "layers.0.<a href=x>adapter</a>"  # a name the page must show as text


def weights(rng, scaled=False):
    """A small model of four layers: attention and mlp weights and biases."""
    out = {"embed.weight": rng.standard_normal((50, 16)).astype(np.float32)}
    for i in range(4):
        for kind, shape in (("attention.query.weight", (16, 16)), ("attention.query.bias", (16,)),
                            ("mlp.weight", (32, 16)), ("mlp.bias", (32,))):
            out[f"layers.{i}.{kind}"] = (rng.standard_normal(shape) * 0.1).astype(np.float32)
    out[NAN_TENSOR][3, 4] = np.nan
    out[ZEROED][:] = 0
    out["head.weight"] = rng.standard_normal((4, 16)).astype(np.float32)
    out[MARKUP] = rng.standard_normal(8).astype(np.float32)
    if scaled:
        out[SCALED] = out[SCALED] * 10
    return out


def pair():
    """A, and B: A after a small training step, with SCALED scaled by ten."""
    a = weights(np.random.default_rng(0))
    rng = np.random.default_rng(1)
    b = {k: (v + rng.standard_normal(v.shape).astype(np.float32) * 1e-3) for k, v in a.items()}
    b[ZEROED][:] = 0
    b[SCALED] = a[SCALED] * 10
    return a, b


def write(kind, path, tensors):
    if kind == "file":
        quillstore.save(path, tensors)
    elif kind == "sharded":
        save_sharded(path, tensors, max_shard_size="4KB")
    else:
        torch = pytest.importorskip("torch")
        import torch.distributed.checkpoint as dcp

        from quillstore.dcp import QuillstoreWriter
        state = {"model": {k: torch.from_numpy(v) for k, v in tensors.items()}}
        dcp.save(state, storage_writer=QuillstoreWriter(path), no_dist=True)
    return path


@pytest.fixture(scope="module", params=["file", "sharded", "distributed"])
def checkpoints(request, tmp_path_factory):
    d = tmp_path_factory.mktemp(request.param)
    a, b = pair()
    ext = ".quillstore" if request.param == "file" else ""
    return (write(request.param, str(d / f"a{ext}"), a), write(request.param, str(d / f"b{ext}"), b),
            "model." if request.param == "distributed" else "")


def test_findings_list_the_planted_faults(checkpoints):
    a, b, prefix = checkpoints
    one = build(a)
    assert {(f["name"], f["what"]) for f in one["findings"]} == {
        (prefix + NAN_TENSOR, "non-finite values: 1 NaN"), (prefix + ZEROED, "all zero")}
    two = build(a, b)
    scaled = [f for f in two["findings"] if f["name"] == prefix + SCALED]
    assert len(scaled) == 1 and scaled[0]["what"].startswith("changed 9 (|B-A|/|A|)")
    rows = {r["name"]: r for r in two["tensors"]}
    change = rows[prefix + SCALED]["change"]
    assert math.isclose(change["relative"], 9, rel_tol=1e-6)
    assert math.isclose(change["cosine"], 1, rel_tol=1e-6)
    # The zeroed layer did not move; every other tensor did, a little.
    assert rows[prefix + ZEROED]["change"]["changed"] == 0
    assert rows[prefix + "embed.weight"]["change"]["relative"] < 1e-2
    # B's histograms share A's edges, so that they overlay.
    r = rows[prefix + SCALED]
    assert (r["a"]["lo"], r["a"]["hi"]) == (r["b"]["lo"], r["b"]["hi"])
    assert sum(r["a"]["counts"]) == sum(r["b"]["counts"]) == 32 * 16


def test_figures_match_numpy(checkpoints):
    a, _, prefix = checkpoints
    want = pair()[0]
    doc = build(a, bins=16)
    by_depth = {}
    for r in doc["tensors"]:
        v = want[r["name"].removeprefix(prefix)].astype(np.float64)
        f = r["a"]
        finite = v[np.isfinite(v)]
        counts, _ = np.histogram(v, edges_for(finite.min(), finite.max(), "F32", 16))
        assert f["counts"] == counts.tolist(), r["name"]
        assert (f["min"], f["max"], f["nan"]) == (finite.min(), finite.max(), int(np.isnan(v).sum()))
        by_depth[r["name"].removeprefix(prefix)] = (r["depth"], r["kind"])
    assert by_depth["layers.3.mlp.bias"] == (3, "mlp.bias")
    assert by_depth["head.weight"] == (None, prefix + "head.weight")
    totals = doc["a"]["totals"]["F32"]
    assert totals["tensors"] == len(want)
    assert totals["parameters"] == sum(v.size for v in want.values())


def halves(tmp_path, name, array, axis):
    """`array` stored as two pieces split along `axis`, in two files, as a
    distributed checkpoint stores the chunks of one tensor."""
    cut = array.shape[axis] // 2
    pieces = []
    for k, part in enumerate(np.split(array, [cut], axis=axis)):
        path = str(tmp_path / f"{name}-{axis}-{k}.quillstore")
        quillstore.save(path, {"x": np.ascontiguousarray(part)})
        offsets = [0] * array.ndim
        offsets[axis] = k * cut
        pieces.append(Piece(Reader(path), "x", tuple(offsets), part.shape))
    return Tensor(name, "F32", list(array.shape), array.nbytes, pieces)


def test_pieces_add_up_to_the_whole(tmp_path):
    rng = np.random.default_rng(3)
    a = rng.standard_normal((6, 10)).astype(np.float32)
    b = a * 2 + 1
    quillstore.save(str(tmp_path / "whole.quillstore"), {"a": a, "b": b})
    whole = open_source(str(tmp_path / "whole.quillstore")).tensors
    rows_a, cols_b = halves(tmp_path, "a", a, 0), halves(tmp_path, "b", b, 1)
    got, want = summarize(rows_a), summarize(whole["a"])
    assert got["hist"] == want["hist"] and got["edges"] == want["edges"]
    for k in ("count", "min", "max", "nnz"):
        assert got["stats"][k] == want["stats"][k]
    for k in ("mean", "stddev"):
        assert math.isclose(got["stats"][k], want["stats"][k], rel_tol=1e-9)
    # Chunks that line up are compared piece by piece; chunks that do not
    # (rows against columns) are placed into whole tensors first.
    for x, y in ((rows_a, halves(tmp_path, "b", b, 0)), (rows_a, cols_b)):
        c, w = compare(x, y), compare(whole["a"], whole["b"])
        assert (c["count"], c["changed"], c["max_abs_diff"]) == (w["count"], w["changed"],
                                                                w["max_abs_diff"])
        assert math.isclose(c["relative"], w["relative"], rel_tol=1e-12)


def test_report_needs_no_torch_for_files_and_sharded_checkpoints(tmp_path):
    a, b = pair()
    write("file", str(tmp_path / "a.quillstore"), a)
    write("sharded", str(tmp_path / "b"), b)
    code = ("import sys; sys.modules['torch'] = None\n"
            "from quillstore.report import build\n"
            f"d = build({str(tmp_path / 'a.quillstore')!r}, {str(tmp_path / 'b')!r})\n"
            "assert len(d['tensors']) == 19\n")
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert proc.returncode == 0, proc.stderr


# --- the page, in a real browser ---

def page_state(driver):
    return driver.execute_script("""
        const traces = (sel) => document.querySelectorAll(sel + ' .trace').length;
        return {findings: [...document.querySelectorAll('#findings .finding')].map(e => e.innerText),
                histogram: traces('#histogram .barlayer'),
                changes: traces('#change-chart .scatterlayer'),
                legend: [...document.querySelectorAll('#change-chart .legendtext')].map(e => e.textContent),
                links: document.querySelectorAll('#change-chart a').length,
                tree: document.querySelectorAll('nav .tree details').length};""")


def test_page_renders_offline_with_its_charts(checkpoints, browser, tmp_path):
    a, b, prefix = checkpoints
    one, two = str(tmp_path / "one.html"), str(tmp_path / "two.html")
    assert run_cli("report", a, "-o", one).returncode == 0
    proc = run_cli("report", a, b, "-o", two, "--bins", "32")
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.startswith(f"{two}: 19 tensors, ")

    from browser import load
    console, requests = load(browser, one)
    assert console == []
    assert requests == [f"file://{one}"]  # the page itself, and nothing else
    state = page_state(browser)
    assert state["histogram"] == 1 and state["tree"] > 0
    assert any(prefix + NAN_TENSOR in f and "1 NaN" in f for f in state["findings"])
    assert any(prefix + ZEROED in f and "all zero" in f for f in state["findings"])

    console, requests = load(browser, two)
    assert console == [] and requests == [f"file://{two}"]
    state = page_state(browser)
    assert state["changes"] >= 3  # one series per module kind
    assert "<a href=x>adapter</a>" in state["legend"] and state["links"] == 0
    assert any(prefix + SCALED in f and "changed 9" in f for f in state["findings"])
    # The selected tensor's histograms overlay on demand; any tensor can be
    # selected from the tree.
    browser.execute_script(f"select({json.dumps(prefix + SCALED)})")
    assert page_state(browser)["histogram"] == 1
    browser.find_element("id", "overlay").click()
    assert page_state(browser)["histogram"] == 2
    browser.execute_script("document.getElementById('theme').click()")
    assert browser.get_log("browser") == []


@pytest.mark.parametrize("kind", ["file", "sharded", "distributed"])
def test_urls_report_as_their_local_copies(kind, nginx_server, tmp_path):
    from quillstore._names import INDEX_NAME, METADATA_NAME
    pytest.importorskip("obstore")
    document = {"sharded": INDEX_NAME, "distributed": METADATA_NAME}.get(kind)
    a, b = pair()
    ext = ".quillstore" if kind == "file" else ""
    local, urls = [], []
    for name, tensors in (("a", a), ("b", b)):
        path = write(kind, str(tmp_path / f"{name}{ext}"), tensors)
        served = nginx_server.root / f"report-{kind}-{name}{ext}"
        subprocess.run(["cp", "-r", path, served], check=True)
        local.append(path)
        urls.append(f"{nginx_server.url}/{served.name}" + (f"/{document}" if document else ""))
    want, got = build(*local, bins=16), build(*urls, bins=16)
    for doc, paths in ((want, local), (got, urls)):
        assert [doc[side].pop("path") for side in ("a", "b")] == paths
    assert got == want
    # The command line: a histogram table and a summary of changes, as for local files.
    assert run_cli("stats", urls[0], "--hist", "--json").stdout == \
        run_cli("stats", local[0], "--hist", "--json").stdout
    assert run_cli("diff", *urls, "--summary", "--json").stdout == \
        run_cli("diff", *local, "--summary", "--json").stdout
    out = tmp_path / "r.html"
    assert run_cli("report", *urls, "-o", out).returncode == 0 and out.stat().st_size


# --- the terminal ---

def test_stats_hist(checkpoints):
    a, _, prefix = checkpoints
    proc = run_cli("stats", a, "--hist", "--bins", "8")
    assert proc.returncode == 0, proc.stderr
    line = next(x for x in proc.stdout.splitlines() if x.startswith(prefix + "embed.weight"))
    assert any(c in line for c in "▁▂▃▄▅▆▇█")
    nan_line = next(x for x in proc.stdout.splitlines() if x.startswith(prefix + NAN_TENSOR))
    assert nan_line.rstrip().endswith("1 NaN")
    got = json.loads(run_cli("stats", a, prefix + ZEROED, "--hist", "--json").stdout)
    assert got[prefix + ZEROED]["zeros"] == got[prefix + ZEROED]["count"] == 32 * 16
    assert fails_in_one_line(run_cli("stats", a, "nope", "--hist")) == \
        f"quillstore: tensor 'nope' not found in '{a}'\n"


def test_diff_summary(checkpoints):
    a, b, prefix = checkpoints
    proc = run_cli("diff", a, b, "--summary")
    assert proc.returncode == 1, proc.stderr
    rows = proc.stdout.splitlines()
    assert rows[1].split()[:2] == [prefix + SCALED, "9"]  # the largest change comes first
    assert rows[-1].split()[0] == prefix + ZEROED and rows[-1].split()[1] == "0"
    got = json.loads(run_cli("diff", a, b, "--summary", "--json").stdout)
    relative = [r["relative"] for r in got["tensors"]]
    assert relative == sorted(relative, reverse=True) and not got["identical"]
    same = run_cli("diff", a, a, "--summary")
    assert same.returncode == 0 and same.stdout.endswith("identical values\n")


def test_every_command_takes_every_kind(checkpoints):
    """stats, inspect, diff and verify of a checkpoint by its directory or its
    document, as of a file."""
    from quillstore._names import INDEX_NAME, METADATA_NAME
    a, b, prefix = checkpoints
    kind = "file" if a.endswith(".quillstore") else "distributed" if prefix else "sharded"
    names = [prefix + n for n in pair()[0]]
    document = {"sharded": INDEX_NAME, "distributed": METADATA_NAME}.get(kind)
    for target in [a] + ([f"{a}/{document}"] if document else []):
        stats = json.loads(run_cli("stats", target, "--json").stdout)
        assert sorted(stats) == sorted(names)
        assert stats[prefix + ZEROED]["max"] == 0 and stats[prefix + ZEROED]["count"] == 32 * 16
        assert run_cli("stats", target, prefix + ZEROED).stdout.splitlines()[1].split()[:2] == \
            [prefix + ZEROED, "F32"]
        shown = json.loads(run_cli("inspect", target, "--json").stdout)["tensors"]
        assert sorted(t["name"] for t in shown) == sorted(names)
        assert run_cli("diff", target, a).returncode == 0
        proc = run_cli("diff", target, b, "--json")
        assert proc.returncode == 1
        different = {e["name"] for e in json.loads(proc.stdout)["different"]}
        assert different == set(names) - {prefix + ZEROED}
        proc = run_cli("verify", target, "--json")
        (verdict,) = json.loads(proc.stdout)
        # A file saved without a footer has nothing to verify against.
        status, result = (2, "cannot verify") if kind == "file" else (0, "ok")
        assert (proc.returncode, verdict["status"], verdict["result"], verdict["kind"]) == \
            (status, status, result, kind)


def test_diff_summary_lists_what_cannot_be_compared(tmp_path):
    a = {"w": np.ones((2, 3), np.float32), "gone": np.zeros(2, np.float32)}
    b = {"w": np.ones((3, 2), np.float32), "new": np.zeros(2, np.float32)}
    quillstore.save(tmp_path / "a.quillstore", a)
    quillstore.save(tmp_path / "b.quillstore", b)
    proc = run_cli("diff", tmp_path / "a.quillstore", tmp_path / "b.quillstore", "--summary")
    assert proc.returncode == 1
    assert proc.stdout.splitlines() == ["only in A: gone", "only in B: new",
                                        "changed type: w: F32 [2, 3] -> F32 [3, 2]"]


@pytest.mark.parametrize("args, message", [
    (["report", "missing.quillstore", "-o", "r.html"],
     "quillstore: 'missing.quillstore' does not exist\n"),
    (["report", "a.quillstore", "-o", "r.html", "--bins", "0"],
     "quillstore: --bins must be from 1 to 1024, got 0\n"),
    (["report", ".", "-o", "r.html"],
     "quillstore: '.' is a directory but neither a sharded nor a distributed checkpoint\n"),
])
def test_report_errors(tmp_path, args, message):
    quillstore.save(tmp_path / "a.quillstore", {"w": np.ones(3, np.float32)})
    assert fails_in_one_line(run_cli(*args, cwd=tmp_path)) == message
    assert not (tmp_path / "r.html").exists()


def test_a_page_that_cannot_be_written_names_where(tmp_path):
    from quillstore.report import write_report
    quillstore.save(tmp_path / "a.quillstore", {"w": np.ones(3, np.float32)})
    page = tmp_path / "missing" / "r.html"
    with pytest.raises(FileNotFoundError) as e:
        write_report(page, tmp_path / "a.quillstore")
    assert e.value.filename == str(page) and str(e.value).endswith(f" ({page})")


def test_a_tensor_of_non_finite_values_is_not_called_frozen(tmp_path):
    rng = np.random.default_rng(4)
    a = {f"layers.{i}.w": rng.standard_normal(8).astype(np.float32) for i in range(4)}
    a["bad"] = np.array([np.nan, np.inf], np.float32)
    b = {k: v * 1.01 for k, v in a.items()}
    b["bad"] = np.array([1, 2], np.float32)
    quillstore.save(tmp_path / "a.quillstore", a)
    quillstore.save(tmp_path / "b.quillstore", b)
    doc = build(tmp_path / "a.quillstore", tmp_path / "b.quillstore")
    assert [(f["name"], f["what"]) for f in doc["findings"]] == [
        ("bad", "non-finite values: 1 NaN, 1 +inf")]
    assert {r["name"]: r["change"]["skipped"] for r in doc["tensors"]}["bad"] == 2


# --- a run (checkpoint series) ---

def test_a_run_shows_bytes_per_step_and_what_changed_between_two_steps(tmp_path, browser):
    from quillstore.series import Series
    a, b = pair()
    c = dict(b, **{SCALED: b[SCALED] * 2})
    directory = tmp_path / "run"
    run = Series(directory, keep=3)
    for step, state in ((10, a), (20, a), (30, b), (40, c)):
        run.save(step, state)
    doc = build(directory)
    got = doc["run"]
    assert (got["path"], got["a"], got["b"]) == (str(directory), 30, 40)
    assert [r["step"] for r in got["steps"]] == [20, 30, 40]
    assert [r["new_bytes"] == 0 for r in got["steps"]] == [True, False, False]
    # Told by the recorded digests; the figures are the two checkpoints' comparison.
    assert (got["changed"], got["only_a"], got["only_b"]) == ([SCALED], [], [])
    quillstore.save(tmp_path / "b.quillstore", b)
    quillstore.save(tmp_path / "c.quillstore", c)
    assert doc["tensors"] == build(tmp_path / "b.quillstore", tmp_path / "c.quillstore")["tensors"]
    assert doc["a"]["path"] == f"{directory} (step 30)"
    assert {r["name"]: r["change"]["relative"] for r in doc["tensors"]}[SCALED] == 1.0
    chosen = build(directory / "series.quillstore.json", steps=(20, 40))["run"]
    assert sorted(chosen["changed"]) == sorted(set(a) - {ZEROED})  # all but the zeroed one

    page = tmp_path / "run.html"
    proc = run_cli("report", directory, "-o", page)
    assert proc.returncode == 0, proc.stderr
    from browser import load
    console, requests = load(browser, page)
    assert console == [] and requests == [page.as_uri()]
    state = browser.execute_script("""
        return {bars: document.querySelectorAll('#run-chart .barlayer .point').length,
                changed: [...document.querySelectorAll('#run-changed td.name')].map(e => e.innerText),
                title: document.querySelector('h1').innerText};""")
    assert state == {"bars": 3, "changed": [SCALED],
                     "title": "quillstore: run report, step 30 (A) against step 40 (B)"}


@pytest.mark.parametrize("args, message", [
    (["--steps", "20", "50"], "quillstore: the run '{run}' has no step 50\n"),
    (["--steps", "10", "40"], "quillstore: step 10 of the run '{run}' was removed by its "
                              "retention rule\n"),
    (["{run}", "--steps", "20", "40"], "quillstore: --steps compares two steps of one run: "
                                       "give no OTHER\n"),
])
def test_a_run_report_refuses_steps_it_does_not_have(tmp_path, args, message):
    from quillstore.series import Series
    run = Series(tmp_path / "run", keep=2)
    for step in (10, 20, 40):
        run.save(step, {"w": np.full(3, step, np.float32)})
    args = [a.format(run=run.name) for a in args]
    proc = run_cli("report", run.name, *args, "-o", tmp_path / "r.html")
    assert fails_in_one_line(proc) == message.format(run=run.name)
    assert not (tmp_path / "r.html").exists()
