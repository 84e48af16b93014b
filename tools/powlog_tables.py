"""Writes src/math/powlog_tables.inc: the tables of the batched log and pow
(src/math/powlog.hpp), computed at 300 bits with mpmath, and checks the
properties the error bounds written there rely on.

    python3 tools/powlog_tables.py > src/math/powlog_tables.inc
"""
import struct
import sys

import mpmath as mp

mp.mp.prec = 300

N_LOG = 256  # log intervals: 8 bits of the mantissa
N_EXP = 256  # 2^(j/256)
OFF = 0x3FEFF80000000000  # 1.0 sits 2^43 units into interval 0, so log near 1 has no table term


def f64(bits):
    return struct.unpack("<d", struct.pack("<q", bits))[0]


def bits(v):
    return struct.unpack("<q", struct.pack("<d", v))[0]


def rn(v):
    """The double nearest v (mpmath rounds to nearest even at 53 bits)."""
    return float(mp.mpf(v))


def on_grid(v, e):
    """v rounded to a multiple of 2^e."""
    return float(mp.nint(mp.mpf(v) * mp.mpf(2) ** (-e)) * mp.mpf(2) ** e)


def hexf(v):
    return v.hex() if v != 0 else "0.0"


ln2 = mp.log(2)
ln2_hi = on_grid(ln2, -42)
ln2_lo = rn(ln2 - ln2_hi)

invc, logc_hi, logc_lo, r_max = [], [], [], []
for j in range(N_LOG):
    m_lo, m_hi = f64(OFF + (j << 44)), f64(OFF + ((j + 1) << 44))  # k = 0: m = x
    if j == 0:
        ic = 1.0
    else:
        ic = rn(2 / (mp.mpf(m_lo) + mp.mpf(m_hi)))
    lc = -mp.log(ic)
    hi = on_grid(lc, -42)
    invc.append(ic)
    logc_hi.append(hi)
    logc_lo.append(rn(lc - hi))
    # the largest |m/c - 1| over the interval (m_hi itself is the next one's)
    r_max.append(max(abs(mp.mpf(m_lo) * ic - 1), abs(mp.mpf(m_hi) * ic - 1)))

R = max(r_max)
assert R <= mp.mpf(2) ** -9 * (1 + mp.mpf(2) ** -40), R
# fast_two_sum(k ln2_hi + logc_hi, rh) needs the first operand's exponent at
# least rh's wherever it is not zero; only k = -1 and 0 come close.
for k in (-2, -1, 0, 1):
    for j in range(N_LOG):
        a = k * ln2_hi + logc_hi[j]
        if a == 0:
            assert k == 0 and j == 0
            continue
        assert mp.floor(mp.log(abs(a), 2)) >= mp.floor(mp.log(r_max[j], 2)), (k, j)
assert all(abs(v) <= 2.0 ** -43 for v in logc_lo)
assert abs(ln2_lo) <= 2.0 ** -43

exp_hi, exp_lo = [], []
for j in range(N_EXP):
    v = mp.mpf(2) ** (mp.mpf(j) / N_EXP)
    h = rn(v)
    exp_hi.append(h)
    exp_lo.append(rn(v - h))
c = ln2 / N_EXP
c_hi = on_grid(c, -43)
c_lo = rn(c - c_hi)
assert abs(c_lo) <= 2.0 ** -44
inv = rn(N_EXP / ln2)

out = sys.stdout
out.write("// Written by tools/powlog_tables.py; do not edit.\n")
out.write(f"// log: x = 2^k m, interval j of m (8 bits after subtracting {OFF:#x}),\n")
out.write("// c = 1/invc near its centre, log c = logc_hi + logc_lo with logc_hi a\n")
out.write(f"// multiple of 2^-42; |m/c - 1| <= {mp.nstr(R, 6)} (2^{mp.nstr(mp.log(R, 2), 6)}).\n")
out.write(f"constexpr std::int64_t kLogOffset = {OFF:#x};\n")
out.write(f"constexpr double kLn2Hi = {hexf(ln2_hi)};\n")
out.write(f"constexpr double kLn2Lo = {hexf(ln2_lo)};\n")
out.write("// One row per interval, {invc, logc_hi, logc_lo, 0}: a lane's three values\n")
out.write("// come with one load.\n")
out.write(f"alignas(64) constexpr double kLogRows[{N_LOG}][4] = {{\n")
for j in range(N_LOG):
    out.write(f"    {{{hexf(invc[j])}, {hexf(logc_hi[j])}, {hexf(logc_lo[j])}, 0.0}},\n")
out.write("};\n")
out.write("// exp: 2^(j/256) = kExp2Rows[j][0] + kExp2Rows[j][1]; ln2/256 = kLn2N256Hi + kLn2N256Lo with\n")
out.write("// kLn2N256Hi a multiple of 2^-43.\n")
out.write(f"constexpr double kInvLn2N256 = {hexf(inv)};\n")
out.write(f"constexpr double kLn2N256Hi = {hexf(c_hi)};\n")
out.write(f"constexpr double kLn2N256Lo = {hexf(c_lo)};\n")
out.write(f"alignas(64) constexpr double kExp2Rows[{N_EXP}][2] = {{\n")
for j in range(N_EXP):
    out.write(f"    {{{hexf(exp_hi[j])}, {hexf(exp_lo[j])}}},\n")
out.write("};\n")
