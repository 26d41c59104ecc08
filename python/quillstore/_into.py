"""Reading tensors into memory the caller already has: NumPy arrays, torch tensors on
the cpu, or any writable C-contiguous buffer.

Every destination is checked against what the file holds (dtype, shape, size) before
any byte is read, and then all of them are filled by the Reader in one plan, straight
into their memory: parallel positional reads locally, range requests remotely.

With verify=True the file's digest is computed while the bytes stream in, reading the
bytes nobody asked for too; a mismatch raises once everything was read, so the
destinations may then hold the damaged bytes: nothing of the call may be used when it
raised.
"""
from __future__ import annotations

import sys
from collections.abc import Mapping
from typing import Any

from . import _dtypes, _logical
from ._errors import QuillStoreError, with_kind
from ._reader import Reader


def read_into(path_or_url: Any, destinations: Mapping[str, Any],
              storage_options: Mapping[str, Any] | None = None, verify: bool = False, *,
              filesystem: Any = None) -> None:
    """Read each named tensor of a file into its destination.

    `destinations` maps tensor names to a NumPy array or a cpu torch tensor of the
    tensor's dtype and shape (C-contiguous and writable), or to a writable
    C-contiguous buffer (bytearray, memoryview, ...) of exactly the tensor's stored
    bytes. Every destination is checked before any byte is written: a name the file
    lacks is a QuillStoreError, a destination of the wrong dtype, shape or size a
    ValueError, something that is no destination a TypeError.

    `path_or_url` is a local path or a URL, or with `filesystem` the path inside it
    (see `quillstore.load`). With `verify=True` the file's digest is checked over
    every stored byte in the same pass; on a mismatch the call raises after the
    destinations were written, and what they hold must not be used.
    """
    if not isinstance(destinations, Mapping):
        raise TypeError(f"quillstore: destinations is a dict of names to arrays, tensors "
                        f"or buffers, not {type(destinations).__name__}")
    reader = Reader(path_or_url, verify, mapping=False, storage_options=storage_options,
                    filesystem=filesystem, verify_later=True)
    try:
        fill(reader, destinations)
    finally:
        reader.close()


def fill(reader: Reader, destinations: Mapping[str, Any]) -> None:
    """Checks every destination, then reads all of them in one plan."""
    parts = [(name, 0, target(reader, name, out)) for name, out in destinations.items()]
    reader.read_parts(parts)


def missing(reader: Reader, name: Any) -> QuillStoreError:
    return with_kind("TensorNotFound", f"quillstore: tensor {name!r} not found in "
                                       f"{reader.name}")


def target(reader: Reader, name: Any, out: Any) -> memoryview:
    """The bytes of `out` that receive tensor `name`, once it proved to fit."""
    if not isinstance(name, str):
        raise TypeError(f"quillstore: tensor names are str, not {type(name).__name__}")
    if name not in reader:
        raise missing(reader, name)
    dtype, shape, begin, end, metadata = reader.row(name)
    nbytes = end - begin
    logical = _logical.recorded(name, dtype, shape, metadata)
    held = f"tensor {name!r} of {reader.name} ({logical.name if logical else dtype} {shape})"
    torch = sys.modules.get("torch")
    if torch is not None and isinstance(out, torch.Tensor):
        return _torch_target(torch, held, dtype, shape, logical, out)
    np = sys.modules.get("numpy")
    if np is not None and isinstance(out, np.ndarray):
        return _numpy_target(np, held, dtype, shape, logical, out)
    try:
        view = memoryview(out)
    except TypeError:
        raise TypeError(f"quillstore: cannot read {held} into a {type(out).__name__}: give a "
                        "NumPy array, a torch tensor or a writable buffer") from None
    if view.readonly:
        raise ValueError(f"quillstore: cannot read {held} into a read-only "
                         f"{type(out).__name__}")
    if not view.c_contiguous:
        raise ValueError(f"quillstore: cannot read {held} into a {type(out).__name__} that "
                         "is not C-contiguous")
    if view.nbytes != nbytes:
        raise ValueError(f"quillstore: cannot read {held}, {nbytes} bytes, into a "
                         f"{type(out).__name__} of {view.nbytes} bytes")
    return view.cast("B") if view.nbytes else memoryview(bytearray())


def _refused(held: str, what: str, why: str) -> ValueError:
    return ValueError(f"quillstore: cannot read {held} into {what}: {why}")


def _numpy_target(np: Any, held: str, dtype: str, shape: list[int],
                  logical: _logical.Logical | None, out: Any) -> memoryview:
    what = f"a {out.dtype} NumPy array of shape {list(out.shape)}"
    if logical is not None:
        if logical.per_byte > 1:
            raise _refused(held, what, "NumPy holds F4 unpacked, one element a byte; read "
                                       "it into a uint8 array of the stored shape or a buffer")
        want = np.dtype(_logical._ml_type(logical))
    else:
        want = _dtypes.numpy_dtype(dtype)
    if out.dtype != want:
        raise _refused(held, what, f"the dtype must be {want}")
    if list(out.shape) != shape:
        raise _refused(held, what, f"the shape must be {shape}")
    if not out.flags.writeable:
        raise _refused(held, what, "it is read-only")
    if not out.flags.c_contiguous:
        raise _refused(held, what, "it is not C-contiguous")
    return memoryview(out.reshape(-1).view(np.uint8))


def _torch_target(torch: Any, held: str, dtype: str, shape: list[int],
                  logical: _logical.Logical | None, out: Any) -> memoryview:
    what = f"a {out.dtype} torch tensor of shape {list(out.shape)} on {out.device}"
    if logical is not None:
        want = getattr(torch, logical.torch_name, None)
        if want is None:
            raise _refused(held, what, f"torch {torch.__version__} has no type for "
                                       f"{logical.name} ({logical.torch_name})")
    else:
        want = _dtypes.torch_dtype(dtype)
    if out.dtype != want:
        raise _refused(held, what, f"the dtype must be {want}")
    if list(out.shape) != shape:
        raise _refused(held, what, f"the shape must be {shape}")
    if out.device.type != "cpu":
        raise _refused(held, what, "only cpu tensors are filled in place (quillstore.torch."
                                   "load_model copies to other devices)")
    if not out.is_contiguous():
        raise _refused(held, what, "it is not contiguous")
    if out.is_conj() or out.is_neg():
        raise _refused(held, what, "it is a lazily conjugated or negated view")
    flat = out.detach().reshape(-1)
    if flat.numel() == 0:
        return memoryview(bytearray())
    return memoryview(flat.view(torch.uint8).numpy())
