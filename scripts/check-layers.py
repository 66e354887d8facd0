#!/usr/bin/env python3
"""Checks that the sources depend one way: every include of one of our
headers (quoted, angle-bracket or relative) and every library a CMakeLists.txt
links (named, or through a variable set in the same file) must be allowed by
the tables below, and Qt is used only where the table says.

  check-layers.py ROOT        check the tree: src/, tests/, bench/, fuzz/
                              and the top CMakeLists.txt (exit 1 on a violation)
  check-layers.py --self-test check that each kind of violation is caught
"""
import os
import re
import sys
import tempfile

# Layer -> the layers it may use. app holds the two main() files, and the
# window program's main() starts the ui.
LAYERS = ["platform", "text", "net", "chat", "web", "core", "ui", "app"]
ALLOWED = {layer: set(LAYERS[:i]) for i, layer in enumerate(LAYERS)}
SERVER = set(LAYERS[:LAYERS.index("ui")])  # everything below the window

# The trees beside the product, by folder. tests/support drives the programs
# from outside (processes, sockets) and needs none of their code; the other
# test folders may use the server's layers and the client helpers; only the
# window's tests reach ui. The benchmarks and the fuzz targets exercise the
# server (the converter, framing, blocks, requests, settings), never the
# window; the benchmarks may start the daemon through tests/support.
ALLOWED.update({
    "tests/support": set(),
    "tests/ui": SERVER | {"ui", "tests/support"},
    "tests/*": SERVER | {"tests/support", "tests/e2e"},  # unit, e2e, any new one
    "bench": SERVER | {"tests/support"},
    "fuzz": SERVER,
})
QT_AREAS = {"ui", "app", "tests/ui"}

# A library each layer builds, for a link to a library no scanned
# CMakeLists.txt defines (the rest are found from their add_library()).
LIBRARY = {"morvalen_server": "core", "morvalen_core": "core"}
LIBRARY.update({f"morvalen_{layer}": layer for layer in LAYERS})

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]')
QT_HEADER = re.compile(r"Q[A-Za-z]*(/|$)")
QT_TARGET = re.compile(r"Qt\d*::")
SOURCE_EXT = (".h", ".hpp", ".cpp", ".cc", ".c")
SKIP_DIRS = {"node_modules", "corpus", "__pycache__"}
TARGET_KEYWORDS = {"STATIC", "SHARED", "MODULE", "OBJECT", "INTERFACE", "IMPORTED", "ALIAS",
                   "GLOBAL", "UNKNOWN", "EXCLUDE_FROM_ALL", "WIN32", "MACOSX_BUNDLE"}
LINK_KEYWORDS = {"PUBLIC", "PRIVATE", "INTERFACE", "LINK_PUBLIC", "LINK_PRIVATE",
                 "LINK_INTERFACE_LIBRARIES", "debug", "optimized", "general"}


def area_of(rel):
    """The table entry a path (relative to the root) belongs to, or None."""
    parts = rel.replace(os.sep, "/").split("/")
    if parts[0] == "src" and len(parts) > 2:
        return parts[1]
    if parts[0] == "tests" and len(parts) > 2:
        return "tests/" + parts[1]
    if parts[0] in ("bench", "fuzz") and len(parts) > 1:
        return parts[0]
    return None


def allowed(area):
    if area in ALLOWED:
        return ALLOWED[area]
    if area.startswith("tests/"):
        return ALLOWED["tests/*"]
    return None


def walk(root):
    """(area, path relative to root) of every file in the checked trees."""
    for top in ("src", "tests", "bench", "fuzz"):
        for folder, dirs, files in os.walk(os.path.join(root, top)):
            dirs[:] = sorted(d for d in dirs if d not in SKIP_DIRS)
            for name in sorted(files):
                rel = os.path.relpath(os.path.join(folder, name), root)
                area = area_of(rel)
                if area:
                    yield area, rel.replace(os.sep, "/")


def include_area(root, rel, kind, header):
    """The area a header belongs to, or None for a header not ours."""
    here = os.path.dirname(rel)
    if header.startswith(("./", "../")):
        target = os.path.normpath(os.path.join(here, header))
        return area_of(target) if not target.startswith("..") else None
    if kind == '"' and os.path.isfile(os.path.join(root, here, header)):
        return area_of(os.path.join(here, header))
    for base in ("src", "tests"):
        if os.path.isfile(os.path.join(root, base, header)):
            return area_of(os.path.join(base, header))
    # A quoted "layer/..." header counts even where the file is missing (a
    # generated one); an angle-bracket one only if it is ours (<net/if.h>).
    first = header.split("/", 1)[0]
    if kind == '"' and "/" in header and first in LAYERS:
        return first
    return None


def check_includes(root, area, rel, problems):
    rule = allowed(area)
    with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as f:
        for number, line in enumerate(f, 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            kind, header = m.groups()
            shown = f"<{header}>" if kind == "<" else f'"{header}"'
            if kind == "<" and QT_HEADER.match(header) and area not in QT_AREAS:
                problems.append(f"{rel}:{number}: Qt header {shown}, which {area} may not use")
                continue
            target = include_area(root, rel, kind, header)
            if target and target != area and target not in rule:
                problems.append(f"{rel}:{number}: includes {shown}: {area} may not use {target}")


# --- CMake -----------------------------------------------------------------

def cmake_commands(text):
    """(command, [arguments]) in order; comments dropped, quotes removed."""
    out, i, n = [], 0, len(text)
    name = re.compile(r"([A-Za-z_]\w*)\s*\(")
    while i < n:
        c = text[i]
        if c == "#":
            i = text.find("\n", i)
            i = n if i < 0 else i
            continue
        m = name.match(text, i)
        if not m or (i and (text[i - 1].isalnum() or text[i - 1] == "_")):
            i += 1
            continue
        i, depth, args, tok, quoted = m.end(), 1, [], "", False
        while i < n and depth:
            c = text[i]
            if quoted:
                if c == "\\" and i + 1 < n:
                    tok += text[i:i + 2]
                    i += 1
                elif c == '"':
                    quoted = False
                else:
                    tok += c
            elif c == '"':
                quoted = True
            elif c == "#":
                j = text.find("\n", i)
                i = n - 1 if j < 0 else j
                if tok:
                    args.append(tok)
                    tok = ""
            elif c.isspace() or (c == ")" and depth == 1):
                if c == ")":
                    depth = 0
                if tok:
                    args.append(tok)
                    tok = ""
            else:
                depth += c == "("
                depth -= c == ")"
                tok += c
            i += 1
        out.append((m.group(1).lower(), args))
    return out


class CMakeFile:
    """One CMakeLists.txt: its variables (every value any set() could give
    them, whatever the branch), its targets and its link lines."""

    def __init__(self, root, rel):
        self.root, self.rel = root, rel
        self.folder = os.path.dirname(rel)
        self.area = area_of(rel) if self.folder else None
        with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as f:
            self.commands = cmake_commands(f.read())
        here = os.path.join(root, self.folder)
        self.vars = {v: [[here]] for v in ("CMAKE_CURRENT_SOURCE_DIR", "CMAKE_CURRENT_LIST_DIR")}
        self.vars.update({v: [[root]] for v in ("CMAKE_SOURCE_DIR", "PROJECT_SOURCE_DIR")})
        self.targets = {}  # name as written -> [source arguments]
        self.links = []    # (target as written, [items])
        self.aliases = {}  # alias -> target
        for cmd, args in self.commands:
            args = [part for a in args for part in a.split(";") if part]  # "a;b" is a list
            if not args:
                continue
            if cmd == "set":
                values = args[1:]
                for stop in ("CACHE", "PARENT_SCOPE"):
                    if stop in values:
                        values = values[:values.index(stop)]
                self.vars.setdefault(args[0], []).append(values)
            elif cmd == "list" and args[0] in ("APPEND", "PREPEND", "INSERT") and len(args) > 1:
                values = args[3:] if args[0] == "INSERT" else args[2:]
                self.vars.setdefault(args[1], []).append(values)
            elif cmd == "file" and args[0] in ("GLOB", "GLOB_RECURSE") and len(args) > 1:
                values, skip = [], False
                for a in args[2:]:
                    if skip:
                        skip = False
                    elif a in ("RELATIVE", "LIST_DIRECTORIES"):
                        skip = True
                    elif a != "CONFIGURE_DEPENDS":
                        values.append(a if os.path.isabs(a) or a.startswith("${")
                                      else os.path.join(here, a))
                self.vars.setdefault(args[1], []).append(values)
            elif cmd == "foreach" and len(args) > 1 and args[1] != "RANGE":
                values, mode = [], "ITEMS"
                for a in args[1:]:
                    if a in ("IN", "LISTS", "ITEMS", "ZIP_LISTS"):
                        mode = mode if a == "IN" else a
                    else:
                        values.append(a if mode == "ITEMS" else "${%s}" % a)
                self.vars.setdefault(args[0], []).append(values)
            elif cmd == "add_library" and len(args) == 3 and args[1] == "ALIAS":
                self.aliases[args[0]] = args[2]
            elif cmd in ("add_executable", "add_library"):
                self.targets[args[0]] = [a for a in args[1:] if a not in TARGET_KEYWORDS]
            elif cmd == "target_link_libraries":
                self.links.append((args[0], args[1:]))
            elif cmd == "link_libraries":
                self.links.append((None, args))

    def expand(self, token, depth=0):
        """Every value a token can take; each with whether a variable in it
        stayed unknown."""
        m = re.search(r"\$\{(\w+)\}", token)
        if not m:
            return [(token, False)]
        if depth > 20 or m.group(1) not in self.vars:
            return [(token, True)]
        out = []
        for values in self.vars[m.group(1)]:
            if not values and token == m.group(0):
                continue
            for value in values or [""]:
                for part, unknown in self.expand(value, depth + 1):
                    whole = token[:m.start()] + part + token[m.end():]
                    for result, more in self.expand(whole, depth + 1):
                        out.append((result, unknown or more))
        return out or [(token, True)]

    def source_areas(self, sources):
        areas = set()
        for src in sources:
            for path, unknown in self.expand(src):
                if unknown or path.startswith("$<"):
                    continue
                path = os.path.normpath(os.path.join(self.root, self.folder, path))
                rel = os.path.relpath(path, self.root)
                if not rel.startswith(".."):
                    area = area_of(rel)
                    if area:
                        areas.add(area)
        return areas


def check_links(root, files, problems):
    # What each library holds: the areas of its sources, or, for one without
    # sources (an INTERFACE library), what it links.
    holds, built, pending = {}, {}, []
    for cm in files:
        for name, args in cm.targets.items():
            for real, unknown in cm.expand(name):
                if unknown:
                    continue
                areas = cm.source_areas(args)
                if areas:
                    holds[real] = built[real] = areas
                else:
                    pending.append((cm, name, real))
    for cm, name, real in pending:
        areas = set()
        for target, items in cm.links:
            if target == name:
                for item in items:
                    for lib, unknown in cm.expand(item):
                        areas |= holds.get(lib, set()) or (
                            {LIBRARY[lib]} if lib in LIBRARY else set())
        holds[real] = areas or {cm.area} - {None}
    for cm in files:
        for alias, target in cm.aliases.items():
            for real, unknown in cm.expand(target):
                if not unknown and (real in holds or real in LIBRARY):
                    holds[alias] = holds.get(real) or {LIBRARY[real]}

    for cm in files:
        for target, items in cm.links:
            # Charged to the target's sources, wherever it was defined.
            if target in cm.targets:
                users = cm.source_areas(cm.targets[target])
            else:
                users = set().union(*(built.get(real, set()) for real, unknown
                                      in cm.expand(target or "") if not unknown))
            users = users or ({cm.area} - {None})
            for item in items:
                if item in LINK_KEYWORDS:
                    continue
                for lib, unknown in cm.expand(item):
                    named = re.findall(r"\bmorvalen_\w+", lib)
                    if unknown:
                        if "morvalen_" in lib:
                            for user in sorted(users):
                                problems.append(f"{cm.rel}: links {item}, which cannot be told "
                                                f"from this file; {user} must name its libraries")
                        continue
                    libs = set(named)
                    if lib in holds:
                        libs.add(lib)
                    for user in sorted(users):
                        rule = allowed(user)
                        if QT_TARGET.search(lib) and user not in QT_AREAS:
                            problems.append(f"{cm.rel}: links {lib}, Qt, which {user} may not use")
                        for name in sorted(libs):
                            areas = holds.get(name) or ({LIBRARY[name]} if name in LIBRARY else None)
                            if areas is None:
                                problems.append(f"{cm.rel}: links {name}, a library the layer "
                                                f"table does not know")
                                continue
                            shown = name if name == item else f"{name} (through {item})"
                            for area in sorted(areas - {user} - rule):
                                problems.append(f"{cm.rel}: links {shown} ({area}), "
                                                f"which {user} may not use")


def check(root):
    problems, files = [], []
    if os.path.isfile(os.path.join(root, "CMakeLists.txt")):
        files.append(CMakeFile(root, "CMakeLists.txt"))
    src = os.path.join(root, "src")
    for layer in sorted(os.listdir(src)) if os.path.isdir(src) else []:
        if os.path.isdir(os.path.join(src, layer)) and layer not in ALLOWED:
            problems.append(f"src/{layer}/: a folder the layer table does not know")
    for area, rel in walk(root):
        if allowed(area) is None:
            continue
        if os.path.basename(rel) == "CMakeLists.txt":
            files.append(CMakeFile(root, rel))
        elif rel.endswith(SOURCE_EXT):
            check_includes(root, area, rel, problems)
    check_links(root, files, problems)
    return problems


def self_test():
    files = {
        "src/core/Doc.h": "#pragma once\n",
        "src/net/Conn.cpp": '#include "platform/Loop.h"\n#include "core/Doc.h"\n',
        "src/chat/Room.cpp": "#include <QString>\n",
        "src/web/CMakeLists.txt": "target_link_libraries(morvalen_web PUBLIC morvalen_server)\n",
        "src/platform/Loop.h": "#include <vector>\n#include <net/if.h>\n",
        # the new kinds: angle brackets, a relative path, a link through a variable
        "src/text/Kanji.cpp": '#include <core/Doc.h>\n#include "../chat/Room.h"\n',
        "src/chat/Room.h": "#pragma once\n",
        "src/net/CMakeLists.txt": ("add_library(morvalen_net STATIC Conn.cpp)\n"
                                   "set(LIBS \"morvalen_text;morvalen_chat\")\n"
                                   "if(X)\n  list(APPEND LIBS Threads::Threads morvalen_web)\nendif()\n"
                                   "target_link_libraries(morvalen_net PUBLIC ${LIBS})\n"
                                   "target_link_libraries(morvalen_net PUBLIC morvalen_${WHICH})\n"
                                   "target_link_libraries(morvalen_net PUBLIC ${FROM_ABOVE})\n"),
        # the trees beside the product
        "src/ui/Win.h": "#pragma once\n",
        "tests/support/Daemon.h": '#include "platform/Loop.h"\n',
        "tests/unit/a_test.cpp": ('#include "support/Daemon.h"\n#include "core/Doc.h"\n'
                                  '#include "ui/Win.h"\n#include <QWidget>\n'),
        "tests/ui/b_test.cpp": '#include "ui/Win.h"\n#include <QTest>\n#include "support/Daemon.h"\n',
        "bench/c_bench.cpp": '#include "../tests/support/Daemon.h"\n#include "../src/ui/Win.h"\n',
        "fuzz/d_fuzz.cpp": '#include "chat/Room.h"\n#include "support/Daemon.h"\n',
        "fuzz/CMakeLists.txt": ("set(ROOT ${CMAKE_CURRENT_SOURCE_DIR}/..)\n"
                                "file(GLOB CORE CONFIGURE_DEPENDS ${ROOT}/src/chat/*.cpp ${ROOT}/src/ui/*.cpp)\n"
                                "add_library(fuzz_core STATIC ${CORE})\n"
                                "add_executable(d_fuzz d_fuzz.cpp)\n"
                                "target_link_libraries(d_fuzz PRIVATE fuzz_core)\n"),
        "CMakeLists.txt": ("add_library(morvalen_core INTERFACE)\n"
                           "target_link_libraries(morvalen_core INTERFACE morvalen_server)\n"
                           "file(GLOB BENCH CONFIGURE_DEPENDS bench/*_bench.cpp)\n"
                           "foreach(src ${BENCH})  # one program each\n"
                           "  add_executable(${name} ${src})\n"
                           "  target_link_libraries(${name} PRIVATE morvalen_core morvalen_ui Qt6::Widgets)\n"
                           "endforeach()\n"
                           "add_library(Morvalen::Window ALIAS morvalen_ui)\n"
                           "foreach(lib IN LISTS NOTHING ITEMS Morvalen::Window)\n"
                           "  target_link_libraries(fuzz_core PUBLIC ${lib})\n"
                           "endforeach()\n"),
    }
    expected = [
        'src/net/Conn.cpp:2: includes "core/Doc.h": net may not use core',
        "src/chat/Room.cpp:1: Qt header <QString>",
        "src/web/CMakeLists.txt: links morvalen_server (core)",
        "src/text/Kanji.cpp:1: includes <core/Doc.h>: text may not use core",
        'src/text/Kanji.cpp:2: includes "../chat/Room.h": text may not use chat',
        "src/net/CMakeLists.txt: links morvalen_web (through ${LIBS}) (web), which net",
        "src/net/CMakeLists.txt: links morvalen_chat (through ${LIBS}) (chat), which net",
        "src/net/CMakeLists.txt: links morvalen_${WHICH}, which cannot be told",
        "tests/support/Daemon.h:1: includes \"platform/Loop.h\": tests/support may not use platform",
        'tests/unit/a_test.cpp:3: includes "ui/Win.h": tests/unit may not use ui',
        "tests/unit/a_test.cpp:4: Qt header <QWidget>",
        'bench/c_bench.cpp:2: includes "../src/ui/Win.h": bench may not use ui',
        'fuzz/d_fuzz.cpp:2: includes "support/Daemon.h": fuzz may not use tests/support',
        "fuzz/CMakeLists.txt: links fuzz_core (ui), which fuzz may not use",
        "CMakeLists.txt: links morvalen_ui (ui), which bench may not use",
        "CMakeLists.txt: links Qt6::Widgets, Qt, which bench may not use",
        "CMakeLists.txt: links Morvalen::Window (through ${lib}) (ui), which chat may not use",
    ]
    with tempfile.TemporaryDirectory() as root:
        for rel, text in files.items():
            os.makedirs(os.path.dirname(os.path.join(root, rel)) or root, exist_ok=True)
            with open(os.path.join(root, rel), "w") as f:
                f.write(text)
        found = check(root)
    missing = [e for e in expected if not any(p.startswith(e) for p in found)]
    extra = [p for p in found if not any(p.startswith(e) for e in expected)]
    if missing or extra:
        print("layer check self-test failed", *("missing: " + m for m in missing),
              *("unexpected: " + p for p in extra), sep="\n  ")
        return 1
    print(f"layer check self-test: all {len(expected)} planted violations were caught "
          "(upward, angle-bracket and relative includes, Qt headers and links, links "
          "through variables, and the tests/, bench/ and fuzz/ tables), nothing else")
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
        print("allowed: platform <- text <- net <- chat <- web <- core <- ui <- app, and the "
              "tests/, bench/ and fuzz/ table in scripts/check-layers.py (docs/ARCHITECTURE.md)")
        return 1
    print("every include and link follows the layers")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
