#!/usr/bin/python3
"""The window's English translation against the texts in the sources: the
committed translation source holds exactly the texts that lupdate finds in
src/ui now (a text added or changed in the code without its translation
fails), and every one is translated: finished, every plural form filled, the
same %1... markers, the same menu accelerator count, no Japanese left.

    translations_check.py SOURCE_DIR

Exits 0 when all holds, 1 otherwise (each fault on its own line).
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET

# Hiragana, katakana, CJK ideographs and punctuation, full- and half-width forms.
JAPANESE = re.compile("[\u3000-\u30ff\u3400-\u4dbf\u4e00-\u9fff\uff00-\uffef]")


def messages(path):
    out = {}
    for context in ET.parse(path).getroot().iter("context"):
        name = context.findtext("name")
        for m in context.iter("message"):
            key = (name, m.findtext("source"), m.findtext("comment") or "")
            out[key] = m
    return out


def main():
    source_dir = sys.argv[1]
    committed = os.path.join(source_dir, "share/translations/morvalen_en.ts")
    faults = []
    with tempfile.TemporaryDirectory() as tmp:
        fresh = os.path.join(tmp, "morvalen_en.ts")
        shutil.copy(committed, fresh)
        subprocess.run([os.path.join(source_dir, "scripts/update-translations.sh"), fresh],
                       check=True)
        have, now = messages(committed), messages(fresh)
    for key in sorted(set(now) - set(have)):
        faults.append("not in the translation source (run scripts/update-translations.sh): %r" % (key,))
    for key in sorted(set(have) - set(now)):
        faults.append("no longer in the code: %r" % (key,))
    for key, m in sorted(have.items()):
        t = m.find("translation")
        forms = [f.text or "" for f in t.iter("numerusform")] if m.get("numerus") == "yes" else [t.text or ""]
        if t.get("type") in ("unfinished", "vanished", "obsolete") or not all(forms):
            faults.append("untranslated: %r" % (key,))
            continue
        for text in forms:
            if JAPANESE.search(text):
                faults.append("Japanese left in %r: %r" % (key, text))
            if sorted(re.findall(r"%\d", text)) != sorted(re.findall(r"%\d", key[1])):
                faults.append("markers differ in %r: %r" % (key, text))
            if text.count("&") != key[1].count("&") or text.count("\t") != key[1].count("\t"):
                faults.append("accelerator or key name lost in %r: %r" % (key, text))
    for f in faults:
        print(f)
    print("%d texts, %d faults" % (len(have), len(faults)))
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
