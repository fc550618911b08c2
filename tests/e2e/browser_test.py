#!/usr/bin/python3
# The gateway's pages in headless Chromium against a running orvane-server: the SOAP console
# posts a QX_Get from its own fields and shows the rows in a table (and a fault as an error),
# every page, script, style sheet and XML file under data/HTML, and every page the pages link
# to, loads without an error or a warning (a deprecation among them) in the browser's console,
# GET answers that name rows.xsl come rendered as HTML by the gateway (the browser runs no
# XSLT), an answer past KSH_RENDER_MAX_MB, cut short after its first rows, still shows them
# and its error, and the live page of situations shows an alert posted through SOAP from the
# status stream. Chromium and its driver are Debian's (scripts/install-deps).
import os
import shutil
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gateway_instance  # noqa: E402

from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support import expected_conditions as EC  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402

HTML = os.path.join(gateway_instance.ROOT, "data", "HTML")
WAIT_SECONDS = 20


def names(*extensions):
    return sorted(n for n in os.listdir(HTML) if n.rsplit(".", 1)[-1] in extensions)


class BrowserSession(unittest.TestCase):
    """One gateway (with the settings of `gateway_env`) and one headless Chromium for the
    tests of a class; both stopped at its end."""
    gateway_env = None

    @classmethod
    def setUpClass(cls):
        cls.gateway = gateway_instance.Gateway(cls.gateway_env).start()
        cls.profile = tempfile.mkdtemp(prefix="orvane-e2e-chromium-")
        try:
            cls.browser = gateway_instance.chromium(cls.profile)
            cls.browser.set_page_load_timeout(WAIT_SECONDS)
        except BaseException:
            cls.gateway.stop()
            shutil.rmtree(cls.profile, ignore_errors=True)
            raise

    @classmethod
    def tearDownClass(cls):
        try:
            cls.browser.quit()
        finally:
            cls.gateway.stop()
            shutil.rmtree(cls.profile, ignore_errors=True)
        if cls.gateway.exit_code != 0:
            raise AssertionError("orvane-server did not stop in order on SIGTERM (exit %r)"
                                 % cls.gateway.exit_code)


class Browser(BrowserSession):
    def setUp(self):
        self.browser.get_log("browser")  # what earlier tests left in the log
        self.wait = WebDriverWait(self.browser, WAIT_SECONDS)

    def errors(self):
        """Console entries of level SEVERE or WARNING since the last call: errors, failed
        loads (a missing icon too) and the browser's deprecation warnings."""
        return [e for e in self.browser.get_log("browser") if e["level"] in ("SEVERE", "WARNING")]

    def links(self):
        """The targets of the page's links to the gateway's own origin, without fragments (an
        XML file's view has none)."""
        return self.browser.execute_script(
            "if (document.contentType !== 'text/html') return [];"
            " return Array.prototype.map.call(document.querySelectorAll('a[href]'), function (a) {"
            " return a.href.split('#')[0]; }).filter(function (h) {"
            " return h.indexOf(location.origin + '/') === 0; })")

    def settle(self):
        """Waits until the page has loaded and its scripts have fetched what they fetch (the
        list of loaded resources stays the same for a moment)."""
        self.wait.until(lambda b: b.execute_script("return document.readyState") == "complete")
        seen, steady, deadline = -1, 0, time.monotonic() + WAIT_SECONDS
        while steady < 3 and time.monotonic() < deadline:
            count = self.browser.execute_script(
                "return performance.getEntriesByType('resource').filter(function (e) {"
                " return e.responseEnd > 0; }).length")
            steady = steady + 1 if count == seen else 0
            seen = count
            time.sleep(0.1)

    def resources(self):
        return self.browser.execute_script(
            "return performance.getEntriesByType('resource').map(function (e) { return e.name; })")

    def open_console(self):
        self.browser.get(self.gateway.service + "kshhsoap.htm#QX_Get")
        self.wait.until(EC.presence_of_element_located(
            (By.CSS_SELECTOR, "#method-list button[data-method='QX_Get'][aria-pressed='true']")))

    def send(self):
        self.browser.find_element(By.ID, "send").click()
        self.wait.until(lambda b: "good" in b.find_element(By.ID, "status").get_attribute("class")
                        or "bad" in b.find_element(By.ID, "status").get_attribute("class"))
        return self.browser.find_element(By.ID, "status")

    def field(self, name):
        """The input of a method field, found by the field name its hint shows."""
        for box in self.browser.find_elements(By.CSS_SELECTOR, "#fields .control"):
            hint = box.find_element(By.CSS_SELECTOR, ".hint").text
            if hint == name or hint.startswith(name + ":"):
                return box.find_element(By.CSS_SELECTOR, "input, select, textarea")
        self.fail("no field " + name)

    def situation_row(self, system, situation, item=""):
        for row in self.browser.find_elements(
                By.CSS_SELECTOR, "table[data-system='%s'] tbody tr" % system):
            if (row.get_attribute("data-situation") == situation
                    and row.get_attribute("data-item") == item):
                return row
        return None

    def test_an_alert_posted_through_soap_appears_on_the_page(self):
        import urllib.request
        self.browser.get(self.gateway.service + "situations.htm")
        self.wait.until(lambda b: b.find_element(By.ID, "live").text == "connected")
        row = self.situation_row("web01.lnx", "Linux_CPU_Busy_Crit")
        self.assertIsNotNone(row)
        self.assertEqual(row.find_elements(By.TAG_NAME, "td")[2].text, "Open")
        self.assertIsNotNone(self.situation_row("db02.lnx", "Linux_CPU_Busy_Crit"))
        alert = ('<SOAP-ENV:Envelope xmlns:SOAP-ENV="http://schemas.xmlsoap.org/soap/envelope/">'
                 '<SOAP-ENV:Body><QX_Alert><name>Linux_Disk_Space_Full</name><source>web01.lnx'
                 '</source><item>/live</item><userid>OPERATOR</userid></QX_Alert>'
                 '</SOAP-ENV:Body></SOAP-ENV:Envelope>')
        request = urllib.request.Request(self.gateway.service, data=alert.encode(),
                                         headers={"Content-Type": "text/xml"})
        with urllib.request.urlopen(request, timeout=30) as reply:
            self.assertEqual(reply.status, 200)
        self.wait.until(lambda b: self.situation_row("web01.lnx", "Linux_Disk_Space_Full", "/live") is not None)
        row = self.situation_row("web01.lnx", "Linux_Disk_Space_Full", "/live")
        cells = [td.text for td in row.find_elements(By.TAG_NAME, "td")]
        self.assertEqual(cells[2], "Open", cells)
        self.assertEqual(cells[4], "OPERATOR", cells)
        self.assertEqual(row.get_attribute("data-changed"), "yes")
        self.assertIn("1 change(s)", self.browser.find_element(By.ID, "changes").text)
        self.assertEqual(self.errors(), [])

    def test_console_posts_qx_get_and_shows_the_rows(self):
        self.open_console()
        table, target = self.field("table"), self.field("target")
        table.clear()
        table.send_keys("OLNX.CPUUSE")
        target.clear()
        target.send_keys("orvhub.lnx")
        envelope = self.browser.find_element(By.ID, "envelope").get_attribute("value")
        self.assertIn("<table>OLNX.CPUUSE</table>", envelope)
        self.assertIn("<target>orvhub.lnx</target>", envelope)

        status = self.send()
        self.assertIn("good", status.get_attribute("class"), status.text)
        self.assertTrue(status.text.startswith("HTTP 200"), status.text)
        result = self.browser.find_element(By.CSS_SELECTOR, "#answer-rows section.result")
        self.assertEqual(result.find_element(By.CSS_SELECTOR, ".tablename").text, "OLNX.CPUUSE")
        heads = [th.text for th in result.find_elements(By.CSS_SELECTOR, "table.rows thead th")]
        lines = [[td.text for td in tr.find_elements(By.TAG_NAME, "td")]
                 for tr in result.find_elements(By.CSS_SELECTOR, "table.rows tbody tr")]
        self.assertEqual(len(lines), 3, lines)
        rows = [dict(zip(heads, line)) for line in lines]
        # The example's columns, with the values of the sample hub.
        self.assertEqual(sorted((r["System_Name"], r["Cpu"], r["Busy_Percent"]) for r in rows),
                         [("orvhub.lnx", "-1", "17"), ("orvhub.lnx", "0", "20"), ("orvhub.lnx", "1", "14")])
        # The console shows timestamps as dates and times too, the hub's form on hover.
        for cell in result.find_elements(By.CSS_SELECTOR, "table.rows td.time"):
            self.assertRegex(cell.text, r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d{3})?$")
            self.assertRegex(cell.get_attribute("title"), r"^[01]\d{15}$")
        self.assertEqual(self.errors(), [])

    def test_console_shows_a_fault(self):
        self.open_console()
        # The envelope is edited by hand: a hub alias the gateway does not know.
        self.browser.execute_script(
            "var e = document.getElementById('envelope');"
            "e.value = e.value.replace('<QX_Get>', '<QX_Get>\\n      <hub>nosuch</hub>');")
        status = self.send()
        self.assertIn("bad", status.get_attribute("class"))
        self.assertIn("SOAP fault", status.text)
        self.assertIn("HTTP 500", status.text)  # a SOAP fault answers 500
        error = self.browser.find_element(By.CSS_SELECTOR, "#answer-rows .error strong")
        self.assertEqual(error.text, "Invalid Hub Alias.")
        # The browser logs the fault's 500 as a failed load; nothing else may be logged.
        endpoint = self.gateway.service + " "
        self.assertEqual([e for e in self.errors()
                          if not (e["source"] == "network" and e["message"].startswith(endpoint)
                                  and "status of 500" in e["message"])], [])

    def test_every_file_loads_without_a_console_error(self):
        loaded = set()
        linked = set()
        pages = names("htm")
        self.assertIn("kshhsoap.htm", pages)
        for name in pages:
            with self.subTest(page=name):
                self.browser.get(self.gateway.service + name)
                self.settle()
                self.assertEqual(self.errors(), [])
                # The shared helpers ran (scripts are served as plain bytes, not as script).
                self.assertTrue(self.browser.execute_script("return typeof Orvane === 'object'"))
                loaded.update(r.rsplit("/", 1)[-1].split("?")[0] for r in self.resources())
                linked.update(self.links())
                # Every page names its icon, so the browser asks for no /favicon.ico.
                self.assertEqual(self.browser.execute_script(
                    "var l = document.querySelector('link[rel=icon]');"
                    " return l ? l.getAttribute('href') : null"), "favicon.svg")
        import urllib.request
        with urllib.request.urlopen(self.gateway.service + "favicon.svg") as icon:
            self.assertEqual(icon.headers["Content-Type"], "image/svg+xml")
        # Every page a page links to (rendered answers and the service listing among them).
        seen = set(self.gateway.service + name for name in pages)
        todo = sorted(linked - seen)
        while todo:
            url = todo.pop(0)
            seen.add(url)
            with self.subTest(link=url):
                self.browser.get(url)
                self.settle()
                self.assertEqual(self.errors(), [])
                self.assertEqual(self.browser.find_elements(By.TAG_NAME, "parsererror"), [])
                if "xsl=" in url:  # a GET answer naming its style sheet comes rendered
                    self.assertEqual(self.browser.execute_script("return document.contentType"),
                                     "text/html", url)
                todo.extend(sorted(set(self.links()) - seen - set(todo)))
        # Scripts and style sheets are loaded by the pages; one no page loads is never checked.
        for name in names("js", "css"):
            with self.subTest(file=name):
                self.assertIn(name, loaded, "no page loads " + name)
        # XML files open in the browser's XML view without a parse error.
        for name in names("xml", "xsl", "wsdl"):
            with self.subTest(file=name):
                self.browser.get(self.gateway.service + name)
                self.settle()
                self.assertEqual(self.errors(), [])
                self.assertEqual(self.browser.find_elements(By.TAG_NAME, "parsererror"), [])

    def test_get_action_rendered_with_rows_xsl(self):
        # The GET query action names rows.xsl; the gateway renders the answer into a page, so
        # the browser runs no XSLT (it would log a deprecation warning) and shows no banner.
        self.browser.get(self.gateway.service +
                         "?action=start&table=OLNX.CPUUSE&targets=web01.lnx&xsl=rows.xsl")
        self.settle()
        self.assertEqual(self.errors(), [])
        self.assertEqual(self.browser.execute_script("return document.contentType"), "text/html")
        self.assertEqual(self.browser.find_elements(By.TAG_NAME, "parsererror"), [])
        self.assertEqual(self.browser.find_element(By.CSS_SELECTOR, "section.result .tablename").text,
                         "OLNX.CPUUSE")
        lines = [[td.text for td in tr.find_elements(By.TAG_NAME, "td")]
                 for tr in self.browser.find_elements(By.CSS_SELECTOR, "table.rows tr")]
        lines = [line for line in lines if line]  # the heading row has th cells only
        self.assertEqual(len(lines), 3, lines)
        self.assertTrue(all("web01.lnx" in line for line in lines), lines)
        # Timestamps read as dates and times, the hub's form on hover.
        times = self.browser.find_elements(By.CSS_SELECTOR, "table.rows .time")
        self.assertEqual(len(times), 3)
        for t in times:
            self.assertRegex(t.text, r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d{3})?$")
            self.assertRegex(t.get_attribute("title"), r"^[01]\d{15}$")

    def test_events_rendered_with_status_names(self):
        # The events view names each status as the rows view does, not by its letter.
        names = {"Open", "Closed", "Acknowledged", "Reopened", "Stopped", "Problem"}
        self.browser.get(self.gateway.service + "?action=start&table=Z9SRV.TSITSTSC&xsl=rows.xsl")
        self.settle()
        heads = [th.text for th in self.browser.find_elements(By.CSS_SELECTOR, "table.rows thead th")]
        column = heads.index("Status")
        row_words = {tr.find_elements(By.TAG_NAME, "td")[column].text
                     for tr in self.browser.find_elements(By.CSS_SELECTOR, "table.rows tbody tr")}
        self.browser.get(self.gateway.service + "?action=events&table=Z9SRV.TSITSTSC&xsl=rows.xsl")
        self.settle()
        self.assertEqual(self.errors(), [])
        cells = self.browser.find_elements(By.CSS_SELECTOR, "table.events tbody tr td:nth-child(2)")
        self.assertGreater(len(cells), 0)
        self.assertLessEqual(row_words, names)  # the rows view's words (from the catalog)
        for cell in cells:
            self.assertIn(cell.text, names)
            self.assertRegex(cell.find_element(By.TAG_NAME, "span").get_attribute("title"),
                             r"^status [YNAELX]$")


class BrowserExampleNeeds(BrowserSession):
    """The console says which examples need more than the sample hub (a second hub, a mail
    relay, an allowed forward) and whether this gateway is set up for them: here mail to
    example.org is allowed, the hub east and forwarding are not."""
    gateway_env = {"ORVANE_MAIL_ALLOW": "example.org"}

    def needs(self, method, example=None):
        self.browser.execute_script(
            "document.querySelector(\"button[data-method='%s']\").click()" % method)
        if example is not None:
            self.browser.execute_script(
                "var s = document.getElementById('examples'); s.value = '%d';"
                " s.dispatchEvent(new Event('change'))" % example)
        return self.browser.execute_script(
            "var e = document.getElementById('example-needs'); return e.hidden ? '' : e.textContent")

    def test_examples_say_what_they_need_and_whether_it_is_there(self):
        self.browser.get_log("browser")
        self.browser.get(self.gateway.service + "kshhsoap.htm")
        wait = WebDriverWait(self.browser, WAIT_SECONDS)
        wait.until(EC.presence_of_element_located(
            (By.CSS_SELECTOR, "#method-list button[data-method='QX_EMail']")))
        # The gateway's answer about its setup arrives after the method list.
        wait.until(lambda b: "set up for it" in self.needs("QX_EMail"))
        self.assertIn("mail allowed to operators@example.org", self.needs("QX_EMail"))
        self.assertIn("this gateway is set up for it.", self.needs("QX_EMail"))
        self.assertIn("forwarding allowed to " + self.gateway.service, self.needs("QX_Redirect"))
        self.assertIn("is not set up for it", self.needs("QX_Redirect"))
        self.assertIn("a second hub with the alias east", self.needs("QX_Export", 1))
        self.assertIn("is not set up for it", self.needs("QX_Export", 1))
        self.assertEqual(self.needs("QX_Get"), "")  # the sample hub is all it takes
        self.assertEqual([e for e in self.browser.get_log("browser")
                          if e["level"] in ("SEVERE", "WARNING")], [])


class BrowserRowLimit(BrowserSession):
    """A GET answer to be rendered is held whole: one that reaches the row limit is answered
    with the error page, which names the limit, instead of rows cut short."""
    gateway_env = {"KSH_STREAM_KB": "1", "KSH_MAX_ROWS": "6"}

    def test_the_error_page_names_the_limit(self):
        self.browser.get(self.gateway.service + "?action=start&table=OLNX.CPUUSE&xsl=rows.xsl")
        WebDriverWait(self.browser, WAIT_SECONDS).until(
            lambda b: b.execute_script("return document.readyState") == "complete")
        self.assertEqual(self.browser.execute_script("return document.contentType"), "text/html")
        self.assertIn("KSH_MAX_ROWS", self.browser.find_element(By.TAG_NAME, "body").text)
        self.assertEqual(self.browser.find_elements(By.CSS_SELECTOR, "table.rows"), [])


class BrowserCutAnswer(BrowserSession):
    """An answer past KSH_RENDER_MAX_MB (0 here: none is rendered) is the XML with its
    style-sheet line, as before: one that streams (KSH_STREAM_KB=1) and then reaches the row
    limit ends with an error element after the rows already sent, and the browser's XSLT
    (deprecated, so not checked for warnings here) shows both."""
    gateway_env = {"KSH_STREAM_KB": "1", "KSH_MAX_ROWS": "6", "KSH_RENDER_MAX_MB": "0"}

    def test_rows_then_the_error_that_cut_the_answer(self):
        self.browser.get(self.gateway.service +
                         "?action=start&table=OLNX.CPUUSE&xsl=rows.xsl")
        WebDriverWait(self.browser, WAIT_SECONDS).until(
            lambda b: b.execute_script("return document.readyState") == "complete")
        self.assertEqual(self.browser.find_elements(By.TAG_NAME, "parsererror"), [])
        rows = [tr for tr in self.browser.find_elements(By.CSS_SELECTOR, "table.rows tr")
                if tr.find_elements(By.TAG_NAME, "td")]
        self.assertGreater(len(rows), 0)
        self.assertLessEqual(len(rows), 6)
        errors = [p.text for p in self.browser.find_elements(By.CSS_SELECTOR, "p.error")]
        self.assertEqual(len(errors), 1, errors)
        self.assertTrue(errors[0].startswith("The answer stops here: "), errors)
        self.assertIn("KSH_MAX_ROWS", errors[0])


class BrowserForeignPage(BrowserSession):
    """A page of another origin (served on another port of the same host, so the browser's
    requests come from loopback) tries what a hostile page would: a text/plain QX_Export
    posted with fetch in no-cors mode, a QX_Alert posted as text/xml from a form-free fetch,
    and an <img> that names the addhub action. None of them changes anything; the
    gateway's own console still works."""

    def test_a_foreign_page_changes_nothing(self):
        import http.server
        import threading
        folder = tempfile.mkdtemp(prefix="orvane-e2e-foreign-")
        service = self.gateway.service
        export = ('<SOAP-ENV:Envelope xmlns:SOAP-ENV="http://schemas.xmlsoap.org/soap/envelope/">'
                  '<SOAP-ENV:Body><QX_Export><filename>foreign.xml</filename><request><insert>'
                  '<owned/></insert></request></QX_Export></SOAP-ENV:Body></SOAP-ENV:Envelope>')
        alert = ('<SOAP-ENV:Envelope xmlns:SOAP-ENV="http://schemas.xmlsoap.org/soap/envelope/">'
                 '<SOAP-ENV:Body><QX_Alert><name>Linux_CPU_Busy_Crit</name><source>web01.lnx'
                 '</source><item>foreign-page</item></QX_Alert></SOAP-ENV:Body></SOAP-ENV:Envelope>')
        page = ("<!DOCTYPE html><html><body><script>\n"
                "var done = 0;\n"
                "function mark() { done++; document.title = 'done ' + done; }\n"
                "fetch(%r, {method: 'POST', mode: 'no-cors', headers: {'Content-Type': 'text/plain'},"
                " body: %r}).then(mark, mark);\n"
                "fetch(%r, {method: 'POST', headers: {'Content-Type': 'text/xml'},"
                " body: %r}).then(mark, mark);\n"
                "var img = new Image(); img.onload = mark; img.onerror = mark;\n"
                "img.src = %r;\n"
                "</script></body></html>") % (service, export, service, alert,
                                              service + "?action=addhub&tavname=HUB_FOREIGN"
                                              "&servicename=foreign&aliasname=foreign")
        with open(os.path.join(folder, "attack.htm"), "w") as f:
            f.write(page)
        handler = lambda *a, **k: http.server.SimpleHTTPRequestHandler(*a, directory=folder, **k)
        server = http.server.ThreadingHTTPServer(("127.0.0.1", gateway_instance.free_port()),
                                                 handler)
        thread = threading.Thread(target=server.serve_forever, daemon=True)
        thread.start()
        try:
            self.browser.get("http://127.0.0.1:%d/attack.htm" % server.server_address[1])
            WebDriverWait(self.browser, WAIT_SECONDS).until(lambda b: b.title == "done 3")
        finally:
            server.shutdown()
            shutil.rmtree(folder, ignore_errors=True)
        html = os.path.join(self.gateway.dir, "HTML")
        self.assertFalse(os.path.exists(os.path.join(html, "foreign.xml")))
        with open(os.path.join(html, "kshxhubs.xml")) as f:
            self.assertNotIn("HUB_FOREIGN", f.read())
        import urllib.request
        query = ('<SOAP-ENV:Envelope xmlns:SOAP-ENV="http://schemas.xmlsoap.org/soap/envelope/">'
                 '<SOAP-ENV:Body><QX_SQL><sql>SELECT ATOMIZE FROM Z9SRV.TSITSTSC WHERE ATOMIZE = '
                 "'foreign-page'</sql><table>Z9SRV.TSITSTSC</table></QX_SQL></SOAP-ENV:Body>"
                 '</SOAP-ENV:Envelope>')
        answer = urllib.request.urlopen(urllib.request.Request(
            service, data=query.encode(), headers={"Content-Type": "text/xml"})).read().decode()
        self.assertIn("SOAP-CHK:Success", answer)
        self.assertNotIn("<ROW>", answer)  # the foreign page's alert wrote no status
        listing = urllib.request.urlopen(self.gateway.base + "/").read().decode()
        self.assertNotIn("foreign", listing)
        # The gateway's own console still posts and shows rows.
        self.browser.get(service + "kshhsoap.htm")
        WebDriverWait(self.browser, WAIT_SECONDS).until(
            lambda b: b.execute_script("return document.readyState") == "complete")
        status = self.browser.execute_script(
            "return fetch(%r, {method: 'POST', headers: {'Content-Type': 'text/xml'}, body: %r})"
            ".then(function (r) { return r.status; })" % (service, alert))
        self.assertEqual(status, 200)


if __name__ == "__main__":
    unittest.main(verbosity=2)
