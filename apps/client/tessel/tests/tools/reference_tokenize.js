// Encodes strings with the reference tokenizer library for the differential
// test. usage: node reference_tokenize.js TOKENIZER STRINGS.json GROUP OUT.json
// Every string is encoded alone, and the strings are encoded in consecutive
// batches of GROUP, both with the engine's padding and truncation.
const fs = require("fs");
const { Tokenizer } = require("@anush008/tokenizers");

(async () => {
  const [tokenizerPath, stringsPath, group, outPath] = process.argv.slice(2);
  const strings = JSON.parse(fs.readFileSync(stringsPath, "utf8"));
  const tokenizer = Tokenizer.fromFile(tokenizerPath);
  tokenizer.setTruncation(256, { strategy: "LongestFirst", direction: "right", stride: 0 });
  tokenizer.setPadding({ padToken: "[PAD]", padId: 0, padTypeId: 0, direction: "right" });
  const pick = (e) => ({ ids: e.getIds(), mask: e.getAttentionMask() });
  const single = [];
  for (const s of strings) single.push(pick(await tokenizer.encode(s)));
  const batches = [];
  const n = Number(group);
  for (let i = 0; i < strings.length; i += n) {
    batches.push((await tokenizer.encodeBatch(strings.slice(i, i + n))).map(pick));
  }
  fs.writeFileSync(outPath, JSON.stringify({ single, batches }));
})().catch((e) => {
  console.error(String(e && e.stack ? e.stack : e));
  process.exit(1);
});
