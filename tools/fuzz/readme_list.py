"""Fails when the README's table of fuzz targets does not name exactly the targets of tools/fuzz/
(each tools/fuzz/NAME_fuzz.cpp). Usage: readme_list.py SOURCE_DIR"""

import pathlib
import re
import sys

root = pathlib.Path(sys.argv[1])
targets = {p.name[:-len("_fuzz.cpp")] for p in (root / "tools/fuzz").glob("*_fuzz.cpp")}
text = (root / "README.md").read_text(encoding="utf-8")
heading = "| target | what it reads |"
if heading not in text:
    print("README.md has no table of fuzz targets (%s)" % heading)
    sys.exit(1)
rows = text[text.index(heading):].split("\n\n", 1)[0].splitlines()[2:]
listed = {m.group(1) for m in (re.match(r"\| `([^`]+)` \|", row) for row in rows) if m}
if listed != targets:
    print("README lists %s; tools/fuzz/ has %s" % (sorted(listed), sorted(targets)))
    sys.exit(1)
