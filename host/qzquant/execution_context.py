"""The strategy's execution phase."""
import functools

from .const import EXECUTION_PHASE


class PhaseError(RuntimeError):
    pass


class ExecutionContext:
    stack = []
    _phase = EXECUTION_PHASE.GLOBAL

    def __init__(self, phase):
        self._new = phase

    def __enter__(self):
        ExecutionContext.stack.append(ExecutionContext._phase)
        ExecutionContext._phase = self._new
        return self

    def __exit__(self, *exc):
        ExecutionContext._phase = ExecutionContext.stack.pop()
        return False

    @staticmethod
    def phase():
        return ExecutionContext._phase

    @staticmethod
    def set_phase(phase):
        ExecutionContext._phase = phase

    @staticmethod
    def enforce_phase(*phases):
        def decorator(func):
            @functools.wraps(func)
            def wrapper(*args, **kwargs):
                phase = ExecutionContext._phase
                if phase not in phases:
                    raise PhaseError("You cannot call %s when executing %s" % (func.__name__, phase.value))
                return func(*args, **kwargs)

            return wrapper

        return decorator
