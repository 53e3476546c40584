#!/usr/bin/env python3
"""Writes the fuzz seed corpus (fuzz/corpus) from a slice of the example
recordings. Run from the repository root; the corpus is committed, so this
is only needed to change it."""
import os
import struct

EXAMPLES = "examples"
CORPUS = "fuzz/corpus"
# 50 frames from frame 1000 of the examples give a report line on their own.
FIRST_FRAME, FRAMES, FRAME_BYTES = 1000, 50, 160


def slice_of(name, frames=FRAMES):
    with open(os.path.join(EXAMPLES, name), "rb") as f:
        f.seek(FIRST_FRAME * FRAME_BYTES)
        return f.read(frames * FRAME_BYTES)


def chunk(cid, body):
    pad = b"\0" if len(body) % 2 else b""
    return cid + struct.pack("<I", len(body)) + body + pad


def fmt(tag=1, channels=1, rate=8000, bits=16, extra=b""):
    align = channels * bits // 8
    return struct.pack("<HHIIHH", tag, channels, rate, rate * align, align, bits) + extra


PCM_GUID = bytes.fromhex("0100000000001000800000aa00389b71")
EXTENSIBLE = fmt(0xFFFE, extra=struct.pack("<HHI", 22, 16, 4) + PCM_GUID)


def wav(data, fmt_body=None, before=b"", after=b"", data_size=None):
    fmt_body = fmt() if fmt_body is None else fmt_body
    size = len(data) if data_size is None else data_size
    body = b"WAVE" + chunk(b"fmt ", fmt_body) + before + b"data" + struct.pack("<I", size) + data + after
    return b"RIFF" + struct.pack("<I", len(body)) + body


def seed(args, files):
    out = bytes([len(args)])
    for a in args:
        out += a.encode("utf-8", "surrogateescape") + b"\0"
    out += struct.pack("<HH", len(files[0]), len(files[1]))
    return out + files[0] + files[1] + files[2]


def main():
    raw = [slice_of(n) for n in ("speech.raw", "input.raw", "output.raw")]
    short = [r[:480] for r in raw]
    names_raw = ["speech.raw", "input.raw", "output.raw"]
    names_wav = ["speech.wav", "input.wav", "output.wav"]
    listed = chunk(b"LIST", b"INFOISFT" + struct.pack("<I", 14) + b"Lavf58.76.100\0")
    seeds = {
        "report_raw": seed(names_raw, raw),
        "report_wav": seed(names_wav, [wav(r) for r in raw]),
        "report_wav_list": seed(names_wav, [wav(r, before=listed) for r in raw]),
        "report_extensible": seed(names_wav, [wav(r, EXTENSIBLE) for r in raw]),
        "report_streamed": seed(names_wav, [wav(r, data_size=0xFFFFFFFF) for r in raw]),
        "report_options": seed(names_raw + ["-di", "3", "-do", "-2", "-cn", "-60", "-sp", "-30"], raw),
        "wav_no_riff": seed(names_wav, [b"\0" * 44 + r for r in raw]),
        "wav_trailing_chunk": seed(names_wav, [wav(s, after=listed) for s in short]),
        "wav_16k": seed(names_wav, [wav(s, fmt(rate=16000)) for s in short]),
        "wav_stereo": seed(names_wav, [wav(s, fmt(channels=2)) for s in short]),
        "wav_8bit": seed(names_wav, [wav(s, fmt(bits=8)) for s in short]),
        "wav_float": seed(names_wav, [wav(s, fmt(tag=3, bits=32)) for s in short]),
        "wav_alaw": seed(names_wav, [wav(s, fmt(tag=6, bits=8)) for s in short]),
        "wav_data_first": seed(names_wav, [b"RIFF\0\0\0\0WAVE" + chunk(b"data", s) + chunk(b"fmt ", fmt()) for s in short]),
        "wav_truncated": seed(names_wav, [wav(s)[:30] for s in short]),
        "wav_short_fmt": seed(names_wav, [wav(s, fmt()[:14]) for s in short]),
        "names_odd": seed(["a b.wav", "\u00e4.raw", "dir.wav/x"], short),
        "usage": seed(["speech.raw", "input.raw"], short),
        "invalid_option": seed(names_raw + ["-x"], short),
        "missing_value": seed(names_raw + ["-di"], short),
        "empty": b"",
    }
    os.makedirs(CORPUS, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(CORPUS, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
