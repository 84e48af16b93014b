"""The module's ChaCha12 stream written in NumPy, for peers that must draw the
same numbers: the key expanded from a 64-bit seed by the PCG32 output
function, 64-bit block counter and stream number, draw k = keystream bytes
8k..8k+7 read as a little-endian integer; and the 256-layer ziggurat that
turns draws into standard normal variates."""
import math

import numpy as np

M32, M64 = 0xFFFFFFFF, 0xFFFFFFFFFFFFFFFF
SIGMA = (0x61707865, 0x3320646E, 0x79622D32, 0x6B206574)


def expand_seed(seed):
    key, s = [], seed
    for _ in range(8):
        s = (s * 6364136223846793005 + 11634580027462260723) & M64
        x = (((s >> 18) ^ s) >> 27) & M32
        r = s >> 59
        key.append(((x >> r) | (x << ((32 - r) & 31))) & M32)
    return key


def _quarter_rounds(a, b, c, d, tmp):
    """Four quarter rounds at once: row i of a, b, c, d is one quarter round."""
    for x, y, z, r in ((a, b, d, 16), (c, d, b, 12), (a, b, d, 8), (c, d, b, 7)):
        np.add(x, y, out=x)
        np.bitwise_xor(z, x, out=z)
        np.left_shift(z, r, out=tmp)
        np.right_shift(z, 32 - r, out=z)
        np.bitwise_or(z, tmp, out=z)


def keystream_words(key, first_block, nblocks, rounds=12):
    """Blocks first_block, first_block + 1, ... as uint32 words, block after block."""
    ctr = np.arange(first_block, first_block + nblocks, dtype=np.uint64)
    init = np.empty((16, nblocks), np.uint32)
    init[0:4] = np.array(SIGMA, np.uint32)[:, None]
    init[4:12] = np.array(key, np.uint32)[:, None]
    init[12] = (ctr & M32).astype(np.uint32)
    init[13] = (ctr >> np.uint64(32)).astype(np.uint32)
    init[14:16] = 0
    a, b, c, d = (init[4 * i:4 * i + 4].copy() for i in range(4))
    tmp = np.empty_like(a)
    for _ in range(rounds // 2):
        _quarter_rounds(a, b, c, d, tmp)
        # Diagonals: rows (0, 5, 10, 15), (1, 6, 11, 12), ...
        b, c, d = b[[1, 2, 3, 0]], c[[2, 3, 0, 1]], d[[3, 0, 1, 2]]
        _quarter_rounds(a, b, c, d, tmp)
        b, c, d = b[[3, 0, 1, 2]], c[[2, 3, 0, 1]], d[[1, 2, 3, 0]]
    out = np.concatenate([a, b, c, d]) + init
    return out.T.reshape(-1)


def draws(key, count, first=0, chunk=8192):
    """64-bit draws first .. first + count - 1 (first a multiple of 8: from a
    block start), made `chunk` blocks at a time so the rounds work in cache."""
    assert first % 8 == 0
    nblocks = -(-count // 8)
    out = np.empty(nblocks * 8, np.uint64)
    for b0 in range(0, nblocks, chunk):
        nb = min(chunk, nblocks - b0)
        words = keystream_words(key, first // 8 + b0, nb).view(np.uint64)  # little-endian word pairs
        out[8 * b0:8 * (b0 + nb)] = words
    return out[:count]


def uniform53(x):
    """u = (x >> 11) 2^-53, in [0, 1)."""
    return (x >> np.uint64(11)).astype(np.float64) * 2.0**-53


class Stream:
    """Sequential 64-bit draws of one key, made a few blocks at a time."""

    def __init__(self, key):
        self.key, self.next, self.buf, self.pos = key, 0, [], 0

    def u64(self):
        if self.pos == len(self.buf):
            self.buf = [int(v) for v in draws(self.key, 512, self.next)]
            self.next += 512
            self.pos = 0
        self.pos += 1
        return self.buf[self.pos - 1]


TAIL = 3.654152885361009
LAYER_AREA = 0.00492867323399


def ziggurat_tables():
    def density(x):
        return math.exp(-x * x / 2.0)

    x = [0.0] * 257
    x[0] = LAYER_AREA / density(TAIL)
    x[1] = TAIL
    for i in range(2, 256):
        x[i] = math.sqrt(-2.0 * math.log(LAYER_AREA / x[i - 1] + density(x[i - 1])))
    x[256] = 0.0
    return x, [density(v) for v in x]


def standard_normal(stream, tables):
    xs, fs = tables
    while True:
        bits = stream.u64()
        i = bits & 0xFF
        u = (bits >> 12) * 2.0**-52 * 2.0 - 1.0
        x = u * xs[i]
        if abs(x) < xs[i + 1]:
            return x
        if i == 0:
            tx, ty = 1.0, 0.0
            while -2.0 * ty < tx * tx:
                a = (stream.u64() >> 12) * 2.0**-52 + 2.0**-53
                b = (stream.u64() >> 12) * 2.0**-52 + 2.0**-53
                tx = math.log(a) / TAIL
                ty = math.log(b)
            return tx - TAIL if u < 0.0 else TAIL - tx
        w = (stream.u64() >> 11) * 2.0**-53
        if fs[i + 1] + (fs[i] - fs[i + 1]) * w < math.exp(-x * x / 2.0):
            return x
