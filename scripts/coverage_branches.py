#!/usr/bin/env python3
"""Lists the branches of the fast paths that no unit test takes.

usage: coverage_branches.py <gcovr json> <exempt list>

Each untaken branch must have a reason in the exempt list, one per line:
    <file under src/> | <text on the source line> | <reason>
A line matches when its file is that file and its source text contains the
given text. Untaken branches without a reason make the exit status 1, and so
do reasons that no untaken branch needs any more (stale entries).
"""
import json
import pathlib
import sys

# The optimised code that has a straightforward twin in testing/reference or
# in OpenCV: every branch of it should be reached, or say why not.
FAST_PATHS = [
    "src/segmentation/FastMask.cpp",
    "src/common/MaskRowScan.cpp",
    "src/detection/ArmorDetector.cpp",
    "src/detection/ContourTracer.cpp",
    "src/detection/DetectionGrid.cpp",
    "src/overlay/PixelStamp.cpp",
    "src/overlay/ShapeStamper.cpp",
    "src/overlay/TextStamper.cpp",
]


def read_exemptions(path):
    exemptions = []
    for number, line in enumerate(pathlib.Path(path).read_text().splitlines(), 1):
        if not line.strip() or line.lstrip().startswith("#"):
            continue
        parts = [part.strip() for part in line.split("|", 2)]
        if len(parts) != 3 or not all(parts):
            sys.exit(f"{path}:{number}: expected '<file> | <source text> | <reason>'")
        exemptions.append({"file": parts[0], "text": parts[1], "reason": parts[2], "used": False})
    return exemptions


def untaken_branches(report, root):
    for entry in report["files"]:
        name = entry["file"]
        if name not in FAST_PATHS:
            continue
        source = (root / name).read_text().splitlines()
        for line in entry["lines"]:
            branches = line.get("branches", [])
            untaken = sum(1 for branch in branches if branch["count"] == 0)
            if untaken:
                number = line["line_number"]
                yield name, number, untaken, len(branches), source[number - 1].strip()


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    report = json.loads(pathlib.Path(sys.argv[1]).read_text())
    root = pathlib.Path(__file__).resolve().parent.parent
    exemptions = read_exemptions(sys.argv[2])
    missing = 0
    total = 0
    for name, number, untaken, count, text in untaken_branches(report, root):
        total += 1
        reason = next((e for e in exemptions if e["file"] == name and e["text"] in text), None)
        if reason is None:
            missing += 1
            print(f"{name}:{number}: {untaken} of {count} untaken, NO REASON: {text}")
        else:
            reason["used"] = True
            print(f"{name}:{number}: {untaken} of {count} untaken: {reason['reason']}")
    stale = [e for e in exemptions if not e["used"]]
    for e in stale:
        print(f"stale reason (no untaken branch matches): {e['file']} | {e['text']}")
    print(f"{total} fast-path lines with untaken branches, {missing} without a reason, "
          f"{len(stale)} stale reasons")
    return 1 if missing or stale else 0


if __name__ == "__main__":
    sys.exit(main())
