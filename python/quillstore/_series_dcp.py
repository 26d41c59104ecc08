"""Steps of a checkpoint series saved and loaded by `torch.distributed.checkpoint`
(`Series.writer`, `Series.reader`).

A distributed step is a step like any other in the one series document: its
tensors are the stored items (a tensor chunk, or a bytes item as uint8), each
named as in a distributed checkpoint's rank file and identified by the same
(dtype, shape, item metadata, XXH3-128) as a tensor of `Series.save`, so delta
steps, retention, pins, `load`, `open` and `verify` treat both kinds alike. Its
entry also keeps the rest of the checkpoint metadata (the state dict's chunks and
the planner's data) under "distributed", for `reader`.

Saving. The coordinator reads the document once, when it plans: the step the
save builds on and every stored item's identity travel to the ranks in their
plans, with a fresh step file name each. A rank writes only the items whose
identity no retained step stores (no file at all when nothing changed). The
coordinator's finish is the commit: under the run's writer lock it reads the
document again, refuses the commit if another writer committed meanwhile (the
files this step would refer to may be gone), and commits through
`Series._commit`, the commit of `Series.save`. A rank that fails means no finish,
so no commit; the files of a failed save have step file names that no committed
document uses, and the next save's sweep removes them.

A step of `Series.save` reads as the checkpoint torch's default planner would
have saved from the same flat state dict (every tensor whole, one chunk), so a
`dcp.load` resuming from a plain step needs no second reader.

Loading. Each rank reads the document on its own when torch asks it for the
metadata, so a commit between two ranks' reads could give them different steps.
The coordinator's step travels in the load plan, and a rank that read another
reads the coordinator's before it reads any data.
"""
from __future__ import annotations

import dataclasses
import os
from collections.abc import Mapping
from typing import Any

from torch.distributed.checkpoint.metadata import Metadata, MetadataIndex
from torch.distributed.checkpoint.planner import LoadPlan, LoadPlanner, SavePlan, SavePlanner
from torch.distributed.checkpoint.storage import WriteResult
from torch.futures import Future

from ._checkpoint import CheckpointWriter, Generation
from ._documents import malformed
from ._dtypes import DTYPES, torch_dtype
from ._errors import QuillStoreError
from ._location import Location
from ._names import SERIES_NAME, STEP_RE, step_name
from ._reader import Reader
from .dcp import _metadata
from .dcp._items import XXH3_128
from .dcp._metadata import Checkpoint
from .dcp._reader import QuillstoreReader
from .dcp._writer import QuillstoreWriter, encode_items
from .destinations import SaveOptions, open_destination

# The run, `series` below, is a quillstore.series.Series, which imports this module:
# its pieces (step entries, the writer lock, the commit) are reached through it.

# The parts of a distributed checkpoint's metadata a step keeps beside its tensors.
_KEPT = ("version", "storage_meta", "state_dict", "planner_data")


@dataclasses.dataclass(frozen=True)
class _RankPlan:
    """What the coordinator tells each rank: its file's name, and the items the
    retained steps store, by identity, with the (file, name) holding each."""

    file: str
    stored: dict[tuple[Any, ...], tuple[str, str]]


def _same_place(series: Any, checkpoint_id: str | os.PathLike[str] | None) -> None:
    if checkpoint_id is not None and os.fspath(checkpoint_id) != series.name:
        raise ValueError(f"quillstore: this storage is for the run '{series.name}', "
                         f"not '{os.fspath(checkpoint_id)}'")


class SeriesWriter(QuillstoreWriter):
    """`StorageWriter` committing one step of a run (see `Series.writer`)."""

    def __init__(self, series: Any, step: int,
                 metadata: Mapping[str, str] | None = None) -> None:
        super().__init__(series.name)
        if metadata is not None and not all(isinstance(k, str) and isinstance(v, str)
                                            for k, v in metadata.items()):
            raise TypeError("quillstore: step metadata maps str to str")
        self.series = series
        self._location: Location = series.location
        self.step = step
        self.step_metadata = None if metadata is None else dict(metadata)
        self._base: int | None = None

    def reset(self, checkpoint_id: str | os.PathLike[str] | None = None) -> None:
        _same_place(self.series, checkpoint_id)
        super().reset(None)
        self._base = None

    def _where(self) -> Location:
        return self._location

    def prepare_global_plan(self, plans: list[SavePlan]) -> list[SavePlan]:
        doc = self.series._read()
        doc.check_next(self.step, self.series.name)
        self._base = doc.latest()
        stored: dict[tuple[Any, ...], tuple[str, str]] = {}
        for s in doc.steps:
            for t in s.tensors:
                stored.setdefault(t.identity(), (t.file, t.key))
        # A prefix cannot be listed cheaply; a fresh tag is enough there.
        taken = (self.series.location.names() if self.series.location.is_local
                 else {*doc.files, *doc.retired})
        out = []
        for plan in plans:
            name = step_name(self.step, taken)
            taken.add(name)
            out.append(dataclasses.replace(plan, storage_data=_RankPlan(name, stored)))
        return out

    def write_data(self, plan: SavePlan, planner: SavePlanner) -> Future[list[WriteResult]]:
        rank_plan = plan.storage_data
        if not isinstance(rank_plan, _RankPlan):
            raise QuillStoreError("quillstore: a series step's write has no plan from its "
                                  "coordinator")
        names, _, records = encode_items(plan, planner)
        entries = self.series._entries(records, rank_plan.file)
        new = []
        for record, t in zip(records, entries):
            old = rank_plan.stored.get(t.identity())
            if old is not None:
                t.file, t.key = old
            else:
                new.append(record)
        size = None
        if new:
            # No footer, as in Series.save: the document's XXH3-128 of each item
            # and the file's size are what verification checks. A fresh name: the
            # coordinator's commit makes its entry durable.
            size = open_destination(self._where().joined(rank_plan.file)).save(
                new, {"rank": str(self.rank), "step": str(self.step)},
                SaveOptions(fresh=True)).size
        by_name = dict(zip(names, entries))
        results = [WriteResult(index=item.index, size_in_bytes=by_name[name].nbytes,
                               storage_data={"tensor": by_name[name], "file": rank_plan.file,
                                             "file_size": size})
                   for item, name in zip(plan.items, names)]
        fut: Future[list[WriteResult]] = Future()
        fut.set_result(results)
        return fut

    def finish(self, metadata: Metadata, results: list[list[WriteResult]]) -> None:
        series = self.series
        written = {r.storage_data["file"]: r.storage_data["file_size"]
                   for rank in results for r in rank if r.storage_data["file_size"] is not None}
        commit = CheckpointWriter(series.location, SERIES_NAME, STEP_RE)
        commit.written.extend(written)
        tensors: list[Any] = []
        items: list[dict[str, Any]] = []
        for rank in results:
            for r in rank:
                t = r.storage_data["tensor"]
                tensors.append(t)
                items.append({"fqn": r.index.fqn, "offset": None if r.index.offset is None
                              else list(r.index.offset), "tensor": t.name})
        metadata.version = "1.0.0"
        metadata.storage_data = {}
        metadata.storage_meta = self.storage_meta()
        encoded = _metadata.encode(metadata, lambda name: 0)
        distributed = {k: encoded[k] for k in _KEPT}
        distributed["items"] = items
        committing = False
        try:
            with series._lock():
                doc = series._read()
                if doc.latest() != self._base:
                    # Its sweep may have taken files this step refers to.
                    raise QuillStoreError(
                        f"quillstore: step {doc.latest()} of the run '{series.name}' was "
                        f"committed by another writer while step {self.step} was being "
                        f"saved; step {self.step} is not committed")
                files = dict(doc.files)
                files.update(written)
                missing = {t.file for t in tensors} - set(files)
                if missing:
                    raise QuillStoreError(
                        f"quillstore: the run '{series.name}' no longer has "
                        f"'{sorted(missing)[0]}', which step {self.step} uses; step "
                        f"{self.step} is not committed")
                entry = series._new_step(self.step, self.step_metadata,
                                         sum(written.values()), tensors, distributed)
                old = doc.used_files()
                series._add_step(doc, entry, files)
                committing = True  # from here on the commit removes what it must
                series._commit(commit, doc, old, f"step {self.step}")
        except BaseException:
            if not committing:
                commit.abandon()
            raise


class _StepCheckpoint(Checkpoint):
    """One distributed step as a checkpoint `dcp` reads: its torch metadata, and its
    files held as one generation of the series document."""

    def __init__(self, series: Any, step: int | None) -> None:
        self.series = series
        found, generation = series._generation(step)
        self._generation: Generation = generation
        self._found = found
        self.step: int = found.step
        self.directory = series.name
        self.files: dict[str, int] = dict(found.sizes)
        self.heads: dict[str, str] = {}  # no head digests: the items' XXH3-128 cover them
        try:
            self.metadata = _step_metadata(series, found)
        except BaseException:
            generation.close()
            raise

    def open(self, name: str, *, mapping: bool = False) -> Reader:
        # Messages name the step and the run.
        return self._generation.open(name, self.series._recorded(self._found, name),
                                     mapping=mapping)


def _step_metadata(series: Any, found: Any) -> Metadata:
    where = f"step {found.step} of the run '{series.name}'"
    distributed = found.distributed
    if distributed is None:
        distributed = _plain_step(found, where)
    by_name = {t.name: t for t in found.tensors}
    try:
        items = [{"fqn": i["fqn"], "offset": i["offset"], "file": by_name[i["tensor"]].file,
                  "name": by_name[i["tensor"]].key, XXH3_128: by_name[i["tensor"]].digest}
                 for i in distributed["items"]]
        return _metadata.decode({**distributed, "items": items}, found.sizes)
    except (KeyError, TypeError, ValueError, AttributeError, OverflowError, RecursionError) as e:
        raise malformed(f"quillstore: the series document has a malformed distributed "
                        f"entry for {where}: {e}") from None


def _plain_step(found: Any, where: str) -> dict[str, Any]:
    """The checkpoint metadata of a step of `Series.save`, as torch's default
    planner saves a flat state dict of whole tensors: each tensor one chunk at the
    origin, so `dcp.load` plans its reads (a sharded target included) as for any
    checkpoint."""
    state_dict: dict[str, Any] = {}
    items = []
    for t in found.tensors:
        if t.dtype not in DTYPES:
            raise QuillStoreError(f"quillstore: tensor '{t.name}' of {where} is of type "
                                  f"{t.dtype}, which torch has no type for")
        state_dict[t.name] = {
            "kind": "tensor", "dtype": str(torch_dtype(t.dtype)), "size": t.shape,
            "chunks": [{"offsets": [0] * len(t.shape), "sizes": t.shape}],
            "requires_grad": False, "pin_memory": False, "layout": "torch.strided",
            "memory_format": "torch.contiguous_format"}
        items.append({"fqn": t.name, "offset": [0] * len(t.shape), "tensor": t.name})
    return {"version": "1.0.0", "storage_meta": None, "state_dict": state_dict,
            "planner_data": {"dict": [[t.name, {"tuple": [t.name]}] for t in found.tensors]},
            "items": items}


class SeriesReader(QuillstoreReader):
    """`StorageReader` of one step of a run (see `Series.reader`)."""

    def __init__(self, series: Any, step: int | None = None, *,
                 verify: bool = False) -> None:
        super().__init__(series.name, verify=verify)
        self.series = series
        self.step = step

    def reset(self, checkpoint_id: str | os.PathLike[str] | None = None) -> None:
        _same_place(self.series, checkpoint_id)
        super().reset(None)

    def _open_checkpoint(self) -> Any:
        return _StepCheckpoint(self.series, self.step)

    def _opened(self) -> _StepCheckpoint:
        if not isinstance(self._ckpt, _StepCheckpoint):
            raise QuillStoreError("quillstore: a series step's read before its metadata")
        return self._ckpt

    def prepare_local_plan(self, plan: LoadPlan) -> LoadPlan:
        return dataclasses.replace(plan, storage_data=self._opened().step)

    def prepare_global_plan(self, plans: list[LoadPlan]) -> list[LoadPlan]:
        # The coordinator's step for all: a commit landing between two ranks'
        # reads of the document must not make them load different steps.
        step = self._opened().step
        return [dataclasses.replace(plan, storage_data=step) for plan in plans]

    def read_data(self, plan: LoadPlan, planner: LoadPlanner) -> Future[None]:
        ckpt = self._opened()
        if plan.storage_data != ckpt.step:
            ckpt.close()
            ckpt = self._ckpt = _StepCheckpoint(self.series, plan.storage_data)
            self._metadata = ckpt.metadata
            self.storage_data = ckpt.metadata.storage_data
        for req in plan.items:
            if req.storage_index not in self.storage_data:
                raise QuillStoreError(f"quillstore: step {ckpt.step} of the run "
                                      f"'{self.series.name}' has no item "
                                      f"{_index_text(req.storage_index)}")
        return super().read_data(plan, planner)


def _index_text(index: MetadataIndex) -> str:
    offset = "" if index.offset is None else f" at {list(index.offset)}"
    return f"'{index.fqn}'{offset}"


__all__ = ["SeriesReader", "SeriesWriter"]
