"""Stand-in calendar adapter."""
import bisect


def ensure_divider_fdx(rows, index_dt, offset, match_plus):
    """Position of the row `offset` bars from `index_dt`: the last row at or
    before it plus `offset`, one more for a negative bonus when no row lies
    exactly at the time.  Not clamped: the caller reads a negative position
    as the first row and one past the end as the last."""
    times = [int(r[0]) for r in rows]
    i = bisect.bisect_right(times, index_dt) - 1
    if match_plus < 0 and not (0 <= i < len(times) and times[i] == index_dt):
        i += 1
    return i + offset
