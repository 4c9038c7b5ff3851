#!/usr/bin/python3
"""Draws the GUI's own PNG icons (standard library only): python3 draw_icons.py <icons dir>."""
import math
import struct
import sys
import zlib

SIZE = 128
SAMPLES = 4


def inside_polygon(x, y, points):
    hit = False
    j = len(points) - 1
    for i, (xi, yi) in enumerate(points):
        xj, yj = points[j]
        if (yi > y) != (yj > y) and x < (xj - xi) * (y - yi) / (yj - yi) + xi:
            hit = not hit
        j = i
    return hit


def render(shapes):
    """shapes: (test(x, y) -> bool, (r, g, b), (r, g, b, a) or None for a transparent cut) in painting order, in unit coordinates.

    Icons the platform style tints to one colour keep only their alpha, so every part that must
    stay apart from another is drawn in its own alpha, or cut out, never in another colour alone.
    """
    rows = []
    for py in range(SIZE):
        row = bytearray([0])
        for px in range(SIZE):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    x = (px + (sx + 0.5) / SAMPLES) / SIZE
                    y = (py + (sy + 0.5) / SAMPLES) / SIZE
                    colour = None
                    for test, rgb in shapes:
                        if test(x, y):
                            colour = rgb
                    if colour is not None:
                        weight = colour[3] / 255 if len(colour) == 4 else 1.0
                        acc[0] += colour[0] * weight
                        acc[1] += colour[1] * weight
                        acc[2] += colour[2] * weight
                        acc[3] += weight
            n = SAMPLES * SAMPLES
            if acc[3]:
                row += bytes([round(acc[0] / acc[3]), round(acc[1] / acc[3]), round(acc[2] / acc[3]), round(255 * acc[3] / n)])
            else:
                row += bytes(4)
        rows.append(bytes(row))
    return rows


def write_png(path, rows):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    header = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(b"".join(rows), 9)) + chunk(b"IEND", b""))


def circle(cx, cy, r):
    return lambda x, y: (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def polygon(points):
    return lambda x, y: inside_polygon(x, y, points)


def draw_console_icons(out):
    """The node window's console: the row marks, the font buttons and the prompt, in one dark grey."""
    ink = (0x30, 0x30, 0x30)

    def arrow(x0, x1, y=0.5):
        # A horizontal arrow from x0 to its head at x1.
        d = 1 if x1 > x0 else -1
        neck = x1 - d * 0.22
        return polygon([(x0, y - 0.07), (neck, y - 0.07), (neck, y - 0.2), (x1, y), (neck, y + 0.2), (neck, y + 0.07), (x0, y + 0.07)])

    def bar(x):
        return polygon([(x - 0.06, 0.14), (x + 0.06, 0.14), (x + 0.06, 0.86), (x - 0.06, 0.86)])

    # Into a wall, out of a wall, and both ways.
    write_png(f"{out}/tx_input.png", render([(arrow(0.08, 0.72), ink), (bar(0.84), ink)]))
    write_png(f"{out}/tx_output.png", render([(bar(0.16), ink), (arrow(0.28, 0.92), ink)]))
    write_png(f"{out}/tx_inout.png", render([(arrow(0.1, 0.9, 0.32), ink), (arrow(0.9, 0.1, 0.68), ink)]))

    # A capital A with a plus or a minus beside it.
    letter = [(0.3, 0.14), (0.44, 0.14), (0.72, 0.9), (0.58, 0.9), (0.5, 0.66), (0.24, 0.66), (0.16, 0.9), (0.02, 0.9)]
    hole = [(0.37, 0.3), (0.45, 0.54), (0.29, 0.54)]
    plus = [(0.8, 0.14), (0.88, 0.14), (0.88, 0.26), (1.0, 0.26), (1.0, 0.34), (0.88, 0.34), (0.88, 0.46),
            (0.8, 0.46), (0.8, 0.34), (0.68, 0.34), (0.68, 0.26), (0.8, 0.26)]
    minus = [(0.68, 0.26), (1.0, 0.26), (1.0, 0.34), (0.68, 0.34)]
    write_png(f"{out}/fontbigger.png", render([(polygon(letter), ink), (polygon(hole), None), (polygon(plus), ink)]))
    write_png(f"{out}/fontsmaller.png", render([(polygon(letter), ink), (polygon(hole), None), (polygon(minus), ink)]))

    # The prompt's chevron.
    chevron = [(0.2, 0.14), (0.36, 0.14), (0.8, 0.5), (0.36, 0.86), (0.2, 0.86), (0.64, 0.5)]
    write_png(f"{out}/prompticon.png", render([(polygon(chevron), ink)]))


def draw_status_icons(out):
    """The main window's status bar: sync state and spinner, connections, network off, proxy, wallet lock and key kind."""
    ink = (0x30, 0x30, 0x30)
    green = (0x2E, 0x8B, 0x3A)

    def sheet(x0, y0, x1, y1):
        return polygon([(x0, y0), (x1, y0), (x1, y1), (x0, y1)])

    def band(x0, y0, x1, y1, width):
        # A straight stroke from (x0, y0) to (x1, y1).
        dx, dy = x1 - x0, y1 - y0
        length = math.hypot(dx, dy)
        nx, ny = -dy / length * width / 2, dx / length * width / 2
        return polygon([(x0 + nx, y0 + ny), (x1 + nx, y1 + ny), (x1 - nx, y1 - ny), (x0 - nx, y0 - ny)])

    # The tick is cut out of the disc, so it survives tinting.
    tick = [(0.22, 0.52), (0.32, 0.42), (0.44, 0.56), (0.70, 0.26), (0.80, 0.36), (0.44, 0.76)]
    write_png(f"{out}/synced.png", render([(circle(0.5, 0.5, 0.44), green), (polygon(tick), None)]))

    # A ring with a dark arc a tenth of a turn further on each frame.
    def arc(start):
        def test(x, y):
            dx, dy = x - 0.5, y - 0.5
            if not 0.28 * 0.28 <= dx * dx + dy * dy <= 0.42 * 0.42:
                return False
            return (math.atan2(dx, -dy) / (2 * math.pi) - start) % 1.0 < 0.3
        return test
    ring = lambda x, y: 0.30 * 0.30 <= (x - 0.5) ** 2 + (y - 0.5) ** 2 <= 0.40 * 0.40
    for frame in range(36):
        write_png(f"{out}/spinner-{frame:03d}.png", render([(ring, ink + (0x50,)), (arc(frame / 36), ink)]))

    # Four bars rising to the right; the connection level fills as many.
    bars = [sheet(0.10 + 0.22 * i, 0.74 - 0.18 * i, 0.26 + 0.22 * i, 0.88) for i in range(4)]
    # The parts that are off: the ink in low alpha, not a lighter grey that tinting would make solid.
    faint = ink + (0x50,)
    for level in range(5):
        write_png(f"{out}/connect_{level}.png", render([(bar, ink if i < level else faint) for i, bar in enumerate(bars)]))
    write_png(f"{out}/network_disabled.png", render([(bar, faint) for bar in bars] + [(band(0.12, 0.12, 0.88, 0.88, 0.12), (0xC0, 0x20, 0x20))]))

    # Two stations and the relay between them.
    write_png(f"{out}/proxy.png", render([(band(0.2, 0.5, 0.8, 0.5, 0.08), ink), (circle(0.18, 0.5, 0.13), ink), (circle(0.82, 0.5, 0.13), ink),
                                          (circle(0.5, 0.5, 0.17), ink), (circle(0.5, 0.5, 0.09), None)]))

    # The padlock with its shackle swung up and open on the right.
    shackle = [(0.26, 0.46), (0.26, 0.18), (0.36, 0.04), (0.64, 0.04), (0.74, 0.18), (0.74, 0.26), (0.64, 0.26),
               (0.64, 0.20), (0.58, 0.14), (0.42, 0.14), (0.36, 0.20), (0.36, 0.46)]
    write_png(f"{out}/lock_open.png", render([(polygon(shackle), ink), (sheet(0.16, 0.44, 0.84, 0.90), ink),
                                              (circle(0.5, 0.62, 0.06), None), (sheet(0.47, 0.62, 0.53, 0.78), None)]))

    # A key tree: one root and the keys derived from it; crossed out when keys are not derived.
    tree = [(band(0.5, 0.24, 0.22, 0.74, 0.07), ink), (band(0.5, 0.24, 0.78, 0.74, 0.07), ink), (band(0.5, 0.24, 0.5, 0.74, 0.07), ink),
            (circle(0.5, 0.22, 0.13), ink), (circle(0.22, 0.76, 0.10), ink), (circle(0.5, 0.76, 0.10), ink), (circle(0.78, 0.76, 0.10), ink)]
    write_png(f"{out}/hd_enabled.png", render(tree))
    write_png(f"{out}/hd_disabled.png", render([(shape, faint) for shape, _ in tree] + [(band(0.12, 0.12, 0.88, 0.88, 0.12), (0xC0, 0x20, 0x20))]))


def draw_tab_icons(out):
    """The main window's overview and history tabs (send and receive have their pages' icons)."""
    ink = (0x30, 0x30, 0x30)
    # A house: a roof over a body with a door cut out.
    roof = [(0.5, 0.08), (0.94, 0.48), (0.82, 0.48), (0.5, 0.2), (0.18, 0.48), (0.06, 0.48)]
    body = [(0.2, 0.44), (0.5, 0.18), (0.8, 0.44), (0.8, 0.9), (0.2, 0.9)]
    door = [(0.42, 0.62), (0.58, 0.62), (0.58, 0.9), (0.42, 0.9)]
    write_png(f"{out}/overview.png", render([(polygon(roof), ink), (polygon(body), ink), (polygon(door), None)]))
    # A list: a bullet and a line on each of four rows.
    shapes = []
    for row in range(4):
        y = 0.17 + row * 0.22
        shapes.append((circle(0.16, y, 0.07), ink))
        shapes.append((polygon([(0.32, y - 0.05), (0.9, y - 0.05), (0.9, y + 0.05), (0.32, y + 0.05)]), ink))
    write_png(f"{out}/history.png", render(shapes))


def main():
    out = sys.argv[1]
    draw_console_icons(out)
    draw_status_icons(out)
    draw_tab_icons(out)
    # The product picture: a white Z on a deep blue disc.
    z = [(0.28, 0.26), (0.72, 0.26), (0.72, 0.36), (0.42, 0.64), (0.72, 0.64), (0.72, 0.74),
         (0.28, 0.74), (0.28, 0.64), (0.58, 0.36), (0.28, 0.36)]
    write_png(f"{out}/zeltar.png", render([(circle(0.5, 0.5, 0.47), (0x1F, 0x4E, 0x9C)), (polygon(z), (0xFF, 0xFF, 0xFF))]))
    # The warning sign: an exclamation mark cut out of an amber triangle.
    triangle = [(0.5, 0.06), (0.96, 0.9), (0.04, 0.9)]
    bar = [(0.45, 0.32), (0.55, 0.32), (0.53, 0.66), (0.47, 0.66)]
    write_png(f"{out}/warning.png", render([(polygon(triangle), (0xF2, 0xA9, 0x00)), (polygon(bar), None), (circle(0.5, 0.76, 0.05), None)]))

    # The address book's buttons, in one dark grey for the platform style to recolour.
    ink = (0x30, 0x30, 0x30)
    plus = [(0.42, 0.12), (0.58, 0.12), (0.58, 0.42), (0.88, 0.42), (0.88, 0.58), (0.58, 0.58), (0.58, 0.88),
            (0.42, 0.88), (0.42, 0.58), (0.12, 0.58), (0.12, 0.42), (0.42, 0.42)]
    write_png(f"{out}/add.png", render([(polygon(plus), ink)]))
    minus = [(0.12, 0.42), (0.88, 0.42), (0.88, 0.58), (0.12, 0.58)]
    write_png(f"{out}/remove.png", render([(polygon(minus), ink)]))

    def sheet(x0, y0, x1, y1):
        return polygon([(x0, y0), (x1, y0), (x1, y1), (x0, y1)])
    # Two sheet outlines, the front one over the back one; the holes stay transparent.
    write_png(f"{out}/editcopy.png", render([(sheet(0.14, 0.08, 0.62, 0.66), ink), (sheet(0.21, 0.15, 0.55, 0.59), None),
                                             (sheet(0.38, 0.34, 0.86, 0.92), ink), (sheet(0.45, 0.41, 0.79, 0.85), None)]))
    # An arrow rising out of an open tray.
    tray = [(0.12, 0.52), (0.24, 0.52), (0.24, 0.78), (0.76, 0.78), (0.76, 0.52), (0.88, 0.52), (0.88, 0.90), (0.12, 0.90)]
    arrow = [(0.5, 0.06), (0.76, 0.34), (0.58, 0.34), (0.58, 0.68), (0.42, 0.68), (0.42, 0.34), (0.24, 0.34)]
    write_png(f"{out}/export.png", render([(polygon(tray), ink), (polygon(arrow), ink)]))
    # The receive page's buttons: an arrow sinking into the tray, and an eye.
    inward = [(0.42, 0.06), (0.58, 0.06), (0.58, 0.40), (0.76, 0.40), (0.5, 0.70), (0.24, 0.40), (0.42, 0.40)]
    write_png(f"{out}/receiving_addresses.png", render([(polygon(tray), ink), (polygon(inward), ink)]))
    lid = lambda x, y: abs(y - 0.5) <= 0.30 * (1 - ((x - 0.5) / 0.42) ** 2) if abs(x - 0.5) <= 0.42 else False
    write_png(f"{out}/eye.png", render([(lid, ink), (circle(0.5, 0.5, 0.17), None), (circle(0.5, 0.5, 0.10), ink)]))

    # The recipient row's buttons. An open book: two pages with a gap for the spine.
    write_png(f"{out}/address-book.png", render([(sheet(0.10, 0.18, 0.48, 0.84), ink), (sheet(0.16, 0.24, 0.42, 0.78), None),
                                                 (sheet(0.52, 0.18, 0.90, 0.84), ink), (sheet(0.58, 0.24, 0.84, 0.78), None),
                                                 (sheet(0.20, 0.34, 0.38, 0.40), ink), (sheet(0.62, 0.34, 0.80, 0.40), ink),
                                                 (sheet(0.20, 0.50, 0.38, 0.56), ink), (sheet(0.62, 0.50, 0.80, 0.56), ink)]))
    # A clipboard: a board outline with a clip at its top edge.
    write_png(f"{out}/editpaste.png", render([(sheet(0.18, 0.14, 0.82, 0.92), ink), (sheet(0.25, 0.21, 0.75, 0.85), None),
                                              (sheet(0.36, 0.06, 0.64, 0.24), ink), (sheet(0.32, 0.40, 0.68, 0.46), ink),
                                              (sheet(0.32, 0.56, 0.68, 0.62), ink)]))
    # A pen held at a slant, nib down and to the left.
    pen = [(0.70, 0.10), (0.90, 0.30), (0.36, 0.84), (0.16, 0.64)]
    nib = [(0.16, 0.64), (0.36, 0.84), (0.08, 0.92)]
    write_png(f"{out}/edit.png", render([(polygon(pen), ink), (polygon(nib), ink)]))
    # The transaction statuses: a ring filling clockwise from the top with the confirmations, then a tick.

    def sector(fraction):
        def test(x, y):
            dx, dy = x - 0.5, y - 0.5
            if dx * dx + dy * dy > 0.36 * 0.36:
                return False
            angle = (math.atan2(dx, -dy) / (2 * math.pi)) % 1.0
            return angle < fraction
        return test
    green = (0x2E, 0x8B, 0x3A)
    for step in range(6):
        shapes = [(circle(0.5, 0.5, 0.44), ink), (circle(0.5, 0.5, 0.38), None)]
        if step:
            shapes.append((sector(step / 6), ink))
        write_png(f"{out}/transaction_{step}.png", render(shapes))
    tick = [(0.22, 0.52), (0.32, 0.42), (0.44, 0.56), (0.70, 0.26), (0.80, 0.36), (0.44, 0.76)]
    # Tick and cross are cut out of their discs, as the history tints every status to the text colour.
    write_png(f"{out}/transaction_confirmed.png", render([(circle(0.5, 0.5, 0.44), green), (polygon(tick), None)]))
    cross = [(0.30, 0.22), (0.50, 0.42), (0.70, 0.22), (0.78, 0.30), (0.58, 0.50), (0.78, 0.70), (0.70, 0.78), (0.50, 0.58),
             (0.30, 0.78), (0.22, 0.70), (0.42, 0.50), (0.22, 0.30)]
    write_png(f"{out}/transaction_conflicted.png", render([(circle(0.5, 0.5, 0.44), (0xC0, 0x20, 0x20)), (polygon(cross), None)]))
    slash = [(0.24, 0.70), (0.70, 0.24), (0.76, 0.30), (0.30, 0.76)]
    write_png(f"{out}/transaction_abandoned.png", render([(circle(0.5, 0.5, 0.44), ink), (circle(0.5, 0.5, 0.36), None), (polygon(slash), ink)]))

    # A coin for mined; the arrows in and out are the node window's.
    write_png(f"{out}/tx_mined.png", render([(circle(0.5, 0.5, 0.40), ink), (circle(0.5, 0.5, 0.30), None), (polygon(z), ink)]))

    # The send page's button: a paper dart pointing right.
    write_png(f"{out}/send.png", render([(polygon([(0.08, 0.16), (0.92, 0.5), (0.08, 0.84), (0.22, 0.5)]), ink),
                                         (polygon([(0.22, 0.5), (0.6, 0.5), (0.14, 0.68)]), None)]))
    # The coin tree's locked coin: a shackle over a padlock body with a keyhole.
    shackle = [(0.26, 0.46), (0.26, 0.28), (0.36, 0.14), (0.64, 0.14), (0.74, 0.28), (0.74, 0.46), (0.64, 0.46),
               (0.64, 0.30), (0.58, 0.24), (0.42, 0.24), (0.36, 0.30), (0.36, 0.46)]
    write_png(f"{out}/lock_closed.png", render([(polygon(shackle), ink), (sheet(0.16, 0.44, 0.84, 0.90), ink),
                                                (circle(0.5, 0.62, 0.06), None), (sheet(0.47, 0.62, 0.53, 0.78), None)]))


if __name__ == "__main__":
    main()
