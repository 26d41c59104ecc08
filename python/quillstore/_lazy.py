"""Lazy access: `safe_open` and the slices it hands out."""
from __future__ import annotations

from collections.abc import Mapping
from types import TracebackType
from typing import Any

from . import _args, _convert, _frameworks, _into, _logical, _slicing
from ._deps import require
from ._errors import QuillStoreError, SafetensorError, with_kind
from ._reader import Reader
from .sources._file import _name_of, is_file_object

# The peer's words for a closed handle and a name the file lacks, which callers match on.
CLOSED = "quillstore: File is closed"
LACKS = "File does not contain tensor {}"


class Slice:
    """One tensor, read only as far as an index asks (see `_slicing` for the keys)."""

    def __init__(self, owner: "safe_open", name: str) -> None:
        self._owner = owner
        self._name = name
        self._info = owner._reader.info(name)

    def get_shape(self) -> list[int]:
        return list(self._info["shape"])

    def get_dtype(self) -> str:
        return str(self._info["dtype"])

    def __len__(self) -> int:
        shape = self._info["shape"]
        if not shape:
            raise TypeError("quillstore: len() of a scalar tensor")
        return int(shape[0])

    def __getitem__(self, key: Any) -> Any:
        owner = self._owner
        owner._reader_open()
        part = _slicing.select(owner._reader, self._name, key)
        if owner._framework == "numpy":
            return part
        if owner._convert is not None:
            return owner._convert[0](self._name, part)
        np = require("numpy", "slicing tensors")
        t = owner._reader.logical(self._name)
        if t is not None:
            out = _logical.torch_of_numpy(self._name, t, part)
        else:
            if not part.flags.c_contiguous:
                part = part.copy(order="C")
            out = _convert.torch_view(part.reshape(-1).view(np.uint8), self._info["dtype"],
                                      list(part.shape))
        return out if owner._device == "cpu" else out.to(owner._device)


class safe_open:  # noqa: N801 - named like the peers' function it stands in for
    """Open a file for reading tensors one at a time.

    `filename` is a local path or a URL, or with `filesystem` the path inside it
    (see `quillstore.load`), or a binary file object (`open(path, "rb")`, an fsspec
    file), read through its own position and left open; a remote file's tensors and slices are read by range
    requests for exactly their bytes. framework: "numpy"/"np" gives NumPy arrays,
    "torch"/"pt" torch tensors on `device` (a str, a torch.device, or an int:
    "cuda:N"), "flax"/"jax", "paddle", "tensorflow"/"tf" and "mlx" that framework's
    tensors on a device it names (the README lists them). backend: "mmap" maps an
    uncompressed local file privately, "pread" reads by positional reads and never
    maps the file (for network file systems).
    With verify=True the SHA-256 footer is checked on opening. Leaving the `with`
    block closes the file; tensors already read stay valid, and any later use raises
    `quillstore.SafetensorError` (a ValueError).
    """

    def __init__(self, filename: Any, framework: str = "numpy", device: Any = "cpu",
                 verify: bool = False, *, backend: str = "mmap",
                 storage_options: Mapping[str, Any] | None = None,
                 filesystem: Any = None) -> None:
        self._framework = _args.framework(framework)
        self._device = _args.device(self._framework, device)
        self._convert = _frameworks.converter(self._framework, self._device)
        mapping = _args.mapping(backend)
        if is_file_object(filename) and filesystem is None:
            self._reader = Reader(_name_of(filename), verify, mapping=mapping,
                                  storage_options=storage_options, filesystem=filename)
        else:
            self._reader = Reader(filename, verify, mapping=mapping,
                                  storage_options=storage_options, filesystem=filesystem)

    @classmethod
    def over(cls, reader: Reader, framework: str, device: str) -> "safe_open":
        """A safe_open of a file already opened by `reader`, for readers opened with
        more than safe_open takes (what a sharded index records for its shard)."""
        self = cls.__new__(cls)
        self._framework = _args.framework(framework)
        self._device = _args.device(self._framework, device)
        self._convert = _frameworks.converter(self._framework, self._device)
        self._reader = reader
        return self

    def __enter__(self) -> "safe_open":
        return self

    def __exit__(self, exc_type: type[BaseException] | None, exc: BaseException | None,
                 tb: TracebackType | None) -> None:
        self.close()

    def close(self) -> None:
        """Closes the file; later calls raise SafetensorError."""
        self._reader.close()

    def _reader_open(self) -> Reader:
        if self._reader._closed:
            raise SafetensorError(CLOSED)
        return self._reader

    def _holding(self, name: str) -> Reader:
        """The open reader, once it proved to hold tensor `name`: a name it lacks is
        our error with the peer's words after it."""
        reader = self._reader_open()
        if isinstance(name, str) and name not in reader:
            try:
                reader.row(name)
            except QuillStoreError as exc:
                raise with_kind(getattr(exc, "kind", "TensorNotFound"),
                                f"{exc}: {LACKS.format(name)}") from None
        return reader

    def keys(self) -> list[str]:
        """The tensor names, in file order."""
        return self._reader_open().keys()

    def offset_keys(self) -> list[str]:
        """The tensor names, in the order of their bytes in the file."""
        names = self._reader_open().keys()
        return sorted(names, key=lambda n: self._reader.info(n)["data_offsets"])

    def metadata(self) -> dict[str, str] | None:
        """The file's metadata; None when it has none."""
        return self._reader_open().metadata() or None

    def get_tensor(self, name: str) -> Any:
        """The whole tensor, as a copy that outlives the file."""
        self._holding(name)
        if self._framework == "torch":
            return self._reader.tensor(name, copy=True, device=self._device)
        if self._convert is not None:
            convert, shares = self._convert
            return convert(name, self._reader.array(name, copy=shares))
        return self._reader.array(name, copy=True)

    def get_tensors(self) -> dict[str, Any]:
        """Every tensor, in file order, as `get_tensor` gives it, read in one plan."""
        self._reader_open()
        if self._framework == "torch":
            return self._reader.tensors(copy=True, device=self._device)
        if self._convert is not None:
            convert, shares = self._convert
            return {n: convert(n, a) for n, a in self._reader.arrays(copy=shares).items()}
        return self._reader.arrays(copy=True)

    def get_slice(self, name: str) -> Slice:
        self._holding(name)
        return Slice(self, name)

    def read_into(self, name: str, out: Any) -> Any:
        """Reads tensor `name` into `out`, memory the caller has: a NumPy array or a cpu
        torch tensor of its dtype and shape, or a writable C-contiguous buffer of its
        stored bytes (see `quillstore.read_into`); checked before any byte is
        written. Returns `out`."""
        _into.fill(self._holding(name), {name: out})
        return out
