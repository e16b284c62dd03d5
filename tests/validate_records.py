#!/usr/bin/python3
"""Validates trawlet --envelope records against the JSON Schema.

    validate_records.py SCHEMA FILE...

Each line of each FILE is one record. Every invalid line is printed with its
file, line number and the validator's reasons. Exit status: 0 when all are
valid, 1 when one is not, 2 when the validator (Debian's python3-jsonschema)
is missing or the schema itself is invalid.
"""
import json
import sys

try:
    import jsonschema
except ImportError as e:
    print(f"no JSON Schema validator: {e} (apt-get install python3-jsonschema)")
    sys.exit(2)


def main(argv):
    if len(argv) < 3:
        print(__doc__.strip())
        return 2
    with open(argv[1], encoding="utf-8") as f:
        schema = json.load(f)
    try:
        jsonschema.Draft202012Validator.check_schema(schema)
    except jsonschema.SchemaError as e:
        print(f"{argv[1]}: invalid schema: {e.message}")
        return 2
    validator = jsonschema.Draft202012Validator(schema)
    bad = 0
    for name in argv[2:]:
        with open(name, encoding="utf-8", errors="strict") as f:
            for number, line in enumerate(f, 1):
                try:
                    record = json.loads(line)
                except ValueError as e:
                    print(f"{name}:{number}: not JSON: {e}")
                    bad += 1
                    continue
                errors = sorted(validator.iter_errors(record), key=lambda e: list(e.path))
                if errors:
                    bad += 1
                    reasons = "; ".join(e.message for e in errors)
                    print(f"{name}:{number}: {reasons}: {line.rstrip()}")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
