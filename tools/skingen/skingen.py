#!/usr/bin/env python3
"""Makes the skin's images and sounds (Python standard library only).

    python3 tools/skingen/skingen.py [skin folder]

Writes PNG, ".hvt" (the magic "CVT1", nine-grid margins as four little-endian
u16, the PNG byte count as u32, then the PNG), GIF (animated), ICO (PNG
inside) and WAV files. The output is deterministic; the files are committed.
"""
import math
import os
import struct
import sys
import wave
import zlib

ACCENT = (0x2F, 0x80, 0xED)
ACCENT_DARK = (0x1C, 0x64, 0xC8)
RED = (0xE5, 0x48, 0x4D)
GREEN = (0x27, 0xAE, 0x60)
GRAY = (0x86, 0x85, 0x84)
WHITE = (0xFF, 0xFF, 0xFF)
INK = (0x1F, 0x23, 0x29)
# Sizes of the notification-area icons.
TRAY_SIZES = (16, 22, 32, 48)


class Img:
    def __init__(self, w, h, fill=(0, 0, 0, 0)):
        self.w, self.h = w, h
        self.px = [list(fill) for _ in range(w * h)]

    def blend(self, x, y, rgb, a):
        if a <= 0 or x < 0 or y < 0 or x >= self.w or y >= self.h:
            return
        a = min(1.0, a)
        p = self.px[y * self.w + x]
        da = p[3] / 255.0
        oa = a + da * (1 - a)
        if oa <= 0:
            return
        for i in range(3):
            p[i] = int(round((rgb[i] * a + p[i] * da * (1 - a)) / oa))
        p[3] = int(round(oa * 255))

    def shape(self, cover, rgb, alpha=1.0):
        """cover(x, y) -> 0..1 coverage of the pixel centred at (x+.5, y+.5)."""
        for y in range(self.h):
            for x in range(self.w):
                c = cover(x + 0.5, y + 0.5)
                if c > 0:
                    self.blend(x, y, rgb, c * alpha)

    def rrect(self, l, t, r, b, rad, rgb, alpha=1.0):
        def cov(px, py):
            cx = min(max(px, l + rad), r - rad)
            cy = min(max(py, t + rad), b - rad)
            d = math.hypot(px - cx, py - cy) - rad
            if px < l or px > r or py < t or py > b:
                d = max(d, max(l - px, px - r, t - py, py - b))
            return max(0.0, min(1.0, 0.5 - d))
        self.shape(cov, rgb, alpha)

    def circle(self, cx, cy, rad, rgb, alpha=1.0):
        self.shape(lambda px, py: max(0.0, min(1.0, 0.5 - (math.hypot(px - cx, py - cy) - rad))), rgb, alpha)

    def ring(self, cx, cy, rad, width, rgb, alpha=1.0):
        def cov(px, py):
            d = abs(math.hypot(px - cx, py - cy) - rad) - width / 2
            return max(0.0, min(1.0, 0.5 - d))
        self.shape(cov, rgb, alpha)

    def line(self, x0, y0, x1, y1, width, rgb, alpha=1.0):
        def cov(px, py):
            dx, dy = x1 - x0, y1 - y0
            ln = dx * dx + dy * dy
            t = 0 if ln == 0 else max(0, min(1, ((px - x0) * dx + (py - y0) * dy) / ln))
            d = math.hypot(px - (x0 + t * dx), py - (y0 + t * dy)) - width / 2
            return max(0.0, min(1.0, 0.5 - d))
        self.shape(cov, rgb, alpha)

    def vgrad(self, top, bottom):
        for y in range(self.h):
            f = y / max(1, self.h - 1)
            rgb = tuple(int(top[i] + (bottom[i] - top[i]) * f) for i in range(3))
            for x in range(self.w):
                self.px[y * self.w + x] = [rgb[0], rgb[1], rgb[2], 255]

    def png(self):
        raw = bytearray()
        for y in range(self.h):
            raw.append(0)
            for x in range(self.w):
                raw.extend(bytes(self.px[y * self.w + x]))

        def chunk(tag, data):
            c = struct.pack(">I", len(data)) + tag + data
            return c + struct.pack(">I", zlib.crc32(tag + data) & 0xFFFFFFFF)
        ihdr = struct.pack(">IIBBBBB", self.w, self.h, 8, 6, 0, 0, 0)
        return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) +
                chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + chunk(b"IEND", b""))


def hvt(img, grid=(0, 0, 0, 0)):
    data = img.png()
    return b"CVT1" + struct.pack("<HHHHI", *grid, len(data)) + data


def ico(*imgs):
    """One ICO file of the images given, one entry each, in that order."""
    datas = [img.png() for img in imgs]
    out = struct.pack("<HHH", 0, 1, len(imgs))
    offset = 6 + 16 * len(imgs)
    for img, data in zip(imgs, datas):
        w = 0 if img.w >= 256 else img.w
        h = 0 if img.h >= 256 else img.h
        out += struct.pack("<BBBBHHII", w, h, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return out + b"".join(datas)


def gif(frames, delay_cs):
    """frames: Img list of one size; colours quantised to a fixed palette."""
    w, h = frames[0].w, frames[0].h
    pal = []
    lut = {}

    def index(p):
        if p[3] < 128:
            return 0
        key = (p[0] >> 3, p[1] >> 3, p[2] >> 3)
        if key not in lut:
            if len(pal) >= 255:
                best = min(range(len(pal)), key=lambda i: sum((pal[i][k] - p[k]) ** 2 for k in range(3)))
                return best + 1
            pal.append((p[0], p[1], p[2]))
            lut[key] = len(pal)
        return lut[key]
    idx = [[index(p) for p in f.px] for f in frames]
    table = [(0, 0, 0)] + pal + [(0, 0, 0)] * (255 - len(pal))
    out = bytearray(b"GIF89a")
    out += struct.pack("<HHBBB", w, h, 0xF7, 0, 0)
    for c in table:
        out += bytes(c)
    out += b"\x21\xFF\x0BNETSCAPE2.0\x03\x01\x00\x00\x00"
    for f in idx:
        out += b"\x21\xF9\x04" + struct.pack("<BHBB", 0x09, delay_cs, 0, 0)
        out += b"\x2C" + struct.pack("<HHHHB", 0, 0, w, h, 0)
        out += b"\x08"
        # LZW with 9-bit codes only: a clear code before the table grows.
        clear, eoi = 256, 257
        bits, nbits, data = 0, 0, bytearray()
        count = 0

        def emit(code):
            nonlocal bits, nbits
            bits |= code << nbits
            nbits += 9
            while nbits >= 8:
                data.append(bits & 0xFF)
                bits >>= 8
                nbits -= 8
        emit(clear)
        for v in f:
            emit(v)
            count += 1
            if count == 254:
                emit(clear)
                count = 0
        emit(eoi)
        if nbits:
            data.append(bits & 0xFF)
        for i in range(0, len(data), 255):
            block = data[i:i + 255]
            out += bytes([len(block)]) + block
        out += b"\x00"
    out += b"\x3B"
    return bytes(out)


def wav(path, notes, rate=22050, volume=0.35):
    frames = bytearray()
    for freq, ms in notes:
        n = int(rate * ms / 1000)
        for i in range(n):
            env = min(1.0, i / (rate * 0.01), (n - i) / (rate * 0.02))
            v = 0.0 if freq == 0 else math.sin(2 * math.pi * freq * i / rate) * volume * env
            frames += struct.pack("<h", int(v * 32767))
    with wave.open(path, "wb") as f:
        f.setnchannels(1)
        f.setsampwidth(2)
        f.setframerate(rate)
        f.writeframes(bytes(frames))


def person(size, bg, fg=WHITE):
    """A figure on a disc of the head's colour. The shoulders stop short of
    the disc's edge, so the whole circle shows on a white window too; every
    edge is anti-aliased."""
    im = Img(size, size)
    im.circle(size / 2, size / 2, size / 2, bg)
    inner = size * 0.44

    def body(px, py):
        shoulders = 0.5 - (math.hypot(px - size / 2, (py - size * 0.98) / 0.8) - size * 0.36)
        inside = 0.5 - (math.hypot(px - size / 2, py - size / 2) - inner)
        return max(0.0, min(1.0, shoulders, inside))
    im.circle(size / 2, size * 0.40, size * 0.18, fg)
    im.shape(body, fg)
    return im


def camera(size, col=ACCENT):
    """The program's icon: a camera in a rounded square of colour col."""
    im = Img(size, size)
    im.rrect(0, 0, size, size, size * 0.25, col)
    im.rrect(size * 0.2, size * 0.32, size * 0.66, size * 0.7, size * 0.08, WHITE)
    return im


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "..", "skin")
    images = os.path.join(root, "images")
    sounds = os.path.join(root, "sounds")

    def put(rel, data):
        path = os.path.join(images, *rel.split("/"))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)

    # Logo: a camera lens in a blue rounded square.
    for size, name in ((16, "ylologo.png"), (48, "logo48.png")):
        im = Img(size, size)
        im.rrect(0, 0, size, size, size * 0.25, ACCENT)
        im.rrect(size * 0.2, size * 0.32, size * 0.66, size * 0.7, size * 0.08, WHITE)
        im.shape(lambda px, py, s=size: 1.0 if (px > s * 0.66 and px < s * 0.84 and
                                                abs(py - s * 0.51) < (px - s * 0.62) * 0.9) else 0.0, WHITE)
        put(name, im.png())

    # The logining panel's logo: the mark and a word-mark, 181 wide, drawn
    # centred at (112, 34) on the panel's blue top.
    lg = Img(181, 64)
    lg.rrect(0, 0, 64, 64, 16, WHITE)
    lg.rrect(12.8, 20.5, 42.2, 44.8, 5, ACCENT)
    lg.shape(lambda px, py: 1.0 if (px > 42.2 and px < 53.8 and abs(py - 32.6) < (px - 39.7) * 0.9) else 0.0, ACCENT)
    lg.rrect(78, 18, 176, 30, 6, WHITE)
    lg.rrect(78, 38, 146, 46, 4, WHITE, 0.75)
    put("LoginingPanel/logo.png", lg.png())

    # Tray and window icons. The tray's (Ico/16) hold the picture at every
    # size a desktop panel may ask for, 16 first (what a 16 x 16 load
    # takes); the window's big icon (Ico/32) is 32 alone.
    for name, col in (("ylocam", ACCENT), ("ylocam2", ACCENT_DARK), ("ylocam_offline", GRAY)):
        put("Ico/16/%s.ico" % name, ico(*(camera(size, col) for size in TRAY_SIZES)))
        put("Ico/32/%s.ico" % name, ico(camera(32, col)))

    # Head pictures.
    palette = [ACCENT, (0x9B, 0x51, 0xE0), GREEN, (0xF2, 0x99, 0x4A), RED, (0x56, 0xCC, 0xF2)]
    for i, col in enumerate(palette, 1):
        put("Head/%d.png" % i, person(40, col).png())
        big = person(100, col)
        put("Head/%d_100.png" % i, big.png())
        put("Head/%d_100.gif" % i, gif([big], 0))

    # Round masks: opaque inside, transparent outside; the circle touches
    # all four sides.
    def mask(size):
        im = Img(size, size)
        im.circle(size / 2, size / 2, size / 2, WHITE)
        return im
    put("fsv_head_round.png", mask(100).png())
    put("MainPanel/round_corner_mask.hvt", hvt(mask(40)))
    put("MainPanel/video_round_corner_mask.hvt", hvt(mask(100)))
    put("LoginPanel/video_round_corner_mask.hvt", hvt(mask(100)))
    put("MainPanel/head_mask.hvt", hvt(mask(32)))
    white = Img(100, 100)
    white.ring(50, 50, 48, 3, WHITE)
    put("fsv_head_white.hvt", hvt(white))
    hb = Img(48, 48)
    hb.ring(24, 24, 22.5, 2, (0xE3, 0xE7, 0xED))
    put("MainPanel/head_bkg_normal.hvt", hvt(hb))

    # Row highlight and menu background (nine-grid).
    hl = Img(24, 24)
    hl.rrect(0, 0, 24, 24, 6, (0xE8, 0xF1, 0xFD))
    put("MainPanel/contact_highlight.hvt", hvt(hl, (8, 8, 8, 8)))
    mb = Img(24, 24)
    mb.rrect(0.5, 0.5, 23.5, 23.5, 6, (0x2B, 0x30, 0x38))
    put("MainPanel/menu_bg.hvt", hvt(mb, (8, 8, 8, 8)))

    # Menu icons.
    vi = Img(16, 16)
    vi.rrect(1, 4, 11, 12, 2, WHITE)
    vi.shape(lambda px, py: 1.0 if px > 11 and px < 15 and abs(py - 8) < (px - 10) * 0.9 else 0.0, WHITE)
    put("MainPanel/menu_item_video_icon.png", vi.png())
    ei = Img(16, 16)
    ei.line(4, 12, 12, 4, 2.5, WHITE)
    ei.line(3, 13, 5, 13, 1.5, WHITE)
    put("MainPanel/menu_item_edit_icon.png", ei.png())

    # Call-status icons and the tab dot.
    def phone(col, arrow):
        im = Img(16, 16)
        im.circle(8, 8, 7.5, col)
        if arrow == "in":
            im.line(11, 5, 5, 11, 1.8, WHITE)
            im.line(5, 11, 5, 7, 1.8, WHITE)
            im.line(5, 11, 9, 11, 1.8, WHITE)
        elif arrow == "missed":
            im.line(5, 5, 11, 11, 1.8, WHITE)
            im.line(11, 5, 5, 11, 1.8, WHITE)
        else:
            im.line(5, 11, 11, 5, 1.8, WHITE)
            im.line(11, 5, 11, 9, 1.8, WHITE)
            im.line(11, 5, 7, 5, 1.8, WHITE)
        return im
    put("MainPanel/call_status_normal.png", phone(GRAY, "out").png())
    put("MainPanel/call_status_missed.png", phone(RED, "missed").png())
    put("MainPanel/call_status_in.png", phone(GREEN, "in").png())
    dot = Img(8, 8)
    dot.circle(4, 4, 4, RED)
    put("MainPanel/tab_dot.png", dot.png())

    # The main window's title-bar buttons, 32 x 32: a grey glyph; hovered on
    # a light square, pressed on a darker one (the close button on red, its
    # glyph white). Full screen has two faces: enter (corners pointing out)
    # and leave (corners pointing in).
    def glyph(im, kind, col):
        if kind == "close":
            im.line(11.5, 11.5, 20.5, 20.5, 1.6, col)
            im.line(20.5, 11.5, 11.5, 20.5, 1.6, col)
        elif kind == "min":
            im.line(11, 16.5, 21, 16.5, 1.6, col)
        elif kind == "setting":
            im.ring(16, 16, 4, 1.6, col)
            for k in range(8):
                a = k * math.pi / 4 + math.pi / 8
                im.line(16 + 4.8 * math.cos(a), 16 + 4.8 * math.sin(a),
                        16 + 6.6 * math.cos(a), 16 + 6.6 * math.sin(a), 2.2, col)
        else:
            # Four corner brackets of an 11 px square; "in" puts their
            # corners at the square's middle.
            for sx in (-1, 1):
                for sy in (-1, 1):
                    cx, cy = 16 + sx * 5.5, 16 + sy * 5.5
                    if kind == "fullscreen":
                        im.line(cx, cy, cx - sx * 3.5, cy, 1.6, col)
                        im.line(cx, cy, cx, cy - sy * 3.5, 1.6, col)
                    else:
                        px, py = 16 + sx * 2, 16 + sy * 2
                        im.line(px, py, px + sx * 3.5, py, 1.6, col)
                        im.line(px, py, px, py + sy * 3.5, 1.6, col)
    for kind in ("close", "min", "setting", "fullscreen", "restore"):
        for state in ("normal", "hover", "down"):
            im = Img(32, 32)
            col = (0x6B, 0x77, 0x85)
            if state != "normal":
                if kind == "close":
                    im.rrect(2, 2, 30, 30, 6, RED if state == "hover" else (0xC9, 0x3C, 0x40))
                    col = WHITE
                else:
                    im.rrect(2, 2, 30, 30, 6, (0xEE, 0xF1, 0xF5) if state == "hover" else (0xE3, 0xE7, 0xED))
                    col = INK
            glyph(im, kind, col)
            put("MainPanel/btn_%s_%s.png" % (kind, state), im.png())

    # Window backgrounds: a light gradient with a soft border (nine-grid).
    for name, top in (("background/topground_white.hvt", (0xFF, 0xFF, 0xFF)),
                      ("background/topground_white2.hvt", (0xF5, 0xF7, 0xFA))):
        im = Img(32, 32)
        im.rrect(0.5, 0.5, 31.5, 31.5, 8, (0xD0, 0xD7, 0xE0))
        im.rrect(1.5, 1.5, 30.5, 30.5, 7, top)
        put(name, hvt(im, (10, 10, 10, 10)))

    # Reconnect tip bubbles, one per corner the tail points to.
    for name, tail in (("bubbletipBR", "br"), ("bubbletipBL", "bl"), ("bubbletipTL", "tl"), ("bubbletipTR", "tr")):
        im = Img(40, 40)
        top = 8 if tail[0] == "t" else 0
        im.rrect(0.5, top + 0.5, 39.5, top + 31.5, 6, (0xD0, 0xD7, 0xE0))
        im.rrect(1.5, top + 1.5, 38.5, top + 30.5, 5, WHITE)
        put(name + ".hvt", hvt(im, (12, 12 + top, 12, 12 + (8 - top))))

    # Message box icons.
    for name, col, mark in (("MsgBox/warning.png", (0xF2, 0x99, 0x4A), "!"), ("MsgBox/error.png", RED, "x"),
                            ("MsgBox/info.png", ACCENT, "i")):
        im = Img(32, 32)
        im.circle(16, 16, 15.5, col)
        if mark == "x":
            im.line(11, 11, 21, 21, 3, WHITE)
            im.line(21, 11, 11, 21, 3, WHITE)
        elif mark == "!":
            im.line(16, 8, 16, 18, 3.2, WHITE)
            im.circle(16, 23.5, 2, WHITE)
        else:
            im.circle(16, 9, 2, WHITE)
            im.line(16, 14, 16, 24, 3.2, WHITE)
        put(name, im.png())

    # Logining panel.
    # Blue over the top part, fading out above the picture and the text.
    top = Img(64, 64)
    for y in range(64):
        f = y / 63.0
        a = 1.0 if f < 0.46 else max(0.0, 1.0 - (f - 0.46) / 0.1)
        rgb = (int(0x3B + (0x1C - 0x3B) * min(1, f / 0.56)), int(0x8B + (0x64 - 0x8B) * min(1, f / 0.56)),
               int(0xF0 + (0xC8 - 0xF0) * min(1, f / 0.56)))
        for x in range(64):
            top.blend(x, y, rgb, a)
    put("LoginingPanel/logining_topground.hvt", hvt(top))
    mat = Img(64, 64)
    for y in range(64):
        for x in range(64):
            v = 0.06 * (1 + math.sin((x + y) * 0.2))
            mat.blend(x, y, WHITE, v)
    put("LoginingPanel/logining_material.hvt", hvt(mat))
    lmask = Img(32, 32)
    lmask.rrect(0, 0, 32, 32, 8, WHITE)
    put("LoginingPanel/logining_mask.hvt", hvt(lmask, (10, 10, 10, 10)))
    bb = Img(32, 32, (0xF5, 0xF7, 0xFA, 255))
    put("LoginingPanel/bottomBkg.hvt", hvt(bb))
    for name, draw in (("close", "x"), ("cancel", "bar"), ("Narrow", "min")):
        for state, alpha in (("normal", 0.0), ("hover", 0.18), ("down", 0.32)):
            if draw == "bar":
                im = Img(120, 34)
                im.rrect(0.5, 0.5, 119.5, 33.5, 17, WHITE, 0.95)
                im.rrect(0.5, 0.5, 119.5, 33.5, 17, ACCENT, 0.12 + alpha)
            else:
                im = Img(28, 28)
                if alpha:
                    im.circle(14, 14, 13, WHITE, alpha)
                if draw == "x":
                    im.line(9.5, 9.5, 18.5, 18.5, 1.8, WHITE)
                    im.line(18.5, 9.5, 9.5, 18.5, 1.8, WHITE)
                else:
                    im.line(9, 14, 19, 14, 1.8, WHITE)
            put("LoginingPanel/btn_%s_%s.png" % (name, state), im.png())
    # Four dots with a light running along them, in the picture's top rows
    # (the panel's status text is drawn over the white below them).
    frames = []
    for k in range(12):
        im = Img(48, 48, (0xFF, 0xFF, 0xFF, 255))
        for j in range(4):
            fade = ((k / 3.0 - j) % 4) / 4.0
            im.circle(6 + j * 12, 5, 3.4, ACCENT, 1.0 - 0.8 * fade)
        frames.append(im)
    put("LoginingPanel/Logining.gif", gif(frames, 8))

    # Validate-code placeholder picture.
    vc = Img(120, 40, (0xF5, 0xF7, 0xFA, 255))
    for i in range(6):
        vc.line(10 + i * 18, 30 - (i % 2) * 14, 24 + i * 18, 12 + (i % 3) * 8, 3, ACCENT_DARK)
    put("ValidateImage.png", vc.png())

    # Sounds: call, incoming ring and the speaker test.
    os.makedirs(sounds, exist_ok=True)
    wav(os.path.join(sounds, "GAudio_Call.wav"), [(660, 400), (0, 200), (660, 400), (0, 1400)])
    wav(os.path.join(sounds, "GAudio_Receive.wav"), [(880, 150), (990, 150), (1175, 250), (0, 900)])
    wav(os.path.join(sounds, "SoundTest.wav"), [(523, 300), (659, 300), (784, 300), (1047, 600)])


if __name__ == "__main__":
    main()
