#!/usr/bin/python3
"""dochtml's page in a real browser: headless Chromium driven by Selenium.

Usage: page_test.py --dochtml PATH [unittest arguments]

The page is made by the built dochtml from a small document written here byte for byte,
and opened from file:// in one browser that all the tests share. Chromium and its driver are
found on PATH, or named by DOCTOOLS_CHROMIUM and DOCTOOLS_CHROMEDRIVER.
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

PACKAGES = "chromium chromium-driver python3-selenium"

try:
    from selenium import webdriver
    from selenium.common.exceptions import TimeoutException
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.action_chains import ActionChains
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys
    from selenium.webdriver.support.ui import WebDriverWait
except ImportError as err:
    sys.exit(f"page_test: Selenium cannot be imported ({err}): install {PACKAGES}")

DOCHTML = None


def entry(decl, source, line, description):
    """An entry in docsift's form; description lines after the first are continuations."""
    first, *rest = description
    text = f" {decl}\n\n/*\n * Source: {source}\n * Line: {line}\n *\n * Description: {first}\n"
    text += "".join(f" *              {more}\n" for more in rest)
    return (text + " */\n\n\n").encode()


ADD = entry("int add(int a, int b)", "arith.c", 8, ["Returns the sum of a and b."])
SUB = entry("int\nsub(int a, int b)", "arith.c", 18,
            ["Returns the difference a - b.", "Overflow wraps as in two's complement."])
PLAIN = b"A plain text entry.\n"

# Names and texts that would run, break the markup or show wrongly unless escaped. A payload
# that runs sets window.pwned.
HOSTILE = [
    (b"<script>window.pwned=1;<", b"<script>window.pwned=1</script>\n"),
    (b"<img src=x onerror=window.pwned=1>", b"</pre><img src=x onerror=\"window.pwned=1\">\n"),
    (b"\"onmouseover=\"window.pwned=1", b"\" onerror=\"window.pwned=1\" x=\"\n"),
    (b"a&amp;b&", b"&amp; &lt; & <b>bold</b> </textarea></code>\n"),
    (b"bad\xff\xfename", b"caf\xe9 \xff\xfe\xc3 end\n"),
    (b"crlf", b"line one\r\nline two\r\n"),
]

LONG_NAME = b"long_" + b"x" * 150
NAMES_SORTED = [b"*star", b"Zed", b"_x1", b"a*b", b"add", b"add_action", b"caf\xc3\xa9",
                b"q\"uote", b"with blank"]
FILLER = [b"a%02d" % i for i in range(60)]  # before add, so that add lies below the fold

EFUNS = {b"add": ADD, b"sub": SUB, b"add_action": PLAIN, b"a*b": PLAIN, b"q\"uote": PLAIN,
         b"with blank": PLAIN, b"caf\xc3\xa9": PLAIN, b"Zed": PLAIN, b"_x1": PLAIN,
         b"*star": PLAIN, LONG_NAME: b"int f(" + b"int very_long_argument_name, " * 12 + b");\n"}
EFUNS.update({name: PLAIN for name in FILLER})
EFUNS.update(dict(HOSTILE))
LFUNS = {b"enter": PLAIN, b"create": PLAIN, b"Add": PLAIN}
TITLE = "Docs <b>&amp;\"</b> " + "unbroken_" * 12  # too wide for 390 px unless wrapped


def document(sections):
    """docbind's document: each section heading, then its entries in an unsorted order."""
    out = b""
    for word, entries in sections:
        out += b'.SH   3 "' + word + b'"\n'
        for name in sorted(entries, key=lambda n: n[::-1]):
            out += b'.SH    4 "' + name + b'"\n' + entries[name]
    return out


def ident(prefix, name):
    return prefix + "".join(chr(b) if chr(b).isascii() and (chr(b).isalnum() or b == 0x5F)
                            else "%%%02X" % b for b in name)


def shown(raw):
    return raw.decode("utf-8", "replace")


def find_program(setting, name):
    path = os.environ.get(setting) or shutil.which(name)
    if not path or not os.access(path, os.X_OK):
        where = f"{setting}={os.environ[setting]}" if os.environ.get(setting) else "on PATH"
        sys.exit(f"page_test: no {name} {where}: install {PACKAGES}")
    return path


class Page(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="page_test.")
        cls.page = os.path.join(cls.tmp, "page.html")
        doc = os.path.join(cls.tmp, "doc.man")
        with open(doc, "wb") as f:
            f.write(document([(b"efuns", EFUNS), (b"lfuns", LFUNS)]))
        subprocess.run([DOCHTML, "-t", TITLE, "-o", cls.page, doc], check=True)
        cls.url = "file://" + cls.page
        options = webdriver.ChromeOptions()
        options.binary_location = find_program("DOCTOOLS_CHROMIUM", "chromium")
        for arg in ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                    "--disable-background-networking", "--disable-component-update",
                    "--disable-sync", "--user-data-dir=" + os.path.join(cls.tmp, "profile")]:
            options.add_argument(arg)
        if os.geteuid() == 0:
            options.add_argument("--no-sandbox")
        options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        # Chromium keeps caches and a certificate store under the home directory too.
        home = {v: cls.tmp for v in ("HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME")}
        service = Service(find_program("DOCTOOLS_CHROMEDRIVER", "chromedriver"),
                          log_path=os.path.join(cls.tmp, "chromedriver.log"),
                          env=dict(os.environ, **home))
        cls.browser = webdriver.Chrome(service=service, options=options)

    @classmethod
    def tearDownClass(cls):
        cls.browser.quit()
        shutil.rmtree(cls.tmp)

    def open(self, width=1280, height=800, fragment="", script=True):
        b = self.browser
        b.execute_cdp_cmd("Emulation.setScriptExecutionDisabled", {"value": not script})
        b.execute_cdp_cmd("Emulation.setEmulatedMedia", {"media": "", "features": []})
        b.get("about:blank")
        b.set_window_size(width, height)
        # The window's outer size: make the viewport itself the width asked for.
        inner = b.execute_script("return window.innerWidth")
        if inner != width:
            b.set_window_size(2 * width - inner, height)
        b.get_log("browser")  # what earlier pages logged
        b.get(self.url + fragment)
        return b

    def js(self, script, *args):
        return self.browser.execute_script(script, *args)

    def console_errors(self):
        return [e for e in self.browser.get_log("browser") if e["level"] == "SEVERE"]

    def section_entries(self, section):
        return self.js("""return [...document.querySelectorAll('section#' + arguments[0] + ' article')]
            .map(a => { const h = a.querySelector('h1,h2,h3,h4,h5,h6');
                        const l = h && h.querySelector('a[href]');
                        return [a.id, h ? h.textContent.trim() : null,
                                l ? l.getAttribute('href') : null]; })""", section)

    def index_links(self, prefix):
        """The index's links to one section, in the order shown: links outside the entries and
        the search's list."""
        return self.js("""return [...document.querySelectorAll('a[href^="#' + arguments[0] + '"]')]
            .filter(a => !a.closest('article') && !a.closest('#matches'))
            .map(a => [a.getAttribute('href'), a.textContent.trim()])""", prefix)

    def test_sorted_entries_ids_index_and_entry_form(self):
        b = self.open()
        self.assertEqual(b.find_element(By.TAG_NAME, "h1").text, TITLE)
        self.assertEqual(b.title, TITLE)
        self.assertEqual(self.js("return [...document.querySelectorAll('section')].map(s => s.id)"),
                         ["efuns", "lfuns"])
        for word, prefix, entries in (("efuns", "efun-", EFUNS), ("lfuns", "lfun-", LFUNS)):
            names = sorted(entries)
            want = [[ident(prefix, n), shown(n), "#" + ident(prefix, n)] for n in names]
            self.assertEqual(self.section_entries(word), want, word)
            self.assertEqual(self.index_links(prefix), [["#" + ident(prefix, n), shown(n)]
                                                       for n in names], word + " index")
            heading = self.js("return document.querySelector('section#' + arguments[0] + "
                              "' :is(h1,h2,h3,h4,h5,h6)').textContent", word)
            self.assertIn(word, heading)
            self.assertIn(str(len(entries)), heading)
        # Names whose ids write bytes as %XX.
        ids = [i for i, _, _ in self.section_entries("efuns")]
        for raw, want in ((b"a*b", "efun-a%2Ab"), (b"q\"uote", "efun-q%22uote"),
                          (b"with blank", "efun-with%20blank"), (b"caf\xc3\xa9", "efun-caf%C3%A9"),
                          (b"_x1", "efun-_x1")):
            self.assertEqual(ident("efun-", raw), want)
            self.assertIn(want, ids)
        # docsift's form: declaration, SOURCE:LINE, the description without decorations.
        # (textContent: entries off screen may be left unrendered, which empties innerText.)
        text = lambda id_: re.sub(r"\n[ \t]+", "\n", self.js(
            "return document.getElementById(arguments[0]).textContent", id_))
        add = text("efun-add")
        self.assertIn("int add(int a, int b)", add)
        self.assertIn("arith.c:8", add)
        self.assertIn("Returns the sum of a and b.", add)
        self.assertNotIn(" * ", add)
        self.assertNotIn("Description:", add)
        sub = text("efun-sub")
        self.assertIn("int\nsub(int a, int b)", sub)
        self.assertIn("arith.c:18", sub)
        self.assertIn("Returns the difference a - b.\nOverflow wraps as in two's complement.", sub)
        self.assertEqual(self.console_errors(), [])

    def test_hostile_names_and_texts_show_as_text_and_run_nothing(self):
        b = self.open()
        for name, text in HOSTILE:
            with self.subTest(name=name):
                article = b.find_element(By.ID, ident("efun-", name))
                heading = article.find_element(By.CSS_SELECTOR, "h1,h2,h3,h4,h5,h6")
                self.assertEqual(heading.get_attribute("textContent").strip(), shown(name))
                body = self.js("return arguments[0].textContent", article)
                for line in shown(text).replace("\r\n", "\n").splitlines():
                    self.assertIn(line, body)
                self.assertNotIn("\r", body)
        self.assertIn("\ufffd\ufffd\ufffd end", self.js(
            "return document.getElementById(arguments[0]).textContent",
            ident("efun-", b"bad\xff\xfename")))
        self.assertEqual(self.js("return typeof window.pwned"), "undefined")
        self.assertEqual(self.js("return document.querySelectorAll('img, b, textarea, "
                                 "article script, article [onerror]').length"), 0)
        self.assertEqual(self.js("return performance.getEntriesByType('resource').length"), 0)
        policy = self.js("const m = document.querySelector("
                         "'meta[http-equiv=\"Content-Security-Policy\"]'); "
                         "return m && m.content")
        self.assertTrue(policy, "no Content-Security-Policy")
        scripts = re.search(r"script-src([^;]*)", policy) or re.search(r"default-src([^;]*)", policy)
        self.assertTrue(scripts, policy)
        self.assertNotRegex(scripts.group(1), r"unsafe-inline|unsafe-eval|\*|data:|file:")
        # Hovering the attribute-breaking name would run it if it had become an attribute.
        heading = b.find_element(By.ID, ident("efun-", HOSTILE[2][0]))
        ActionChains(b).move_to_element(heading).perform()
        self.assertEqual(self.js("return typeof window.pwned"), "undefined")
        self.assertEqual(self.console_errors(), [])

    def wait(self, condition, what):
        try:
            return WebDriverWait(self.browser, 5).until(lambda _: condition())
        except TimeoutException:
            self.fail("timed out waiting for " + what)

    def matches(self):
        return self.js("""const m = document.getElementById('matches');
            return [[...m.querySelectorAll('a[href]')].map(a => a.getAttribute('href')),
                    m.textContent, m.getClientRects().length > 0]""")

    def test_search(self):
        b = self.open()
        field = b.find_element(By.CSS_SELECTOR, "input[type=search]")
        b.find_element(By.TAG_NAME, "h1").click()
        ActionChains(b).send_keys("/").perform()
        self.assertTrue(self.js("return document.activeElement === arguments[0]", field),
                        "/ did not focus the search field")
        self.assertEqual(field.get_attribute("value"), "")
        # Case-insensitive substrings, over both sections.
        for typed in ("ADD", "a*b", "\"uo", "caf\u00e9", "\ufffd"):
            with self.subTest(typed=typed):
                field.clear()
                field.send_keys(typed)
                want = sorted(["#" + ident("efun-", n) for n in EFUNS
                               if typed.lower() in shown(n).lower()] +
                              ["#" + ident("lfun-", n) for n in LFUNS
                               if typed.lower() in shown(n).lower()])
                self.wait(lambda: sorted(self.matches()[0]) == want,
                          f"the matches of {typed!r}: {want}, got {self.matches()[0]}")
                self.assertRegex(self.matches()[1], r"(^|\D)%d(\D|$)" % len(want))
        field.clear()
        field.send_keys("ADD")
        self.wait(lambda: len(self.matches()[0]) == 3, "3 matches of ADD")
        first = self.matches()[0][0]
        field.send_keys(Keys.ENTER)
        self.wait(lambda: self.js("return location.hash") == first, "Enter to open " + first)
        self.assert_in_view(first[1:])
        field = b.find_element(By.CSS_SELECTOR, "input[type=search]")
        field.click()
        field.send_keys(Keys.ESCAPE)
        self.wait(lambda: field.get_attribute("value") == "" and self.matches()[0] == [],
                  "Escape to clear the field and the list")
        self.assertEqual(self.console_errors(), [])

    def assert_in_view(self, id_):
        top, height = self.js("""const r = document.getElementById(arguments[0])
            .getBoundingClientRect(); return [r.top, window.innerHeight]""", id_)
        self.assertGreater(self.js("return window.scrollY"), 0, id_ + ": not scrolled to")
        self.assertGreaterEqual(top, -1, id_)
        self.assertLess(top, height / 2, id_)

    def test_permalink_opens_its_entry(self):
        self.open(fragment="#efun-add")
        self.assert_in_view("efun-add")
        self.assertTrue(self.js("return document.getElementById('efun-add').matches(':target')"))
        # The heading's own link is the permalink.
        self.assertEqual(self.js("return document.querySelector('#efun-add a[href]')"
                                 ".getAttribute('href')"), "#efun-add")

    def test_layout_narrow_wide_dark_and_print(self):
        self.open(width=390)
        self.assertLessEqual(*self.js("const e = document.documentElement;"
                                      "return [e.scrollWidth, e.clientWidth]"))
        self.open(width=1280)
        self.assertLessEqual(*self.js("const e = document.documentElement;"
                                      "return [e.scrollWidth, e.clientWidth]"))
        # The index (the block that holds the first index link, up to the one that holds the
        # entries) lies beside the entries, and both start in the first screen.
        index, entries = self.js("""
            const link = [...document.querySelectorAll('a[href^="#efun-"]')]
                .find(a => !a.closest('article') && !a.closest('#matches'));
            let box = link;
            while (box.parentElement && !box.parentElement.contains(document.getElementById('efuns')))
                box = box.parentElement;
            const r = e => { const b = e.getBoundingClientRect();
                             return [b.left, b.right, b.top, b.bottom]; };
            return [r(box), r(document.getElementById('efuns'))]""")
        self.assertGreater(min(index[1] - index[0], index[3] - index[2]), 0, "no index shown")
        beside = index[1] <= entries[0] + 1 or entries[1] <= index[0] + 1
        self.assertTrue(beside, f"index {index} and entries {entries} are not side by side")
        self.assertLess(max(index[2], entries[2]), 800)
        colours = "const s = e => getComputedStyle(e); return [s(document.documentElement)" \
                  ".backgroundColor, s(document.body).backgroundColor, s(document.body).color]"
        light = self.js(colours)
        for scheme, want_same in (("dark", False), ("light", True)):
            self.browser.execute_cdp_cmd("Emulation.setEmulatedMedia", {
                "media": "", "features": [{"name": "prefers-color-scheme", "value": scheme}]})
            self.assertEqual(self.js(colours) == light, want_same, scheme)
        self.browser.execute_cdp_cmd("Emulation.setEmulatedMedia", {"media": "print"})
        self.assertFalse(self.js("return document.querySelector('input[type=search]')"
                                 ".checkVisibility()"), "printing shows the search")
        self.assertTrue(self.js("return document.getElementById('efun-add').checkVisibility()"))

    def test_script_off_keeps_index_and_entries(self):
        b = self.open(script=False)
        self.assertEqual(len(b.find_elements(By.CSS_SELECTOR, "section#efuns article")), len(EFUNS))
        self.assertEqual(len(b.find_elements(By.CSS_SELECTOR, "section#lfuns article")), len(LFUNS))
        self.assertEqual(len(self.index_links("efun-")), len(EFUNS))
        # The page's script is off indeed: typing lists nothing.
        field = b.find_element(By.CSS_SELECTOR, "input[type=search]")
        if field.is_displayed():
            field.send_keys("add")
            time.sleep(0.3)
            self.assertEqual(self.matches()[0], [])
        link = [e for e in b.find_elements(By.CSS_SELECTOR, 'a[href="#efun-add"]')
                if e.is_displayed() and not self.js(
                    "return !!(arguments[0].closest('article') || arguments[0].closest('#matches'))", e)]
        self.assertTrue(link, "no index link to add shown")
        self.assertTrue(self.js("return document.getElementById('efun-add').checkVisibility()"))
        link[0].click()
        self.assertEqual(self.js("return location.hash"), "#efun-add")
        self.assert_in_view("efun-add")


def main():
    global DOCHTML
    args = sys.argv[1:]
    if len(args) < 2 or args[0] != "--dochtml":
        sys.exit(__doc__.splitlines()[2])
    DOCHTML = args[1]
    unittest.main(argv=[sys.argv[0]] + args[2:], verbosity=2)


if __name__ == "__main__":
    main()
