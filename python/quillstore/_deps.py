"""Optional dependencies, imported only by the feature that needs them."""
from __future__ import annotations

import importlib
from types import ModuleType

# Which extra of the distribution brings each optional module.
_EXTRA = {"numpy": "numpy", "ml_dtypes": "numpy", "torch": "torch", "safetensors": "cli",
          "obstore": "remote", "fsspec": "remote", "botocore": "remote", "plotly": "report"}


def require(module: str, feature: str) -> ModuleType:
    """Import `module` or raise ImportError naming the extra that installs it."""
    try:
        return importlib.import_module(module)
    except ImportError as exc:
        top = module.partition(".")[0]
        extra = _EXTRA.get(top, top)
        raise ImportError(
            f"quillstore: {feature} needs the package '{top}'; "
            f"install it with: pip install 'quillstore[{extra}]'") from exc
