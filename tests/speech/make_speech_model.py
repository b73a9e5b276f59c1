#!/usr/bin/python3
"""Writes a tiny multilingual speech model in whisper.cpp's ggml format.

Real weights cannot be shipped with the tests, so this makes small ones whose
behaviour is known exactly:

  scripted: greedy decoding emits the given words, then ends.
  random:   small random weights, for loading and timing.

The decoder of a scripted model has one block whose attention and MLP weights
are zero, so every position sees only its own token: the logits for the next
token are LayerNorm(embedding) times the (tied) embedding matrix. Each step of
the chain <|notimestamps|> -> word 1 -> ... -> <|endoftext|> gets four
dimensions: two where both tokens carry +v (LayerNorm weight +1) and two where
they carry +v and -v (weight -1). A pair of tokens then scores 4v^2 on its
edge, a token scores 0 against itself and against tokens it shares no edge
with, and every dimension has a mirror carrying the negated value, so each
embedding has zero mean and LayerNorm only rescales it. Later edges weigh
more, so each token's successor beats its predecessor. One more edge joins
<|startoftranscript|> to <|nospeech|>: its weight sets the no-speech
probability, read from the logits at <|startoftranscript|>.
"""
import argparse
import struct

import numpy as np

N_VOCAB = 51865          # multilingual: 99 language tokens
N_TEXT_TOKENS = 50257    # entries written to the file; whisper.cpp names the rest
EOT, SOT, NOSP, NOT = 50257, 50258, 50362, 50363
STATE, HEADS, LAYERS, AUDIO_CTX, TEXT_CTX, MELS = 64, 1, 1, 1500, 448, 80


def text_vocab(words):
    """Single bytes (so any text tokenizes, and " " exists), the script's words, filler."""
    vocab = [bytes([b]) for b in range(256)]
    ids = []
    for w in words:
        if len(w) == 1:
            ids.append(w[0])
        else:
            ids.append(len(vocab))
            vocab.append(w)
    vocab += [b"<|fill%d|>" % i for i in range(len(vocab), N_TEXT_TOKENS)]
    return vocab, ids


def scripted_embedding(chain, no_speech):
    emb = np.zeros((N_VOCAB, STATE), np.float32)
    gamma = np.ones(STATE, np.float32)
    edges = [(a, b, float(j + 1)) for j, (a, b) in enumerate(zip(chain, chain[1:]))]
    if no_speech > 0:
        # SOT's row: nosp at logit L, every other token at 0, so p = e^L / (e^L + N - 1).
        # With one edge of weight w the logit is 2 sqrt(w * STATE) (scale 1).
        logit = np.log(no_speech * (N_VOCAB - 1) / (1 - no_speech))
        edges.append((SOT, NOSP, (logit / 2) ** 2 / STATE))
    if 4 * len(edges) > STATE:
        raise SystemExit("script too long for %d dimensions" % STATE)
    for k, (a, b, w) in enumerate(edges):
        v = np.sqrt(w)
        d = 4 * k
        emb[a, d], emb[b, d] = v, v
        emb[a, d + 2], emb[b, d + 2] = v, -v
        gamma[d + 2] = gamma[d + 3] = -1
    # mirrors: every dimension pair (d, d+1) holds (x, -x)
    emb[:, 1::2] = -emb[:, 0::2]
    return emb, gamma


def scale_chain(emb, chain, speech_scale):
    emb[chain] *= speech_scale


def tensors(kind, words, no_speech, rng):
    def w(*shape):
        return (rng.standard_normal(shape) * 0.05).astype(np.float32) if kind == "random" \
            else np.zeros(shape, np.float32)

    def ones(n):
        return np.ones(n, np.float32)

    def block(prefix, cross):
        t = {prefix + "mlp_ln.weight": ones(STATE), prefix + "mlp_ln.bias": w(STATE),
             prefix + "mlp.0.weight": w(4 * STATE, STATE), prefix + "mlp.0.bias": w(4 * STATE),
             prefix + "mlp.2.weight": w(STATE, 4 * STATE), prefix + "mlp.2.bias": w(STATE)}
        for att in ["attn"] + (["cross_attn"] if cross else []):
            t[prefix + att + "_ln.weight"] = ones(STATE)
            t[prefix + att + "_ln.bias"] = w(STATE)
            for part in ["query", "key", "value", "out"]:
                t["%s%s.%s.weight" % (prefix, att, part)] = w(STATE, STATE)
                if part != "key":
                    t["%s%s.%s.bias" % (prefix, att, part)] = w(STATE)
        return t

    t = {"encoder.positional_embedding": w(AUDIO_CTX, STATE),
         "encoder.conv1.weight": w(STATE, MELS, 3), "encoder.conv1.bias": w(STATE, 1),
         "encoder.conv2.weight": w(STATE, STATE, 3), "encoder.conv2.bias": w(STATE, 1),
         "encoder.ln_post.weight": ones(STATE), "encoder.ln_post.bias": w(STATE)}
    for i in range(LAYERS):
        t.update(block("encoder.blocks.%d." % i, False))
    if kind == "random":
        emb, gamma = (rng.standard_normal((N_VOCAB, STATE)) * 0.05).astype(np.float32), ones(STATE)
    else:
        chain = [NOT] + words + [EOT]
        emb, gamma = scripted_embedding(chain, no_speech)
        # Large enough that every chosen token has probability ~1.
        scale_chain(emb, chain, 6.0)
    t.update({"decoder.positional_embedding": w(TEXT_CTX, STATE),
              "decoder.token_embedding.weight": emb,
              "decoder.ln.weight": gamma, "decoder.ln.bias": np.zeros(STATE, np.float32)})
    for i in range(LAYERS):
        t.update(block("decoder.blocks.%d." % i, True))
    return t


def write_model(path, kind, words, no_speech, seed):
    vocab, ids = text_vocab(words)
    rng = np.random.default_rng(seed)
    with open(path, "wb") as f:
        f.write(struct.pack("<I", 0x67676d6c))  # "ggml"
        f.write(struct.pack("<11i", N_VOCAB, AUDIO_CTX, STATE, HEADS, LAYERS,
                            TEXT_CTX, STATE, HEADS, LAYERS, MELS, 1))  # ftype 1: f16 matrices
        f.write(struct.pack("<2i", MELS, 201))
        f.write((rng.random((MELS, 201)) * 0.01).astype("<f4").tobytes())
        f.write(struct.pack("<i", len(vocab)))
        for token in vocab:
            f.write(struct.pack("<I", len(token)) + token)
        for name, data in tensors(kind, ids, no_speech, rng).items():
            # As whisper.cpp's converter: matrices in f16 (its convolution
            # needs them so), vectors, biases and positions in f32.
            f16 = data.ndim >= 2 and not name.endswith(("conv1.bias", "conv2.bias", "positional_embedding"))
            raw = name.encode()
            f.write(struct.pack("<3i", data.ndim, len(raw), 1 if f16 else 0))
            f.write(struct.pack("<%di" % data.ndim, *reversed(data.shape)))
            f.write(raw)
            f.write(data.astype("<f2" if f16 else "<f4").tobytes())


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("output")
    p.add_argument("--kind", choices=["scripted", "random"], default="scripted")
    p.add_argument("--words", default=" hello| world",
                   help="the tokens to emit, separated by '|'; \\xNN escapes allowed")
    p.add_argument("--no-speech", type=float, default=0.0,
                   help="no-speech probability of a scripted model (0: none)")
    p.add_argument("--seed", type=int, default=5)
    a = p.parse_args()
    words = [w.encode("utf-8").decode("unicode_escape").encode("latin-1")
             if "\\x" in w else w.encode("utf-8") for w in a.words.split("|")]
    if len(set(words)) != len(words) or not words:
        raise SystemExit("the script needs distinct, non-empty tokens")
    write_model(a.output, a.kind, words, a.no_speech, a.seed)


if __name__ == "__main__":
    main()
