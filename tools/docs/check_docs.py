#!/usr/bin/python3
"""Checks the project's documents: README.md and every page under docs/
render as Markdown (Debian's python3-markdown), every relative link and
picture in them names a file of the tree (and a heading of it, for a link
with a #fragment to a page), and docs/reference/config.md has a section for
every top-level key the configuration reader takes.

Usage: check_docs.py ROOT
"""
import html.parser
import os
import re
import sys
import urllib.parse

import markdown


class Refs(html.parser.HTMLParser):
    def __init__(self):
        super().__init__()
        self.refs, self.ids = [], set()

    def handle_starttag(self, tag, attrs):
        for k, v in attrs:
            if k in ("href", "src") and v:
                self.refs.append(v)
            if k == "id" and v:
                self.ids.add(v)


def render(path):
    with open(path, encoding="utf-8") as f:
        text = f.read()
    page = markdown.markdown(text, extensions=["tables", "fenced_code", "toc"])
    refs = Refs()
    refs.feed(page)
    return text, refs


def pages(root):
    out = [os.path.join(root, "README.md")]
    for d, _, files in os.walk(os.path.join(root, "docs")):
        out += [os.path.join(d, f) for f in sorted(files) if f.endswith(".md")]
    return sorted(out)


def main():
    root = os.path.abspath(sys.argv[1])
    problems = []
    rendered = {p: render(p) for p in pages(root)}
    for path, (text, refs) in rendered.items():
        rel = os.path.relpath(path, root)
        for ref in refs.refs:
            u = urllib.parse.urlsplit(ref)
            if u.scheme or ref.startswith("//"):
                continue
            target = os.path.normpath(os.path.join(os.path.dirname(path), urllib.parse.unquote(u.path))) if u.path else path
            if not target.startswith(root + os.sep):
                problems.append(f"{rel}: {ref} leaves the tree")
                continue
            if not os.path.exists(target):
                problems.append(f"{rel}: {ref}: no such file")
                continue
            if u.fragment and target.endswith(".md"):
                ids = (rendered.get(target) or render(target))[1].ids
                if u.fragment not in ids:
                    problems.append(f"{rel}: {ref}: no such heading")
    # Every key the reader takes has its section.
    with open(os.path.join(root, "internal/kernel/config.cpp"), encoding="utf-8") as f:
        keys = set(re.findall(r'key == "([a-z_]+)"', f.read()))
    config = rendered.get(os.path.join(root, "docs/reference/config.md"))
    if config is None:
        problems.append("docs/reference/config.md: missing")
    else:
        for k in sorted(keys - config[1].ids):
            problems.append(f"docs/reference/config.md: no section for the key {k}")
    if problems:
        print(f"{len(problems)} problem(s):", file=sys.stderr)
        for p in problems:
            print("  " + p, file=sys.stderr)
        return 1
    print(f"{len(rendered)} pages render; their relative links resolve")
    return 0


if __name__ == "__main__":
    sys.exit(main())
