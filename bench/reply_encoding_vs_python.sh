#!/usr/bin/env bash
# One 20000-character Persian text encoded as one ASCII-only JSON string: the
# bridge's C++ encoding against Python's json.dumps(text, ensure_ascii=True).
# Both must give the same bytes; prints seconds per call and the ratio.
#   bench/reply_encoding_vs_python.sh [build-dir]   (default build/default)
# PYTHON picks the interpreter; by default Debian's own /usr/bin/python3.
set -euo pipefail
cd "$(dirname "$0")/.."
bench=${1:-build/default}/bin/bridge_bench
python=${PYTHON:-/usr/bin/python3}
[ -x "$bench" ] || { echo "no $bench: build the default preset first" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$python" - "$work/text" <<'PY'
import sys
line = 'قیمت "توکن" امروز ۱۲٪ بالا رفت؛ خرید\u200cها زیاد شد\n'
text = (line * (20000 // len(line) + 1))[:20000]
assert len(text) == 20000
open(sys.argv[1], 'w', encoding='utf-8', newline='').write(text)
PY

cpp=$("$bench" --encode-file "$work/text" "$work/cpp.json")

"$python" - "$work/text" "$work/cpp.json" "$cpp" <<'PY'
import json, sys, timeit
text = open(sys.argv[1], encoding='utf-8', newline='').read()
if json.dumps(text, ensure_ascii=True).encode('ascii') != open(sys.argv[2], 'rb').read():
    sys.exit('the two encodings differ')
timer = timeit.Timer(lambda: json.dumps(text, ensure_ascii=True))
number, _ = timer.autorange()
py = min(timer.repeat(repeat=5, number=number)) / number
cpp = float(sys.argv[3])
print(f'text: 20000 characters, {len(text.encode("utf-8"))} bytes of UTF-8')
print(f'C++ nlohmann dump(ensure_ascii): {cpp * 1e6:9.1f} us per call')
print(f'Python {sys.version.split()[0]} json.dumps:      {py * 1e6:9.1f} us per call')
print(f'ratio Python / C++: {py / cpp:.2f}')
PY
