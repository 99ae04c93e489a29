#!/usr/bin/python3
"""bench/page.py: dochtml's page in headless Chromium, for bench/run (bench/README.md).

  page.py pre DOCUMENT OUT           writes the document as one escaped <pre> page
  page.py load RUNS PAGE PRE         load event of both pages, RUNS rounds taking turns
  page.py keys PAGE                  20 keystrokes in the search, each until its matches show
  page.py find PAGE NAME             types NAME letter by letter until it is among ten matches
                                     shown, and clicks it

Times are printed in ms, one line a figure: `load PAGE_MEDIAN PAGE_MIN PAGE_MAX PRE_MEDIAN
PRE_MIN PRE_MAX` and `keys MEDIAN MIN MAX`. Chromium and its driver come from PATH, or
DOCTOOLS_CHROMIUM and DOCTOOLS_CHROMEDRIVER, as in the browser tests.
"""

import html
import os
import shutil
import statistics
import sys
import tempfile
import time

PACKAGES = "chromium chromium-driver python3-selenium"
try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.action_chains import ActionChains
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys
except ImportError as err:
    sys.exit(f"page.py: Selenium cannot be imported ({err}): install {PACKAGES}")


def program(setting, name):
    path = os.environ.get(setting) or shutil.which(name)
    if not path:
        sys.exit(f"page.py: no {name}: install {PACKAGES}")
    return path


def browser(profile):
    options = webdriver.ChromeOptions()
    options.binary_location = program("DOCTOOLS_CHROMIUM", "chromium")
    for arg in ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update",
                "--disable-sync", "--user-data-dir=" + profile, "--window-size=1280,800"]:
        options.add_argument(arg)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    # Chromium keeps caches and a certificate store under the home directory too.
    home = {v: profile for v in ("HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME")}
    service = Service(program("DOCTOOLS_CHROMEDRIVER", "chromedriver"), env=dict(os.environ, **home))
    return webdriver.Chrome(service=service, options=options)


def load_ms(b, path):
    b.get("about:blank")
    b.get("file://" + os.path.abspath(path))
    return b.execute_script("return performance.getEntriesByType('navigation')[0].loadEventEnd")


def spread(values):
    return f"{statistics.median(values):.1f} {min(values):.1f} {max(values):.1f}"


# Each keystroke: from its keydown (a listener that runs before the page's) to the frame painted
# after the last change to #matches it caused, or after its input event when nothing changed.
PROBE = """
const m = document.getElementById('matches');
window.probe = { t0: 0, last: 0 };
const painted = () => requestAnimationFrame(() => setTimeout(() => {
    probe.last = Math.max(probe.last, performance.now() - probe.t0); }, 0));
window.addEventListener('keydown', () => { probe.t0 = performance.now(); probe.last = 0; }, true);
window.addEventListener('input', painted);
new MutationObserver(painted).observe(m, { childList: true, subtree: true, characterData: true,
                                           attributes: true });
"""


def keystroke(b, key, settle):
    ActionChains(b).send_keys(key).perform()
    time.sleep(settle)
    return b.execute_script("return probe.last")


def keys(b, page):
    b.get("file://" + os.path.abspath(page))
    b.execute_script(PROBE)
    field = b.find_element(By.CSS_SELECTOR, "input[type=search]")
    field.click()
    # A name from the middle of the index, typed and then taken back: from one letter that
    # matches nearly every name to a whole name that matches one, and back.
    names = b.execute_script("""return [...document.querySelectorAll('a[href^="#efun-"]')]
        .filter(a => !a.closest('article') && !a.closest('#matches')).map(a => a.textContent)""")
    name = names[len(names) // 2][:10]
    times = [keystroke(b, c, 0.6) for c in name]
    times += [keystroke(b, Keys.BACKSPACE, 0.6) for _ in name]
    print("keys", spread(times), "| typed", repr(name), "each:",
          " ".join(f"{t:.0f}" for t in times))


def find(b, page, name):
    b.get("file://" + os.path.abspath(page))
    field = b.find_element(By.CSS_SELECTOR, "input[type=search]")
    ActionChains(b).send_keys("/").perform()
    typed = ""
    for c in name:
        field.send_keys(c)
        typed += c
        time.sleep(0.5)
        hits = b.execute_script("""const m = document.getElementById('matches');
            return [m.textContent.slice(0, 80),
                    [...m.querySelectorAll('a[href]')].map(a => a.textContent.trim())]""")
        shown = hits[1]
        print(f"typed {typed!r}: {len(shown)} links shown, {hits[0]!r}")
        if name in shown and len(shown) <= 10:
            break
    # As a user would: a click on the name among those shown.
    link = [a for a in b.find_elements(By.CSS_SELECTOR, "#matches a[href]") if a.text.strip() == name]
    if not link:
        print(f"{name} not among the matches after typing it whole")
        return
    link[0].click()
    time.sleep(0.5)
    hash_, top = b.execute_script("""const e = document.getElementById(location.hash.slice(1));
        return [location.hash, e ? e.getBoundingClientRect().top : null]""")
    print(f"a click on it: {hash_}, its entry at {top} px from the top of the window")


def main():
    args = sys.argv[1:]
    if args[:1] == ["pre"] and len(args) == 3:
        with open(args[1], "rb") as f:
            text = f.read().decode("utf-8", "replace")
        with open(args[2], "w", encoding="utf-8") as f:
            f.write("<!doctype html><html lang=\"en\"><meta charset=\"utf-8\"><title>document"
                    "</title><pre>" + html.escape(text) + "</pre>\n")
        return
    profile = tempfile.mkdtemp(prefix="bench-page.")
    b = browser(profile)
    try:
        if args[:1] == ["load"] and len(args) == 4:
            page, pre = [], []
            for _ in range(int(args[1])):
                page.append(load_ms(b, args[2]))
                pre.append(load_ms(b, args[3]))
            print("load", spread(page), spread(pre))
        elif args[:1] == ["keys"] and len(args) == 2:
            keys(b, args[1])
        elif args[:1] == ["find"] and len(args) == 3:
            find(b, args[1], args[2])
        else:
            sys.exit(__doc__)
    finally:
        b.quit()
        shutil.rmtree(profile, ignore_errors=True)


if __name__ == "__main__":
    main()
