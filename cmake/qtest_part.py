#!/usr/bin/python3
"""Runs one part of a QtTest program's test functions.

    qtest_part.py PART PARTS PROGRAM [ARG...]

Asks PROGRAM for its test functions (-functions, on the offscreen platform), takes the PART-th
(1-based) of PARTS runs of them that follow one another in the program's own order, and runs
PROGRAM [ARG...] with those functions' names, so that each part keeps the order the functions
were written in (a function that must come after another still does within its part). Every
function falls in exactly one part. A long test program so becomes several ctest entries that run
beside one another, each with a time of its own (QuorvelModule.cmake's PARTS).

Becomes PROGRAM (its status is the part's); 2 when the functions cannot be listed or the part is empty.
"""

import os
import subprocess
import sys


def functions_of(program):
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
    listing = subprocess.run([program, "-functions"], env=env, stdin=subprocess.DEVNULL,
                             capture_output=True, text=True, timeout=120)
    if listing.returncode != 0:
        sys.stderr.write(listing.stdout + listing.stderr)
        return None
    names = []
    for line in listing.stdout.splitlines():
        line = line.strip()
        if line.endswith("()"):
            names.append(line[:-2])
    return names


def main(argv):
    if len(argv) < 4:
        sys.stderr.write(__doc__)
        return 2
    part, parts, program, args = int(argv[1]), int(argv[2]), argv[3], argv[4:]
    names = functions_of(program)
    if not names:
        sys.stderr.write(f"qtest_part: cannot list the test functions of {program}\n")
        return 2
    begin = (part - 1) * len(names) // parts
    end = part * len(names) // parts
    chosen = names[begin:end]
    if not 1 <= part <= parts or not chosen:
        sys.stderr.write(f"qtest_part: part {part} of {parts} of {len(names)} functions is empty\n")
        return 2
    print(f"qtest_part: part {part} of {parts}: " + " ".join(chosen), flush=True)
    # The program takes this process's place: whoever ends the test ends it.
    os.execv(program, [program, *args, *chosen])


if __name__ == "__main__":
    sys.exit(main(sys.argv))
