#!/usr/bin/env python3
"""Checks that the messages the player's guide quotes are the program's own.

Every code span in the guide's sections about installing, coupling, what
runs, the status report and the messages (docs/anleitung.md) that reads as a
message (not a command, option, setting or path) is compared with the texts
of the program (string literals below cmd/ and internal/, tests left out) and of the installer (installer/ambervale-watcher.nsi). In a
quoted message "…" and <...> stand for any text; white space is compared
loosely (the report aligns its columns). A message found in neither fails
the check with its line in the guide.

The names the guide gives in „…“ where it walks through the setup and the
uninstaller (a button, a box, a page, a Start menu entry) are compared
literally with the same texts: each must be part of one of them, a heading
of the guide or one of the few captions of Windows itself that the guide
names (WINDOWS_CAPTIONS); "Durchsuchen …" does not match "Durchsuchen ...".

The other way round, every message of the installer (the text of a message
box, of a silent failure, or one its Check functions return) must be one
the guide quotes.

    scripts/check-guide-messages.py [GUIDE]
"""

import glob
import os
import re
import sys

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
SECTIONS = ("Installieren", "Koppeln", "Was wann läuft", "Das Symbol im Infobereich", "Den Status lesen",
            "Meldungen des Programms")
# Spans that are commands, options, settings, paths or log fields, not
# messages; a message has a blank or ends like a sentence or a prompt.
NOT_A_MESSAGE = re.compile(r"""^(ambervale-watcher|couple|run|status|version|help|[\w.-]+\.exe)(\s|$)
                               |^(--|/|%|&|"|<|…\\|[A-Z]:\\)|\s=\s""", re.X)
LOOKS_LIKE_A_MESSAGE = re.compile(r"(\s|[.:!)]$)")
# Where the guide walks through the installer's pages and the uninstaller
# (sections, and subsections by their "### " title).
UI_SECTIONS = ("Installieren", "Deinstallieren", "Im Setup")
# Captions of Windows that the guide names beside the installer's own.
WINDOWS_CAPTIONS = {"Als Pfad kopieren", "Der Computer wurde durch Windows geschützt", "Details",
                    "Digitale Signaturen", "Nein", "Trotzdem ausführen", "Weitere Informationen", "Wiederholen"}


def unescape(escape):
    code = escape.group(1)
    if len(code) == 5 and code[0] == "u":
        return chr(int(code[1:], 16))
    return {"n": "\n", "t": "\t"}.get(code, code)


def c_string_literals(text):
    """The string literals of a C++ file, adjacent ones joined, escapes resolved."""
    text = re.sub(r"//[^\n]*", "", text)
    text = re.sub(r"'(\\.|[^'\\\n])'", "''", text)  # '"' is no string
    out = []
    token = re.compile(r'"((?:[^"\\\n]|\\.)*)"')
    pos = 0
    current = None
    while True:
        m = token.search(text, pos)
        if not m:
            break
        between = text[pos:m.start()]
        value = re.sub(r"\\(u[0-9a-fA-F]{4}|.)", unescape, m.group(1))
        if current is not None and between.strip() == "":
            current += value
        else:
            if current is not None:
                out.append(current)
            current = value
        pos = m.end()
    if current is not None:
        out.append(current)
    return out


def c_statements(text):
    """Each statement's string literals joined, a gap where an expression goes
    (err << "Fehler (" << path << "): " ...)."""
    text = re.sub(r"//[^\n]*", "", text)
    return ["\x00".join(c_string_literals(part)) for part in re.split(r";\s*\n", text)]


def nsis_strings(text):
    """The texts of the installer script, with its defines filled in."""
    defines = dict(re.findall(r'^\s*!define\s+(\w+)\s+"([^"\n]*)"', text, re.M))
    out = []
    for m in re.finditer(r'"((?:[^"\n]|\$\\")*)"|\'([^\'\n]*)\'|`([^`\n]*)`', text):
        value = next(g for g in m.groups() if g is not None)
        for _ in range(3):
            value = re.sub(r"\$\{(\w+)\}", lambda d: defines.get(d.group(1), d.group(0)), value)
        value = value.replace("$\\r", "").replace("$\\n", "\n").replace('$\\"', '"')
        out.append(value)
        # The setup log's lines carry these prefixes.
        out += ["FEHLER: " + value, "HINWEIS: " + value]
    return out


def nsis_messages(text):
    """(line number, text) of the installer's messages: the literal text of a
    MessageBox or a SilentFail, or one a Check function (or .onInit) puts into
    $0, its defines filled in."""
    defines = dict(re.findall(r'^\s*!define\s+(\w+)\s+"([^"\n]*)"', text, re.M))
    found = []
    function = None
    for number, line in enumerate(text.split("\n"), 1):
        m = re.match(r"\s*Function\s+(\S+)", line)
        if m:
            function = m.group(1)
        m = (re.match(r'\s*MessageBox\s+\S+\s+"([^"]*)"', line) or
             re.match(r'\s*!insertmacro SilentFail \d+ "([^"]*)"', line) or
             (function is not None and (function.startswith("Check") or function == ".onInit") and
              re.match(r'\s*StrCpy \$0 "([^"$][^"]*)"', line)))
        if not m or m.group(1) in ("$0", ""):
            continue
        value = m.group(1)
        for _ in range(3):
            value = re.sub(r"\$\{(\w+)\}", lambda d: defines.get(d.group(1), d.group(0)), value)
        value = value.replace("$\\r", "").replace("$\\n", "\n")
        found.append((number, re.sub(r"\s+", " ", value).strip()))
    return found


def corpus():
    texts = []
    sources = glob.glob(os.path.join(ROOT, "cmd", "**", "*.cc"), recursive=True)
    sources += glob.glob(os.path.join(ROOT, "internal", "**", "*.cc"), recursive=True)
    for path in sorted(sources):
        if path.endswith("_test.cc"):
            continue
        with open(path, encoding="utf-8") as f:
            text = f.read()
        texts += c_string_literals(text) + c_statements(text)
    with open(os.path.join(ROOT, "installer", "ambervale-watcher.nsi"), encoding="utf-8") as f:
        texts += nsis_strings(f.read())
    return [re.sub(r"\s+", " ", t) for t in texts]


def quoted_messages(guide, every=False):
    """(line number, text) of every message the guide quotes; with `every`,
    of every code span (a message may start like a program's name)."""
    section = None
    found = []
    with open(guide, encoding="utf-8") as f:
        lines = f.read().split("\n")
    in_block = False
    for number, line in enumerate(lines, 1):
        if line.startswith("```"):
            in_block = not in_block
            continue
        if in_block or line.startswith("    "):
            continue
        if line.startswith("## "):
            section = line[3:].strip()
            continue
        if section not in SECTIONS:
            continue
        for m in re.finditer(r"(`+)\s?(.+?)\s?\1", line):
            text = m.group(2)
            if not every and (NOT_A_MESSAGE.search(text) or not LOOKS_LIKE_A_MESSAGE.search(text) or
                              not re.search(r"[A-Za-zäöü]{3}", text)):
                continue
            found.append((number, text))
    return found


def quoted_names(guide):
    """(line number, text) of every „…“ in the guide's walk through the setup
    and the uninstaller, outside code; a quote may run over a line break."""
    section = subsection = None
    found = []
    with open(guide, encoding="utf-8") as f:
        lines = f.read().split("\n")
    in_block = False
    text = []  # (line number, line) of the current part
    parts = []
    for number, line in enumerate(lines, 1):
        if line.startswith("```"):
            in_block = not in_block
            continue
        if line.startswith("## "):
            section, subsection = line[3:].strip(), None
        elif line.startswith("### "):
            subsection = line[4:].strip()
        inside = section in UI_SECTIONS or subsection in UI_SECTIONS
        if in_block or line.startswith("    ") or line.startswith("#") or not inside or not line.strip():
            if text:
                parts.append(text)
            text = []
            continue
        text.append((number, re.sub(r"(`+).+?\1", "", line)))
    if text:
        parts.append(text)
    for part in parts:
        joined = ""
        starts = []
        for number, line in part:
            starts.append((len(joined), number))
            joined += line.strip() + " "
        for m in re.finditer(r"„([^“]*)“", joined):
            number = max(n for at, n in starts if at <= m.start())
            found.append((number, re.sub(r"\s+", " ", m.group(1)).strip()))
    return found


def headings(guide):
    with open(guide, encoding="utf-8") as f:
        titles = [m.group(1) for m in re.finditer(r"^#+ (.+)$", f.read(), re.M)]
    # "Beim Koppeln (`couple`)" is named „Beim Koppeln“.
    return {re.sub(r"\s*\(`[^`]*`\)", "", t).strip() for t in titles}


def pattern(message):
    # "…" (quoted or not), "<Name>" and a lone "N" (a number) stand for any
    # text.
    parts = re.split(r"…|<[^>]*>|\bN\b", message.replace('"…"', "…"))
    body = ".*?".join(re.sub(r"\\ ", r"\\s*", re.escape(re.sub(r"\s+", " ", p))) for p in parts)
    return re.compile(body, re.S)


def main():
    guide = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "docs", "anleitung.md")
    texts = corpus()
    messages = quoted_messages(guide)
    missing = [(n, m) for n, m in messages if not any(pattern(m).search(t) for t in texts)]
    for number, message in missing:
        print(f"{os.path.relpath(guide, ROOT)}:{number}: not a text of the program or the installer: {message}")
    names = quoted_names(guide)
    known = headings(guide) | WINDOWS_CAPTIONS
    unknown = [(n, m) for n, m in names if m not in known and not any(m in t for t in texts)]
    for number, name in unknown:
        print(f"{os.path.relpath(guide, ROOT)}:{number}: not a caption of the installer, the program or Windows: „{name}“")
    with open(os.path.join(ROOT, "installer", "ambervale-watcher.nsi"), encoding="utf-8") as f:
        setup_messages = nsis_messages(f.read())
    patterns = [pattern(m) for _, m in quoted_messages(guide, every=True)]
    unlisted = [(n, t) for n, t in setup_messages
                if not any(p.fullmatch(v) for p in patterns for v in (t, "FEHLER: " + t, "HINWEIS: " + t))]
    for number, text in unlisted:
        print(f"installer/ambervale-watcher.nsi:{number}: a message the guide does not quote: {text}")
    if missing or unknown or unlisted:
        return 1
    print(f"check-guide-messages: {len(messages)} quoted messages and {len(names)} names of the setup's pages "
          f"match the program's and the installer's texts; the guide quotes the installer's {len(setup_messages)} messages")
    return 0


if __name__ == "__main__":
    sys.exit(main())
