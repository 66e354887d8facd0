#!/usr/bin/env python3
"""Checks that the sources depend one way: every #include "layer/..." and
every morvalen_* library a layer's CMakeLists.txt links must be allowed by
the table below, and no layer below ui includes a Qt header.

  check-layers.py SRC_DIR     check a source tree (exit 1 on a violation)
  check-layers.py --self-test check that an upward include is caught
"""
import os
import re
import sys
import tempfile

# Layer -> the layers it may use. app holds the two main() files, and the
# window program's main() starts the ui.
ALLOWED = {
    "platform": set(),
    "text": {"platform"},
    "net": {"text", "platform"},
    "chat": {"net", "text", "platform"},
    "web": {"chat", "net", "text", "platform"},
    "core": {"web", "chat", "net", "text", "platform"},
    "ui": {"core", "web", "chat", "net", "text", "platform"},
    "app": {"ui", "core", "web", "chat", "net", "text", "platform"},
}
# The library each layer builds.
LIBRARY = {
    "morvalen_platform": "platform",
    "morvalen_text": "text",
    "morvalen_net": "net",
    "morvalen_chat": "chat",
    "morvalen_web": "web",
    "morvalen_server": "core",
    "morvalen_core": "core",
    "morvalen_ui": "ui",
}
QT_LAYERS = {"ui", "app"}

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]')
LINK = re.compile(r"target_link_libraries\s*\(([^)]*)\)", re.S)


def check(src):
    problems = []
    for layer in sorted(os.listdir(src)):
        folder = os.path.join(src, layer)
        if not os.path.isdir(folder):
            continue
        if layer not in ALLOWED:
            problems.append(f"{layer}/: a folder the layer table does not know")
            continue
        for name in sorted(os.listdir(folder)):
            path = os.path.join(folder, name)
            rel = f"{layer}/{name}"
            if name == "CMakeLists.txt":
                with open(path, encoding="utf-8", errors="replace") as f:
                    text = f.read()
                for args in LINK.findall(text):
                    for lib in re.findall(r"\bmorvalen_\w+", args):
                        target = LIBRARY.get(lib)
                        if target and target != layer and target not in ALLOWED[layer]:
                            problems.append(f"{rel}: links {lib} ({target}), "
                                            f"which {layer} may not use")
                continue
            if not name.endswith((".h", ".cpp")):
                continue
            with open(path, encoding="utf-8", errors="replace") as f:
                for number, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    kind, header = m.groups()
                    if kind == "<":
                        if layer not in QT_LAYERS and re.match(r"Q[A-Za-z]*(/|$)", header):
                            problems.append(f"{rel}:{number}: Qt header <{header}> "
                                            f"below the ui layer")
                        continue
                    target = header.split("/", 1)[0] if "/" in header else layer
                    if target == layer or target not in ALLOWED:
                        continue
                    if target not in ALLOWED[layer]:
                        problems.append(f"{rel}:{number}: includes \"{header}\": "
                                        f"{layer} may not use {target}")
    return problems


def self_test():
    with tempfile.TemporaryDirectory() as src:
        def write(rel, text):
            os.makedirs(os.path.dirname(os.path.join(src, rel)), exist_ok=True)
            with open(os.path.join(src, rel), "w") as f:
                f.write(text)
        write("core/Doc.h", "#pragma once\n")
        write("net/Conn.cpp", '#include "platform/Loop.h"\n#include "core/Doc.h"\n')
        write("chat/Room.cpp", "#include <QString>\n")
        write("web/CMakeLists.txt", "target_link_libraries(morvalen_web PUBLIC morvalen_server)\n")
        write("platform/Loop.h", "#include <vector>\n")
        found = check(src)
    expected = ['net/Conn.cpp:2: includes "core/Doc.h"', "chat/Room.cpp:1: Qt header",
                "web/CMakeLists.txt: links morvalen_server"]
    missing = [e for e in expected if not any(p.startswith(e) for p in found)]
    if missing or len(found) != len(expected):
        print("layer check self-test failed; found:", *found, sep="\n  ")
        return 1
    print("layer check self-test: the upward include, the Qt header and the upward link were caught")
    return 0


def main(argv):
    if argv[1:] == ["--self-test"]:
        return self_test()
    if len(argv) != 2:
        print(__doc__)
        return 2
    problems = check(argv[1])
    for p in problems:
        print("against the layers:", p)
    if problems:
        print("allowed: platform <- text <- net <- chat <- web <- core <- ui <- app "
              "(docs/ARCHITECTURE.md)")
        return 1
    print("every include follows the layers")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
