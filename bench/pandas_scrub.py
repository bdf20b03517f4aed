"""The factor-cleaning steps written with plain pandas: the peer of the
benchmark, and the reference the tests compare against."""
import pandas as pd


def _clip(df, lower, upper):
    return df.clip(lower, upper, axis=1)


def median_extremum(df):
    m = df.median()
    d = (df - m).abs().median()
    return _clip(df, m - 5.2 * d, m + 5.2 * d)


def triple_deviation(df):
    mu, s = df.mean(), df.std()
    return _clip(df, mu - 3 * s, mu + 3 * s)


def four_point(df):
    q1, q3, m = df.quantile(0.25), df.quantile(0.75), df.median()
    return _clip(df, q1 - 1.5 * (m - q1), q3 + 1.5 * (q3 - m))


def standardize(df):
    return (df - df.mean()) / df.std()


def range_standardize(df):
    return (df - df.mean()) / (df.max() - df.min())


def range_normalization(df):
    return (df - df.min()) / (df.max() - df.min())


def percentage_score(df):
    return df.rank(pct=True)


STEPS = {f.__name__: f for f in (median_extremum, triple_deviation, four_point, standardize, range_standardize,
                                 range_normalization, percentage_score)}


def factor_clean(df, clean_ty):
    if not clean_ty:
        return df
    names = clean_ty.split("-")
    unfloat = df.select_dtypes(exclude="floating")
    part = df.select_dtypes(include="floating")
    for name in names:
        part = STEPS[name](part)
    return pd.concat([unfloat, part], axis=1)
