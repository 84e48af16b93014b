"""Run ctest and show what matters: failures with their output, skips with their reason, the summary.

ctest prints two lines for every test, and with hundreds of tests those hide the few that say
something. This keeps ctest's own lines for failed and skipped tests, its summary and the
output of failures (--output-on-failure), and lists the skipped tests with the reason each gave
(GTEST_SKIP() << reason), read from ctest's JUnit report.

Usage: run_ctest.py BUILD_DIR [ctest arguments...]   (exit status: ctest's)
"""
import os
import re
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET

# "    Start  12: Suite.Name" and " 12/350 Test  #12: Suite.Name .....   Passed    0.01 sec"
# (or "***Skipped": the summary lists those, and their reasons follow it).
ROUTINE = re.compile(r"^\s+Start\s+\d+: |^\s*\d+/\d+ Test\s+#\d+: .*[ .](Passed|\*\*\*Skipped)\s+[\d.]+ sec$")
# The summary's list of skipped tests ("\t270 - Suite.Name (Skipped)"), written again with reasons.
SKIPPED = re.compile(r"^\t\d+ - .* \(Skipped\)$")
# GoogleTest's skip report: "file.cpp:96: Skipped", the reason, then "[  SKIPPED ] Suite.Name".
REASON = re.compile(r": Skipped\n(.*?)\n*\[  SKIPPED \]", re.S)


def skip_reasons(junit):
    """(test, reason) for each skipped test in a ctest JUnit report."""
    out = []
    for case in ET.parse(junit).getroot().iter("testcase"):
        if case.find("skipped") is None and case.get("status") not in ("notrun", "skipped"):
            continue
        text = case.findtext("system-out") or ""
        m = REASON.search(text)
        out.append((case.get("name"), m.group(1).strip() if m else "no reason given"))
    return out


def main():
    build, args = sys.argv[1], sys.argv[2:]
    with tempfile.TemporaryDirectory() as tmp:
        junit = os.path.join(tmp, "ctest.xml")
        ctest = subprocess.Popen(["ctest", "--output-on-failure", "--output-junit", junit, *args], cwd=build,
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, errors="replace")
        for line in ctest.stdout:
            if not ROUTINE.match(line) and not SKIPPED.match(line) and line != "The following tests did not run:\n":
                print(line, end="", flush=True)
        status = ctest.wait()
        skips = skip_reasons(junit) if os.path.exists(junit) else []
        if skips:
            print("The following tests were skipped:")
            for name, reason in skips:
                print(f"\t{name}: {reason}")
    return status


if __name__ == "__main__":
    sys.exit(main())
