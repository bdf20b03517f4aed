"""The scoring work of the scale-out benchmark, and the Celery app whose
workers do it (`python3 -m celery -A scale_tasks worker`, with this directory,
host/ and build/python on PYTHONPATH).

A task gets a loaded measure object and a chunk of value lists (the dates
once, the values as one array, row by row), both by pickle, and returns the
measure dictionaries, by pickle again.  The broker
and result store is the redis named by SCALE_BROKER."""
import os

from celery import Celery


def score_chunk(scorer, dates, values):
    """The batch measures of each row of values as a value list of
    (date, value) pairs, as a task worker computes them."""
    return [scorer.batchMeasure(list(zip(dates, row.tolist()))) for row in values]


app = Celery("scale_tasks")
_broker = os.environ.get("SCALE_BROKER", "redis://127.0.0.1:6379/0")
app.conf.update(
    broker_url=_broker,
    result_backend=_broker,
    task_serializer="pickle",
    result_serializer="pickle",
    accept_content=["pickle"],
    result_accept_content=["pickle"],
    # one task at a time per worker process: chunks are even, and a prefetched
    # chunk would sit behind a busy one
    worker_prefetch_multiplier=1,
    task_acks_late=False,
    broker_connection_retry_on_startup=True,
    worker_hijack_root_logger=False,
)


@app.task(name="scale_tasks.score")
def score(scorer, dates, values):
    return score_chunk(scorer, dates, values)
