#!/usr/bin/env python3
"""Writes the fuzz seed corpora (fuzz/corpus for ns_measure's target,
fuzz/analyze_corpus for ns_analyze's, from a slice of the example
recordings; fuzz/results_corpus for the results target, from a batch's
outputs). Run from the repository root; the corpora are committed, so this
is only needed to change them."""
import os
import struct

EXAMPLES = "examples"
CORPUS = "fuzz/corpus"
ANALYZE_CORPUS = "fuzz/analyze_corpus"
RESULTS_CORPUS = "fuzz/results_corpus"
# Inputs that fail the results target's checks today (issue 22, rows 13 and
# 15); each moves into RESULTS_CORPUS with the fix that makes it pass.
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


def analyze_seed(args, manifest, files):
    out = bytes([len(args)])
    for a in args:
        out += (a if isinstance(a, bytes) else a.encode("utf-8")) + b"\0"
    out += struct.pack("<H", len(manifest)) + manifest
    out += struct.pack("<HH", len(files[0]), len(files[1]))
    return out + files[0] + files[1] + files[2]


def analyze_seeds(raw, short):
    names = ["speech.raw", "input.raw", "output.raw"]
    line = b"speech.raw\tinput.raw\toutput.raw"
    return {
        "text_report": analyze_seed(names, b"", raw),
        "json_report": analyze_seed(["--json"] + names, b"", raw),
        "svg_report": analyze_seed(["--svg", "p.svg"] + names, b"", raw),
        "wav_names": analyze_seed(["speech.wav", "input.wav", "output.wav"], b"",
                                  [wav(r) for r in raw]),
        "not_utf8_names": analyze_seed([b"caf\xe9.raw", b"\xed\xa0\x80.raw", b"\xef\xbf\xbe<&>.raw"],
                                       b"", raw),
        "settings": analyze_seed(["-di", "3", "--output-delay=-2", "-cn", "-60", "-sp", "-30"] + names,
                                 b"", raw),
        "settings_not_finite": analyze_seed(["-cn", "-1e999"] + names, b"", raw),
        "too_few_frames": analyze_seed(names, b"", short),
        "batch": analyze_seed(["--batch", "m.tsv", "--json"],
                              b"# tests\n" + line + b"\n" + line + b"\t0\t40\r\n", raw),
        "manifest_bom_tabs": analyze_seed(["--batch", "m.tsv"],
                                          b"\xef\xbb\xbf# c\n" + line + b"\t\t\n" + line + b"\t\t7\n", raw),
        "manifest_nul": analyze_seed(["--batch", "m.tsv"], b"sp\0eech.raw\tin,put.raw\t\"out\".raw\n", raw),
        "manifest_errors": analyze_seed(["--batch", "m.tsv"], b"a\tb\n", short),
        "manifest_comments_only": analyze_seed(["--batch", "m.tsv"], b"# nothing\n\n  \n", short),
        "options_bad": analyze_seed(["--shard", "3/2", "--jobs", "0", "--frobnicate"], b"", short),
    }


# A batch of three tests (one failed) as ns_analyze --batch prints it, in
# CSV and JSON lines, and its two shards of --shard K/2.
BATCH_HEADER = (b"speech,input,output,tnlr_db,nplr_db,snri_db,dsn_db,asl_db,pause_frames,status,"
                b"error,input_delay,output_delay,input_delay_source,output_delay_source,warnings,"
                b"noise,snr\n")
CSV_ROWS = [
    b"speech.raw,input.raw,output.raw,29.573303,16.293541,13.904433,-2.389108,"
    b"-25.981541572500504,63,ok,,0,0,given,given,,babble,5\n",
    b"s2.raw,i2.raw,o2.raw,32.720601,15.668386,13.247013,-2.421373,-26.68404039680436,31,ok,,"
    b"0,0,given,given,,car,\n",
    b"speech.raw,missing.raw,output.raw,,,,,,,error,cannot open the input file missing.raw: "
    b"no such file or directory,0,0,given,given,,,5\n",
]
JSON_ROWS = [
    b'{"speech":"speech.raw","input":"input.raw","output":"output.raw","input_delay":0,'
    b'"output_delay":0,"input_delay_source":"given","output_delay_source":"given",'
    b'"tnlr_db":29.573303,"nplr_db":16.293541,"snri_db":13.904433,"dsn_db":-2.389108,'
    b'"asl_db":-25.981541572500504,"pause_frames":63,"status":"ok","error":null,"warnings":[],'
    b'"tags":{"noise":"babble","snr":"5"}}\n',
    b'{"speech":"s2.raw","input":"i2.raw","output":"o2.raw","input_delay":0,"output_delay":0,'
    b'"input_delay_source":"given","output_delay_source":"given","tnlr_db":32.720601,'
    b'"nplr_db":15.668386,"snri_db":13.247013,"dsn_db":-2.421373,"asl_db":-26.68404039680436,'
    b'"pause_frames":31,"status":"ok","error":null,"warnings":[],"tags":{"noise":"car"}}\n',
    b'{"speech":"speech.raw","input":"missing.raw","output":"output.raw","input_delay":0,'
    b'"output_delay":0,"input_delay_source":"given","output_delay_source":"given",'
    b'"tnlr_db":null,"nplr_db":null,"snri_db":null,"dsn_db":null,"asl_db":null,'
    b'"pause_frames":null,"status":"error","error":"cannot open the input file missing.raw: '
    b'no such file or directory","warnings":[],"tags":{"snr":"5"}}\n',
]
# Each JSON line ends with the build's version and the settings.
JSON_ROW_END = (b',"version":"1.0.0","settings":{"input_delay":0,"output_delay":0,'
                b'"comfort_noise_max_db":-48,"pause_threshold_db":-35}}\n')
JSON_ROWS = [row[:-len(b"}\n")] + JSON_ROW_END for row in JSON_ROWS]
DIGEST = b"15477166ac84ac641815bc36a71f52fe7af2d03ff79dc0498bdc5f0f4ba0db41"
SETTINGS = b"-di 0 -do 0 -cn -48 -sp -35"


def shard(k, n, json, rows, failed, tests=3):
    fmt_name = b"jsonl" if json else b"csv"
    head = (b"# ns_analyze shard %d/%d: %s, rows %d of %d, manifest sha256 %s, settings %s\n"
            % (k, n, fmt_name, len(rows), tests, DIGEST, SETTINGS))
    end = b"# ns_analyze shard %d/%d ends: rows %d, failed %d\n" % (k, n, len(rows), failed)
    return head + (b"" if json else BATCH_HEADER) + b"".join(rows) + end


def failed_in(rows):
    return sum(b",error," in r or b'"status":"error"' in r for r in rows)


def shards_of(rows, json, n):
    return [shard(k, n, json, rows[k - 1::n], failed_in(rows[k - 1::n])) for k in range(1, n + 1)]


def results_seed(choices, gate, title, baseline, candidate, shards=()):
    out = bytes([choices | len(shards) << 2]) + gate + b"\0" + title + b"\0"
    for part in [baseline, candidate, *shards]:
        out += struct.pack("<H", len(part)) + part
    return out


def results_seeds():
    csv = BATCH_HEADER + b"".join(CSV_ROWS)
    jsonl = b"".join(JSON_ROWS)
    worse = csv.replace(b"13.904433", b"12.5").replace(b"-2.421373", b"-3.1")
    odd_names = (b"\xef\xbb\xbf" + BATCH_HEADER +
                 b'"a,b.raw","say ""hi"".raw","line\nbreak.raw",1,2,3,4,5,6,ok,,0,0,given,given,,'
                 b'"x,y",\xff\xfe\n'
                 b"<&>.raw,caf\xe9.raw,o.raw,nan,nan,nan,nan,,,ok,,0,0,given,given,,=1+2,\r\n"
                 b"\n")
    return {
        "csv_pair_gated": results_seed(0, b"snri=0.5,dsn=0.2", b"release", csv, worse),
        "jsonl_pair": results_seed(1, b"tnlr=0", b"", jsonl, jsonl),
        "csv_against_jsonl": results_seed(2, b"", b"t</title><script>", csv, jsonl),
        "odd_names": results_seed(3, b"nplr=1", b"caf\xe9 & <b>", odd_names, csv),
        "gate_bad": results_seed(0, b"snr=1,", b"", csv, b""),
        "not_results": results_seed(0, b"", b"", b"a,b\n1,2\n", b"{\"speech\":1}\n"),
        "merge_csv": results_seed(0, b"", b"", b"", b"", shards_of(CSV_ROWS, False, 2)),
        "merge_jsonl": results_seed(0, b"", b"", b"", b"", shards_of(JSON_ROWS, True, 3)),
        "merge_mixed": results_seed(0, b"", b"", b"", b"",
                                    [shards_of(CSV_ROWS, False, 2)[0],
                                     shards_of(JSON_ROWS, True, 2)[1]]),
        "merge_cut": results_seed(0, b"", b"", b"", b"",
                                  [s[:-20] for s in shards_of(CSV_ROWS, False, 2)]),
        "shard_as_results": results_seed(0, b"", b"", shards_of(CSV_ROWS, False, 1)[0], csv),
        # Figures so large that their plots' axes lose every round step.
        "page_huge_figures": results_seed(
            0, b"tnlr=1", b"", csv.replace(b"29.573303", b"3e32").replace(b"32.720601", b"3e32"),
            csv.replace(b"16.293541", b"1e16").replace(b"15.668386", b"10000000000000002")),
        # A header naming a column twice and a tag after the batch's columns
        # that bears one of their names.
        "csv_duplicate_columns": results_seed(
            1, b"tnlr=0.1", b"", BATCH_HEADER.replace(b",snr\n", b",snr,status\n") +
            b"".join(r[:-1] + b",OK\n" for r in CSV_ROWS), csv),
        # Tag keys that are empty, markup, escaped or one of the figures', a NUL in a value.
        "jsonl_odd_tags": results_seed(
            2, b"dsn=0", b"\xff", jsonl.replace(b'"tags":{"noise":"car"}',
                                              b'"tags":{"":"e","<k>":"&","\\u00e9":"a\\u0000b",'
                                              b'"tnlr_db":"1"}'), jsonl),
    }


def results_faults():
    csv = BATCH_HEADER + b"".join(CSV_ROWS)
    two = shards_of(CSV_ROWS, False, 2)
    jsonl_two = shards_of(JSON_ROWS, True, 2)
    infinite = csv.replace(b"13.904433", b"inf")
    minus_infinite = csv.replace(b"13.904433", b"-inf")
    return {
        # A merged row that is no CSV row of the batch's header.
        "merge_garbage_row": results_seed(0, b"", b"", b"", b"",
                                          [two[0].replace(CSV_ROWS[0], b"x\n"), two[1]]),
        # A JSON line that is not JSON.
        "merge_not_json": results_seed(0, b"", b"", b"", b"",
                                       [jsonl_two[0].replace(JSON_ROWS[0], b"{not json\n"),
                                        jsonl_two[1]]),
        # A status of OK, which the batch never writes.
        "merge_status_upper": results_seed(0, b"", b"", b"", b"",
                                           [two[0].replace(b",ok,", b",OK,"), two[1]]),
        # An end line counting no failure where a row failed.
        "merge_end_line_edited": results_seed(0, b"", b"", b"", b"",
                                              [two[0].replace(b"failed 1", b"failed 0"), two[1]]),
        # Infinite figures; their difference has no mean, and the gate passed.
        "gate_infinite": results_seed(0, b"snri=0.5", b"", infinite, minus_infinite),
    }


def write_corpus(folder, seeds):
    os.makedirs(folder, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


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
    write_corpus(CORPUS, seeds)
    write_corpus(ANALYZE_CORPUS, analyze_seeds(raw, short))
    # The faults the results target found, kept as seeds now that they are mended.
    write_corpus(RESULTS_CORPUS, {**results_seeds(), **results_faults()})


if __name__ == "__main__":
    main()
