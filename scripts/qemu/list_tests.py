#!/usr/bin/env python3
"""The test programs of a mingw build, as its ctest runs them, for the Wine guest.

    list_tests.py BUILD_DIR SOURCE_DIR FILES_DIR

Prints one line per test program, "PROGRAM.exe|ARG|ARG...": the commands of the plain tests
(add_test) as CTestTestfile.cmake holds them, without the cross-compiling emulator, and every other program under tests/ with no
argument (a GoogleTest program, whose cases ctest finds by running it). Arguments that name a
file or folder of the source tree are copied to FILES_DIR at the same place below it, since the
guest has no source tree; a program path becomes its file name.
"""
import os
import re
import shutil
import sys

build, source, files = (os.path.abspath(a) for a in sys.argv[1:4])
quoted = re.compile(r'"((?:[^"\\]|\\.)*)"')
commands = {}
for folder, _, names in os.walk(build):
    if "CTestTestfile.cmake" not in names or "googletest" in folder:
        continue
    with open(os.path.join(folder, "CTestTestfile.cmake"), encoding="utf-8") as testfile:
        for line in testfile:
            if not line.startswith("add_test("):
                continue
            words = quoted.findall(line)
            # The cross-compiling emulator (Wine on the host), if the build names one, goes.
            while words and not words[0].endswith(".exe") and "/wine" in words[0]:
                words = words[1:]
            if not words or not words[0].endswith(".exe"):
                continue  # a test through a shell script: not one of the build's programs
            args = []
            for word in words[1:]:
                if word.startswith(source + "/") and os.path.exists(word):
                    target = os.path.join(files, os.path.relpath(word, source))
                    if os.path.isdir(word):
                        shutil.copytree(word, target, dirs_exist_ok=True)
                    else:
                        os.makedirs(os.path.dirname(target), exist_ok=True)
                        shutil.copy(word, target)
                args.append(word)
            commands.setdefault(os.path.basename(words[0]), []).append(args)

programs = set()
for folder, _, names in os.walk(os.path.join(build, "tests")):
    if "googletest" not in folder:
        programs.update(name for name in names if name.endswith(".exe"))
for program in sorted(programs):
    for args in commands.get(program, [[]]):
        print("|".join([program] + args))
