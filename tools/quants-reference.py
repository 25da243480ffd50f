#!/usr/bin/env python3
"""Independent model of the reference quantizers in exact
single-precision arithmetic (every operation rounded to float32 through the
struct module), used to pin the bytes the library stores.

Prints, per type, the 64-bit FNV-1a hash of the blocks quantized from the row
that tests/vexo/test-quants.cpp builds with test_row(); paste the figures into
that test's KQuantBytesMatchAnIndependentModel table.

    python3 tools/quants-reference.py
"""
import math
import struct


def f32(v):
    return struct.unpack('<f', struct.pack('<f', v))[0]


def half_bits(v):
    # round to nearest even, overflow to infinity
    try:
        return struct.unpack('<H', struct.pack('<e', v))[0]
    except OverflowError:
        return 0x7C00 | (0x8000 if v < 0 else 0)


def half_value(h):
    return struct.unpack('<e', struct.pack('<H', h))[0]


def nearest_int(v):
    # ties to even on the single-precision value
    return int(round(v))


def clamp(v, lo, hi):
    return max(lo, min(hi, v))


def mul(a, b): return f32(a * b)
def add(a, b): return f32(a + b)
def sub(a, b): return f32(a - b)
def div(a, b): return f32(a / b)


def make_qkx2_quants(n, nmax, x, w, rmin, rdelta, nstep, use_mad):
    mn = x[0]; mx = x[0]
    sum_w = w[0]; sum_x = mul(sum_w, x[0])
    for i in range(1, n):
        if x[i] < mn: mn = x[i]
        if x[i] > mx: mx = x[i]
        sum_w = add(sum_w, w[i])
        sum_x = add(sum_x, mul(w[i], x[i]))
    if mn > 0: mn = 0.0
    if mx == mn:
        return 0.0, [0] * n, -mn
    err = (lambda d: abs(d)) if use_mad else (lambda d: mul(d, d))
    iscale = div(float(nmax), sub(mx, mn))
    scale = div(1.0, iscale)
    best = 0.0
    L = []
    for i in range(n):
        l = clamp(nearest_int(mul(iscale, sub(x[i], mn))), 0, nmax)
        L.append(l)
        diff = sub(add(mul(scale, float(l)), mn), x[i])
        best = add(best, mul(w[i], err(diff)))
    for s in range(nstep + 1):
        iscale = div(add(add(rmin, mul(rdelta, float(s))), float(nmax)), sub(mx, mn))
        sum_l = sum_l2 = sum_xl = 0.0
        Laux = []
        for i in range(n):
            l = clamp(nearest_int(mul(iscale, sub(x[i], mn))), 0, nmax)
            Laux.append(l)
            wl = mul(w[i], float(l))
            sum_l = add(sum_l, wl)
            sum_l2 = add(sum_l2, mul(wl, float(l)))
            sum_xl = add(sum_xl, mul(wl, x[i]))
        D = sub(mul(sum_w, sum_l2), mul(sum_l, sum_l))
        if D > 0:
            this_scale = div(sub(mul(sum_w, sum_xl), mul(sum_x, sum_l)), D)
            this_min = div(sub(mul(sum_l2, sum_x), mul(sum_l, sum_xl)), D)
            if this_min > 0:
                this_min = 0.0
                this_scale = div(sum_xl, sum_l2)
            mad = 0.0
            for i in range(n):
                diff = sub(add(mul(this_scale, float(Laux[i])), this_min), x[i])
                mad = add(mad, mul(w[i], err(diff)))
            if mad < best:
                L = Laux; best = mad; scale = this_scale; mn = this_min
    return scale, L, -mn


def signed_max(x):
    amax = 0.0; mx = 0.0
    for v in x:
        if abs(v) > amax:
            amax = abs(v); mx = v
    return amax, mx


def make_q3_quants(x, nmax=4):
    amax, mx = signed_max(x)
    if amax < f32(1e-15):
        return 0.0, [0] * 16
    iscale = div(float(-nmax), mx)
    L = []
    sumlx = suml2 = 0.0
    for v in x:
        l = clamp(nearest_int(mul(iscale, v)), -nmax, nmax - 1)
        L.append(l)
        w = mul(v, v)
        sumlx = add(sumlx, mul(mul(w, v), float(l)))
        suml2 = add(suml2, mul(mul(w, float(l)), float(l)))
    for _ in range(5):
        changed = 0
        for i, v in enumerate(x):
            w = mul(v, v)
            slx = sub(sumlx, mul(mul(w, v), float(L[i])))
            if slx > 0:
                sl2 = sub(suml2, mul(mul(w, float(L[i])), float(L[i])))
                new_l = clamp(nearest_int(div(mul(v, sl2), slx)), -nmax, nmax - 1)
                if new_l != L[i]:
                    slx = add(slx, mul(mul(w, v), float(new_l)))
                    sl2 = add(sl2, mul(mul(w, float(new_l)), float(new_l)))
                    if sl2 > 0 and mul(mul(slx, slx), suml2) > mul(mul(sumlx, sumlx), sl2):
                        L[i] = new_l; sumlx = slx; suml2 = sl2; changed += 1
        if not changed:
            break
    return div(sumlx, suml2), [l + nmax for l in L]


def make_qx_quants(x, nmax=32):
    amax, mx = signed_max(x)
    if amax < f32(1e-15):
        return 0.0, [0] * 16

    def fit(iscale):
        sumlx = suml2 = 0.0
        ls = []
        for v in x:
            l = clamp(nearest_int(mul(iscale, v)), -nmax, nmax - 1)
            ls.append(l)
            w = mul(v, v)
            sumlx = add(sumlx, mul(mul(w, v), float(l)))
            suml2 = add(suml2, mul(mul(w, float(l)), float(l)))
        return sumlx, suml2, ls

    sumlx, suml2, ls = fit(div(float(-nmax), mx))
    L = [l + nmax for l in ls]
    scale = div(sumlx, suml2) if suml2 != 0 else 0.0
    best = mul(scale, sumlx)
    for s in range(-9, 10):
        if s == 0:
            continue
        iscale = div(-add(float(nmax), mul(f32(0.1), float(s))), mx)
        sumlx, suml2, ls = fit(iscale)
        if suml2 > 0 and mul(sumlx, sumlx) > mul(best, suml2):
            L = [l + nmax for l in ls]
            scale = div(sumlx, suml2)
            best = mul(scale, sumlx)
    return scale, L


def pack_2bit(L):
    qs = []
    for h in range(2):
        for l in range(32):
            v = [L[128 * h + 32 * g + l] for g in range(4)]
            qs.append(v[0] | v[1] << 2 | v[2] << 4 | v[3] << 6)
    return qs


def q2_K(X):
    L = [0] * 256; scales = []; mins = []
    for j in range(16):
        xs = X[16 * j:16 * j + 16]
        s, l, m = make_qkx2_quants(16, 3, xs, [abs(v) for v in xs], f32(-0.5), f32(0.1), 15, True)
        scales.append(s); mins.append(m); L[16 * j:16 * j + 16] = l
    max_scale = max([0.0] + scales); max_min = max([0.0] + mins)
    sc = [0] * 16
    if max_scale > 0:
        iscale = div(15.0, max_scale)
        sc = [nearest_int(mul(iscale, s)) & 0xFF for s in scales]
        d = half_bits(div(max_scale, 15.0))
    else:
        d = half_bits(0.0)
    if max_min > 0:
        iscale = div(15.0, max_min)
        sc = [(sc[j] | (nearest_int(mul(iscale, mins[j])) << 4)) & 0xFF for j in range(16)]
        dmin = half_bits(div(max_min, 15.0))
    else:
        dmin = half_bits(0.0)
    for j in range(16):
        dd = mul(half_value(d), float(sc[j] & 0xF))
        if dd == 0:
            continue
        dm = mul(half_value(dmin), float(sc[j] >> 4))
        for i in range(16):
            L[16 * j + i] = clamp(nearest_int(div(add(X[16 * j + i], dm), dd)), 0, 3)
    return bytes(sc + pack_2bit(L)) + struct.pack('<HH', d, dmin)


def q3_K(X):
    L = [0] * 256; scales = []
    amax = 0.0; max_scale = 0.0
    for j in range(16):
        s, l = make_q3_quants(X[16 * j:16 * j + 16])
        scales.append(s); L[16 * j:16 * j + 16] = l
        if abs(s) > amax:
            amax = abs(s); max_scale = s
    sc = [0] * 12
    if max_scale != 0:
        iscale = div(-32.0, max_scale)
        for j in range(16):
            l = nearest_int(mul(iscale, scales[j])) & 0xFF
            l = l - 256 if l > 127 else l
            l = clamp(l, -32, 31) + 32
            if j < 8:
                sc[j] = l & 0xF
            else:
                sc[j - 8] |= (l & 0xF) << 4
            sc[8 + j % 4] |= (l >> 4) << (2 * (j // 4))
        d = half_bits(div(1.0, iscale))
    else:
        d = half_bits(0.0)
    for j in range(16):
        code = (sc[j] & 0xF if j < 8 else sc[j - 8] >> 4) | (((sc[8 + j % 4] >> (2 * (j // 4))) & 3) << 4)
        dd = mul(half_value(d), float(code - 32))
        if dd == 0:
            continue
        for i in range(16):
            L[16 * j + i] = clamp(nearest_int(div(X[16 * j + i], dd)), -4, 3) + 4
    hmask = [0] * 32
    for e in range(256):
        if L[e] > 3:
            hmask[e % 32] |= 1 << (e // 32)
            L[e] -= 4
    return bytes(hmask + pack_2bit(L) + sc) + struct.pack('<H', d)


def k4_search(X, nmax, rmin, nstep):
    L = [0] * 256; scales = []; mins = []
    for j in range(8):
        xs = X[32 * j:32 * j + 32]
        sum_x2 = 0.0
        for v in xs:
            sum_x2 = add(sum_x2, mul(v, v))
        av_x = f32(math.sqrt(div(sum_x2, 32.0)))
        w = [add(av_x, abs(v)) for v in xs]
        s, l, m = make_qkx2_quants(32, nmax, xs, w, rmin, f32(0.1), nstep, False)
        scales.append(s); mins.append(m); L[32 * j:32 * j + 32] = l
    max_scale = max([0.0] + scales); max_min = max([0.0] + mins)
    inv_scale = div(63.0, max_scale) if max_scale > 0 else 0.0
    inv_min = div(63.0, max_min) if max_min > 0 else 0.0
    s = [0] * 12
    for j in range(8):
        ls = min(63, nearest_int(mul(inv_scale, scales[j])) & 0xFF)
        lm = min(63, nearest_int(mul(inv_min, mins[j])) & 0xFF)
        if j < 4:
            s[j] = ls; s[j + 4] = lm
        else:
            s[j + 4] = (ls & 0xF) | ((lm & 0xF) << 4)
            s[j - 4] |= (ls >> 4) << 6
            s[j] |= (lm >> 4) << 6
    d = half_bits(div(max_scale, 63.0)); dmin = half_bits(div(max_min, 63.0))
    for j in range(8):
        if j < 4:
            sc = s[j] & 63; m = s[j + 4] & 63
        else:
            sc = (s[j + 4] & 0xF) | ((s[j - 4] >> 6) << 4)
            m = (s[j + 4] >> 4) | ((s[j] >> 6) << 4)
        dd = mul(half_value(d), float(sc))
        if dd == 0:
            continue
        dm = mul(half_value(dmin), float(m))
        for i in range(32):
            L[32 * j + i] = clamp(nearest_int(div(add(X[32 * j + i], dm), dd)), 0, nmax)
    return struct.pack('<HH', d, dmin) + bytes(s), L


def q4_K(X):
    head, L = k4_search(X, 15, f32(-1.0), 20)
    qs = [L[64 * c + l] | L[64 * c + 32 + l] << 4 for c in range(4) for l in range(32)]
    return head + bytes(qs)


def q5_K(X):
    head, L = k4_search(X, 31, f32(-0.5), 15)
    qh = [0] * 32; qs = []
    for c in range(4):
        for l in range(32):
            a = L[64 * c + l]; b = L[64 * c + 32 + l]
            if a > 15:
                a -= 16; qh[l] |= 1 << (2 * c)
            if b > 15:
                b -= 16; qh[l] |= 2 << (2 * c)
            qs.append(a | b << 4)
    return head + bytes(qh) + bytes(qs)


def q6_K(X):
    L = [0] * 256; scales = []
    max_abs = 0.0; max_scale = 0.0
    for ib in range(16):
        s, l = make_qx_quants(X[16 * ib:16 * ib + 16])
        scales.append(s); L[16 * ib:16 * ib + 16] = l
        if abs(s) > max_abs:
            max_abs = abs(s); max_scale = s
    if max_abs < f32(1e-15):
        return bytes(210)
    iscale = div(-128.0, max_scale)
    d = half_bits(div(1.0, iscale))
    sc = [min(127, nearest_int(mul(iscale, s))) for s in scales]
    for j in range(16):
        dd = mul(half_value(d), float(sc[j]))
        if dd == 0:
            continue
        for i in range(16):
            L[16 * j + i] = clamp(nearest_int(div(X[16 * j + i], dd)), -32, 31) + 32
    ql = [0] * 128; qh = [0] * 64
    for h in range(2):
        for l in range(32):
            e = 128 * h + l
            ql[64 * h + l] = (L[e] & 0xF) | (L[e + 64] & 0xF) << 4
            ql[64 * h + 32 + l] = (L[e + 32] & 0xF) | (L[e + 96] & 0xF) << 4
            qh[32 * h + l] = (L[e] >> 4) | (L[e + 32] >> 4) << 2 | (L[e + 64] >> 4) << 4 | (L[e + 96] >> 4) << 6
    return bytes(ql + qh + [v & 0xFF for v in sc]) + struct.pack('<H', d)


def q8_K(X):
    amax, mx = signed_max(X)
    if amax == 0:
        return bytes(292)
    iscale = div(-127.0, mx)
    qs = [min(127, nearest_int(mul(iscale, v))) for v in X]
    bsums = [sum(qs[16 * j:16 * j + 16]) for j in range(16)]
    return struct.pack('<f', div(1.0, iscale)) + bytes(q & 0xFF for q in qs) + struct.pack('<16h', *bsums)


def trunc_code(v, hi):
    return min(hi, int(v))


def legacy_sym(X, levels):
    # q4_0 (levels 8) and q5_0 (levels 16)
    out = b''
    for b in range(0, len(X), 32):
        x = X[b:b + 32]
        amax, mx = 0.0, 0.0
        for v in x:
            if amax < abs(v):
                amax, mx = abs(v), v
        d = div(mx, float(-levels))
        idv = div(1.0, d) if d != 0 else 0.0
        codes = [trunc_code(add(mul(v, idv), levels + 0.5), 2 * levels - 1) for v in x]
        out += pack_legacy(half_bits(d), None, codes, levels == 16)
    return out


def legacy_min(X, levels):
    # q4_1 (levels 16) and q5_1 (levels 32)
    out = b''
    for b in range(0, len(X), 32):
        x = X[b:b + 32]
        mn, mx = f32(3.4028234663852886e38), -f32(3.4028234663852886e38)
        for v in x:
            if v < mn: mn = v
            if v > mx: mx = v
        d = div(sub(mx, mn), float(levels - 1))
        idv = div(1.0, d) if d != 0 else 0.0
        codes = [trunc_code(add(mul(sub(v, mn), idv), 0.5), levels - 1) for v in x]
        out += pack_legacy(half_bits(d), half_bits(mn), codes, levels == 32)
    return out


def pack_legacy(d, m, codes, five):
    head = struct.pack('<H', d) + (struct.pack('<H', m) if m is not None else b'')
    qs = bytes((codes[j] & 0xF) | (codes[j + 16] & 0xF) << 4 for j in range(16))
    if not five:
        return head + qs
    qh = 0
    for e in range(32):
        qh |= ((codes[e] >> 4) & 1) << e
    return head + struct.pack('<I', qh) + qs


def round_away(v):
    return int(math.floor(abs(v) + 0.5)) * (1 if v >= 0 else -1)


def q8_legacy(X, with_sum):
    out = b''
    for b in range(0, len(X), 32):
        x = X[b:b + 32]
        amax = 0.0
        for v in x:
            amax = max(amax, abs(v))
        d = div(amax, 127.0)
        idv = div(1.0, d) if d != 0 else 0.0
        qs = [round_away(mul(v, idv)) for v in x]
        out += struct.pack('<H', half_bits(d))
        if with_sum:
            out += struct.pack('<H', half_bits(mul(float(sum(qs)), d)))
        out += bytes(q & 0xFF for q in qs)
    return out


def ternary(X, one_byte_five):
    amax = 0.0
    for v in X:
        amax = max(amax, abs(v))
    idv = div(1.0, amax) if amax != 0 else 0.0
    t = [round_away(mul(v, idv)) + 1 for v in X]
    if not one_byte_five:
        qs = [sum((t[128 * h + 32 * n + m] & 3) << (2 * n) for n in range(4)) for h in range(2) for m in range(32)]
        return bytes(qs) + struct.pack('<H', half_bits(amax))

    def enc(digits):
        q = 0
        for dgt in digits:
            q = q * 3 + dgt
        return (q * 256 + 242) // 243

    qs = [enc([t[m + 32 * n] for n in range(5)]) for m in range(32)]
    qs += [enc([t[160 + m + 16 * n] for n in range(5)]) for m in range(16)]
    qh = [enc([t[240 + j + 4 * n] for n in range(4)] + [0]) for j in range(4)]
    return bytes(qs + qh) + struct.pack('<H', half_bits(amax))


def test_row(n):
    # the same generator as test_row() in tests/vexo/test-quants.cpp: blocks of
    # growing spread, values that single precision holds exactly
    state = 12345
    out = []
    for i in range(n):
        state = (state * 1103515245 + 12345) & 0x7FFFFFFF
        v = ((state >> 8) % 8192 - 3072) / 1024.0
        out.append(v * (1 + (i // 256)) / 4)
    return out


def fnv1a(data):
    h = 0xcbf29ce484222325
    for b in data:
        h ^= b
        h = (h * 0x100000001b3) & 0xFFFFFFFFFFFFFFFF
    return h


if __name__ == '__main__':
    row = test_row(4 * 256)
    rows = (
        ('q4_0', lambda X: legacy_sym(X, 8)), ('q4_1', lambda X: legacy_min(X, 16)),
        ('q5_0', lambda X: legacy_sym(X, 16)), ('q5_1', lambda X: legacy_min(X, 32)),
        ('q8_0', lambda X: q8_legacy(X, False)), ('q8_1', lambda X: q8_legacy(X, True)),
        ('tq1_0', lambda X: ternary(X, True)), ('tq2_0', lambda X: ternary(X, False)),
    )
    for name, fn in rows + (('q2_K', q2_K), ('q3_K', q3_K), ('q4_K', q4_K), ('q5_K', q5_K), ('q6_K', q6_K), ('q8_K', q8_K)):
        data = b''.join(fn(row[256 * i:256 * i + 256]) for i in range(4))
        print('%s 0x%016xull' % (name, fnv1a(data)))
