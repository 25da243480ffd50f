// The Hugging Face tokenizer library's side of the reference data: trains
// the byte-level BPE and encodes texts with a tokenizer given as its JSON
// description. Called by build.py with the library's install prefix in
// NODE_PATH.
//
//   node hf.js train-bpe CORPUS OUT.json   a byte-level BPE trained with the
//                                          library's default trainer (its merges
//                                          are cut to size by build.py)
//   node hf.js encode REQUEST.json OUT.json  REQUEST: {"tokenizer": <tokenizer JSON>,
//                                          "texts": [...], "add_special": bool};
//                                          OUT: {"ids": [[...], ...]}
'use strict';
const fs = require('fs');
const tk = require('tokenizers');

async function main() {
    const [cmd, a, b] = process.argv.slice(2);
    if (cmd === 'train-bpe') {
        const tok = new tk.Tokenizer(tk.BPE.empty());
        tok.setPreTokenizer(tk.byteLevelPreTokenizer(false, true));
        tok.train([a]);
        tok.save(b, false);
    } else if (cmd === 'encode') {
        const request = JSON.parse(fs.readFileSync(a, 'utf8'));
        const tok = tk.Tokenizer.fromString(JSON.stringify(request.tokenizer));
        const ids = [];
        for (const text of request.texts) {
            const enc = await tok.encode(text, null, { addSpecialTokens: request.add_special });
            ids.push(enc.getIds());
        }
        fs.writeFileSync(b, JSON.stringify({ ids }));
    } else {
        throw new Error('usage: hf.js train-bpe CORPUS OUT | encode REQUEST OUT');
    }
}

main().catch((e) => { console.error(e); process.exit(1); });
