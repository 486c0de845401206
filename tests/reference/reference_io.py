"""Writing the golden CSV tables that the reference scripts here produce.

The tests read these files byte for byte as committed, so every script writes them the same way:
a header row, then one row per case, comma-separated with "\n" line ends.
"""
import csv
import os


def write_csv(folder, name, header, rows, fmt=None):
    """Writes folder/name (creating folder); fmt, when given, renders each cell."""
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "w", newline="") as f:
        w = csv.writer(f, lineterminator="\n")
        w.writerow(header)
        for r in rows:
            w.writerow(r if fmt is None else [fmt(v) for v in r])
