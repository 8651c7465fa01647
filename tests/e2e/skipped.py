#!/usr/bin/python3
"""Says in one plain line how many end-to-end cases the last test run
skipped, and why, from the reasons that each skipped case wrote to DIR
(harness.record_skips); says nothing where none skipped.  CTest runs it
after the tests, and clears DIR before them (CTEST_CUSTOM_POST_TEST and
CTEST_CUSTOM_PRE_TEST, tests/e2e/CMakeLists.txt), so the line ends every
run that skipped anything, without -V.

    python3 skipped.py DIR

Python standard library only.
"""

import collections
import os
import sys


def main(argv):
    if len(argv) != 2:
        print(f"usage: {argv[0]} DIR", file=sys.stderr)
        return 2
    try:
        names = sorted(os.listdir(argv[1]))
    except FileNotFoundError:
        names = []
    why = collections.Counter()
    for name in names:
        with open(os.path.join(argv[1], name), encoding="utf-8", errors="replace") as f:
            why.update(set(line.strip() for line in f if line.strip()))
    if len(why) == 1:
        reasons = next(iter(why))
    else:
        reasons = "; ".join(f"{count} of them: {reason}" for reason, count in why.most_common())
    if names:
        print(f"{len(names)} end-to-end case{'s' if len(names) > 1 else ''} skipped: {reasons}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
