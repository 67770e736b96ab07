#!/usr/bin/env python3
"""Checks that the layers of src/ point downward only.

Every file under src/<folder>/ may include headers of its own folder and of the folders
below it; an include of a header of a higher folder is reported. The link dependencies
named in src/<folder>/CMakeLists.txt (DEPS of firmcaster_layer, target_link_libraries)
follow the same rule.

    python3 scripts/check-layers.py [SOURCE-ROOT]

Exit code 0 when every include and every link points downward, 1 otherwise.
"""
import pathlib
import re
import sys

# Bottom first. A folder not named here is taken as a small library below the serial layer
# (records, checksums, wire codes): it may use platform, QuillSub and shell, and everything
# above it may use it.
RANK = {
    "platform": 0,
    "QuillSub": 1,
    "shell": 2,
    # unnamed folders: 2.5
    # The unit record and the wire codes with the CRC: small libraries at the bottom.
    "wire": 2.5,
    "record": 2.6,
    # The catalogue sits beside the unit layer: the units use it, it uses only the
    # foundation, the shell and the record and wire libraries, nothing of the line.
    "catalogue": 2.8,
    "serial": 3,
    "protocol": 4,
    "units": 5,
    "files": 6,
    "update": 7,
    "app": 8,
}
UNNAMED_RANK = 2.5

# Link targets that are not layers (test frameworks, the virtual unit) are not checked.
TARGET_FOLDER = {name: name for name in RANK}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"/]+)/')
LINKS = re.compile(r'(?:firmcaster_layer\s*\(\s*\w+|target_link_libraries\s*\(\s*\w+(?:\s+(?:PUBLIC|PRIVATE|INTERFACE))?)([^)]*)\)',
                   re.S)


def rank(folder):
    return RANK.get(folder, UNNAMED_RANK)


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).parent.parent)
    src = root / "src"
    folders = {p.name for p in src.iterdir() if p.is_dir()}
    faults = []
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".h", ".cpp") or not path.is_file():
            continue
        layer = path.relative_to(src).parts[0]
        for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
            match = INCLUDE.match(line)
            if not match or match.group(1) not in folders:
                continue
            used = match.group(1)
            if rank(used) > rank(layer):
                faults.append(f"{path.relative_to(root)}:{number}: {layer} includes {used} "
                              f"(a higher layer): {line.strip()}")
    for cmake in sorted(src.rglob("CMakeLists.txt")):
        layer = cmake.relative_to(src).parts[0]
        if layer == "CMakeLists.txt":
            continue
        text = re.sub(r"#.*", "", cmake.read_text())
        for match in LINKS.finditer(text):
            for word in match.group(1).split():
                used = TARGET_FOLDER.get(word)
                if used is not None and rank(used) > rank(layer):
                    faults.append(f"{cmake.relative_to(root)}: {layer} links {used} "
                                  f"(a higher layer)")
        if re.search(r"target_link_libraries\s*\(\s*firmcaster_exe", text) and layer != "app":
            faults.append(f"{cmake.relative_to(root)}: {layer} edits the program's target "
                          "(only the app layer links the executable)")
    for fault in faults:
        print(fault)
    if faults:
        print(f"{len(faults)} upward dependencies")
        return 1
    print("layers: every include and link points downward")
    return 0


if __name__ == "__main__":
    sys.exit(main())
