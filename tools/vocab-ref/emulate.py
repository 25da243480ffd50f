"""A model, in Python, of how orvik's tokenizers are meant to work, used only
to find the texts where a reference library does something orvik's tokenizer
by design does not; build.py keeps such texts out of that vocabulary's cases.
It follows orvik's rules (code-point classes from the Python Unicode tables,
simple lower-casing, one-code-point accent stripping, the hand-written GPT-2
and three-digit splitters, the other expressions run over a collapsed text)
and is no reference itself: the ids in the data files come from the libraries.
"""
import heapq
import re
import struct
import unicodedata

# ---- code points ---------------------------------------------------------------

WHITE_SPACE = set(list(range(0x09, 0x0E)) + [0x20, 0x85, 0xA0, 0x1680] + list(range(0x2000, 0x200B)) +
                  [0x2028, 0x2029, 0x202F, 0x205F, 0x3000])


def category(c):
    return unicodedata.category(chr(c)) if c <= 0x10FFFF else "Cn"


def is_ws(c):
    return c in WHITE_SPACE


def is_letter(c):
    return category(c)[0] == "L"


def is_number(c):
    return category(c)[0] == "N"


def is_punct(c):
    return category(c)[0] == "P"


def is_symbol(c):
    return category(c)[0] == "S"


def is_control(c):
    return category(c) in ("Cc", "Cf", "Cs", "Co")


def is_other(c):
    """Neither whitespace, letter nor number (the splitters' 'other')."""
    return not (is_ws(c) or is_letter(c) or is_number(c))


def tolower(c):
    if c == 0x130:
        return 0x69
    low = chr(c).lower()
    return ord(low) if len(low) == 1 else c


def nfd_first(c):
    if 0xAC00 <= c <= 0xD7A3:  # Hangul syllables decompose by rule; the first code point is the leading consonant
        return 0x1100 + (c - 0xAC00) // 588
    d = unicodedata.normalize("NFD", chr(c))
    return ord(d[0]) if d != chr(c) else c


def _bytes_to_unicode():
    bs = list(range(0x21, 0x7F)) + list(range(0xA1, 0xAD)) + list(range(0xAE, 0x100))
    cs = bs[:]
    n = 0
    for b in range(256):
        if b not in bs:
            bs.append(b)
            cs.append(256 + n)
            n += 1
    return {b: chr(c) for b, c in zip(bs, cs)}


BYTE_TO_UNICODE = _bytes_to_unicode()


def byte_level(s):
    return "".join(BYTE_TO_UNICODE[b] for b in s.encode("utf-8"))


# ---- BPE pre-tokenizer splitting ------------------------------------------------

GPT2_EXPR = r"'s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)"
ORVIK3_EXPR = (r"(?:'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD])|[^\r\n\p{L}\p{N}]?\p{L}+|"
               r"\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+")


def _split_custom(cpts, ini, end, three_digit):
    """The hand-written splitters over one span [ini, end): the GPT-2 one, or
    with three_digit the one of the three-digit expression (case-folded
    contractions, letters with one prefix, numbers in threes, line breaks kept
    with what precedes them)."""
    out = []
    prev = ini
    pos = ini

    def get(p):
        return cpts[p] if ini <= p < end else None

    def has(p, test):
        c = get(p)
        return c is not None and test(c)

    def add(e):
        nonlocal prev
        if e - prev > 0:
            out.append(e - prev)
        prev = e

    fold = tolower if three_digit else (lambda c: c)
    while pos < end:
        c = get(pos)
        if c == 0x27 and pos + 1 < end:
            n1 = fold(get(pos + 1))
            if n1 in (ord("s"), ord("t"), ord("m"), ord("d")):
                pos += 2
                add(pos)
                continue
            if pos + 2 < end:
                pair = (n1, fold(get(pos + 2)))
                if pair in ((ord("r"), ord("e")), (ord("v"), ord("e")), (ord("l"), ord("l"))):
                    pos += 3
                    add(pos)
                    continue
        if three_digit:
            if c not in (0x0D, 0x0A) and not is_number(c) and (is_letter(c) or has(pos + 1, is_letter)):
                pos += 1
                while has(pos, is_letter):
                    pos += 1
                add(pos)
                continue
            if is_number(c):
                g = pos
                while has(pos, is_number):
                    pos += 1
                    if pos - g >= 3:
                        add(pos)
                        g = pos
                add(pos)
                continue
        else:
            c2 = get(pos + 1) if c == 0x20 else c
            matched = False
            for test in (is_letter, is_number):
                if c2 is not None and test(c2):
                    if c == 0x20:
                        pos += 1
                    while has(pos, test):
                        pos += 1
                    add(pos)
                    matched = True
                    break
            if matched:
                continue
        c2 = get(pos + 1) if c == 0x20 else c
        if c2 is not None and is_other(c2):
            if c == 0x20:
                pos += 1
            while has(pos, is_other):
                pos += 1
            while three_digit and get(pos) in (0x0D, 0x0A):
                pos += 1
            add(pos)
            continue
        n = 0
        last_rn = None
        while has(pos + n, is_ws):
            if get(pos + n) in (0x0D, 0x0A):
                last_rn = pos + n + 1
            n += 1
        if three_digit and last_rn is not None:
            pos = last_rn
        elif n > 1 and get(pos + n) is not None:
            pos += n - 1
        else:
            pos += max(n, 1)
        add(pos)
    return out


_UCAT = {r"\p{N}": (b"\xd1", b"0-9"), r"\p{L}": (b"\xd2", b"A-Za-z"),
         r"\p{P}": (b"\xd3", rb"!-#%-*,-/:-;?-@\[-\]_\{\}")}


def _collapse_expr(expr):
    out = b""
    inside = False
    e = expr.encode("ascii")
    i = 0
    while i < len(e):
        if e[i:i + 1] == b"[" and (i == 0 or e[i - 1:i] != b"\\"):
            inside = True
            out += b"["
            i += 1
            continue
        if inside and e[i:i + 1] == b"]" and e[i - 1:i] != b"\\":
            inside = False
            out += b"]"
            i += 1
            continue
        five = e[i:i + 5].decode("ascii")
        if five in _UCAT:
            byte, cls = _UCAT[five]
            out += (b"" if inside else b"[") + byte + cls + (b"" if inside else b"]")
            i += 5
            continue
        out += e[i:i + 1]
        i += 1
    return out


def _ecma_to_python(pattern):
    # ECMAScript '$' without multiline is the end of input only
    if isinstance(pattern, bytes):
        return re.sub(rb"(?<!\\)\$", rb"\\Z", pattern)
    return re.sub(r"(?<!\\)\$", r"\\Z", pattern)


def _split_regex(subject, rx, spans):
    out = []
    start = 0
    for length in spans:
        span = subject[start:start + length]
        last = 0
        for m in rx.finditer(span):
            p, n = m.start(), m.end() - m.start()
            if p > last:
                out.append(p - last)
            out.append(n)
            last = p + n
        if last < length:
            out.append(length - last)
        start += length
    return out


def regex_split(text, exprs):
    cpts = [ord(c) for c in text]
    spans = [len(cpts)]
    need_collapse = any(k in e for e in exprs for k in _UCAT)
    collapsed = None
    if need_collapse:
        b = bytearray()
        for c in cpts:
            if c < 0x80:
                b.append(c)
            elif is_ws(c):
                b.append(0x0B)
            elif is_number(c):
                b.append(0xD1)
            elif is_letter(c):
                b.append(0xD2)
            elif is_punct(c):
                b.append(0xD3)
            else:
                b.append(0xD0)
        collapsed = bytes(b)
    for expr in exprs:
        if cpts and expr in (GPT2_EXPR, ORVIK3_EXPR):
            new = []
            start = 0
            for length in spans:
                new.extend(_split_custom(cpts, start, start + length, expr == ORVIK3_EXPR))
                start += length
            spans = new
            continue
        if any(k in expr for k in _UCAT):
            rx = re.compile(_ecma_to_python(_collapse_expr(expr)))
            spans = _split_regex(collapsed, rx, spans)
        else:
            wide = "".join("\x0b" if (c > 0x7F and is_ws(c)) else chr(c) for c in cpts)
            rx = re.compile(_ecma_to_python(expr), re.ASCII)
            spans = _split_regex(wide, rx, spans)
    words = []
    start = 0
    for length in spans:
        words.append(text[start:start + length])
        start += length
    return words


def bpe_tokenize(text, exprs, token_to_id, ranks, ignore_merges):
    out = []
    for word in regex_split(text, exprs):
        w = byte_level(word)
        if not w:
            continue
        if ignore_merges and w in token_to_id:
            out.append(token_to_id[w])
            continue
        syms = list(w)
        while len(syms) > 1:
            best = None
            for i in range(len(syms) - 1):
                r = ranks.get((syms[i], syms[i + 1]))
                if r is not None and (best is None or r < best[0]):
                    best = (r, i)
            if best is None:
                break
            i = best[1]
            syms[i:i + 2] = [syms[i] + syms[i + 1]]
        for s in syms:
            if s in token_to_id:
                out.append(token_to_id[s])
            else:
                out.extend(token_to_id[ch] for ch in s if ch in token_to_id)
    return out


# ---- SPM ------------------------------------------------------------------------

def spm_tokenize(text, token_to_id, scores):
    if not text:
        return []
    text = (" " + text).replace(" ", "\u2581")
    raw = text.encode("utf-8")
    # symbols as (start, length) over the bytes
    starts = []
    i = 0
    for ch in text:
        n = len(ch.encode("utf-8"))
        starts.append((i, n))
        i += n
    n_sym = len(starts)
    off = [s for s, _ in starts]
    ln = [l for _, l in starts]
    prv = list(range(-1, n_sym - 1))
    nxt = list(range(1, n_sym + 1))
    nxt[-1] = -1
    heap = []
    rev = {}

    def add(l, r):
        if l == -1 or r == -1:
            return
        t = raw[off[l]:off[l] + ln[l] + ln[r]].decode("utf-8", errors="surrogateescape")
        if t not in token_to_id:
            return
        heapq.heappush(heap, (-scores[token_to_id[t]], l, r, ln[l] + ln[r]))
        rev[t] = (l, r)

    for k in range(1, n_sym):
        add(k - 1, k)
    while heap:
        _, l, r, size = heapq.heappop(heap)
        if ln[l] == 0 or ln[r] == 0 or ln[l] + ln[r] != size:
            continue
        ln[l] += ln[r]
        ln[r] = 0
        nxt[l] = nxt[r]
        if nxt[r] >= 0:
            prv[nxt[r]] = l
        add(prv[l], l)
        add(l, nxt[l])
    out = []

    def reseg(k):
        t = raw[off[k]:off[k] + ln[k]]
        ts = t.decode("utf-8", errors="surrogateescape")
        if ts in token_to_id:
            out.append(token_to_id[ts])
            return
        if ts in rev:
            l, r = rev[ts]
            reseg(l)
            reseg(r)
            return
        for b in t:
            out.append(token_to_id["<0x%02X>" % b])

    k = 0
    while k != -1:
        reseg(k)
        k = nxt[k]
    return out


# ---- WPM ------------------------------------------------------------------------

def _is_chinese(c):
    return (0x3400 <= c <= 0x4DBF or 0x4E00 <= c <= 0x9FFF or 0xF900 <= c <= 0xFAFF or
            0x20000 <= c <= 0x2A6DF or 0x2A700 <= c <= 0x2B81F or 0x2B920 <= c <= 0x2CEAF or
            0x2F800 <= c <= 0x2FA1F)


def wpm_words(text):
    words = [""]
    for ch in text:
        c0 = ord(ch)
        c = nfd_first(c0)
        if is_ws(c):
            if words[-1]:
                words.append("")
            continue
        if c == 0 or c == 0xFFFD or is_control(c):
            continue
        s = chr(tolower(c))
        if is_punct(c) or (c < 0x7F and is_symbol(c)) or _is_chinese(c):
            if words[-1]:
                words.append("")
            words[-1] = s
            words.append("")
        else:
            words[-1] += s
    if not words[-1]:
        words.pop()
    return words


def wpm_tokenize(text, token_to_id, unk_id, max_token_len):
    out = []
    for word in wpm_words(text):
        if not word:
            continue
        w = ("\u2581" + word).encode("utf-8")
        n = len(w)
        mark = len(out)
        i = 0
        while i < n:
            found = False
            for j in range(min(n, i + max_token_len + 1), i, -1):
                t = w[i:j]
                try:
                    ts = t.decode("utf-8")
                except UnicodeDecodeError:
                    continue
                if ts in token_to_id:
                    out.append(token_to_id[ts])
                    i = j
                    found = True
                    break
            if not found:
                del out[mark:]
                break
        if len(out) == mark:
            out.append(unk_id)
    return out


# ---- UGM ------------------------------------------------------------------------

def _f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


class Ugm:
    def __init__(self, tokens, types, scores, charsmap, unk_id, add_space_prefix, remove_extra_ws):
        self.unk_id = unk_id
        self.prefix = add_space_prefix
        self.merge = remove_extra_ws
        self.units = []
        self.repl = b""
        if charsmap:
            size = struct.unpack("<I", charsmap[:4])[0]
            self.units = list(struct.unpack("<%dI" % (size // 4), charsmap[4:4 + size]))
            self.repl = charsmap[4 + size:]
        self.tokens = {}
        normal = [scores[i] for i, t in enumerate(types) if t == 1]
        self.min_score = min(normal)
        self.unk_score = self.min_score - 10.0
        for i, (t, k) in enumerate(zip(tokens, types)):
            if k in (1, 4, 5):
                self.tokens[t.encode("utf-8")] = (i, 0.0 if k == 4 else scores[i])
        self.max_len = max(len(t) for t in self.tokens)

    def _prefix(self, inp, off):
        u = self.units
        if u:
            node = (u[0] >> 10) << ((u[0] & 0x200) >> 6)
            best = None
            for pos in range(off, len(inp)):
                c = inp[pos]
                if c == 0:
                    break
                node ^= c
                if node >= len(u) or (u[node] & 0x800000FF) != c:
                    break
                leaf = (u[node] >> 8) & 1
                node ^= (u[node] >> 10) << ((u[node] & 0x200) >> 6)
                if leaf:
                    best = (pos - off + 1, u[node] & 0x7FFFFFFF)
            if best is not None:
                length, r = best
                end = self.repl.index(b"\0", r)
                return self.repl[r:end], length
        b = inp[off]
        n = 1 if b < 0x80 else 2 if b >> 5 == 6 else 3 if b >> 4 == 14 else 4
        return inp[off:off + n], n

    def normalize(self, text):
        inp = text.encode("utf-8")
        out = bytearray()
        space = "\u2581".encode("utf-8")
        non_ws = False
        prepended = False
        off = 0
        while off < len(inp):
            norm, used = self._prefix(inp, off)
            off += used
            for b in norm:
                if b != 0x20:
                    if not non_ws:
                        non_ws = True
                        if self.merge or (self.prefix and not prepended):
                            out += space
                            prepended = True
                    out.append(b)
                else:
                    non_ws = False
                    if not self.merge:
                        out += space
        return bytes(out)

    def tokenize(self, text):
        s = self.normalize(text)
        n = len(s)
        if n == 0:
            return []
        lowest = -3.4028234663852886e38
        res = [[self.unk_id, 0, lowest] for _ in range(n + 1)]
        res[0] = [self.unk_id, 0, 0.0]
        p = 0
        while p < n:
            b = s[p]
            clen = min(1 if b < 0x80 else 2 if b >> 5 == 6 else 3 if b >> 4 == 14 else 4, n - p)
            best = res[p]
            single = False
            for q in range(p + 1, min(n, p + self.max_len) + 1):
                tok = self.tokens.get(s[p:q])
                if tok is None:
                    continue
                if q - p == clen:
                    single = True
                ch = best[2] + tok[1]
                if ch > res[q][2]:
                    res[q] = [tok[0], p, _f32(ch)]
            if not single:
                ch = _f32(best[2] + self.unk_score)
                if ch > res[p + clen][2]:
                    res[p + clen] = [self.unk_id, p, ch]
            p += clen
        out = []
        prev_unk = False
        k = n
        while True:
            t, o, _ = res[k]
            is_unk = t == self.unk_id
            if not (is_unk and prev_unk):
                out.append(t)
            prev_unk = is_unk
            if o == 0:
                break
            k = o
        out.reverse()
        return out
