#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Checks Yomitan dictionary zips as Yomitan's importer would take them.

Usage: yomitan_check.py SCHEMA_DIR ZIP...

Every bank against Yomitan's own schemas (tests/data/yomitan-schemas), and the rules the
schemas do not state but the importer and renderer need: index.json at the root, every
image a file of the zip whose bytes are of its type, no empty styles.css, internal links
as ?query=...&wildcards=off, data keys without hyphens, nesting well below the depth at
which the importer's validator runs out of stack. Exit status 1 on the first problem."""
import json
import multiprocessing
import os
import re
import sys
import zipfile

import jsonschema

BANKS = {
    re.compile(r"^term_bank_\d+\.json$"): "dictionary-term-bank-v3-schema.json",
    re.compile(r"^tag_bank_\d+\.json$"): "dictionary-tag-bank-v3-schema.json",
    re.compile(r"^term_meta_bank_\d+\.json$"): "dictionary-term-meta-bank-v3-schema.json",
}
MAGIC = {
    "png": [b"\x89PNG\r\n\x1a\n"], "gif": [b"GIF87a", b"GIF89a"], "jpg": [b"\xff\xd8\xff"],
    "jpeg": [b"\xff\xd8\xff"], "bmp": [b"BM"], "webp": [b"RIFF"], "svg": [b""],
}
MAX_DEPTH = 100


def fail(message):
    sys.exit("yomitan_check: " + message)


def walk(node, depth, where, names):
    if depth > MAX_DEPTH:
        fail(f"{where}: nested deeper than {MAX_DEPTH}")
    if isinstance(node, list):
        for item in node:
            walk(item, depth, where, names)
    elif isinstance(node, dict):
        for key in node.get("data", {}):
            if "-" in key:
                fail(f"{where}: data key with a hyphen: {key}")
        tag = node.get("tag")
        if tag == "img":
            path = node["path"]
            ext = path.rsplit(".", 1)[-1].lower()
            if path not in names:
                fail(f"{where}: image not in the zip: {path}")
            if ext not in MAGIC:
                fail(f"{where}: image type not known: {path}")
        if tag == "a" and node["href"].startswith("?"):
            if not re.fullmatch(r"\?query=[A-Za-z0-9\-_.!~*'()%]+&wildcards=off", node["href"]):
                fail(f"{where}: internal link not encoded: {node['href']}")
        if "content" in node:
            walk(node["content"], depth + 1, where, names)


def validate_rows(job):
    """A slice of a bank against the bank's schema (the reference validator is slow on
    structured content, so slices go to several processes)."""
    schema, rows = job
    jsonschema.validate(rows, schema)


def check(schemas, path, pool):
    with zipfile.ZipFile(path) as archive:
        names = set(archive.namelist())
        if "index.json" not in names:
            fail(f"{path}: no index.json at the root")
        index = json.loads(archive.read("index.json"))
        jsonschema.validate(index, schemas["dictionary-index-schema.json"])
        if not index["title"] or not index["revision"]:
            fail(f"{path}: empty title or revision")
        for name in sorted(names):
            for pattern, schema in BANKS.items():
                if pattern.match(name):
                    rows = json.loads(archive.read(name))
                    if not isinstance(rows, list):
                        fail(f"{path}: {name} is not an array")
                    slices = [(schemas[schema], rows[i:i + 20]) for i in range(0, len(rows), 20)]
                    pool.map(validate_rows, slices or [(schemas[schema], [])])
                    if schema.startswith("dictionary-term-bank"):
                        for row in rows:
                            walk(row[5], 0, f"{path}:{name}:{row[0]}", names)
        for name in names:
            ext = name.rsplit(".", 1)[-1].lower()
            if ext in MAGIC and not any(archive.read(name).startswith(m) for m in MAGIC[ext]):
                fail(f"{path}: {name} is not a {ext} image")
        if "styles.css" in names and not archive.read("styles.css").strip():
            fail(f"{path}: empty styles.css")


def main():
    folder = sys.argv[1]
    schemas = {}
    for name in os.listdir(folder):
        if name.endswith(".json"):
            with open(os.path.join(folder, name), encoding="utf-8") as f:
                schemas[name] = json.load(f)
    with multiprocessing.Pool() as pool:
        for path in sys.argv[2:]:
            check(schemas, path, pool)


if __name__ == "__main__":
    main()
