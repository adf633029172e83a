#!/usr/bin/env python3
"""Finds circles among the source files of a library: file A depends on file B when A's object
file uses a symbol that B's object file defines. A circle (A needs B, B needs A, through any
number of files) means no file can be read, changed or tested before the others.

    scripts/file-circles.py [--nm NM] OBJECT...

Prints the number of files and dependencies and each circle with the symbols that close it;
exit status 0 when there is no circle, 1 when there is one, 2 on bad use.
"""

import argparse
import os
import subprocess
import sys


def symbols(nm, obj, *flags):
    out = subprocess.run([nm, "-C", *flags, obj], capture_output=True, text=True, check=True).stdout
    return out.splitlines()


def file_of(obj):
    name = os.path.basename(obj)
    for suffix in (".o", ".obj"):
        if name.endswith(suffix):
            name = name[: -len(suffix)]
    return name


def circles(graph):
    """Strongly connected components of more than one file (Tarjan, without recursion)."""
    index, low, on_stack, stack, found = {}, {}, set(), [], []
    counter = 0
    for root in graph:
        if root in index:
            continue
        work = [(root, iter(sorted(graph[root])))]
        index[root] = low[root] = counter
        counter += 1
        stack.append(root)
        on_stack.add(root)
        while work:
            node, children = work[-1]
            child = next(children, None)
            if child is not None:
                if child not in index:
                    index[child] = low[child] = counter
                    counter += 1
                    stack.append(child)
                    on_stack.add(child)
                    work.append((child, iter(sorted(graph[child]))))
                elif child in on_stack:
                    low[node] = min(low[node], index[child])
                continue
            work.pop()
            if work:
                parent = work[-1][0]
                low[parent] = min(low[parent], low[node])
            if low[node] == index[node]:
                component = []
                while True:
                    member = stack.pop()
                    on_stack.discard(member)
                    component.append(member)
                    if member == node:
                        break
                if len(component) > 1:
                    found.append(sorted(component))
    return found


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--nm", default="nm")
    parser.add_argument("objects", nargs="+")
    args = parser.parse_args()
    defined = {}
    used = {}
    for obj in args.objects:
        name = file_of(obj)
        for line in symbols(args.nm, obj, "--defined-only", "-g"):
            parts = line.split(" ", 2)
            # Text, data, bss and read-only symbols; weak and unique ones (inline functions,
            # templates, inline variables) belong to no one file.
            if len(parts) == 3 and parts[1] in "TDBR":
                defined.setdefault(parts[2], name)
        used[name] = [line.strip()[2:].strip() for line in symbols(args.nm, obj, "-u")]
    graph = {name: set() for name in used}
    why = {}
    for name, wanted in used.items():
        for symbol in wanted:
            owner = defined.get(symbol)
            if owner is not None and owner != name:
                graph[name].add(owner)
                why.setdefault((name, owner), set()).add(symbol)
    found = circles(graph)
    print(f"{len(graph)} files, {sum(len(d) for d in graph.values())} dependencies, {len(found)} circles")
    for component in found:
        print("circle: " + ", ".join(component))
        for a in component:
            for b in sorted(graph[a]):
                if b in component:
                    print(f"  {a} -> {b}: " + ", ".join(sorted(why[(a, b)])))
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
