#!/usr/bin/python3
"""Writes three tokenizer.json files that share one WordPiece vocabulary.

usage: make_test_tokenizers.py FOLDER

bert.json     BERT normaliser, BERT pre-tokenizer, BERT post-processor
split.json    NFKC + lower-casing, a sequence of regex/string Split
              pre-tokenizers with every split behaviour, a template
              post-processor
replace.json  regex and string Replace normalisers before a BERT normaliser
              that keeps case, the RoBERTa post-processor
"""
import json
import os
import sys

SPECIALS = ["[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]", "<s>", "</s>"]
WORDS = """the of and to in is was for on that with as by at from it his an were are which this be or has had
not but first one their its new after who they have her she two been other when there all also into during time
only some world city most later may would many over more year such these up where between under can made through
state people then people known used out both same part three each school called about year united national film
like high while since game team before well season war house work music new first de la le en un une el los del
hello token tokens tokenizer tokenize tokenized embed embedding engine memory window text retrieval vector play
playing played player run running runner jump jumped jumping walk walked walking talk talked talking quick brown
fox jumps lazy dog cafe resume naive facade uber ##s ##ing ##ed ##er ##ly ##tion ##al ##es ##est ##ness ##ment
##able ##ful ##less ##ize ##ized""".split()
LETTERS = [chr(c) for c in range(ord("a"), ord("z") + 1)] + [chr(c) for c in range(ord("A"), ord("Z") + 1)]
DIGITS = [str(d) for d in range(10)]
PUNCT = list("!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~")
EXTRA = list("éèêàâüöñçßæøåÉÀÜÑ¿¡«»“”‘’…—–·、。，！？「」σςαβγδΣΩπжизнь日本語中国人大一二三学生的是了我你他한국어ｱｶ") + ["##" + c for c in "éüñçßσжиз"]


def vocab():
    tokens = []
    seen = set()
    for t in SPECIALS + LETTERS + DIGITS + PUNCT + EXTRA + ["##" + c for c in LETTERS + DIGITS] + WORDS:
        if t not in seen:
            seen.add(t)
            tokens.append(t)
    for w in WORDS:
        if not w.startswith("##") and w.capitalize() not in seen:
            seen.add(w.capitalize())
            tokens.append(w.capitalize())
    return {t: i for i, t in enumerate(tokens)}


def added():
    return [
        {"id": i, "content": t, "single_word": False, "lstrip": False, "rstrip": False, "normalized": False,
         "special": True}
        for i, t in enumerate(SPECIALS)
    ]


def model(v):
    return {"type": "WordPiece", "unk_token": "[UNK]", "continuing_subword_prefix": "##",
            "max_input_chars_per_word": 100, "vocab": v}


def base(v):
    return {"version": "1.0", "truncation": None, "padding": None, "added_tokens": added(), "decoder": None,
            "model": model(v)}


def bert(v):
    t = base(v)
    t["normalizer"] = {"type": "BertNormalizer", "clean_text": True, "handle_chinese_chars": True,
                       "strip_accents": None, "lowercase": True}
    t["pre_tokenizer"] = {"type": "BertPreTokenizer"}
    t["post_processor"] = {"type": "BertProcessing", "sep": ["[SEP]", v["[SEP]"]], "cls": ["[CLS]", v["[CLS]"]]}
    return t


def split(v):
    t = base(v)
    t["normalizer"] = {"type": "Sequence", "normalizers": [{"type": "NFKC"}, {"type": "Lowercase"}]}
    t["pre_tokenizer"] = {"type": "Sequence", "pretokenizers": [
        {"type": "Split", "pattern": {"Regex": "\\s+"}, "behavior": "Removed", "invert": False},
        {"type": "Split", "pattern": {"Regex": "\\p{N}"}, "behavior": "Isolated", "invert": False},
        {"type": "Split", "pattern": {"Regex": "[\\p{P}\\p{S}]"}, "behavior": "MergedWithPrevious", "invert": False},
        {"type": "Split", "pattern": {"String": "--"}, "behavior": "MergedWithNext", "invert": False},
        {"type": "Split", "pattern": {"Regex": "[aeiou]+"}, "behavior": "Contiguous", "invert": True},
    ]}
    t["post_processor"] = {
        "type": "TemplateProcessing",
        "single": [{"SpecialToken": {"id": "[CLS]", "type_id": 0}}, {"Sequence": {"id": "A", "type_id": 0}},
                   {"SpecialToken": {"id": "[SEP]", "type_id": 0}}],
        "pair": [{"SpecialToken": {"id": "[CLS]", "type_id": 0}}, {"Sequence": {"id": "A", "type_id": 0}},
                 {"SpecialToken": {"id": "[SEP]", "type_id": 0}}, {"Sequence": {"id": "B", "type_id": 1}},
                 {"SpecialToken": {"id": "[SEP]", "type_id": 1}}],
        "special_tokens": {"[CLS]": {"id": "[CLS]", "ids": [v["[CLS]"]], "tokens": ["[CLS]"]},
                           "[SEP]": {"id": "[SEP]", "ids": [v["[SEP]"]], "tokens": ["[SEP]"]}},
    }
    return t


def replace(v):
    t = base(v)
    t["normalizer"] = {"type": "Sequence", "normalizers": [
        {"type": "Replace", "pattern": {"Regex": "\\d+"}, "content": "7"},
        {"type": "Replace", "pattern": {"String": "``"}, "content": "\""},
        {"type": "Replace", "pattern": {"Regex": "(?i)colou?r"}, "content": "play"},
        {"type": "BertNormalizer", "clean_text": True, "handle_chinese_chars": False, "strip_accents": False,
         "lowercase": False},
    ]}
    t["pre_tokenizer"] = {"type": "BertPreTokenizer"}
    t["post_processor"] = {"type": "RobertaProcessing", "sep": ["</s>", v["</s>"]], "cls": ["<s>", v["<s>"]],
                           "trim_offsets": True, "add_prefix_space": False}
    return t


def main():
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    v = vocab()
    assert len(v) < 1024, len(v)
    for name, make in (("bert", bert), ("split", split), ("replace", replace)):
        with open(os.path.join(folder, name + ".json"), "w", encoding="utf-8") as f:
            json.dump(make(v), f, ensure_ascii=False)


if __name__ == "__main__":
    main()
