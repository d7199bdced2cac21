#!/usr/bin/env python3
"""scripts/check_layers.py against a copy of the source tree: the copy as it is passes, and each
case puts one breach into a fresh copy and expects the checker to fail naming it.

    check_layers_test.py SOURCE_DIR BUILD_DIR

The copy is checked with the build's compile commands, moved to the copy: the compiler reads
only the sources a case names, so a case costs a few preprocessor runs, not the whole tree's."""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE = os.path.abspath(sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD = os.path.realpath(sys.argv.pop(1)) if len(sys.argv) > 1 else None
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


def fill(folder, count):
    """Headers added until the folder holds count sources."""
    def edit(root):
        full = os.path.join(root, folder)
        held = [n for n in os.listdir(full) if n.endswith((".h", ".cpp"))]
        for i in range(count - len(held)):
            create(os.path.join(folder, "Extra%d.h" % i))(root)
    return edit


# (name, the breach, the sources the compiler reads for it, what the checker must say about it)
CASES = [
    ("include running up inside common", append("common/util/Base64.cpp", '#include "http/CHttpSession.h"\n'),
     ["common/util/Base64.cpp"],
     "common/util/Base64.cpp: includes common/http/CHttpSession.h from common/http, a layer above common/util"),
    ("include running up between libraries", append("control/CAITCPServer.cpp", '#include "content/CSchedule.h"\n'),
     ["control/CAITCPServer.cpp"], "control/CAITCPServer.cpp: the compiler cannot read it: content/CSchedule.h: No such file"),
    ("include running up inside player", append("player/content/CSchedule.cpp", '#include "sync/CScheduleSync.h"\n'),
     ["player/content/CSchedule.cpp"], "from player/sync, a layer above player/content"),
    ("include in angle brackets", append("player/content/CSchedule.cpp", "#include <sync/CScheduleSync.h>\n"),
     ["player/content/CSchedule.cpp"],
     "player/content/CSchedule.cpp: includes player/sync/CScheduleSync.h from player/sync, a layer above player/content"),
    ("include through a macro",
     append("player/content/CSchedule.cpp", '#define MD_HEADER "sync/CScheduleSync.h"\n#include MD_HEADER\n'),
     ["player/content/CSchedule.cpp"],
     "player/content/CSchedule.cpp: includes player/sync/CScheduleSync.h from player/sync"),
    ("include through an .inc file",
     many(create("player/content/Extra.inc", '#include "sync/CScheduleSync.h"\n'),
          append("player/content/CSchedule.cpp", '#include "Extra.inc"\n')),
     ["player/content/CSchedule.cpp"],
     "player/content/Extra.inc: includes player/sync/CScheduleSync.h from player/sync, a layer above player/content"),
    ("include running up from a header nothing opens",
     create("common/util/Loose.h", '#pragma once\n#include "log/CLogger.h"\n'), ["common/util/Loose.h"],
     "common/util/Loose.h: includes common/log/CLogger.h from common/log, a layer above common/util"),
    ("bare name from the header's own folder", append("common/http/CHttpSession.cpp", '#include "CAsyncRequest.h"\n'),
     [], 'common/http/CHttpSession.cpp: includes "CAsyncRequest.h", spelled "http/CAsyncRequest.h"'),
    ("relative path to a header of common", append("common/net/CTCPClient.cpp", '#include "../log/CLogger.h"\n'),
     [], 'includes "../log/CLogger.h", spelled "log/CLogger.h"'),
    ("bare name from a test", append("tests/common/ClockTest.cpp", '#include "CLogger.h"\n'),
     [], 'tests/common/ClockTest.cpp: includes "CLogger.h", which names no folder: "log/CLogger.h"'),
    ("include running up inside media", append("media/ffmpeg/CAvPacket.cpp", '#include "decode/CFileDecoder.h"\n'),
     ["media/ffmpeg/CAvPacket.cpp"],
     "media/ffmpeg/CAvPacket.cpp: includes media/decode/CFileDecoder.h from media/decode, a layer above media/ffmpeg"),
    ("include running up inside operator", append("operator/client/CControlClient.cpp", '#include "window/MainWindow.h"\n'),
     ["operator/client/CControlClient.cpp"],
     "operator/client/CControlClient.cpp: includes operator/window/MainWindow.h from operator/window"),
    ("folder with too many sources outside common and player", fill("operator/wizard", 26),
     [], "operator/wizard: holds 26 source files, more than 25"),
    ("application header outside the program entry",
     append("player/instance/CPlayerInstance.cpp", "#include <app/CApplication.h>\n"),
     ["player/instance/CPlayerInstance.cpp"], "player/instance/CPlayerInstance.cpp: includes the application's header"),
    ("folder with too many sources", many(*[create("common/util/Extra%d.h" % i) for i in range(14)]),
     [], "common/util: holds 26 source files, more than 25"),
    ("folder the build does not list", create("common/extra/CExtra.h"),
     [], "common/extra/CExtra.h: lies in no folder that common/CMakeLists.txt lists"),
    ("order taken from the build file", replace("common/CMakeLists.txt", "  time\n  file\n  log\n", "  log\n  time\n  file\n"),
     ["common/log/CLogger.cpp"], "includes common/time/Clock.h from common/time, a layer above common/log"),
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

    def moved_compile_db(self, root):
        """The build's compile_commands.json with every path into the sources moved to the copy;
        paths into the build folder (generated headers) stay where they are."""
        with open(os.path.join(BUILD, "compile_commands.json"), encoding="utf-8") as f:
            text = f.read()
        source = os.path.realpath(SOURCE)
        build = BUILD + os.sep
        inside = build[len(source):] if build.startswith(source + os.sep) else None
        pattern = re.escape(source) + r"(?=/)" + ("(?!%s)" % re.escape(inside) if inside else "")
        moved = re.sub(pattern, lambda _: root, text)
        folder = os.path.join(root, "build-moved")
        os.makedirs(folder)
        with open(os.path.join(folder, "compile_commands.json"), "w", encoding="utf-8") as f:
            json.dump(json.loads(moved), f)
        return folder

    def run_checker(self, root, only):
        command = [sys.executable, CHECKER, "--root", root, "--build", self.moved_compile_db(root)]
        # No sources named: the compiler reads one small unit, the rest of the check is textual.
        command += ["--only"] + (only or ["common/util/Base64.cpp"])
        run = subprocess.run(command, capture_output=True, text=True, timeout=120)
        return run.returncode, run.stdout + run.stderr

    @unittest.skipUnless(BUILD, "needs the build folder")
    def test_tree_as_it_is_passes(self):
        sources = sorted({path for _, _, only, _ in CASES for path in only if os.path.exists(os.path.join(SOURCE, path))})
        code, output = self.run_checker(self.copy_tree(), sources)
        self.assertEqual(code, 0, output)
        self.assertIn("no include runs back up", output)

    @unittest.skipUnless(BUILD, "needs the build folder")
    def test_each_breach_is_named(self):
        for name, edit, only, expected in CASES:
            with self.subTest(name):
                root = self.copy_tree()
                edit(root)
                code, output = self.run_checker(root, only)
                self.assertEqual(code, 1, output)
                self.assertIn(expected, output)


if __name__ == "__main__":
    unittest.main(verbosity=2)
