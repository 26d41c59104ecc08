"""Headless Chromium for the tests that look at pages: Debian's chromium and
chromium-driver, driven by selenium, with the console and the network
watched. Tests skip, saying why, only where the browser cannot start."""
import json
import os
import shutil
from pathlib import Path

import pytest

from servers import server_env

CHROMIUM = "/usr/bin/chromium"
DRIVER = "/usr/bin/chromedriver"


def start(width=1400, height=1000):
    """A headless Chromium; raises when it cannot start."""
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    # No driver or browser lookup online, no usage statistics.
    os.environ.setdefault("SE_AVOID_STATS", "true")
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for flag in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                 f"--window-size={width},{height}", "--disable-background-networking",
                 "--no-first-run", "--hide-scrollbars"):
        options.add_argument(flag)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL", "performance": "ALL"})
    # Like a test server, the browser runs without the sanitizer runtime
    # scripts/test-sanitized.sh preloads: its reports are about our code.
    return webdriver.Chrome(options=options, service=Service(DRIVER, env=server_env()))


@pytest.fixture(scope="session")
def browser():
    missing = [p for p in (CHROMIUM, DRIVER) if not shutil.which(p)]
    if missing:
        pytest.skip(f"headless browser tests need Debian's chromium and chromium-driver "
                    f"({', '.join(missing)} missing): bash scripts/setup.sh --test")
    pytest.importorskip("selenium", reason="headless browser tests need selenium (test extra)")
    try:
        driver = start()
    except Exception as exc:  # the browser cannot run here at all
        pytest.skip(f"headless Chromium does not start: {' '.join(str(exc).split())[:300]}")
    try:
        yield driver
    finally:
        driver.quit()


def load(driver, path, timeout=60):
    """Opens the page at `path` from disk and waits until its script has run.
    Returns (console messages of level SEVERE or WARNING, URLs requested)."""
    from selenium.webdriver.support.ui import WebDriverWait

    driver.get_log("browser")  # drop what earlier pages left
    driver.get_log("performance")
    driver.get(Path(path).resolve().as_uri())
    WebDriverWait(driver, timeout).until(
        lambda d: d.execute_script("return document.body && document.body.dataset.ready === '1'"))
    console = [e for e in driver.get_log("browser") if e["level"] in ("SEVERE", "WARNING")]
    requests = []
    for entry in driver.get_log("performance"):
        message = json.loads(entry["message"])["message"]
        if message["method"] == "Network.requestWillBeSent":
            requests.append(message["params"]["request"]["url"])
    return console, requests
