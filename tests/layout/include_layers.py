#!/usr/bin/env python3
"""The include graph between the folders of src/ points down the layers.

    include_layers.py SRC_DIR       check the tree, list every offence
    include_layers.py --self-test   the check fails on trees that break it

Every quoted #include in src/ is resolved against the include roots the
build uses; the folder of the including file must be the folder of the
included one or above it in LAYERS. A folder that is in no layer, an
include that names no file of src/ (other than the headers the build
writes) and a name found under two roots are offences too. The folders
then cannot include one another both ways: the graph has no cycle.
"""

import os
import re
import sys
import tempfile

# Low to high. One layer may include from any layer before it.
LAYERS = [
    "output",
    "core",
    "delay",
    "convert",
    "pipeline",
    "report",
    "results",
    "testset",
    "apps/ns_measure",
    "apps/ns_analyze",
]
# Where "x/y.h" is looked for, as the CMake libraries set it.
INCLUDE_ROOTS = ["core", "pipeline", ""]
# Headers written into the build folder.
GENERATED = {"build_info.h", "report_template.h"}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)


def layer_of(relative):
    """The layer (folder) of a path relative to src/, or None."""
    best = None
    for layer in LAYERS:
        if relative == layer or relative.startswith(layer + "/"):
            if best is None or len(layer) > len(best):
                best = layer
    return best


def resolve(src, including, name):
    """The paths relative to src/ that `name` may mean."""
    found = []
    for root in INCLUDE_ROOTS:
        path = os.path.normpath(os.path.join(root, name))
        if os.path.isfile(os.path.join(src, path)):
            found.append(path)
    beside = os.path.normpath(os.path.join(os.path.dirname(including), name))
    if not found and os.path.isfile(os.path.join(src, beside)):
        found.append(beside)
    return sorted(set(found))


def offences(src):
    problems = []
    edges = set()
    for folder, _, files in os.walk(src):
        for file in sorted(files):
            if not file.endswith((".h", ".cpp")):
                continue
            relative = os.path.relpath(os.path.join(folder, file), src)
            own = layer_of(relative)
            if own is None:
                problems.append(f"{relative}: in no layer")
                continue
            with open(os.path.join(src, relative), encoding="utf-8", errors="replace") as f:
                text = f.read()
            for name in INCLUDE.findall(text):
                targets = resolve(src, relative, name)
                if not targets:
                    if name not in GENERATED:
                        problems.append(f'{relative}: "{name}" names no file of src/')
                    continue
                if len(targets) > 1:
                    problems.append(f'{relative}: "{name}" is ambiguous: {", ".join(targets)}')
                    continue
                other = layer_of(targets[0])
                if other is None:
                    problems.append(f"{targets[0]}: in no layer")
                    continue
                if other != own:
                    edges.add((own, other))
                if LAYERS.index(other) > LAYERS.index(own):
                    problems.append(f'{relative}: "{name}" includes upwards, from {own} to {other}')
    cycle = find_cycle(edges)
    if cycle:
        problems.append("cycle between folders: " + " -> ".join(cycle))
    return problems


def find_cycle(edges):
    """A cycle of the folder graph as a list of folders, or None."""
    graph = {}
    for a, b in edges:
        graph.setdefault(a, []).append(b)
    state = {}

    def visit(node, path):
        state[node] = "open"
        path.append(node)
        for nxt in sorted(graph.get(node, [])):
            if state.get(nxt) == "open":
                return path[path.index(nxt):] + [nxt]
            if nxt not in state:
                found = visit(nxt, path)
                if found:
                    return found
        state[node] = "done"
        path.pop()
        return None

    for node in sorted(graph):
        if node not in state:
            found = visit(node, [])
            if found:
                return found
    return None


def write(root, relative, text):
    path = os.path.join(root, relative)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def self_test():
    """Trees with one fault each: the check must name it."""
    cases = [
        ("an upward include", {"core/signal/signal.h": '#include "report/text.h"\n',
                               "report/text.h": "\n"}, "includes upwards"),
        ("a cycle", {"core/a/a.h": '#include "delay/d.h"\n',
                     "delay/d.h": '#include "a/a.h"\n'}, "cycle between folders"),
        ("a folder in no layer", {"misc/x.cpp": "\n"}, "in no layer"),
        ("a missing header", {"core/a/a.cpp": '#include "a/gone.h"\n'}, "names no file"),
        ("an ambiguous name", {"core/n/x.h": "\n", "pipeline/n/x.h": "\n",
                               "report/r.cpp": '#include "n/x.h"\n'}, "ambiguous"),
    ]
    failed = False
    for what, files, expected in cases:
        with tempfile.TemporaryDirectory() as root:
            for relative, text in files.items():
                write(root, relative, text)
            found = offences(root)
            if not any(expected in p for p in found):
                print(f"self-test: {what} was not found (got {found})")
                failed = True
    with tempfile.TemporaryDirectory() as root:
        write(root, "core/a/a.h", "\n")
        write(root, "delay/d.h", '#include "a/a.h"\n#include "build_info.h"\n')
        write(root, "apps/ns_analyze/m.cpp", '#include "delay/d.h"\n#include "a/a.h"\n')
        if offences(root):
            print(f"self-test: a sound tree was refused: {offences(root)}")
            failed = True
    return 1 if failed else 0


def main(argv):
    if argv[1:] == ["--self-test"]:
        return self_test()
    if len(argv) != 2:
        print(__doc__.strip().splitlines()[2], file=sys.stderr)
        return 2
    problems = offences(argv[1])
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
