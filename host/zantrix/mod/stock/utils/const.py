"""The package's constants; its POSITION_EFFECT is the framework's."""
from qzquant.const import POSITION_EFFECT  # noqa: F401
