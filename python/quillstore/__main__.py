"""`python -m quillstore`: the command line."""
from .cli import main

raise SystemExit(main())
