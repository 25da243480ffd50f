#!/usr/bin/env node
// Writes src/vocab/orvik-unicode-data.h and src/vocab/orvik-unicode-data.cpp,
// the code-point tables of the tokenizers, from the Unicode 15.1 character
// database as the npm package @unicode/unicode-15.1.0 ships it:
//
//     npm install --prefix /tmp/ucd @unicode/unicode-15.1.0
//     node tools/gen-unicode-data.mjs /tmp/ucd/node_modules/@unicode/unicode-15.1.0
//
// Tables written:
//   unicode_ranges_flags    run-length (first code point, category flag), closed by (0x110000, 0)
//   unicode_set_whitespace  the White_Space code points
//   unicode_map_lowercase   (code point, Simple_Lowercase_Mapping) where they differ
//   unicode_map_uppercase   (code point, Simple_Uppercase_Mapping) where they differ
//   unicode_ranges_nfd      (first, last, first code point of the full canonical
//                           decomposition), after a leading (0, 0, 0) row
//
// The sizes and the first and last rows of every table are checked against
// the values the tokenizers were written for; any difference stops the
// generator with an error and nothing is written.

import { writeFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const pkg  = resolve(process.argv[2] || '/tmp/ucd/node_modules/@unicode/unicode-15.1.0');
const out  = resolve(process.argv[3] || join(here, '..', 'src', 'vocab'));

const load = async (rel) => (await import(join(pkg, rel))).default;

function fail(msg) {
    console.error(`gen-unicode-data: ${msg}`);
    process.exit(1);
}

// ---- category flags ------------------------------------------------------------

const FLAG = {
    UNDEFINED:   0x0001,
    NUMBER:      0x0002,
    LETTER:      0x0004,
    SEPARATOR:   0x0008,
    ACCENT_MARK: 0x0010,
    PUNCTUATION: 0x0020,
    SYMBOL:      0x0040,
    CONTROL:     0x0080,
};

// Major class of each General_Category folder; Cn (Unassigned) is the
// default every code point starts with.
const CATEGORY_FOLDERS = [
    ['Letter', FLAG.LETTER],
    ['Number', FLAG.NUMBER],
    ['Separator', FLAG.SEPARATOR],
    ['Mark', FLAG.ACCENT_MARK],
    ['Punctuation', FLAG.PUNCTUATION],
    ['Symbol', FLAG.SYMBOL],
    ['Control', FLAG.CONTROL],     // Cc
    ['Format', FLAG.CONTROL],      // Cf
    ['Surrogate', FLAG.CONTROL],   // Cs
    ['Private_Use', FLAG.CONTROL], // Co
];

const MAX_CPT = 0x110000;
const category = new Uint16Array(MAX_CPT).fill(FLAG.UNDEFINED);
for (const [folder, flag] of CATEGORY_FOLDERS) {
    for (const range of await load(`General_Category/${folder}/ranges.mjs`)) {
        for (let cpt = range.begin; cpt < range.end; cpt++) {
            if (category[cpt] !== FLAG.UNDEFINED) {
                fail(`U+${cpt.toString(16)} is in two categories`);
            }
            category[cpt] = flag;
        }
    }
}
// cross-check: exactly the Unassigned code points are left undefined
for (const range of await load('General_Category/Unassigned/ranges.mjs')) {
    for (let cpt = range.begin; cpt < range.end; cpt++) {
        if (category[cpt] !== FLAG.UNDEFINED) {
            fail(`unassigned U+${cpt.toString(16)} has a category`);
        }
        category[cpt] = 0;
    }
}
if (category.some((f) => f === FLAG.UNDEFINED)) {
    fail('a code point is neither assigned nor unassigned');
}
for (const range of await load('General_Category/Unassigned/ranges.mjs')) {
    category.fill(FLAG.UNDEFINED, range.begin, range.end);
}

const ranges_flags = [];
for (let cpt = 0; cpt < MAX_CPT; cpt++) {
    if (cpt === 0 || category[cpt] !== category[cpt - 1]) {
        ranges_flags.push([cpt, category[cpt]]);
    }
}
ranges_flags.push([MAX_CPT, 0]);

// ---- whitespace and case mappings ----------------------------------------------

const whitespace = [...(await load('Binary_Property/White_Space/code-points.mjs'))].sort((a, b) => a - b);

const case_pairs = (map) => [...map.entries()].filter(([c, m]) => c !== m).sort((a, b) => a[0] - b[0]);
const map_lowercase = case_pairs(await load('Simple_Case_Mapping/Lowercase/code-points.mjs'));
const map_uppercase = case_pairs(await load('Simple_Case_Mapping/Uppercase/code-points.mjs'));

// ---- first code point of the full canonical decomposition ----------------------

const canonical = await load('Decomposition_Mapping/Canonical/code-points.mjs');
const first_of_nfd = (cpt) => {
    // the first code point of a decomposition decomposes again (its own
    // decomposition comes first in the full one); the chains are short
    for (let depth = 0; canonical.has(cpt); depth++) {
        if (depth > 16) {
            fail(`canonical decomposition of U+${cpt.toString(16)} does not end`);
        }
        const mapping = canonical.get(cpt);
        const next = Array.isArray(mapping) ? mapping[0] : mapping;
        if (next === cpt) {
            break;
        }
        cpt = next;
    }
    return cpt;
};

const ranges_nfd = [[0, 0, 0]];
let nfd_count = 0;
for (const cpt of [...canonical.keys()].sort((a, b) => a - b)) {
    const mapping = canonical.get(cpt);
    const full_is_itself = !Array.isArray(mapping) ? mapping === cpt : mapping.length === 1 && mapping[0] === cpt;
    if (full_is_itself) {
        continue;
    }
    const nfd = first_of_nfd(cpt);
    nfd_count++;
    const last = ranges_nfd[ranges_nfd.length - 1];
    if (ranges_nfd.length > 1 && last[1] + 1 === cpt && last[2] === nfd) {
        last[1] = cpt;
    } else {
        ranges_nfd.push([cpt, cpt, nfd]);
    }
}

// ---- checks --------------------------------------------------------------------

const hex = (v) => `0x${v.toString(16).toUpperCase()}`;
const show = (row) => `(${row.map(hex).join(', ')})`;

function check_count(name, table, expected) {
    if (table.length !== expected) {
        fail(`${name} has ${table.length} entries, expected ${expected}`);
    }
}

function check_rows(name, rows, expected) {
    for (const [index, want] of expected) {
        const row = rows[index < 0 ? rows.length + index : index];
        if (show(row) !== show(want)) {
            fail(`${name}[${index}] is ${show(row)}, expected ${show(want)}`);
        }
    }
}

check_count('unicode_ranges_flags', ranges_flags, 2273);
check_count('unicode_set_whitespace', whitespace, 25);
check_count('unicode_map_lowercase', map_lowercase, 1433);
check_count('unicode_map_uppercase', map_uppercase, 1450);
check_count('unicode_ranges_nfd', ranges_nfd, 1828);
// the leading (0, 0, 0) row counts as one code point
const nfd_covered = ranges_nfd.reduce((sum, [first, last]) => sum + last - first + 1, 0);
if (nfd_covered !== 13234 || nfd_count !== 13233) {
    fail(`unicode_ranges_nfd covers ${nfd_covered} code points (${nfd_count} decomposable), expected 13234 (13233)`);
}

const F = FLAG;
check_rows('unicode_ranges_flags', ranges_flags, [
    [0, [0x0, F.CONTROL]], [1, [0x20, F.SEPARATOR]], [2, [0x21, F.PUNCTUATION]], [3, [0x24, F.SYMBOL]],
    [4, [0x25, F.PUNCTUATION]], [5, [0x2B, F.SYMBOL]], [6, [0x2C, F.PUNCTUATION]], [7, [0x30, F.NUMBER]],
    [8, [0x3A, F.PUNCTUATION]], [9, [0x3C, F.SYMBOL]], [10, [0x3F, F.PUNCTUATION]], [11, [0x41, F.LETTER]],
    [-5, [0xF0000, F.CONTROL]], [-4, [0xFFFFE, F.UNDEFINED]], [-3, [0x100000, F.CONTROL]],
    [-2, [0x10FFFE, F.UNDEFINED]], [-1, [0x110000, 0]],
]);
check_rows('unicode_map_lowercase', map_lowercase, [[0, [0x41, 0x61]], [-1, [0x1E921, 0x1E943]]]);
check_rows('unicode_map_uppercase', map_uppercase, [[0, [0x61, 0x41]], [-1, [0x1E943, 0x1E921]]]);
check_rows('unicode_ranges_nfd', ranges_nfd, [
    [0, [0, 0, 0]], [1, [0xC0, 0xC5, 0x41]], [2, [0xC7, 0xC7, 0x43]], [3, [0xC8, 0xCB, 0x45]],
    [-1, [0x2FA1D, 0x2FA1D, 0x2A600]],
]);
const has_pair = (table, pair) => table.some(([a, b]) => a === pair[0] && b === pair[1]);
if (!has_pair(map_lowercase, [0x130, 0x69])) {
    fail('unicode_map_lowercase lacks (0x130, 0x69)');
}
if (!has_pair(map_uppercase, [0x1F80, 0x1F88])) {
    fail('unicode_map_uppercase lacks (0x1F80, 0x1F88)');
}
const flag_of = (cpt) => ranges_flags[ranges_flags.findIndex(([first]) => first > cpt) - 1][1];
for (const [cpt, want] of [[0x1C89, F.UNDEFINED], [0x105C0, F.UNDEFINED], [0x2EBF0, F.LETTER]]) {
    if (flag_of(cpt) !== want) {
        fail(`U+${cpt.toString(16)} has flag ${hex(flag_of(cpt))}, expected ${hex(want)}`);
    }
}
const whitespace_order = [0x9, 0xA, 0xB, 0xC, 0xD, 0x20, 0x85, 0xA0, 0x1680];
for (let c = 0x2000; c <= 0x200A; c++) {
    whitespace_order.push(c);
}
whitespace_order.push(0x2028, 0x2029, 0x202F, 0x205F, 0x3000);
if (whitespace.join() !== whitespace_order.join()) {
    fail(`unicode_set_whitespace is ${whitespace.map(hex).join(' ')}`);
}

// ---- output --------------------------------------------------------------------

const FLAG_NAME = Object.fromEntries(Object.entries(FLAG).map(([name, value]) => [value, name]));
const flag_text = (v) => (v === 0 ? '0' : `unicode_cpt_flags::${FLAG_NAME[v]}`);

// rows of items, several to a line
function lines(items, per_line) {
    const result = [];
    for (let i = 0; i < items.length; i += per_line) {
        result.push('    ' + items.slice(i, i + per_line).join(' '));
    }
    return result.join('\n');
}

const regenerate = '// Generated by tools/gen-unicode-data.mjs from the Unicode 15.1 character database; do not edit.\n' +
    '// Regenerate: npm install --prefix /tmp/ucd @unicode/unicode-15.1.0 &&\n' +
    '//             node tools/gen-unicode-data.mjs /tmp/ucd/node_modules/@unicode/unicode-15.1.0\n';

const header = `${regenerate}// The code-point tables of the tokenizers, all sorted by code point.
#pragma once

#include <array>
#include <cstdint>
#include <unordered_set>
#include <utility>

// Code points first..last whose canonical decomposition starts with nfd.
struct range_nfd {
    uint32_t first;
    uint32_t last;
    uint32_t nfd;
};

// (first code point, category flag): each flag holds up to the next entry; closed by (0x110000, 0).
extern const std::array<std::pair<uint32_t, uint16_t>, ${ranges_flags.length}> unicode_ranges_flags;

// The White_Space code points; built before main.
extern const std::unordered_set<uint32_t> unicode_set_whitespace;

// (code point, simple lowercase mapping) where the two differ.
extern const std::array<std::pair<uint32_t, uint32_t>, ${map_lowercase.length}> unicode_map_lowercase;

// (code point, simple uppercase mapping) where the two differ.
extern const std::array<std::pair<uint32_t, uint32_t>, ${map_uppercase.length}> unicode_map_uppercase;

// A leading (0, 0, 0) row, then the decomposable code points in ascending, non-overlapping ranges.
extern const std::array<range_nfd, ${ranges_nfd.length}> unicode_ranges_nfd;
`;

const source = `${regenerate}#include "orvik-unicode-data.h"

#include "orvik-unicode.h"

const std::array<std::pair<uint32_t, uint16_t>, ${ranges_flags.length}> unicode_ranges_flags = { {
${lines(ranges_flags.map(([c, f]) => `{ ${hex(c)}, ${flag_text(f)} },`), 3)}
} };

const std::unordered_set<uint32_t> unicode_set_whitespace = {
${lines(whitespace.map((c) => `${hex(c)},`), 8)}
};

const std::array<std::pair<uint32_t, uint32_t>, ${map_lowercase.length}> unicode_map_lowercase = { {
${lines(map_lowercase.map(([a, b]) => `{ ${hex(a)}, ${hex(b)} },`), 5)}
} };

const std::array<std::pair<uint32_t, uint32_t>, ${map_uppercase.length}> unicode_map_uppercase = { {
${lines(map_uppercase.map(([a, b]) => `{ ${hex(a)}, ${hex(b)} },`), 5)}
} };

const std::array<range_nfd, ${ranges_nfd.length}> unicode_ranges_nfd = { {
${lines(ranges_nfd.map(([a, b, n]) => `{ ${hex(a)}, ${hex(b)}, ${hex(n)} },`), 4)}
} };
`;

writeFileSync(join(out, 'orvik-unicode-data.h'), header);
writeFileSync(join(out, 'orvik-unicode-data.cpp'), source);
console.log(`gen-unicode-data: wrote ${join(out, 'orvik-unicode-data.h')} and orvik-unicode-data.cpp`);
