#!/usr/bin/python3
"""Writes the default stand-in sentence model and its tokenizer from WordNet.

usage: make_lexicon_model.py OUTPUT_FOLDER [WORDNET_FOLDER]

No trained sentence model can be had offline, so the program ships this one
until a real model is installed. It tells texts apart by their words and, as
far as a lexicon allows, by their meaning:

- tokenizer.json: a WordPiece vocabulary of WordNet's single-word lemmas,
  the irregular forms of its exception lists and the regular forms whose
  stem is not a prefix of them (both mapped to their lemmas' senses), the
  most common inflection endings, and letter pieces for every other word.
- model.onnx: for every token position, a 768-wide vector made inside the
  graph from a compact token -> sense table: a word's vector is the weighted
  sum of seeded random vectors of its first senses and of their related
  senses up to four levels (broader terms, the wholes and groups they are
  part of, the words they derive from and the topics they belong to), each
  level 0.6 of the one below and very broad senses (those with many
  narrower ones) weighted down. Words outside
  WordNet get one random vector of their own; function words have none of
  their own. Every text position also carries the mean of its text's
  vectors (what the text is about), padding positions are zero.

The engine projects every position, keeps each position's strongest
dimensions and combines the positions of a text; the shared component of
a text's positions is what makes texts about one thing land on the same
dimensions. Nothing here is random at run time: the same inputs give the
same model, bit for bit.
"""
import json
import math
import os
import re
import sys

import numpy as np

WIDTH = 768
# Senses kept per token and weighted ancestors kept per sense.
SENSES_PER_TOKEN = 4
ANCESTORS_PER_SENSE = 8
LEVELS = 4
LEVEL_DECAY = 0.6
# A broader term's weight is divided by sqrt(1 + its narrower terms / this),
# so "vehicle" still counts and "entity" or "abstraction" hardly does.
BROAD_SCALE = 60.0
# Random basis rows; every sense is one signed row, picked by a hash.
BASIS_ROWS = 16384
SEED = 20240917

# Share of a text position's vector that is its text's mean.
CONTEXT_SHARE = 0.8
# A direction added to every text's (unit) mean, this many times its length.
# The retrieval service's scores and thresholds expect any two texts to
# share a good part of their strongest dimensions, as a trained model's
# vectors do, and tell related texts from unrelated ones by the rest: with
# it, unrelated captured texts score well below the proposal threshold and
# texts about the question above it (bench/bench_proposal_quality).
COMMON_SHARE = 0.6
# A word's weight in its text's mean is 1 / sqrt(1 + tagged frequency / this):
# rare words say more about what a text is about than common ones.
FREQUENCY_SCALE = 5.0
# The weight of the first piece of a word the lexicon does not know, and of
# each further piece: a long name falls apart into many pieces, which must
# not outweigh the words around it.
PIECE_SALIENCE = 0.1
CONTINUED_PIECE_SALIENCE = 0.03
# Figures (amounts, times, dates) say little about what a text is about;
# the word match of the retrieval service finds them.
DIGIT_SALIENCE = 0.01
# Links to related senses besides the broader term, as a share of a full
# link: the whole or group a sense is part of ("Lisbon" of "Portugal"), the
# word it derives from ("dental" from "tooth"), the topic it belongs to.
PART_OF_LINK = 0.8
DERIVED_LINK = 0.7
TOPIC_LINK = 0.7

SPECIALS = ["[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]"]
SUFFIXES = ["s", "es", "ed", "d", "ing", "er", "ers", "est", "ly", "ies", "ied"]
FUNCTION_WORDS = set("""
a about above after again against all also am an and any are as at be because been before being below between
both but by can could did do does doing done down during each either else ever every few for from further had
has have having he her here hers herself him himself his how however i if in into is it its itself just least
less let like made make makes many may me might mine more most much must my myself neither no nor not now of
off often on once one only onto or other others our ours ourselves out over own per please quite rather same
shall she should since so some still such than that the their theirs them themselves then there these they
this those though through thus to too toward towards under until up upon us very via was we were what whatever
when where whether which while who whom whose why will with within without would yes yet you your yours
yourself yourselves hi hello dear thanks thank ok okay get got gets getting go goes going went gone s t re ve
ll d m
""".split())


# --- WordNet -------------------------------------------------------------------------

POS_FILES = (("n", "noun"), ("v", "verb"), ("a", "adj"), ("r", "adv"))
SS_NUM = {"n": "1", "v": "2", "a": "3", "r": "4", "s": "5"}


class Lexicon:
    def __init__(self, folder):
        self.key = {}        # (pos, offset) -> synset number
        self.parents = []    # synset number -> list of (synset number, weight of the link)
        self.children = []   # synset number -> narrower synset numbers
        self.words = []      # synset number -> list of (lemma, lex_id, lex_filenum, ss_type)
        self.lemmas = {}     # lemma -> list of (synset number, sense weight)
        self.frequency = {}  # lemma -> times its senses were tagged in the lexicon's corpus
        self._read_data(folder)
        self._read_index(folder)

    def _read_data(self, folder):
        raw = []
        for pos, name in POS_FILES:
            with open(os.path.join(folder, "data." + name), encoding="latin-1") as f:
                for line in f:
                    if line.startswith("  "):
                        continue
                    head = line.split(" | ", 1)[0].split()
                    offset, lexfile, sstype = head[0], head[1], head[2]
                    wcount = int(head[3], 16)
                    words = [(head[4 + 2 * i].lower(), head[5 + 2 * i], lexfile, sstype) for i in range(wcount)]
                    at = 4 + 2 * wcount
                    pcount = int(head[at])
                    pointers = []
                    for i in range(pcount):
                        sym, poff, ppos = head[at + 1 + 4 * i], head[at + 2 + 4 * i], head[at + 3 + 4 * i]
                        pointers.append((sym, "a" if ppos == "s" else ppos, poff))
                    self.key[(pos, offset)] = len(raw)
                    raw.append(pointers)
                    self.words.append(words)
        n = len(raw)
        self.parents = [[] for _ in range(n)]
        self.children = [[] for _ in range(n)]
        for s, pointers in enumerate(raw):
            for sym, ppos, poff in pointers:
                t = self.key.get((ppos, poff))
                if t is None:
                    continue
                if sym in ("@", "@i"):  # broader term, instance of
                    self.parents[s].append((t, 1.0))
                elif sym in ("~", "~i"):
                    self.children[s].append(t)
                elif sym in ("&", "="):  # similar adjective, attribute noun
                    self.parents[s].append((t, 0.8))
                elif sym == "\\":  # adverb from adjective, adjective from noun
                    self.parents[s].append((t, 0.8))
                elif sym in ("#m", "#p", "#s"):  # member, part or substance of
                    self.parents[s].append((t, PART_OF_LINK))
                elif sym == "+":  # derivationally related form
                    self.parents[s].append((t, DERIVED_LINK))
                elif sym == ";c":  # topic domain
                    self.parents[s].append((t, TOPIC_LINK))

    def _read_index(self, folder):
        counts = {}
        with open(os.path.join(folder, "cntlist.rev"), encoding="latin-1") as f:
            for line in f:
                parts = line.split()
                if len(parts) != 3:
                    continue
                key, _, count = parts
                lemma, _, rest = key.partition("%")
                fields = rest.split(":")
                counts[(lemma, fields[0], fields[1], fields[2])] = int(count)
        for pos, name in POS_FILES:
            with open(os.path.join(folder, "index." + name), encoding="latin-1") as f:
                for line in f:
                    if line.startswith("  "):
                        continue
                    parts = line.split()
                    lemma = parts[0]
                    synsets = int(parts[2])
                    pcount = int(parts[3])
                    offsets = parts[6 + pcount:6 + pcount + synsets]
                    senses = self.lemmas.setdefault(lemma, [])
                    for rank, off in enumerate(offsets):
                        s = self.key[(pos, off)]
                        count = 0
                        for w, lexid, lexfile, sstype in self.words[s]:
                            if w == lemma:
                                count = counts.get((lemma, SS_NUM[sstype], lexfile, "%02d" % int(lexid, 16)), 0)
                                break
                        # Tagged frequency first, the lexicon's own order after.
                        senses.append((s, (count + 0.5) / (rank + 1.0)))
                        self.frequency[lemma] = self.frequency.get(lemma, 0) + count

    def descendants(self):
        n = len(self.children)
        size = [0] * n
        done = [False] * n
        for root in range(n):
            if done[root]:
                continue
            stack = [(root, False)]
            while stack:
                s, expanded = stack.pop()
                if done[s]:
                    continue
                if expanded:
                    size[s] = sum(1 + size[c] for c in self.children[s])
                    done[s] = True
                    continue
                stack.append((s, True))
                for c in self.children[s]:
                    if not done[c]:
                        stack.append((c, False))
        return size


def exceptions(folder):
    out = {}
    for _, name in POS_FILES:
        with open(os.path.join(folder, name + ".exc"), encoding="latin-1") as f:
            for line in f:
                parts = line.split()
                if len(parts) >= 2:
                    out.setdefault(parts[0], [])
                    out[parts[0]] += [p for p in parts[1:] if p not in out[parts[0]]]
    return out


def regular_forms(lemma, pos):
    """Inflected forms whose stem is not simply a prefix followed by an ending."""
    forms = []
    if len(lemma) < 3:
        return forms
    if lemma.endswith("y") and lemma[-2] not in "aeiou":
        forms.append(lemma[:-1] + "ies")
        if pos == "v":
            forms.append(lemma[:-1] + "ied")
    if pos == "v" and lemma.endswith("e") and not lemma.endswith("ee"):
        forms.append(lemma[:-1] + "ing")
    if pos == "v" and re.fullmatch(r"[a-z]*[^aeiou][aeiou][bdgklmnprt]", lemma):
        forms += [lemma + lemma[-1] + "ed", lemma + lemma[-1] + "ing"]
    return forms


# --- the model's tables --------------------------------------------------------------

WORD = re.compile(r"^[a-z0-9]+$")


def mix(a):
    """A 64-bit integer hash (splitmix64) of every element."""
    z = (a.astype(np.uint64) + np.uint64(0x9E3779B97F4A7C15))
    z = (z ^ (z >> np.uint64(30))) * np.uint64(0xBF58476D1CE4E5B9)
    z = (z ^ (z >> np.uint64(27))) * np.uint64(0x94D049BB133111EB)
    return z ^ (z >> np.uint64(31))


def build_tables(wordnet):
    lex = Lexicon(wordnet)
    exc = exceptions(wordnet)
    n = len(lex.parents)
    size = lex.descendants()
    own = np.array([1.0 / math.sqrt(1.0 + d / BROAD_SCALE) for d in size], dtype=np.float64)

    # Every synset's weighted ancestors (itself included), strongest first.
    ancestors = np.zeros((n + 1, ANCESTORS_PER_SENSE), dtype=np.int32)  # into signed basis rows
    weights = np.zeros((n + 1, ANCESTORS_PER_SENSE), dtype=np.float32)
    hashed = mix(np.arange(n, dtype=np.uint64) + np.uint64(SEED))
    signed_row = (hashed % np.uint64(2 * BASIS_ROWS)).astype(np.int64)
    for s in range(n):
        got = {s: 1.0}
        frontier = {s: 1.0}
        for _ in range(LEVELS):
            nxt = {}
            for t, w in frontier.items():
                for p, link in lex.parents[t]:
                    v = w * LEVEL_DECAY * link
                    if v > nxt.get(p, 0.0):
                        nxt[p] = v
            for p, v in nxt.items():
                got[p] = max(got.get(p, 0.0), v * own[p])
            frontier = nxt
        best = sorted(got.items(), key=lambda kv: -kv[1])[:ANCESTORS_PER_SENSE]
        for j, (t, w) in enumerate(best):
            ancestors[s + 1, j] = signed_row[t]
            weights[s + 1, j] = w

    # The vocabulary: specials, endings and letters, then words.
    vocab = {}
    senses = []  # token -> list of (synset + 1, weight); [] = no vector of its own; None = a random one
    salience = []  # token -> weight of its vector in its text's mean

    def add(token, sense_list, weight=PIECE_SALIENCE):
        if token in vocab:
            return
        vocab[token] = len(senses)
        senses.append(sense_list)
        salience.append(0.0 if sense_list == [] else weight)

    def rarity(lemma):
        return 1.0 / math.sqrt(1.0 + lex.frequency.get(lemma, 0) / FREQUENCY_SCALE)

    for t in SPECIALS:
        add(t, [])
    for suffix in SUFFIXES:
        add("##" + suffix, [])
    for c in "abcdefghijklmnopqrstuvwxyz0123456789":
        digit = c.isdigit()
        add(c, None, DIGIT_SALIENCE if digit else PIECE_SALIENCE)
        add("##" + c, None, DIGIT_SALIENCE if digit else CONTINUED_PIECE_SALIENCE)
    for c in "abcdefghijklmnopqrstuvwxyz":
        for d in "abcdefghijklmnopqrstuvwxyz":
            add("##" + c + d, None, CONTINUED_PIECE_SALIENCE)

    def sense_weights(lemma):
        got = {}
        for s, w in lex.lemmas.get(lemma, []):
            got[s + 1] = got.get(s + 1, 0.0) + w
        best = sorted(got.items(), key=lambda kv: -kv[1])[:SENSES_PER_TOKEN]
        total = sum(w for _, w in best) or 1.0
        return [(s, w / total) for s, w in best]

    def base_forms(w):
        # The lemmas a regularly inflected word comes from ("books" from
        # "book"): such a word is often a lemma of its own with a narrow
        # sense ("books": accounts), and its base's senses count as well.
        out = []
        for ending, stem_end in (("s", ""), ("es", ""), ("ies", "y"), ("ed", ""), ("ed", "e"), ("ied", "y"),
                                 ("ing", ""), ("ing", "e")):
            if w.endswith(ending) and len(w) - len(ending) >= 3:
                b = w[: len(w) - len(ending)] + stem_end
                if b != w and b in lex.lemmas and b not in out:
                    out.append(b)
        return out

    def merged_senses(forms):
        got = {}
        for form in forms:
            for s, w in lex.lemmas.get(form, []):
                got[s + 1] = got.get(s + 1, 0.0) + w
        best = sorted(got.items(), key=lambda kv: -kv[1])[:SENSES_PER_TOKEN]
        total = sum(w for _, w in best) or 1.0
        return [(s, w / total) for s, w in best]

    words = sorted(w for w in lex.lemmas if WORD.match(w))
    for w in words:
        if w in FUNCTION_WORDS:
            add(w, [])
            continue
        bases = base_forms(w)
        add(w, merged_senses([w] + bases), min([rarity(w)] + [rarity(b) for b in bases]))
    for form, bases in sorted(exc.items()):
        if WORD.match(form) and form not in vocab:
            merged = {}
            for b in bases:
                for s, w in sense_weights(b):
                    merged[s] = merged.get(s, 0.0) + w / len(bases)
            if merged:
                add(form, sorted(merged.items(), key=lambda kv: -kv[1])[:SENSES_PER_TOKEN],
                    min(rarity(b) for b in bases))
    for w in words:
        if w in FUNCTION_WORDS:
            continue
        for pos_char, pos_senses in (("n", None), ("v", None)):
            if not any(lex.words[s][0][3] == pos_char for s, _ in lex.lemmas[w]):
                continue
            for form in regular_forms(w, pos_char):
                if form not in vocab:
                    add(form, sense_weights(w), rarity(w))
    for w in sorted(FUNCTION_WORDS):
        if WORD.match(w):
            add(w, [])

    # Token table: synset numbers (+1, 0 = none) and weights. Tokens with a
    # random vector of their own point at a synset-less random row through
    # a reserved range of sense numbers.
    v = len(senses)
    tok_senses = np.zeros((v, SENSES_PER_TOKEN), dtype=np.int32)
    tok_weights = np.zeros((v, SENSES_PER_TOKEN), dtype=np.float32)
    own_rows = []
    for t, sl in enumerate(senses):
        if sl is None:
            own_rows.append(t)
            continue
        for j, (s, w) in enumerate(sl):
            tok_senses[t, j] = s
            tok_weights[t, j] = w
    # Own rows: extra "senses" past the synsets, one signed basis row each.
    extra = len(own_rows)
    ancestors = np.concatenate([ancestors, np.zeros((extra, ANCESTORS_PER_SENSE), dtype=np.int32)])
    weights = np.concatenate([weights, np.zeros((extra, ANCESTORS_PER_SENSE), dtype=np.float32)])
    own_hash = mix(np.arange(extra, dtype=np.uint64) + np.uint64(SEED * 7 + 1))
    for j, t in enumerate(own_rows):
        s = n + 1 + j
        ancestors[s, 0] = int(own_hash[j] % np.uint64(2 * BASIS_ROWS))
        weights[s, 0] = 1.0
        tok_senses[t, 0] = s
        tok_weights[t, 0] = 1.0
    basis = np.where(np.random.RandomState(SEED).rand(BASIS_ROWS, WIDTH) < 0.5, -1, 1).astype(np.int8)
    return vocab, tok_senses, tok_weights, ancestors, weights, basis, np.array(salience, dtype=np.float32)


def token_vectors(tables, ids):
    """The per-token vectors (before the text's mean is mixed in), as the graph computes them."""
    _, tok_senses, tok_weights, ancestors, weights, basis, _ = tables
    signed = np.concatenate([basis, -basis]).astype(np.float32)
    ts = tok_senses[ids]                       # (..., T)
    tw = tok_weights[ids]                      # (..., T)
    an = ancestors[ts]                         # (..., T, L)
    aw = weights[ts] * tw[..., None]           # (..., T, L)
    out = np.zeros(ids.shape + (WIDTH,), dtype=np.float32)
    for t in range(an.shape[-2]):
        for l in range(an.shape[-1]):
            out += aw[..., t, l, None] * signed[an[..., t, l]]
    return out


def hidden_states(tables, ids, mask):
    """last_hidden_state as the graph computes it."""
    rows = token_vectors(tables, ids)
    unit = rows / np.maximum(np.sqrt((rows * rows).sum(-1, keepdims=True)), 1e-6)
    m = mask[..., None].astype(np.float32)
    weight = tables[6][ids][..., None] * m
    mean = (unit * weight).sum(-2, keepdims=True)
    mean = mean / np.maximum(np.sqrt((mean * mean).sum(-1, keepdims=True)), 1e-6)
    context = mean + common_vector() * COMMON_SHARE
    context = context / np.sqrt((context * context).sum(-1, keepdims=True))
    return (unit * (1.0 - CONTEXT_SHARE) + context * CONTEXT_SHARE) * m


def common_vector():
    v = np.where(np.random.RandomState(SEED + 1).rand(WIDTH) < 0.5, -1.0, 1.0).astype(np.float32)
    return v / np.sqrt(WIDTH)


# --- tokenizer.json ------------------------------------------------------------------

def tokenizer_json(vocab):
    added = [{"id": vocab[t], "content": t, "single_word": False, "lstrip": False, "rstrip": False,
              "normalized": False, "special": True} for t in SPECIALS]
    return {
        "version": "1.0", "truncation": None, "padding": None, "added_tokens": added,
        "normalizer": {"type": "BertNormalizer", "clean_text": True, "handle_chinese_chars": True,
                       "strip_accents": None, "lowercase": True},
        "pre_tokenizer": {"type": "BertPreTokenizer"},
        "post_processor": {"type": "BertProcessing", "sep": ["[SEP]", vocab["[SEP]"]],
                           "cls": ["[CLS]", vocab["[CLS]"]]},
        "decoder": None,
        "model": {"type": "WordPiece", "unk_token": "[UNK]", "continuing_subword_prefix": "##",
                  "max_input_chars_per_word": 100, "vocab": vocab},
    }


# --- model.onnx ----------------------------------------------------------------------

GRAPH_NAME = "tessel_lexicon_stand_in"


def build_graph(tables):
    import onnx
    from onnx import TensorProto, helper, numpy_helper

    _, tok_senses, tok_weights, ancestors, weights, basis, salience = tables
    t_count, l_count = tok_senses.shape[1], ancestors.shape[1]
    # A signed basis row becomes a row and the sign of its weight.
    rows = (ancestors % BASIS_ROWS).astype(np.int32)
    signed = np.where(ancestors >= BASIS_ROWS, -weights, weights).astype(np.float16)

    def const(name, value):
        return numpy_helper.from_array(np.asarray(value), name)

    inits = [
        const("token_senses", tok_senses), const("token_sense_weights", tok_weights.astype(np.float16)),
        const("sense_rows", rows), const("sense_row_weights", signed),
        const("basis", basis), const("token_salience", salience.astype(np.float16)),
        const("common", (common_vector() * COMMON_SHARE).astype(np.float32)),
        const("axis_last", np.array([-1], dtype=np.int64)), const("axis_seq", np.array([1], dtype=np.int64)),
        const("flat_shape", np.array([0, 0, -1], dtype=np.int64)),
        const("tiny", np.array(1e-6, dtype=np.float32)),
        const("own_share", np.array(1.0 - CONTEXT_SHARE, dtype=np.float32)),
        const("context_share", np.array(CONTEXT_SHARE, dtype=np.float32)),
    ]
    f = TensorProto.FLOAT
    nodes = [
        helper.make_node("Gather", ["token_senses", "input_ids"], ["ts"], axis=0),
        helper.make_node("Gather", ["token_sense_weights", "input_ids"], ["tw16"], axis=0),
        helper.make_node("Cast", ["tw16"], ["tw"], to=f),
        helper.make_node("Gather", ["sense_rows", "ts"], ["an4"], axis=0),
        helper.make_node("Gather", ["sense_row_weights", "ts"], ["aw16"], axis=0),
        helper.make_node("Cast", ["aw16"], ["aw"], to=f),
        helper.make_node("Unsqueeze", ["tw", "axis_last"], ["tw4"]),
        helper.make_node("Mul", ["aw", "tw4"], ["wt4"]),
        helper.make_node("Reshape", ["an4", "flat_shape"], ["an"]),
        helper.make_node("Reshape", ["wt4", "flat_shape"], ["w"]),
    ]
    acc = None
    for j in range(t_count * l_count):
        inits.append(const(f"j{j}", np.array(j, dtype=np.int64)))
        nodes += [
            helper.make_node("Gather", ["an", f"j{j}"], [f"r{j}"], axis=2),
            helper.make_node("Gather", ["w", f"j{j}"], [f"wj{j}"], axis=2),
            helper.make_node("Unsqueeze", [f"wj{j}", "axis_last"], [f"w{j}e"]),
            helper.make_node("Gather", ["basis", f"r{j}"], [f"b{j}i"], axis=0),
            helper.make_node("Cast", [f"b{j}i"], [f"b{j}"], to=f),
            helper.make_node("Mul", [f"b{j}", f"w{j}e"], [f"p{j}"]),
        ]
        if acc is None:
            acc = f"p{j}"
        else:
            nodes.append(helper.make_node("Add", [acc, f"p{j}"], [f"s{j}"]))
            acc = f"s{j}"

    def unit(x, out):
        return [
            helper.make_node("Mul", [x, x], [x + "_sq"]),
            helper.make_node("ReduceSum", [x + "_sq", "axis_last"], [x + "_ss"], keepdims=1),
            helper.make_node("Sqrt", [x + "_ss"], [x + "_n"]),
            helper.make_node("Max", [x + "_n", "tiny"], [x + "_nc"]),
            helper.make_node("Div", [x, x + "_nc"], [out]),
        ]

    nodes += unit(acc, "unit")
    nodes += [
        helper.make_node("Cast", ["attention_mask"], ["mask"], to=f),
        helper.make_node("Unsqueeze", ["mask", "axis_last"], ["mask3"]),
        helper.make_node("Gather", ["token_salience", "input_ids"], ["sal16"], axis=0),
        helper.make_node("Cast", ["sal16"], ["sal"], to=f),
        helper.make_node("Unsqueeze", ["sal", "axis_last"], ["sal3"]),
        helper.make_node("Mul", ["sal3", "mask3"], ["weight"]),
        helper.make_node("Mul", ["unit", "weight"], ["weighted"]),
        helper.make_node("ReduceSum", ["weighted", "axis_seq"], ["total"], keepdims=1),
    ]
    nodes += unit("total", "mean")
    nodes.append(helper.make_node("Add", ["mean", "common"], ["ctx_raw"]))
    nodes += unit("ctx_raw", "ctx")
    nodes += [
        helper.make_node("Mul", ["unit", "own_share"], ["own_part"]),
        helper.make_node("Mul", ["ctx", "context_share"], ["ctx_part"]),
        helper.make_node("Add", ["own_part", "ctx_part"], ["mixed"]),
        helper.make_node("Mul", ["mixed", "mask3"], ["last_hidden_state"]),
    ]
    inputs = [
        helper.make_tensor_value_info("input_ids", TensorProto.INT64, ["batch", "seq"]),
        helper.make_tensor_value_info("attention_mask", TensorProto.INT64, ["batch", "seq"]),
    ]
    outputs = [helper.make_tensor_value_info("last_hidden_state", f, ["batch", "seq", WIDTH])]
    graph = helper.make_graph(nodes, GRAPH_NAME, inputs, outputs, inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)], producer_name="make_lexicon_model")
    model.ir_version = 7
    onnx.checker.check_model(model)
    return model


def write_atomically(path, data):
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


def main():
    out = sys.argv[1]
    wordnet = sys.argv[2] if len(sys.argv) > 2 else "/usr/share/wordnet"
    os.makedirs(out, exist_ok=True)
    tables = build_tables(wordnet)
    text = json.dumps(tokenizer_json(tables[0]), ensure_ascii=False, separators=(",", ":"))
    write_atomically(os.path.join(out, "tokenizer.json"), text.encode("utf-8"))
    write_atomically(os.path.join(out, "model.onnx"), build_graph(tables).SerializeToString())


if __name__ == "__main__":
    main()
