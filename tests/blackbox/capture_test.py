#!/usr/bin/env python3
"""Runs the built talvex-server on a simulated PC in a temporary folder and takes screen
captures through /api/execute as the operator: each monitor whole and a region of one. Every
PNG is decoded here (signature, chunk CRCs, IHDR, one zlib stream, unfiltered rows) and its
pixels are compared with what the simulated screen shows in the same desktop rectangle, read
with `talvex-sim framebuffer`. A replay of a request id answers the same image; the record's
geometry matches the monitor list.

Needs TALVEX_BIN_DIR (the build's bin folder, holding talvex-server and talvex-sim).
"""

import base64
import hashlib
import json
import os
import struct
import sys
import time
import unittest
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import blackbox  # noqa: E402

PRIMARY = "\\\\.\\DISPLAY1"
SECOND = "\\\\.\\DISPLAY2"
# The primary monitor runs at 150%: a thread that is not per-monitor aware would see it as
# 1920 x 1080. The second lies left of it and reaches above it, so its origin is negative in
# both directions.
PRIMARY_RECT = (0, 0, 2880, 1620)
SECOND_RECT = (-1280, -240, 1280, 1024)

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


def decode_png(data):
    """The (width, height, RGB bytes) of a PNG as the capture encoder writes it: truecolour,
    8 bits, exactly IHDR, one IDAT and IEND, every row unfiltered."""
    if data[:8] != PNG_SIGNATURE:
        raise AssertionError("not a PNG signature: %r" % data[:8])
    pos, chunks = 8, []
    while pos < len(data):
        if pos + 12 > len(data):
            raise AssertionError("truncated chunk at byte %d" % pos)
        (length,) = struct.unpack(">I", data[pos:pos + 4])
        kind = data[pos + 4:pos + 8]
        body = data[pos + 8:pos + 8 + length]
        if len(body) != length or pos + 12 + length > len(data):
            raise AssertionError("chunk %r runs past the end" % kind)
        (crc,) = struct.unpack(">I", data[pos + 8 + length:pos + 12 + length])
        if crc != zlib.crc32(kind + body) & 0xFFFFFFFF:
            raise AssertionError("bad CRC of chunk %r" % kind)
        chunks.append((kind, body))
        pos += 12 + length
    kinds = [kind for kind, _ in chunks]
    if kinds != [b"IHDR", b"IDAT", b"IEND"]:
        raise AssertionError("chunks %r" % kinds)
    ihdr, idat, iend = (body for _, body in chunks)
    if len(ihdr) != 13 or iend != b"":
        raise AssertionError("IHDR of %d bytes, IEND of %d" % (len(ihdr), len(iend)))
    width, height, depth, colour, compression, filtering, interlace = struct.unpack(">IIBBBBB", ihdr)
    if (depth, colour, compression, filtering, interlace) != (8, 2, 0, 0, 0):
        raise AssertionError("IHDR format %r" % ((depth, colour, compression, filtering, interlace),))
    inflater = zlib.decompressobj()
    raw = inflater.decompress(idat)
    if not inflater.eof or inflater.unused_data:
        raise AssertionError("IDAT is not exactly one complete zlib stream")
    stride = 1 + 3 * width
    if len(raw) != stride * height:
        raise AssertionError("IDAT inflates to %d bytes, not %d" % (len(raw), stride * height))
    if raw[::stride] != bytes(height):
        raise AssertionError("a row uses a filter other than none")
    view = memoryview(raw)
    rgb = b"".join(view[row * stride + 1:(row + 1) * stride] for row in range(height))
    return width, height, rgb, idat


def topology_hash(monitors):
    reduced = [{key: m[key] for key in ("id", "x", "y", "width", "height", "primary")}
               for m in monitors]
    reduced.sort(key=lambda m: m["id"])
    text = json.dumps(reduced, sort_keys=True, separators=(",", ":"), ensure_ascii=True)
    return hashlib.sha256(text.encode("ascii")).hexdigest()


class CaptureThroughExecute(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = blackbox.Server()
        cls.addClassCleanup(cls.server.stop)
        cls.sim("reset")
        x, y, w, h = PRIMARY_RECT
        cls.sim("monitor", "set", "1", "--x", str(x), "--y", str(y), "--width", str(w),
                "--height", str(h), "--scale", "150")
        x, y, w, h = SECOND_RECT
        cls.sim("monitor", "add", "--x", str(x), "--y", str(y), "--width", str(w),
                "--height", str(h))
        cls.server.start()
        cls.token = cls.server.token()

    @classmethod
    def sim(cls, *args):
        return cls.server.sim(*args)

    def screen(self, x, y, width, height):
        """RGB bytes of what the simulated screen shows in a desktop rectangle."""
        out = os.path.join(self.server.root, "screen.rgb")
        self.sim("framebuffer", "--x", str(x), "--y", str(y), "--width", str(width),
                 "--height", str(height), "--out", out)
        with open(out, "rb") as f:
            return f.read()

    def execute(self, action, args, request_id=None):
        if request_id is None:
            request_id = self.server.next_request_id("capture-")
        status, answer = self.server.execute(self.token, action, args, request_id)
        self.assertEqual(status, 200, str(answer)[:2000])
        self.assertEqual(answer["status"], "completed", str(answer)[:2000])
        self.assertEqual(answer["request_id"], request_id)
        return answer["result"]

    def monitors(self):
        return {m["id"]: m for m in self.execute("monitor.list", None)["monitors"]}

    def assert_pixels(self, capture, desktop_x, desktop_y):
        """Decodes the capture's PNG and compares every pixel with the simulated screen."""
        self.assertEqual(capture["mime_type"], "image/png")
        png = base64.b64decode(capture["image_base64"], validate=True)
        width, height, rgb, idat = decode_png(png)
        self.assertEqual((width, height), (capture["width"], capture["height"]))
        self.assertEqual(capture["frame_sha256"], hashlib.sha256(png).hexdigest())
        # Level 3 with the default window: a zlib header that says "fast" compression.
        self.assertEqual(idat[:2], b"\x78\x5e")
        expected = self.screen(desktop_x, desktop_y, width, height)
        self.assertEqual(len(expected), len(rgb))
        if rgb != expected:
            first = next(i for i in range(len(rgb)) if rgb[i] != expected[i]) // 3
            px, py = first % width, first // width
            self.fail("pixel (%d, %d) of the capture, desktop (%d, %d): %r, the screen shows %r"
                      % (px, py, desktop_x + px, desktop_y + py, rgb[first * 3:first * 3 + 3],
                         expected[first * 3:first * 3 + 3]))

    def assert_geometry(self, capture, monitor, crop):
        bounds = {key: monitor[key] for key in ("x", "y", "width", "height")}
        self.assertEqual(capture["monitor_id"], monitor["id"])
        self.assertEqual(capture["monitor_bounds"], bounds)
        self.assertEqual((capture["source_width"], capture["source_height"]),
                         (monitor["width"], monitor["height"]))
        self.assertEqual(capture["crop"], crop)
        self.assertEqual((capture["width"], capture["height"]), (crop["width"], crop["height"]))
        self.assertEqual(capture["coordinate_unit"], "physical_pixel")
        self.assertIsInstance(capture["frame_id"], str)
        self.assertNotIn("_image_ref", capture)
        self.assertTrue(abs(capture["captured_at"] - time.time()) < 120, capture["captured_at"])

    def test_monitor_list_is_in_physical_pixels(self):
        monitors = self.monitors()
        self.assertEqual({(m["id"], m["x"], m["y"], m["width"], m["height"], m["primary"])
                          for m in monitors.values()},
                         {(PRIMARY, *PRIMARY_RECT, True), (SECOND, *SECOND_RECT, False)})

    def test_whole_monitors_show_the_screen_pixel_for_pixel(self):
        monitors = self.monitors()
        expected_hash = topology_hash(monitors.values())
        for monitor_id in (PRIMARY, SECOND):
            with self.subTest(monitor=monitor_id):
                monitor = monitors[monitor_id]
                capture = self.execute("screen.capture", {"monitor_id": monitor_id})
                self.assert_geometry(capture, monitor, {"x": 0, "y": 0, "width": monitor["width"],
                                                        "height": monitor["height"]})
                self.assertEqual(capture["display_topology_hash"], expected_hash)
                self.assert_pixels(capture, monitor["x"], monitor["y"])

    def test_regions_are_cut_from_the_monitor_origin(self):
        monitors = self.monitors()
        cases = [
            # An odd size inside the monitor with the negative origin.
            (SECOND, {"x": 101, "y": 57, "width": 333, "height": 217}),
            # Reaching the bottom right corner of the scaled monitor exactly.
            (PRIMARY, {"x": 2880 - 419, "y": 1620 - 1, "width": 419, "height": 1}),
            # A single pixel at the top left corner.
            (SECOND, {"x": 0, "y": 0, "width": 1, "height": 1}),
        ]
        for monitor_id, region in cases:
            with self.subTest(monitor=monitor_id, region=region):
                monitor = monitors[monitor_id]
                capture = self.execute("screen.capture", {"monitor_id": monitor_id,
                                                          "region": region})
                self.assert_geometry(capture, monitor, region)
                self.assert_pixels(capture, monitor["x"] + region["x"], monitor["y"] + region["y"])

    def test_replaying_a_request_answers_the_same_image(self):
        args = {"monitor_id": SECOND, "region": {"x": 640, "y": 400, "width": 640, "height": 624}}
        first = self.execute("screen.capture", args, request_id="replayed-capture")
        # The screen changes meanwhile; the replay must not capture again.
        self.sim("monitor", "set", "2", "--x", "-1300")
        try:
            replay = self.execute("screen.capture", args, request_id="replayed-capture")
        finally:
            self.sim("monitor", "set", "2", "--x", str(SECOND_RECT[0]))
        self.assertEqual(replay["image_base64"], first["image_base64"])
        self.assertEqual(replay, first)
        self.assert_pixels(replay, SECOND_RECT[0] + 640, SECOND_RECT[1] + 400)


if __name__ == "__main__":
    blackbox.main(needs=("talvex-server", "talvex-sim"))
