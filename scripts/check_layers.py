#!/usr/bin/env python3
"""Checks that the source folders stay layered, with no include running back up.

The order of the layers is the build's own, lowest first: the add_subdirectory order of the
top CMakeLists.txt between the libraries, and inside a library that md_folder_library sorts
into subfolders, the order of its FOLDERS list.

Which file includes which is the compiler's word, not a reading of the text: every
translation unit of the build's compile_commands.json is preprocessed with its own command
and -H, which lists each header as it is opened, nested by depth. So an include through a
macro, through an .inc file or in angle brackets counts like any other. A header that no
translation unit opens is preprocessed on its own with the command of a neighbour.

Breaches, one line each:
  - a file includes a header from a folder above its own;
  - inside player/ anything but the program entry (ProgramEntry, main.cpp) includes the
    application's header;
  - a header of a library with FOLDERS is included by any other spelling than its path below
    the library's folder ("http/CHttpSession.h"), even from its own folder (read from the text:
    it is how the include is written, not where it leads);
  - a file of such a library lies in no listed folder;
  - a folder holds more than 25 source files (.h and .cpp) directly.
tests/, bench/ and fuzz/ use every layer: only their spelling of includes is checked.

    scripts/check_layers.py [--root DIR] [--build DIR] [--only FILE ...] [--print]

--build names the build folder whose compile_commands.json is used (default: the newest one
in a build* folder of the root). --only preprocesses just the given sources (paths below the
root; a header takes a neighbour's command) instead of the whole build. --print lists the
layers in order. Exit code 0 when clean, 1 with breaches, 2 when the check could not run.
"""
import argparse
import concurrent.futures
import glob
import json
import os
import re
import shlex
import subprocess
import sys

CONSUMERS = ("tests", "bench", "fuzz")
MAX_SOURCES_PER_FOLDER = 25
APPLICATION_HEADER = "player/app/CApplication.h"
PROGRAM_ENTRY = ("ProgramEntry.cpp", "ProgramEntry.h", "main.cpp", "CApplication.cpp")
SOURCE_SUFFIXES = (".h", ".cpp")
SPELLED_INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)
# -H writes one line per opened header: as many dots as the depth, a blank, the path.
OPENED = re.compile(r"^(\.+) (.+)$")


class CheckError(Exception):
    pass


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


def find_compile_db(root, build):
    if build:
        path = os.path.join(build, "compile_commands.json")
        if not os.path.exists(path):
            raise CheckError("%s has no compile_commands.json: configure it with cmake first" % build)
        return path
    found = glob.glob(os.path.join(root, "build*", "compile_commands.json"))
    if not found:
        raise CheckError("no build*/compile_commands.json below %s: build once, or name the build "
                         "folder with --build" % root)
    return max(found, key=os.path.getmtime)


def preprocess_command(entry, source):
    """The entry's own compile command, turned into "preprocess `source`, list what opens"."""
    words = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
    out = [words[0]]
    skip = False
    for word in words[1:]:
        if skip:
            skip = False
            continue
        if word == "-o":
            skip = True
            continue
        if word in ("-c", entry["file"]) or word.startswith(("-M", "-W")):
            continue
        out.append(word)
    if source.endswith(".h"):
        out += ["-x", "c++"]
    return out + ["-E", "-H", "-w", "-o", os.devnull, source]


def opened_edges(command, directory, source):
    """(includer, included) pairs of absolute paths, as the compiler opened them, and the
    compiler's first error when it could not read the source."""
    run = subprocess.run(command, cwd=directory, capture_output=True, text=True, errors="replace")
    if run.returncode != 0:
        errors = [line for line in run.stderr.splitlines() if "error: " in line and not OPENED.match(line)]
        errors = errors or [run.stderr.strip()[-500:]]
        return [], errors[0].split("error: ", 1)[-1]
    edges = []
    stack = [os.path.normpath(source)]
    for line in run.stderr.splitlines():
        match = OPENED.match(line)
        if not match:
            continue
        depth = len(match.group(1))
        path = os.path.normpath(os.path.join(directory, match.group(2)))
        del stack[depth:]
        if len(stack) == depth:
            edges.append((stack[-1], path))
            stack.append(path)
    return edges, None


def compiler_edges(root, db_path, only):
    """Every include edge between files below root, relative paths, from the compiler."""
    with open(db_path, encoding="utf-8") as f:
        entries = json.load(f)
    root_prefix = os.path.join(root, "")

    def rel(path):
        return os.path.relpath(path, root).replace(os.sep, "/") if path.startswith(root_prefix) else None

    # Sources the build generates (Qt's moc files) lie in the build folder, not in a layer.
    build_prefix = os.path.join(os.path.dirname(os.path.realpath(db_path)), "")
    by_file = {}
    for entry in entries:
        full = os.path.normpath(os.path.join(entry["directory"], entry["file"]))
        path = rel(full)
        if path and not full.startswith(build_prefix):
            by_file[path] = entry
    if not by_file:
        raise CheckError("%s lists no source of %s: it belongs to another checkout" % (db_path, root))

    def neighbour(path):
        # The command of a translation unit as close to the header as there is: same folder,
        # else the same library.
        folder, area = os.path.dirname(path), path.split("/", 1)[0]
        for near in (lambda p: os.path.dirname(p) == folder, lambda p: p.split("/", 1)[0] == area):
            for other in sorted(by_file):
                if near(other):
                    return by_file[other]
        return None

    jobs = []
    if only:
        for path in only:
            entry = by_file.get(path) or neighbour(path)
            if entry is None:
                raise CheckError("%s: no translation unit of its library in %s" % (path, db_path))
            jobs.append((path, entry))
    else:
        jobs = sorted(by_file.items())

    def run(job):
        path, entry = job
        source = os.path.join(root, path)
        found, error = opened_edges(preprocess_command(entry, source), entry["directory"], source)
        return found, ("%s: the compiler cannot read it: %s" % (path, error)) if error else None

    edges, unreadable = set(), []
    workers = os.cpu_count() or 2
    with concurrent.futures.ThreadPoolExecutor(workers) as pool:
        for found, error in pool.map(run, jobs):
            edges.update(found)
            unreadable += [error] if error else []
        if not only:
            # Headers that no translation unit opened: each on its own, with a neighbour's command.
            opened = {rel(b) for _, b in edges} | {rel(a) for a, _ in edges}
            loose = [p for p in source_files(root, sorted({p.split("/", 1)[0] for p in by_file}))
                     if p.endswith(".h") and p not in opened and neighbour(p)]
            for found, error in pool.map(run, [(p, neighbour(p)) for p in loose]):
                edges.update(found)
                unreadable += [error] if error else []
    relative = {(rel(a), rel(b)) for a, b in edges}
    return {(a, b) for a, b in relative if a and b and a != b}, unreadable


def check(root, build=None, only=None):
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
        if area in CONSUMERS or area not in areas:
            return None
        if area not in split:
            return (area, "")
        folder = os.path.dirname(rest)
        return (area, folder) if (area, folder) in rank else None

    def name(layer):
        return "/".join(filter(None, layer))

    for path in files:
        area = path.split("/", 1)[0]
        if area not in CONSUMERS and area in split and layer_of(path) is None:
            breaches.append("%s: lies in no folder that %s/CMakeLists.txt lists" % (path, area))

    # How includes are spelled is a matter of the text.
    def resolve(path, included):
        own = os.path.normpath(os.path.join(os.path.dirname(path), included)).replace(os.sep, "/")
        if own in known:
            return own
        for candidate in [path.split("/", 1)[0]] + areas:
            if candidate + "/" + included in known:
                return candidate + "/" + included
        return None

    for path in files:
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
            text = f.read()
        for included in SPELLED_INCLUDE.findall(text):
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

    # Where includes lead is the compiler's word.
    edges, unreadable = compiler_edges(root, find_compile_db(root, build), only)
    breaches += unreadable
    for includer, included in sorted(edges):
        from_layer, to_layer = layer_of(includer), layer_of(included)
        if from_layer is not None and to_layer is not None and rank[to_layer] > rank[from_layer]:
            breaches.append("%s: includes %s from %s, a layer above %s"
                            % (includer, included, name(to_layer), name(from_layer)))
        if (included == APPLICATION_HEADER and includer.startswith("player/")
                and os.path.basename(includer) not in PROGRAM_ENTRY):
            breaches.append("%s: includes the application's header; inside player/ only the "
                            "program entry does" % includer)

    for area in areas:
        for folder, dirs, names in os.walk(os.path.join(root, area)):
            dirs.sort()
            count = sum(1 for n in names if n.endswith(SOURCE_SUFFIXES))
            if count > MAX_SOURCES_PER_FOLDER:
                breaches.append("%s: holds %d source files, more than %d"
                                % (os.path.relpath(folder, root), count, MAX_SOURCES_PER_FOLDER))
    return layers, list(dict.fromkeys(breaches))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--root", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    parser.add_argument("--build", help="build folder with compile_commands.json")
    parser.add_argument("--only", nargs="+", help="preprocess just these sources (paths below the root)")
    parser.add_argument("--print", action="store_true", help="list the layers, lowest first")
    args = parser.parse_args()
    root = os.path.realpath(args.root)
    try:
        layers, breaches = check(root, os.path.realpath(args.build) if args.build else None, args.only)
    except CheckError as e:
        print("check_layers: %s" % e, file=sys.stderr)
        return 2
    if args.print:
        for i, layer in enumerate(layers, 1):
            print("%2d %s" % (i, "/".join(filter(None, layer))))
    for breach in breaches:
        print(breach)
    if breaches:
        print("check_layers: %d breach(es)" % len(breaches), file=sys.stderr)
        return 1
    print("check_layers: %d layers, no include runs back up" % len(layers))
    return 0


if __name__ == "__main__":
    sys.exit(main())
