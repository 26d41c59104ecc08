"""The command line, run as a separate process the way a person runs it."""
import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

import quillstore
from quillstore.sharded import load_sharded, save_sharded
from conftest import fails_in_one_line, make_file, run_cli

np = pytest.importorskip("numpy")
ml_dtypes = pytest.importorskip("ml_dtypes")

run = run_cli


ARRAYS = {
    "layer.weight": np.arange(12, dtype=np.float32).reshape(3, 4),
    "layer.bias": np.array([1.5, -2.0, 0.0], dtype=np.float64),
    "mask": np.array([True, False, True]),
    "step": np.array(7, dtype=np.int64),
}


@pytest.fixture
def files(tmp_path):
    out = {}
    for kind, opts in {"plain": {}, "packed": {"compress": True, "checksum": True},
                       "summed": {"checksum": True}}.items():
        out[kind] = tmp_path / f"{kind}.quillstore"
        quillstore.save(out[kind], ARRAYS, {"run": "a1"},
                        tensor_metadata={"mask": {"why": "pad"}}, **opts)
    damaged = bytearray(out["summed"].read_bytes())
    damaged[-33] ^= 0xFF
    out["damaged"] = tmp_path / "damaged.quillstore"
    out["damaged"].write_bytes(bytes(damaged))
    out["alien"] = tmp_path / "alien.quillstore"
    out["alien"].write_bytes(b"\x89PNG\r\n\x1a\n" + bytes(40))
    out["missing"] = tmp_path / "missing.quillstore"
    return out


def test_console_script_and_inspect(files):
    script = Path(sys.executable).with_name("quillstore")
    proc = subprocess.run([script, "inspect", files["packed"]], capture_output=True, text=True)
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    assert "compressed, checksum" in lines[1]
    stored = os.path.getsize(files["packed"]) - json.loads(
        run("inspect", files["packed"], "--json").stdout)["data_start"] - 32
    assert f"holding 83 bytes (stored zstd-compressed in {stored})" in lines[3]
    assert "metadata  run = a1" in proc.stdout
    row = next(line for line in lines if line.startswith("layer.weight")).split()
    assert row == ["layer.weight", "F32", "[3,", "4]", "48", "[0,", "48)"]


def test_inspect_json_matches_the_file(files):
    proc = run("inspect", files["plain"], "--json")
    doc = json.loads(proc.stdout)
    with quillstore.open(str(files["plain"])) as f:
        assert [t["name"] for t in doc["tensors"]] == f.keys()
        for t in doc["tensors"]:
            info = f.info(t["name"])
            assert (t["dtype"], t["shape"], tuple(t["data_offsets"]), t["nbytes"],
                    t["metadata"]) == (info["dtype"], info["shape"], info["data_offsets"],
                                       info["nbytes"], info["metadata"])
    assert doc["file_size"] == os.path.getsize(files["plain"])
    assert (doc["compressed"], doc["checksum"], doc["metadata"]) == (False, False, {"run": "a1"})


def test_stats_table_and_json(files):
    with quillstore.open(str(files["packed"])) as f:
        want = f.all_stats()
    assert json.loads(run("stats", files["packed"], "--json").stdout) == want
    subset = json.loads(run("stats", files["packed"], "mask", "step", "--json").stdout)
    assert list(subset) == ["mask", "step"]
    table = run("stats", files["plain"]).stdout.splitlines()
    assert table[0].split() == ["name", "dtype", "shape", "count", "min", "max", "mean",
                                "stddev", "nnz"]
    assert table[1].split()[:8] == ["layer.weight", "F32", "[3,", "4]", "12", "0", "11", "5.5"]


@pytest.mark.parametrize("names, status", [
    (["summed"], 0),
    (["summed", "packed"], 0),
    (["plain"], 2),
    (["missing"], 2),
    (["alien"], 2),
    (["damaged"], 1),
    (["summed", "damaged", "missing"], 1),
    (["summed", "plain"], 2),
])
def test_verify_exit_status(files, names, status):
    proc = run("verify", *(files[n] for n in names))
    assert proc.returncode == status
    lines = proc.stdout.splitlines()
    assert len(lines) == len(names)
    for line, name in zip(lines, names):
        assert line.startswith(f"{files[name]}: ")
    verdicts = {"summed": ": OK (4 tensors", "packed": ": OK (4 tensors",
                "plain": "no checksum footer", "missing": "No such file",
                "alien": "not a quillstore file", "damaged": "DAMAGED: quillstore: SHA-256"}
    for line, name in zip(lines, names):
        assert verdicts[name] in line


def test_diff(files, tmp_path):
    assert run("diff", files["plain"], files["packed"]).returncode == 0
    changed = dict(ARRAYS, **{"layer.bias": np.array([1.5, -2.0, 9.0]),
                              "step": np.array(7, dtype=np.int32), "extra": np.zeros(1)})
    del changed["mask"]
    other = tmp_path / "other.quillstore"
    quillstore.save(other, changed, {"run": "a2"})
    proc = run("diff", files["plain"], other)
    assert proc.returncode == 1
    assert "only in A: mask" in proc.stdout and "only in B: extra" in proc.stdout
    assert "differs: step: dtype I64 != I32" in proc.stdout
    doc = json.loads(run("diff", files["plain"], other, "--json").stdout)
    assert not doc["identical"] and doc["metadata"] == {"run": ["a1", "a2"]}
    bias = next(e for e in doc["different"] if e["name"] == "layer.bias")
    assert [s["max"] for s in bias["stats"]] == [1.5, 9.0]
    assert "layer.weight" not in [e["name"] for e in doc["different"]]


# Runs `diff A B` with B cut short right after the command opened it, at a page's end:
# bytes up to there are equal, so a comparison would go on into the lost pages.
CUT_WHILE_COMPARED = """
import os, sys
from quillstore.cli import diff, main
opened = diff.open_file

def opening(path, options=None):
    reader = opened(path, options)
    if path == sys.argv[2]:
        os.truncate(path, 8192)
    return reader

diff.open_file = opening
sys.exit(main(["diff", *sys.argv[1:]]))
"""


def test_diff_of_a_file_cut_short_while_compared_is_an_io_error(tmp_path):
    big = {"w": np.arange(1 << 20, dtype=np.float32)}
    a, b = tmp_path / "a.quillstore", tmp_path / "b.quillstore"
    quillstore.save(a, big)
    quillstore.save(b, big)
    proc = subprocess.run([sys.executable, "-c", CUT_WHILE_COMPARED, str(a), str(b)],
                          capture_output=True, text=True, timeout=120)
    assert fails_in_one_line(proc) == ("quillstore: io error: Input/output error (os error 5) "
                                       f"(tensor 'w' of {b})\n")


def same_arrays(a, b, ordered=True):
    assert list(a) == list(b) if ordered else sorted(a) == sorted(b)
    for name in a:
        assert a[name].dtype == b[name].dtype and a[name].shape == b[name].shape, name
        assert a[name].tobytes() == b[name].tobytes(), name


@pytest.mark.parametrize("ext, flags", [
    (".safetensors", []), (".npz", []), (".npz", ["--compress"]), (".pt", []),
    (".quillstore", ["--compress", "--level", "9", "--checksum"]),
])
def test_convert_round_trip(files, tmp_path, ext, flags):
    if ext in (".pt", ".bin"):
        pytest.importorskip("torch")
    if ext == ".safetensors":
        pytest.importorskip("safetensors")
    middle, back = tmp_path / f"middle{ext}", tmp_path / "back.qs"
    proc = run("convert", files["plain"], middle, *flags)
    assert proc.returncode == 0, proc.stderr
    assert "-> " in proc.stdout and "4 tensors" in proc.stdout
    assert run("convert", middle, back).returncode == 0
    # .safetensors files keep their own order of tensors.
    same_arrays(quillstore.load(back), quillstore.load(files["plain"]), ext != ".safetensors")
    if "--checksum" in flags:
        with quillstore.open(str(middle)) as f:
            assert f.is_compressed() and f.has_checksum()


@pytest.mark.parametrize("flags, footer", [([], True), (["--checksum"], True),
                                           (["--no-checksum"], False)])
def test_convert_to_sharded_takes_the_checksum_flag(files, tmp_path, flags, footer):
    out = tmp_path / "out"
    assert run("convert", files["plain"], out, "--to", "sharded", *flags).returncode == 0
    for shard in out.glob("*.quillstore"):
        with quillstore.open(str(shard)) as f:
            assert f.has_checksum() == footer
    same_arrays(load_sharded(out, verify=True), quillstore.load(files["plain"]))


def test_convert_npy_and_format_override(tmp_path):
    src = tmp_path / "weights.npy"
    np.save(src, np.arange(6, dtype=">i4").reshape(2, 3))
    dst = tmp_path / "out.data"
    assert run("convert", src, dst, "--to", "quillstore").returncode == 0
    out = quillstore.load(dst)
    assert list(out) == ["weights"] and out["weights"].tolist() == [[0, 1, 2], [3, 4, 5]]


def test_convert_bfloat16_through_torch_and_safetensors(tmp_path):
    pytest.importorskip("torch")
    pytest.importorskip("safetensors")
    src = tmp_path / "b.qs"
    quillstore.save(src, {"h": np.arange(5).astype(ml_dtypes.bfloat16)})
    for ext in (".pt", ".safetensors"):
        assert run("convert", src, tmp_path / f"b{ext}").returncode == 0
        assert run("convert", tmp_path / f"b{ext}", tmp_path / "back.qs").returncode == 0
        same_arrays(quillstore.load(tmp_path / "back.qs"), quillstore.load(src))


def test_pickled_objects_are_never_loaded(tmp_path):
    torch = pytest.importorskip("torch")
    import datetime
    pt = tmp_path / "evil.pt"
    torch.save({"w": torch.zeros(2), "when": datetime.datetime(2020, 1, 1)}, pt)
    fails_in_one_line(run("convert", pt, tmp_path / "x.qs"))
    npz = tmp_path / "evil.npz"
    np.savez(npz, w=np.array([object()], dtype=object))
    fails_in_one_line(run("convert", npz, tmp_path / "x.qs"))
    assert not (tmp_path / "x.qs").exists()


@pytest.mark.parametrize("args", [
    ["inspect", "{missing}"],
    ["inspect", "{alien}"],
    ["inspect", "{dir}"],
    ["stats", "{plain}", "nope"],
    ["diff", "{plain}", "{missing}"],
    ["convert", "{plain}", "{dir}/out.unknown"],
    ["convert", "{missing}", "{dir}/out.npz"],
    ["convert", "{plain}", "{dir}/out.npy"],
    ["convert", "{plain}", "{dir}/nodir/out.qs"],
    ["frobnicate"],
    ["inspect"],
    [],
])
def test_errors_are_one_line(files, tmp_path, args):
    names = {k: str(v) for k, v in files.items()} | {"dir": str(tmp_path)}
    fails_in_one_line(run(*(a.format(**names) for a in args)))


@pytest.fixture
def faults(files, tmp_path):
    """Files that cannot be read, each a different way, and a sharded checkpoint with a
    damaged shard: {name: path}."""
    out = dict(files)
    out["junk"] = tmp_path / "junk.quillstore"
    out["junk"].write_bytes(b"\x01\x02junk!!")  # eight bytes of no quillstore file
    out["cut"] = tmp_path / "cut.quillstore"
    out["cut"].write_bytes(files["summed"].read_bytes()[:10])
    out["malformed"] = tmp_path / "malformed.quillstore"
    out["malformed"].write_bytes(make_file(b"{not json"))
    out["zstd"] = tmp_path / "zstd.quillstore"
    quillstore.save(out["zstd"], ARRAYS, compress=True)
    raw = bytearray(out["zstd"].read_bytes())
    raw[(24 + int.from_bytes(raw[16:24], "little") + 7) // 8 * 8] ^= 0xFF  # the frame's magic
    out["zstd"].write_bytes(bytes(raw))
    out["sharded"] = tmp_path / "sharded"
    save_sharded(out["sharded"], ARRAYS, max_shard_size=64, checksum=False)
    shard = sorted(out["sharded"].glob("*.quillstore"))[-1]
    raw = bytearray(shard.read_bytes())
    raw[24] = ord("[")  # the header's JSON, same size
    shard.write_bytes(bytes(raw))
    out["shard"] = shard
    # A checkpoint whose document is no JSON: damage, as a malformed header is.
    out["badindex"] = tmp_path / "badindex"
    save_sharded(out["badindex"], ARRAYS)
    (out["badindex"] / "model.quillstore.index.json").write_bytes(b"{")
    out["badmeta"] = tmp_path / "badmeta"
    out["badmeta"].mkdir()
    (out["badmeta"] / "checkpoint.quillstore.json").write_bytes(b"\xff")
    out["nodir"] = tmp_path / "nodir"
    out["dir"] = tmp_path
    return out


# Exit status and the one line said, for a failure or finding of each kind: the file
# (shard, operand) is named around the core's message.
@pytest.mark.parametrize("args, status, said", [
    (["verify", "{junk}"], 2, "{junk}: cannot verify: quillstore: malformed header: file is "
                              "too short (8 bytes, need at least 24 for the prefix) ({junk})"),
    (["verify", "{cut}"], 1, "{cut}: DAMAGED: quillstore: malformed header: file is too short "
                             "(10 bytes, need at least 24 for the prefix) ({cut})"),
    (["verify", "{alien}", "{cut}"], 1, None),
    (["inspect", "{junk}"], 2, "quillstore: malformed header: file is too short (8 bytes, need "
                               "at least 24 for the prefix) ({junk})"),
    (["inspect", "{malformed}"], 1, "quillstore: malformed header: key must be a string at "
                                    "line 1 column 2 ({malformed})"),
    (["stats", "{zstd}"], 1, "quillstore: malformed header: zstd decompression failed: Unknown "
                             "frame descriptor ({zstd})"),
    (["stats", "{missing}"], 2, "quillstore: io error: No such file or directory (os error 2) "
                                "({missing})"),
    (["diff", "{plain}", "{missing}"], 2, "quillstore: io error: No such file or directory "
                                          "(os error 2) ({missing})"),
    (["diff", "{junk}", "{plain}"], 2, "quillstore: malformed header: file is too short (8 "
                                       "bytes, need at least 24 for the prefix) ({junk})"),
    (["stats", "{sharded}"], 1, "...(shard '{shard.name}' of '{sharded}')"),
    (["report", "{plain}", "-o", "{nodir}/r.html"], 2,
     "quillstore: cannot write the report '{nodir}/r.html': there is no directory '{nodir}'"),
    (["stats", "{plain}", "--hist", "--bins", "1025"], 2,
     "quillstore: --bins must be from 1 to 1024, got 1025"),
    (["diff", "{plain}", "{plain}", *["--storage-options", "{{}}"] * 3], 2,
     "quillstore: --storage-options is given once for all operands or once for each of the 2, "
     "not 3 times"),
    (["convert", "{plain}", "{dir}"], 2,
     "quillstore: '{dir}' is an existing directory: name the file to write, or pass --to "
     "sharded to write a sharded checkpoint into it"),
    (["convert", "{plain}", "{dir}", "--to", "npz"], 2, "quillstore: '{dir}' is a directory, "
                                                        "not a npz file"),
    (["verify", "{badindex}"], 1, "{badindex}: DAMAGED: quillstore: sharded index "
                                  "'{badindex}/model.quillstore.index.json' is not valid JSON: "
                                  "Expecting property name enclosed in double quotes: line 1 "
                                  "column 2 (char 1)"),
    (["stats", "{badindex}", "--json"], 1, "quillstore: sharded index "
                                           "'{badindex}/model.quillstore.index.json' is not "
                                           "valid JSON: Expecting property name enclosed in "
                                           "double quotes: line 1 column 2 (char 1)"),
    (["inspect", "{badmeta}"], 1, "quillstore: distributed checkpoint metadata "
                                  "'{badmeta}/checkpoint.quillstore.json' is not valid JSON: "
                                  "'utf-8' codec can't decode byte 0xff in position 0: invalid "
                                  "start byte"),
    (["diff", "{plain}", "{packed}"], 0, None),
    (["diff", "{plain}", "{damaged}"], 1, None),
])
def test_exit_status_and_what_is_named(faults, args, status, said):
    proc = run(*(a.format(**faults) for a in args))
    assert proc.returncode == status, proc.stderr
    if said is None:
        return
    said = said.format(**faults)
    if said.startswith("..."):  # the core's text and then what it is about
        assert proc.stderr.startswith("quillstore: ") and proc.stderr.endswith(said[3:] + "\n")
    elif args[0] == "verify":
        assert proc.stdout == said + "\n" and proc.stderr == ""
    else:
        assert fails_in_one_line(proc, status) == said + "\n"


def test_verify_json_gives_every_verdict(faults):
    proc = run("verify", faults["summed"], faults["plain"], faults["cut"], faults["sharded"],
               "--json")
    assert proc.returncode == 1
    verdicts = json.loads(proc.stdout)
    assert [(v["path"], v["kind"], v["result"], v["status"]) for v in verdicts] == [
        (str(faults["summed"]), "file", "ok", 0),
        (str(faults["plain"]), "file", "cannot verify", 2),
        (str(faults["cut"]), "file", "damaged", 1),
        (str(faults["sharded"]), "sharded", "damaged", 1)]
    assert f"shard '{faults['shard'].name}'" in verdicts[3]["message"]


def test_every_command_states_the_exit_rule():
    rule = "exit status: 0 fine; 1 a finding"
    for command in ([], ["inspect"], ["stats"], ["verify"], ["diff"], ["convert"], ["report"]):
        out = run(*command, "--help").stdout
        assert rule in " ".join(out.split()), command


def test_cli_converts_a_sharded_safetensors_index_and_checks_the_result(tmp_path):
    stn = pytest.importorskip("safetensors.numpy")
    rng = np.random.default_rng(5)
    t = {"embed": rng.standard_normal((40, 8)).astype(np.float32),
         "ids": np.arange(30, dtype=np.int64).reshape(5, 6),
         "half": rng.standard_normal(17).astype(np.float16),
         "flags": rng.random(9) > 0.5,
         "cplx": (rng.standard_normal(4) + 1j).astype(np.complex64)}
    hf = tmp_path / "hf"
    hf.mkdir()
    names = list(t)
    weight_map = {}
    for k, part in enumerate((names[:2], names[2:]), start=1):
        shard = f"model-{k:05d}-of-00002.safetensors"
        stn.save_file({n: t[n] for n in part}, str(hf / shard))
        weight_map.update((n, shard) for n in part)
    (hf / "model.safetensors.index.json").write_text(json.dumps(
        {"metadata": {"total_size": sum(a.nbytes for a in t.values())}, "weight_map": weight_map}))

    out = tmp_path / "out"
    proc = run("convert", hf / "model.safetensors.index.json", out, "--to", "sharded",
               "--max-shard-size", "1KB")
    assert proc.returncode == 0, proc.stderr
    loaded = load_sharded(out, verify=True)
    assert list(loaded) == names
    assert all(np.array_equal(loaded[k], t[k]) for k in names)

    proc = run("inspect", out)
    assert proc.returncode == 0 and "2 shards, 5 tensors" in proc.stdout
    assert "model-00001-of-00002.quillstore" in proc.stdout
    proc = run("verify", out)
    assert (proc.returncode, proc.stdout) == (0, f"{out}: OK (2 shards, every digest verified)\n")

    shard = out / "model-00002-of-00002.quillstore"
    raw = bytearray(shard.read_bytes())
    raw[-40] ^= 1
    shard.write_bytes(bytes(raw))
    proc = run("verify", out)
    assert proc.returncode == 1
    assert proc.stdout == (f"{out}: DAMAGED: quillstore: shard '{shard.name}' of '{out}' does not "
                           f"match the SHA-256 digest in the index\n")

    # A hostile index is one line and a failure, never a traceback or a read outside.
    weight_map[names[0]] = "../outside.safetensors"
    (hf / "model.safetensors.index.json").write_text(json.dumps({"weight_map": weight_map}))
    proc = run("convert", hf / "model.safetensors.index.json", tmp_path / "x.quillstore")
    assert proc.returncode == 2 and proc.stdout == ""
    assert proc.stderr.count("\n") == 1 and "not a plain file name" in proc.stderr


@pytest.fixture
def served(files, nginx_server, s3_server):
    """The files behind nginx and in the S3 server: {kind: (http URL, s3 URL)}, and the
    --storage-options the S3 URLs need."""
    pytest.importorskip("obstore")
    out = {}
    for kind in ("plain", "packed", "damaged"):
        (nginx_server.root / f"cli-{kind}.quillstore").write_bytes(files[kind].read_bytes())
        out[kind] = (f"{nginx_server.url}/cli-{kind}.quillstore",
                     s3_server.put("quill-cli", f"{kind}.quillstore", files[kind]))
    return out, ["--storage-options", json.dumps(s3_server.storage_options())]


@pytest.mark.parametrize("server", [0, 1], ids=["http", "s3"])
def test_commands_read_urls_as_local_files(files, served, tmp_path, server):
    urls, s3 = served
    options = s3 if server else []

    def url(kind):
        return urls[kind][server]

    local = json.loads(run("inspect", files["packed"], "--json").stdout)
    remote = json.loads(run("inspect", url("packed"), "--json", *options).stdout)
    assert remote == dict(local, path=url("packed"))
    assert run("stats", url("packed"), "--json", *options).stdout == \
        run("stats", files["packed"], "--json").stdout
    proc = run("verify", url("packed"), url("damaged"), *options)
    assert proc.returncode == 1
    assert proc.stdout.splitlines() == [
        f"{url('packed')}: OK (4 tensors, SHA-256 verified)",
        f"{url('damaged')}: DAMAGED: quillstore: SHA-256 checksum mismatch — file is corrupted "
        f"or has been tampered with ({url('damaged')})"]
    assert run("diff", url("plain"), files["packed"], *options).returncode == 0
    # One --storage-options per operand: the S3 object's, then the web server's.
    s3_options = served[1][1]
    assert run("diff", urls["plain"][1], urls["packed"][0], "--storage-options", s3_options,
               "--storage-options", "{}").returncode == 0
    out = tmp_path / "back.safetensors"
    assert run("convert", url("packed"), out, *options).returncode == 0
    stn = pytest.importorskip("safetensors.numpy")
    same_arrays(stn.load_file(out), ARRAYS, ordered=False)


@pytest.mark.parametrize("server", ["http", "s3"])
def test_a_sharded_checkpoint_by_its_index_url(nginx_server, s3_server, tmp_path, server):
    from quillstore.sharded import save_sharded
    pytest.importorskip("obstore")
    local = nginx_server.root / "cli-sharded"
    save_sharded(local, ARRAYS, {"run": "a1"}, max_shard_size=64)
    index = next(local.glob("*.index.json"))
    if server == "http":
        url, options = f"{nginx_server.url}/cli-sharded/{index.name}", []
    else:
        for f in local.iterdir():
            s3_server.put("quill-cli", f"sharded/{f.name}", f)
        url = f"s3://quill-cli/sharded/{index.name}"
        options = ["--storage-options", json.dumps(s3_server.storage_options())]

    want = json.loads(run("inspect", index, "--json").stdout)
    assert json.loads(run("inspect", url, "--json", *options).stdout) == dict(want, path=url)
    # Its directory's URL, ending in '/', names it too, for every command.
    directory = url[:-len(index.name)]
    assert json.loads(run("inspect", directory, "--json", *options).stdout) == \
        dict(want, path=directory)
    assert run("stats", directory, "--json", *options).stdout == \
        run("stats", local, "--json").stdout
    page = tmp_path / "r.html"
    assert run("report", directory, "-o", page, *options).returncode == 0 and page.stat().st_size
    # The index and every shard are read with the storage options.
    out = tmp_path / "whole.quillstore"
    assert run("convert", url, out, *options).returncode == 0
    same_arrays(quillstore.load(out), ARRAYS)
    proc = run("verify", url, *options)
    assert (proc.returncode, proc.stdout) == (
        0, f"{url}: OK ({len(want['shards'])} shards, every digest verified)\n")
    # The shards' digests are held against the index: a changed shard is named.
    shard = local / want["shards"][-1]["name"]
    raw = bytearray(shard.read_bytes())
    raw[-40] ^= 1
    shard.write_bytes(bytes(raw))
    if server == "s3":
        s3_server.put("quill-cli", f"sharded/{shard.name}", shard)
    proc = run("verify", url, *options)
    assert proc.returncode == 1 and f"shard '{shard.name}'" in proc.stdout


@pytest.mark.parametrize("args", [
    ["inspect", "{http}/absent.quillstore"],
    ["stats", "{http}/absent.quillstore", "NAME"],
    ["diff", "{http}/absent.quillstore", "{http}/absent.quillstore"],
    ["inspect", "{http}/cli-plain.quillstore", "--storage-options", "[1]"],
    ["convert", "{http}/cli-plain.quillstore", "{http}/out.quillstore"],
    ["convert", "{http}/x.npz", "{dir}/x.quillstore"],
    ["stats", "--hist", "{http}/absent.quillstore"],
    ["report", "{http}/absent.quillstore", "-o", "{dir}/r.html"],
    ["report", "{http}/absent.index.json", "-o", "{dir}/r.html"],
])
def test_url_errors_are_one_line(served, nginx_server, tmp_path, args):
    names = {"http": nginx_server.url, "dir": str(tmp_path)}
    fails_in_one_line(run(*(a.format(**names) for a in args)))
