"""The research module for the benchmarks: it builds its data proxy around
QuickFeed() at import, so the seeded sample data root is written to a
temporary directory and made the data root first."""
import os
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "python"))


def research_module():
    os.environ.setdefault("HOME", tempfile.mkdtemp(prefix="bench_home_"))
    from support import sample_root
    from zantrix.mod.kelpo import setting

    setting.INFO_PATH = sample_root.build(tempfile.mkdtemp(prefix="bench_research_") + "/qzquant")
    from zantrix.mod.stock import inquiry_desk

    return inquiry_desk
