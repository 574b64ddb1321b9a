#!/usr/bin/env bash
# Answers of 20000 characters encoded as one ASCII-only JSON string: the bridge's
# reply encoder (and nlohmann/json's dump, its reference) against Python's
# json.dumps(text, ensure_ascii=True), side by side in one run. Three texts:
# Persian (the bench text), all ASCII, and Persian with emoji (beyond the BMP).
# All three encodings must give the same bytes; prints microseconds per call and
# the ratio Python / ours per text.
#   bench/reply_encoding_vs_python.sh [build-dir]   (default build/default)
# PYTHON picks the interpreter; by default Debian's own /usr/bin/python3.
set -euo pipefail
cd "$(dirname "$0")/.."
bench=${1:-build/default}/bin/bridge_bench
python=${PYTHON:-/usr/bin/python3}
[ -x "$bench" ] || { echo "no $bench: build the default preset first" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$python" - "$work" <<'PY'
import os, sys
lines = {
    'persian': 'قیمت "توکن" امروز ۱۲٪ بالا رفت؛ خرید\u200cها زیاد شد\n',
    'ascii': 'Token "price" rose 12% today; buys\\sells at 0.0042/BNB\n',
    'emoji': 'قیمت "توکن" 🚀 امروز ۱۲٪ بالا رفت 📈 خرید\u200cها 😀 زیاد شد\n',
}
for name, line in lines.items():
    text = (line * (20000 // len(line) + 1))[:20000]
    assert len(text) == 20000
    with open(os.path.join(sys.argv[1], name), 'w', encoding='utf-8', newline='') as f:
        f.write(text)
PY

for name in persian ascii emoji; do
  "$bench" --encode-file "$work/$name" "$work/$name.json" >"$work/$name.times"
done

"$python" - "$work" <<'PY'
import json, os, sys, timeit
work = sys.argv[1]
print(f'Python {sys.version.split()[0]} json.dumps(text, ensure_ascii=True) against the reply encoder '
      '(best of 5 runs of >= 0.2 s each)')
print(f'{"text (20000 characters)":<28} {"UTF-8 bytes":>11} {"ours us":>9} {"nlohmann us":>12} '
      f'{"python us":>10} {"python/ours":>12}')
for name in ('persian', 'ascii', 'emoji'):
    text = open(os.path.join(work, name), encoding='utf-8', newline='').read()
    if json.dumps(text, ensure_ascii=True).encode('ascii') != open(os.path.join(work, name + '.json'), 'rb').read():
        sys.exit(f'{name}: the encodings differ')
    timer = timeit.Timer(lambda: json.dumps(text, ensure_ascii=True))
    number, _ = timer.autorange()
    py = min(timer.repeat(repeat=5, number=number)) / number
    ours, reference = (float(x) for x in open(os.path.join(work, name + '.times')).read().split())
    print(f'{name:<28} {len(text.encode("utf-8")):>11} {ours * 1e6:>9.1f} {reference * 1e6:>12.1f} '
          f'{py * 1e6:>10.1f} {py / ours:>11.2f}x')
print('python/ours above 1 means the reply encoder is faster')
PY
