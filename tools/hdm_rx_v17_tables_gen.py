#!/usr/bin/env python3
"""Writes modem/hdm_rx_v17_tables.cpp: the constellations and lookup tables of the V.17 receiver.

    tools/hdm_rx_v17_tables_gen.py > modem/hdm_rx_v17_tables.cpp

Point p carries Y0 + 2 Y1 + 4 Y2 + 8 Q3 + 16 Q4 + 32 Q5 + 64 Q6; coordinates are odd multiples
of 256. The 7200 and 9600 constellations are listed below. The 12000 and 14400 ones are those of
the transmitter (hdm_tx_qam.cpp), whose index is (4 Y0 + 2 Y1 + Y2) 2^u + the uncoded bits with
Q3 the highest, taken into this frame: (a, -b) at 12000, (a + b, a - b) at 14400.

v17_*_dt: the point at the centre of the signed grid cell (ax, ay), entry (ay + 7) 16 + ax + 7
(0 where no point lies, a cell the grid decision never reaches).
v17_*_vic12: for point r, entries 0-7 the nearest point of each subset k (lowest index on ties),
entries 8-11 the next nearest of subsets 2 j + (r & 1), other than entry k.
v17_*_lane_xy, v17_*_lane_pt: the candidate rows again, in the order the decoder's vector lanes
take them (subsets 0, 2, 4, 6, then 1, 3, 5, 7, then entries 8-11): for each point 12 x and 12 y
coordinates, and the 12 point numbers padded to 16 octets.
"""

V7200 = [(3, -3), (-1, 3), (3, 1), (-3, -3), (-3, 3), (1, -3), (-3, -1), (3, 3),
         (-1, 1), (3, -1), (-1, -3), (1, 1), (1, -1), (-3, 1), (1, 3), (-1, -1)]
V9600 = [(-5, -3), (-1, -5), (-5, 1), (-3, 5), (5, 3), (1, 5), (5, -1), (3, -5),
         (-1, 1), (-5, -1), (-1, 5), (1, 1), (1, -1), (5, 1), (1, -5), (-1, -1),
         (3, -3), (3, -1), (-1, -3), (-3, -3), (-3, 3), (-3, 1), (1, 3), (3, 3),
         (3, 5), (-1, 3), (3, 1), (5, -3), (-3, -5), (1, -3), (-3, -1), (-5, 3)]
TX12000 = [
    (7, -1), (3, -5), (7, 7), (-5, -5), (3, 3), (-1, -1), (-1, 7), (-5, 3),
    (-7, 1), (-3, 5), (-7, -7), (5, 5), (-3, -3), (1, 1), (1, -7), (5, -3),
    (-1, -5), (-5, -1), (7, -5), (-5, 7), (3, -1), (-1, 3), (7, 3), (3, 7),
    (1, 5), (5, 1), (-7, 5), (5, -7), (-3, 1), (1, -3), (-7, -3), (-3, -7),
    (-5, 1), (-1, 5), (-5, -7), (7, 5), (-1, -3), (3, 1), (3, -7), (7, -3),
    (5, -1), (1, -5), (5, 7), (-7, -5), (1, 3), (-3, -1), (-3, 7), (-7, 3),
    (1, 7), (5, 3), (-7, 7), (5, -5), (-3, 3), (1, -1), (-7, -1), (-3, -5),
    (-1, -7), (-5, -3), (7, -7), (-5, 5), (3, -3), (-1, 1), (7, 1), (3, 5)]
TX14400 = [
    (-8, 3), (8, 3), (4, 3), (4, 7), (-4, 3), (-4, 7), (0, 3), (0, 7),
    (-8, -1), (8, -1), (4, -1), (4, -5), (-4, -1), (-4, -5), (0, -1), (0, -5),
    (8, -3), (-8, -3), (-4, -3), (-4, -7), (4, -3), (4, -7), (0, -3), (0, -7),
    (8, 1), (-8, 1), (-4, 1), (-4, 5), (4, 1), (4, 5), (0, 1), (0, 5),
    (2, 9), (2, -7), (2, -3), (6, -3), (2, 5), (6, 5), (2, 1), (6, 1),
    (-2, 9), (-2, -7), (-2, -3), (-6, -3), (-2, 5), (-6, 5), (-2, 1), (-6, 1),
    (-2, -9), (-2, 7), (-2, 3), (-6, 3), (-2, -5), (-6, -5), (-2, -1), (-6, -1),
    (2, -9), (2, 7), (2, 3), (6, 3), (2, -5), (6, -5), (2, -1), (6, -1),
    (9, -2), (-7, -2), (-3, -2), (-3, -6), (5, -2), (5, -6), (1, -2), (1, -6),
    (9, 2), (-7, 2), (-3, 2), (-3, 6), (5, 2), (5, 6), (1, 2), (1, 6),
    (-9, 2), (7, 2), (3, 2), (3, 6), (-5, 2), (-5, 6), (-1, 2), (-1, 6),
    (-9, -2), (7, -2), (3, -2), (3, -6), (-5, -2), (-5, -6), (-1, -2), (-1, -6),
    (-3, -8), (-3, 8), (-3, 4), (-7, 4), (-3, -4), (-7, -4), (-3, 0), (-7, 0),
    (1, -8), (1, 8), (1, 4), (5, 4), (1, -4), (5, -4), (1, 0), (5, 0),
    (3, 8), (3, -8), (3, -4), (7, -4), (3, 4), (7, 4), (3, 0), (7, 0),
    (-1, 8), (-1, -8), (-1, -4), (-5, -4), (-1, 4), (-5, 4), (-1, 0), (-5, 0)]


def from_tx(tx, uncoded, frame):
    out = []
    for p in range(len(tx)):
        y0, y1, y2 = p & 1, (p >> 1) & 1, (p >> 2) & 1
        q = p >> 3
        u = 0
        for i in range(uncoded):  # Q3 (bit 0 of q) is the highest uncoded bit
            u |= ((q >> i) & 1) << (uncoded - 1 - i)
        a, b = tx[((4 * y0 + 2 * y1 + y2) << uncoded) + u]
        out.append(frame(a, b))
    return out


RATES = [
    ("7200", V7200),
    ("9600", V9600),
    ("12000", from_tx(TX12000, 3, lambda a, b: (a, -b))),
    ("14400", from_tx(TX14400, 4, lambda a, b: (a + b, a - b))),
]


def cell_map(pts):
    where = {pt: i for i, pt in enumerate(pts)}
    dt = [0] * 256
    for ay in range(-7, 9):
        for ax in range(-7, 9):
            if ax == 0 or ay == 0 or ax > 7 or ay > 7:
                continue
            c = ((2 * abs(ax) - 1) * (1 if ax > 0 else -1), (2 * abs(ay) - 1) * (1 if ay > 0 else -1))
            if c in where:
                dt[(ay + 7) * 16 + ax + 7] = where[c]
    return dt


def candidates(pts):
    rows = []
    for r, (x, y) in enumerate(pts):
        def d2(i):
            return (pts[i][0] - x) ** 2 + (pts[i][1] - y) ** 2
        first = []
        for k in range(8):
            members = [i for i in range(len(pts)) if i & 7 == k]
            first.append(min(members, key=lambda i: (d2(i), i)))
        second = []
        for j in range(4):
            k = 2 * j + (r & 1)
            members = [i for i in range(len(pts)) if i & 7 == k and i != first[k]]
            second.append(min(members, key=lambda i: (d2(i), i)))
        rows.append(first + second)
    return rows


LANES = [0, 2, 4, 6, 1, 3, 5, 7, 8, 9, 10, 11]


def lanes(pts):
    xy, pt = [], []
    for row in candidates(pts):
        order = [row[i] for i in LANES]
        xy += [256 * pts[c][0] for c in order] + [256 * pts[c][1] for c in order]
        pt += order + [0, 0, 0, 0]
    return xy, pt


def check(name, pts):
    assert len(set(pts)) == len(pts), name
    for x, y in pts:
        assert x % 2 and y % 2, name


def emit(ctype, name, values, per_line=16):
    print(f"extern const {ctype} {name}[{len(values)}];")
    print(f"const {ctype} {name}[{len(values)}] = {{")
    for i in range(0, len(values), per_line):
        print("    " + ", ".join(str(v) for v in values[i:i + per_line]) + ",")
    print("};")


def main():
    print("// Generated by tools/hdm_rx_v17_tables_gen.py; do not edit.")
    print("// The V.17 receiver's constellations (odd multiples of 256), cell maps and candidate tables.")
    print()
    print("#include <cstdint>")
    print()
    print("namespace tarvik {")
    print()
    for name, pts in RATES:
        check(name, pts)
        emit("int16_t", f"v17_{name}_x", [256 * x for x, _ in pts])
        emit("int16_t", f"v17_{name}_y", [256 * y for _, y in pts])
        emit("uint8_t", f"v17_{name}_dt", cell_map(pts))
        emit("uint8_t", f"v17_{name}_vic12", [v for row in candidates(pts) for v in row], 12)
        xy, pt = lanes(pts)
        emit("int16_t", f"v17_{name}_lane_xy", xy, 12)
        emit("uint8_t", f"v17_{name}_lane_pt", pt, 16)
        print()
    print("}  // namespace tarvik")


if __name__ == "__main__":
    main()
