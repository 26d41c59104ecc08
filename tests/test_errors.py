"""Message texts that come from the error table itself."""
import json

import pytest

import _quillstore as qs
from conftest import DATA, make_file

VECTORS = [json.loads(line) for line in (DATA / "bytes_debug.jsonl").read_text().splitlines()
           if line.strip()]


@pytest.mark.parametrize("case", VECTORS, ids=[c["id"] for c in VECTORS])
def test_bad_magic_rendering(tmp_path, case):
    raw = bytes.fromhex(case["bytes_hex"])
    path = tmp_path / "f"
    path.write_bytes(make_file(b"{}", magic=raw))
    with pytest.raises(qs.QuillStoreError) as info:
        qs.QsFile(str(path))
    assert str(info.value) == ("quillstore: bad magic bytes (expected 'QSGUILDS', got "
                               f"{case['rendered']}). This file is not a quillstore file.")


def test_png_signature_example(tmp_path):
    path = tmp_path / "f.png"
    path.write_bytes(b"\x89PNG\r\n\x1a\n" + bytes(16))
    with pytest.raises(qs.QuillStoreError) as info:
        qs.QsFile(str(path))
    assert str(info.value) == ("quillstore: bad magic bytes (expected 'QSGUILDS', got "
                               "\"\ufffdPNG\\r\\n\\u{1a}\\n\"). This file is not a quillstore file.")


def test_checksum_message_is_exact(tmp_path):
    path = tmp_path / "f"
    path.write_bytes(make_file(b"{}", checksum=True, footer=bytes(32)))
    with pytest.raises(qs.QuillStoreError) as info:
        qs.QsFile(str(path), verify=True)
    text = "quillstore: SHA-256 checksum mismatch \u2014 file is corrupted or has been tampered with"
    assert str(info.value) == text and len(text.encode()) == 85
