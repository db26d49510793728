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
    print("struct Case { const char* name; const char* params; const char* key; int first; "
          "std::vector<std::pair<int, double>> values; };")
    print(f"inline const std::vector<Case> {guard} = {{")
    for name, params, key, values in cases:
        first = next((i for i, v in enumerate(values) if not isnan(v)), -1)
        idx = sorted(set(i for i in (first, first + 1, first + 2, (first + N) // 2, N - 2, N - 1) if 0 <= i < N))
        pts = ", ".join(f"{{{i}, {cpp_num(values[i])}}}" for i in idx)
        pj = json.dumps(params).replace('"', '\\"')
        print(f'  {{"{name}", "{pj}", "{key}", {first}, {{{pts}}}}},')
    print("};")
    print("}  // namespace golden")


if __name__ == "__main__":
    emit(cases_part1(), "PART1")
