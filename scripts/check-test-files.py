#!/usr/bin/env python3
"""Checks that every suite of the behaviour suite lives in one file.

Usage:
    scripts/check-test-files.py [DIR]

DIR (default: tests/library beside this script) holds the behaviour suite's *.cpp files. A suite
is the first name of TEST, TEST_F, TEST_P, TYPED_TEST and TYPED_TEST_P, and the second of the
INSTANTIATE_ and REGISTER_ macros. Each suite whose tests or instantiations stand in more than one
file is printed with its files; the exit status is then 1. A reader who knows a test's name then
finds it in one file.
"""
import pathlib
import re
import sys

# Comments and string literals, removed so that a macro quoted in them is not taken for a test.
NOISE = re.compile(r'//[^\n]*|/\*.*?\*/|"(?:\\.|[^"\\\n])*"', re.S)
FIRST_NAME = re.compile(r'\b(?:TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P)\s*\(\s*(\w+)\s*,')
SECOND_NAME = re.compile(
    r'\b(?:INSTANTIATE_TEST_SUITE_P|INSTANTIATE_TYPED_TEST_SUITE_P|INSTANTIATE_TEST_CASE_P|'
    r'INSTANTIATE_TYPED_TEST_CASE_P)\s*\(\s*\w+\s*,\s*(\w+)\s*,')
REGISTERED = re.compile(r'\b(?:TYPED_TEST_SUITE_P|REGISTER_TYPED_TEST_SUITE_P)\s*\(\s*(\w+)\s*[,)]')


def suites_of(text):
    code = NOISE.sub(' ', text)
    names = set(FIRST_NAME.findall(code))
    names.update(SECOND_NAME.findall(code))
    names.update(REGISTERED.findall(code))
    return names


def main():
    directory = (pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else
                 pathlib.Path(__file__).resolve().parent.parent / 'tests' / 'library')
    files = sorted(directory.glob('*.cpp'))
    if not files:
        print(f'no test files in {directory}')
        return 1
    holders = {}
    for path in files:
        for suite in suites_of(path.read_text(encoding='utf-8')):
            holders.setdefault(suite, []).append(path.name)
    spread = {suite: names for suite, names in holders.items() if len(names) > 1}
    for suite in sorted(spread):
        print(f'{suite}: {", ".join(spread[suite])}')
    if spread:
        print(f'{len(spread)} of {len(holders)} suites stand in more than one file')
        return 1
    print(f'{len(holders)} suites in {len(files)} files, each suite in one file')
    return 0


if __name__ == '__main__':
    sys.exit(main())
