"""How long the page is gone when its web process dies: the built paneshell
with a page that reports each refresh(), its WebKitWebProcess killed with
SIGKILL, and the time from the kill to the page's next refresh() report.

Two kills a round, ten rounds (medians of 10):
  - a first kill, more than 10 s after the page last came back: the window
    loads the page again at once;
  - a second kill, one second after the page came back from the first: the
    window shows its note for a second (the crash recovery's first wait) and
    then loads the page.
Run under a display, e.g.
    xvfb-run -a python3 bench/recovery_time.py --paneshell build/default/bin/paneshell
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

PAGE = """<!doctype html><meta charset=utf-8><title>recovery</title><body><script>
function onNativeResult() {}
function refresh() {
  fetch('http://127.0.0.1:%(port)d/r', {method: 'POST', mode: 'no-cors', body: 'refresh'});
  // A page at work: requests keep going while it lives.
  setInterval(function () { window.Native.request(1, '{"op":"echo","value":1}'); }, 20);
}
</script></body>"""


class Collector(http.server.BaseHTTPRequestHandler):
    refreshes = []
    changed = threading.Condition()

    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", 0)))
        with Collector.changed:
            Collector.refreshes.append(time.monotonic())
            Collector.changed.notify_all()
        self.send_response(200)
        self.end_headers()

    def log_message(self, *args):
        pass


def wait_for_refresh(count, limit=60):
    with Collector.changed:
        if not Collector.changed.wait_for(lambda: len(Collector.refreshes) >= count, limit):
            raise RuntimeError("the page did not come back")
        return Collector.refreshes[count - 1]


def web_processes(pid):
    """The WebKitWebProcess children of `pid`."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                stat = f.read()
        except OSError:
            continue
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        parent = int(stat.rsplit(")", 1)[1].split()[1])
        if parent == pid and name == "WebKitWebProces":
            found.append(int(entry))
    return found


def kill_and_time(shell, count):
    """Kills the page's web process; ms until the `count`th refresh()."""
    victims = web_processes(shell.pid)
    if not victims:
        raise RuntimeError("no web process to kill")
    killed = time.monotonic()
    for pid in victims:
        os.kill(pid, signal.SIGKILL)
    return (wait_for_refresh(count) - killed) * 1000


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--paneshell", required=True)
    parser.add_argument("--rounds", type=int, default=10)
    args = parser.parse_args()

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Collector)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    work = tempfile.mkdtemp(prefix="recovery_time_")
    try:
        app = os.path.join(work, "app")
        os.makedirs(os.path.join(app, "assets"))
        shutil.copy(args.paneshell, os.path.join(app, "paneshell"))
        with open(os.path.join(app, "assets", "desktop_index.html"), "w", encoding="utf-8") as f:
            f.write(PAGE % {"port": server.server_address[1]})
        env = dict(os.environ, LOCALAPPDATA=os.path.join(work, "local"), HOME=work)
        shell = subprocess.Popen([os.path.join(app, "paneshell")], env=env,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        first, second = [], []
        try:
            back = wait_for_refresh(1)
            seen = 1
            for _ in range(args.rounds):
                # More than 10 s after the page came back: reloaded at once.
                time.sleep(max(0.0, back + 11 - time.monotonic()))
                seen += 1
                first.append(kill_and_time(shell, seen))
                time.sleep(1)
                seen += 1
                second.append(kill_and_time(shell, seen))
                back = wait_for_refresh(seen)
                if shell.poll() is not None:
                    raise RuntimeError("paneshell ended")
        finally:
            shell.terminate()
            shell.wait(30)
    finally:
        shutil.rmtree(work, ignore_errors=True)

    for name, times in (("first kill (reload at once)", first),
                        ("second kill, 1 s after the page came back (note, 1 s wait)", second)):
        print("%-60s median %5.0f ms  (min %5.0f, max %5.0f, n=%d)"
              % (name, statistics.median(times), min(times), max(times), len(times)))


if __name__ == "__main__":
    sys.exit(main())
