"""Checkpoint series: a run directory (or object-store prefix) of numbered steps,
the latest one found without scanning, the last few kept, and each step writing
only the tensors that changed since a step the run still keeps.

Layout. One committed document, `series.quillstore.json`, lists the retained steps;
each step lists its tensors, and each tensor names the data file and the name in it
that hold its bytes. A save writes one data file, `step-{step}-{tag}.quillstore`, with
only the tensors whose (dtype, shape, tensor metadata, XXH3-128 of the bytes) no
stored tensor has; the others refer to the file that already holds them. A step is
read like a sharded checkpoint: a few files, each tensor read straight into its
array. A data file leaves when no retained step refers to it any more.

Commit. The data file is written under a fresh name, then the document is replaced
(`_checkpoint.CheckpointWriter`): the new step and the retention it causes become
visible together, and only then are the files no retained step uses removed, with
what dead writers left. One writer wins:

- In a local directory the saving writer holds an exclusive lock on
  `series.quillstore.lock` from reading the document to sweeping after its commit
  (a dead writer's lock goes with it), so a second writer fails at once.
- In an object store the document is written only if it is still the one there
  when the save began (or still absent), so of two racing writers the second to
  commit fails and removes its file. Readers hold nothing there, so the files a
  commit retires (`retired` in the document) stay for the readers of the replaced
  document and go with the next commit; files and multipart uploads a killed
  writer left go with a later save, once older than the grace period.

Readers take one generation of the document and the files the step names
(`read_generation`).
"""
from __future__ import annotations

import errno
import fcntl
import operator
import os
import time
from concurrent.futures import ThreadPoolExecutor
from collections.abc import Buffer, Mapping
from types import TracebackType
from typing import Any, cast

import _qsengine

from . import _args, _convert
from ._checkpoint import GENERATION_ATTEMPTS, CheckpointWriter, Generation, read_generation
from ._documents import Recorded
from ._errors import QuillStoreError, os_error
from ._frameworks import convert_all
from ._lazy import safe_open
from ._location import Location, location
from ._names import SERIES_LOCK_NAME, SERIES_NAME, STEP_RE, plain_name, step_name
from ._reader import Reader
from .destinations import SaveOptions, open_destination

__all__ = ["Series", "SeriesStep", "run_at"]

WHAT = "series document"
FORMAT = 1


def _is_step(v: object) -> bool:
    return isinstance(v, int) and not isinstance(v, bool) and v >= 0


def _check_step(step: Any) -> int:
    # Any integer (a NumPy or torch counter too), but not a bool.
    if isinstance(step, bool) or not hasattr(step, "__index__"):
        raise TypeError(f"quillstore: a step is an int, not {type(step).__name__}")
    value: int = operator.index(step)
    if value < 0:
        raise ValueError(f"quillstore: a step is not negative, got {value}")
    return value


def _count(name: str, value: Any) -> int | None:
    if value is None:
        return None
    if not isinstance(value, int) or isinstance(value, bool):
        raise TypeError(f"quillstore: {name} is an int or None, not {type(value).__name__}")
    if value < 1:
        raise ValueError(f"quillstore: {name} is at least 1, got {value}")
    return value


class _Tensor:
    """One tensor of a step: where its bytes are and what identifies them."""

    __slots__ = ("name", "file", "key", "dtype", "shape", "nbytes", "digest", "metadata")

    def __init__(self, name: str, file: str, key: str, dtype: str, shape: list[int],
                 nbytes: int, digest: str, metadata: dict[str, str]) -> None:
        self.name, self.file, self.key = name, file, key
        self.dtype, self.shape, self.nbytes = dtype, shape, nbytes
        self.digest, self.metadata = digest, metadata

    def identity(self) -> tuple[Any, ...]:
        return (self.dtype, tuple(self.shape), tuple(sorted(self.metadata.items())), self.digest)

    def encode(self) -> dict[str, Any]:
        out = {"name": self.name, "file": self.file, "key": self.key, "dtype": self.dtype,
               "shape": self.shape, "nbytes": self.nbytes, "digest": self.digest}
        if self.metadata:
            out["metadata"] = self.metadata
        return out


class _Step:
    __slots__ = ("step", "time", "metadata", "new_bytes", "tensors", "sizes", "distributed")

    def __init__(self, step: int, time_: float, metadata: dict[str, str] | None,
                 new_bytes: int, tensors: list[_Tensor],
                 distributed: dict[str, Any] | None = None) -> None:
        self.step, self.time, self.metadata = step, time_, metadata
        self.new_bytes, self.tensors = new_bytes, tensors
        self.sizes: dict[str, int] = {}  # its files' recorded sizes, set when read
        # A step saved through torch.distributed.checkpoint: its tensors are the
        # stored items, and this is the rest of its checkpoint metadata (_series_dcp).
        self.distributed = distributed

    @property
    def size(self) -> int:
        return sum(t.nbytes for t in self.tensors)

    def files(self) -> list[str]:
        return list(dict.fromkeys(t.file for t in self.tensors))

    def encode(self) -> dict[str, Any]:
        out = {"step": self.step, "time": self.time, "metadata": self.metadata,
               "new_bytes": self.new_bytes, "tensors": [t.encode() for t in self.tensors]}
        if self.distributed is not None:
            out["distributed"] = self.distributed
        return out


class _Document:
    """The series document, parsed and checked."""

    def __init__(self, path: str, doc: dict[str, Any] | None = None) -> None:
        self.path = path
        self.steps: list[_Step] = []
        self.files: dict[str, int] = {}   # data file -> its size
        self.pinned: set[int] = set()
        self.removed: list[int] = []      # steps retention took, to tell them from unknown ones
        self.retired: list[str] = []      # data files the commit of this document let go
        if doc is None:
            return
        where = f"{WHAT} '{path}'"

        def bad(what: str) -> QuillStoreError:
            return QuillStoreError(f"quillstore: {where} has a malformed {what}")
        if doc.get("quillstore_series") != FORMAT:
            raise QuillStoreError(f"quillstore: {where} is not a series document of version "
                                  f"{FORMAT}")
        files = doc.get("files")
        if not isinstance(files, dict):
            raise bad("'files' entry")
        for name, size in files.items():
            if not _is_step(size):
                raise bad(f"entry for file '{name}'")
            self.files[plain_name(name, where)] = size
        for key in ("pinned", "removed"):
            values = doc.get(key, [])
            if not isinstance(values, list) or not all(_is_step(v) for v in values):
                raise bad(f"'{key}' entry")
        self.pinned = set(doc.get("pinned", []))
        retired = doc.get("retired", [])
        if not isinstance(retired, list):
            raise bad("'retired' entry")
        self.retired = [plain_name(name, where) for name in retired]
        self.removed = list(doc.get("removed", []))
        steps = doc.get("steps")
        if not isinstance(steps, list):
            raise bad("'steps' entry")
        last = -1
        for entry in steps:
            if (not isinstance(entry, dict) or not _is_step(entry.get("step"))
                    or entry["step"] <= last or not isinstance(entry.get("tensors"), list)
                    or not isinstance(entry.get("time"), (int, float))
                    or not _is_step(entry.get("new_bytes"))):
                raise bad("step entry")
            last = entry["step"]
            md = entry.get("metadata")
            if md is not None and (not isinstance(md, dict) or not all(
                    isinstance(k, str) and isinstance(v, str) for k, v in md.items())):
                raise bad(f"metadata of step {last}")
            distributed = entry.get("distributed")
            if distributed is not None and not isinstance(distributed, dict):
                raise bad(f"distributed entry of step {last}")
            tensors = []
            for t in entry["tensors"]:
                if (not isinstance(t, dict) or not isinstance(t.get("name"), str)
                        or not isinstance(t.get("key"), str) or not isinstance(t.get("dtype"), str)
                        or not isinstance(t.get("shape"), list)
                        or not all(_is_step(d) for d in t["shape"])
                        or not _is_step(t.get("nbytes")) or not isinstance(t.get("digest"), str)
                        or not isinstance(t.get("metadata", {}), dict)
                        or t.get("file") not in self.files):
                    raise bad(f"tensor entry in step {last}")
                tensors.append(_Tensor(t["name"], t["file"], t["key"], t["dtype"], t["shape"],
                                       t["nbytes"], t["digest"], dict(t.get("metadata", {}))))
            self.steps.append(_Step(last, float(entry["time"]), md, entry["new_bytes"], tensors,
                                    distributed))

    def encode(self) -> dict[str, Any]:
        return {"quillstore_series": FORMAT, "steps": [s.encode() for s in self.steps],
                "files": self.files, "pinned": sorted(self.pinned), "removed": self.removed,
                "retired": self.retired}

    def latest(self) -> int | None:
        return self.steps[-1].step if self.steps else None

    def check_next(self, step: int, run: str) -> None:
        """Refuses a new step that is not larger than every committed one."""
        latest = self.latest()
        if latest is not None and step <= latest:
            raise QuillStoreError(f"quillstore: step {step} is not larger than step "
                                  f"{latest}, the latest of the run '{run}'")

    def find(self, step: int | None, run: str) -> _Step:
        if step is None:
            if not self.steps:
                raise QuillStoreError(f"quillstore: the run '{run}' has no committed step")
            return self.steps[-1]
        step = _check_step(step)
        for s in self.steps:
            if s.step == step:
                return s
        if step in self.removed:
            raise QuillStoreError(f"quillstore: step {step} of the run '{run}' was removed "
                                  f"by its retention rule")
        raise QuillStoreError(f"quillstore: the run '{run}' has no step {step}")

    def used_files(self) -> set[str]:
        return {t.file for s in self.steps for t in s.tensors}


class Series:
    """A run: numbered steps saved into one directory, read back by number or as the
    latest.

    `keep=N` keeps the last N steps, `keep_every=K` also keeps every step whose number
    is a multiple of K, and `pin(step)` keeps a step until `unpin`; without `keep`
    every step stays. A step leaves only in the commit of a later step."""

    def __init__(self, path_or_url: Any, keep: int | None = None,
                 keep_every: int | None = None,
                 storage_options: Mapping[str, Any] | None = None) -> None:
        self.location: Location = location(path_or_url, storage_options)
        self.keep = _count("keep", keep)
        self.keep_every = _count("keep_every", keep_every)
        self._document = self.location.joined(SERIES_NAME)

    def __repr__(self) -> str:
        return f"Series({str(self.location)!r}, keep={self.keep}, keep_every={self.keep_every})"

    @property
    def name(self) -> str:
        return str(self.location)

    # -- reading ------------------------------------------------------------------

    def _read(self) -> _Document:
        try:
            return _Document(str(self._document), self._document.read_document(WHAT))
        except FileNotFoundError:
            return _Document(str(self._document))

    def steps(self) -> list[int]:
        """The committed steps the run keeps, ascending."""
        return [s.step for s in self._read().steps]

    def latest(self) -> int | None:
        """The newest committed step; None for a run without one."""
        return self._read().latest()

    def pinned(self) -> list[int]:
        return sorted(self._read().pinned)

    def metadata(self, step: int | None = None) -> dict[str, str] | None:
        """The metadata saved with `step` (the latest by default)."""
        md = self._read().find(step, self.name).metadata
        return None if md is None else dict(md)

    def describe(self) -> list[dict[str, Any]]:
        """Every retained step: its number, time, size of its tensors, bytes it wrote
        itself, whether pinned, and its tensors' count."""
        doc = self._read()
        return [{"step": s.step, "time": s.time, "size": s.size, "new_bytes": s.new_bytes,
                 "pinned": s.step in doc.pinned, "tensors": len(s.tensors)} for s in doc.steps]

    def changed(self, a: int, b: int) -> dict[str, list[str]]:
        """What differs from step `a` to step `b`, told by the recorded digests without
        reading a tensor: {"changed": tensors in both whose dtype, shape, metadata or
        bytes differ, "only_a": ..., "only_b": ...}, each in the order saved."""
        doc = self._read()
        ta = {t.name: t.identity() for t in doc.find(a, self.name).tensors}
        tb = {t.name: t.identity() for t in doc.find(b, self.name).tensors}
        return {"changed": [n for n in tb if n in ta and ta[n] != tb[n]],
                "only_a": [n for n in ta if n not in tb],
                "only_b": [n for n in tb if n not in ta]}

    def stored_bytes(self) -> int:
        """The size of every data file the retained steps use."""
        return sum(self._read().files.values())

    def _generation(self, step: int | None) -> tuple[_Step, Generation]:
        try:
            return read_generation(self._document, WHAT, lambda raw: self._pick(raw, step),
                                   lambda s: s.files())
        except FileNotFoundError:
            _Document(str(self._document)).find(step, self.name)
            raise

    def _pick(self, raw: dict[str, Any], step: int | None) -> _Step:
        doc = _Document(str(self._document), raw)
        found = doc.find(step, self.name)
        found.sizes = {f: doc.files[f] for f in found.files()}
        return found

    def _recorded(self, step: _Step, file: str) -> Recorded:
        return Recorded(f"file '{file}' of step {step.step} of the run '{self.name}'",
                        "the series document", step.sizes[file])

    def open(self, step: int | None = None, framework: str = "numpy", device: Any = "cpu",
             verify: bool = False) -> SeriesStep:
        """One step (the latest by default) opened lazily, like `safe_open`: its local
        files are held, so later commits cannot take them from it (in an object store
        its files stay until the second commit after the one it was read from). Close
        it when done."""
        found, generation = self._generation(step)
        return SeriesStep(self, found, generation, framework, device, verify)

    def load(self, step: int | None = None, *, framework: str = "numpy", device: Any = "cpu",
             mmap: bool = False, verify: bool = False) -> dict[str, Any]:
        """Every tensor of `step` (the latest by default), in the order it was saved,
        as `quillstore.load` reads a file: with mmap=True local tensors view private
        mappings, with verify=True every tensor is checked against its recorded
        XXH3-128 first."""
        fw = _args.framework(framework)
        dev = _args.device(fw, device)
        attempt = 0
        while True:
            found, generation = self._generation(step)
            try:
                return self._load(found, generation, fw, dev, mmap, verify)
            except FileNotFoundError:
                attempt += 1
                if not self._moved_on(step, found, attempt):
                    raise
            finally:
                generation.close()

    def _moved_on(self, step: int | None, found: _Step, attempt: int) -> bool:
        """Whether a file of `found` went missing because commits moved the run past
        it, so that reading again finds the step asked for (or its removal). Only in
        an object store, where a reader holds nothing: a reader that spanned two
        commits there lost the files the first retired."""
        if self.location.is_local or attempt >= GENERATION_ATTEMPTS:
            return False
        steps = [s.step for s in self._read().steps]
        return (steps[-1:] != [found.step]) if step is None else found.step not in steps

    def _load(self, found: _Step, generation: Generation, fw: str, dev: Any, mmap: bool,
              verify: bool) -> dict[str, Any]:
        by_file: dict[str, list[_Tensor]] = {}
        for t in found.tensors:
            by_file.setdefault(t.file, []).append(t)

        def one(file: str) -> dict[str, Any]:
            tensors = by_file[file]
            reader = generation.open(file, self._recorded(found, file), mapping=mmap)
            try:
                keys = list(dict.fromkeys(t.key for t in tensors))
                _check_tensors(reader, tensors, found.step, self.name, digests=verify)
                copy = not (mmap and reader.mapped)
                if fw == "torch":
                    read = reader.tensors(keys, copy=copy, device=dev)
                else:
                    read = convert_all(fw, dev, reader.arrays(keys, copy=copy))
            finally:
                if not mmap:
                    reader.close()
            return {t.name: read[t.key] for t in tensors}

        out: dict[str, Any] = {}
        # A delta step's tensors are spread over a few files, each a small read:
        # two files at once keep both cores copying (measured in bench_series).
        if len(by_file) > 1:
            with ThreadPoolExecutor(_LOAD_FILES_AT_ONCE, "quillstore-step") as pool:
                for part in pool.map(one, by_file):
                    out.update(part)
        else:
            for file in by_file:
                out.update(one(file))
        return {t.name: out[t.name] for t in found.tensors}

    def verify(self) -> list[dict[str, Any]]:
        """Checks every stored tensor that a retained step uses, each once, against its
        recorded XXH3-128 (and its file against its recorded size). Returns the
        findings: [{"file", "tensor" (None for the whole file), "problem", "steps"}],
        empty when all is well."""
        doc_location = self._document
        findings: list[dict[str, Any]] = []
        doc, generation = read_generation(
            doc_location, WHAT, lambda raw: _Document(str(doc_location), raw),
            lambda d: sorted(d.used_files()))
        try:
            users: dict[tuple[str, str], list[int]] = {}
            first: dict[tuple[str, str], _Tensor] = {}
            for s in doc.steps:
                for t in s.tensors:
                    users.setdefault((t.file, t.key), []).append(s.step)
                    first.setdefault((t.file, t.key), t)
            by_file: dict[str, list[_Tensor]] = {}
            for (file, _), t in first.items():
                by_file.setdefault(file, []).append(t)
            for file, tensors in by_file.items():
                recorded = Recorded(f"file '{file}' of the run '{self.name}'",
                                    "the series document", doc.files[file])
                try:
                    reader = generation.open(file, recorded, mapping=False)
                except (OSError, QuillStoreError) as e:
                    steps = sorted({s for (f, _), v in users.items() if f == file for s in v})
                    findings.append({"file": file, "tensor": None, "problem": str(e),
                                     "steps": steps})
                    continue
                with reader:
                    for t in tensors:
                        try:
                            _check_tensors(reader, [t], None, self.name, digests=True)
                        except (OSError, QuillStoreError) as e:
                            findings.append({"file": file, "tensor": t.key, "problem": str(e),
                                             "steps": users[(file, t.key)]})
        finally:
            generation.close()
        return findings

    # -- writing ------------------------------------------------------------------

    def save(self, step: int, tensors: Mapping[str, Any],
             metadata: Mapping[str, str] | None = None, *,
             tensor_metadata: Mapping[str, Mapping[str, str]] | None = None) -> None:
        """Commits `tensors` as step `step`, larger than every committed step. Tensors
        whose dtype, shape and bytes a retained step already stores are not written
        again. The step is visible only once wholly committed; the steps the retention
        rule no longer keeps leave in the same commit, their files after it."""
        step = _check_step(step)
        if metadata is not None and not all(isinstance(k, str) and isinstance(v, str)
                                            for k, v in metadata.items()):
            raise TypeError("quillstore: step metadata maps str to str")
        records = _convert.encode(tensors, tensor_metadata)
        with _WriterLock(self):
            # Before the document is read: in an object store the commit must find the
            # document this save began from.
            writer = CheckpointWriter(self.location, SERIES_NAME, STEP_RE)
            doc = self._read()
            doc.check_next(step, self.name)
            stored: dict[tuple[Any, ...], _Tensor] = {}
            for s in doc.steps:
                for t in s.tensors:
                    stored.setdefault(t.identity(), t)
            # A prefix cannot be listed cheaply; a fresh tag is enough there.
            file = step_name(step, writer.taken() if self.location.is_local
                             else {*doc.files, *doc.retired})
            entries: list[_Tensor] = []
            new: list[Any] = []
            for (name, dtype, shape, data, md), t in zip(records, self._entries(records, file)):
                old = stored.get(t.identity())
                if old is not None:
                    t.file, t.key = old.file, old.key
                else:
                    stored[t.identity()] = t  # a repeat within this step is written once
                    new.append((name, dtype, shape, data, md))
                entries.append(t)
            files = dict(doc.files)
            new_bytes = 0
            old_files = doc.used_files()
            try:
                if new:
                    # No footer: every tensor's XXH3-128 in the document is what
                    # verification checks, without a SHA-256 pass over a full save.
                    # A fresh name: the document's commit makes its entry durable.
                    saved = writer.file(file).save(new, None, SaveOptions(fresh=True))
                    files[file] = new_bytes = saved.size
                self._add_step(doc, _Step(step, time.time(),
                                          None if metadata is None else dict(metadata),
                                          new_bytes, entries), files)
            except BaseException:
                writer.abandon()
                raise
            self._commit(writer, doc, old_files, f"step {step}")

    def _add_step(self, doc: _Document, entry: _Step, files: dict[str, int]) -> None:
        """Adds step `entry` to `doc`; `files` are the data files with their sizes. The
        retention rule drops steps in the same commit, their files after it."""
        doc.steps.append(entry)
        self._retain(doc)
        used = doc.used_files()
        doc.files = {f: n for f, n in files.items() if f in used}

    def writer(self, step: int, metadata: Mapping[str, str] | None = None) -> Any:
        """A `torch.distributed.checkpoint` StorageWriter whose save commits step
        `step` on every rank at once; items a retained step stores are not written
        again."""
        from ._series_dcp import SeriesWriter
        return SeriesWriter(self, _check_step(step), metadata)

    def reader(self, step: int | None = None, *, verify: bool = False) -> Any:
        """A `torch.distributed.checkpoint` StorageReader of a step (the latest by
        default, as the coordinator found it): one saved through `writer`, or one of
        `save`, read as a state dict of its whole tensors."""
        from ._series_dcp import SeriesReader
        return SeriesReader(self, None if step is None else _check_step(step), verify=verify)

    # The pieces of a step that _series_dcp builds through the run (it cannot import
    # this module, which imports it).

    def _entries(self, records: list[Any], file: str) -> list[_Tensor]:
        """The step entries of tensor records to be written into `file`."""
        return [_Tensor(name, file, name, dtype, list(shape),
                        memoryview(cast(Buffer, data)).nbytes, digest, dict(md or {}))
                for (name, dtype, shape, data, md), digest in zip(records, _digests(records))]

    def _new_step(self, step: int, metadata: dict[str, str] | None, new_bytes: int,
                  tensors: list[_Tensor], distributed: dict[str, Any] | None) -> _Step:
        return _Step(step, time.time(), metadata, new_bytes, tensors, distributed)

    def _lock(self) -> _WriterLock:
        return _WriterLock(self)

    def _commit(self, writer: CheckpointWriter, doc: _Document, old: set[str],
                what: str) -> None:
        """The commit point: `doc` replaces the document `old` was read from (a
        conditional write in an object store; a refused one removes this save's file),
        then the files no retained step uses are removed."""
        retired_before = set(doc.retired)
        used = doc.used_files()
        doc.retired = sorted(old - used)
        try:
            writer.commit(doc.encode(), indent=0, keep=used, old=old)
        except QuillStoreError as exc:
            if self._overtaken(writer, exc):
                raise QuillStoreError(f"quillstore: {what} of the run '{self.name}' was not "
                                      f"committed: another writer committed to the run "
                                      f"first") from exc
            raise
        if not self.location.is_local:
            # Retired by the commit before: its readers had one commit's time.
            writer.sweep(set(), retired_before - used - old)

    def _retain(self, doc: _Document) -> None:
        """Drops from `doc` the steps the rule no longer keeps (never the newest)."""
        kept = []
        last = [s.step for s in doc.steps][-self.keep:] if self.keep else None
        for s in doc.steps:
            if (last is None or s.step in last or s.step in doc.pinned
                    or (self.keep_every and s.step % self.keep_every == 0)):
                kept.append(s)
            else:
                doc.removed.append(s.step)
        doc.steps = kept

    def pin(self, step: int) -> None:
        """Keeps `step` whatever the retention rule says, until `unpin`."""
        self._set_pin(step, True)

    def unpin(self, step: int) -> None:
        """Lets the retention rule decide about `step` again, at the next save."""
        self._set_pin(step, False)

    def _set_pin(self, step: int, pinned: bool) -> None:
        step = _check_step(step)
        with _WriterLock(self):
            writer = CheckpointWriter(self.location, SERIES_NAME, STEP_RE)
            doc = self._read()
            doc.find(step, self.name)
            if (step in doc.pinned) == pinned:
                return
            (doc.pinned.add if pinned else doc.pinned.discard)(step)
            self._commit(writer, doc, doc.used_files(),
                         f"{'the pin' if pinned else 'the unpin'} of step {step}")

    def _overtaken(self, writer: CheckpointWriter, exc: QuillStoreError) -> bool:
        """Whether a failed commit failed because another writer's commit replaced the
        document this one began from (its precondition)."""
        if writer.base is None or isinstance(exc, OSError):
            return False
        try:
            return open_destination(self._document).precondition() != writer.base
        except (OSError, QuillStoreError):
            return False


def run_at(where: Location) -> Series:
    """The run at `where`: its directory (or prefix), or its series document."""
    return Series(where.parent() if where.basename() == SERIES_NAME else where)


# Hashing runs at the memory's speed (5-13 GB/s here, one thread); a second thread
# helps only large states (40 MiB: no gain; 1 GiB: about 20%).
_PARALLEL_HASH_BYTES = 64 << 20


_LOAD_FILES_AT_ONCE = 2


def _digests(records: list[Any]) -> list[str]:
    """The XXH3-128 of each record's bytes, by the core without the interpreter lock,
    on as many threads as there are cores (at most 4) for large states."""
    buffers = [data for _, _, _, data, _ in records]
    total = sum(memoryview(cast(Buffer, b)).nbytes for b in buffers)
    workers = min(4, os.cpu_count() or 1, len(buffers))
    if workers < 2 or total < _PARALLEL_HASH_BYTES:
        return [_qsengine.digest128(b).hex() for b in buffers]
    with ThreadPoolExecutor(workers, "quillstore-hash") as pool:
        return [d.hex() for d in pool.map(_qsengine.digest128, buffers)]


def _check_tensors(reader: Reader, tensors: list[_Tensor], step: int | None, run: str, *,
                   digests: bool) -> None:
    """Refuses a file that lacks one of `tensors` or stores it with another dtype or
    shape, and with `digests` one whose bytes differ from the recorded XXH3-128 (read
    once more: verification is asked for)."""
    of = "" if step is None else f" of step {step}"
    for t in tensors:
        where = f"tensor '{t.key}' in '{t.file}'{of} of the run '{run}'"
        if t.key not in reader:
            raise QuillStoreError(f"quillstore: {where} is missing from its file")
        dtype, shape, *_ = reader.row(t.key)
        if (dtype, list(shape)) != (t.dtype, t.shape):
            raise QuillStoreError(f"quillstore: {where} is stored as {dtype} {list(shape)}, "
                                  f"the series document records {t.dtype} {t.shape}")
        if digests and _qsengine.digest128(reader.copy_of(t.key)).hex() != t.digest:
            raise QuillStoreError(f"quillstore: {where} does not match the XXH3-128 digest "
                                  f"in the series document")


class _WriterLock:
    """The run's one writer: an exclusive lock on the lock file, never waited for."""

    def __init__(self, series: Series) -> None:
        self.series = series
        self.fd: int | None = None

    def __enter__(self) -> _WriterLock:
        series = self.series
        if not series.location.is_local:
            return self  # there the conditional commit decides
        series.location.make_directory()
        path = series.location.joined(SERIES_LOCK_NAME).local_only("runs")
        try:
            fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o644)
        except OSError as e:
            raise os_error(e.errno, f"quillstore: cannot lock the run '{series.name}': "
                                    f"{e.strerror}") from None
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError as e:
            os.close(fd)
            if e.errno in (errno.EWOULDBLOCK, errno.EAGAIN):
                raise QuillStoreError(f"quillstore: the run '{series.name}' is being written "
                                      f"by another writer") from None
            raise os_error(e.errno, f"quillstore: cannot lock the run '{series.name}': "
                                    f"{e.strerror}") from None
        self.fd = fd
        return self

    def __exit__(self, *exc: object) -> None:
        if self.fd is not None:
            os.close(self.fd)
            self.fd = None


class SeriesStep:
    """One step of a run, opened lazily (see `Series.open`): `keys`, `get_tensor`,
    `get_slice`, `metadata` as `safe_open` has them."""

    def __init__(self, series: Series, step: _Step, generation: Generation, framework: str,
                 device: Any, verify: bool) -> None:
        self.series, self.step = series, step.step
        self._step = step
        self._generation = generation
        self._framework = _args.framework(framework)
        self._device = _args.device(self._framework, device)
        self._verify = verify
        self._by_name = {t.name: t for t in step.tensors}
        self._open: dict[str, safe_open] = {}

    def __enter__(self) -> SeriesStep:
        return self

    def __exit__(self, exc_type: type[BaseException] | None, exc: BaseException | None,
                 tb: TracebackType | None) -> None:
        self.close()

    def close(self) -> None:
        for f in self._open.values():
            f.close()
        self._open.clear()
        self._generation.close()

    def keys(self) -> list[str]:
        return list(self._by_name)

    def __contains__(self, name: object) -> bool:
        return name in self._by_name

    def __len__(self) -> int:
        return len(self._by_name)

    def metadata(self) -> dict[str, str] | None:
        return None if self._step.metadata is None else dict(self._step.metadata)

    def _file(self, name: str) -> tuple[safe_open, str]:
        t = self._by_name.get(name)
        if t is None:
            raise QuillStoreError(f"quillstore: step {self.step} of the run "
                                  f"'{self.series.name}' has no tensor '{name}'")
        f = self._open.get(t.file)
        if f is None:
            reader: Reader = self._generation.open(
                t.file, self.series._recorded(self._step, t.file))
            try:
                _check_tensors(reader, [u for u in self._step.tensors if u.file == t.file],
                               self.step, self.series.name, digests=self._verify)
            except BaseException:
                reader.close()
                raise
            f = self._open[t.file] = safe_open.over(reader, self._framework, self._device)
        return f, t.key

    def files(self) -> list[str]:
        """The data files this step's tensors are in."""
        return self._step.files()

    def reader_of(self, name: str) -> tuple[Reader, str]:
        """The Reader of the file holding tensor `name`, and its name there."""
        f, key = self._file(name)
        return f._reader, key

    def get_tensor(self, name: str) -> Any:
        f, key = self._file(name)
        return f.get_tensor(key)

    def get_slice(self, name: str) -> Any:
        f, key = self._file(name)
        return f.get_slice(key)
