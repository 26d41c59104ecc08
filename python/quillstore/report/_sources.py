"""The checkpoints a report looks at: whatever `quillstore.open_any` opens."""
from .._any import Contents, Piece, Tensor, open_any

Source = Contents
open_source = open_any

__all__ = ["Piece", "Tensor", "Source", "open_source"]
