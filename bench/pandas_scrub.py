"""The factor-cleaning steps written with plain pandas: the peer of the
benchmark, and the reference the tests compare against; below them the same
steps on one numpy array, the benchmark's other peer."""
import warnings

import numpy as np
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


# --- The same steps on the whole numpy array -------------------------------------------
# What a user who leaves pandas for the arithmetic writes: one array taken
# out of the frame, column statistics over axis 0, one frame made at the end.
# Missing bounds move nothing (np.where, as the comparisons with NaN are
# false; np.clip would spread the NaN).

def _np_clip(a, lower, upper):
    out = np.where(a <= lower, lower, a)
    return np.where(a >= upper, upper, out)


def np_median_extremum(a):
    m = np.nanmedian(a, axis=0)
    d = np.nanmedian(np.abs(a - m), axis=0)
    return _np_clip(a, m - 5.2 * d, m + 5.2 * d)


def np_triple_deviation(a):
    mu, s = np.nanmean(a, axis=0), np.nanstd(a, axis=0, ddof=1)
    return _np_clip(a, mu - 3 * s, mu + 3 * s)


def np_four_point(a):
    q1, q3 = np.nanpercentile(a, [25, 75], axis=0)
    m = np.nanmedian(a, axis=0)
    return _np_clip(a, q1 - 1.5 * (m - q1), q3 + 1.5 * (q3 - m))


def np_standardize(a):
    return (a - np.nanmean(a, axis=0)) / np.nanstd(a, axis=0, ddof=1)


def np_range_standardize(a):
    return (a - np.nanmean(a, axis=0)) / (np.nanmax(a, axis=0) - np.nanmin(a, axis=0))


def np_range_normalization(a):
    lo = np.nanmin(a, axis=0)
    return (a - lo) / (np.nanmax(a, axis=0) - lo)


def np_percentage_score(a):
    # scipy's rankdata where it is installed (averaged ties, NaN kept)
    from scipy.stats import rankdata
    return rankdata(a, axis=0, nan_policy="omit") / np.sum(~np.isnan(a), axis=0)


NUMPY_STEPS = {f.__name__[3:]: f for f in (np_median_extremum, np_triple_deviation, np_four_point, np_standardize,
                                           np_range_standardize, np_range_normalization, np_percentage_score)}


def np_frame_step(name):
    """A step of NUMPY_STEPS as a frame in, frame out function."""
    fn = NUMPY_STEPS[name]

    def step(df):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)  # all-NaN columns
            return pd.DataFrame(fn(df.to_numpy(dtype=float)), index=df.index, columns=df.columns)
    return step


def np_factor_clean(df, clean_ty):
    """factor_clean with the chain run on one array."""
    if not clean_ty:
        return df
    unfloat = df.select_dtypes(exclude="floating")
    part = df.select_dtypes(include="floating")
    a = part.to_numpy(dtype=float)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        for name in clean_ty.split("-"):
            a = NUMPY_STEPS[name](a)
    return pd.concat([unfloat, pd.DataFrame(a, index=part.index, columns=part.columns)], axis=1)
