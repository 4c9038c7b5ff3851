#!/usr/bin/env python3
"""Works out which sources of a test program compile together, for the unity build of the test programs.

A test source spends most of its compile parsing the project's headers; compiled in groups, a group
parses them once. Sources that define file-local helpers of the same name cannot share a group, so
each group is checked with the compiler before it is written down.

Run it on a tree configured with -DZELTAR_UNITY_TESTS=OFF and built far enough for the test
program's precompiled header and generated sources (the per-source commands come from its
compile_commands.json):

    cmake -S . -B build-nounity -G Ninja -DZELTAR_UNITY_TESTS=OFF
    cmake --build build-nounity --target test_zeltar test_zeltar-qt
    contrib/devtools/unity_test_groups.py build-nounity test_zeltar > src/test/unity_groups.txt
    contrib/devtools/unity_test_groups.py build-nounity test_zeltar-qt > src/qt/test/unity_groups.txt

A source that no group lists, such as a new one, is compiled on its own: the list needs refreshing
only to bring such sources into groups.
"""
import argparse
import concurrent.futures
import json
import os
import re
import subprocess
import sys
import tempfile

GROUP_SIZE = 8
# Sources that always compile on their own, with the reason.
ALONE = {
    # It replaces the global operator new and delete: in a unit with other sources the compiler
    # inlines the replacements into their callers and reports free() as mismatched with new.
    "test/util/allocation_counter.cpp",
}
# Each test program's sources, below src/.
TARGET_FOLDERS = {"test_zeltar": "test", "test_zeltar-qt": "qt/test"}


def test_commands(build_dir, source_dir, target):
    """Compile command of every source of the target, keyed by its path relative to src/."""
    with open(os.path.join(build_dir, "compile_commands.json")) as f:
        entries = json.load(f)
    test_dir = os.path.join(source_dir, "src", TARGET_FOLDERS[target]) + os.sep
    commands = {}
    for entry in entries:
        path = os.path.realpath(entry["file"])
        if not path.startswith(test_dir) or f"/{target}.dir/" not in entry["command"]:
            continue
        commands[os.path.relpath(path, os.path.join(source_dir, "src"))] = entry
    return commands


def compiles_together(sources, commands, work_dir):
    """Whether the sources compile as one translation unit, checked without generating code."""
    first = commands[sources[0]]
    with tempfile.NamedTemporaryFile("w", suffix=".cpp", dir=work_dir, delete=False) as unit:
        unit.write("".join(f'#include "{s}"\n' for s in sources))
    try:
        command = re.sub(r" -o \S+", " -fsyntax-only", first["command"], count=1)
        command = command.replace(first["file"], unit.name)
        result = subprocess.run(command, shell=True, cwd=first["directory"], capture_output=True)
        return result.returncode == 0
    finally:
        os.unlink(unit.name)


def groups_of_chunk(chunk, commands, work_dir):
    """Groups of one run of a folder's sources: the whole run when it compiles as one, otherwise
    each source joins the first group of the run it compiles with."""
    if len(chunk) > 1 and compiles_together(chunk, commands, work_dir):
        return [chunk]
    groups = []
    for source in chunk:
        for group in groups:
            if compiles_together(group + [source], commands, work_dir):
                group.append(source)
                break
        else:
            groups.append([source])
    return [g for g in groups if len(g) > 1]


def groups_of_folder(sources, commands, work_dir, pool):
    """A folder's groups: each run of GROUP_SIZE sources grouped apart (in parallel), then each source
    left alone joins the first group of the folder with room that it compiles with, or another
    source left alone."""
    runs = [pool.submit(groups_of_chunk, sources[i:i + GROUP_SIZE], commands, work_dir)
            for i in range(0, len(sources), GROUP_SIZE)]
    groups = [g for run in runs for g in run.result()]
    grouped = {s for g in groups for s in g}
    alone = []
    for source in (s for s in sources if s not in grouped):
        for group in groups + alone:
            if len(group) < GROUP_SIZE and pool.submit(compiles_together, group + [source], commands, work_dir).result():
                group.append(source)
                break
        else:
            alone.append([source])
    return groups + [g for g in alone if len(g) > 1]


def group_name(folder, index):
    return (folder.replace("/", "_") or "test") + f"_{index}"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("build_dir")
    parser.add_argument("target", choices=sorted(TARGET_FOLDERS))
    parser.add_argument("--jobs", type=int, default=os.cpu_count())
    args = parser.parse_args()
    build_dir = os.path.realpath(args.build_dir)
    with open(os.path.join(build_dir, "CMakeCache.txt")) as f:
        source_dir = re.search(r"^CMAKE_HOME_DIRECTORY:INTERNAL=(.*)$", f.read(), re.M).group(1)
    commands = test_commands(build_dir, os.path.realpath(source_dir), args.target)
    if not commands:
        sys.exit(f"no {args.target} sources in {args.build_dir}/compile_commands.json")
    folders = {}
    for source in sorted(set(commands) - ALONE):
        folders.setdefault(os.path.dirname(source), []).append(source)
    # Runs of sources are checked on the first pool; each folder waits for its runs on the second.
    with tempfile.TemporaryDirectory() as work_dir, concurrent.futures.ThreadPoolExecutor(args.jobs) as pool, \
            concurrent.futures.ThreadPoolExecutor(len(folders)) as folder_pool:
        found = [(folder, folder_pool.submit(groups_of_folder, sources, commands, work_dir, pool))
                 for folder, sources in sorted(folders.items())]
        print(f"# Groups of {args.target} sources compiled as one unit each; made by")
        print("# contrib/devtools/unity_test_groups.py. A source not listed compiles on its own.")
        index = {}
        for folder, groups in found:
            for group in groups.result():
                index[folder] = index.get(folder, -1) + 1
                print(group_name(folder, index[folder]), *group)

if __name__ == "__main__":
    main()
