#!/usr/bin/env python3
"""Checks that the source folders stay layered, with no include running back up.

The order of the layers is the build's own, lowest first: the add_subdirectory order of the
top CMakeLists.txt between the libraries, and inside a library that md_folder_library sorts
into subfolders, the order of its FOLDERS list. Breaches, one line each:
  - a file includes a header from a folder above its own;
  - a header of a library with FOLDERS is included by any other spelling than its path below
    the library's folder ("http/CHttpSession.h"), even from its own folder;
  - a file of such a library lies in no listed folder;
  - inside player/ anything but the program entry (ProgramEntry, main.cpp) includes the
    application's header;
  - a folder under common/ or player/ holds more than 25 source files (.h and .cpp) directly.
tests/, bench/ and fuzz/ use every layer: only their spelling of includes is checked.

    scripts/check_layers.py [--root DIR] [--print]

--print lists the layers in order. Exit code 0 when clean, 1 with breaches.
"""
import argparse
import os
import re
import sys

CONSUMERS = ("tests", "bench", "fuzz")
SPLIT_AREAS = ("common", "player")
MAX_SOURCES_PER_FOLDER = 25
APPLICATION_HEADER = "player/app/CApplication.h"
PROGRAM_ENTRY = ("ProgramEntry.cpp", "ProgramEntry.h", "main.cpp", "CApplication.cpp")
SOURCE_SUFFIXES = (".h", ".cpp")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)


def cmake_text(path):
    """The CMake file without its comments."""
    with open(path, encoding="utf-8") as f:
        return "\n".join(line.split("#", 1)[0] for line in f)


def read_layers(root):
    """[(area, folder)] lowest first; folder is "" for a library that is one layer."""
    areas = re.findall(r"add_subdirectory\(\s*([\w-]+)\s*\)", cmake_text(os.path.join(root, "CMakeLists.txt")))
    layers = []
    for area in areas:
        if area in CONSUMERS:
            continue
        folders = []
        build_file = os.path.join(root, area, "CMakeLists.txt")
        if os.path.exists(build_file):
            for call in re.findall(r"md_folder_library\((.*?)\)", cmake_text(build_file), re.S):
                words = call.split()
                if "FOLDERS" in words:
                    folders = words[words.index("FOLDERS") + 1 :]
        layers += [(area, folder) for folder in folders] or [(area, "")]
    return layers


def source_files(root, areas):
    for area in areas:
        for folder, dirs, files in os.walk(os.path.join(root, area)):
            dirs.sort()
            for name in sorted(files):
                if name.endswith(SOURCE_SUFFIXES):
                    yield os.path.relpath(os.path.join(folder, name), root).replace(os.sep, "/")


def check(root):
    layers = read_layers(root)
    rank = {layer: i for i, layer in enumerate(layers)}
    split = {area for area, folder in layers if folder}
    areas = list(dict.fromkeys(area for area, _ in layers))
    files = list(source_files(root, areas + [c for c in CONSUMERS if os.path.isdir(os.path.join(root, c))]))
    known = set(files)
    # Bare names of the headers of split libraries, to name the folder a wrong include misses.
    by_name = {}
    for path in files:
        if path.split("/", 1)[0] in split and path.endswith(".h"):
            by_name.setdefault(os.path.basename(path), path)
    breaches = []

    def layer_of(path):
        area, rest = path.split("/", 1)
        if area not in split:
            return (area, "")
        folder = os.path.dirname(rest)
        return (area, folder) if (area, folder) in rank else None

    def resolve(path, included):
        # As the compiler does: the including file's folder first, then the library roots.
        own = os.path.normpath(os.path.join(os.path.dirname(path), included)).replace(os.sep, "/")
        if own in known:
            return own
        area = path.split("/", 1)[0]
        for candidate in [area] + areas:
            target = candidate + "/" + included
            if target in known:
                return target
        return None

    for path in files:
        area = path.split("/", 1)[0]
        layer = None
        if area not in CONSUMERS:
            layer = layer_of(path)
            if layer is None:
                breaches.append("%s: lies in no folder that %s/CMakeLists.txt lists" % (path, area))
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
            text = f.read()
        for included in INCLUDE.findall(text):
            target = resolve(path, included)
            if target is None:
                wanted = by_name.get(os.path.basename(included))
                if wanted and os.path.basename(included) == included:
                    breaches.append('%s: includes "%s", which names no folder: "%s"'
                                    % (path, included, wanted.split("/", 1)[1]))
                continue
            target_area, below_root = target.split("/", 1)
            if target_area in split and included != below_root:
                breaches.append('%s: includes "%s", spelled "%s" from its library\'s root'
                                % (path, included, below_root))
            if layer is not None:
                target_layer = layer_of(target)
                if target_layer is not None and rank[target_layer] > rank[layer]:
                    breaches.append("%s: includes %s from %s, a layer above %s"
                                    % (path, included, "/".join(filter(None, target_layer)),
                                       "/".join(filter(None, layer))))
            if (target == APPLICATION_HEADER and area == "player"
                    and os.path.basename(path) not in PROGRAM_ENTRY):
                breaches.append("%s: includes the application's header; inside player/ only the "
                                "program entry does" % path)

    for area in SPLIT_AREAS:
        for folder, dirs, names in os.walk(os.path.join(root, area)):
            dirs.sort()
            count = sum(1 for name in names if name.endswith(SOURCE_SUFFIXES))
            if count > MAX_SOURCES_PER_FOLDER:
                breaches.append("%s: holds %d source files, more than %d"
                                % (os.path.relpath(folder, root), count, MAX_SOURCES_PER_FOLDER))
    return layers, breaches


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--root", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    parser.add_argument("--print", action="store_true", help="list the layers, lowest first")
    args = parser.parse_args()
    layers, breaches = check(os.path.abspath(args.root))
    if args.print:
        for i, (area, folder) in enumerate(layers, 1):
            print("%2d %s" % (i, "/".join(filter(None, (area, folder)))))
    for breach in breaches:
        print(breach)
    if breaches:
        print("check_layers: %d breach(es)" % len(breaches), file=sys.stderr)
        return 1
    print("check_layers: %d layers, no include runs back up" % len(layers))
    return 0


if __name__ == "__main__":
    sys.exit(main())
