#!/usr/bin/env python3
"""Every source path that docs/ARCHITECTURE.md or a comment in src/ names
(`net/NetSettings.h`, `core/Reclaim.cpp`, `web/LogArchive`) is a file that exists,
and the architecture page describes the limits subsystem's parts.

usage: check-doc-paths.py SOURCE_DIR"""
import os
import re
import sys

LAYERS = "app|ui|core|web|chat|net|text|platform"
PATH = re.compile(r"(?<![\w/.])(?:src/)?((?:%s)/[A-Z][A-Za-z0-9]*)(\.h|\.cpp)?\b" % LAYERS)
# The parts of the limits subsystem the page must describe.
LIMITS = ["NetSettings", "OutputBudget", "Deadline", "Reclaim", "GuessThrottle", "Memory"]


def exists(src, stem, ext):
    if ext:
        return os.path.isfile(os.path.join(src, stem + ext))
    return any(os.path.isfile(os.path.join(src, stem + e)) for e in (".h", ".cpp"))


def check(source):
    src = os.path.join(source, "src")
    problems = []
    texts = [os.path.join(source, "docs", "ARCHITECTURE.md")]
    for root, _, files in os.walk(src):
        texts += [os.path.join(root, f) for f in files if f.endswith((".h", ".cpp"))]
    for path in texts:
        with open(path, encoding="utf-8") as f:
            for number, line in enumerate(f, 1):
                if path.endswith((".h", ".cpp")):
                    at = line.find("//")
                    if at < 0 or line.lstrip().startswith("#include"):
                        continue
                    line = line[at:]
                for m in PATH.finditer(line):
                    if not exists(src, m.group(1), m.group(2)):
                        rel = os.path.relpath(path, source)
                        problems.append(f"{rel}:{number}: names {m.group(1)}{m.group(2) or ''}, "
                                        "which does not exist")
    page = open(texts[0], encoding="utf-8").read()
    for part in LIMITS:
        if not re.search(r"\b%s\b" % part, page):
            problems.append(f"docs/ARCHITECTURE.md does not describe {part}")
    return problems


def main():
    problems = check(sys.argv[1])
    for p in problems:
        print(p)
    print("ok" if not problems else f"{len(problems)} problem(s)")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
