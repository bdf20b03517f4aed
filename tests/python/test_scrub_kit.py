"""Factor-table cleaning: the seven steps, each on its own and chained by
factor_clean over the floating-point columns of a table."""
import inspect
import os
import sys

import numpy as np
import pandas as pd
import pytest

from zantrix.mod.kelpo.utils import scrub_kit

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "bench"))
import pandas_scrub as ref  # noqa: E402

NAN = np.nan
STEPS = list(ref.STEPS)
HELP = {
    "factor_clean": "df数据清理，clean_ty清洗方式",
    "_median_extremum": "去极值:中位数法",
    "_triple_deviation": "去极值：3倍标准差法",
    "_four_point": "去极值：四分位法",
    "_standardize": "因子无量纲化处理:标准化法",
    "_range_standardize": "因子无量纲化处理：极差标准化法",
    "_range_normalization": "因子无量纲化处理：极差正规化法",
    "_percentage_score": "因子无量纲化处理：百分比打分法",
}


def step(name):
    return getattr(scrub_kit, "_" + name)


def column(values):
    return pd.DataFrame({"f": np.array(values, dtype=float)})


@pytest.mark.parametrize("name, values, expected", [
    ("median_extremum", [1, 2, 3, 4, 100], [1, 2, 3, 4, 8.2]),
    ("median_extremum", [5, 5, 5, 1, 9], [5, 5, 5, 5, 5]),
    ("triple_deviation", [0] * 10 + [1], [0] * 10 + [1 / 11 + 3 / np.sqrt(11)]),
    ("triple_deviation", [7], [7]),
    ("four_point", [1, 2, 3, 4, 100], [1, 2, 3, 4, 5.5]),
    ("four_point", [1, NAN, 2, 3, 4, 100], [1, NAN, 2, 3, 4, 5.5]),
    ("standardize", [10, 20, 20, 40], [(x - 22.5) / np.sqrt(475 / 3) for x in (10, 20, 20, 40)]),
    ("range_standardize", [10, 20, 20, 40], [-5 / 12, -1 / 12, -1 / 12, 7 / 12]),
    ("range_normalization", [10, 20, 20, 40], [0, 1 / 3, 1 / 3, 1]),
    ("percentage_score", [10, 20, 20, 40], [0.25, 0.625, 0.625, 1.0]),
    ("percentage_score", [3, NAN, 1], [1.0, NAN, 0.5]),
    ("standardize", [5, 5, 5], [NAN] * 3),
    ("range_standardize", [5, 5, 5], [NAN] * 3),
    ("range_normalization", [5, 5, 5], [NAN] * 3),
    ("range_normalization", [1, NAN, 1, 2], [0, NAN, 0, 1]),
    ("median_extremum", [NAN, NAN], [NAN, NAN]),
    ("four_point", [NAN, NAN], [NAN, NAN]),
])
def test_worked_examples(name, values, expected):
    out = step(name)(column(values))
    np.testing.assert_allclose(out["f"].to_numpy(), expected, rtol=1e-14, atol=0)


def test_three_deviation_bound_uses_the_sample_deviation():
    out = step("triple_deviation")(column([0] * 10 + [1]))["f"].iloc[-1]
    assert out == pytest.approx(0.995, abs=1e-3) and out != pytest.approx(0.953, abs=1e-3)


def test_four_point_is_taken_per_column():
    df = pd.DataFrame({"A": [1.0, 2, 3, 4, 100], "B": [10.0, 20, 30, 40, 50]})
    out = step("four_point")(df)
    np.testing.assert_array_equal(out["A"], [1, 2, 3, 4, 5.5])
    np.testing.assert_array_equal(out["B"], [10, 20, 30, 40, 50])
    # A missing value in one column stops no column's clipping.
    df.loc[0, "B"] = NAN
    out = step("four_point")(df)
    np.testing.assert_array_equal(out["A"], [1, 2, 3, 4, 5.5])
    np.testing.assert_array_equal(out["B"], [NAN, 20, 30, 40, 50])
    # A column with no values stays as it is.
    df["C"] = NAN
    assert step("four_point")(df)["C"].isna().all()


@pytest.mark.parametrize("name", STEPS)
def test_steps_keep_labels_and_leave_the_input(name):
    df = pd.DataFrame({"x": [3.0, 1, NAN, 7, 2], "y": [1.0, 1, 1, 9, 100]},
                      index=pd.Index(["600000.XSHG", "600000.XSHG", "000001.XSHE", "A", "A"], name="code"))
    before = df.copy()
    out = step(name)(df)
    pd.testing.assert_frame_equal(df, before)
    assert out is not df and out.index.equals(df.index) and list(out.columns) == ["x", "y"]
    # The same table under row numbers gives the same values.
    plain = step(name)(df.reset_index(drop=True))
    np.testing.assert_array_equal(out.to_numpy(), plain.to_numpy())
    # Steps take keywords too, and tell a missing table as Python does.
    pd.testing.assert_frame_equal(step(name)(df=df), out)
    with pytest.raises(TypeError, match=r"_{}\(\) missing 1 required positional argument: 'df'".format(name)):
        step(name)()


def generated_tables():
    rng = np.random.default_rng(7)
    n = 400
    base = pd.DataFrame({
        "normal": rng.standard_normal(n) * 5 + 2,
        "heavy": rng.standard_t(2, n),
        "ties": rng.integers(0, 6, n).astype(float),
        "skewed": np.exp(rng.standard_normal(n)),
    })
    with_nan = base.mask(rng.random(base.shape) < 0.1)
    with_nan["empty"] = NAN
    repeated = with_nan.set_axis(pd.Index(rng.choice(["600000.XSHG", "000001.XSHE", "300750.XSHE"], n)))
    return {"plain": base, "nan": with_nan, "repeated-index": repeated, "float32": base.astype(np.float32),
            "mixed-widths": base.astype({"ties": np.float32}), "one-row": base.iloc[:1], "no-rows": base.iloc[:0]}


TABLES = generated_tables()


@pytest.mark.parametrize("table", list(TABLES))
@pytest.mark.parametrize("name", STEPS)
def test_against_pandas(name, table):
    df = TABLES[table]
    ours = step(name)(df)
    expected = ref.STEPS[name](df)
    assert list(ours.columns) == list(df.columns) and ours.index.equals(df.index)
    narrow = table in ("float32", "mixed-widths")
    for col in df.columns:
        got, want = ours[col].to_numpy(), expected[col].to_numpy().astype(float)
        np.testing.assert_array_equal(np.isnan(got), np.isnan(want))
        scale = np.nanmax(np.abs(want), initial=1.0)
        if df[col].dtype == np.float32 and name != "percentage_score":
            assert got.dtype == np.float32
            np.testing.assert_allclose(got, want, rtol=1e-5, atol=1e-6 * scale)
        else:
            assert got.dtype == np.float64
            tol = 1e-5 if narrow else 1e-12
            np.testing.assert_allclose(got, want, rtol=tol, atol=tol * scale)


def large_table(layout):
    """Enough cells for the work to be spread over threads, columns long
    enough for the ranks' radix sort, a width no multiple of eight; heavy
    ties, signed zeros and infinities in some columns."""
    rng = np.random.default_rng(11)
    rows, cols = 2100, 251
    values = rng.standard_normal((rows, cols)) * 4 + 1
    values[:, ::7] = np.round(values[:, ::7])
    values[:, 3] = rng.choice([-0.0, 0.0, 1.0, -np.inf, np.inf], rows)
    values[rng.random(values.shape) < 0.05] = NAN
    values[:, 5] = NAN
    if layout == "column-major":
        values = np.asfortranarray(values)
    if layout == "strided":
        spaced = np.zeros((rows * 2, cols * 3))
        spaced[::2, ::3] = values
        values = spaced[::2, ::3]
    return pd.DataFrame(values, columns=[f"f{j}" for j in range(cols)])


@pytest.mark.parametrize("layout", ["row-major", "column-major", "strided"])
def test_large_tables_against_pandas(layout):
    df = large_table(layout)
    with np.errstate(all="ignore"):
        for name in STEPS:
            got, want = step(name)(df).to_numpy(), ref.STEPS[name](df).to_numpy()
            np.testing.assert_array_equal(np.isnan(got), np.isnan(want), err_msg=name)
            finite = np.isfinite(want)
            np.testing.assert_array_equal(got[~finite], want[~finite], err_msg=name)
            scale = np.abs(want[finite]).max()
            np.testing.assert_allclose(got[finite], want[finite], rtol=1e-12, atol=1e-12 * scale, err_msg=name)
    # Signed zeros tie as they compare equal.
    score = step("percentage_score")(df)["f3"]
    assert score[df["f3"] == 0].nunique() == 1


def test_cleaned_table_shares_nothing_with_its_sources(mixed, monkeypatch):
    frozen = mixed.copy()
    out = scrub_kit.factor_clean(mixed, "median_extremum-standardize")
    for col in mixed.columns:
        assert not np.shares_memory(out[col].to_numpy(), mixed[col].to_numpy())
    out.loc[0, ["f", "n"]] = 99
    out.loc[0, "code"] = "x"
    pd.testing.assert_frame_equal(mixed, frozen)
    # A research step may hand back a table it keeps: the result is a copy.
    kept = mixed[["f", "g"]] * 2
    monkeypatch.setattr(scrub_kit, "_kept", lambda df: kept, raising=False)
    out = scrub_kit.factor_clean(mixed, "standardize-kept")
    assert not np.shares_memory(out["f"].to_numpy(), kept["f"].to_numpy())


def test_no_rows_comes_back_empty():
    df = pd.DataFrame({"a": [], "b": []}, dtype=float)
    for name in STEPS:
        out = step(name)(df)
        assert out.shape == (0, 2) and list(out.columns) == ["a", "b"]
    out = scrub_kit.factor_clean(df.assign(code=pd.Series([], dtype=object)), "four_point-standardize")
    assert list(out.columns) == ["code", "a", "b"] and len(out) == 0


def test_values_that_are_no_numbers_fail_as_pandas_says():
    with pytest.raises(ValueError, match="could not convert string to float"):
        step("standardize")(pd.DataFrame({"s": ["a", "b"]}))
    with pytest.raises(AttributeError):
        step("standardize")([1.0, 2.0])


# --- factor_clean ---------------------------------------------------------------------

@pytest.fixture
def mixed():
    return pd.DataFrame({
        "code": ["600000.XSHG", "000001.XSHE", "300750.XSHE", "601318.XSHG"],
        "f": [10.0, 20, 20, 40],
        "n": [1, 2, 3, 400],
        "g": [1.0, 2, 3, 100],
    })


def test_columns_come_back_non_float_first(mixed):
    before = mixed.copy()
    out = scrub_kit.factor_clean(mixed, "standardize")
    assert list(out.columns) == ["code", "n", "f", "g"]
    pd.testing.assert_frame_equal(mixed, before)
    pd.testing.assert_series_equal(out["n"], mixed["n"])
    pd.testing.assert_series_equal(out["code"], mixed["code"])
    np.testing.assert_allclose(out["f"], ref.standardize(mixed[["f"]])["f"], rtol=1e-14)


@pytest.mark.parametrize("empty", ["", None, 0, []])
def test_false_cleaning_text_returns_the_table_itself(mixed, empty):
    assert scrub_kit.factor_clean(mixed, empty) is mixed
    assert scrub_kit.factor_clean("not a frame", empty) == "not a frame"


@pytest.mark.parametrize("chain", ["median_extremum-standardize", "standardize-standardize",
                                   "four_point-percentage_score", "triple_deviation-range_normalization-four_point"])
def test_chains_run_left_to_right(mixed, chain):
    part = mixed[["f", "g"]]
    for name in chain.split("-"):
        part = ref.STEPS[name](part)
    out = scrub_kit.factor_clean(mixed, chain)
    np.testing.assert_allclose(out[["f", "g"]].to_numpy(), part.to_numpy(), rtol=1e-12, atol=1e-12)


@pytest.mark.parametrize("chain", ["median_extremum-standardize", "four_point-percentage_score-range_standardize",
                                   "percentage_score-triple_deviation", "standardize-double-range_normalization"])
@pytest.mark.parametrize("table", ["mixed", "float32", "large"])
def test_chains_give_what_the_steps_give_one_by_one(mixed, monkeypatch, chain, table):
    monkeypatch.setattr(scrub_kit, "_double", lambda df: df * 2, raising=False)
    df = {"mixed": mixed, "float32": mixed.astype({"g": np.float32}),
          "large": large_table("row-major").assign(code="600000.XSHG")}[table]
    part = df.select_dtypes(include="floating")
    for name in chain.split("-"):
        part = step(name)(part)
    expected = pd.concat([df.select_dtypes(exclude="floating"), part], axis=1)
    pd.testing.assert_frame_equal(scrub_kit.factor_clean(df, chain), expected, check_exact=True)


def test_repeated_labels_line_up_row_for_row(mixed):
    df = mixed.set_axis(pd.Index(["x", "x", "y", "x"]))
    out = scrub_kit.factor_clean(df, "range_normalization")
    assert len(out) == 4 and out.index.equals(df.index)
    assert list(out["code"]) == list(df["code"])
    np.testing.assert_allclose(out["f"], [0, 1 / 3, 1 / 3, 1])


@pytest.mark.parametrize("text, missing", [
    ("Standardize", "_Standardize"),
    (" standardize", "_ standardize"),
    ("median_extremum-", "_"),
    ("-standardize", "_"),
    ("median_extremum--standardize", "_"),
])
def test_unknown_steps_name_the_missing_function(mixed, text, missing):
    before = mixed.copy()
    with pytest.raises(AttributeError) as info:
        scrub_kit.factor_clean(mixed, text)
    assert "has no attribute '{}'".format(missing) in str(info.value)
    pd.testing.assert_frame_equal(mixed, before)


def test_trailing_dash_fails_after_the_clipping_ran(mixed, monkeypatch):
    calls = []
    real = scrub_kit._median_extremum
    monkeypatch.setattr(scrub_kit, "_median_extremum", lambda df: calls.append(df.shape) or real(df))
    with pytest.raises(AttributeError, match="'_'"):
        scrub_kit.factor_clean(mixed, "median_extremum-")
    assert calls == [(4, 2)]


@pytest.mark.parametrize("clean_ty, kind", [(5, AttributeError), (b"standardize", TypeError),
                                            (["standardize"], AttributeError)])
def test_cleaning_text_that_is_no_text_fails(mixed, clean_ty, kind):
    with pytest.raises(kind):
        scrub_kit.factor_clean(mixed, clean_ty)


def test_a_step_added_by_research_code_is_found(mixed, monkeypatch):
    monkeypatch.setattr(scrub_kit, "_double", lambda df: df * 2, raising=False)
    out = scrub_kit.factor_clean(mixed, "double-range_normalization")
    np.testing.assert_allclose(out["f"], [0, 1 / 3, 1 / 3, 1])
    # A replaced built-in step is what the chain runs.
    monkeypatch.setattr(scrub_kit, "_standardize", lambda df: df * 0)
    assert (scrub_kit.factor_clean(mixed, "standardize")[["f", "g"]] == 0).all().all()


def test_a_step_that_moves_labels_is_joined_by_label(mixed, monkeypatch):
    monkeypatch.setattr(scrub_kit, "_reverse", lambda df: df.iloc[::-1], raising=False)
    out = scrub_kit.factor_clean(mixed, "reverse")
    pd.testing.assert_frame_equal(out, mixed[["code", "n"]].join(mixed[["f", "g"]]))


def test_shared_column_name_fails_as_join_does():
    df = pd.concat([pd.DataFrame({"a": [1.0]}), pd.DataFrame({"a": [2]})], axis=1)
    with pytest.raises(ValueError, match="columns overlap but no suffix specified"):
        scrub_kit.factor_clean(df, "standardize")


def test_table_without_float_columns_passes_through():
    df = pd.DataFrame({"code": ["a", "b"], "n": [3, 1]})
    for name in STEPS:
        pd.testing.assert_frame_equal(scrub_kit.factor_clean(df, name), df)


def test_help_texts_and_signatures():
    for name, text in HELP.items():
        fn = getattr(scrub_kit, name)
        assert fn.__doc__ == text + "\n    " and fn.__name__ == name
        assert fn.__module__ == "zantrix.mod.kelpo.utils.scrub_kit"
    assert str(inspect.signature(scrub_kit.factor_clean)) == "(df, clean_ty)"
    assert str(inspect.signature(scrub_kit._four_point)) == "(df)"
    with pytest.raises(TypeError, match=r"factor_clean\(\) missing 1 required positional argument: 'clean_ty'"):
        scrub_kit.factor_clean(pd.DataFrame())
    with pytest.raises(TypeError, match=r"factor_clean\(\) got an unexpected keyword argument 'how'"):
        scrub_kit.factor_clean(pd.DataFrame(), "standardize", how=1)
    frame = pd.DataFrame({"f": [1.0, 2.0]})
    pd.testing.assert_frame_equal(scrub_kit.factor_clean(clean_ty="range_normalization", df=frame),
                                  pd.DataFrame({"f": [0.0, 1.0]}))
