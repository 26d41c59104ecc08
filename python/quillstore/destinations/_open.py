"""Choosing the destination for a location."""
from __future__ import annotations

from typing import TYPE_CHECKING

from ._base import Destination
from ._local import LocalDestination

if TYPE_CHECKING:
    from .._location import Location


def open_destination(where: Location) -> Destination:
    """The destination of a file at `where`: a local path, for now; object stores
    receive files through `StreamedDestination`s."""
    if not where.is_local:
        raise ValueError(f"quillstore: files are written to local paths only, not "
                         f"'{where}'")
    return LocalDestination(where.local_path)
