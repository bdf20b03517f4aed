"""Window candles written with pandas: the literal per-window steps (a mask
per window, one row per window, stacked newest in front), the oracle of the
tests, and the groupby formulation that the benchmark races."""
import pandas as pd

CANDLE_FIELDS = ["open", "high", "low", "close", "volume", "turnover", "settle", "open_interest"]


def generate_pd_data(orgin_data, show_fields):
    if len(orgin_data) == 0:
        return pd.DataFrame()
    row = pd.DataFrame(index=[orgin_data.index[-1]])
    for name in show_fields:
        if name == "open":
            row[name] = orgin_data[name].iloc[0]
        elif name in ("close", "settle", "open_interest"):
            row[name] = orgin_data[name].iloc[-1]
        elif name in ("volume", "turnover"):
            row[name] = orgin_data[name].sum()
        elif name == "high":
            row[name] = orgin_data[name].max()
        elif name == "low":
            row[name] = orgin_data[name].min()
    return row


def day_step_process(get_price, get_trade_days, date_list, securities, fields, skip_paused, fq, bar_count):
    all_pd_data = get_price(securities, date_list[-1][0], date_list[0][1], "1d", fields, skip_paused, fq,
                            bar_count=0)

    def fields_of(frame):
        return fields if fields is not None else [f for f in CANDLE_FIELDS if f in frame.columns]

    def window(frame, w):
        return frame[(frame.index >= pd.Timestamp(w[0])) & (frame.index <= pd.Timestamp(w[1]))]

    is_list = isinstance(securities, list)
    date_dict = {} if is_list else pd.DataFrame()
    for w in date_list:
        if not get_trade_days(w[0], w[1]):
            continue
        if is_list:
            candles = {c: generate_pd_data(window(f, w), fields_of(f)) for c, f in all_pd_data.items()}
            if not date_dict:
                date_dict.update(candles)
                continue
            enough = False
            for code in date_dict:
                date_dict[code] = pd.concat([candles[code], date_dict[code]])
                enough = enough or len(date_dict[code]) >= bar_count
        else:
            candle = generate_pd_data(window(all_pd_data, w), fields_of(all_pd_data))
            if date_dict.empty:
                date_dict = candle
                continue
            date_dict = pd.concat([candle, date_dict])
            enough = len(date_dict) >= bar_count
        if enough:
            break
    return date_dict


def weekly_by_groupby(frames):
    """Weekly candles of each code's daily bars with pd.Grouper (weeks ending
    on Sunday), each row labelled with its week's last bar time."""
    rules = {"open": "first", "close": "last", "volume": "sum", "turnover": "sum", "high": "max", "low": "min"}
    out = {}
    for code, frame in frames.items():
        spec = {k: v for k, v in rules.items() if k in frame.columns}
        spec["_last"] = "last"
        candles = frame.assign(_last=frame.index).groupby(pd.Grouper(freq="W")).agg(spec)
        candles = candles[candles["_last"].notna()]
        candles.index = pd.DatetimeIndex(candles.pop("_last").values)
        out[code] = candles
    return out
