"""Small plots for the terminal: a histogram as one line of block characters."""
from __future__ import annotations

import math
from collections.abc import Sequence

BLOCKS = " ▁▂▃▄▅▆▇█"


def spark(counts: Sequence[int]) -> str:
    """One block per bin, its height the count on a log scale (so a single
    outlier shows as clearly as the bulk); an empty bin is a space, a
    non-empty one at least the lowest block."""
    top = max(counts, default=0)
    if top == 0:
        return " " * len(counts)
    scale = math.log1p(top)
    steps = len(BLOCKS) - 1
    return "".join(BLOCKS[max(1, round(math.log1p(c) / scale * steps))] if c else " "
                   for c in counts)
