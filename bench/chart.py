"""A small SVG of stacked horizontal bars, written by hand: one bar per row, one coloured part per step."""
from xml.sax.saxutils import escape

PALETTE = ["#4e79a7", "#f28e2b", "#e15759", "#76b7b2", "#59a14f", "#edc948", "#b07aa1", "#ff9da7", "#9c755f",
           "#bab0ac"]
LABEL_WIDTH, BAR_WIDTH, BAR_HEIGHT, GAP, TOP = 250, 520, 22, 12, 40


def nice_step(largest):
    """A tick spacing of 1, 2 or 5 times a power of ten that gives five to ten ticks."""
    step = 1
    while largest / step > 10:
        for factor in (2, 2.5, 2):
            step *= factor
            if largest / step <= 10:
                break
    return step


def write(path, title, rows, unit="ms"):
    """rows: (label, [(part, value)]) with the same part names meaning the same colour in every row."""
    parts = []
    for _, pieces in rows:
        parts += [name for name, _ in pieces if name not in parts]
    colour = {name: PALETTE[index % len(PALETTE)] for index, name in enumerate(parts)}
    largest = max(sum(value for _, value in pieces) for _, pieces in rows)
    step = nice_step(largest)
    scale = BAR_WIDTH / (step * (int(largest / step) + 1))
    legend_top = TOP + len(rows) * (BAR_HEIGHT + GAP) + 30
    legend_rows = (len(parts) + 2) // 3
    height = legend_top + legend_rows * 20 + 10
    width = LABEL_WIDTH + BAR_WIDTH + 70
    out = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="{height}" '
           f'font-family="sans-serif" font-size="12">',
           f'<rect width="{width}" height="{height}" fill="white"/>',
           f'<text x="10" y="22" font-size="14" font-weight="bold">{escape(title)}</text>']
    axis_bottom = TOP + len(rows) * (BAR_HEIGHT + GAP)
    tick = 0
    while tick * scale <= BAR_WIDTH + 0.5:
        x = LABEL_WIDTH + tick * scale
        out.append(f'<line x1="{x:.1f}" y1="{TOP - 4}" x2="{x:.1f}" y2="{axis_bottom}" stroke="#ddd"/>')
        out.append(f'<text x="{x:.1f}" y="{axis_bottom + 14}" text-anchor="middle" fill="#555">'
                   f'{tick:g}{" " + unit if tick == 0 else ""}</text>')
        tick += step
    for index, (label, pieces) in enumerate(rows):
        y = TOP + index * (BAR_HEIGHT + GAP)
        out.append(f'<text x="{LABEL_WIDTH - 8}" y="{y + BAR_HEIGHT * 0.7:.1f}" text-anchor="end">'
                   f'{escape(label)}</text>')
        x = LABEL_WIDTH
        for name, value in pieces:
            out.append(f'<rect x="{x:.1f}" y="{y}" width="{value * scale:.1f}" height="{BAR_HEIGHT}" '
                       f'fill="{colour[name]}"><title>{escape(name)}: {value:.1f} {unit}</title></rect>')
            x += value * scale
        total = sum(value for _, value in pieces)
        out.append(f'<text x="{x + 5:.1f}" y="{y + BAR_HEIGHT * 0.7:.1f}">{total:.0f}</text>')
    for index, name in enumerate(parts):
        x = 10 + (index % 3) * 270
        y = legend_top + (index // 3) * 20
        out.append(f'<rect x="{x}" y="{y - 10}" width="12" height="12" fill="{colour[name]}"/>')
        out.append(f'<text x="{x + 18}" y="{y}">{escape(name)}</text>')
    out.append("</svg>")
    with open(path, "w") as svg:
        svg.write("\n".join(out) + "\n")
