"""poolsift-scan as a user meets it, against a local TLS server that answers
from a cassette: Ctrl+C (SIGINT) during a recording and between the rounds of a
watch, a second Ctrl+C, the status line on a terminal, and replays of what such
runs leave behind.

The live runs use poolsift_scan_routed, the command itself with its requests
sent to the local server; replays use poolsift-scan.
"""

import fcntl
import json
import os
import pty
import select
import signal
import struct
import subprocess
import tempfile
import termios
import time
import unittest

SCAN = os.environ["POOLSIFT_SCAN"]
ROUTED = os.environ["POOLSIFT_SCAN_ROUTED"]
SERVER = os.environ["CASSETTE_SERVER"]
SAMPLE = os.environ["POOLSIFT_SAMPLE_SCAN"]
DATA = os.environ["POOLSIFT_DATA"]
INTERRUPTED = "poolsift-scan: interrupted"
NO_REPLY = "poolsift-scan: URLError: cassette has no exchange left for https://"


def wait_until(test, what, timeout):
    deadline = time.monotonic() + timeout
    while not test():
        if time.monotonic() > deadline:
            raise AssertionError(f"no {what} within {timeout} s")
        time.sleep(0.05)


def lines_of(path):
    try:
        with open(path, encoding="utf-8") as f:
            return f.read().splitlines(keepends=True)
    except FileNotFoundError:
        return []


def last_line(text):
    return text.rstrip("\n").rsplit("\n", 1)[-1]


class LocalServer:
    """cassette_server over `cassette` in a folder of its own."""

    def __init__(self, cassette, folder, delay=None):
        args = [SERVER, cassette, folder] + (["--delay", str(delay)] if delay else [])
        self.process = subprocess.Popen(args)
        port_file = os.path.join(folder, "port")
        wait_until(lambda: os.path.exists(port_file) or self.process.poll() is not None,
                   "server port", 30)
        if self.process.poll() is not None:
            raise AssertionError(f"cassette_server ended with {self.process.returncode}")
        with open(port_file) as f:
            self.port = f.read().strip()
        self.environment = dict(os.environ, POOLSIFT_TEST_CA_FILE=os.path.join(folder, "ca.pem"),
                                POOLSIFT_TEST_PORT=self.port)

    def stop(self):
        self.process.kill()
        self.process.wait()


class Command(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="poolsift-cli-")
        self.servers = []

    def tearDown(self):
        for server in self.servers:
            server.stop()

    def serve(self, cassette, delay=None):
        server = LocalServer(cassette, self.folder, delay)
        self.servers.append(server)
        return server

    def start(self, server, *args, **kwargs):
        kwargs.setdefault("stdout", subprocess.PIPE)
        kwargs.setdefault("stderr", subprocess.PIPE)
        return subprocess.Popen([ROUTED, *args], env=server.environment, **kwargs)

    def finish(self, process, timeout):
        """The process's exit status and output; it must end within `timeout` seconds."""
        try:
            out, err = process.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            process.kill()
            process.communicate()
            raise AssertionError(f"still running {timeout} s after Ctrl+C")
        return process.returncode, (out or b"").decode("utf-8"), (err or b"").decode("utf-8")

    def wait_for_stderr(self, process, text, timeout, seen):
        """Reads the process's standard error into `seen` until it holds `text`."""
        def arrived():
            ready, _, _ = select.select([process.stderr], [], [], 0.1)
            if ready:
                seen.append(os.read(process.stderr.fileno(), 65536).decode("utf-8"))
            return text in "".join(seen)

        wait_until(arrived, repr(text), timeout)

    def replay(self, *args):
        run = subprocess.run([SCAN, "--replay", *args], capture_output=True, text=True,
                             encoding="utf-8", timeout=60)
        return run.returncode, run.stdout, run.stderr

    def test_ctrl_c_during_a_recording_keeps_every_exchange_and_its_replay_ends_at_the_cut(self):
        server = self.serve(SAMPLE)
        cassette = os.path.join(self.folder, "cut.jsonl")
        scan = self.start(server, "--record", cassette, "--json")
        # The header and two pool lists: the scan now waits out the spacing.
        wait_until(lambda: len(lines_of(cassette)) >= 3, "two exchanges recorded", 60)
        scan.send_signal(signal.SIGINT)
        status, out, err = self.finish(scan, 10)
        self.assertEqual(status, 130, err)
        self.assertEqual(last_line(err), INTERRUPTED)
        self.assertEqual(err.count(INTERRUPTED), 1, err)
        self.assertEqual(out, "")
        lines = lines_of(cassette)
        self.assertGreaterEqual(len(lines), 3)
        for line in lines:  # whole lines only, each one JSON
            self.assertTrue(line.endswith("\n"), line[-80:])
            json.loads(line)

        status, out, err = self.replay(cassette)
        self.assertEqual(status, 1, err)
        self.assertTrue(last_line(err).startswith(NO_REPLY), err)
        self.assertEqual(out, "")

    def test_ctrl_c_between_rounds_ends_the_pause_at_once(self):
        server = self.serve(os.path.join(DATA, "empty-pages.jsonl"))
        cassette = os.path.join(self.folder, "watch.jsonl")
        scan = self.start(server, "--watch", "10", "--record", cassette)
        stderr = []
        # The first round is done and the pause has begun.
        self.wait_for_stderr(scan, "next scan (round 2) at ", 90, stderr)
        time.sleep(0.5)
        sent = time.monotonic()
        scan.send_signal(signal.SIGINT)
        status, out, err = self.finish(scan, 10)
        self.assertLess(time.monotonic() - sent, 5)
        self.assertEqual(status, 130, err)
        self.assertEqual(last_line("".join(stderr) + err), INTERRUPTED)
        self.assertIn("round 1, ", out)
        self.assertIn("No token passed all checks.", out)

        # The recording holds the one complete round; its replay ends after it.
        status, out, err = self.replay(cassette, "--watch", "10")
        self.assertEqual(status, 0, err)
        self.assertEqual(out.count("No token passed all checks."), 1, out)
        self.assertEqual(last_line(err), "poolsift-scan: the recording ends after round 1")

    def test_a_second_ctrl_c_ends_the_program_at_once(self):
        # Every reply takes 30 s: the first request is still on the wire.
        server = self.serve(SAMPLE, delay=30)
        scan = self.start(server)
        stderr = []
        self.wait_for_stderr(scan, "trending_pools / 1", 30, stderr)
        time.sleep(1)  # the request is on its way
        sent = time.monotonic()
        scan.send_signal(signal.SIGINT)
        time.sleep(0.5)
        if scan.poll() is None:
            scan.send_signal(signal.SIGINT)
        status, out, err = self.finish(scan, 10)
        self.assertLess(time.monotonic() - sent, 5)
        self.assertEqual(status, 130, err)
        self.assertIn(INTERRUPTED, "".join(stderr) + err)
        self.assertEqual(out, "")

    def test_the_status_line_on_a_terminal_shows_the_progress_and_is_erased(self):
        server = self.serve(SAMPLE)
        leader, follower = pty.openpty()
        fcntl.ioctl(follower, termios.TIOCSWINSZ, struct.pack("HHHH", 40, 160, 0, 0))
        environment = dict(server.environment, TERM="xterm")
        scan = subprocess.Popen([ROUTED], env=environment, stdout=subprocess.PIPE, stderr=follower)
        os.close(follower)
        screen = b""

        def read(seconds):
            nonlocal screen
            deadline = time.monotonic() + seconds
            while time.monotonic() < deadline:
                ready, _, _ = select.select([leader], [], [], 0.05)
                if ready:
                    try:
                        screen += os.read(leader, 65536)
                    except OSError:  # the other side closed
                        return

        read(4)
        text = screen.decode("utf-8", "replace")
        self.assertRegex(text, r"\[#+\.+\] [12]/20 requests, 1:5\d left  pool list [12]/4")
        scan.send_signal(signal.SIGINT)
        status, _, _ = self.finish(scan, 10)
        read(0.5)
        os.close(leader)
        self.assertEqual(status, 130)
        text = screen.decode("utf-8", "replace")
        # The line is erased before the message that ends the run.
        self.assertIn("\r\x1b[K" + INTERRUPTED, text)
        for row in text.split("\n"):  # never wider than the terminal
            self.assertLess(len(row.rsplit("\r", 1)[-1]), 160, row)

    def on_a_terminal(self, columns, *args, environment=None):
        """poolsift-scan with its standard output on a terminal `columns` wide: the lines it shows."""
        leader, follower = pty.openpty()
        fcntl.ioctl(follower, termios.TIOCSWINSZ, struct.pack("HHHH", 40, columns, 0, 0))
        env = dict(os.environ)
        env.pop("COLUMNS", None)
        env.update(environment or {})
        scan = subprocess.Popen([SCAN, *args], env=env, stdout=follower, stderr=subprocess.DEVNULL)
        os.close(follower)
        screen = b""
        while True:
            ready, _, _ = select.select([leader], [], [], 30)
            if not ready:
                break
            try:
                chunk = os.read(leader, 65536)
            except OSError:  # the other side closed
                break
            if not chunk:
                break
            screen += chunk
        os.close(leader)
        self.assertEqual(scan.wait(timeout=30), 0)
        return screen.decode("utf-8").replace("\r\n", "\n").split("\n")

    def test_the_table_fits_the_terminal(self):
        cases = [
            # name, terminal columns, COLUMNS, --wide, widest line, last column, left out
            ("80 columns", 80, None, False, 80, "tax buy/sell",
             "left out: source, 24 h range, 7 d range, dex (--wide shows them)"),
            ("160 columns", 160, None, False, 160, "dex", "left out: source (--wide shows it)"),
            ("COLUMNS before the terminal's size", 160, "80", False, 80, "tax buy/sell",
             "left out: source, 24 h range, 7 d range, dex (--wide shows them)"),
            ("COLUMNS that is no number", 80, "wide", False, 80, "tax buy/sell",
             "left out: source, 24 h range, 7 d range, dex (--wide shows them)"),
            ("--wide keeps every column", 80, None, True, None, "source", None),
        ]
        for name, columns, env_columns, wide, widest, last, left_out in cases:
            with self.subTest(name):
                environment = {"COLUMNS": env_columns} if env_columns else {}
                lines = self.on_a_terminal(columns, "--replay=" + SAMPLE, *(["--wide"] if wide else []),
                                           environment=environment)
                heading = next(line for line in lines if line.startswith("#  symbol"))
                self.assertTrue(heading.endswith(last), heading)
                if widest is not None:
                    for line in lines:
                        self.assertLessEqual(len(line), widest, line)
                notes = [line for line in lines if line.startswith("left out")]
                self.assertEqual(notes, [left_out] if left_out else [])
        # Into a pipe the table is as it always was, whatever COLUMNS says.
        run = subprocess.run([SCAN, "--replay", SAMPLE], capture_output=True, text=True, encoding="utf-8",
                             env=dict(os.environ, COLUMNS="80"), timeout=60)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertTrue(run.stdout.splitlines()[0].endswith("dex                 source"), run.stdout)
        self.assertNotIn("left out", run.stdout)

    def test_record_refuses_a_file_that_exists_and_force_replaces_it(self):
        server = self.serve(SAMPLE)
        recording = os.path.join(self.folder, "kept.jsonl")
        kept = "a file of the user's own\n"
        with open(recording, "w", encoding="utf-8") as f:
            f.write(kept)
        for form in (["--record", recording], ["--record=" + recording]):
            status, out, err = self.finish(self.start(server, *form, "--json"), 30)
            self.assertEqual(status, 2, err)
            self.assertEqual(err, f"poolsift-scan: recording {recording} exists already; --force replaces it\n")
            self.assertEqual(out, "")
            with open(recording, encoding="utf-8") as f:
                self.assertEqual(f.read(), kept)

        scan = self.start(server, "--record", recording, "--force", "--json")
        wait_until(lambda: len(lines_of(recording)) >= 2 and lines_of(recording)[-1].endswith("\n"),
                   "an exchange recorded", 60)
        scan.send_signal(signal.SIGINT)
        status, _, err = self.finish(scan, 10)
        self.assertEqual(status, 130, err)
        lines = lines_of(recording)
        self.assertNotIn(kept, lines)
        self.assertEqual(json.loads(lines[0])["cassette"], "poolsift")
        self.assertIn("trending_pools", json.loads(lines[1])["url"])


if __name__ == "__main__":
    unittest.main()
