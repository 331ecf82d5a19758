"""scripts/clang-check on small trees: what gcc accepts and clang refuses fails the check."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

CLANG_CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "clang-check")

GOOD = "#include <string>\nstd::string greeting() { return \"hello\"; }\n"
# Both compile with gcc 12.
AGGREGATE_EMPLACE = """\
#include <string>
#include <vector>
struct Entry { std::string key; int value; };
void fill(std::vector<Entry>& entries) { entries.emplace_back("key", 1); }
"""
CONST_WITHOUT_PROVIDED_CONSTRUCTOR = """\
class Value {
public:
    Value() = default;
private:
    union { bool flag_; long integer_ = 0; };
};
struct Fields { static inline const Value nil; };
"""


def run(files, units):
    """files: {path under the checkout: text}; units: the paths compiled by the build, "build/..." inside it."""
    with tempfile.TemporaryDirectory() as root:
        for path, text in files.items():
            os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
            with open(os.path.join(root, path), "w", encoding="utf-8") as out:
                out.write(text)
        build = os.path.join(root, "build")
        os.makedirs(build, exist_ok=True)
        # As gcc's test build writes them, sanitizers and all.
        entries = [{"directory": build, "file": os.path.join(root, unit),
                    "command": f"/usr/bin/c++ -Og -g1 -fsanitize=address,undefined -Wno-subobject-linkage -std=c++20 "
                               f"-o {unit}.o -c {os.path.join(root, unit)}"} for unit in units]
        with open(os.path.join(build, "compile_commands.json"), "w", encoding="utf-8") as out:
            json.dump(entries, out)
        done = subprocess.run([sys.executable, CLANG_CHECK, build, "--root", root, "--jobs", "2"], capture_output=True, text=True)
        return done.returncode, done.stdout


@unittest.skipUnless(shutil.which("clang++") or shutil.which("clang++-14"), "no clang installed")
class ClangCheckTest(unittest.TestCase):

    def test_passes_what_clang_compiles(self):
        status, output = run({"Source/low/Good.cpp": GOOD, "agent/main.cpp": GOOD}, ["Source/low/Good.cpp", "agent/main.cpp"])
        self.assertEqual(status, 0, output)
        self.assertIn("2 of 2 units compile", output)

    def test_refuses_what_only_gcc_accepts(self):
        for name, text in (("AggregateEmplace", AGGREGATE_EMPLACE), ("ConstStatic", CONST_WITHOUT_PROVIDED_CONSTRUCTOR)):
            for place in ("Source/low", "agent", "tests/fuzz", "build/batches/Source/low"):
                with self.subTest(fault=name, place=place):
                    path = f"{place}/{name}.cpp"
                    status, output = run({"Source/low/Good.cpp": GOOD, path: text}, ["Source/low/Good.cpp", path])
                    self.assertEqual(status, 1, output)
                    self.assertIn(f"{name}.cpp does not compile", output)
                    self.assertIn("1 of 2 units compile", output)

    def test_leaves_other_tests_to_gcc(self):
        status, output = run({"Source/low/Good.cpp": GOOD, "tests/low/LowTests.cpp": AGGREGATE_EMPLACE},
                             ["Source/low/Good.cpp", "tests/low/LowTests.cpp"])
        self.assertEqual(status, 0, output)
        self.assertIn("1 of 1 units compile", output)

    def test_a_build_without_library_units_fails(self):
        status, output = run({"tests/low/LowTests.cpp": GOOD}, ["tests/low/LowTests.cpp"])
        self.assertEqual(status, 1, output)
        self.assertIn("no unit", output)


if __name__ == "__main__":
    unittest.main()
