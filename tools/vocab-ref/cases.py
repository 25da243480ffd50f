"""The texts every reference vocabulary is checked on, in a fixed order.

Hand-written groups (whitespace, numbers, punctuation, contractions, code,
scripts, emoji, unusual spaces, special-token texts), sentences sampled from
the training text, and random Unicode strings; everything is drawn with fixed
seeds so the list is the same on every run.
"""
import random
import unicodedata

WHITESPACE = [
    " ", "  ", "   ", "\t", "\t\t", "\n", "\n\n", "\n\n\n", "\r\n", "\r", " \n", "\n ", " \t\n ",
    "a b", "a  b", "a   b", "a\tb", "a\t\tb", "a\nb", "a \n b", "a\n\n\nb", "a \t b", "hello   world",
    "  leading", "   three leading", "trailing  ", "trailing\n", "x \n\n y", "\t\tfoo", "foo\t\t",
    "line1\nline2\n", "a\r\nb\r\n", "  \t  \n  ", "word \n", "multiple   spaces   here",
    "\n\nparagraph\n\n", "indented\n    code\n        deeper", "tab\tseparated\tvalues\n1\t2\t3",
    " \n \n ", "end with space ",
]

NUMBERS = [
    "0", "7", "12", "123", "1234", "12345", "123456", "1234567", "123456789", "12345678901234567890",
    "3.14159", "1,000,000", "2024-01-15", "$1234.5", "v1.2.3", "0x1F", "1e-10", "phone: 555-0123",
    "10:30 pm", "1st 2nd 3rd 4th", "a1b2c3", "99 bottles", "-42", "+7", "1/2", "100%", "3x4=12",
    "١٢٣٤", "४२", "１２３", "½ and ¾", "Ⅻ", "①②③",
]

PUNCTUATION = [
    "!!!", "...", "?!", "—", "--", "---", "((()))", "a,b;c:d", "Hello, World!", "«quoted»",
    "“smart quotes”", "‘single’", "…", "#!/bin/sh", "@user", "a+b=c", "<tag>", "</tag>", "x^2",
    "~/path/to/file", "a|b", "`code`", "\\backslash", "{}[]()", "&&", "||", "**bold**", "__init__",
    "e.g.", "end.", "wait...what?!", "Hello , world !", "a . b", "(a) [b] {c}", "#$%&", "a_b-c.d",
    "&amp;", ";;", "::", "->", "=>", "<=>", "!==", "¡Hola!", "¿Qué?", "「引用」", "中文，标点。", "、",
]

CONTRACTIONS = [
    "it's", "It'S", "IT'S", "don't", "DON'T", "Don'T", "we're", "WE'RE", "We'Re", "they've",
    "THEY'VE", "I'm", "I'M", "you'll", "YOU'LL", "he'd", "HE'D", "'s", "'S", "'t", "'T", "'re", "'RE",
    "'ve", "'ll", "'d", "rock 'n' roll", "the dog's bone", "O'Neil", "'quoted'", "can't won't",
    "it 's", "don 't", "a ' b", "I'M 12345!!\n\nok", "don'T  ",
]

CODE = [
    "int main(void) {\n    printf(\"hello\\n\");\n    return 0;\n}\n",
    "for (int i = 0; i < n; ++i) { sum += a[i] * b[i]; }",
    "#include <stdio.h>\n#define MAX(a, b) ((a) > (b) ? (a) : (b))",
    "def fib(n):\n    if n < 2:\n        return n\n    return fib(n - 1) + fib(n - 2)\n",
    "import os\nprint(f\"{os.getcwd()!r}\")  # comment",
    "class Foo(Bar):\n\tdef __init__(self, x=None):\n\t\tself.x = x or []",
    "{\"name\": \"orvik\", \"version\": 3, \"tags\": [\"a\", \"b\"], \"ok\": true, \"n\": null}",
    "[1, 2.5, -3e8, {\"k\": \"v\"}]",
    "if [ -f \"$HOME/.bashrc\" ]; then source ~/.bashrc; fi",
    "<html><body><p class=\"x\">Hi &amp; bye</p></body></html>",
    "SELECT id, name FROM users WHERE age >= 18 ORDER BY name;",
    "x = y ** 2 // 3 % 4 != 5",
    "std::vector<std::string> v{\"a\", \"b\"};",
]

LATIN = [
    "café", "naïve", "Ångström", "Søren Kierkegaard", "Dvořák", "façade", "Ærøskøbing", "œuvre",
    "São Paulo", "Łódź", "ÉCOLE", "niño", "Straße", "Ñandú", "résumé", "Zürich", "Crème brûlée",
    "Tiếng Việt", "Đà Nẵng", "Hafnarfjörður", "Þingvellir", "İstanbul", "ıi İI", "ǅemal",
    "ﬁnance", "Ŀl", "ÀÉÎÕÜ àéîõü",
]

CYRILLIC = [
    "Привет, мир!", "ПРИВЕТ", "Ёлка", "съешь же ещё этих мягких французских булок", "Київ",
    "Москва — столица России.", "Як справи?", "Ђорђе", "ЎЗБЕК", "Это тест 123",
]

GREEK = [
    "Γειά σου Κόσμε", "ΑΒΓΔ", "λόγος", "Σίσυφος", "ΣΊΣΥΦΟΣ", "ὁ λόγος", "Καλημέρα!",
    "Η Αθήνα είναι όμορφη.", "αβγ δεζ ηθι",
]

CJK = [
    "你好，世界", "中文测试", "日本語のテキスト", "カタカナ", "漢字とひらがな", "한국어 텍스트",
    "𠀀𠀁", "中文English混合", "ＡＢＣ", "我们今天去北京。", "東京タワー", "ｶﾀｶﾅ", "服务器",
    "安녕", "𝟙𝟚",
]

ARABIC = [
    "مرحبا بالعالم", "السلام عليكم", "كتاب", "العربية 123", "مَرْحَبًا", "ذهب الطالب إلى المدرسة.",
]

HINDI = [
    "नमस्ते दुनिया", "हिन्दी", "भारत", "मैं ठीक हूँ", "आज मौसम बहुत अच्छा है।", "क़",
]

OTHER_SCRIPTS = [
    "שלום עולם", "สวัสดีครับ", "Բարև", "გამარჯობა", "ሰላም", "ᚠᚢᚦ",
]

EMOJI = [
    "👍", "👍🏽", "👨‍👩‍👧‍👦", "🏳️‍🌈", "❤️", "I ❤️ NY", "😀😃😄", "🇩🇪🇫🇷", "👩🏾‍💻 coding",
    "✌🏻", "hi 👋", "🙂!", "©®™", "★☆", "→←↑↓", "∑∫√∞", "♠♣♥♦",
]

SPACES = [
    "a\u00a0b", "a\u00a0\u00a0b", "\u00a0start", "end\u00a0", "a\u3000b", "日本\u3000語", "x\u2009y",
    "a\u202fb", "\u3000\u3000", "a\u2003b", "word\u00a0 word", "a\u200bb", "zero\u200dwidth",
    "a\u2028b", "x\u0085y", "a\u000bb", "a\u000cb", "a\u2581b", "\u2581start",
]

SPECIAL_TEXTS = [
    "<s>", "</s>", "<s>hello</s>", "<unk>", "<pad>", "[CLS]", "[SEP]", "[CLS] hello [SEP]", "[UNK]",
    "[MASK]", "[PAD]", "<|begin_of_text|>", "<|end_of_text|>", "<|begin_of_text|>hi<|end_of_text|>",
    "text <s> inside", "a</s>b",
]

SENTENCES = [
    "The quick brown fox jumps over the lazy dog.",
    "THE QUICK BROWN FOX JUMPS OVER THE LAZY DOG!",
    "Hello world",
    "Hello",
    "hello",
    " Hello",
    "Don't panic, it's only a test; we'll see.",
    "Mr. O'Brien's 2nd car cost $12,500.99 in 1999.",
    "Email me at someone@example.com or visit https://example.org/a?b=c&d=e#f.",
    "The year 2023 had 365 days, 52 weeks and 8760 hours.",
    "a long word: " + "supercalifragilistic" * 6,
]


def _random_strings(seed, count):
    """Random strings over assigned, printable code points of several blocks,
    with spaces and line breaks mixed in."""
    rng = random.Random(seed)
    ranges = [
        (0x20, 0x7E), (0x20, 0x7E), (0x20, 0x7E), (0xA1, 0x17F), (0x370, 0x3FF), (0x400, 0x4FF),
        (0x600, 0x6FF), (0x900, 0x97F), (0x3040, 0x30FF), (0x4E00, 0x9FFF), (0x2000, 0x206F),
        (0x2190, 0x23FF), (0x1F300, 0x1F64F), (0xAC00, 0xD7A3),
    ]
    out = []
    while len(out) < count:
        n = rng.randint(1, 24)
        chars = []
        while len(chars) < n:
            lo, hi = rng.choice(ranges)
            c = chr(rng.randint(lo, hi))
            if unicodedata.category(c) in ("Cn", "Co", "Cs", "Cc"):
                continue
            chars.append(c)
            if rng.random() < 0.15:
                chars.append(rng.choice([" ", " ", "  ", "\n", "\t"]))
        out.append("".join(chars))
    return out


def _sample_sentences(lines, seed, count):
    rng = random.Random(seed)
    picked = []
    pool = [l for l in lines if 8 <= len(l) <= 200]
    for i in sorted(rng.sample(range(len(pool)), min(count, len(pool)))):
        picked.append(pool[i])
    return picked


def all_cases(corpus_lines, multilingual_lines):
    cases = [""]
    for group in (WHITESPACE, NUMBERS, PUNCTUATION, CONTRACTIONS, CODE, LATIN, CYRILLIC, GREEK, CJK,
                  ARABIC, HINDI, OTHER_SCRIPTS, EMOJI, SPACES, SPECIAL_TEXTS, SENTENCES):
        cases.extend(group)
    cases.extend(multilingual_lines)
    cases.extend(_sample_sentences(corpus_lines, 1234, 60))
    cases.append(" ".join(multilingual_lines[:6]))  # a long paragraph
    cases.extend(_random_strings(5678, 40))
    seen = set()
    unique = []
    for c in cases:
        if c not in seen:
            seen.add(c)
            unique.append(c)
    return unique
