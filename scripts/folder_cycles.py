#!/usr/bin/env python3
"""Fails when the source folders of a library include each other in a circle.

A folder is a library's source directory with its public headers: for libs/<lib>,
src/<dir> together with include/<lib>/<dir>; for libzandorix, src/<dir> together
with src/include/libzandorix/<dir>. Folder A depends on folder B when a file of A
includes a file of B. Every strongly connected group of two or more folders is
printed with one include behind each of its edges, and the exit status is 1.

    scripts/folder_cycles.py [ROOT]
"""

import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
SOURCES = (".cpp", ".hpp", ".h", ".cc", ".inl")


def libraries(root):
    """(name, src dir, public include dir) of every library of the tree."""
    libs = []
    for name in sorted(os.listdir(os.path.join(root, "libs"))):
        base = os.path.join(root, "libs", name)
        if os.path.isdir(os.path.join(base, "src")):
            libs.append((name, os.path.join(base, "src"), os.path.join(base, "include", name)))
    libs.append(("libzandorix", os.path.join(root, "src"),
                 os.path.join(root, "src", "include", "libzandorix")))
    return libs


def folder_of(lib, src, public, path):
    """The folder key of a file, or None when it belongs to no library folder."""
    for base in (public, src):
        rel = os.path.relpath(path, base)
        if not rel.startswith(".."):
            if base == src and rel.split(os.sep)[0] == "include" and lib == "libzandorix":
                continue  # src/include is libzandorix's public tree, handled above
            d = os.path.dirname(rel)
            return f"{lib}/{d}" if d else f"{lib}/."
    return None


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        os.path.dirname(__file__), ".."))
    libs = libraries(root)
    public_of = {name: public for name, _, public in libs}
    edges = {}  # folder -> {folder: (file, include)}

    for lib, src, public in libs:
        files = []
        for base in (src, public):
            for d, _, names in os.walk(base):
                files += [os.path.join(d, n) for n in names if n.endswith(SOURCES)]
        for path in sorted(set(files)):
            here = folder_of(lib, src, public, path)
            if here is None:
                continue
            with open(path, encoding="utf-8", errors="replace") as f:
                text = f.read()
            for inc in INCLUDE.findall(text):
                target = None
                head = inc.split("/")[0]
                if head in public_of:
                    if head != lib:
                        continue  # another library: the link order keeps those acyclic
                    target = os.path.join(public_of[head], *inc.split("/")[1:])
                else:
                    for base in (os.path.dirname(path), src):
                        candidate = os.path.normpath(os.path.join(base, inc))
                        if os.path.exists(candidate):
                            target = candidate
                            break
                if target is None:
                    continue
                there = folder_of(lib, src, public, target)
                if there is None or there == here:
                    continue
                edges.setdefault(here, {}).setdefault(
                    there, (os.path.relpath(path, root), inc))

    # Tarjan's strongly connected components, iteratively.
    index, low, on_stack, stack, groups = {}, {}, set(), [], []
    counter = [0]
    nodes = sorted(set(edges) | {t for e in edges.values() for t in e})
    for start in nodes:
        if start in index:
            continue
        work = [(start, iter(sorted(edges.get(start, {}))))]
        index[start] = low[start] = counter[0]
        counter[0] += 1
        stack.append(start)
        on_stack.add(start)
        while work:
            node, children = work[-1]
            advanced = False
            for child in children:
                if child not in index:
                    index[child] = low[child] = counter[0]
                    counter[0] += 1
                    stack.append(child)
                    on_stack.add(child)
                    work.append((child, iter(sorted(edges.get(child, {})))))
                    advanced = True
                    break
                if child in on_stack:
                    low[node] = min(low[node], index[child])
            if advanced:
                continue
            work.pop()
            if work:
                parent = work[-1][0]
                low[parent] = min(low[parent], low[node])
            if low[node] == index[node]:
                group = []
                while True:
                    member = stack.pop()
                    on_stack.discard(member)
                    group.append(member)
                    if member == node:
                        break
                if len(group) > 1:
                    groups.append(sorted(group))

    if not groups:
        print(f"folder cycles: none among {len(nodes)} folders")
        return 0
    for group in groups:
        print("folder cycle: " + ", ".join(group))
        members = set(group)
        for a in group:
            for b, (path, inc) in sorted(edges.get(a, {}).items()):
                if b in members:
                    print(f"  {a} -> {b}: {path} includes \"{inc}\"")
    return 1


if __name__ == "__main__":
    sys.exit(main())
