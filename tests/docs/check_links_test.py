#!/usr/bin/env python3
"""The link check on a small tree of pages: the anchors GitHub makes (code spans, punctuation, letters
beyond ASCII, repeated headings), links in code left alone, and each kind of broken link reported on its
line (also one whose text runs over a line break) while sound ones on the same pages pass."""
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_links  # noqa: E402

PAGES = {
    "README.md": """# Front page

## The `--json` fields, à la carte!
## Packing an installer
## Packing an installer
<a name="kept-by-hand"></a>

[ok](#the---json-fields-à-la-carte) [ok](#packing-an-installer-1) [ok](#kept-by-hand)
[ok](docs/page.md) [ok](docs/page.md#whats-here) [ok](docs/) ![ok](chart.svg "a title") [ok](https://x.example/#a)
[missing file](docs/gone.md)
[missing anchor](#packing-an-installer-2) [a link whose text
runs over a line break](docs/gone-three.md)

    [in indented code](nowhere.md)

```
[in a fence](nowhere.md)
```
`[in a code span](nowhere.md)`
[ref]: docs/gone-too.md
""",
    "docs/page.md": """# What's here?

[ok](../README.md#front-page) [upper case](../README.md#Front-Page) [outside](../../elsewhere.md)
[anchor into a picture](../chart.svg#top)
""",
    "chart.svg": "<svg/>",
}

EXPECTED = [
    "README.md:10: docs/gone.md: there is no docs/gone.md",
    "README.md:11: #packing-an-installer-2: README.md has no heading with the anchor #packing-an-installer-2",
    "README.md:12: docs/gone-three.md: there is no docs/gone-three.md",
    "README.md:20: docs/gone-too.md: there is no docs/gone-too.md",
    "docs/page.md:3: ../README.md#Front-Page: README.md has no heading with the anchor #Front-Page",
    "docs/page.md:3: ../../elsewhere.md: points outside the repository",
    "docs/page.md:4: ../chart.svg#top: an anchor into a file that is not a Markdown page",
]


def main():
    with tempfile.TemporaryDirectory() as root:
        for name, text in PAGES.items():
            os.makedirs(os.path.join(root, os.path.dirname(name)), exist_ok=True)
            with open(os.path.join(root, name), "w", encoding="utf-8") as page:
                page.write(text)
        found = []
        for name in ("README.md", "docs/page.md"):
            found += check_links.problems(root, os.path.join(root, name))
        if found != EXPECTED:
            print("expected:\n  " + "\n  ".join(EXPECTED) + "\nfound:\n  " + "\n  ".join(found))
            return 1
        # A whole check over the tree fails when any link is broken.
        if check_links.main(["check_links.py", root, os.path.join(root, "README.md")]) != 1:
            print("the check passed a page with broken links")
            return 1
    print(f"{len(EXPECTED)} broken links found as expected")
    return 0


if __name__ == "__main__":
    sys.exit(main())
