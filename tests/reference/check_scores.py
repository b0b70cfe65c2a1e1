#!/usr/bin/python3
"""Recomputes the retrieval engine's scores from their formulas and compares.

usage: check_scores.py FOLDER

FOLDER holds what the engine's reference test wrote: the inputs (query token
rows and binarised query, stored vectors, chunk texts and their metadata,
rule documents, the adapter before a calibration step) and the engine's
results (every per-document score list of the episodic query, its hits, the
directive hits, the cold-start scores, the calibration loss and the adapter
after the step). This program derives every one of those results again with
numpy, in single precision where the engine works in single precision, and
exits 1 naming each result that disagrees.

Nothing here is read from the engine's code: the constants below are the
engine's built-in values, and each stage follows the written formula.
"""
import json
import math
import sys
import unicodedata
from pathlib import Path

import numpy as np

F = np.float32

# Built-in constants of the scoring.
SPARSITY = F(0.05)
SCORE_EXPONENT = 1
KERNEL = [F(0.0157), F(0.045), F(1.4773), F(0.045), F(0.0157)]
HOP_SEED_COUNT = 2
HOP_WEIGHT = F(0.2)
Z_CENTER = F(25.98)
SLOPE_Z = F(0.8586)
BM25_ALPHA = F(0.7)
BM25_K1 = float(F(1.2))
BM25_B = float(F(0.75))
CHAT_DECAY = F(0.955)
STANDARD_DECAY = F(0.98)
COLD_START_THRESHOLD = 50
TRIPLET_MARGIN = F(1.0)
LEARNING_RATE = F(0.001)
MASK_RATE = F(0.05)
ADAM_BETA1 = F(0.9)
ADAM_BETA2 = F(0.999)
ADAM_EPS = F(1e-8)
ADAM_DECAY = F(0.0001)
LN_EPS = F(0.00001)
PARAMETERS = ["w_content", "w_time", "w_type", "bypass_strength", "gate_linear1_weight", "gate_linear1_bias",
              "gate_ln_weight", "gate_ln_bias", "gate_linear2_weight", "gate_linear2_bias"]

failures = []
checks = []


def check(name, got, want, rtol=1e-5, atol=2e-6):
    got = np.asarray(got, dtype=np.float64)
    want = np.asarray(want, dtype=np.float64)
    if got.shape != want.shape:
        failures.append(f"{name}: shape {got.shape} != {want.shape}")
        print(f"FAIL {name}: shape {got.shape}, expected {want.shape}")
        return
    err = np.abs(got - want)
    bad = err > atol + rtol * np.abs(want)
    worst = float(err.max()) if err.size else 0.0
    checks.append(name)
    if bad.any():
        where = np.argwhere(bad)[:5].tolist()
        failures.append(name)
        print(f"FAIL {name}: {int(bad.sum())} of {err.size} differ, worst {worst:.3g}, first at {where}: "
              f"engine {[float(got[tuple(w)]) for w in where]}, reference {[float(want[tuple(w)]) for w in where]}")
    else:
        print(f"ok   {name}: {err.size} values, worst difference {worst:.3g}")


def check_equal(name, got, want):
    checks.append(name)
    if got != want:
        failures.append(name)
        print(f"FAIL {name}: engine {got}, reference {want}")
    else:
        print(f"ok   {name}")


def sigmoid(z):
    z = np.asarray(z, dtype=F)
    return (F(1) / (F(1) + np.exp(-z))).astype(F)


def clamp(v, lo=F(0.001), hi=F(1.0)):
    return np.minimum(hi, np.maximum(lo, v)).astype(F)


def seq_sum(values):
    """A single-precision sum accumulated in index order."""
    values = np.asarray(values, dtype=F)
    return F(np.cumsum(values, dtype=F)[-1]) if values.size else F(0)


# ---- the adapter -------------------------------------------------------------

def gate(params, mask, x):
    """The gate network on one pooled token vector; the unclamped weight."""
    d = x.shape[0]
    w1 = params["gate_linear1_weight"].reshape(d, d)
    h1 = (w1 @ x + params["gate_linear1_bias"]).astype(F)
    mu = F(h1.sum(dtype=np.float64) / d)
    centred = (h1 - mu).astype(F)
    var = F((centred.astype(np.float64) ** 2).sum() / d) + LN_EPS
    s = F(1) / F(math.sqrt(var))
    n = (centred * s * params["gate_ln_weight"] + params["gate_ln_bias"]).astype(F)
    a = np.where(n < 0, F(0), n).astype(F)
    w2 = params["gate_linear2_weight"].reshape(-1, d)
    z = (w2 @ a + params["gate_linear2_bias"]).astype(F)
    g = sigmoid(z)
    r = F(params["bypass_strength"][0])
    b = F(math.log1p(math.exp(float(r))))
    weight = (g * b + (F(0.5) * g + F(0.5)) * clamp(mask)).astype(F)
    return dict(x=x, h1=h1, mu=mu, s=s, n=n, a=a, g=g, b=b, r=r, w=weight)


def adapter_forward(params, mask, tokens):
    x = tokens.astype(np.float64).mean(axis=0).astype(F)
    return clamp(gate(params, mask, x)["w"])


# ---- the episodic pipeline ---------------------------------------------------

def overlaps(query, stored):
    """Per stored vector, the number of its bits among the query's components above 0.5."""
    active = (query > F(0.5)).astype(np.int64)
    return (stored.astype(np.int64) @ active).astype(F)


def k_baseline(dim):
    k = math.floor(F(dim) * SPARSITY)
    return F(k) if k > 0 else F(1)


def rank(scores, *ties):
    """Vector indices by descending score, then by each tie key descending, then ascending index."""
    keys = [np.arange(len(scores))]
    for t in reversed(ties):
        keys.append(-np.asarray(t, dtype=np.float64))
    keys.append(-np.asarray(scores, dtype=np.float64))
    return list(np.lexsort(keys))


def convolve(sharpened):
    n = len(sharpened)
    if n == 1:
        return sharpened.copy()
    half = len(KERNEL) // 2
    out = np.zeros(n, dtype=F)
    for i in range(n):
        acc = F(0)
        for k, w in enumerate(KERNEL):
            j = i - half + k
            if 0 <= j < n:
                acc = F(acc + F(w * sharpened[j]))
        out[i] = acc
    return out


def binarize_top_k(values, k):
    kth = np.sort(values)[::-1][k - 1]
    return (values >= kth).astype(F)


def multi_hop(convolved, stored, total_docs, dim):
    n = len(convolved)
    seeds_wanted = 0 if total_docs < 150 else 1 if total_docs < 1000 else HOP_SEED_COUNT
    if seeds_wanted == 0 or n < 2:
        return None, convolved
    seeds = rank(convolved)[:min(n, seeds_wanted)]
    accumulator = np.zeros(dim, dtype=F)
    for s in seeds:
        accumulator = (accumulator + stored[s].astype(F)).astype(F)
    k = max(1, int(F(dim) * SPARSITY))
    hop_query = binarize_top_k(accumulator, k)
    hop = overlaps(hop_query, stored)
    hop[seeds] = F(0)
    mc = F(np.nanmax(convolved))
    mh = F(np.nanmax(hop))
    if not mh > 0:
        return hop, convolved
    factor = F(F(mc / mh) * HOP_WEIGHT)
    return hop, (hop * factor + convolved).astype(F)


def calibrate(scores, query):
    total = seq_sum(query)
    total_sq = seq_sum(query * query)
    mean = F(total * SPARSITY)
    sd = F(math.sqrt(F(F(1) - SPARSITY) * F(total_sq * SPARSITY)))
    if not sd > 1:
        sd = F(1)
    z = ((scores - mean) / sd).astype(F)
    x = ((z - Z_CENTER) * -SLOPE_Z).astype(F)
    return (F(1) / (F(1) + np.exp(x))).astype(F)


# ---- BM25 --------------------------------------------------------------------

def is_term_char(ch):
    if ch == "'":
        return True
    if ch.isalpha():
        return True
    return unicodedata.category(ch) in ("Nd", "Nl", "No")


def count_terms(text):
    terms = {}
    fragment = []
    for ch in text + " ":
        if is_term_char(ch):
            fragment.append(ch)
            continue
        if fragment:
            term = "".join(fragment).lower()
            if 2 <= len(term.encode("utf-8")) <= 80:
                terms[term] = terms.get(term, 0) + 1
            fragment = []
    return terms


class Bm25:
    def __init__(self, texts):
        self.docs = len(texts)
        maps = [count_terms(t) for t in texts]
        self.avg_len = sum(sum(m.values()) for m in maps) / len(maps) if maps else 0.0
        self.df = {}
        for m in maps:
            for term in m:
                self.df[term] = self.df.get(term, 0) + 1

    def blend(self, query, hits, alpha):
        terms = list(count_terms(query))
        idf = {}
        norm = 0.0
        if terms and self.docs >= 1 and self.avg_len >= 1:
            for t in terms:
                df = float(self.df.get(t, 0))
                v = math.log(1 + (self.docs - df + 0.5) / (df + 0.5))
                idf[t] = v if v > 0 else 0.0
                norm += idf[t] * (BM25_K1 + 1)
        for hit in hits:
            x = 0.0
            if idf:
                tf_map = count_terms(hit["text"])
                dl = sum(tf_map.values())
                k = BM25_K1 * (1 - BM25_B + BM25_B * dl / self.avg_len)
                for t in terms:
                    tf = tf_map.get(t, 0)
                    if tf + k > 0:
                        x += idf[t] * tf * (BM25_K1 + 1) / (tf + k)
            x = F(x)
            s = F(hit["score"])
            if F(norm) <= F(1e-9):
                hit["score"] = F(s * alpha * F(0.4))
            else:
                r = min(F(x / F(norm)), F(1))
                hit["score"] = F(F(s * alpha) * F(F(0.4) + F(F(0.6) * F(math.sqrt(r)))) + F(F(1) - alpha) * r)


def diversity_key(source):
    if " - " in source:
        return source.split(" - ", 1)[0]
    words = source.split()
    return words[0] if words else "unknown"


def sort_by_score(hits):
    hits.sort(key=lambda h: -float(h["score"]))


def apply_diversity(hits):
    sort_by_score(hits)
    seen = {}
    for hit in hits:
        key = diversity_key(hit["source"])
        c = seen.get(key, 0)
        decay = CHAT_DECAY if key.lower() == "chat" else STANDARD_DECAY
        hit["score"] = F(F(decay ** c) * hit["score"])
        seen[key] = c + 1


def episodic(query_vector, query_text, stored, texts, metas, top_k, total_docs, cold_threshold):
    n = stored.shape[0]
    raw = overlaps(query_vector, stored)
    out = dict(raw=raw)
    if total_docs < cold_threshold:
        final = clamp(raw / k_baseline(stored.shape[1]), F(0), F(1))
        order = rank(final, raw)
    else:
        sharpened = (raw ** SCORE_EXPONENT).astype(F)
        convolved = convolve(sharpened)
        hop, hopped = multi_hop(convolved, stored, total_docs, stored.shape[1])
        final = calibrate(hopped, query_vector)
        out.update(sharpened=sharpened, convolved=convolved, hop=hop, hopped=hopped)
        order = rank(final, raw, hopped)
    out["final"] = final
    pool = order[:min(4 * top_k, total_docs, n)]
    hits = []
    for i in pool:
        meta = json.loads(metas[i])
        source = meta.get("source") if isinstance(meta.get("source"), str) else "unknown"
        hits.append(dict(index=int(i), score=F(final[i]), source=source, text=texts[i]))
    Bm25(texts).blend(query_text, hits, BM25_ALPHA)
    apply_diversity(hits)
    sort_by_score(hits)
    out["hits"] = hits[:top_k]
    return out


# ---- the directive pipeline --------------------------------------------------

def directives(query_vector, stored, metas, top_k):
    raw = overlaps(query_vector, stored)
    vol = clamp(raw / k_baseline(stored.shape[1]), F(0), F(1))
    groups = {}
    for i in rank(vol)[:min(top_k, len(vol))]:
        meta = json.loads(metas[i])
        if meta["id"] not in groups or vol[i] > groups[meta["id"]]["score"]:
            groups[meta["id"]] = dict(index=int(i), score=F(vol[i]), source=meta["id"])
    return sorted(groups.values(), key=lambda g: -float(g["score"]))[:top_k]


# ---- calibration -------------------------------------------------------------

def train_step(params, mask, tokens, q, positive, negative, lr):
    """One training step; the loss, the new mask and the new parameters."""
    w = adapter_forward(params, mask, tokens)
    s_pos = seq_sum(q * positive * w)
    s_neg = seq_sum(q * negative * w)
    loss = F(max(F(0), F(F(s_neg - s_pos) + TRIPLET_MARGIN)))
    if not loss > 0:
        return loss, mask, params, None
    x = tokens.astype(np.float64).mean(axis=0).astype(F)
    first = gate(params, mask, x)
    w1 = first["w"]
    g = first["g"]
    inside = ((w1 > F(0.001)) & (w1 < F(1))).astype(F)
    u = ((F(0.5) * g + F(0.5)) * inside * (negative - positive) * q).astype(F)
    new_mask = mask.copy()
    shrink = u > 0
    grow = u < 0
    new_mask[shrink] = mask[shrink] - MASK_RATE * u[shrink] * mask[shrink]
    new_mask[grow] = mask[grow] + MASK_RATE * np.abs(u[grow]) * (F(1) - mask[grow])
    new_mask = clamp(new_mask)

    second = gate(params, new_mask, x)
    w2, g, a, n = second["w"], second["g"], second["a"], second["n"]
    if np.any(np.minimum(np.abs(w2 - 1.0), np.abs(w2 - 0.001)) < 1e-5):
        raise SystemExit("FAIL fixture: a weight of the gradient pass lies within 1e-5 of 0.001 or 1")
    d = x.shape[0]
    e = np.where((w2 > F(0.001)) & (w2 < F(1)), u, F(0)).astype(F)
    dg = (e * second["b"] + F(0.5) * clamp(new_mask) * e).astype(F)
    d_r = F((e.astype(np.float64) * g * float(sigmoid(second["r"]))).sum())
    dz = (dg * g * (F(1) - g)).astype(F)
    w2m = params["gate_linear2_weight"].reshape(-1, d)
    da = (w2m.T.astype(np.float64) @ dz.astype(np.float64)).astype(F)
    dn = np.where(n > 0, da, F(0)).astype(F)
    centred = (second["h1"] - second["mu"]).astype(F)
    s = second["s"]
    d_gamma = (centred * s * dn).astype(F)
    d_hat = (params["gate_ln_weight"] * dn).astype(F)
    s1 = d_hat.astype(np.float64).sum()
    s2 = (centred.astype(np.float64) * d_hat).sum()
    dh = ((d_hat - s1 / d - centred.astype(np.float64) * float(s) * float(s) * s2 / d) * float(s)).astype(F)
    grads = {
        "w_content": np.zeros(1, F), "w_time": np.zeros(1, F), "w_type": np.zeros(1, F),
        "bypass_strength": np.array([d_r], F),
        "gate_linear1_weight": np.outer(dh, x).astype(F).ravel(), "gate_linear1_bias": dh,
        "gate_ln_weight": d_gamma, "gate_ln_bias": dn,
        "gate_linear2_weight": np.outer(dz, a).astype(F).ravel(), "gate_linear2_bias": dz,
    }
    c1 = F(1) - ADAM_BETA1
    c2 = F(1) - ADAM_BETA2
    one_minus_b1 = F(1) - ADAM_BETA1
    one_minus_b2 = F(1) - ADAM_BETA2
    updated = {}
    decayed = {}
    for name in PARAMETERS:
        p = params[name]
        grad = (p * ADAM_DECAY + grads[name]).astype(F)
        decayed[name] = grad
        m = (one_minus_b1 * grad).astype(F)
        v = (one_minus_b2 * grad * grad).astype(F)
        step = ((m / c1) * lr / (np.sqrt(v / c2) + ADAM_EPS)).astype(F)
        updated[name] = (p - step).astype(F)
    return loss, new_mask, updated, decayed


def main():
    folder = Path(sys.argv[1])
    fx = json.loads((folder / "fixture.json").read_text())
    dim, width = fx["hyper_dim"], fx["input_dim"]

    def floats(name):
        return np.fromfile(folder / f"{name}.f32", dtype=F)

    def bits(name):
        return np.fromfile(folder / f"{name}.u8", dtype=np.uint8).reshape(-1, dim)

    tokens = floats("tokens").reshape(fx["token_count"], width)
    h = floats("h")
    before = {name: floats("before_" + name) for name in PARAMETERS}
    mask = floats("before_retrieval_mask")
    stored = bits("episodic")
    rules = bits("directives")
    top_k = fx["top_k"]

    # Decisions on a threshold must not hang on rounding: no weight that the
    # comparisons below look at may lie within reach of it.
    weights = adapter_forward(before, mask, tokens)
    unclamped = gate(before, mask, tokens.astype(np.float64).mean(axis=0).astype(F))["w"]
    for edge, values in ((0.5, weights), (1.0, unclamped), (0.001, unclamped)):
        if np.any(np.abs(values.astype(np.float64) - edge) < 1e-5):
            print(f"FAIL fixture: an adapter weight lies within 1e-5 of {edge}; choose another seed")
            return 1

    query_vector = (h * weights).astype(F)
    total_docs = stored.shape[0]
    normal = episodic(query_vector, fx["query"], stored, fx["texts"], fx["metas"], top_k, total_docs,
                      COLD_START_THRESHOLD)
    for stage in ("raw", "sharpened", "convolved", "hop", "hopped", "final"):
        check(f"episodic {stage}", floats("normal_" + stage), normal[stage])

    rule_hits = directives(query_vector, rules, fx["rule_metas"], top_k)
    room = max(top_k - len(rule_hits), 0)
    merged = rule_hits + normal["hits"][:room]
    engine_hits = fx["hits"]
    check_equal("merged hits: kinds", [h["kind"] for h in engine_hits],
                ["directive"] * len(rule_hits) + ["episodic"] * len(merged[len(rule_hits):]))
    check_equal("merged hits: directive ids", sorted(h["source"] for h in engine_hits if h["kind"] == "directive"),
                sorted(g["source"] for g in rule_hits))
    check_equal("merged hits: vector indices", [h["index"] for h in engine_hits], [h["index"] for h in merged])
    check("merged hits: scores", [h["score"] for h in engine_hits], [float(h["score"]) for h in merged])

    cold = episodic(query_vector, fx["query"], stored, fx["texts"], fx["metas"], top_k, total_docs,
                    fx["cold_threshold"])
    check("cold start raw", floats("cold_raw"), cold["raw"])
    check("cold start final", floats("cold_final"), cold["final"])
    cold_engine = [h for h in fx["cold_hits"] if h["kind"] == "episodic"]
    cold_room = max(top_k - len(rule_hits), 0)
    check_equal("cold start hits: vector indices", [h["index"] for h in cold_engine],
                [h["index"] for h in cold["hits"][:cold_room]])
    check("cold start hits: scores", [h["score"] for h in cold_engine],
          [float(h["score"]) for h in cold["hits"][:cold_room]])

    loss, new_mask, after, gradients = train_step(before, mask, tokens, h, stored[fx["positive"]].astype(F),
                                                  stored[fx["negative"]].astype(F), LEARNING_RATE)
    if gradients is None:
        print("FAIL fixture: the calibration step's loss is 0, so nothing was trained")
        return 1
    check("calibration loss", [fx["loss"]], [loss], rtol=1e-5, atol=1e-5)
    check("calibration mask", floats("after_retrieval_mask"), new_mask, rtol=1e-6, atol=1e-7)
    lr = float(LEARNING_RATE)
    for name in PARAMETERS:
        # A first Adam step moves a value by the learning rate times
        # g / (|g| + 1e-8): by the full rate, within a thousandth, wherever the
        # gradient g is well above 1e-8, and by a share that follows g's last
        # digits where g nearly cancels (its decay term against the
        # gradient); there the sums' order may move it by a tenth of the rate.
        g = np.abs(gradients[name].astype(np.float64))
        tolerance = lr * (1e-3 + 0.1 * np.minimum(1.0, 1e-7 / np.maximum(g, 1e-30)))
        check(f"calibration {name}", floats("after_" + name), after[name], rtol=1e-6, atol=tolerance)

    if failures:
        print(f"{len(failures)} of {len(checks)} checks disagree: {', '.join(failures)}")
        return 1
    print(f"all checks agree ({len(checks)})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
