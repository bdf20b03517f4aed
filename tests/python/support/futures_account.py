"""Futures account objects on the scripted gateway link stand-in
(`zantrix.mod.tradeapi.sdk.client_fst.GatewayClient`).

    def test_x(futures_account):
        api = futures_account()                      # DealingForwards("8888", "F001", "pw-1")
        link = api._trader_rpc
        link.answer("insert_order", True, {"order": {"order_no": "A1"}}, "")
        api.order("IF2401", 1)
        link.calls                                   # [("insert_order", {...}, {})]

The fixture forgets the links made and the security records filed before
and after each test; `placed(number)` gives the parts of an accepted
insert-order answer."""
import pytest

BROKER, ACCOUNT, PASSWORD = "8888", "F001", "pw-秘密-1"


def placed(number):
    return (True, {"order": {"order_no": number}}, "")


def logged(logger):
    """A logger's records as (level, message, extra)."""
    return [(lv, m, kw.get("extra")) for lv, m, kw in logger.records]


@pytest.fixture
def futures_account():
    from zantrix.mod.kelpo.research import inquiry_desk
    from zantrix.mod.tradeapi.api.dealing_forwards import DealingForwards
    from zantrix.mod.tradeapi.sdk.client_fst import GatewayClient

    GatewayClient.made.clear()
    inquiry_desk.clear_securities()

    def make(broker_id=BROKER, account_id=ACCOUNT, password=PASSWORD, cls=DealingForwards, **options):
        return cls(broker_id, account_id, password, **options)

    yield make
    GatewayClient.made.clear()
    inquiry_desk.clear_securities()
