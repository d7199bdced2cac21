#!/usr/bin/env python3
"""scripts/check_layers.py against a copy of the source tree: the copy as it is passes, and each
case puts one breach into a fresh copy and expects the checker to fail naming it."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE = os.path.abspath(sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", ".."))
CHECKER = os.path.join(SOURCE, "scripts", "check_layers.py")


def append(path, text):
    def edit(root):
        with open(os.path.join(root, path), "a", encoding="utf-8") as f:
            f.write(text)
    return edit


def create(path, text=""):
    def edit(root):
        os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
        with open(os.path.join(root, path), "w", encoding="utf-8") as f:
            f.write(text)
    return edit


def replace(path, old, new):
    def edit(root):
        full = os.path.join(root, path)
        with open(full, encoding="utf-8") as f:
            text = f.read()
        assert old in text, "%s no longer holds %r" % (path, old)
        with open(full, "w", encoding="utf-8") as f:
            f.write(text.replace(old, new, 1))
    return edit


def many(*edits):
    def edit(root):
        for one in edits:
            one(root)
    return edit


# (name, the breach, what the checker must say about it)
CASES = [
    ("include running up inside common", append("common/util/Base64.cpp", '#include "http/CHttpSession.h"\n'),
     "common/util/Base64.cpp: includes http/CHttpSession.h from common/http, a layer above common/util"),
    ("include running up between libraries", append("control/CAITCPServer.cpp", '#include "content/CSchedule.h"\n'),
     "control/CAITCPServer.cpp: includes content/CSchedule.h from player/content, a layer above control"),
    ("include running up inside player", append("player/content/CSchedule.cpp", '#include "sync/CScheduleSync.h"\n'),
     "a layer above player/content"),
    ("bare name from the header's own folder", append("common/http/CHttpSession.cpp", '#include "CAsyncRequest.h"\n'),
     'common/http/CHttpSession.cpp: includes "CAsyncRequest.h", spelled "http/CAsyncRequest.h"'),
    ("relative path to a header of common", append("common/net/CTCPClient.cpp", '#include "../log/CLogger.h"\n'),
     'includes "../log/CLogger.h", spelled "log/CLogger.h"'),
    ("bare name from a test", append("tests/common/ClockTest.cpp", '#include "CLogger.h"\n'),
     'tests/common/ClockTest.cpp: includes "CLogger.h", which names no folder: "log/CLogger.h"'),
    ("application header outside the program entry",
     append("player/instance/CPlayerInstance.cpp", '#include "app/CApplication.h"\n'),
     "player/instance/CPlayerInstance.cpp: includes the application's header"),
    ("folder with too many sources", many(*[create("common/util/Extra%d.h" % i) for i in range(14)]),
     "common/util: holds 26 source files, more than 25"),
    ("folder the build does not list", create("common/extra/CExtra.h"),
     "common/extra/CExtra.h: lies in no folder that common/CMakeLists.txt lists"),
    ("order taken from the build file", replace("common/CMakeLists.txt", "  time\n  file\n  log\n", "  log\n  time\n  file\n"),
     "includes time/Clock.h from common/time, a layer above common/log"),
]


class CheckLayersTest(unittest.TestCase):
    @staticmethod
    def left_out(folder, names):
        # Build folders, pictures and caches; the checker reads only sources and build files.
        top = os.path.abspath(folder) == SOURCE
        return [n for n in names if n == "__pycache__" or (top and (n in (".git", "out", "docs") or n.startswith("build")))]

    def copy_tree(self):
        work = tempfile.mkdtemp(prefix="check_layers_")
        self.addCleanup(shutil.rmtree, work)
        root = os.path.join(work, "src")
        shutil.copytree(SOURCE, root, ignore=self.left_out)
        return root

    def run_checker(self, root):
        run = subprocess.run([sys.executable, CHECKER, "--root", root], capture_output=True, text=True, timeout=60)
        return run.returncode, run.stdout + run.stderr

    def test_tree_as_it_is_passes(self):
        code, output = self.run_checker(self.copy_tree())
        self.assertEqual(code, 0, output)
        self.assertIn("no include runs back up", output)

    def test_each_breach_is_named(self):
        for name, edit, expected in CASES:
            with self.subTest(name):
                root = self.copy_tree()
                edit(root)
                code, output = self.run_checker(root)
                self.assertEqual(code, 1, output)
                self.assertIn(expected, output)


if __name__ == "__main__":
    unittest.main(verbosity=2)
