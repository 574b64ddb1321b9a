"""Side by side: paneshell against the same page in python3-webview, and in a
bare WebKitGTK window (bench/peers/bare_webkit.cpp) that only opens the page and
calls its refresh(), which posts one message to the host: the floor for
start-up time and memory on this engine.

Measures, per shell, the time from process start to the page's first refresh(),
1000 echo round trips one after another and 1000 at once (not for the bare
window, which has no bridge), and the peak resident memory of the shell with its
web-view processes, both at the first refresh() (start-up) and after the echoes.
Run under a display, e.g.
    xvfb-run -a python3 bench/shell_bench.py --paneshell build/default/bin/paneshell \
        --bare build/default/bin/bare_webkit
"""
import argparse
import http.server
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))

PAGE = """<!doctype html><meta charset=utf-8><title>bench</title><body><script>
var COLLECTOR = 'http://127.0.0.1:%(port)d/r';
var waiting = {};
function onNativeResult(id, value) { var done = waiting[id]; delete waiting[id]; if (done) done(value); }
function ask(id) {
  return new Promise(function (resolve) {
    waiting[id] = resolve;
    window.Native.request(id, '{"op":"echo","value":"ping"}');
  });
}
var started = false;
async function refresh() {
  if (started) return;
  started = true;
  var first = Date.now();
  // The memory of start-up is taken while the page waits here.
  await fetch(COLLECTOR, {method: 'POST', mode: 'no-cors', body: JSON.stringify({started: true})});
  if (!window.Native) {
    // The bare window: one message to the host, and no bridge to measure.
    window.webkit.messageHandlers.host.postMessage('refreshed');
    fetch(COLLECTOR, {method: 'POST', mode: 'no-cors',
        body: JSON.stringify({first: first, sequential: null, parallel: null, answered: null})});
    return;
  }
  var t = performance.now();
  for (var i = 1; i <= 1000; ++i) await ask(i);
  var sequential = performance.now() - t;
  t = performance.now();
  var all = [], answered = 0;
  for (var j = 1001; j <= 2000; ++j) all.push(ask(j).then(function () { ++answered; }));
  // A shell that loses calls of a burst would never finish it.
  var complete = await Promise.race([Promise.all(all).then(function () { return true; }),
                                     new Promise(function (r) { setTimeout(r, 20000, false); })]);
  var parallel = complete ? performance.now() - t : null;
  fetch(COLLECTOR, {method: 'POST', mode: 'no-cors',
      body: JSON.stringify({first: first, sequential: sequential, parallel: parallel,
                            answered: answered})});
}
</script></body>"""


class Collector(http.server.BaseHTTPRequestHandler):
    results = []
    arrived = threading.Event()
    shell = None              # the process of the shell being measured
    startup_memory = None     # MiB, taken while the page waits at its first refresh()

    def do_POST(self):
        body = json.loads(self.rfile.read(int(self.headers.get("Content-Length", 0))))
        if body.get("started"):
            # The page awaits this reply before it goes on.
            Collector.startup_memory = peak_kib(tree(Collector.shell.pid)) / 1024
        else:
            Collector.results.append(body)
            Collector.arrived.set()
        self.send_response(200)
        self.end_headers()

    def log_message(self, *args):
        pass


def tree(pid):
    """pid and all its descendants."""
    parents = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                parents[int(entry)] = int(fields[1])
            except OSError:
                pass
    found, frontier = {pid}, [pid]
    while frontier:
        p = frontier.pop()
        for child, parent in parents.items():
            if parent == p and child not in found:
                found.add(child)
                frontier.append(child)
    return found


def peak_kib(pids):
    total = 0
    for pid in pids:
        try:
            with open("/proc/%d/status" % pid) as f:
                for line in f:
                    if line.startswith("VmHWM:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def run_once(command, env, limit=120):
    Collector.results.clear()
    Collector.arrived.clear()
    Collector.startup_memory = None
    start = time.time()
    proc = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            start_new_session=True)
    Collector.shell = proc
    try:
        if not Collector.arrived.wait(limit):
            raise RuntimeError("no result from %s" % command[0])
        result = dict(Collector.results[0])
        result["startup"] = result["first"] - start * 1000
        result["startup_memory"] = Collector.startup_memory
        result["memory"] = peak_kib(tree(proc.pid)) / 1024 if result["sequential"] is not None else None
        return result
    finally:
        os.killpg(proc.pid, signal.SIGTERM)
        proc.wait(30)


KEYS = ("startup", "sequential", "parallel", "answered", "startup_memory", "memory")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--paneshell", required=True)
    parser.add_argument("--bare", required=True, help="the bare WebKitGTK window (bare_webkit)")
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Collector)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    page = PAGE % {"port": server.server_address[1]}

    work = tempfile.mkdtemp(prefix="shell_bench_")
    try:
        app = os.path.join(work, "app")
        os.makedirs(os.path.join(app, "assets"))
        shutil.copy(args.paneshell, os.path.join(app, "paneshell"))
        page_file = os.path.join(app, "assets", "desktop_index.html")
        with open(page_file, "w", encoding="utf-8") as f:
            f.write(page)
        env = dict(os.environ, LOCALAPPDATA=os.path.join(work, "local"), HOME=work)
        shells = {
            "paneshell": [os.path.join(app, "paneshell")],
            "python3-webview": ["/usr/bin/python3", os.path.join(HERE, "peers", "pywebview_shell.py"),
                                page_file],
            "bare WebKitGTK": [args.bare, page_file],
        }
        # The shells take turns, so that a change in the machine's load meets all three.
        runs = {name: [] for name in shells}
        for _ in range(args.runs):
            for name, command in shells.items():
                if runs[name] is None:
                    continue
                try:
                    runs[name].append(run_once(command, env))
                except RuntimeError as e:
                    print("%s: %s" % (name, e), file=sys.stderr)
                    runs[name] = None
        figures = {name: {k: statistics.median(float("nan") if r[k] is None else r[k] for r in done)
                          for k in KEYS}
                   for name, done in runs.items() if done}
    finally:
        shutil.rmtree(work, ignore_errors=True)

    nothing = {k: float("nan") for k in KEYS}
    ours = figures.get("paneshell", nothing)
    peer = figures.get("python3-webview", nothing)
    bare = figures.get("bare WebKitGTK", nothing)
    rows = [("start to first refresh()", "ms", "startup"),
            ("1000 echoes in a row", "ms", "sequential"),
            ("1000 echoes at once", "ms", "parallel"),
            ("  of which answered", "", "answered"),
            ("peak memory at first refresh()", "MiB", "startup_memory"),
            ("peak memory after the echoes", "MiB", "memory")]

    def ratio(a, b):
        return a / b if b == b and b else float("nan")

    print("%-34s %12s %16s %15s %10s %10s" % ("median of %d runs" % args.runs, "paneshell",
                                              "python3-webview", "bare WebKitGTK", "/ python", "/ bare"))
    for label, unit, key in rows:
        print("%-34s %9.1f %-3s %12.1f %-3s %11.1f %-3s %9.2fx %9.2fx" % (
            label, ours[key], unit, peer[key], unit, bare[key], unit, ratio(ours[key], peer[key]),
            ratio(ours[key], bare[key])))
    print("ratios = paneshell / the other; below 1 is better for paneshell (except for 'answered'); "
          "nan: the shell did not finish within 20 s, or has no bridge (bare)")

if __name__ == "__main__":
    sys.exit(main())
