#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Checks the message catalogs against the sources.

  check_catalogs.py SOURCE_DIR            every message has a translation in each po/*.po
  check_catalogs.py --literals SOURCE_DIR no Chinese text outside a translation call
  check_catalogs.py --pot FILE SOURCE_DIR writes the template (for msgmerge)

A message is a string given to Tr, TrMark or QTr (io/i18n.h, ui/). Each catalog needs, for
every message of the sources, a non-empty msgstr that is not marked fuzzy and has the same
placeholders (%1 ... %9). Prints each message that fails, with where it is used.
"""
import glob
import os
import re
import subprocess
import sys

LAYERS = ["io", "text", "reader", "engine", "formats", "run", "cli", "ui"]
KEYWORDS = ["Tr", "TrMark", "QTr"]
CJK = re.compile("[\u3001-\u303f\u4e00-\u9fff\uff00-\uffef]")
PLACEHOLDER = re.compile(r"%[1-9]")


def sources(root):
    files = []
    for layer in LAYERS:
        for suffix in ("h", "cpp"):
            files += glob.glob(os.path.join(root, layer, "**", "*." + suffix), recursive=True)
    return sorted(os.path.relpath(f, root) for f in files)


def xgettext(root, extra):
    command = ["xgettext", "--language=C++", "--from-code=UTF-8", "--no-wrap", "--sort-by-file",
               "--output=-"] + ["--keyword=" + k for k in KEYWORDS] + extra
    # Bytes that are not UTF-8 (a literal written "\xff") come through escaped.
    return subprocess.run(command + sources(root), cwd=root, check=True,
                          capture_output=True).stdout.decode("utf-8", "backslashreplace")


def unquote(text):
    return re.sub(r'\\(.)', lambda m: {"n": "\n", "t": "\t", '"': '"', "\\": "\\"}.get(m.group(1), "\\" + m.group(1)), text)


def parse(text):
    """The entries of a po text: dicts of msgid, msgstr, locations, flags, obsolete."""
    entries = []
    entry = None
    field = None

    def finish():
        if entry is not None and "msgid" in entry:
            entries.append(entry)

    for line in text.splitlines():
        obsolete = line.startswith("#~")
        if obsolete:
            line = line[2:].lstrip()
        if not line.strip():
            continue
        starts = line.startswith("#") or line.startswith("msgid ") or line.startswith("msgctxt ")
        if entry is None or (starts and any(k.startswith("msgstr") for k in entry)):
            finish()
            entry = {"locations": [], "flags": set(), "obsolete": False}
        if obsolete:
            entry["obsolete"] = True
        if line.startswith("#:"):
            entry["locations"] += line[2:].split()
        elif line.startswith("#,"):
            entry["flags"] |= {f.strip() for f in line[2:].split(",")}
        elif line.startswith("#"):
            continue
        else:
            match = re.match(r'(msgid|msgstr|msgctxt|msgid_plural|msgstr\[\d+\])?\s*"(.*)"\s*$', line)
            if not match:
                raise SystemExit("cannot read po line: " + line)
            if match.group(1):
                field = match.group(1)
                entry[field] = ""
            entry[field] += unquote(match.group(2))
    finish()
    return entries


def check_catalogs(root):
    messages = {e["msgid"]: e for e in parse(xgettext(root, [])) if e["msgid"]}
    catalogs = sorted(glob.glob(os.path.join(root, "po", "*.po")))
    if not catalogs:
        print("no catalogs in po/")
        return 1
    failures = 0
    for po in catalogs:
        name = os.path.relpath(po, root)
        with open(po, encoding="utf-8") as f:
            translated = {e["msgid"]: e for e in parse(f.read()) if not e["obsolete"]}
        for msgid, message in messages.items():
            where = " ".join(message["locations"])
            entry = translated.get(msgid)
            problem = None
            if entry is None:
                problem = "missing"
            elif not entry.get("msgstr"):
                problem = "untranslated"
            elif "fuzzy" in entry["flags"]:
                problem = "fuzzy"
            elif set(PLACEHOLDER.findall(msgid)) != set(PLACEHOLDER.findall(entry["msgstr"])):
                problem = "placeholders differ (" + " ".join(sorted(set(PLACEHOLDER.findall(msgid)))) + ")"
            if problem:
                failures += 1
                print(f"{name}: {problem}: {msgid!r}  [{where}]")
        for msgid in translated:
            if msgid and msgid not in messages:
                print(f"{name}: note: not used by the sources: {msgid!r}")
    if failures:
        print(f"{failures} catalog entries missing or wrong; add them to po/*.po "
              "(check_catalogs.py --pot FILE writes the template for msgmerge)")
        return 1
    print(f"{len(messages)} messages, each translated in {len(catalogs)} catalogs")
    return 0


def check_literals(root):
    marked = set()
    for e in parse(xgettext(root, [])):
        marked |= {(e["msgid"], loc) for loc in e["locations"]}
    failures = 0
    chinese = 0
    for e in parse(xgettext(root, ["--extract-all"])):
        if not CJK.search(e["msgid"]):
            continue
        chinese += 1
        for loc in e["locations"]:
            if (e["msgid"], loc) not in marked:
                failures += 1
                print(f"{loc}: Chinese text outside Tr/TrMark/QTr: {e['msgid']!r}")
    if failures:
        print(f"{failures} texts would not be translated")
        return 1
    if chinese == 0:
        print("no Chinese text found in the sources: is xgettext working?")
        return 1
    print(f"each of the {chinese} Chinese texts of the sources goes through the catalogs")
    return 0


def main(argv):
    if len(argv) == 3 and argv[1] == "--literals":
        return check_literals(argv[2])
    if len(argv) == 4 and argv[1] == "--pot":
        root = argv[3]
        subprocess.run(["xgettext", "--language=C++", "--from-code=UTF-8", "--sort-by-file",
                        "--package-name=lexivert", "--output=" + os.path.abspath(argv[2])] +
                       ["--keyword=" + k for k in KEYWORDS] + sources(root), cwd=root, check=True)
        return 0
    if len(argv) == 2:
        return check_catalogs(argv[1])
    print(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
