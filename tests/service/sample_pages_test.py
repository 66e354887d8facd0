#!/usr/bin/env python3
"""The build's copy of the sample pages into the build folder, as `make run`
and `make build` run it: the rule of the top CMakeLists.txt (its share_pages
target) built in a small project of its own. A page edited in the build
folder stays, one not edited follows its sample, a missing one is copied.

usage: sample_pages_test.py SOURCE_DIR"""
import os
import re
import shutil
import subprocess
import sys
import tempfile


def main():
    source = sys.argv[1]
    top = open(os.path.join(source, "CMakeLists.txt"), encoding="utf-8").read()
    m = re.search(r"^add_custom_target\(share_pages ALL\n(?:.*\n)*?.*\)\n", top, re.M)
    assert m, "no share_pages target in CMakeLists.txt"
    with tempfile.TemporaryDirectory() as tmp:
        src = os.path.join(tmp, "src")
        os.makedirs(os.path.join(src, "cmake"))
        shutil.copytree(os.path.join(source, "share/public_html"), os.path.join(src, "share/public_html"))
        shutil.copytree(os.path.join(source, "share/system_html"), os.path.join(src, "share/system_html"))
        for f in os.listdir(os.path.join(source, "cmake")):
            shutil.copy(os.path.join(source, "cmake", f), os.path.join(src, "cmake"))
        with open(os.path.join(src, "CMakeLists.txt"), "w", encoding="utf-8") as out:
            out.write("cmake_minimum_required(VERSION 3.20)\nproject(pages NONE)\n" + m.group(0))
        build = os.path.join(tmp, "build")

        def run(*args):
            subprocess.run(args, check=True, stdout=subprocess.DEVNULL)

        run("cmake", "-S", src, "-B", build, "-G", "Ninja")
        run("cmake", "--build", build)
        page = lambda *p: os.path.join(build, *p)
        sample = lambda *p: os.path.join(src, "share", *p)
        read = lambda p: open(p, "rb").read()
        assert read(page("public_html/index.htm")) == read(sample("public_html/index.htm"))
        assert read(page("system_html/404.htm")) == read(sample("system_html/404.htm"))

        # The operator edits the index page; a sample changes; a page goes.
        with open(page("public_html/index.htm"), "wb") as f:
            f.write(b"<p>my own page</p>\n")
        with open(sample("public_html/index.htm"), "ab") as f:
            f.write(b"<!-- a newer sample -->\n")
        with open(sample("public_html/chat.css"), "ab") as f:
            f.write(b"/* a newer sample */\n")
        os.remove(page("system_html/404.htm"))
        with open(page("public_html/mine.htm"), "wb") as f:
            f.write(b"mine\n")
        run("cmake", "--build", build)
        run("cmake", "--build", build)  # and once more: nothing moves

        failures = []
        if read(page("public_html/index.htm")) != b"<p>my own page</p>\n":
            failures.append("the edited index.htm was replaced")
        if read(page("public_html/chat.css")) != read(sample("public_html/chat.css")):
            failures.append("chat.css, not edited, did not follow its sample")
        if not os.path.exists(page("system_html/404.htm")):
            failures.append("the missing 404.htm was not copied")
        if read(page("public_html/mine.htm")) != b"mine\n":
            failures.append("a page of the operator's own changed")
        for f in failures:
            print("FAIL:", f)
        if failures:
            return 1
        print("ok: edited pages kept, others follow their samples, missing ones copied")
        return 0


if __name__ == "__main__":
    sys.exit(main())
