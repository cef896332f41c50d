#!/usr/bin/python3
"""Holds gathhost --json reports against the report's JSON Schema, with Debian's python3-jsonschema.
   check_report.py SCHEMA REPORT                    one line: "REPORT: valid" (status 0) or
                                                    "REPORT: invalid: <what> at <where>" (status 1)
   check_report.py --refuses-broken SCHEMA REPORT   REPORT must be valid, and every copy of it broken in
                                                    one field by the table below must not (status 0)
A file that cannot be read as JSON, or a schema that is no draft 2020-12 schema, gives status 2."""
import copy
import json
import sys

import jsonschema
from jsonschema.exceptions import best_match

REMOVE = object()

# Each breaks one field the way a change of the writer could: a consumer relies on the schema to see it.
BROKEN = [
    ("the schema number as a string", ["schema"], "1"),
    ("a required field missing", ["gatherers", 1, "packet", "memoryBytes"], REMOVE),
    ("a field the report does not have", ["dmi", "bagFile", "size"], 996),
    ("null where the value is always known", ["time"], None),
    ("a time without its zone", ["time"], "2027-01-02T11:23:56"),
    ("a boolean as text", ["gatherers", 2, "packet", "driverAnswered"], "yes"),
    ("the driver's answer and the parallel port count at odds", ["gatherers", 2, "packet", "driverAnswered"], "FLIP"),
    ("hex digits in lower case", ["gatherers", 0, "packetId"], "0x1020304a"),
    ("five text offsets", ["gatherers", 1, "packet", "textOffsets"], [123, 124, 125, 126, 127]),
    ("a number for the computer's name", ["computerName"], 42),
    ("a negative count", ["gatherers", 4, "packet", "printerCount"], -1),
    ("a raw packet in upper case", ["gatherers", 0, "raw"], "20000000473020100000000083AB"),
    ("a packet of another gatherer's layout", ["gatherers", 0, "packet"], "PRINTER_PACKET"),
    ("a bag file not written without a reason", ["dmi", "bagFile", "written"], False),
]


def load(path):
    try:
        with open(path, encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError) as e:
        print(f"{path}: cannot be read as JSON: {e}")
        sys.exit(2)


def problem(validator, document):
    """None when document is valid, else the deepest cause as "<what> at <where>"."""
    error = best_match(validator.iter_errors(document))
    if error is None:
        return None
    # Under an anyOf the cause says more than "is not valid under any of the given schemas".
    while error.context:
        error = best_match(error.context)
    return f"{error.message} at /" + "/".join(str(p) for p in error.absolute_path)


def broken(report, path, value):
    out = copy.deepcopy(report)
    parent = out
    for step in path[:-1]:
        parent = parent[step]
    if value is REMOVE:
        del parent[path[-1]]
    else:
        if value == "PRINTER_PACKET":
            value = copy.deepcopy(report["gatherers"][4]["packet"])
        elif value == "FLIP":
            value = not parent[path[-1]]
        parent[path[-1]] = value
    return out


def main():
    args = sys.argv[1:]
    refuses = bool(args) and args[0] == "--refuses-broken"
    if refuses:
        args = args[1:]
    if len(args) != 2:
        print(__doc__.strip())
        return 2
    schema, report = load(args[0]), load(args[1])
    try:
        jsonschema.Draft202012Validator.check_schema(schema)
    except jsonschema.SchemaError as e:
        print(f"{args[0]}: not a draft 2020-12 schema: {e.message}")
        return 2
    validator = jsonschema.Draft202012Validator(schema, format_checker=jsonschema.Draft202012Validator.FORMAT_CHECKER)
    why = problem(validator, report)
    print(f"{args[1]}: valid" if why is None else f"{args[1]}: invalid: {why}")
    if why is not None or not refuses:
        return 0 if why is None else 1
    status = 0
    for what, path, value in BROKEN:
        why = problem(validator, broken(report, path, value))
        if why is None:
            print(f"  {what}: valid, but the schema must refuse it")
            status = 1
        else:
            print(f"  {what}: refused: {why}")
    return status


if __name__ == "__main__":
    sys.exit(main())
