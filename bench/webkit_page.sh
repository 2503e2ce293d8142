#!/usr/bin/env bash
# What a long day and a streaming agent cost in the real web view (WebKitGTK), with the test
# build and the product page (probe tests/data/page_probe/webkit_costs.js): from gotoDate to the
# list drawn for days of 5,000 and 20,000 lines, beside the same number of plain rows drawn in the
# same page; on the 20,000-line day, one clock hour's row (about 1,700 lines) expanded and drawn,
# and a new line appended with it open and drawn, each the median of 9; the longest frame while
# that day loads beside the longest while a span on it is opened, each the median of 7; and the frame intervals
# while 2,000 agent chunks come through the shell's event path, all at once and paced at 10 every
# 16 ms, with the stream's blocks laid out only near the view (now) and every block laid out
# (before), interleaved. Printed with the machine's load. Runs in a scratch home on a virtual X
# server with a private session bus:
#
#   scripts/in-root --no-setup bench/webkit_page.sh [BUILD_DIR]
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
build=$(realpath "${1:-$here/../build}")

source "$here/session.sh" "$build"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
home=$scratch/home
mkdir -p "$home/meetings" "$home/reports"

# Today's 200 lines with a span over lines 10 to 20 (the stream's span), and the long days the
# probe opens: lines from 07:00 to 19:00 with three spans, as the Chromium page test's.
python3 - "$home/meetings" <<'PY'
import datetime, json, sys

def write(day, count, spans, start_hour, end_hour):
    base = datetime.datetime(day.year, day.month, day.day, tzinfo=datetime.timezone.utc)
    step = (end_hour - start_hour) * 3600 / max(count - 1, 1)
    starts = {a: b for a, b in spans}
    ends = {}
    with open(f"{sys.argv[1]}/{day:%Y-%m-%d}.jsonl", "w") as out:
        for i in range(count):
            at = base + datetime.timedelta(seconds=start_hour * 3600 + step * i)
            t = f"{at:%Y-%m-%dT%H:%M:%S}.{at.microsecond // 1000:03d}Z"
            line = {"t": t, "d": 1500, "text": f"Line {i} of the day, long enough to wrap now and then in the list."}
            if i in starts:
                sid = f"{at:%Y-%m-%dT%H%M%S}.{at.microsecond // 1000:03d}"
                line["span_start"] = {"id": sid, "title": f"Span {i}", "notes": "", "created_at": t}
                ends[starts[i]] = sid
            if i in ends:
                line["span_end"] = ends[i]
            out.write(json.dumps(line, separators=(",", ":")) + "\n")

today = datetime.datetime.now(datetime.timezone.utc).date()
write(today, 200, [(10, 20)], 0, 1)
for day, n in ((datetime.date(2025, 3, 3), 5000), (datetime.date(2025, 3, 4), 20000)):
    write(day, n, [(n // 5, n // 5 + 200), (n // 2, n // 2 + 100), (n * 4 // 5, n * 4 // 5 + 300)], 7, 19)
PY

report=$home/reports/webkit_costs.json
probed_run "$home" webkit_costs.js webkit_costs.json 600 || exit 1
python3 - "$report" "$(cut -d' ' -f1-3 /proc/loadavg)" "WebKitGTK $(pkg-config --modversion webkit2gtk-4.1 2>/dev/null)" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))["results"]
print(f"real web view {sys.argv[3] or '(WebKitGTK)'}; load average at the end {sys.argv[2]}")
if not r.get("ready"):
    print("the page did not come up:", json.dumps(r)[:2000])
    sys.exit(1)
for d in r["days"]:
    goal = 500 if d["lines"] == 5000 else 2000
    print(f"  {d['lines']} lines: gotoDate to drawn {d['drawn'][0]} ms, again {d['drawn'][1]} ms;"
          f" {d['lines']} plain rows drawn {d['plainRows']} ms; goal < {goal} ms")
o = r.get("openSpan")
if o:
    print(f"  20000 lines, the longest frame: loading the day, median {o['load']} ms {o['loadAll']};"
          f" opening a span on it, median {o['open']} ms {o['openAll']}; goal: opening no longer than loading")
h = r.get("hour")
if h:
    print(f"  20000 lines, one clock hour's row of {h['rows']} lines: expanded and drawn, median {h['expand']} ms"
          f" {h['expandAll']}; a new line with it open, rebuilt and drawn, median {h['append']} ms {h['appendAll']}")
for s in r["streams"]:
    how = f"paced {s['paced']} per 16 ms" if s["paced"] else "all at once"
    which = "every block laid out (before)" if s["before"] else "blocks near the view (now)"
    f = s["frames"]
    print(f"  stream {how}, {which}: {s['ms']} ms{'' if s['done'] else ' (NOT finished)'}; frames {f['frames']},"
          f" p50 {f['p50']}, p95 {f['p95']}, p99 {f['p99']}, max {f['max']} ms, over 50 ms {f['over50']}; goal p95 < 33 ms")
if r.get("errors"):
    print("  page errors:", r["errors"][:5])
PY
