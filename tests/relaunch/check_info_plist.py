"""Checks the property list embedded in the macOS executable: well-formed XML with the bundle
identifier, the bundle name and the Bluetooth usage description macOS shows when it asks the
user for the permission."""

import plistlib
import sys


def main(path: str) -> int:
    try:
        with open(path, "rb") as f:
            info = plistlib.load(f, fmt=plistlib.FMT_XML)
    except Exception as e:  # malformed XML or not a property list
        print(f"{path}: not a well-formed XML property list: {e}", file=sys.stderr)
        return 1
    problems = []
    if not isinstance(info, dict):
        problems.append("the top level is not a dictionary")
        info = {}
    for key in ("CFBundleIdentifier", "CFBundleName"):
        if info.get(key) != "vizizaru":
            problems.append(f"{key} is {info.get(key)!r}, not 'vizizaru'")
    usage = info.get("NSBluetoothAlwaysUsageDescription")
    if not isinstance(usage, str) or "gimbal" not in usage or "Bluetooth LE" not in usage:
        problems.append(f"NSBluetoothAlwaysUsageDescription is {usage!r}: it must say that the "
                        "tool connects to the gimbal over Bluetooth LE")
    for p in problems:
        print(f"{path}: {p}", file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
