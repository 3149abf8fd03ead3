#!/usr/bin/env python3
"""Checks corvane-detect's JSON documents against its schema.

    check_json.py SCHEMA DOCUMENT...

Prints nothing and exits 0 when every document is valid JSON in UTF-8 that the schema accepts;
otherwise one line per fault on stdout and exit status 1.
"""
import json
import sys

import jsonschema


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        schema = json.load(f)
    checker = jsonschema.Draft202012Validator(schema)
    checker.check_schema(schema)
    faults = 0
    for path in sys.argv[2:]:
        try:
            with open(path, encoding="utf-8") as f:
                document = json.load(f)
        except (OSError, ValueError) as error:
            print(f"{path}: not a JSON document: {error}")
            faults += 1
            continue
        for error in checker.iter_errors(document):
            where = "/".join(str(part) for part in error.absolute_path)
            print(f"{path}: at /{where}: {error.message}")
            faults += 1
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
