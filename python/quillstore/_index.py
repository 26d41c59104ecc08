"""A sharded checkpoint's index: which shard holds each tensor, and each shard's
recorded size and digest, read as one committed generation of its directory. A
safetensors checkpoint's index (`model.safetensors.index.json`: its weight_map and
total_size, no digests, no metadata) is read alike, its shards being safetensors files;
so is a directory holding only a `model.safetensors`, as a checkpoint of one shard
whose index its header makes."""
from __future__ import annotations

import os
import re
from collections.abc import Callable, Mapping
from typing import Any

from ._checkpoint import Generation, read_generation
from ._documents import Recorded, malformed
from ._errors import QuillStoreError
from ._location import Location, location
from ._names import DIRECTORY_NAMES, INDEX_NAME, SINGLE_FILE_NAME, plain_name
from ._reader import Reader


def _is_count(v: object) -> bool:
    return isinstance(v, int) and not isinstance(v, bool) and v >= 0


class ShardedIndex:
    """A parsed and checked index: which shard holds each tensor, and each shard's
    recorded size and digest (absent from indexes of other writers). Read through
    `read_index`, it holds its shards' generation (see close())."""

    def __init__(self, path: str, doc: dict[str, Any]) -> None:
        self.path = path
        self.directory = os.path.dirname(path) or "."
        self.generation: Generation | None = None
        where = f"sharded index '{path}'"
        wm = doc.get("weight_map")
        if not isinstance(wm, dict) or not all(isinstance(v, str) for v in wm.values()):
            raise malformed(f"quillstore: {where} has no weight_map of tensor names "
                            f"to shard file names")
        self.weight_map: dict[str, str] = {name: plain_name(shard, where)
                                           for name, shard in wm.items()}
        self.shards: dict[str, tuple[int, str]] = {}
        shards = doc.get("shards", {})
        if not isinstance(shards, dict):
            raise malformed(f"quillstore: {where} has a malformed 'shards' entry")
        for shard, entry in shards.items():
            plain_name(shard, where)
            if (not isinstance(entry, dict) or not _is_count(entry.get("size"))
                    or not re.fullmatch(r"[0-9a-f]{64}", str(entry.get("sha256")))):
                raise malformed(f"quillstore: {where} has a malformed entry for "
                                f"shard '{shard}'")
            self.shards[shard] = (entry["size"], entry["sha256"])
        missing = sorted(set(self.weight_map.values()) - set(self.shards))
        if self.shards and missing:
            raise malformed(f"quillstore: {where} maps tensors to '{missing[0]}', "
                            f"which it does not list among its shards")
        meta = doc.get("metadata", {})
        gm = doc.get("global_metadata", {})
        if not isinstance(meta, dict) or not isinstance(gm, dict) or not all(
                isinstance(k, str) and isinstance(v, str) for k, v in gm.items()):
            raise malformed(f"quillstore: {where} has malformed metadata")
        self.total_size = meta.get("total_size")
        self.global_metadata: dict[str, str] = gm
        # Ours records the checkpoint's metadata (every shard carries it too); a
        # safetensors checkpoint's index has no place for it, its shards carry it.
        self.records_metadata = "global_metadata" in doc

    def files(self) -> list[str]:
        """Shard file names in first-use order."""
        return list(dict.fromkeys([*self.shards, *self.weight_map.values()]))

    def metadata(self, of_shard: Callable[[str], Mapping[str, str] | None]) -> dict[str, str]:
        """The checkpoint's metadata: what the index records, or where it records none,
        the first shard's that has any (`of_shard(shard)` reads a shard's)."""
        if self.records_metadata:
            return dict(self.global_metadata)
        for shard in self.files():
            if found := of_shard(shard):
                return dict(found)
        return {}

    def _held(self) -> Generation:
        if self.generation is None:
            raise ValueError(f"quillstore: the index '{self.path}' was read without its shards")
        return self.generation

    def target(self, shard: str) -> Location:
        """Where `shard` of this index's generation is read from."""
        return self._held().target(shard)

    def shard_path(self, shard: str) -> str:
        """Where `shard` is, as messages show it."""
        return self._held().path(shard)

    def close(self) -> None:
        """Lets go of the shards held; they are then no longer readable through it."""
        if self.generation is not None:
            self.generation.close()

    def recorded(self, shard: str) -> Recorded:
        """What the index records for `shard`."""
        size, sha = self.shards.get(shard, (None, None))
        return Recorded(f"shard '{shard}' of '{self.directory}'", "the index", size, sha)

    def check_shard(self, shard: str, *, digest: bool) -> None:
        """Refuses a shard that cannot be read, or whose size (always) or SHA-256 (when
        `digest`) differs from what the index recorded, before it is read (a remote
        one is held against the record while it is read)."""
        self._held().precheck(shard, self.recorded(shard), digest=digest)

    def open(self, shard: str, *, verify: bool, mapping: bool = True,
             verify_later: bool = False) -> Reader:
        """The Reader of one shard, held against the index's record: its size, and with
        `verify` its recorded digest (its own footer where the index records none)."""
        return self._held().open(shard, self.recorded(shard), verify=verify, mapping=mapping,
                                 verify_later=verify_later)


def read_index(path: Any, storage_options: Any = None, filesystem: Any = None) -> ShardedIndex:
    """The checked index of a checkpoint given as its directory or its index file, with
    every shard it names held as one generation, whatever a writer commits meanwhile
    (see `_checkpoint.read_generation`). close() it when done (dropping it does too).

    A URL (or a path in `filesystem`) ending in .json is the index, any other names
    its directory, which is read through the first of `DIRECTORY_NAMES` it holds: our
    index, a safetensors checkpoint's, or a single safetensors file."""
    where = location(path, storage_options, filesystem)
    documents = []
    for name in DIRECTORY_NAMES:  # a location naming an index is that index for each name
        if (document := where.document(name)) not in documents:
            documents.append(document)
    missing: FileNotFoundError | None = None
    for document in documents:
        try:
            if document.basename() == SINGLE_FILE_NAME and document != where:
                return _single_file(document)
            index, generation = read_generation(
                document, "sharded index", lambda doc: ShardedIndex(str(document), doc),
                ShardedIndex.files)
        except FileNotFoundError as exc:
            # A directory without any of them is reported as missing our index.
            missing = missing or exc
            continue
        index.generation = generation
        return index
    assert missing is not None
    raise missing


def _single_file(file: Location) -> ShardedIndex:
    """The one-shard checkpoint of a directory's single file: its index made from the
    file's header, the file held as the generation."""
    generation = Generation(file, file.parent().hold([SINGLE_FILE_NAME], "checkpoint",
                                                     str(file)))
    try:
        with Reader(generation.target(SINGLE_FILE_NAME), mapping=False,
                    label=str(file)) as r:
            weight_map = dict.fromkeys(r.keys(), SINGLE_FILE_NAME)
    except BaseException:
        generation.close()
        raise
    index = ShardedIndex(str(file), {"weight_map": weight_map})
    index.generation = generation
    return index


def committed_shards(directory: Location) -> set[str]:
    """Shard names the committed index in `directory` uses; an unreadable old index
    counts as none (its shards are then never removed by name)."""
    document = directory.joined(INDEX_NAME)
    try:
        return set(ShardedIndex(str(document), document.read_document("sharded index")).files())
    except QuillStoreError:
        return set()
