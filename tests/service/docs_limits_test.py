#!/usr/bin/python3
"""The bounds as the documents state them, against the server's own table.

Every bound of the README's "Limits" table is told to client authors in
docs/PROTOCOL.md's "Limits" section, with the default that `morvalend
--help` prints (the settings table's own; the README's defaults are held to
it by the settings unit test). A bound added or a default changed without
the protocol's page fails here.

    docs_limits_test.py MORVALEND SOURCE_DIR
"""
import re
import subprocess
import sys
import tempfile


def help_defaults(binary):
    """{(section, key): default} from --help's "Keys and their defaults"."""
    with tempfile.TemporaryDirectory() as folder:
        out = subprocess.run([binary, "--settings", folder + "/setting.ini", "--help"],
                             capture_output=True, text=True, timeout=30).stdout
    keys, section = {}, None
    for line in out.splitlines():
        m = re.fullmatch(r"  \[(\w+)\]", line)
        if m:
            section = m.group(1)
            continue
        m = re.match(r"    (\w+)=(\S*)", line)
        if m and section:
            keys[(section, m.group(1))] = m.group(2)
    assert keys, "no keys in --help:\n" + out
    return keys


def section(text, heading):
    start = text.index(heading + "\n")
    end = text.find("\n#", start + len(heading))
    return text[start:end if end > 0 else len(text)]


def main():
    binary, source = sys.argv[1], sys.argv[2]
    defaults = help_defaults(binary)
    readme = open(source + "/README.md", encoding="utf-8").read()
    protocol = open(source + "/docs/PROTOCOL.md", encoding="utf-8").read()
    failures = []

    readme_limits = {}
    for m in re.finditer(r"^\| `(\w+)` \| `(\w+)` \| (\d+) \|", section(readme, "### Limits"), re.M):
        readme_limits[(m.group(1), m.group(2))] = m.group(3)
    if not readme_limits:
        failures.append("README: no rows in the Limits table")

    try:
        limits = section(protocol, "## 6. Limits")
    except ValueError:
        limits = ""
        failures.append("docs/PROTOCOL.md: no section '## 6. Limits'")
    # "`Section` `Key` (N ...)" or, for a second key of the same section,
    # "and `Key` (N ...)".
    stated = {}
    for row in limits.splitlines():
        m = re.match(r"\| `(\w+)` ", row)
        if not m:
            continue
        for k in re.finditer(r"`(\w+)` \((\d+)", row):
            stated[(m.group(1), k.group(1))] = k.group(2)
    for key in readme_limits:
        if key not in stated:
            failures.append("docs/PROTOCOL.md Limits: %s %s is not stated" % key)
    for key, value in stated.items():
        if defaults.get(key) != value:
            failures.append("docs/PROTOCOL.md Limits: %s %s is %s, --help says %s"
                            % (*key, value, defaults.get(key)))

    for f in failures:
        print("FAIL " + f)
    print("%d keys in the README's Limits, %d in the protocol's; %d failures"
          % (len(readme_limits), len(stated), len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
