#!/usr/bin/python3
"""Lighthouse (npm, with Debian's Chromium) on the chat page at phone size,
against a morvalend of our own.

    lighthouse_test.py --daemon build/morvalend           accessibility and
        best practices must score at least 95; performance is printed
    lighthouse_test.py --daemon build/morvalend --bench   performance too,
        printed against its goal of 95 and added to $BENCH_SUMMARY

Prints one line per category and "N passed, N failed".
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile

from daemon import HERE, start_daemon

GOAL = 95
LIGHTHOUSE = os.path.join(HERE, "node_modules", ".bin", "lighthouse")
SKIPPED = 77


def audit(url, out):
    flags = "--headless=new --disable-dev-shm-usage"
    if os.geteuid() == 0:
        flags += " --no-sandbox"  # Chromium's sandbox refuses root
    env = dict(os.environ, CHROME_PATH=shutil.which("chromium") or "/usr/bin/chromium")
    # Lighthouse's default is a phone (Moto G class, 412x823) on a slow 4G line.
    subprocess.run([LIGHTHOUSE, url, "--quiet", "--output=json", "--output-path=" + out,
                    "--only-categories=performance,accessibility,best-practices",
                    "--chrome-flags=" + flags, "--max-wait-for-load=20000"],
                   env=env, check=True, timeout=240)
    with open(out, encoding="utf-8") as f:
        report = json.load(f)
    scores = {k: round((c["score"] or 0) * 100) for k, c in report["categories"].items()}
    failing = {}
    for key, c in report["categories"].items():
        for ref in c["auditRefs"]:
            a = report["audits"][ref["id"]]
            if ref["weight"] and a.get("score") is not None and a["score"] < 1:
                failing.setdefault(key, []).append(ref["id"])
    return scores, failing, report


def main():
    if not os.path.exists(LIGHTHOUSE):
        print("SKIPPED: lighthouse not installed (scripts/install-deps.sh installs it "
              "into tests/browser/node_modules)")
        sys.exit(SKIPPED)
    p = argparse.ArgumentParser()
    p.add_argument("--daemon", required=True)
    p.add_argument("--bench", action="store_true")
    args = p.parse_args()
    folder = tempfile.mkdtemp(prefix="morvalen-lighthouse-")
    proc = None
    try:
        proc, web, _ = start_daemon(args.daemon, folder)
        scores, failing, report = audit("http://127.0.0.1:%d/chat.htm" % web,
                                        os.path.join(folder, "report.json"))
    finally:
        if proc:
            proc.terminate()
            proc.wait(timeout=10)
        shutil.rmtree(folder, ignore_errors=True)
    checked = ["accessibility", "best-practices"] + (["performance"] if args.bench else [])
    failed = 0
    for key in ("accessibility", "best-practices", "performance"):
        score = scores.get(key, 0)
        ok = score >= GOAL
        verdict = ("ok  " if ok else "FAIL") if key in checked else "info"
        if key in checked and not ok:
            failed += 1
        note = " (below 100: %s)" % ", ".join(failing[key]) if key in failing else ""
        print("%s Lighthouse %s: %d (goal %d)%s" % (verdict, key, score, GOAL, note))
    if args.bench:
        metrics = report["audits"]
        print("     first contentful paint %s, largest contentful paint %s, total blocking time %s"
              % tuple(metrics[m]["displayValue"] for m in
                      ("first-contentful-paint", "largest-contentful-paint", "total-blocking-time")))
        summary = os.environ.get("BENCH_SUMMARY")
        if summary:
            with open(summary, "a", encoding="utf-8") as f:
                f.write("chat page Lighthouse performance (phone)\t%d\t-\t-\t>= %d\t%s\t\n"
                        % (scores["performance"], GOAL, "met" if scores["performance"] >= GOAL else "MISSED"))
    print("%d passed, %d failed" % (len(checked) - failed, failed))
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
