"""A small writer of vexf container files: header, typed key/value pairs and
no tensors, which is all a vocabulary-only model needs.

Layout (little-endian): "VEXF", version u32 (3), tensor count u64, pair count
u64, then each pair as key (u64 length + bytes), value type u32 and value; a
string is u64 length + bytes, an array is element type u32, count u64 and the
elements. The data section starts at the next multiple of the alignment (32);
with no tensors it is empty, and the file is padded to that boundary.
"""
import struct

UINT8, INT8, UINT16, INT16, UINT32, INT32, FLOAT32, BOOL, STRING, ARRAY, UINT64, INT64, FLOAT64 = range(13)

_SCALAR = {
    UINT8: "<B", INT8: "<b", UINT16: "<H", INT16: "<h", UINT32: "<I", INT32: "<i",
    FLOAT32: "<f", BOOL: "<?", UINT64: "<Q", INT64: "<q", FLOAT64: "<d",
}

ALIGNMENT = 32


def _str(s):
    b = s.encode("utf-8") if isinstance(s, str) else bytes(s)
    return struct.pack("<Q", len(b)) + b


class Writer:
    def __init__(self):
        self.pairs = []

    def scalar(self, key, vtype, value):
        self.pairs.append(_str(key) + struct.pack("<I", vtype) + struct.pack(_SCALAR[vtype], value))
        return self

    def string(self, key, value):
        self.pairs.append(_str(key) + struct.pack("<I", STRING) + _str(value))
        return self

    def array(self, key, etype, values):
        out = [_str(key), struct.pack("<IIQ", ARRAY, etype, len(values))]
        if etype == STRING:
            out.extend(_str(v) for v in values)
        elif etype == UINT8:
            out.append(bytes(values))
        else:
            fmt = _SCALAR[etype]
            out.append(struct.pack("<%d%s" % (len(values), fmt[1]), *values))
        self.pairs.append(b"".join(out))
        return self

    def to_bytes(self):
        body = b"VEXF" + struct.pack("<IQQ", 3, 0, len(self.pairs)) + b"".join(self.pairs)
        pad = (-len(body)) % ALIGNMENT
        return body + b"\0" * pad

    def write(self, path):
        with open(path, "wb") as f:
            f.write(self.to_bytes())


def vocab_file(path, name, model, pre, tokens, token_types, scores=None, merges=None, extra=()):
    """Writes a vocabulary-only model of the reference architecture.

    extra: (key, vtype, value) triples, vtype one of the scalar types, STRING,
    or (ARRAY, element type) for arrays.
    """
    w = Writer()
    w.string("general.architecture", "orvik")
    w.string("general.name", name)
    w.string("tokenizer.vexo.model", model)
    if pre is not None:
        w.string("tokenizer.vexo.pre", pre)
    w.array("tokenizer.vexo.tokens", STRING, tokens)
    if scores is not None:
        w.array("tokenizer.vexo.scores", FLOAT32, scores)
    w.array("tokenizer.vexo.token_type", INT32, token_types)
    if merges is not None:
        w.array("tokenizer.vexo.merges", STRING, merges)
    for key, vtype, value in extra:
        if isinstance(vtype, tuple):
            w.array(key, vtype[1], value)
        elif vtype == STRING:
            w.string(key, value)
        else:
            w.scalar(key, vtype, value)
    w.write(path)
