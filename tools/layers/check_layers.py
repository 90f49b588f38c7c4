#!/usr/bin/env python3
"""Draws the include arrows between the source files and fails on arrows that
cross the layers the wrong way:

- from the device library, store/, server/, recovery/ or updater/ into app/,
  other than into the log library (app/log);
- from the core of the device library (Kelmarion2/common) into link sharing
  (Kelmarion2/share);
- any loop among the discovery and link-sharing files that takes in a
  link-sharing file (discovery and sharing used each other before sharing
  became a library of its own).

A file and its header (x.cpp, x.h, x_internal.h) count as one node for the
loop check, and the core's discovery files (discover.h and the files that
implement it) count as one. Usage: check_layers.py [source root]; exit 1 with one line per
problem.
"""
import os
import re
import sys

SOURCE_FOLDERS = ("Kelmarion2", "store", "server", "recovery", "updater", "app")
BELOW_APP = ("Kelmarion2/", "store/", "server/", "recovery/", "updater/")
LOG_LIBRARY = "app/log/"
CORE = "Kelmarion2/common/"
SHARING = "Kelmarion2/share/"
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)


SHARING_NAME = re.compile(r"^(qServer_|qStream_ZeroMQ|zBeacon|qShare)")


def is_sharing(node):
    # By folder, and by name for sharing files left in (or put back into) the core.
    return node.startswith(SHARING) or bool(SHARING_NAME.match(os.path.basename(node)))


def is_discovery_or_sharing(node):
    return is_sharing(node) or node == CORE + "discovery"


def node_of(path):
    if path.startswith(CORE) and not is_sharing(path) and "discover" in os.path.basename(path).lower():
        return CORE + "discovery"
    stem = os.path.splitext(path)[0]
    return stem[: -len("_internal")] if stem.endswith("_internal") else stem


def include_arrows(root):
    """(including file, included file) pairs, both relative to root."""
    arrows = []
    for top in SOURCE_FOLDERS:
        for folder, _, files in os.walk(os.path.join(root, top)):
            for name in files:
                if not name.endswith((".h", ".c", ".cpp")):
                    continue
                path = os.path.join(folder, name)
                source = os.path.relpath(path, root)
                with open(path, encoding="utf-8", errors="replace") as f:
                    text = f.read()
                for included in INCLUDE.findall(text):
                    # Paths from the top of the tree, else next to the file.
                    target = os.path.normpath(included)
                    if not os.path.exists(os.path.join(root, target)):
                        target = os.path.relpath(os.path.normpath(os.path.join(folder, included)), root)
                    arrows.append((source, target))
    return arrows


def loops(edges):
    """Strongly connected groups of more than one node (Tarjan)."""
    index, low, stack, on_stack, found = {}, {}, [], set(), []
    graph = {}
    for a, b in edges:
        graph.setdefault(a, set()).add(b)
        graph.setdefault(b, set())

    def visit(v):
        index[v] = low[v] = len(index)
        stack.append(v)
        on_stack.add(v)
        for w in sorted(graph[v]):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            group = []
            while True:
                w = stack.pop()
                on_stack.discard(w)
                group.append(w)
                if w == v:
                    break
            if len(group) > 1:
                found.append(sorted(group))

    for v in sorted(graph):
        if v not in index:
            visit(v)
    return found


def check(root):
    problems = []
    edges = set()
    for source, target in include_arrows(root):
        if source.startswith(BELOW_APP) and target.startswith("app/") and not target.startswith(LOG_LIBRARY):
            problems.append(f"{source} includes {target}: only {LOG_LIBRARY} of app/ is reachable from below")
        if source.startswith(CORE) and target.startswith(SHARING):
            problems.append(f"{source} includes {target}: the core does not reach into link sharing")
        a, b = node_of(source), node_of(target)
        if a != b and is_discovery_or_sharing(a) and is_discovery_or_sharing(b):
            edges.add((a, b))
    for group in loops(edges):
        if any(is_sharing(node) for node in group):
            problems.append("include loop among discovery and sharing files: " + ", ".join(group))
    return problems


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "..")
    problems = check(os.path.abspath(root))
    for line in problems:
        print(line)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
