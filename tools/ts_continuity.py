#!/usr/bin/env python3
"""Checks that MPEG transport stream files lost no packets: on every PID the
continuity counter of each packet that carries a payload is one more (modulo
16) than that of the PID's previous payload packet.

    ts_continuity.py [--skip BYTES] FILE...

--skip BYTES leaves out a head of that many bytes (12032 for a recording's
header). Null packets (PID 0x1FFF) and a repeated packet (the same counter
once more, which the standard allows) are not gaps; a packet marked
discontinuous in its adaptation field starts its PID anew.

Prints one JSON object per file: {"file", "packets", "gaps", "bad_sync",
"first_gaps": [[packet index, pid, expected, found], ...]}; the exit status is
1 when any file has a gap or a lost sync byte.
"""
import argparse
import json
import sys

PACKET = 188
CHUNK = PACKET * 8192


def check(path, skip=0):
    last = {}
    gaps, bad_sync, packets = 0, 0, 0
    first = []
    with open(path, "rb") as f:
        f.seek(skip)
        tail = b""
        while True:
            block = f.read(CHUNK)
            if not block:
                break
            data = tail + block
            whole = len(data) // PACKET * PACKET
            tail = data[whole:]
            for at in range(0, whole, PACKET):
                packets += 1
                if data[at] != 0x47:
                    bad_sync += 1
                    continue
                flags = data[at + 3]
                pid = (data[at + 1] & 0x1F) << 8 | data[at + 2]
                if pid == 0x1FFF or not flags & 0x10:
                    continue
                count = flags & 0x0F
                # adaptation field present, not empty, discontinuity indicator set
                if flags & 0x20 and data[at + 4] and data[at + 5] & 0x80:
                    last[pid] = count
                    continue
                before = last.get(pid)
                last[pid] = count
                if before is None or count == (before + 1) & 0x0F or count == before:
                    continue
                gaps += 1
                if len(first) < 10:
                    first.append([packets - 1, pid, (before + 1) & 0x0F, count])
    return {"file": str(path), "packets": packets, "gaps": gaps, "bad_sync": bad_sync, "first_gaps": first}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--skip", type=int, default=0)
    parser.add_argument("files", nargs="+")
    options = parser.parse_args()
    failed = False
    for path in options.files:
        result = check(path, options.skip)
        failed |= bool(result["gaps"] or result["bad_sync"])
        print(json.dumps(result), flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
