"""The peer of the shell benchmark: the same page, bridge and engine answers in
Debian's python3-webview (GTK backend). Usage: pywebview_shell.py PAGE"""
import json
import re
import sys
from concurrent.futures import ThreadPoolExecutor

import gi

# Debian ships WebKitGTK's 4.1 API; this pywebview asks for 4.0, which has the
# same calls.
_require = gi.require_version
gi.require_version = lambda ns, v: _require(ns, "4.1" if ns == "WebKit2" else v)
import webview  # noqa: E402

IDENT = re.compile(r"[0-9]{1,10}")


def dispatch(payload):
    if isinstance(payload, str):
        payload = json.loads(payload)
    if isinstance(payload, dict) and payload.get("op") == "echo":
        return json.dumps({"ok": True, "value": payload.get("value")}, separators=(",", ":"))
    return json.dumps({"ok": False, "error": "unknown request"}, separators=(",", ":"))


class Bridge:
    def __init__(self):
        self._window = None
        self._pool = ThreadPoolExecutor(max_workers=3)

    def request(self, ident, payload):
        text = str(ident)
        if not IDENT.fullmatch(text) or len(payload) > 20000:
            return None
        self._pool.submit(self._task, text, payload)
        return None

    def _task(self, text, payload):
        result = dispatch(payload)
        script = "onNativeResult(%d,JSON.parse(%s))" % (int(text), json.dumps(result))
        try:
            self._window.evaluate_js(script)
        except Exception:
            pass

    def startMonitor(self):
        return None

    def stopMonitor(self):
        return None


INSTALL = """window.Native = {
  request: function (id, payload) { return pywebview.api.request(id, payload); },
  startMonitor: function () { return pywebview.api.startMonitor(); },
  stopMonitor: function () { return pywebview.api.stopMonitor(); }
};
refresh();"""


def main():
    bridge = Bridge()
    window = webview.create_window("qel Corvane", sys.argv[1], js_api=bridge, width=1240,
                                   height=900, min_size=(920, 650), background_color="#0a1017")
    bridge._window = window

    def loaded():
        window.evaluate_js(INSTALL)

    window.loaded += loaded
    webview.start(gui="gtk", http_server=True)
    bridge._pool.shutdown(wait=False)


if __name__ == "__main__":
    main()
