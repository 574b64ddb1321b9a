"""Runs every row of recordings.json through one front-end and checks its outcome.

    run_recordings.py FRONT_END -- COMMAND...

The recordings are made afresh in a temporary folder from the row's recipe;
COMMAND plus the recording's path is run once per row. Every front-end takes
part the same way: the result's JSON on stdout, each progress message on a
line of stderr, then a replay's warning and the failure that ended the run
("[prog: ]warning: <text>", "[prog: ]<Kind>: <message>"), and its exit status.
Those drivers are the commands themselves (poolsift-scan --json --replay,
python3 -m poolsift --json --replay) and one small program each for the C++
API, the C interface and the Python module.

A row may skip a front-end by name with its reason ("skip"); every row says why.
Under Wine (COMMAND starts with cmake/wine-exec.sh) a row that differs is run
once more, 5 s later, and both runs are printed: a new Wine prefix has been
seen to lose a program's whole output in its first seconds.
"""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", "..", ".."))
SAMPLE = os.path.join(ROOT, "examples", "sample-scan.jsonl")
DATA = os.path.join(ROOT, "tests", "poolsift", "data")

# poolsift-scan names itself on every message, a scan's error included; the
# drivers and the Python command are read with or without a program's name.
ANY_PREFIX = r"(?:(?:poolsift-scan|python3 -m poolsift): )?"
OWN_PREFIX = {"poolsift_scan": re.escape("poolsift-scan: ")}


def message_patterns(front_end):
    """The replay's warning and the failure that ended the run, as `front_end` writes them."""
    prefix = OWN_PREFIX.get(front_end, ANY_PREFIX)
    return re.compile(prefix + r"warning: (.*)"), re.compile(prefix + r"([A-Z][A-Za-z]*Error): (.*)")


def sample_lines():
    with open(SAMPLE, encoding="utf-8") as f:
        return f.read().split("\n")[:-1]  # the file ends with its newline


def exchange_url(line):
    return json.loads(line)["url"]


def make_recording(recipe, folder, name):
    """The path of the row's recording, made in `folder`."""
    path = os.path.join(folder, recipe.get("name", name + ".jsonl"))
    os.makedirs(os.path.dirname(path), exist_ok=True)
    if recipe.get("missing"):
        return path
    if recipe.get("folder"):
        os.makedirs(path)
        return path
    if "data" in recipe:
        shutil.copyfile(os.path.join(DATA, recipe["data"]), path)
        return path
    if "text" in recipe:
        with open(path, "w", encoding="utf-8", newline="") as f:
            f.write(recipe["text"])
        return path
    lines = sample_lines()
    # Edits name the sample's lines, counted from 1; the later ones go first so
    # that an insertion does not move the lines the others name.
    for edit in sorted(recipe.get("edits", []), key=lambda e: -e["line"]):
        at = edit["line"] - 1
        if "error" in edit:  # the request failed while it was recorded
            lines[at] = json.dumps({"url": exchange_url(lines[at]), "error": edit["error"],
                                    "message": edit["message"]}, ensure_ascii=False)
        elif "busy" in edit:  # a busy reply, then the one recorded there
            busy = {"url": exchange_url(lines[at]), "status": 429,
                    "headers": [["Retry-After", str(edit["busy"])]], "body": ""}
            lines.insert(at, json.dumps(busy))
        else:
            old, new = edit["replace"]
            assert lines[at].count(old) == 1, (edit, lines[at].count(old))
            lines[at] = lines[at].replace(old, new)
    text = "".join(line + "\n" for line in lines[:recipe.get("lines", len(lines))])
    if "cut" in recipe:  # a write that died inside the next line
        text += lines[recipe["lines"]][:recipe["cut"]]
    with open(path, "w", encoding="utf-8", newline="") as f:
        f.write(text)
    return path


def outcome_of(command, recording, patterns):
    run = subprocess.run(command + [recording], capture_output=True, timeout=120)
    out = run.stdout.decode("utf-8").replace("\r\n", "\n")
    err = run.stderr.decode("utf-8").replace("\r\n", "\n")
    lines = err.split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    got = {"exit": run.returncode, "error": None, "message": None, "warnings": [], "progress": [],
           "stdout": out, "stderr": err}
    warning_line, failure_line = patterns
    if lines and run.returncode != 0:
        failure = failure_line.fullmatch(lines[-1])
        if failure:
            got["error"], got["message"] = failure.group(1), failure.group(2)
            lines.pop()
    for line in lines:
        warning = warning_line.fullmatch(line)
        if warning:
            got["warnings"].append(warning.group(1))
        else:
            got["progress"].append(line)
    return got


def expected_result(row):
    if row.get("result") is None:
        return ""
    with open(os.path.join(HERE, row["result"]), encoding="utf-8") as f:
        text = f.read().rstrip("\n")
    if "result_replace" in row:  # the sample's result with one text changed
        old, new = row["result_replace"]
        assert text.count(old) == 1, row["name"]
        text = text.replace(old, new)
    return text + "\n"


def shown(value, limit=300):
    text = repr(value)
    return text if len(text) <= limit else text[:limit] + f"... ({len(text)} characters)"


def check(row, got, path):
    """What differs from the row's expectation, as a list of texts."""
    differences = []

    def expect(what, actual, wanted):
        if actual != wanted:
            differences.append(f"{what}: got {shown(actual)}, expected {shown(wanted)}")

    expect("exit status", got["exit"], row["exit"])
    expect("error kind", got["error"], row["error"])
    if row.get("message") is not None and got["message"] is not None:
        wanted = row["message"].replace("{path}", path)
        if wanted not in got["message"]:
            differences.append(f"error message: {got['message']!r} does not hold {wanted!r}")
    warnings = [row["warning"].replace("{path}", path)] if row.get("warning") else []
    expect("warnings", got["warnings"], warnings)
    expect("last progress line", got["progress"][-1] if got["progress"] else None, row["last_progress"])
    expect("progress lines", len(got["progress"]), row["progress_lines"])
    expect("result", got["stdout"], expected_result(row))
    return differences


def main():
    front_end = sys.argv[1]
    if len(sys.argv) < 4 or sys.argv[2] != "--":
        sys.exit(__doc__)
    command = sys.argv[3:]
    patterns = message_patterns(front_end)
    with open(os.path.join(HERE, "recordings.json"), encoding="utf-8") as f:
        rows = json.load(f)["rows"]
    failed = 0
    with tempfile.TemporaryDirectory(prefix="recordings-") as folder:
        for row in rows:
            reason = row.get("skip", {}).get(front_end)
            if reason:
                print(f"SKIP {row['name']}: {reason}")
                continue
            path = make_recording(row["recording"], folder, row["name"])
            got = outcome_of(command, path, patterns)
            differences = check(row, got, path)
            if differences and os.path.basename(command[0]) == "wine-exec.sh":
                print(f"again {row['name']}: the first run under Wine differed:")
                for difference in differences:
                    print(f"  {difference}")
                time.sleep(5)
                got = outcome_of(command, path, patterns)
                differences = check(row, got, path)
            if differences:
                failed += 1
                print(f"FAIL {row['name']}")
                for difference in differences:
                    print(f"  {difference}")
                print("  stderr:\n    " + got["stderr"].rstrip("\n").replace("\n", "\n    "))
            else:
                print(f"ok   {row['name']}")
    print(f"{front_end}: {len(rows)} rows, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.stdout.reconfigure(encoding="utf-8")
    sys.exit(main())
