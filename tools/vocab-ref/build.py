"""Builds the reference vocabularies and their token ids.

    python3 build.py WORK_DIR OUT_DIR

WORK_DIR holds the training text and the libraries' intermediate files;
OUT_DIR (tests/data/vocab) gets one <name>.vexf and one <name>.ids per
vocabulary. The ids come from sentencepiece (SPM and unigram vocabularies)
and from the Hugging Face tokenizer library through hf.js (byte-level BPE
per pre-tokenizer kind, WordPiece).

Texts kept out of a vocabulary's cases. Each case is also run through
emulate.py, a model of orvik's own rules, and dropped when the library does
something orvik's tokenizer by design does not; dropped.txt in the work folder
lists every dropped text with both id lists. The differences found that way:
- WordPiece (Hugging Face BertNormalizer / BertPreTokenizer / WordPiece):
  * separate combining marks (category Mn: Hindi vowel signs, virama and
    nukta, Thai vowel marks, Arabic harakat, a combining Cyrillic mark) are
    removed by the library's accent stripping; orvik drops only the marks of a
    precomposed character (it keeps the first code point of its decomposition)
    and keeps a separate mark inside the word, where it rarely matches;
  * Hangul syllables are decomposed into all their jamo by the library
    (algorithmic NFD); orvik keeps the leading consonant alone (the first code
    point of the decomposition);
  * control characters that are also whitespace (U+000B, U+000C, U+0085)
    are removed by the library and separate words in orvik;
  * words longer than 100 characters become [UNK] in the library;
  * U+2581 inside a word: orvik stores word-initial tokens with that prefix,
    so "a\u2581b" matches two word-initial tokens where the library finds none.
  ('İ' is no difference here: the library strips the dot as an accent before
  lower-casing, and orvik keeps the first code point of its decomposition.)
- Byte-level BPE (a Split per expression of the kind, then ByteLevel): a text
  would be dropped for one kind where the library's regular-expression engine
  (Oniguruma) and orvik's splitting (hand-written splitters, ECMAScript over a
  text whose non-ASCII code points are collapsed to one byte per category)
  cut it differently; none of the cases does.
- sentencepiece unigram: none of the cases differs.
- sentencepiece BPE: texts holding U+2581, which the library takes for its own
  space marker while orvik's detokenization gives it back as a space, are left
  out of the SPM cases (they could not round-trip); no other case differs.
Per vocabulary the header of the .ids file counts what was dropped.
"""
import json
import os
import struct
import subprocess
import sys
import unicodedata

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import cases as cases_mod  # noqa: E402
import corpus as corpus_mod  # noqa: E402
import emulate  # noqa: E402
import vexf  # noqa: E402

import sentencepiece as spm  # noqa: E402

BPE_VOCAB = 3000
SPM_VOCAB = 3000
UGM_VOCAB = 2500
WPM_VOCAB = 2600

BOS_TEXT = "<|begin_of_text|>"
EOS_TEXT = "<|end_of_text|>"

# (file name, pre-tokenizer name, expressions, ignore_merges, add_bos, clean_spaces)
GPT2 = emulate.GPT2_EXPR
THREE_DIGIT = emulate.ORVIK3_EXPR
ONE_DIGIT = THREE_DIGIT.replace(r"\p{N}{1,3}", r"\p{N}")
PUNCT_CUT = " ?[^(\\s|.,!?\u2026\u3002\uff0c\u3001\u0964\u06d4\u060c)]+"
DEEPSEEK_LETTERS = (
    "A-Za-z\u00b5\u00c0-\u00d6\u00d8-\u00f6\u00f8-\u01ba\u01bc-\u01bf\u01c4-\u0293\u0295-\u02af\u0370-\u0373"
    "\u0376\u0377\u037b-\u037d\u037f\u0386\u0388-\u038a\u038c\u038e-\u03a1\u03a3-\u03f5\u03f7-\u0481"
    "\u048a-\u052f\u0531-\u0556\u10a0-\u10c5\u13a0-\u13f5\u13f8-\u13fd\u1c90-\u1cba\u1cbd-\u1cbf"
    "\u1d00-\u1d2b\u1d6b-\u1d77\u1d79-\u1d9a\u1e00-\u1f15\u1f18-\u1f1d\u1f20-\u1f45\u1f48-\u1f4d"
    "\u1f50-\u1f57\u1f59\u1f5b\u1f5d\u1f5f-\u1f7d\u1f80-\u1fb4\u1fb6-\u1fbc\u1fbe\u1fc2-\u1fc4"
    "\u1fc6-\u1fcc\u1fd0-\u1fd3\u1fd6-\u1fdb\u1fe0-\u1fec\u1ff2-\u1ff4\u1ff6-\u1ffc\u2102\u2107"
    "\u210a-\u2113\u2115\u2119-\u211d\u2124\u2126\u2128\u212a-\u212d\u212f-\u2134\u2139\u213c-\u213f"
    "\u2145-\u2149\u214e\u2183\u2184\u2c00-\u2c7b\u2c7e-\u2ce4\u2ceb-\u2cee\u2cf2\u2cf3\ua640-\ua66d"
    "\ua680-\ua69b\ua722-\ua76f\ua771-\ua787\ua78b-\ua78e\uab70-\uabbf\ufb00-\ufb06\ufb13-\ufb17"
    "\uff21-\uff3a\uff41-\uff5a\U00010400-\U0001044f\U000104b0-\U000104d3\U000104d8-\U000104fb"
    "\U00010c80-\U00010cb2\U00010cc0-\U00010cf2\U000118a0-\U000118df\U0001e900-\U0001e943")
CJK_RUN = "[\u4e00-\u9fa5\u0800-\u4e00\uac00-\ud7ff]+"
KINDS = [
    ("bpe-default", "default", [r"[\p{P}\$\+<=>\^~\|]+", GPT2, r"\p{N}+", "[0-9][0-9][0-9]"], False, False, True),
    ("bpe-gpt2", "gpt-2", [GPT2], False, False, True),
    ("bpe-orvik3", "orvik3", [THREE_DIGIT], True, True, True),
    ("bpe-qwen2", "qwen2", [ONE_DIGIT], False, False, False),
    ("bpe-deepseek-llm", "deepseek-llm",
     ["[\r\n]", "\\s?[" + DEEPSEEK_LETTERS + "]+",
      "\\s?[!-/:-~\uff01-\uff0f\uff1a-\uff5e\u2018-\u201f\u3000-\u3002]+", "\\s+$", CJK_RUN, r"\p{N}+"],
     False, False, False),
    ("bpe-deepseek-coder", "deepseek-coder", ["[\r\n]", r"\s?\p{L}+", r"\s?\p{P}+", CJK_RUN, r"\p{N}"],
     False, False, False),
    ("bpe-falcon", "falcon", [r"[\p{P}\$\+<=>\^~\|`]+", GPT2, "[0-9][0-9][0-9]"], False, False, True),
    ("bpe-starcoder", "starcoder", [r"\p{N}", GPT2], False, False, True),
    ("bpe-poro", "poro-chat", [PUNCT_CUT], False, False, False),
    ("bpe-tekken", "tekken",
     [r"[^\r\n\p{L}\p{N}]?((?=[\p{L}])([^a-z]))*((?=[\p{L}])([^A-Z]))+|[^\r\n\p{L}\p{N}]?((?=[\p{L}])([^a-z]))+"
      r"((?=[\p{L}])([^A-Z]))*|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n/]*|\s*[\r\n]+|\s+(?!\S)|\s+"],
     True, True, False),
    ("bpe-chameleon", "chameleon",
     ["<sentinel:[0-9]+>", "(IMGIMG)((A|B|C|D|E|F|G|H|I){1,4})Z", "([\t\n]|    |  )", r"\p{N}",
      r"[\p{P}!-/:-@\[-`{-~]", GPT2],
     False, True, False),
]


def check_expression_lengths():
    # the byte lengths the pre-tokenizer table states, so a typo here cannot pass unseen
    assert len(GPT2.encode()) == 70
    assert len(THREE_DIGIT.encode()) == 144
    assert len(ONE_DIGIT.encode()) == 139
    assert len(PUNCT_CUT.encode()) == 34
    assert len(("\\s?[" + DEEPSEEK_LETTERS + "]+").encode()) == 499
    assert len(KINDS[9][2][0].encode()) == 183


# ---- sentencepiece model files (protobuf, read by hand) -------------------------------

def _varint(b, i):
    v = 0
    shift = 0
    while True:
        x = b[i]
        i += 1
        v |= (x & 0x7F) << shift
        shift += 7
        if x < 0x80:
            return v, i


def _fields(b):
    i = 0
    while i < len(b):
        key, i = _varint(b, i)
        num, wt = key >> 3, key & 7
        if wt == 0:
            v, i = _varint(b, i)
        elif wt == 1:
            v = b[i:i + 8]
            i += 8
        elif wt == 2:
            n, i = _varint(b, i)
            v = b[i:i + n]
            i += n
        elif wt == 5:
            v = b[i:i + 4]
            i += 4
        else:
            raise ValueError("unsupported wire type %d" % wt)
        yield num, v


def read_sp_model(path):
    """Entries (text, score, type) and the normalizer settings of a model file."""
    data = open(path, "rb").read()
    entries = []
    norm = {"charsmap": b"", "add_dummy_prefix": True, "remove_extra_whitespaces": True,
            "escape_whitespaces": True, "name": ""}
    for num, v in _fields(data):
        if num == 1:
            text, score, kind = "", 0.0, 1
            for n2, v2 in _fields(v):
                if n2 == 1:
                    text = v2.decode("utf-8")
                elif n2 == 2:
                    score = struct.unpack("<f", v2)[0]
                elif n2 == 3:
                    kind = v2
            entries.append((text, score, kind))
        elif num == 3:
            for n2, v2 in _fields(v):
                if n2 == 1:
                    norm["name"] = v2.decode()
                elif n2 == 2:
                    norm["charsmap"] = bytes(v2)
                elif n2 == 3:
                    norm["add_dummy_prefix"] = bool(v2)
                elif n2 == 4:
                    norm["remove_extra_whitespaces"] = bool(v2)
                elif n2 == 5:
                    norm["escape_whitespaces"] = bool(v2)
    return entries, norm


def train_sp(work, name, text_path, **kw):
    prefix = os.path.join(work, name)
    args = dict(input=text_path, model_prefix=prefix, num_threads=1, input_sentence_size=0,
                shuffle_input_sentence=False, minloglevel=2, **kw)
    spm.SentencePieceTrainer.train(**args)
    return prefix + ".model"


# ---- .ids files ----------------------------------------------------------------

def write_ids(path, header, sections):
    with open(path, "w", encoding="utf-8", newline="\n") as f:
        for line in header:
            f.write("# " + line + "\n")
        f.write("# format: one case a line: the text's UTF-8 bytes in hex, a tab, the ids\n")
        for options, round_trip, rows in sections:
            f.write("# options: " + options + "\n")
            f.write("# round-trip: " + round_trip + "\n")
            for text, ids in rows:
                f.write(text.encode("utf-8").hex() + "\t" + " ".join(str(i) for i in ids) + "\n")


def compare(name, texts, lib_ids, emu_ids, dropped_log):
    kept = []
    dropped = 0
    for t, a, b in zip(texts, lib_ids, emu_ids):
        if a == b:
            kept.append((t, a))
        else:
            dropped += 1
            dropped_log.append("%s: dropped %r\n    library %s\n    orvik   %s" % (name, t, a, b))
    return kept, dropped


# ---- sentencepiece vocabularies --------------------------------------------------------

def sp_keys(sp, norm):
    """The special ids and whitespace flags of a sentencepiece model, as container keys."""
    return [
        ("tokenizer.vexo.bos_token_id", vexf.UINT32, sp.bos_id()),
        ("tokenizer.vexo.eos_token_id", vexf.UINT32, sp.eos_id()),
        ("tokenizer.vexo.unknown_token_id", vexf.UINT32, sp.unk_id()),
        ("tokenizer.vexo.add_space_prefix", vexf.BOOL, norm["add_dummy_prefix"]),
        ("tokenizer.vexo.remove_extra_whitespaces", vexf.BOOL, norm["remove_extra_whitespaces"]),
    ]


def build_spm(work, out, cases, log):
    model = train_sp(work, "spm-bpe", os.path.join(work, "corpus.txt"), model_type="bpe", vocab_size=SPM_VOCAB,
                     byte_fallback=True, normalization_rule_name="identity", remove_extra_whitespaces=False,
                     add_dummy_prefix=True, split_digits=True, character_coverage=0.9995)
    sp = spm.SentencePieceProcessor(model_file=model)
    entries, norm = read_sp_model(model)
    tokens = [p[0] for p in entries]
    scores = [p[1] for p in entries]
    types = [p[2] for p in entries]
    t2i = {t: i for i, t in enumerate(tokens)}
    texts = [t for t in cases if "\u2581" not in t]
    lib = [sp.encode(t) for t in texts]
    emu = [emulate.spm_tokenize(t, t2i, scores) for t in texts]
    kept, dropped = compare("spm-bpe", texts, lib, emu, log)
    kept_texts = [t for t, _ in kept]
    with_bos = [(t, sp.encode(t, add_bos=True)) for t in kept_texts]
    vexf.vocab_file(os.path.join(out, "spm-bpe.vexf"), "spm-bpe", "orvik", None, tokens, types, scores=scores, extra=sp_keys(sp, norm))
    write_ids(os.path.join(out, "spm-bpe.ids"), [
        "spm-bpe: SPM vocabulary (\"orvik\"), %d tokens: sentencepiece %s BPE, byte fallback, identity"
        % (len(tokens), spm.__version__),
        "normalisation, dummy prefix, no whitespace merging, split digits; ids from its encode",
        "cases: %d, dropped as orvik-by-design differences: %d" % (len(kept), dropped),
    ], [("add_special=false parse_special=false", "exact", kept),
        ("add_special=true parse_special=false", "none", with_bos)])
    return len(tokens), len(kept)


def build_ugm(work, out, cases, log):
    model = train_sp(work, "ugm", os.path.join(work, "corpus.txt"), model_type="unigram", vocab_size=UGM_VOCAB,
                     character_coverage=0.9995)
    sp = spm.SentencePieceProcessor(model_file=model)
    entries, norm = read_sp_model(model)
    tokens = [p[0] for p in entries]
    scores = [p[1] for p in entries]
    types = [p[2] for p in entries]
    ugm = emulate.Ugm(tokens, types, scores, norm["charsmap"], sp.unk_id(), norm["add_dummy_prefix"],
                      norm["remove_extra_whitespaces"])
    lib = [sp.encode(t) for t in cases]
    emu = [ugm.tokenize(t) for t in cases]
    kept, dropped = compare("ugm", cases, lib, emu, log)
    with_eos = [(t, sp.encode(t, add_eos=True)) for t, _ in kept]
    vexf.vocab_file(os.path.join(out, "ugm.vexf"), "ugm", "t5", None, tokens, types, scores=scores, extra=sp_keys(sp, norm) + [
        ("tokenizer.vexo.precompiled_charsmap", (vexf.ARRAY, vexf.UINT8), list(norm["charsmap"])),
    ])
    write_ids(os.path.join(out, "ugm.ids"), [
        "ugm: UGM vocabulary (\"t5\"), %d tokens: sentencepiece %s unigram, %s normalisation (its"
        % (len(tokens), spm.__version__, norm["name"]),
        "precompiled charsmap), dummy prefix, whitespace merging; ids from its encode",
        "cases: %d, dropped as orvik-by-design differences: %d" % (len(kept), dropped),
    ], [("add_special=false parse_special=false", "none", kept),
        ("add_special=true parse_special=false", "none", with_eos)])
    return len(tokens), len(kept)


# ---- Hugging Face vocabularies ---------------------------------------------------------

def hf_encode(work, tokenizer, texts, add_special):
    request = os.path.join(work, "hf-request.json")
    res = os.path.join(work, "hf-out.json")
    with open(request, "w", encoding="utf-8") as f:
        json.dump({"tokenizer": tokenizer, "texts": texts, "add_special": add_special}, f, ensure_ascii=False)
    subprocess.run(["node", os.path.join(HERE, "hf.js"), "encode", request, res], check=True)
    with open(res, encoding="utf-8") as f:
        return json.load(f)["ids"]


def hf_tokenizer(model, pre_tokenizer, normalizer=None, post_processor=None):
    return {"version": "1.0", "truncation": None, "padding": None, "added_tokens": [], "normalizer": normalizer,
            "pre_tokenizer": pre_tokenizer, "post_processor": post_processor, "decoder": None, "model": model}


def bpe_vocabulary(work):
    trained = os.path.join(work, "bpe-trained.json")
    subprocess.run(["node", os.path.join(HERE, "hf.js"), "train-bpe", os.path.join(work, "corpus.txt"), trained],
                   check=True, stderr=subprocess.DEVNULL)
    with open(trained, encoding="utf-8") as f:
        merges = json.load(f)["model"]["merges"]
    tokens = [emulate.BYTE_TO_UNICODE[b] for b in range(256)]
    seen = set(tokens)
    kept_merges = []
    for a, b in merges:
        if len(tokens) >= BPE_VOCAB - 2:
            break
        kept_merges.append((a, b))
        if a + b not in seen:
            seen.add(a + b)
            tokens.append(a + b)
    tokens += [BOS_TEXT, EOS_TEXT]
    return tokens, kept_merges


def build_bpe(work, out, cases, log):
    tokens, merges = bpe_vocabulary(work)
    t2i = {t: i for i, t in enumerate(tokens)}
    ranks = {}
    for i, m in enumerate(merges):
        ranks.setdefault(m, i)
    types = [1] * (len(tokens) - 2) + [3, 3]
    bos, eos = t2i[BOS_TEXT], t2i[EOS_TEXT]
    vocab = {t: i for i, t in enumerate(tokens[:-2])}
    results = []
    for name, pre, exprs, ignore_merges, add_bos, clean_spaces in KINDS:
        model = {"type": "BPE", "dropout": None, "unk_token": None, "continuing_subword_prefix": None,
                 "end_of_word_suffix": None, "fuse_unk": False, "byte_fallback": False,
                 "ignore_merges": ignore_merges, "vocab": vocab, "merges": [list(m) for m in merges]}
        pre_tok = {"type": "Sequence", "pretokenizers":
                   [{"type": "Split", "pattern": {"Regex": e}, "behavior": "Isolated", "invert": False} for e in exprs] +
                   [{"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": False, "use_regex": False}]}
        lib = hf_encode(work, hf_tokenizer(model, pre_tok), cases, False)
        emu = [emulate.bpe_tokenize(t, exprs, t2i, ranks, ignore_merges) for t in cases]
        kept, dropped = compare(name, cases, lib, emu, log)
        sections = [("add_special=false parse_special=false", "cleaned" if clean_spaces else "exact", kept)]
        if add_bos:
            post = {"type": "TemplateProcessing",
                    "single": [{"SpecialToken": {"id": BOS_TEXT, "type_id": 0}}, {"Sequence": {"id": "A", "type_id": 0}}],
                    "pair": [{"SpecialToken": {"id": BOS_TEXT, "type_id": 0}}, {"Sequence": {"id": "A", "type_id": 0}},
                             {"Sequence": {"id": "B", "type_id": 1}}],
                    "special_tokens": {BOS_TEXT: {"id": BOS_TEXT, "ids": [bos], "tokens": [BOS_TEXT]}}}
            kept_texts = [t for t, _ in kept]
            with_bos = hf_encode(work, hf_tokenizer(model, pre_tok, post_processor=post), kept_texts, True)
            sections.append(("add_special=true parse_special=false", "none", list(zip(kept_texts, with_bos))))
        vexf.vocab_file(os.path.join(out, name + ".vexf"), name, "gpt2", pre, tokens, types, merges=[
            a + " " + b for a, b in merges], extra=[
            ("tokenizer.vexo.bos_token_id", vexf.UINT32, bos),
            ("tokenizer.vexo.eos_token_id", vexf.UINT32, eos),
        ])
        write_ids(os.path.join(out, name + ".ids"), [
            "%s: BPE vocabulary (\"gpt2\"), %d tokens, %d merges, pre-tokenizer \"%s\"%s: trained byte-level"
            % (name, len(tokens), len(merges), pre, " (ignore_merges)" if ignore_merges else ""),
            "by the Hugging Face tokenizers library (node binding %s); ids from that library with a Split"
            % hf_version(),
            "(Isolated) per expression of the kind, then ByteLevel without its own expression",
            "cases: %d, dropped as orvik-by-design differences: %d" % (len(kept), dropped),
        ], sections)
        results.append((name, len(tokens), len(kept)))
    return results


def bert_text(line):
    """The library's BERT normalisation, roughly, for training text only."""
    out = []
    for ch in unicodedata.normalize("NFD", line):
        c = ord(ch)
        cat = unicodedata.category(ch)
        if cat == "Mn" or (cat[0] == "C" and ch not in "\t\n"):
            continue
        ch = ch.lower()
        if cat[0] == "P" or (c < 0x7F and cat[0] == "S") or emulate._is_chinese(c):
            out.append(" " + ch + " ")
        else:
            out.append(ch)
    return " ".join("".join(out).split())


def build_wpm(work, out, cases, log):
    text_path = os.path.join(work, "corpus-bert.txt")
    with open(os.path.join(work, "corpus.txt"), encoding="utf-8") as f, \
            open(text_path, "w", encoding="utf-8") as g:
        for line in f:
            line = bert_text(line)
            if line:
                g.write(line + "\n")
    model = train_sp(work, "wpm-subwords", text_path, model_type="bpe", vocab_size=WPM_VOCAB,
                     normalization_rule_name="identity", character_coverage=0.9995)
    entries, _ = read_sp_model(model)
    specials = ["[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]"]
    words, subwords = [], []
    for text, _, kind in entries:
        if kind != 1 or text == "\u2581":
            continue
        if text.startswith("\u2581"):
            words.append(text[1:])
        else:
            subwords.append(text)
    chars = sorted({t for t in words + subwords if len(t) == 1})
    hf_tokens = list(specials)
    hf_seen = set(hf_tokens)
    for t in words + [c for c in chars] + ["##" + s for s in subwords] + ["##" + c for c in chars]:
        if t not in hf_seen:
            hf_seen.add(t)
            hf_tokens.append(t)
    vocab = {t: i for i, t in enumerate(hf_tokens)}
    stored = [t if t in specials else (t[2:] if t.startswith("##") else "\u2581" + t) for t in hf_tokens]
    types = [2 if t == "[UNK]" else 3 if t in specials else 1 for t in hf_tokens]
    ids = {t: vocab[t] for t in specials}
    model_json = {"type": "WordPiece", "unk_token": "[UNK]", "continuing_subword_prefix": "##",
                  "max_input_chars_per_word": 100, "vocab": vocab}
    normalizer = {"type": "BertNormalizer", "clean_text": True, "handle_chinese_chars": True, "strip_accents": True,
                  "lowercase": True}
    pre_tok = {"type": "BertPreTokenizer"}
    lib = hf_encode(work, hf_tokenizer(model_json, pre_tok, normalizer), cases, False)
    s2i = {t: i for i, t in enumerate(stored)}
    max_len = max(len(t.encode("utf-8")) for t in stored)
    emu = [emulate.wpm_tokenize(t, s2i, ids["[UNK]"], max_len) for t in cases]
    kept, dropped = compare("wpm", cases, lib, emu, log)
    kept_texts = [t for t, _ in kept]
    post = {"type": "BertProcessing", "sep": ["[SEP]", ids["[SEP]"]], "cls": ["[CLS]", ids["[CLS]"]]}
    with_markers = hf_encode(work, hf_tokenizer(model_json, pre_tok, normalizer, post), kept_texts, True)
    vexf.vocab_file(os.path.join(out, "wpm.vexf"), "wpm", "bert", None, stored, types, extra=[
        ("tokenizer.vexo.unknown_token_id", vexf.UINT32, ids["[UNK]"]),
        ("tokenizer.vexo.seperator_token_id", vexf.UINT32, ids["[SEP]"]),
        ("tokenizer.vexo.padding_token_id", vexf.UINT32, ids["[PAD]"]),
        ("tokenizer.vexo.cls_token_id", vexf.UINT32, ids["[CLS]"]),
        ("tokenizer.vexo.mask_token_id", vexf.UINT32, ids["[MASK]"]),
    ])
    write_ids(os.path.join(out, "wpm.ids"), [
        "wpm: WPM vocabulary (\"bert\"), %d tokens: subwords trained by sentencepiece %s on lower-cased,"
        % (len(stored), spm.__version__),
        "accent-stripped text, stored with U+2581 before word-initial tokens and continuation tokens",
        "without their ##; ids from the Hugging Face tokenizers library (node binding %s): WordPiece," % hf_version(),
        "BertNormalizer (lower case, accents stripped, CJK isolated), BertPreTokenizer, BertProcessing",
        "cases: %d, dropped as orvik-by-design differences: %d" % (len(kept), dropped),
    ], [("add_special=false parse_special=false", "none", kept),
        ("add_special=true parse_special=false", "none", list(zip(kept_texts, with_markers)))])
    return len(stored), len(kept)


def hf_version():
    base = os.environ.get("NODE_PATH", "").split(":")[0]
    try:
        with open(os.path.join(base, "tokenizers", "package.json")) as f:
            return json.load(f)["version"]
    except OSError:
        return "?"


def main():
    work, out = sys.argv[1], sys.argv[2]
    os.makedirs(work, exist_ok=True)
    os.makedirs(out, exist_ok=True)
    check_expression_lengths()
    lines = corpus_mod.corpus_lines()
    with open(os.path.join(work, "corpus.txt"), "w", encoding="utf-8") as f:
        for line in lines:
            f.write(line + "\n")
    cases = cases_mod.all_cases(list(corpus_mod.english_lines()), corpus_mod.multilingual_lines())
    log = []
    summary = []
    summary.append(("spm-bpe",) + build_spm(work, out, cases, log))
    summary.append(("ugm",) + build_ugm(work, out, cases, log))
    summary.append(("wpm",) + build_wpm(work, out, cases, log))
    summary.extend(build_bpe(work, out, cases, log))
    with open(os.path.join(work, "dropped.txt"), "w", encoding="utf-8") as f:
        f.write("\n".join(log) + "\n")
    for name, n_tokens, n_cases in summary:
        print("%-20s %5d tokens %4d cases" % (name, n_tokens, n_cases))
    print("%d texts dropped in all; the list is in %s" % (len(log), os.path.join(work, "dropped.txt")))


if __name__ == "__main__":
    main()
