"""Choosing the destination for a location."""
from __future__ import annotations

from typing import TYPE_CHECKING

from ._base import Destination
from ._local import LocalDestination

if TYPE_CHECKING:
    from .._location import Location


def open_destination(where: Location) -> Destination:
    """The destination of a file at `where`: a local path, or an object (an s3:// or
    gs:// URL, a path in an obstore store), which receives the file as a stream of
    parts. Any other URL is refused."""
    if where.is_local:
        return LocalDestination(where.local_path)
    from ._objstore import object_destination
    return object_destination(where)
