#!/usr/bin/env python3
"""Checks what the plane answered against its OpenAPI document.

  openapi_validate.py <openapi.json> <answers.json>

answers.json holds {"answers": [...], "events": [...]}: each answer is
{"path", "status", "content_type", "body"} as received, each event is
{"event", "data"} from the stream. Every JSON answer must match the schema the
document gives its path, status and media type; every event's data must match
the Event schema and name the type its "event:" line named. Prints one line
per mismatch (where, which schema keyword, what) and exits 1 if any.
"""
import json
import sys

import jsonschema


def resolve(document, node):
    while isinstance(node, dict) and "$ref" in node and node["$ref"].startswith("#/"):
        for part in node["$ref"][2:].split("/"):
            node = node[part.replace("~1", "/").replace("~0", "~")]
    return node


def validator_for(document, schema):
    # The fragment refers to "#/components/...": carry the components along so
    # that those references resolve inside it.
    root = dict(schema)
    root["components"] = document["components"]
    return jsonschema.Draft202012Validator(root)


def report(failures, where, validator, value):
    for error in sorted(validator.iter_errors(value), key=lambda e: list(e.absolute_path)):
        place = "/".join(str(p) for p in error.absolute_path) or "(top)"
        failures.append(f"{where}: at {place}: {error.validator} failed: {error.message}")


def main():
    document = json.load(open(sys.argv[1]))
    answers = json.load(open(sys.argv[2]))
    jsonschema.Draft202012Validator.check_schema({"components": document["components"]})
    failures = []
    checked = 0
    for answer in answers.get("answers", []):
        path = answer["path"].split("?")[0]
        where = f"GET {answer['path']} {answer['status']}"
        media = answer["content_type"].split(";")[0].strip()
        if media != "application/json":
            continue
        operation = document["paths"].get(path, {}).get("get")
        if operation is None:
            failures.append(f"{where}: the document has no GET {path}")
            continue
        response = resolve(document, operation["responses"].get(str(answer["status"])))
        content = (response or {}).get("content", {}).get(media)
        if content is None:
            failures.append(f"{where}: the document gives no {media} answer for this status")
            continue
        try:
            body = json.loads(answer["body"])
        except ValueError as error:
            failures.append(f"{where}: not JSON: {error}")
            continue
        report(failures, where, validator_for(document, content["schema"]), body)
        checked += 1
    event_validator = validator_for(document, {"$ref": "#/components/schemas/Event"})
    for index, event in enumerate(answers.get("events", [])):
        where = f"event {index} ({event['event']})"
        try:
            data = json.loads(event["data"])
        except ValueError as error:
            failures.append(f"{where}: data is not JSON: {error}")
            continue
        report(failures, where, event_validator, data)
        if isinstance(data, dict) and data.get("type") != event["event"]:
            failures.append(f"{where}: data names type {data.get('type')!r}")
        checked += 1
    for failure in failures:
        print(failure)
    print(f"{checked} answers and events checked, {len(failures)} mismatches")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
