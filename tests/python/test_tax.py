"""The tax deciders: only stock sales are taxed, at a fraction of the traded
value."""
import types

import pytest
from qzquant.const import SIDE

from zantrix.mod.stock.decider.tax import BaseTax, FutureTax, OptionTax, StockTax


@pytest.fixture
def run(env):
    # Instruments as the framework's get_instrument gives them: only `type` is read.
    for code, kind in [("600000.XSHG", "stock"), ("510300.XSHG", "etf"), ("000002.XSHE", "Stock"),
                       ("IF2401", "future")]:
        env.data_source.instruments[code] = types.SimpleNamespace(order_book_id=code, type=kind)
    return env


@pytest.mark.parametrize("args, rate", [((), 0.001), ((None,), 0.001), ((0,), 0), ((0.002,), 0.002)])
def test_stock_rate(args, rate):
    t = StockTax(*args)
    assert t.rate == rate and type(t.rate) is type(rate)
    assert StockTax(rate=0.003).rate == 0.003


@pytest.mark.parametrize("code, side, amount, price, rate, tax", [
    ("600000.XSHG", SIDE.SELL, 1000, 10.0, None, 10.0),
    ("600000.XSHG", SIDE.SELL, 500, 12.34, None, (12.34 * 500) * 0.001),
    ("600000.XSHG", SIDE.SELL, 1000, 10.0, 0.002, 20.0),
    ("600000.XSHG", SIDE.SELL, 1000, 10.0, 0, 0.0),           # a zero rate taxes nothing, not the default
    ("600000.XSHG", SIDE.SELL, 0, 10.0, None, 0.0),           # the product, not the untaxed 0
    ("600000.XSHG", SIDE.SELL, -100, 10.0, None, -1.0),
    ("600000.XSHG", SIDE.SELL, 1000, 10, 0, 0),               # whole numbers stay whole
    ("600000.XSHG", SIDE.BUY, 1000, 10.0, None, 0),
    ("510300.XSHG", SIDE.SELL, 1000, 10.0, None, 0),
    ("000002.XSHE", SIDE.SELL, 1000, 10.0, None, 0),          # the kind is matched exactly
    ("IF2401", SIDE.SELL, 2, 3500.0, None, 0),
])
def test_stock_tax(run, make_trade, code, side, amount, price, rate, tax):
    got = StockTax(rate).get_tax(make_trade(order_book_id=code, quantity=amount, price=price, side=side))
    assert got == tax and type(got) is type(tax)


def test_rate_is_read_at_each_sale(run, make_trade):
    decider = StockTax()
    sale = make_trade(order_book_id="600000.XSHG", quantity=1000, price=10.0, side=SIDE.SELL)
    assert decider.get_tax(sale) == 10.0
    decider.rate = 0.0005
    assert decider.get_tax(sale) == 5.0


def test_get_tax_goes_through_cal_tax(run, make_trade):
    seen = []

    class Flat(StockTax):
        def cal_tax(self, symbol, price, amount, side):
            seen.append((symbol, price, amount, side))
            return 1.23

    assert Flat().get_tax(make_trade(order_book_id="IF2401", quantity=3, price=7.5, side=SIDE.BUY)) == 1.23
    assert seen == [("IF2401", 7.5, 3, SIDE.BUY)]
    assert StockTax().cal_tax("600000.XSHG", 10.0, 1000, SIDE.SELL) == 10.0


@pytest.mark.parametrize("side", [SIDE.BUY, SIDE.SELL])
def test_an_unknown_instrument_fails_on_either_side(run, make_trade, side):
    with pytest.raises(AttributeError, match="找不到 order_book_id 'NOPE' 的合约"):
        StockTax().get_tax(make_trade(order_book_id="NOPE", side=side))


@pytest.mark.parametrize("side", [SIDE.BUY, SIDE.SELL])
def test_a_stock_price_that_cannot_multiply_fails_on_either_side(run, side):
    with pytest.raises(TypeError):
        StockTax().cal_tax("600000.XSHG", None, 100, side)
    assert StockTax().cal_tax("IF2401", None, 100, side) == 0     # not read for other kinds


@pytest.mark.parametrize("cls", [FutureTax, OptionTax])
def test_futures_and_options_are_never_taxed(run, make_trade, cls):
    assert cls().rate == 0 and type(cls().rate) is int
    decider = cls(0.5)
    assert decider.rate == 0.5 and cls(rate=0.7).rate == 0.7
    for side in SIDE:
        tax = decider.get_tax(make_trade(order_book_id="IF2401", side=side))
        assert tax == 0 and type(tax) is int
    assert decider.get_tax(None) == 0            # the fill is not read


def test_the_base_is_abstract():
    with pytest.raises(TypeError):
        BaseTax()

    class Incomplete(BaseTax):
        pass

    with pytest.raises(TypeError):
        Incomplete()

    class Complete(BaseTax):
        def get_tax(self, trade):
            return super().get_tax(trade)

    with pytest.raises(NotImplementedError) as e:
        Complete().get_tax(object())
    assert str(e.value) == ""
    assert all(issubclass(c, BaseTax) for c in (StockTax, FutureTax, OptionTax))


@pytest.mark.parametrize("call", [
    lambda: StockTax(0.001, 2),
    lambda: FutureTax(0, 1),
    lambda: StockTax().get_tax(),
    lambda: StockTax().cal_tax("600000.XSHG", 10.0, 100),
    lambda: OptionTax().get_tax(1, 2),
])
def test_argument_count_errors(call):
    with pytest.raises(TypeError):
        call()
