"""The recordings table's driver for the Python module: replays the recording
named by its argument with poolsift.Scanner, as a Python program would. Output
and exit status as cpp_driver.cpp's; the replay's warning is the UserWarning
the module issues."""

import json
import sys
import warnings

import poolsift


def main(path):
    try:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            scanner = poolsift.Scanner(progress=lambda message: print(message, file=sys.stderr), replay=path)
    except poolsift.Error as error:
        print(f"{error.kind}: {error}", file=sys.stderr)
        return 2
    for warning in caught:
        assert warning.category is UserWarning, warning
        print(f"warning: {warning.message}", file=sys.stderr)
    try:
        with scanner:
            text = scanner.scan_json()
    except poolsift.Error as error:
        print(f"{error.kind}: {error}", file=sys.stderr)
        return 1
    assert list(json.loads(text)) == ["ranked", "examined", "skipped"], text
    print(text)
    return 0


if __name__ == "__main__":
    sys.stdout.reconfigure(encoding="utf-8")
    sys.stderr.reconfigure(encoding="utf-8")
    sys.exit(main(sys.argv[1]))
