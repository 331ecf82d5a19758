"""scripts/checkdeps on small trees: what it lets through and what it refuses."""

import os
import subprocess
import sys
import tempfile
import unittest

CHECKDEPS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "checkdeps")

TABLE = """\
tovrin_layer(low)
tovrin_layer(middle DEPENDS low)
tovrin_layer(high DEPENDS middle)
tovrin_layer(side DEPENDS middle)
"""

# Every tree has these; a case adds or replaces files.
BASE = {
    "Source/low/Low.h": "#pragma once\n#include <string>\n",
    "Source/middle/Middle.h": '#pragma once\n#include "low/Low.h"\n',
    "Source/high/High.cpp": '#include "high/High.h"\n#include "low/Low.h"\n#include "middle/Middle.h"\n',
    "Source/high/High.h": "#pragma once\n",
    "Source/side/Side.cpp": '#include "middle/Middle.h"\n',
    "tests/high/HighTests.cpp": '#include "high/High.h"\n#include "support/Helpers.h"\n',
    "agent/main.cpp": '#include "high/High.h"\n#include "side/Side.h"\n',
}


def write_tree(root, files, table):
    for path, text in {"CMakeLists.txt": table, **BASE, **files}.items():
        os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
        with open(os.path.join(root, path), "w", encoding="utf-8") as out:
            out.write(text)


def run(files, table=TABLE):
    with tempfile.TemporaryDirectory() as root:
        write_tree(root, files, table)
        done = subprocess.run([sys.executable, CHECKDEPS, "--root", root], capture_output=True, text=True)
        return done.returncode, done.stdout


def run_links(libraries, files=None):
    """--links over libtovrin_<folder>.a built from {folder: C++ source}."""
    with tempfile.TemporaryDirectory() as root:
        write_tree(root, files or {}, TABLE)
        build = os.path.join(root, "build")
        os.makedirs(build)
        for folder, source in libraries.items():
            cpp = os.path.join(build, folder + ".cpp")
            with open(cpp, "w", encoding="utf-8") as out:
                out.write(source)
            subprocess.run(["c++", "-c", "-O1", cpp, "-o", os.path.join(build, folder + ".o")], check=True)
            subprocess.run(["ar", "rcs", os.path.join(build, f"libtovrin_{folder}.a"), os.path.join(build, folder + ".o")], check=True)
        done = subprocess.run([sys.executable, CHECKDEPS, "--root", root, "--links", build], capture_output=True, text=True)
        return done.returncode, done.stdout


class CheckdepsTest(unittest.TestCase):
    def test_allowed_trees_pass(self):
        cases = {
            "layers as the table has them": {},
            "a header two layers down": {"Source/high/Deep.h": '#include "low/Low.h"\n'},
            "a listed exception": {
                "Source/low/Low.cpp": '#include "high/High.h"\n',
                "scripts/checkdeps-exceptions": "# comment\nSource/low/Low.cpp: high/High.h\n",
            },
            "system and third-party headers": {"Source/low/Low.cpp": "#include <boost/json.hpp>\n#include <gtest/gtest.h>\n"},
        }
        for name, files in cases.items():
            with self.subTest(name):
                status, output = run(files)
                self.assertEqual(status, 0, output)

    def test_refused_trees_fail_and_name_the_include(self):
        cases = {
            "an include of a higher layer": (
                {"Source/low/Low.cpp": '#include "low/Low.h"\n#include "middle/Middle.h"\n'},
                'Source/low/Low.cpp:2: includes "middle/Middle.h": middle/ is a higher layer for low/'),
            "an include two layers up, in a header": (
                {"Source/low/Low.h": '#pragma once\n#include "high/High.h"\n'},
                'Source/low/Low.h:2: includes "high/High.h": high/ is a higher layer for low/'),
            "a sibling the table does not give": (
                {"Source/side/Side.cpp": '#include "high/High.h"\n'},
                'Source/side/Side.cpp:1: includes "high/High.h": high/ is a folder the table does not give it for side/'),
            "a test of a low layer including a higher one": (
                {"tests/low/LowTests.cpp": '#include "support/Helpers.h"\n#include "high/High.h"\n'},
                'tests/low/LowTests.cpp:2: includes "high/High.h": high/ is a higher layer for low/'),
            "an exception that no longer occurs": (
                {"scripts/checkdeps-exceptions": "Source/low/Low.cpp: high/High.h\n"},
                "scripts/checkdeps-exceptions: Source/low/Low.cpp: high/High.h no longer occurs"),
            "an exception for another file": (
                {"Source/low/Low.cpp": '#include "high/High.h"\n',
                 "scripts/checkdeps-exceptions": "Source/low/Other.cpp: high/High.h\n"},
                'Source/low/Low.cpp:1: includes "high/High.h"'),
            "a folder missing from the table": (
                {"Source/extra/Extra.cpp": '#include "low/Low.h"\n'},
                "Source/extra/: not in the layer table"),
        }
        for name, (files, fault) in cases.items():
            with self.subTest(name):
                status, output = run(files)
                self.assertEqual(status, 1, output)
                self.assertIn(fault, output)

    def test_a_table_that_goes_round_is_refused(self):
        status, output = run({}, TABLE + "tovrin_layer(low DEPENDS high)\n")
        self.assertNotEqual(status, 0)

    def test_a_missing_table_is_refused(self):
        status, output = run({}, "project(Nothing)\n")
        self.assertEqual(status, 1)
        self.assertIn("no tovrin_layer() calls", output)


class CheckLinksTest(unittest.TestCase):
    HIGH = "int high() { return 2; }\ninline int shared() { return 3; }\nint useShared() { return shared(); }\n"

    def test_a_low_library_may_use_what_is_below_it_and_inline_copies(self):
        status, output = run_links({
            "low": "int low() { return 1; }\ninline int shared() { return 3; }\nint lowShared() { return shared(); }\n",
            "middle": "int low();\nint middle() { return low(); }\n",
            "high": self.HIGH,
        })
        self.assertEqual(status, 0, output)

    def test_a_function_declared_low_and_defined_high_is_refused(self):
        status, output = run_links({"low": "int high();\nint low() { return high() + 1; }\n", "high": self.HIGH})
        self.assertEqual(status, 1, output)
        self.assertIn("libtovrin_low.a(low.o): needs high(), defined in high/", output)

    def test_a_listed_exception_lets_its_folder_use_the_one_it_reaches(self):
        status, output = run_links(
            {"low": "int high();\nint low() { return high() + 1; }\n", "high": self.HIGH},
            {"Source/low/Low.cpp": '#include "high/High.h"\n', "scripts/checkdeps-exceptions": "Source/low/Low.cpp: high/High.h\n"})
        self.assertEqual(status, 0, output)


if __name__ == "__main__":
    unittest.main()
