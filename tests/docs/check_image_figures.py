#!/usr/bin/env python3
"""check_image_figures.py PAGE IMAGE

The figures that PAGE's section "The shipped image" gives for the shipped image must be the image's: its size
(the first number in bold, "**40,960 bytes**"), `SizeOfImage`, the section table (a row per section, its
names in code spans, then its bytes in memory and its pages in the file; the row "headers" with its pages
only) and the functions imported from each DLL ("KERNEL32 (58 functions)"). Prints each figure that differs
with the image's and exits with 1; every section of the image must have its row.
"""
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "cmake"))
from pe_headers import Image  # noqa: E402

SECTION_HEADING = "## The shipped image"
NUMBER = r"(\d[\d,]*)"


def number(text):
    return int(text.replace(",", ""))


def shipped_image_section(page):
    with open(page, encoding="utf-8") as f:
        lines = f.read().splitlines()
    if SECTION_HEADING not in lines:
        sys.exit(f"{page}: no section \"{SECTION_HEADING[3:]}\"")
    start = lines.index(SECTION_HEADING) + 1
    end = next((i for i in range(start, len(lines)) if lines[i].startswith("## ")), len(lines))
    return lines[start:end]


def stated(lines):
    """What the page says: (what, figure) pairs, the figure as a number."""
    text = " ".join(line for line in lines if not line.startswith("|"))
    figures = []
    size = re.search(r"\*\*" + NUMBER + r" bytes\*\*", text)
    figures.append(("the image's size", number(size.group(1)) if size else None))
    image = re.search(r"`SizeOfImage` " + NUMBER, text)
    figures.append(("SizeOfImage", number(image.group(1)) if image else None))
    for dll, count in re.findall(r"\b([A-Z][A-Z0-9]*32) \(" + NUMBER + r" functions?\)", text):
        figures.append((f"functions imported from {dll}", number(count)))
    for line in lines:
        cells = [cell.strip() for cell in line.strip().strip("|").split("|")]
        if len(cells) < 3:
            continue
        if cells[0] == "headers":
            figures.append(("headers: file pages", number(cells[2]) if cells[2] else None))
        names = re.findall(r"`(\.[a-z]+)`", cells[0])
        if len(names) == 1 and re.fullmatch(NUMBER, cells[1]) and re.fullmatch(NUMBER, cells[2]):
            figures.append((f"{names[0]}: bytes", number(cells[1])))
            figures.append((f"{names[0]}: file pages", number(cells[2])))
    return figures


def actual(image):
    figures = {
        "the image's size": len(image.data),
        "SizeOfImage": image.size_of_image,
        "headers: file pages": image.size_of_headers // image.file_alignment,
    }
    for dll, functions in image.imports().items():
        figures[f"functions imported from {dll.removesuffix('.DLL')}"] = len(functions)
    for section in image.sections:
        figures[f"{section.name}: bytes"] = section.virtual_size
        figures[f"{section.name}: file pages"] = section.raw_size // image.file_alignment
    return figures


def main(page, image_path):
    said = stated(shipped_image_section(page))
    has = actual(Image.read(image_path))
    failures = []
    for what, figure in said:
        if what not in has:
            failures.append(f"{what}: the page says {figure:,}, the image has no such thing")
        elif figure != has[what]:
            failures.append(f"{what}: the page says {figure if figure is None else format(figure, ',')}, the image has {has[what]:,}")
    for what, figure in has.items():
        if what not in dict(said):
            failures.append(f"{what}: {figure:,} in the image, not on the page")
    for failure in failures:
        print(f"{page}: {failure}", file=sys.stderr)
    if failures:
        sys.exit(1)
    print(f"{page}: {len(said)} figures, each the image's ({image_path}: {len(Image.read(image_path).data):,} bytes)")


if __name__ == "__main__":
    main(*sys.argv[1:3])
