#!/usr/bin/env python3
"""Reference values for the indicator golden tests.

Straightforward textbook computations (whole windows recomputed at every bar,
no running sums), written apart from the C++ code. Prints the fixture and the
expected values as C++ (indicator_golden.h). Run: python3 indicator_reference.py > indicator_golden.h
"""
import json
import math

NAN = float("nan")


def isnan(v):
    return v != v


# ---------------------------------------------------------------- the fixture
def make_fixture(n=80):
    seed = 12345

    def rnd():
        nonlocal seed
        seed = (seed * 1103515245 + 12345) % (2 ** 31)
        return seed / 2 ** 31

    o, h, l, c, v = [], [], [], [], []
    prev = 100.0
    for i in range(n):
        close = 100 + 6 * math.sin(i / 7.0) + 0.05 * i + (rnd() - 0.5) * 2
        close = round(close, 2)
        op = round(prev + (rnd() - 0.5) * 0.8, 2)
        hi = round(max(op, close) + rnd() * 1.2, 2)
        lo = round(min(op, close) - rnd() * 1.2, 2)
        vol = float(1000 + int(rnd() * 900))
        o.append(op); h.append(hi); l.append(lo); c.append(close); v.append(vol)
        prev = close
    return o, h, l, c, v


OPEN, HIGH, LOW, CLOSE, VOLUME = make_fixture()
N = len(CLOSE)


def window(x, i, n):
    if n < 1 or i - n + 1 < 0:
        return None
    w = x[i - n + 1:i + 1]
    if any(isnan(a) for a in w):
        return None
    return w


def roll(x, n, fn):
    out = []
    for i in range(len(x)):
        w = window(x, i, n)
        out.append(NAN if w is None else fn(w))
    return out


def mean(w):
    return sum(w) / len(w)


def sub(a, b):
    return [p - q for p, q in zip(a, b)]


def ratio(a, b):
    return [NAN if (isnan(p) or isnan(q) or q == 0) else p / q for p, q in zip(a, b)]


def lagged(x, k):
    return [x[i - k] if 0 <= i - k < len(x) else NAN for i in range(len(x))]


# ---------------------------------------------------------------- averages
def smooth(x, n, alpha):
    """First value: plain mean of the first n present values; then
    v = alpha * x + (1 - alpha) * v. Missing inputs give missing outputs."""
    out = [NAN] * len(x)
    seed = []
    v = None
    for i, a in enumerate(x):
        if isnan(a):
            if v is None:
                seed = []
            continue
        if v is None:
            seed.append(a)
            if len(seed) == n:
                v = sum(seed) / n
                out[i] = v
        else:
            v = alpha * a + (1 - alpha) * v
            out[i] = v
    return out


def ema(x, n):
    return smooth(x, n, 2.0 / (n + 1))


def wilder(x, n):
    return smooth(x, n, 1.0 / n)


def sma(x, n):
    return roll(x, n, mean)


def wma(x, n):
    return roll(x, n, lambda w: sum((k + 1) * a for k, a in enumerate(w)) / (n * (n + 1) / 2))


def hma(x, n):
    a = wma(x, n // 2)
    b = wma(x, n)
    return wma([2 * p - q for p, q in zip(a, b)], int(math.sqrt(n)))


def dema(x, n):
    e1 = ema(x, n)
    e2 = ema(e1, n)
    return [2 * p - q for p, q in zip(e1, e2)]


def tema(x, n):
    e1 = ema(x, n)
    e2 = ema(e1, n)
    e3 = ema(e2, n)
    return [3 * p - 3 * q + r for p, q, r in zip(e1, e2, e3)]


def zlma(x, n):
    lag = (n - 1) // 2
    return ema([x[i] + (x[i] - x[i - lag]) if i >= lag else NAN for i in range(len(x))], n)


def kama(x, n=10, fast=2, slow=30):
    out = [NAN] * len(x)
    fsc, ssc = 2 / (fast + 1), 2 / (slow + 1)
    k = x[n - 1]
    out[n - 1] = k
    for i in range(n, len(x)):
        change = abs(x[i] - x[i - n])
        vol = sum(abs(x[j] - x[j - 1]) for j in range(i - n + 1, i + 1))
        er = change / vol if vol else 0.0
        sc = (er * (fsc - ssc) + ssc) ** 2
        k = k + sc * (x[i] - k)
        out[i] = k
    return out


def linreg(x, n):
    def fit(w):
        xs = list(range(1, n + 1))
        mx, my = mean(xs), mean(w)
        b = sum((p - mx) * (q - my) for p, q in zip(xs, w)) / sum((p - mx) ** 2 for p in xs)
        a = my - b * mx
        return a + b * n
    return roll(x, n, fit)


def slope(x, n):
    return [(x[i] - x[i - n]) / n if i >= n else NAN for i in range(len(x))]


# ---------------------------------------------------------------- momentum
def rsi(x, n=14):
    gains = [NAN] + [max(x[i] - x[i - 1], 0.0) for i in range(1, len(x))]
    losses = [NAN] + [max(x[i - 1] - x[i], 0.0) for i in range(1, len(x))]
    g, l = wilder(gains, n), wilder(losses, n)
    return [NAN if (isnan(a) or a + b == 0) else 100 * a / (a + b) for a, b in zip(g, l)]


def roc(x, n):
    return [100 * (x[i] - x[i - n]) / x[i - n] if i >= n else NAN for i in range(len(x))]


def mom(x, n):
    return [x[i] - x[i - n] if i >= n else NAN for i in range(len(x))]


def trix(x, n):
    e = ema(ema(ema(x, n), n), n)
    return [100 * (e[i] - e[i - 1]) / e[i - 1] if i >= 1 else NAN for i in range(len(x))]


def tsi(x, fast, slow):
    d = [NAN] + [x[i] - x[i - 1] for i in range(1, len(x))]
    num = ema(ema(d, slow), fast)
    den = ema(ema([abs(a) for a in d], slow), fast)
    return [100 * r for r in ratio(num, den)]


def sample_sd(w):
    m = mean(w)
    return math.sqrt(sum((a - m) ** 2 for a in w) / (len(w) - 1))


def rvi(x, n):
    sd = roll(x, n, sample_sd)
    up, dn = [NAN] * len(x), [NAN] * len(x)
    for i in range(1, len(x)):
        if isnan(sd[i]):
            continue
        ch = x[i] - x[i - 1]
        up[i] = sd[i] if ch > 0 else 0.0
        dn[i] = sd[i] if ch < 0 else 0.0
    u, d = wilder(up, n), wilder(dn, n)
    return [NAN if isnan(a) or a + b == 0 else 100 * a / (a + b) for a, b in zip(u, d)]


def psl(x, n):
    out = [NAN] * len(x)
    for i in range(n, len(x)):
        out[i] = 100 * sum(1 for j in range(i - n + 1, i + 1) if x[j] > x[j - 1]) / n
    return out


def macd(x, fast, slow, signal):
    line = sub(ema(x, fast), ema(x, slow))
    sig = ema(line, signal)
    return {"MACD": line, "SIGNAL": sig, "HIST": sub(line, sig)}


# ---------------------------------------------------------------- statistics
def pop_sd(w):
    m = mean(w)
    return math.sqrt(sum((a - m) ** 2 for a in w) / len(w))


def bbands(x, n, k):
    mid = sma(x, n)
    sd = roll(x, n, pop_sd)
    up = [m + k * s for m, s in zip(mid, sd)]
    lo = [m - k * s for m, s in zip(mid, sd)]
    return {"MIDDLE": mid, "UPPER": up, "LOWER": lo,
            "BANDWIDTH": ratio(sub(up, lo), mid), "PERCENT": ratio(sub(x, lo), sub(up, lo))}


def entropy(x, n):
    def h(w):
        s = sum(w)
        return -sum((a / s) * math.log(a / s, 2) for a in w)
    return roll(x, n, h)


def skew(x, n):
    def g(w):
        m = mean(w)
        m2 = sum((a - m) ** 2 for a in w) / n
        m3 = sum((a - m) ** 3 for a in w) / n
        return m3 / m2 ** 1.5 * math.sqrt(n * (n - 1)) / (n - 2)
    return roll(x, n, g)


def kurtosis(x, n):
    def g(w):
        m = mean(w)
        s = sample_sd(w)
        t = sum(((a - m) / s) ** 4 for a in w)
        return n * (n + 1) / ((n - 1) * (n - 2) * (n - 3)) * t - 3 * (n - 1) ** 2 / ((n - 2) * (n - 3))
    return roll(x, n, g)


def mad(x, n):
    return roll(x, n, lambda w: mean([abs(a - mean(w)) for a in w]))


def quantile(x, n, q):
    def f(w):
        s = sorted(w)
        pos = q * (n - 1)
        lo = int(math.floor(pos))
        hi = min(lo + 1, n - 1)
        return s[lo] + (s[hi] - s[lo]) * (pos - lo)
    return roll(x, n, f)


def variance(x, n, ddof):
    return roll(x, n, lambda w: sum((a - mean(w)) ** 2 for a in w) / (n - ddof))


def zscore(x, n):
    return roll(x, n, lambda w: (w[-1] - mean(w)) / sample_sd(w))


# ---------------------------------------------------------------- ranges and trends
H, L, C, V = HIGH, LOW, CLOSE, VOLUME


def highest(x, n):
    return roll(x, n, max)


def lowest(x, n):
    return roll(x, n, min)


def true_range():
    return [NAN] + [max(H[i], C[i - 1]) - min(L[i], C[i - 1]) for i in range(1, N)]


def willr(n):
    hh, ll = highest(H, n), lowest(L, n)
    return [NAN if isnan(a) or a == b else -100 * (a - c) / (a - b) for a, b, c in zip(hh, ll, C)]


def stoch_raw(x, hi, lo, n):
    hh, ll = highest(hi, n), lowest(lo, n)
    return [NAN if isnan(a) or isnan(b) or a == b else 100 * (v - b) / (a - b) for v, a, b in zip(x, hh, ll)]


def stoch(k, d, smooth):
    kk = sma(stoch_raw(C, H, L, k), smooth)
    return {"K": kk, "D": sma(kk, d)}


def stochrsi(length, rsi_length, k, d):
    r = rsi(C, rsi_length)
    kk = sma(stoch_raw(r, r, r, length), k)
    return {"K": kk, "D": sma(kk, d)}


def cci(n, const):
    tp = [(a + b + c) / 3 for a, b, c in zip(H, L, C)]
    out = [NAN] * N
    for i in range(n - 1, N):
        w = tp[i - n + 1:i + 1]
        m = mean(w)
        md = mean([abs(a - m) for a in w])
        out[i] = (tp[i] - m) / (const * md)
    return out


def uo(f, m, s, wf, wm, ws):
    bp = [NAN] + [C[i] - min(L[i], C[i - 1]) for i in range(1, N)]
    tr = true_range()

    def avg(n):
        return [NAN if i < n else sum(bp[i - n + 1:i + 1]) / sum(tr[i - n + 1:i + 1]) for i in range(N)]
    a, b, c = avg(f), avg(m), avg(s)
    return [100 * (wf * x + wm * y + ws * z) / (wf + wm + ws) for x, y, z in zip(a, b, c)]


def ao(f, s):
    mp = [(a + b) / 2 for a, b in zip(H, L)]
    return sub(sma(mp, f), sma(mp, s))


def dms():
    plus, minus = [NAN], [NAN]
    for i in range(1, N):
        up, dn = H[i] - H[i - 1], L[i - 1] - L[i]
        plus.append(up if up > dn and up > 0 else 0.0)
        minus.append(dn if dn > up and dn > 0 else 0.0)
    return plus, minus


def wilder_sum_style(x, n):
    """Wilder's own bookkeeping: first = sum of the first n values, then
    S = S - S / n + x; divided by n this is the same average."""
    out = [NAN] * N
    first = next(i for i, v in enumerate(x) if not isnan(v))
    s = sum(x[first:first + n])
    out[first + n - 1] = s / n
    for i in range(first + n, N):
        s = s - s / n + x[i]
        out[i] = s / n
    return out


def adx(n):
    plus, minus = dms()
    tr = wilder_sum_style(true_range(), n)
    pdi = [100 * a / t for a, t in zip(wilder_sum_style(plus, n), tr)]
    mdi = [100 * a / t for a, t in zip(wilder_sum_style(minus, n), tr)]
    dx = [NAN if isnan(a) else 100 * abs(a - b) / (a + b) for a, b in zip(pdi, mdi)]
    return {"ADX": wilder_sum_style(dx, n), "PLUS_DI": pdi, "MINUS_DI": mdi}


def dm(n):
    plus, minus = dms()
    return {"PLUS_DM": wilder_sum_style(plus, n), "MINUS_DM": wilder_sum_style(minus, n)}


def aroon(n):
    up, dn = [NAN] * N, [NAN] * N
    for i in range(n, N):
        wh = H[i - n:i + 1]
        wl = L[i - n:i + 1]
        since_h = n - max(k for k in range(n + 1) if wh[k] == max(wh))
        since_l = n - max(k for k in range(n + 1) if wl[k] == min(wl))
        up[i] = 100 * (n - since_h) / n
        dn[i] = 100 * (n - since_l) / n
    return {"AROON_UP": up, "AROON_DOWN": dn}


def atr(n):
    return wilder_sum_style(true_range(), n)


def supertrend(n, m):
    a = atr(n)
    trend, direction, lng, sht = [NAN] * N, [NAN] * N, [NAN] * N, [NAN] * N
    fu = fl = None
    d = 1
    for i in range(N):
        if isnan(a[i]):
            continue
        bu = (H[i] + L[i]) / 2 + m * a[i]
        bl = (H[i] + L[i]) / 2 - m * a[i]
        if fu is None:
            fu, fl, d = bu, bl, 1
        else:
            fl = bl if (bl > fl or C[i - 1] < fl) else fl
            fu = bu if (bu < fu or C[i - 1] > fu) else fu
            if d == 1:
                d = -1 if C[i] < fl else 1
            else:
                d = 1 if C[i] > fu else -1
        trend[i] = fl if d == 1 else fu
        direction[i] = float(d)
        if d == 1:
            lng[i] = trend[i]
        else:
            sht[i] = trend[i]
    return {"TREND": trend, "DIRECTION": direction, "LONG": lng, "SHORT": sht}


def psar(af0, step, cap):
    out = [NAN] * N
    long_ = not ((L[0] - L[1]) > (H[1] - H[0]) and (L[0] - L[1]) > 0)
    sar = L[0] if long_ else H[0]
    ep = H[1] if long_ else L[1]
    af = af0
    reversals = 0
    for i in range(1, N):
        if long_ and L[i] <= sar:
            long_, sar, ep, af = False, max(ep, H[i], H[i - 1]), L[i], af0
            reversals += 1
        elif (not long_) and H[i] >= sar:
            long_, sar, ep, af = True, min(ep, L[i], L[i - 1]), H[i], af0
            reversals += 1
        elif long_ and H[i] > ep:
            ep, af = H[i], min(af + step, cap)
        elif (not long_) and L[i] < ep:
            ep, af = L[i], min(af + step, cap)
        out[i] = sar
        sar = sar + af * (ep - sar)
        sar = min(sar, L[i], L[i - 1]) if long_ else max(sar, H[i], H[i - 1])
    assert reversals >= 2, reversals
    return out


def kc(n, scalar, use_tr):
    rng = true_range() if use_tr else [a - b for a, b in zip(H, L)]
    mid = ema(C, n)
    band = ema(rng, n)
    return {"MIDDLE": mid, "UPPER": [a + scalar * b for a, b in zip(mid, band)],
            "LOWER": [a - scalar * b for a, b in zip(mid, band)]}


def donchian(lo, up):
    u, l = highest(H, up), lowest(L, lo)
    return {"MIDDLE": [(a + b) / 2 for a, b in zip(u, l)], "UPPER": u, "LOWER": l}


def ichimoku(t, k, s):
    def mid(n):
        return [(a + b) / 2 for a, b in zip(highest(H, n), lowest(L, n))]
    its, iks, sb = mid(t), mid(k), mid(s)
    sa = [(a + b) / 2 for a, b in zip(its, iks)]
    return {"ISA": lagged(sa, k), "ISB": lagged(sb, k), "ITS": its, "IKS": iks, "ICS": lagged(C, -k)}


def massi(f, s):
    r = [a - b for a, b in zip(H, L)]
    e1 = ema(r, f)
    e2 = ema(e1, f)
    return roll(ratio(e1, e2), s, sum)


# ---------------------------------------------------------------- volume
def obv():
    out = [V[0]]
    for i in range(1, N):
        step = V[i] if C[i] > C[i - 1] else (-V[i] if C[i] < C[i - 1] else 0)
        out.append(out[-1] + step)
    return out


def vol_index(falling):
    out = [1000.0]
    for i in range(1, N):
        moved = V[i] < V[i - 1] if falling else V[i] > V[i - 1]
        out.append(out[-1] * (C[i] / C[i - 1]) if moved else out[-1])
    return out


def pvt():
    out = [NAN]
    total = 0.0
    for i in range(1, N):
        total += V[i] * (C[i] - C[i - 1]) / C[i - 1]
        out.append(total)
    return out


def efi(n):
    return ema([NAN] + [(C[i] - C[i - 1]) * V[i] for i in range(1, N)], n)


def mfi(n):
    tp = [(a + b + c) / 3 for a, b, c in zip(H, L, C)]
    out = [NAN] * N
    for i in range(n, N):
        pos = sum(tp[j] * V[j] for j in range(i - n + 1, i + 1) if tp[j] > tp[j - 1])
        neg = sum(tp[j] * V[j] for j in range(i - n + 1, i + 1) if tp[j] < tp[j - 1])
        out[i] = 100 * pos / (pos + neg)
    return out


def clv(i):
    return 0.0 if H[i] == L[i] else ((C[i] - L[i]) - (H[i] - C[i])) / (H[i] - L[i])


def cmf(n):
    return [NAN if i < n - 1 else sum(clv(j) * V[j] for j in range(i - n + 1, i + 1)) / sum(V[i - n + 1:i + 1])
            for i in range(N)]


def eom(n, divisor):
    emv = [NAN] + [(((H[i] + L[i]) / 2) - ((H[i - 1] + L[i - 1]) / 2)) / ((V[i] / divisor) / (H[i] - L[i]))
                   for i in range(1, N)]
    return sma(emv, n)


def kvo(f, s, sig):
    force = [NAN]
    cm = None
    prev = None
    for i in range(1, N):
        t = 1 if (H[i] + L[i] + C[i]) > (H[i - 1] + L[i - 1] + C[i - 1]) else -1
        d = H[i] - L[i]
        if prev is not None and t == prev:
            cm = cm + d
        else:
            cm = (H[i - 1] - L[i - 1]) + d
        prev = t
        force.append(V[i] * abs(2 * (d / cm - 1)) * t * 100)
    k = sub(ema(force, f), ema(force, s))
    return {"KVO": k, "SIGNAL": ema(k, sig)}


def ad():
    out = []
    total = 0.0
    for i in range(N):
        total += clv(i) * V[i]
        out.append(total)
    return out


def adosc(f, s):
    a = ad()
    return {"ADOSC": sub(ema(a, f), ema(a, s)), "AD": a}


DAY_BREAK = 40  # the fixture's second session starts at bar 40


def vwap():
    out = []
    pv = vol = 0.0
    for i in range(N):
        if i == DAY_BREAK:
            pv = vol = 0.0
        pv += (H[i] + L[i] + C[i]) / 3 * V[i]
        vol += V[i]
        out.append(pv / vol)
    return out


def cases_part2():
    out = []

    def add(name, params, outputs):
        if isinstance(outputs, list):
            outputs = {"MAIN": outputs}
        for key, values in outputs.items():
            out.append((name, params, key, values))

    add("willr", {}, willr(14))
    add("stoch", {}, stoch(14, 3, 3))
    add("stochrsi", {}, stochrsi(14, 14, 3, 3))
    add("cci", {}, cci(20, 0.015))
    add("uo", {}, uo(7, 14, 28, 4.0, 2.0, 1.0))
    add("ao", {}, ao(5, 34))
    add("adx", {}, adx(14))
    add("dm", {}, dm(14))
    add("aroon", {}, aroon(14))
    add("atr", {}, atr(14))
    add("natr", {}, [100 * a / c if not isnan(a) else NAN for a, c in zip(atr(14), C)])
    add("true_range", {}, true_range())
    add("supertrend", {}, supertrend(7, 3.0))
    add("psar", {}, psar(0.02, 0.02, 0.2))
    add("kc", {}, kc(20, 1.5, True))
    add("kc", {"tr": "no", "length": 10}, kc(10, 1.5, False))
    add("donchian", {"lower_length": 10, "upper_length": 15}, donchian(10, 15))
    add("ichimoku", {}, ichimoku(9, 26, 52))
    add("massi", {}, massi(9, 25))
    add("obv", {}, obv())
    add("nvi", {}, vol_index(True))
    add("pvi", {}, vol_index(False))
    add("pvt", {}, pvt())
    add("efi", {}, efi(13))
    add("mfi", {}, mfi(14))
    add("cmf", {}, cmf(20))
    add("eom", {}, eom(14, 100000000))
    add("kvo", {"fast": 10, "slow": 20, "signal": 5}, kvo(10, 20, 5))
    add("adosc", {}, adosc(3, 10))
    add("ad", {}, ad())
    add("vwap", {}, vwap())
    return out


# ---------------------------------------------------------------- the cases
def cases_part1():
    c = CLOSE
    out = []

    def add(name, params, outputs):
        if isinstance(outputs, list):
            outputs = {"MAIN": outputs}
        for key, values in outputs.items():
            out.append((name, params, key, values))

    add("ema", {}, ema(c, 20))
    add("ema", {"length": 5}, ema(c, 5))
    add("sma", {}, sma(c, 20))
    add("wma", {"length": 10}, wma(c, 10))
    add("hma", {}, hma(c, 20))
    add("dema", {"length": 10}, dema(c, 10))
    add("tema", {"length": 8}, tema(c, 8))
    add("zlma", {}, zlma(c, 20))
    add("kama", {}, kama(c))
    add("linreg", {}, linreg(c, 14))
    add("slope", {}, slope(c, 1))
    add("slope", {"length": 4}, slope(c, 4))
    add("rsi", {}, rsi(c, 14))
    add("roc", {}, roc(c, 10))
    add("mom", {}, mom(c, 10))
    add("trix", {"length": 9}, trix(c, 9))
    add("tsi", {}, tsi(c, 13, 25))
    add("rvi", {}, rvi(c, 14))
    add("psl", {}, psl(c, 12))
    add("macd", {}, macd(c, 12, 26, 9))
    add("bbands", {}, bbands(c, 20, 2.0))
    add("entropy", {}, entropy(c, 10))
    add("kurtosis", {}, kurtosis(c, 30))
    add("mad", {}, mad(c, 30))
    add("median", {}, quantile(c, 30, 0.5))
    add("median", {"length": 5}, quantile(c, 5, 0.5))
    add("skew", {}, skew(c, 30))
    add("quantile", {"q": 0.25}, quantile(c, 30, 0.25))
    add("stdev", {}, [math.sqrt(v) if not isnan(v) else NAN for v in variance(c, 30, 1)])
    add("variance", {}, variance(c, 30, 1))
    add("variance", {"ddof": 0, "length": 10}, variance(c, 10, 0))
    add("zscore", {}, zscore(c, 30))
    add("sma", {"length": 5, "offset": 2}, lagged(sma(c, 5), 2))
    return out


def cpp_num(v):
    if isnan(v):
        return "NaN"
    return repr(float(v))


def emit(cases, guard):
    print("// Generated by indicator_reference.py; do not edit by hand.")
    print("#pragma once")
    print("#include <vector>")
    print('#include "strategy/indicators/series.h"')
    print("namespace golden {")
    print("using kestrelvane::ind::NaN;")
    for nm, col in (("OPEN", OPEN), ("HIGH", HIGH), ("LOW", LOW), ("CLOSE", CLOSE), ("VOLUME", VOLUME)):
        print(f"inline const std::vector<double> {nm} = {{" + ", ".join(cpp_num(v) for v in col) + "};")
    print("// Bars before `first` and after `last` are missing; `present` bars hold a value.")
    print("struct Case { const char* name; const char* params; const char* key; int first; int last; int present; "
          "std::vector<std::pair<int, double>> values; };")
    print(f"inline const std::vector<Case> {guard} = {{")
    for name, params, key, values in cases:
        first = next((i for i, v in enumerate(values) if not isnan(v)), -1)
        last = max(i for i, v in enumerate(values) if not isnan(v))
        picks = [first, first + 1, first + 2, (first + last) // 2, last - 1, last, N - 1]
        # where a series starts or stops holding values (supertrend's inactive side)
        picks += [i for i in range(first + 1, last + 1) if isnan(values[i]) != isnan(values[i - 1])][:8]
        idx = sorted(set(i for i in picks if 0 <= i < N))
        present = sum(1 for v in values if not isnan(v))
        pts = ", ".join(f"{{{i}, {cpp_num(values[i])}}}" for i in idx)
        pj = json.dumps(params).replace('"', '\\"')
        print(f'  {{"{name}", "{pj}", "{key}", {first}, {last}, {present}, {{{pts}}}}},')
    print("};")
    print("}  // namespace golden")


if __name__ == "__main__":
    emit(cases_part1() + cases_part2(), "CASES")
