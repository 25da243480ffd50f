"""Training text for the reference vocabularies, built deterministically from
Debian packages and the multilingual sentences beside this script.

- English: every plain fortune file of the packages fortunes and fortunes-min
  (/usr/share/games/fortunes, the offensive ones left out), in sorted file
  order, and the glosses of the first WordNet noun entries (wordnet-base).
- Multilingual: multilingual.txt (accented Latin, Cyrillic, Greek, CJK,
  Arabic, Hindi and a few more scripts), repeated so that its tokens weigh
  enough against the English text.
"""
import os
import sys

FORTUNES = "/usr/share/games/fortunes"
WORDNET_NOUNS = "/usr/share/wordnet/data.noun"
HERE = os.path.dirname(os.path.abspath(__file__))

ML_REPEAT = 24
WORDNET_LINES = 12000


def english_lines():
    names = sorted(n for n in os.listdir(FORTUNES)
                   if "." not in n and os.path.isfile(os.path.join(FORTUNES, n)))
    for name in names:
        with open(os.path.join(FORTUNES, name), "rb") as f:
            text = f.read().decode("utf-8", errors="replace")
        for line in text.split("\n"):
            line = line.rstrip()
            if line == "%" or not line.strip() or "\ufffd" in line:
                continue
            # the ASCII-art fortunes hold control characters and art, not prose
            if any(ord(c) < 0x20 and c != "\t" for c in line):
                continue
            yield line
    n = 0
    with open(WORDNET_NOUNS, encoding="utf-8", errors="replace") as f:
        for line in f:
            if line.startswith("  ") or "|" not in line:
                continue
            gloss = line.split("|", 1)[1].strip()
            if gloss:
                yield gloss
                n += 1
                if n >= WORDNET_LINES:
                    break


def multilingual_lines():
    with open(os.path.join(HERE, "multilingual.txt"), encoding="utf-8") as f:
        return [l.rstrip("\n") for l in f if l.strip()]


def corpus_lines():
    lines = list(english_lines())
    ml = multilingual_lines()
    # interleave the repeated multilingual block so every stretch of the text has some
    step = max(1, len(lines) // ML_REPEAT)
    out = []
    for i in range(ML_REPEAT):
        out.extend(lines[i * step:(i + 1) * step])
        out.extend(ml)
    out.extend(lines[ML_REPEAT * step:])
    return out


if __name__ == "__main__":
    with open(sys.argv[1], "w", encoding="utf-8") as f:
        for line in corpus_lines():
            f.write(line + "\n")
