#!/usr/bin/env python3
"""Cases for scripts/check-layers.py: a small source tree that keeps every rule, and one
change to it per rule that the check must report (or, for test code, must let pass)."""
import pathlib
import subprocess
import sys
import tempfile
import unittest

CHECK = pathlib.Path(__file__).with_name("check-layers.py")

CLEAN_TREE = {
    "src/wire/CMakeLists.txt": "firmcaster_layer(wire)\n",
    "src/wire/Crc16.h": "#include <cstdint>\n",
    "src/wire/Crc16.cpp": '#include "wire/Crc16.h"\n',
    "src/catalogue/CMakeLists.txt": "firmcaster_layer(catalogue DEPS wire)\n",
    "src/catalogue/FileChecks.h": "#include <cstddef>\n",
    "src/catalogue/FileChecks.cpp": '#include "catalogue/FileChecks.h"\n#include "wire/Crc16.h"\n',
    "src/catalogue/Selection.cpp": '#include "wire/Crc16.h"\n',
    "src/units/CMakeLists.txt":
        "firmcaster_layer(units DEPS catalogue wire TEST_DEPS units_testing)\n"
        "add_library(units_testing STATIC testing/Fixture.cpp)\n"
        "# The far end is the virtual unit.\n"
        "target_link_libraries(units_testing PUBLIC units tolvenor_sim_lib GTest::gtest)\n",
    "src/units/Discovery.h": '#include "catalogue/FileChecks.h"\n',
    "src/units/Discovery.cpp": '#include "units/Discovery.h"\n',
    "src/units/Discovery_test.cpp":
        '#include "units/testing/Fixture.h"\n#include "sim/Unit.h"\n',
    "src/units/testing/Fixture.h": '#include "sim/Unit.h"\n#include "units/Discovery.h"\n',
    "src/units/testing/Fixture.cpp": '#include "units/testing/Fixture.h"\n',
    "sim/CMakeLists.txt":
        "add_library(tolvenor_sim_lib STATIC Unit.cpp\n"
        "  ${PROJECT_SOURCE_DIR}/src/catalogue/FileChecks.cpp)\n"
        "target_link_libraries(tolvenor_sim_lib PUBLIC wire Threads::Threads)\n",
    "sim/Unit.h": '#include "Flash.h"\n#include "catalogue/FileChecks.h"\n',
    "sim/Unit.cpp": '#include "Unit.h"\n#include "wire/Crc16.h"\n',
}

# (what is changed, file, new text, text the report must hold; None: the tree stays clean)
CASES = [
    ("test file includes a fixture and the virtual unit", "src/units/Report_test.cpp",
     '#include "sim/Unit.h"\n#include "units/testing/Fixture.h"\n', None),
    ("product code includes a testing/ header", "src/units/Report.cpp",
     '#include "units/testing/Fixture.h"\n', "product code includes test code"),
    ("product code includes the virtual unit", "src/units/Report.cpp",
     '#include "sim/Unit.h"\n', "product code includes test code"),
    ("product layer links the virtual unit", "src/units/CMakeLists.txt",
     "firmcaster_layer(units DEPS catalogue wire tolvenor_sim_lib)\n",
     "product target units links the test library tolvenor_sim_lib"),
    ("product layer links a testing/ library", "src/units/CMakeLists.txt",
     "firmcaster_layer(units DEPS catalogue wire)\n"
     "add_library(units_testing STATIC testing/Fixture.cpp)\n"
     "target_link_libraries(units PUBLIC units_testing)\n",
     "product target units links the test library units_testing"),
    ("product library links GoogleTest", "src/catalogue/CMakeLists.txt",
     "firmcaster_layer(catalogue DEPS wire)\ntarget_link_libraries(catalogue PRIVATE GTest::gtest)\n",
     "product target catalogue links the test library GTest::gtest"),
    ("virtual unit includes program code", "sim/Flash.h",
     '#include "units/Discovery.h"\n', "the virtual unit includes program code"),
    ("virtual unit compiles program code", "sim/CMakeLists.txt",
     "add_library(tolvenor_sim_lib STATIC Unit.cpp ${PROJECT_SOURCE_DIR}/src/units/Discovery.cpp)\n",
     "the virtual unit compiles program code: src/units/Discovery.cpp"),
    ("virtual unit links a program library", "sim/CMakeLists.txt",
     "add_library(tolvenor_sim_lib STATIC Unit.cpp)\n"
     "target_link_libraries(tolvenor_sim_lib PUBLIC wire catalogue)\n",
     "links the program library catalogue"),
    ("a shared file pulls in more of the program", "src/catalogue/FileChecks.cpp",
     '#include "catalogue/FileChecks.h"\n#include "units/Discovery.h"\n',
     "a file shared with the virtual unit includes more of the program"),
    ("a lower layer includes a higher one", "src/catalogue/Selection.cpp",
     '#include "units/Discovery.h"\n', "catalogue includes units (a higher layer)"),
]


def run_check(tree):
    with tempfile.TemporaryDirectory() as folder:
        root = pathlib.Path(folder)
        for name, text in tree.items():
            (root / name).parent.mkdir(parents=True, exist_ok=True)
            (root / name).write_text(text)
        return subprocess.run([sys.executable, str(CHECK), str(root)], capture_output=True,
                              text=True)


class CheckLayersTest(unittest.TestCase):
    def test_clean_tree_passes(self):
        result = run_check(CLEAN_TREE)
        self.assertEqual(result.returncode, 0, result.stdout)

    def test_each_crossing_is_reported(self):
        for what, name, text, expected in CASES:
            with self.subTest(what):
                result = run_check({**CLEAN_TREE, name: text})
                if expected is None:
                    self.assertEqual(result.returncode, 0, result.stdout)
                else:
                    self.assertEqual(result.returncode, 1, result.stdout)
                    self.assertIn(expected, result.stdout)
                    self.assertIn(name, result.stdout)


if __name__ == "__main__":
    unittest.main()
