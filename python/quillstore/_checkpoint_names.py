"""File names inside checkpoint directories, shared by writers, readers and the CLI
(which must recognise a checkpoint without importing torch)."""
import re

# Sharded checkpoints: the index, and shards with an optional generation tag.
INDEX_NAME = "model.quillstore.index.json"
SHARD_RE = re.compile(r"model-\d{5,}-of-\d{5,}(-[0-9a-f]{6})?\.quillstore")

# Distributed checkpoints: the metadata, and one data file per rank and save.
METADATA_NAME = "checkpoint.quillstore.json"
DATA_RE = re.compile(r"data-\d{5,}-[0-9a-f]{8}\.quillstore")

# What an interrupted write of one of those files leaves beside it: the
# writer's "{target}.qs.tmp.{pid}" and write_atomic's "{target}.tmp.{pid}".
LEFTOVER_RE = re.compile(r"(" + SHARD_RE.pattern + "|" + DATA_RE.pattern + r")\.qs\.tmp\.\d+|"
                         r"(" + re.escape(INDEX_NAME) + "|" + re.escape(METADATA_NAME)
                         + r")\.tmp\.\d+")
