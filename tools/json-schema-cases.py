#!/usr/bin/env python3
"""Writes tests/data/json-schema/cases.json: for each schema of the table
below, JSON documents labelled valid or invalid by an independent validator
(Debian's python3-jsonschema, draft 2020-12, formats checked).

The documents are generated from the schema (valid ones, properties in the
order the converter's grammar fixes: required first, then optional, then
additional members), near-misses made from them (a bound off by one, a
member dropped, a wrong type, a character changed) and the hand-written ones
of the table. Every label comes from the validator, never from this script.

    python3 tools/json-schema-cases.py [--walks FILE]

--walks adds the documents of FILE (one {"name", "text"} record per line, as
test_common_json_schema writes them with ORVIK_JSON_SCHEMA_WALKS=FILE): the
random walks of the grammars, labelled like the others. The output is
deterministic for the same table and walks.
"""
import argparse
import json
import math
import os
import random
import sys

from jsonschema import Draft202012Validator

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "data", "json-schema", "cases.json")

# name, schema, hand-written documents (JSON texts), samples of pattern
# strings keyed by pattern, and, where the grammar is known not to check a
# keyword, the reason (the test then asks only that valid documents pass).
CASES = [
    ("person", {
        "type": "object",
        "properties": {
            "name": {"type": "string", "minLength": 1, "maxLength": 8},
            "age": {"type": "integer", "minimum": 0, "maximum": 150},
            "email": {"type": "string"},
            "tags": {"type": "array", "items": {"type": "string"}, "maxItems": 3},
        },
        "required": ["name", "age"],
        "additionalProperties": False,
    }, ['{"name":"Al","age":151}', '{"name":"","age":3}', '{"name":"Al","age":-1}', '{"age":3}',
        '{"name":"Al","age":3,"x":1}', '{"name":"Al","age":3,"tags":["a","b","c","d"]}',
        '{"name":"123456789","age":1}', '{"name":"Al","age":"3"}', '{"name":"Al","age":3.5}']),
    ("open-object", {
        "type": "object",
        "properties": {"a": {"type": "integer"}, "b": {"type": "boolean"}},
        "required": ["a"],
        "additionalProperties": True,
    }, ['{"a":1,"b":true,"c":[1,{"d":null}]}', '{"a":1,"b":1}', '{"b":true}', '{"a":1,"a2":"x"}',
        '{"a":1,"b":false,"ab":2}', '{"a":1,"b":false,"":2}']),
    ("typed-additional", {
        "type": "object",
        "properties": {"id": {"type": "integer"}, "a]^-\\": {"type": "null"}},
        "additionalProperties": {"type": "number"},
    }, ['{"id":1,"x":2.5}', '{"id":1,"x":"2"}', '{"a]^-\\\\":null,"b":1}', '{"a]^-\\\\":1}', '{"-":1,"]":2,"^":3,"\\\\":4}',
        '{"id":1,"id2":3}']),
    ("nested-arrays", {
        "type": "array",
        "items": {"type": "array", "items": {"type": "integer"}, "minItems": 1, "maxItems": 3},
        "minItems": 1,
        "maxItems": 2,
    }, ['[]', '[[]]', '[[1,2,3,4]]', '[[1],[2],[3]]', '[[1],[2,3]]', '[[1.5]]']),
    ("quoted-literals", {
        "type": "object",
        "properties": {
            "k": {"const": "say \"hi\" \\ ok"},
            "e": {"enum": ["a\"b", "c\\d", 1, None, True]},
        },
        "required": ["k", "e"],
        "additionalProperties": False,
    }, ['{"k":"say \\"hi\\" \\\\ ok","e":"a\\"b"}', '{"k":"say \\"hi\\" ok","e":1}',
        '{"k":"say \\"hi\\" \\\\ ok","e":"c\\\\d"}',
        '{"k":"say \\"hi\\" \\\\ ok","e":false}']),
    ("min-105", {"type": "integer", "minimum": 105},
     ["104", "105", "15", "1050", "99", "106", "1000", "10", "5", "-105", "0"]),
    ("min-2024", {"type": "integer", "minimum": 2024},
     ["224", "2023", "2024", "2025", "2100", "3000", "20240", "999", "1999"]),
    ("negative-range", {"type": "integer", "minimum": -42, "maximum": -3},
     ["-43", "-42", "-3", "-2", "-05", "-00", "-10", "-4", "3", "0", "-0"]),
    ("negative-max", {"type": "integer", "maximum": -1},
     ["-1", "0", "-05", "-00", "-01", "-12345", "5"]),
    ("exclusive-range", {"type": "integer", "exclusiveMinimum": -10, "maximum": 99},
     ["-10", "-9", "99", "100", "0", "-0", "-1"]),
    ("fraction-bounds", {"type": "integer", "minimum": 2.5, "exclusiveMaximum": 7.5},
     ["2", "3", "7", "8", "-3", "0"]),
    ("wide-bounds", {"type": "integer", "minimum": 4294967296, "maximum": 99999999999999},
     ["4294967295", "4294967296", "0", "294967296", "99999999999999", "100000000000000", "42949672960"]),
    ("wide-lower-bound", {"type": "integer", "minimum": 4294967296},
     ["4294967295", "4294967296", "0", "294967296", "4294967297", "5000000000", "1000000000000000"]),
    ("bounded-string", {"type": "string", "minLength": 2, "maxLength": 4},
     ['"a"', '"ab"', '"abcd"', '"abcde"', '"\\"\\\\"', '"é€"', '""']),
    ("formats", {
        "type": "object",
        "properties": {
            "d": {"type": "string", "format": "date"},
            "t": {"type": "string", "format": "time"},
            "dt": {"type": "string", "format": "date-time"},
            "u": {"type": "string", "format": "uuid"},
        },
        "required": ["d", "t", "dt", "u"],
        "additionalProperties": False,
    }, ['{"d":"2024-13-01","t":"10:00:00Z","dt":"2024-01-01T10:00:00Z","u":"123e4567-e89b-12d3-a456-426614174000"}',
        '{"d":"2024-01-32","t":"10:00:00Z","dt":"2024-01-01T10:00:00Z","u":"123e4567-e89b-12d3-a456-426614174000"}',
        '{"d":"2024-01-01","t":"24:00:00Z","dt":"2024-01-01T10:00:00Z","u":"123e4567-e89b-12d3-a456-426614174000"}',
        '{"d":"2024-01-01","t":"10:00:00","dt":"2024-01-01T10:00:00Z","u":"123e4567-e89b-12d3-a456-426614174000"}',
        '{"d":"2024-01-01","t":"10:00:00.123+02:00","dt":"2024-01-01 10:00:00Z","u":"123e4567-e89b-12d3-a456-426614174000"}',
        '{"d":"2024-01-01","t":"10:00:00Z","dt":"2024-01-01T10:00:00Z","u":"123e4567-e89b-12d3-a456-42661417400g"}',
        '{"d":"2024-01-01","t":"10:00:00Z","dt":"2024-01-01T10:00:00Z","u":"123e4567e89b-12d3-a456-426614174000"}']),
    ("phone-pattern", {"type": "string", "pattern": "^\\d{3}-\\d{4}$"},
     ['"123-4567"', '"123-45678"', '"12-4567"', '"123-4-4-4"', '"abc-defg"', '"123-456-4"', '"1234567"']),
    ("file-pattern", {"type": "string", "pattern": "^[a-z]+(-[a-z0-9]+)*\\.(txt|md)$"},
     ['"a.txt"', '"ab-c1-d2.md"', '"a.doc"', '"A.txt"', '"a-.txt"', '"atxt"', '"a.txtmd"']),
    ("quote-dot-pattern", {"type": "string", "pattern": "^a.b\"c$"},
     ['"axb\\"c"', '"a\\"b\\"c"', '"a\\\\b\\"c"', '"ab\\"c"', '"axbc"', '"a\\nb\\"c"', '"a\\tb\\"c"', '"aéb\\"c"']),
    ("class-pattern", {"type": "string", "pattern": "^[^a-c]{2,3}[ -~]?$"},
     ['"xy"', '"xyz"', '"\\"\\\\"', '"ab"', '"xa"', '"xyzw"', '"x"', '"x\\ny"', '"éé\\""']),
    ("linked-list", {
        "$defs": {
            "node": {
                "type": "object",
                "properties": {"value": {"type": "integer"}, "next": {"$ref": "#/$defs/node"}},
                "required": ["value"],
                "additionalProperties": False,
            },
        },
        "$ref": "#/$defs/node",
    }, ['{"value":1,"next":{"value":2,"next":{"value":3}}}', '{"value":1,"next":{}}', '{"value":1,"next":{"value":"x"}}',
        '{"value":1,"next":null}', '{"value":1,"next":{"value":2,"other":1}}']),
    ("shared-last-segment", {
        "type": "object",
        "properties": {
            "x": {"$ref": "#/$defs/a/properties/item"},
            "y": {"$ref": "#/$defs/item"},
            "z": {"$ref": "#/$defs/item"},
        },
        "required": ["x", "y"],
        "additionalProperties": False,
        "$defs": {
            "a": {"type": "object", "properties": {"item": {"type": "integer", "minimum": 10}}},
            "item": {"type": "string", "maxLength": 2},
        },
    }, ['{"x":10,"y":"ab"}', '{"x":"ab","y":10}', '{"x":9,"y":"a"}', '{"x":10,"y":"abc"}', '{"x":10,"y":"a","z":"b"}']),
    ("late-definitions", {
        "type": "object",
        "properties": {"tree": {"$ref": "#/definitions/tree"}},
        "required": ["tree"],
        "additionalProperties": False,
        "definitions": {
            "tree": {
                "type": "object",
                "properties": {"leaf": {"type": "boolean"}, "kids": {"type": "array", "items": {"$ref": "#/definitions/tree"}}},
                "required": ["leaf"],
                "additionalProperties": False,
            },
        },
    }, ['{"tree":{"leaf":true}}', '{"tree":{"leaf":false,"kids":[{"leaf":true},{"leaf":1}]}}',
        '{"tree":{"leaf":false,"kids":[{"leaf":true,"kids":[]}]}}', '{"tree":{"leaf":false,"kids":[{}]}}']),
    ("any-of", {"anyOf": [{"type": "integer", "minimum": 0, "maximum": 9}, {"type": "string", "maxLength": 2}, {"type": "null"}]},
     ["0", "9", "10", "-1", '"ab"', '"abc"', "null", "true", "[]"]),
    ("tuple", {"type": "array", "prefixItems": [{"type": "integer"}, {"enum": ["x", "y"]}, {"type": "boolean"}],
               "minItems": 3, "maxItems": 3},
     ['[1,"x",true]', '[1,"z",true]', '[1,"x"]', '["1","x",true]', '[1,"y",false]']),
    # the grammar does not check number bounds: the validator's refusals for
    # them are not asked of it
    ("number-bounds", {"type": "number", "minimum": 0, "maximum": 10},
     ["0", "10", "2.5", "-1", "10.5", '"1"'], "number bounds are ignored"),
    # oneOf is read as anyOf: a document that two alternatives take is
    # accepted although the validator refuses it
    ("one-of", {"oneOf": [{"type": "integer"}, {"type": "integer", "minimum": 5, "maximum": 9}, {"type": "string"}]},
     ["1", "7", '"s"', "null"], "oneOf is read as anyOf"),
]

PATTERN_SAMPLES = {
    "^\\d{3}-\\d{4}$": ["555-0123", "000-0000", "987-6543"],
    "^[a-z]+(-[a-z0-9]+)*\\.(txt|md)$": ["notes.txt", "a-b2.md", "read-me-1.txt"],
    "^a.b\"c$": ["axb\"c", "a\"b\"c", "a\\b\"c", "aéb\"c", "a b\"c"],
    "^[^a-c]{2,3}[ -~]?$": ["xy", "zz~", "\"\\", "éx\"", "dd "],
}

KEY_NAMES = ["x1", "k_2", "zeta", "q\"uote", "back\\slash", "é", "ab", "a2", "bb"]
STRING_CHARS = "abcxyz \"\\é€/-"


def resolve(root, ref):
    node = root
    for token in ref[2:].split("/"):
        node = node[token]
    return node


def gen(schema, root, rng, depth=0):
    if "$ref" in schema:
        return gen(resolve(root, schema["$ref"]), root, rng, depth + 1)
    if "anyOf" in schema or "oneOf" in schema:
        return gen(rng.choice(schema.get("anyOf") or schema.get("oneOf")), root, rng, depth + 1)
    if "const" in schema:
        return schema["const"]
    if "enum" in schema:
        return rng.choice(schema["enum"])
    t = schema.get("type")
    if isinstance(t, list):
        t = rng.choice(t)
    if t == "object" or "properties" in schema:
        props = schema.get("properties", {})
        required = [k for k in props if k in schema.get("required", [])]
        optional = [k for k in props if k not in required]
        out = {}
        for k in required:
            out[k] = gen(props[k], root, rng, depth + 1)
        for k in optional:
            if depth < 3 and rng.random() < 0.5:
                out[k] = gen(props[k], root, rng, depth + 1)
        extra = schema.get("additionalProperties")
        if extra is True or isinstance(extra, dict):
            for _ in range(rng.randint(0, 2)):
                name = rng.choice(KEY_NAMES)
                if name in props or name in out:
                    continue
                out[name] = gen(extra, root, rng, depth + 1) if isinstance(extra, dict) else gen_any(rng, depth)
        return out
    if t == "array" or "items" in schema or "prefixItems" in schema:
        if "prefixItems" in schema:
            return [gen(s, root, rng, depth + 1) for s in schema["prefixItems"]]
        lo = schema.get("minItems", 0)
        hi = schema.get("maxItems", lo + 3)
        n = rng.randint(lo, min(hi, lo + 3)) if depth < 3 else lo
        return [gen(schema["items"], root, rng, depth + 1) for _ in range(n)]
    if t == "string":
        if "pattern" in schema:
            return rng.choice(PATTERN_SAMPLES[schema["pattern"]])
        fmt = schema.get("format")
        if fmt == "date":
            return "%04d-%02d-%02d" % (rng.randint(1900, 2100), rng.randint(1, 12), rng.randint(1, 28))
        if fmt == "time":
            return gen_time(rng)
        if fmt == "date-time":
            return "%04d-%02d-%02dT%s" % (rng.randint(1900, 2100), rng.randint(1, 12), rng.randint(1, 28), gen_time(rng))
        if fmt == "uuid":
            h = "".join(rng.choice("0123456789abcdefABCDEF") for _ in range(32))
            return "%s-%s-%s-%s-%s" % (h[:8], h[8:12], h[12:16], h[16:20], h[20:])
        lo = schema.get("minLength", 0)
        hi = schema.get("maxLength", lo + 6)
        return "".join(rng.choice(STRING_CHARS) for _ in range(rng.randint(lo, min(hi, lo + 6))))
    if t == "integer":
        lo = math.ceil(schema["minimum"]) if "minimum" in schema else \
            math.floor(schema["exclusiveMinimum"]) + 1 if "exclusiveMinimum" in schema else None
        hi = math.floor(schema["maximum"]) if "maximum" in schema else \
            math.ceil(schema["exclusiveMaximum"]) - 1 if "exclusiveMaximum" in schema else None
        if lo is None:
            lo = min(-1000, hi if hi is not None else 0)
        if hi is None:
            hi = lo + 100000
        return rng.choice([lo, hi, rng.randint(lo, hi), rng.randint(lo, min(hi, lo + 20))])
    if t == "number":
        lo = schema.get("minimum", -1000)
        hi = schema.get("maximum", 1000)
        return rng.choice([lo, hi, round(rng.uniform(lo, hi), 2)])
    if t == "boolean":
        return rng.random() < 0.5
    if t == "null":
        return None
    return gen_any(rng, depth)


def gen_time(rng):
    text = "%02d:%02d:%02d" % (rng.randint(0, 23), rng.randint(0, 59), rng.randint(0, 59))
    if rng.random() < 0.3:
        text += ".%03d" % rng.randint(0, 999)
    return text + rng.choice(["Z", "+02:00", "-11:30"])


def gen_any(rng, depth):
    kind = rng.randint(0, 6 if depth < 2 else 4)
    if kind == 0:
        return None
    if kind == 1:
        return rng.random() < 0.5
    if kind == 2:
        return rng.randint(-50, 50)
    if kind == 3:
        return round(rng.uniform(-10, 10), 3)
    if kind == 4:
        return "".join(rng.choice(STRING_CHARS) for _ in range(rng.randint(0, 5)))
    if kind == 5:
        return [gen_any(rng, depth + 1) for _ in range(rng.randint(0, 3))]
    return {rng.choice(KEY_NAMES): gen_any(rng, depth + 1) for _ in range(rng.randint(0, 2))}


def nodes(value, path=()):
    yield path
    if isinstance(value, dict):
        for k, v in value.items():
            yield from nodes(v, path + (k,))
    elif isinstance(value, list):
        for i, v in enumerate(value):
            yield from nodes(v, path + (i,))


def replaced(value, path, new):
    if not path:
        return new
    copy = json.loads(json.dumps(value))
    node = copy
    for p in path[:-1]:
        node = node[p]
    node[path[-1]] = new
    return copy


def near_misses(value, rng):
    """Documents one small change away from value."""
    out = []
    for path in nodes(value):
        node = value
        for p in path:
            node = node[p]
        if isinstance(node, bool):
            out.append(replaced(value, path, 1))
        elif isinstance(node, int):
            out += [replaced(value, path, node + 1), replaced(value, path, node - 1), replaced(value, path, node + 0.5),
                    replaced(value, path, str(node))]
        elif isinstance(node, str):
            out += [replaced(value, path, node[:-1]), replaced(value, path, node + "q"), replaced(value, path, 7)]
            if node:
                i = rng.randrange(len(node))
                out.append(replaced(value, path, node[:i] + rng.choice("\"\\x") + node[i + 1:]))
        elif isinstance(node, dict):
            for k in list(node):
                out.append(replaced(value, path, {kk: vv for kk, vv in node.items() if kk != k}))
            out.append(replaced(value, path, dict(node, zz=0)))
            out.append(replaced(value, path, []))
        elif isinstance(node, list):
            if node:
                out.append(replaced(value, path, node[:-1]))
                out.append(replaced(value, path, node + node[-1:]))
            out.append(replaced(value, path, {}))
        elif node is None:
            out.append(replaced(value, path, 0))
    return out


def only_month_length(validator, value):
    """Whether every error is a date whose day is past the end of its month,
    which the built-in date rules do not check."""
    for error in validator.iter_errors(value):
        if error.validator != "format" or error.validator_value not in ("date", "date-time"):
            return False
        text = error.instance
        if len(text) < 10 or not text[:4].isdigit() or text[4] != "-" or text[7] != "-":
            return False
        month, day = text[5:7], text[8:10]
        if not (month.isdigit() and day.isdigit() and 1 <= int(month) <= 12 and 29 <= int(day) <= 31):
            return False
    return True


def dumps(value, rng):
    if rng.random() < 0.5:
        return json.dumps(value, ensure_ascii=False, separators=(",", ":"))
    return json.dumps(value, ensure_ascii=False, separators=(", ", ": "))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--walks", help="random walks to add, one JSON record per line")
    args = parser.parse_args()

    walks = {}
    if args.walks:
        with open(args.walks, encoding="utf-8") as f:
            for line in f:
                record = json.loads(line)
                walks.setdefault(record["name"], []).append(record["text"])

    rng = random.Random(20261227)
    out = []
    for entry in CASES:
        name, schema, hand = entry[0], entry[1], entry[2]
        validator = Draft202012Validator(schema, format_checker=Draft202012Validator.FORMAT_CHECKER)
        texts = []
        for _ in range(12):
            valid = gen(schema, schema, rng)
            texts.append(dumps(valid, rng))
            misses = near_misses(valid, rng)
            rng.shuffle(misses)
            texts += [dumps(m, rng) for m in misses[:6]]
        texts += hand
        documents = []
        seen = set()
        for text, source in [(t, None) for t in texts] + [(t, "walk") for t in walks.get(name, [])]:
            if text in seen:
                continue
            seen.add(text)
            try:
                value = json.loads(text)
                doc = {"text": text, "valid": validator.is_valid(value)}
                if not doc["valid"] and only_month_length(validator, value):
                    doc["unchecked"] = "the date rules allow days up to 31 in every month"
            except ValueError:
                # not JSON at all ("-05"): no schema allows it
                if source:
                    sys.exit("a walk of %s is not JSON: %s" % (name, text))
                doc = {"text": text, "valid": False, "json": False}
            if source:
                doc["source"] = source
            documents.append(doc)
        case = {"name": name, "schema": schema, "documents": documents}
        if len(entry) > 3:
            case["unchecked"] = entry[3]
        out.append(case)
    with open(OUT, "w", encoding="utf-8") as f:
        json.dump(out, f, ensure_ascii=False, indent=1)
        f.write("\n")
    print("wrote %d schemas, %d documents to %s" % (len(out), sum(len(c["documents"]) for c in out), os.path.normpath(OUT)))


if __name__ == "__main__":
    main()
