#!/usr/bin/env python3
"""Writes the program's icon for the desktop's icon theme: icons/hicolor/
NxN/apps/camvale.png at every size a desktop asks for, drawn by the skin's
generator (tools/skingen) exactly as the window and tray icons are (the 16,
22, 32 and 48 pixel ones are the entries of skin/images/Ico/16/ylocam.ico).

    python3 dist/make_icons.py [OUT_FOLDER]   (default: dist/icons)

Deterministic, Python standard library only."""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tools", "skingen"))
import skingen  # noqa: E402

SIZES = (16, 22, 24, 32, 48, 64, 128, 256)


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "icons")
    for size in SIZES:
        folder = os.path.join(out, "hicolor", "%dx%d" % (size, size), "apps")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "camvale.png"), "wb") as f:
            f.write(skingen.camera(size, skingen.ACCENT).png())


if __name__ == "__main__":
    main()
