#!/usr/bin/env python3
"""Checks (or, with --fix, adds) [[nodiscard]] on every function that returns
base::Result<...>, base::Status or Loaded<...> (a loaded file's record, which
carries an error). GCC does not warn when a std::expected is dropped, so the
attribute is what turns a forgotten error check into a build error.

  check-nodiscard.py [--fix] FILE...

Declarations in headers and functions that exist only in a .cc file need the
attribute; out-of-line definitions of members (Class::Name) and of functions
declared in the matching header inherit it from the declaration."""
import pathlib
import re
import sys

DECL = re.compile(
    r'^(\s*)(\[\[nodiscard\]\]\s+)?(?:(?:static|inline|virtual|constexpr)\s+)*'
    r'(?:(?:base::)?(?:Result<.*?>|Status)|(?:localfiles::)?Loaded<.*?>)\s+([~A-Za-z_][A-Za-z0-9_]*(?:::[~A-Za-z_][A-Za-z0-9_]*)*)\s*\(')


def header_names(path):
    header = path.with_suffix('.h')
    if path.suffix != '.cc' or not header.exists():
        return set()
    return {m.group(3) for line in header.read_text().split('\n') if (m := DECL.match(line))}


def scan(path, fix):
    lines = path.read_text().split('\n')
    declared = header_names(path)
    missing = []
    for i, line in enumerate(lines):
        m = DECL.match(line)
        if not m or m.group(2) or (i > 0 and lines[i - 1].strip().endswith('[[nodiscard]]')):
            continue
        name = m.group(3)
        if path.suffix == '.cc' and ('::' in name or name in declared):
            continue
        missing.append(i)
        if fix:
            lines[i] = m.group(1) + '[[nodiscard]] ' + line[len(m.group(1)):]
    if fix and missing:
        path.write_text('\n'.join(lines))
    return [f'{path}:{i + 1}: returns Result, Status or Loaded without [[nodiscard]]' for i in missing]


def main(argv):
    fix = argv[:1] == ['--fix']
    files = [pathlib.Path(a) for a in (argv[1:] if fix else argv)]
    problems = [p for f in files for p in scan(f, fix)]
    if not fix:
        print('\n'.join(problems), end='\n' if problems else '')
    return 1 if problems and not fix else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
