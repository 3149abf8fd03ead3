#!/usr/bin/env python3
"""Checks corvane-detect's JSON documents against its schema.

    check_json.py [--closed] SCHEMA DOCUMENT...

Prints nothing and exits 0 when every document is valid JSON in UTF-8 that the schema accepts;
otherwise one line per fault on stdout and exit status 1.

The schema is open: a reader must take fields it does not name, as a newer program may add
some. --closed holds the program itself to the schema: every object the schema describes is
closed to the fields it does not name, so that a field the program writes and the schema does
not document is a fault.
"""
import json
import sys

import jsonschema


def closed(schema):
    """The schema with each object it describes closed to the fields it does not name."""
    if isinstance(schema, list):
        return [closed(part) for part in schema]
    if not isinstance(schema, dict):
        return schema
    out = {key: closed(value) for key, value in schema.items()}
    kind = schema.get("type")
    is_object = kind == "object" or (isinstance(kind, list) and "object" in kind)
    if is_object and "properties" in schema:
        out.setdefault("additionalProperties", False)
    return out


def main():
    args = sys.argv[1:]
    close = bool(args) and args[0] == "--closed"
    if close:
        args = args[1:]
    with open(args[0], encoding="utf-8") as f:
        schema = json.load(f)
    jsonschema.Draft202012Validator.check_schema(schema)
    if close:
        schema = closed(schema)
    checker = jsonschema.Draft202012Validator(schema)
    faults = 0
    for path in args[1:]:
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
