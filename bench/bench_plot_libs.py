"""Which plotting library the report page inlines: page size and render time.

For each candidate that ships its JavaScript in a PyPI package, one
self-contained page draws what a report of a large model draws at once: a
scatter of N points in 12 series (the comparison chart) and H histograms of
64 bins with log-scaled counts (the tensors shown). Headless Chromium loads
each page from disk ROUNDS times; reported are the page size and the median
time from navigation start to the last chart drawn.

    .venv/bin/python -m pip install plotly bokeh selenium
    .venv/bin/python bench/bench_plot_libs.py [--points 10000] [--hists 100] [--rounds 5]

Needs Debian's chromium and chromium-driver.
"""
import argparse
import json
import os
import random
import statistics
import tempfile
from pathlib import Path

PLOTLY = """
const t0 = performance.now();
const dark = {paper_bgcolor: '#fff', plot_bgcolor: '#fff'};
Plotly.newPlot('scatter', DATA.series.map((s, i) => ({type: 'scatter', mode: 'markers',
  x: s.x, y: s.y, name: 'kind ' + i})), {yaxis: {type: 'log'}, height: 360, ...dark},
  {staticPlot: false, displaylogo: false});
DATA.hists.forEach((h, i) => {
  const div = document.createElement('div'); document.body.appendChild(div);
  Plotly.newPlot(div, [{type: 'bar', x: h.x, y: h.y}], {yaxis: {type: 'log'}, height: 160,
    margin: {l: 40, r: 10, t: 10, b: 30}}, {displayModeBar: false});
});
window.done = performance.now();
"""

BOKEH = """
(async () => {
const P = Bokeh.Plotting;
const f = P.figure({y_axis_type: 'log', height: 360, width: 900});
DATA.series.forEach((s, i) => f.scatter({x: s.x, y: s.y, color: Bokeh.Palettes.Category20_20[i]}));
await P.show(f, '#scatter');
for (const h of DATA.hists) {
  const div = document.createElement('div'); document.body.appendChild(div);
  const g = P.figure({y_axis_type: 'log', height: 160, width: 900, toolbar_location: null});
  g.vbar({x: h.x, top: h.y, width: 0.9, bottom: 1});
  await P.show(g, div);
}
window.done = performance.now();
})();
"""


def library_js(name):
    if name == "plotly":
        import plotly
        return [Path(plotly.__file__).parent / "package_data" / "plotly.min.js"]
    import bokeh
    js = Path(bokeh.__file__).parent / "server" / "static" / "js"
    return [js / "bokeh.min.js", js / "bokeh-api.min.js"]


def page(name, data):
    scripts = "".join(f"<script>{p.read_text()}</script>" for p in library_js(name))
    code = PLOTLY if name == "plotly" else BOKEH
    return (f"<!doctype html><html><head><meta charset='utf-8'>{scripts}</head><body>"
            f"<div id='scatter'></div><script>const DATA = {json.dumps(data)};{code}</script>"
            f"</body></html>")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--points", type=int, default=10_000)
    ap.add_argument("--hists", type=int, default=100)
    ap.add_argument("--rounds", type=int, default=5)
    args = ap.parse_args()
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    rng = random.Random(0)
    data = {"series": [{"x": [rng.randrange(24) for _ in range(args.points // 12)],
                        "y": [10 ** rng.uniform(-4, 0) for _ in range(args.points // 12)]}
                       for _ in range(12)],
            "hists": [{"x": list(range(64)), "y": [rng.randrange(1, 10**5) for _ in range(64)]}
                      for _ in range(args.hists)]}
    options = webdriver.ChromeOptions()
    for flag in ("--headless=new", "--no-sandbox", "--disable-gpu", "--window-size=1200,900"):
        options.add_argument(flag)
    options.binary_location = "/usr/bin/chromium"
    # The distribution's driver, named: no lookup of drivers or browsers online.
    driver = webdriver.Chrome(options=options, service=Service("/usr/bin/chromedriver"))
    try:
        with tempfile.TemporaryDirectory() as d:
            print(f"{'library':<8}{'page':>10}{'render (median)':>18}   "
                  f"({args.points:,} points, {args.hists} histograms)")
            for name in ("plotly", "bokeh"):
                path = os.path.join(d, f"{name}.html")
                Path(path).write_text(page(name, data))
                times = []
                for _ in range(args.rounds):
                    driver.get("file://" + path)
                    for _ in range(600):
                        done = driver.execute_script("return window.done || null")
                        if done:
                            break
                        driver.implicitly_wait(0.05)
                    times.append(done)
                size = os.path.getsize(path)
                print(f"{name:<8}{size / 1e6:>8.2f}MB{statistics.median(times):>15.0f} ms")
    finally:
        driver.quit()


if __name__ == "__main__":
    main()
