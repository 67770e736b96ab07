#!/usr/bin/env python3
"""Checks that the layers of src/ point downward only and that test code stays apart.

Every file under src/<folder>/ may include headers of its own folder and of the folders
below it; an include of a header of a higher folder is reported. The link dependencies
named in src/<folder>/CMakeLists.txt (DEPS of firmcaster_layer, target_link_libraries)
follow the same rule.

The test boundary:
- product code (a file of src/ that is neither a *_test.cpp nor under a testing/ folder)
  includes no testing/ header and no header of the virtual unit (sim/...);
- a product library or executable of src/ links no test library: not the virtual unit
  (tolvenor_sim_lib), no library built from testing/ sources, no GoogleTest; only test
  binaries and the test libraries of the testing/ folders may;
- the virtual unit (the files and CMakeLists.txt of sim/, its boot tool aside) takes from
  src/ only the files it shares with the program (SHARED_WITH_SIM): it includes no other
  header of src/, compiles no other source of src/ and links no program library but wire;
  the shared files themselves include nothing but each other.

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
INCLUDE_PATH = re.compile(r'^\s*#\s*include\s+"([^"]+)"')

# What the virtual unit shares with the program: the CRC of the wire library (linked) and the
# flash checksum rule with its Fletcher sum (compiled into the virtual unit's library).
SHARED_WITH_SIM = {"wire/Crc16.h", "wire/Crc16.cpp", "catalogue/FileChecks.h",
                   "catalogue/FileChecks.cpp", "catalogue/FlashCheckValues.h",
                   "catalogue/FlashCheckValues.cpp"}
SIM_LINKS = {"wire"}
# Libraries only tests may link, besides those built from testing/ sources.
TEST_LIBRARIES = {"tolvenor_sim_lib"}
ADD_TARGET = re.compile(r'\b(add_library|add_executable|firmcaster_layer|firmcaster_test)\s*\(\s*(\w+)([^)]*)\)',
                        re.S)
LINK_LISTS = re.compile(r'\b(firmcaster_layer|target_link_libraries)\s*\(\s*(\w+)([^)]*)\)', re.S)
KEYWORDS = {"PUBLIC", "PRIVATE", "INTERFACE", "STATIC", "SHARED", "OBJECT"}
LINKS = re.compile(r'(?:firmcaster_layer\s*\(\s*\w+|target_link_libraries\s*\(\s*\w+(?:\s+(?:PUBLIC|PRIVATE|INTERFACE))?)([^)]*)\)',
                   re.S)


def rank(folder):
    return RANK.get(folder, UNNAMED_RANK)


def is_test_file(path, src):
    parts = path.relative_to(src).parts
    return path.name.endswith("_test.cpp") or "testing" in parts[:-1]


def includes(path):
    for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
        match = INCLUDE_PATH.match(line)
        if match:
            yield number, match.group(1), line.strip()


def split_keywords(arguments):
    """The words of a firmcaster_layer or firmcaster_test call, by keyword."""
    groups, key = {"": []}, ""
    for word in arguments.split():
        if word in ("DEPS", "TEST_DEPS", "EXTRA_SOURCES", "SOURCES", "LIBS", "LABELS"):
            key = word
            groups.setdefault(key, [])
        else:
            groups[key].append(word)
    return groups


def check_test_boundary(root, src, faults):
    """Product code and product targets of src/ keep clear of the test code."""
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".h", ".cpp") or not path.is_file() or is_test_file(path, src):
            continue
        for number, header, line in includes(path):
            if header.startswith("sim/") or "/testing/" in header:
                faults.append(f"{path.relative_to(root)}:{number}: product code includes test "
                              f"code: {line}")
    cmakes = [(c, re.sub(r"#.*", "", c.read_text())) for c in sorted(src.rglob("CMakeLists.txt"))]
    test_targets, product_targets = set(TEST_LIBRARIES), set()
    for _, text in cmakes:
        for kind, name, rest in ADD_TARGET.findall(text):
            if kind == "firmcaster_test":
                test_targets.add(name)
            elif kind == "firmcaster_layer":
                product_targets.add(name)
                test_targets.add(name + "_tests")
            else:
                sources = [w for w in rest.split() if w not in KEYWORDS]
                if sources and all(w.startswith("testing/") for w in sources):
                    test_targets.add(name)
                else:
                    product_targets.add(name)
    for cmake, text in cmakes:
        for kind, name, rest in LINK_LISTS.findall(text):
            if name not in product_targets:
                continue
            words = split_keywords(rest).get("DEPS", []) if kind == "firmcaster_layer" else rest.split()
            for word in words:
                if word in test_targets or word.startswith("GTest::"):
                    faults.append(f"{cmake.relative_to(root)}: product target {name} links the "
                                  f"test library {word}")


def check_sim_apart(root, src, faults):
    """The virtual unit takes from src/ only what it shares with the program."""
    sim = root / "sim"
    if not sim.is_dir():
        return
    folders = {p.name for p in src.iterdir() if p.is_dir()}
    for path in sorted(sim.iterdir()):
        if path.suffix not in (".h", ".cpp"):
            continue
        for number, header, line in includes(path):
            if header.split("/")[0] in folders and header not in SHARED_WITH_SIM:
                faults.append(f"{path.relative_to(root)}:{number}: the virtual unit includes "
                              f"program code: {line}")
    for shared in sorted(SHARED_WITH_SIM):
        path = src / shared
        if not path.is_file():
            continue
        for number, header, line in includes(path):
            if header not in SHARED_WITH_SIM:
                faults.append(f"{path.relative_to(root)}:{number}: a file shared with the "
                              f"virtual unit includes more of the program: {line}")
    cmake = sim / "CMakeLists.txt"
    if not cmake.is_file():
        return
    text = re.sub(r"#.*", "", cmake.read_text())
    for used in re.findall(r"\$\{PROJECT_SOURCE_DIR\}/src/([\w/.]+)", text):
        if used not in SHARED_WITH_SIM:
            faults.append(f"{cmake.relative_to(root)}: the virtual unit compiles program code: "
                          f"src/{used}")
    for _, name, rest in LINK_LISTS.findall(text):
        for word in rest.split():
            if word in TARGET_FOLDER and word not in SIM_LINKS:
                faults.append(f"{cmake.relative_to(root)}: the virtual unit's {name} links the "
                              f"program library {word}")


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).parent.parent)
    src = root / "src"
    folders = {p.name for p in src.iterdir() if p.is_dir()}
    faults = []
    check_test_boundary(root, src, faults)
    check_sim_apart(root, src, faults)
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
            words = match.group(1).split()
            if "TEST_DEPS" in words:
                words = words[:words.index("TEST_DEPS")]
            for word in words:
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
        print(f"{len(faults)} upward dependencies or crossings of the test boundary")
        return 1
    print("layers: every include and link points downward; product code and the virtual unit "
          "keep clear of the test code and of each other")
    return 0


if __name__ == "__main__":
    sys.exit(main())
