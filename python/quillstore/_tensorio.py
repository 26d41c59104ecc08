"""Stand-in for the package's array API until it lands (to be replaced)."""
import _quillstore as qs
import numpy as np

_NP = {"BOOL": np.bool_, "U8": np.uint8, "I8": np.int8, "U16": np.uint16, "I16": np.int16,
       "F16": np.float16, "I32": np.int32, "U32": np.uint32, "F32": np.float32,
       "I64": np.int64, "U64": np.uint64, "F64": np.float64, "C64": np.complex64,
       "C128": np.complex128}
_TORCH = {"BOOL": "bool", "U8": "uint8", "I8": "int8", "U16": "uint16", "I16": "int16",
          "F16": "float16", "BF16": "bfloat16", "I32": "int32", "U32": "uint32",
          "F32": "float32", "I64": "int64", "U64": "uint64", "F64": "float64",
          "C64": "complex64", "C128": "complex128"}


def _entry(name, t, md):
    if isinstance(t, np.ndarray):
        a = np.ascontiguousarray(t)
        code = {v: k for k, v in _NP.items()}[a.dtype.type]
        return (name, code, list(a.shape), a.tobytes(), md)
    import torch
    code = {getattr(torch, v): k for k, v in _TORCH.items()}[t.dtype]
    t = t.detach().cpu().contiguous()
    return (name, code, list(t.shape), t.reshape(-1).view(torch.uint8).numpy().tobytes(), md)


def save(path, tensors, metadata=None, *, tensor_metadata=None, checksum=False, compress=False,
         compress_level=3):
    tm = tensor_metadata or {}
    qs.save_file(str(path), [_entry(n, t, dict(tm.get(n, {}))) for n, t in tensors.items()],
                 dict(metadata or {}), checksum, compress, compress_level)


class _Slice:
    def __init__(self, f, name):
        self._f, self._name = f, name

    def get_shape(self):
        return self._f._qs.info(self._name)["shape"]

    def __getitem__(self, idx):
        return self._f.get_tensor(self._name)[idx]


class safe_open:  # noqa: N801
    def __init__(self, path, framework="numpy", device="cpu", verify=False):
        self._qs = qs.QsFile(str(path), verify)
        self._torch = framework in ("torch", "pt")

    def __enter__(self):
        return self

    def __exit__(self, *a):
        return False

    def keys(self):
        return self._qs.keys()

    def metadata(self):
        return self._qs.metadata()

    def get_tensor(self, name):
        info = self._qs.info(name)
        raw = bytearray(self._qs.get_bytes(name))
        if self._torch:
            import torch
            dt = getattr(torch, _TORCH[info["dtype"]])
            if not raw:
                return torch.empty(info["shape"], dtype=dt)
            return torch.frombuffer(raw, dtype=dt).reshape(info["shape"])
        return np.frombuffer(raw, dtype=_NP[info["dtype"]]).reshape(info["shape"])

    def get_slice(self, name):
        return _Slice(self, name)


def load(path, *, verify=False, mmap=False):
    f = safe_open(path, verify=verify)
    return {n: f.get_tensor(n) for n in f.keys()}
