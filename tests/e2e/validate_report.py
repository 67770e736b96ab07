#!/usr/bin/env python3
"""Checks run reports against the report schema (JSON Schema draft 2020-12).

    python3 validate_report.py SCHEMA REPORT...

Prints each fault with its place in the report; exit code 0 when every report is valid, 1
when one is not, 2 when the schema itself is not a valid draft 2020-12 schema.
"""
import json
import sys

import jsonschema


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        schema = json.load(f)
    try:
        jsonschema.Draft202012Validator.check_schema(schema)
    except jsonschema.SchemaError as error:
        print(f"schema: {error.message}")
        return 2
    validator = jsonschema.Draft202012Validator(schema)
    faults = 0
    for path in sys.argv[2:]:
        with open(path, encoding="utf-8") as f:
            report = json.load(f)
        for error in validator.iter_errors(report):
            place = "/".join(str(p) for p in error.absolute_path)
            print(f"{path}: /{place}: {error.message}")
            faults += 1
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
