"""sync_trade_api: the broker account bound to the mod's relay mirrored into
the strategy's stock account (real EquityBook positions), its refusals and
its failures, which change nothing."""
import pytest

from qzquant.api import api_base
from qzquant.utils.logger import system_log, user_system_log
from support.realtime_run import FundsDesk, OrderTaker, holding
from zantrix.mod.realtime import equity_facade
from zantrix.mod.realtime.dealing_relay import DealingRelay
from zantrix.mod.tradeapi.sdk.utils import NameDict

FIELDS = ("_quantity", "_avg_price", "_non_closable", "_frozen", "_transaction_cost")
FAILED = "同步资金和持仓失败,请检查绑定trade_api是否正常."


@pytest.fixture
def run(realtime_run):
    run = realtime_run()
    for code, quantity in (("000001.XSHE", 100), ("600000.XSHG", 200)):
        pos = run.stock(code, quantity, 9.5, 9.75)
        pos._non_closable, pos._frozen, pos._transaction_cost = 100, 0, 5.0
    run.stock_account._total_cash = 5000.0
    return run


def snapshot(account):
    return (account._total_cash, account._frozen_cash,
            {code: tuple(vars(pos)[f] for f in FIELDS) for code, pos in account.positions.items()})


def bind(run, api, signal_mode=True):
    run.start(trade_api=api, signal_mode=signal_mode)
    return equity_facade.sync_trade_api()


def test_module_surface():
    assert equity_facade.__all__ == ["sync_trade_api"]
    assert equity_facade.sync_trade_api.__name__ == "sync_trade_api"
    assert equity_facade.sync_trade_api.__wrapped__.__module__ == "zantrix.mod.realtime.equity_facade"


def test_export_as_api_lists_and_wraps(monkeypatch):
    monkeypatch.setattr(equity_facade, "__all__", [])
    wrapped = []
    monkeypatch.setattr(equity_facade, "decorate_api_exc", lambda f: wrapped.append(f) or "wrapped")

    def my_function():
        pass

    assert equity_facade.export_as_api(my_function) == "wrapped"
    assert equity_facade.__all__ == ["my_function"] and wrapped == [my_function]


def test_mirror_removal_and_creation(run):
    from zantrix.mod.stock.position_model.equity_book import EquityBook

    portfolio = run.env.portfolio
    desk = FundsDesk(1000, 200, {
        "000001.XSHE": holding("000001.XSHE", 300, 10.25, 50),
        "300750.XSHE": holding("300750.XSHE", 10, 150.0, 0),
    })
    assert bind(run, desk) is True
    account = run.stock_account
    assert (account._total_cash, account._frozen_cash) == (1200, 200)
    assert list(account.positions) == ["000001.XSHE", "300750.XSHE"]      # 600000.XSHG removed whole
    kept, made = account.positions["000001.XSHE"], account.positions["300750.XSHE"]
    assert type(made) is EquityBook
    assert tuple(vars(kept)[f] for f in FIELDS) == (300, 10.25, 0, 50, 0)
    assert tuple(vars(made)[f] for f in FIELDS) == (10, 150.0, 0, 0, 0)
    assert (kept.sellable, made.sellable) == (250, 10)
    assert run.env.portfolio is portfolio and desk.reads == ["portfolio", "positions"]
    assert user_system_log.records == [] and system_log.records == []


def test_no_positions_at_the_broker_empties_the_account(run):
    assert bind(run, FundsDesk(10, 0, {})) is True
    assert dict(run.stock_account.positions) == {} and run.stock_account._total_cash == 10


def test_available_amount_keeps_todays_buys_locked(run):
    desk = FundsDesk(positions={"000001.XSHE": holding("000001.XSHE", 500, 9.5, 100, available_amount=300)})
    assert bind(run, desk) is True
    pos = run.stock_account.positions["000001.XSHE"]
    assert (pos._non_closable, pos.sellable) == (100, 300)


def test_the_inner_api_serves_the_sync_and_the_first_of_a_list(run):
    desk = FundsDesk(7, 1, {})
    outer = OrderTaker(1)
    outer.trade_api = desk
    assert bind(run, [outer, FundsDesk(99, 99, {})]) is True
    assert run.stock_account._total_cash == 8


@pytest.mark.parametrize("desk, reason", [
    (FundsDesk(positions={"000001.XSHE": NameDict(symbol="000001.XSHE", amount=300, frozen_amount=0)}),
     "持仓记录 '000001.XSHE'缺少字段 cost_basis"),
    # The futures API's positions: upper-cased contract keys, no cost basis.
    (FundsDesk(positions={"IF2401": NameDict(symbol="IF2401", amount=2, long_amount=2, long_avg_price=3400.0)}),
     "持仓记录 'IF2401'缺少字段 cost_basis"),
    (FundsDesk(positions={"000001.XSHE": holding("000001.XSHE", "300", 9.5)}),
     "持仓记录 '000001.XSHE'的 amount 不是数字: '300'"),
    (FundsDesk(positions={"000001.XSHE": holding("000001.XSHE", 300, 9.5, available_amount="x")}),
     "持仓记录 '000001.XSHE'的 available_amount 不是数字: 'x'"),
    (FundsDesk(positions={"000001.XSHE": holding("000001.XSHE", 300, 9.5), "X": holding("Y", 1, 1.0)}),
     "持仓记录 'X'的 symbol 'Y' 与其代码不符"),
    (FundsDesk(funds=NameDict(available_cash=None, frozen_cash=0)), "资金记录的 available_cash 不是数字: None"),
    (FundsDesk(funds=RuntimeError("账号资金查询失败: 断线")), "账号资金查询失败: 断线"),
    (FundsDesk(positions=RuntimeError("账号持仓查询失败: 断线")), "账号持仓查询失败: 断线"),
    (OrderTaker(1), "'OrderTaker' object has no attribute 'portfolio'"),
])
def test_a_failed_sync_changes_nothing(run, desk, reason):
    before = snapshot(run.stock_account)
    assert bind(run, desk) is False
    assert snapshot(run.stock_account) == before
    assert user_system_log.messages("warning") == [FAILED]
    assert system_log.messages("warning") == ["同步资金和持仓失败,失败原因: " + reason]


@pytest.mark.parametrize("api, signal_mode, warning", [
    (None, True, "暂未绑定trade_api接口, 同步不生效."),
    (None, False, "暂未绑定trade_api接口, 同步不生效."),
    (FundsDesk(), False, "非signal_mode时, 同步不生效."),
    (FundsDesk(), "", "非signal_mode时, 同步不生效."),
])
def test_refusals(run, api, signal_mode, warning):
    before = snapshot(run.stock_account)
    assert bind(run, api, signal_mode) is False
    assert user_system_log.messages("warning") == [warning] and system_log.records == []
    assert snapshot(run.stock_account) == before
    if api is not None:
        assert api.reads == []


def test_without_the_mod_the_error_reaches_the_strategy(env):
    with pytest.raises(AttributeError, match="_dealing_relay"):
        equity_facade.sync_trade_api()


def test_published_by_the_mod(run):
    desk = FundsDesk(1, 0, {})
    run.start(trade_api=desk)
    assert api_base.exported["sync_trade_api"]() is True


def test_an_interrupt_passes_on(run):
    run.start(trade_api=FundsDesk(funds=KeyboardInterrupt()))
    with pytest.raises(KeyboardInterrupt):
        equity_facade.sync_trade_api()


def test_the_relay_method_is_the_one_called(run, monkeypatch):
    run.start(trade_api=FundsDesk())
    seen = []
    monkeypatch.setattr(DealingRelay, "sync_to_portfolio", lambda self, p: seen.append(p) or p)
    assert equity_facade.sync_trade_api() is True and seen == [run.env.portfolio]
