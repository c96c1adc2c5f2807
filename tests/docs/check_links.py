#!/usr/bin/env python3
"""check_links.py ROOT [FILE...]

Every relative link and every #anchor in the project's Markdown pages must resolve: the file or folder a
link names must exist, and an anchor must be one that GitHub makes of a heading in the page it points at.
Without FILE arguments the pages are README.md, CONTRIBUTING.md and docs/*.md under ROOT. Prints each broken
link as PAGE:LINE: LINK: WHY and exits with 1 when there is one.

GitHub's anchors: the heading's text as rendered (markup dropped, the text of code spans and links kept),
lower case, every character that is not a letter, digit, mark, '-' or '_' dropped, each space a hyphen; a
heading whose anchor came before gets -1, the next -2, and so on.
"""
import os
import re
import sys
import unicodedata
import urllib.parse

FENCE = re.compile(r"^ {0,3}(`{3,}|~{3,})")
HEADING = re.compile(r"^ {0,3}(#{1,6})[ \t]+(.*?)(?:[ \t]+#+)?[ \t]*$")
CODE_SPAN = re.compile(r"(`+)(.+?)\1")
# [text](target) and ![alt](target); the target may sit in <...> and carry a "title".
INLINE_LINK = re.compile(r"!?\[((?:[^\[\]]|\[[^\[\]]*\])*)\]\(\s*(<[^>]*>|[^\s()]*(?:\([^\s()]*\)[^\s()]*)*)(?:\s+[\"'(][^)]*)?\s*\)")
REFERENCE_DEFINITION = re.compile(r"^ {0,3}\[[^\]]+\]:\s*(<[^>]*>|\S+)")
HTML_ANCHOR = re.compile(r"<a\s[^>]*?(?:name|id)\s*=\s*[\"']([^\"']+)[\"']", re.IGNORECASE)
EXTERNAL = re.compile(r"^[a-zA-Z][a-zA-Z0-9+.-]*:")  # http:, https:, mailto:, ...


def heading_text(raw):
    """The text GitHub renders for a heading's source: code spans and links as their text, no markup."""
    text = CODE_SPAN.sub(lambda m: m.group(2).strip(), raw)
    text = INLINE_LINK.sub(lambda m: m.group(1), text)
    text = re.sub(r"<[^>]+>", "", text)
    return text


def slug(text):
    kept = []
    for char in text.lower():
        if char == " ":
            kept.append("-")
        elif char in "-_" or unicodedata.category(char)[0] in "LNM":
            kept.append(char)
    return "".join(kept)


def prose_lines(path):
    """(line number, text) of every line outside code blocks, with code spans blanked out."""
    with open(path, encoding="utf-8") as page:
        lines = page.read().split("\n")
    fence = None
    after_blank = True
    in_indented_code = False
    for number, line in enumerate(lines, 1):
        opener = FENCE.match(line)
        if fence is not None:
            if opener and opener.group(1)[0] == fence[0] and len(opener.group(1)) >= len(fence):
                fence = None
            continue
        if opener:
            fence = opener.group(1)
            continue
        blank = line.strip() == ""
        # A block indented by four spaces or more after a blank line is code (list items here indent less).
        indented = len(line) - len(line.lstrip(" ")) >= 4
        in_indented_code = not blank and indented and (after_blank or in_indented_code)
        after_blank = blank
        if in_indented_code:
            continue
        yield number, CODE_SPAN.sub(lambda m: " " * len(m.group(0)), line)


def anchors_of(path, cache={}):
    if path not in cache:
        anchors = set()
        seen = {}
        for _, line in prose_lines(path):
            for name in HTML_ANCHOR.findall(line):
                anchors.add(name)
        # Headings are read from the source with their code spans, which prose_lines blanks out.
        with open(path, encoding="utf-8") as page:
            source = page.read().split("\n")
        for number, _ in prose_lines(path):
            match = HEADING.match(source[number - 1])
            if not match:
                continue
            base = slug(heading_text(match.group(2)))
            count = seen.get(base, 0)
            seen[base] = count + 1
            anchors.add(base if count == 0 else f"{base}-{count}")
        cache[path] = anchors
    return cache[path]


def targets(path):
    """(line number, target) of every link; a link's text may run over a line break."""
    block = []  # consecutive prose lines, read together
    for number, line in list(prose_lines(path)) + [(0, "")]:
        if block and (line.strip() == "" or number != block[-1][0] + 1):
            text = "\n".join(text for _, text in block)
            for match in INLINE_LINK.finditer(text):
                yield block[0][0] + text.count("\n", 0, match.start(2)), match.group(2)
            block = []
        if line.strip():
            block.append((number, line))
        definition = REFERENCE_DEFINITION.match(line)
        if definition:
            yield number, definition.group(1)


def problems(root, path):
    for number, target in targets(path):
        link = target[1:-1] if target.startswith("<") else target
        if not link or EXTERNAL.match(link):
            continue
        file_part, _, anchor = link.partition("#")
        file_part = urllib.parse.unquote(file_part)
        anchor = urllib.parse.unquote(anchor)
        where = os.path.normpath(os.path.join(os.path.dirname(path), file_part)) if file_part else path
        shown = f"{os.path.relpath(path, root)}:{number}: {link}"
        if os.path.relpath(where, root).startswith(".."):
            yield f"{shown}: points outside the repository"
        elif not os.path.exists(where):
            yield f"{shown}: there is no {os.path.relpath(where, root)}"
        elif anchor and not where.endswith(".md"):
            yield f"{shown}: an anchor into a file that is not a Markdown page"
        elif anchor and anchor not in anchors_of(where):
            yield f"{shown}: {os.path.relpath(where, root)} has no heading with the anchor #{anchor}"


def main(argv):
    if len(argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    root = os.path.abspath(argv[1])
    if len(argv) > 2:
        pages = [os.path.abspath(page) for page in argv[2:]]
    else:
        docs = os.path.join(root, "docs")
        pages = [os.path.join(root, name) for name in ("README.md", "CONTRIBUTING.md")]
        pages += sorted(os.path.join(docs, name) for name in os.listdir(docs) if name.endswith(".md"))
    found = 0
    checked = 0
    links = 0
    for page in pages:
        if not os.path.isfile(page):
            print(f"{os.path.relpath(page, root)}: the page is missing")
            found += 1
            continue
        checked += 1
        links += sum(1 for _ in targets(page))
        for problem in problems(root, page):
            print(problem)
            found += 1
    print(f"{checked} pages, {links} links checked: {found} broken")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
