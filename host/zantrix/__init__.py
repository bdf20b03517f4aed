"""Stand-in for the package's top module.  Its path is extended so that the
built extension modules (build/python/zantrix/...) are found beside these
stand-ins."""
from pkgutil import extend_path

__path__ = extend_path(__path__, __name__)
__version__ = "3.0.0"
