"""The demonstration script runs end to end in a fresh interpreter (a
temporary home, its own sample data root): every phase reports, the measure
table lists every measure key with its readable name, and the figure is a PNG where it says."""
import os
import re
import subprocess

from support.home import PYTHON, ROOT

from zantrix.mod.kelpo.modules.vxcelery_utils.HoldingScorer import HoldingScorer

DEMO = os.path.join(ROOT, "examples", "demo.py")


def test_demo_runs_every_phase_and_writes_its_figure(temp_home, tmp_path):
    out = tmp_path / "out"
    proc = subprocess.run([PYTHON, DEMO, "--out", str(out)], cwd=str(tmp_path), env=temp_home.environ(MPLBACKEND="Agg"),
                          capture_output=True, text=True, timeout=180)
    assert proc.returncode == 0, proc.stderr
    text = proc.stdout
    phases = re.findall(r"^\[(\d)/4\]", text, re.M)
    assert phases == ["1", "2", "3", "4"]
    for title in ("IF2406 daily bars", "week candles", "month candles", "15-minute candles", "dominant gold contract",
                  "dividends and splits", "query text", "factors cleaned"):
        assert "-- " + title in text
    table = text.split("[4/4]", 1)[1].splitlines()[1:-1]
    keys = [line.split()[0] for line in table]
    assert sorted(keys) == sorted(HoldingScorer().getWhiteMeasureList())
    names = HoldingScorer().getMeasureNameDict()
    for line in table:  # key, readable name, value; counts as whole numbers
        key, name, value = line.split()
        assert name == names[key]
        assert re.fullmatch(r"\d+" if name.endswith("次数") else r"-?\d+\.\d{4}", value), line
    figure = text.strip().splitlines()[-1]
    assert figure == "figure: %s" % (out / "ma_cross.png")
    with open(out / "ma_cross.png", "rb") as f:
        assert f.read(8) == b"\x89PNG\r\n\x1a\n"
