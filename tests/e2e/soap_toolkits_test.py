#!/usr/bin/python3
# Clients generated from the served WSDL by five SOAP toolkits against a running orvane-server:
# zeep and suds in this process, PHP's SoapClient, gSOAP (wsdl2h, soapcpp2, g++) and JAX-WS
# (wsimport, javac) as the small programs under toolkits/, built in a temporary folder and
# driven one call per line. Every client is made the way its users make one: from the WSDL
# URL alone, with no binding file, no edit of the WSDL and no address of its own, so it posts
# to the address the served WSDL names.
#
# Each toolkit makes the same calls: QX_Get with filters (only the rows that match come back),
# a persistent QX_Get resumed by its handle (attribute and element forms), QX_Alert and
# QX_Reset with the status read back, and a QX_SQL the hub refuses (a Client fault with the
# hub's message as detail). One test per toolkit, one subTest per part, so a failure names both.
# zeep makes the same calls once more against a gateway that serves HTTPS with a certificate
# the test makes (tests/support/make-test-certs), trusting the test's CA only.
import glob
import json
import os
import queue
import shutil
import ssl
import subprocess
import sys
import tempfile
import threading
import unittest
import urllib.error
import urllib.request
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gateway_instance  # noqa: E402

TOOLKITS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "toolkits")
ENV_NS = "http://schemas.xmlsoap.org/soap/envelope/"
WSDL_NS = "http://schemas.xmlsoap.org/wsdl/soap/"
BUILD_SECONDS = 180
CALL_SECONDS = 60

# The JAX-WS runtime and what it loads, as Debian installs them in /usr/share/java.
JAVA_DIR = "/usr/share/java"
JAVA_JARS = [
    "jaxws-api", "jaxws-rt", "jws-api", "jaxb-api", "jaxb-runtime", "jaxb-core",
    "javax.xml.soap-api", "saaj-impl", "stax-ex", "streambuffer", "metro-policy", "gmbal",
    "glassfish-management-api", "glassfish-pfl-basic", "glassfish-pfl-tf", "mimepull",
    "istack-commons-runtime", "txw2", "javax.activation", "FastInfoset",
    "geronimo-annotation-1.3-*", "stax2-api", "woodstox-core",
]

CPU_TABLE = "OLNX.CPUUSE"
SITUATION = "Linux_CPU_Busy_Crit"
SYSTEM = "web01.lnx"
BAD_SQL = "SELECT NOSUCH FROM OLNX.CPUUSE"
# The sample hub's CPU rows of two systems: (system, cpu, busy percent).
WEB01_CPU = [(SYSTEM, "-1", "98"), (SYSTEM, "0", "99"), (SYSTEM, "1", "97")]
ORVHUB_CPU = [("orvhub.lnx", "-1", "17"), ("orvhub.lnx", "0", "20"), ("orvhub.lnx", "1", "14")]


# A detail's text reaches every toolkit only as detail entries, the element children of
# <detail> (SOAP 1.1): JAX-WS keeps nothing else.
DETAIL_READ = "the fault as the client read it: %r"


def local(tag):
    return tag.rsplit("}", 1)[-1]


def table_of(element):
    """A TABLE element as {name, handle, object, rows}, each row a dict of column to text."""
    rows = []
    data = next((c for c in element if local(c.tag) == "DATA"), None)
    for row in data if data is not None else []:
        if local(row.tag) == "ROW":
            rows.append({local(c.tag): c.text or "" for c in row})
    obj = next((c for c in element if local(c.tag) == "OBJECT"), None)
    return {"name": element.get("name"), "handle": element.get("handle"),
            "object": obj.text if obj is not None else None, "rows": rows}


def tables_from_xml(pieces):
    """The TABLE elements of Success's content, given as XML texts (a toolkit hands its open
    content over as text, or as elements serialised by its client)."""
    tables = []
    for piece in pieces:
        root = ET.fromstring("<content>%s</content>" % piece)
        tables.extend(table_of(e) for e in root if local(e.tag) == "TABLE")
    return tables


def detail_text(xml):
    """The text of a fault detail's content given as XML (text, or detail entries)."""
    return "".join(ET.fromstring("<detail>%s</detail>" % xml).itertext())


def fault_kind(code):
    """Client or Server from a faultcode, as the gateway writes it (SOAP-ENV:Client) or as a
    toolkit resolves it ({envelope namespace}Client); a code in no namespace is neither."""
    for prefix in ("SOAP-ENV:", "{%s}" % ENV_NS):
        if code and code.startswith(prefix):
            return code[len(prefix):]
    return "faultcode %r" % code


def run(argv, cwd):
    if shutil.which(argv[0]) is None:
        raise AssertionError("%s not found on PATH; scripts/install-deps installs it" % argv[0])
    done = subprocess.run(argv, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True, timeout=BUILD_SECONDS)
    if done.returncode != 0:
        raise AssertionError("%s failed (exit %d):\n%s" % (" ".join(argv), done.returncode,
                                                           done.stdout[-6000:]))
    return done.stdout


# ---------------------------------------------------------------------------------------------
# The clients. call(method, fields) takes the request's fields as a dict: element names, a list
# for a repeated element, @persist and @handle for the method element's attributes. It answers
# {"tables": [...]}, {"fault": {"code", "string", "detail"}} or {"error": text}.

class ZeepClient:
    # zeep names the handle attribute attr__handle, as the element is also handle.
    ATTRIBUTES = {"@persist": "persist", "@handle": "attr__handle"}

    def __init__(self, wsdl, ca=None):
        import zeep
        from lxml import etree
        self.zeep, self.etree = zeep, etree
        transport = None
        if ca is not None:
            import requests
            from zeep.transports import Transport
            session = requests.Session()
            session.trust_env = False  # REQUESTS_CA_BUNDLE would replace the CA given here
            session.verify = ca  # the test CA only
            transport = Transport(session=session)
        self.service = zeep.Client(wsdl, transport=transport).service

    def call(self, method, fields):
        args = {self.ATTRIBUTES.get(k, k): v for k, v in fields.items()}
        try:
            answer = getattr(self.service, method)(**args)
        except self.zeep.exceptions.Fault as fault:
            detail = "".join(fault.detail.itertext()) if fault.detail is not None else None
            return {"fault": {"code": fault.code, "string": fault.message, "detail": detail}}
        except Exception as e:  # noqa: BLE001 - any other failure is the test's finding
            return {"error": "%s: %s" % (type(e).__name__, e)}
        pieces = [self.etree.tostring(e, encoding=str) for e in (answer["_value_1"] or [])
                  if isinstance(e, self.etree._Element)]
        return {"tables": tables_from_xml(pieces)}

    def close(self):
        pass


class SudsClient:
    # The usual suds client takes the method's child elements as arguments; attributes need
    # the request object from its factory, passed whole to a client that does not unwrap.
    def __init__(self, wsdl):
        import suds
        import suds.client
        import suds.sudsobject
        self.suds = suds
        self.plain = suds.client.Client(wsdl, cache=None)
        self.whole = suds.client.Client(wsdl, cache=None, unwrap=False)
        self.types = {"QX_Get": "QX_GetRequest", "QX_SQL": "QX_SQLRequest",
                      "QX_Alert": "QX_AlertRequest", "QX_Reset": "StatusChangeRequest"}

    def call(self, method, fields):
        try:
            if any(k.startswith("@") for k in fields):
                request = self.whole.factory.create(self.types[method])
                for k, v in fields.items():
                    setattr(request, "_" + k[1:] if k.startswith("@") else k, v)
                answer = getattr(self.whole.service, method)(request)
            else:
                answer = getattr(self.plain.service, method)(**fields)
        except self.suds.WebFault as e:
            fault = e.fault
            detail = getattr(fault, "detail", None)
            return {"fault": {"code": str(fault.faultcode), "string": str(fault.faultstring),
                              "detail": None if detail is None else self._flat(detail)}}
        except Exception as e:  # noqa: BLE001
            return {"error": "%s: %s" % (type(e).__name__, e)}
        return {"tables": [self._table(t) for t in self._tables(answer)]}

    @staticmethod
    def _list(value):
        if value is None:
            return []
        return value if isinstance(value, list) else [value]

    def _tables(self, answer):
        # Unwrapped, suds answers Success's content; whole, the Success object.
        if isinstance(answer, list):
            return answer
        return self._list(getattr(answer, "TABLE", None))

    def _flat(self, value):
        # A detail is text, or detail entries suds made objects of: their texts in order.
        if isinstance(value, list):
            return "".join(self._flat(v) for v in value)
        if isinstance(value, self.suds.sudsobject.Object):
            return "".join(self._flat(v) for k, v in self.suds.sudsobject.items(value))
        return "" if value is None else str(value)

    def _text(self, value):
        value = self._list(value)
        if not value or value[0] is None:
            return ""
        value = value[0]
        return str(value.value) if hasattr(value, "value") else str(value)

    def _table(self, table):
        rows = []
        for data in self._list(getattr(table, "DATA", None)):
            for row in self._list(getattr(data, "ROW", None)):
                rows.append({k: self._text(v) for k, v in self.suds.sudsobject.items(row)})
        return {"name": getattr(table, "_name", None), "handle": getattr(table, "_handle", None),
                "object": self._text(getattr(table, "OBJECT", None)) or None, "rows": rows}

    def close(self):
        pass


class LineClient:
    """A client program of toolkits/ reading one call a line (the method, then key=value
    fields, tab separated) and answering each with one JSON line."""

    def __init__(self, argv, cwd, name):
        if shutil.which(argv[0]) is None:
            raise AssertionError("%s not found; scripts/install-deps installs it" % argv[0])
        self.name = name
        self.errors = open(os.path.join(cwd, name + ".stderr"), "w+", encoding="utf-8")
        self.proc = subprocess.Popen(argv, cwd=cwd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=self.errors, text=True, encoding="utf-8", bufsize=1)
        self.lines = queue.Queue()
        self.broken = None
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line)
        self.lines.put(None)

    def _stderr(self):
        self.errors.flush()
        self.errors.seek(0)
        return self.errors.read()[-3000:]

    def call(self, method, fields):
        if self.broken:
            return {"error": self.broken}
        parts = [method]
        for key, value in fields.items():
            for item in value if isinstance(value, list) else [value]:
                if "\t" in item or "\n" in item:
                    raise ValueError("a field value may hold neither tab nor newline: %r" % item)
                parts.append("%s=%s" % (key, item))
        try:
            self.proc.stdin.write("\t".join(parts) + "\n")
            self.proc.stdin.flush()
            line = self.lines.get(timeout=CALL_SECONDS)
        except (OSError, queue.Empty) as e:
            line, problem = None, repr(e)
        else:
            problem = "the client ended"
        if line is None:
            # A late answer would be taken for the next call's: no more calls to this client.
            if self.proc.poll() is None:
                self.proc.kill()
            self.broken = "%s client gave no answer to %s (%s, exit %r)\n%s" % (
                self.name, method, problem, self.proc.wait(), self._stderr())
            return {"error": self.broken}
        try:
            answer = json.loads(line)
        except ValueError:
            return {"error": "%s client answered no JSON: %r\n%s" % (self.name, line, self._stderr())}
        if answer.get("ok"):
            return {"tables": tables_from_xml(answer["content"])}
        if "fault" in answer:
            fault = answer["fault"]
            if "detail_xml" in fault:
                xml = fault.pop("detail_xml")
                fault["detail"] = None if xml is None else detail_text(xml)
            return {"fault": fault}
        return {"error": answer.get("error", line)}

    def close(self):
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        try:
            self.proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.errors.close()


def php_client(wsdl, work):
    # PHP's notices go to stderr, so that stdout holds the answers only.
    return LineClient(["php", "-d", "display_errors=stderr", os.path.join(TOOLKITS, "php_client.php"),
                       wsdl], work, "php")


def gsoap_client(wsdl, work):
    # soapcpp2 -j: the proxy class; -C: client side only; -x: no sample messages.
    run(["wsdl2h", "-o", "orvane.h", wsdl], work)
    run(["soapcpp2", "-j", "-C", "-x", "orvane.h"], work)
    run(["g++", "-std=c++17", "-O0", "-w", "-I.", "-o", "gsoap_client",
         os.path.join(TOOLKITS, "gsoap_client.cpp"), "soapC.cpp", "soapGatewayBindingProxy.cpp",
         "-lgsoap++"], work)
    return LineClient([os.path.join(work, "gsoap_client")], work, "gsoap")


def java_classpath():
    # A name with "*" stands for the one jar its pattern finds (a version in the name).
    jars = [(sorted(glob.glob(os.path.join(JAVA_DIR, name + ".jar"))) or [name + ".jar"])[0]
            if "*" in name else os.path.join(JAVA_DIR, name + ".jar") for name in JAVA_JARS]
    missing = [j for j in jars if not os.path.exists(j)]
    if missing:
        raise AssertionError("JAX-WS runtime jars missing (scripts/install-deps installs them): "
                             + ", ".join(missing))
    return ":".join(jars)


def jaxws_client(wsdl, work):
    src, classes = os.path.join(work, "src"), os.path.join(work, "classes")
    os.makedirs(src)
    os.makedirs(classes)
    run(["wsimport", "-quiet", "-Xnocompile", "-keep", "-s", src, "-d", classes, wsdl], work)
    sources = [os.path.join(d, f) for d, _, files in os.walk(src) for f in files if f.endswith(".java")]
    classpath = java_classpath()
    run(["javac", "-nowarn", "-g:none", "-encoding", "UTF-8", "-cp", classpath, "-d", classes]
        + sources + [os.path.join(TOOLKITS, "JaxwsClient.java")], work)
    return LineClient(["java", "-Xshare:auto", "-XX:TieredStopAtLevel=1", "-cp",
                       classes + ":" + classpath, "JaxwsClient"], work, "jaxws")


class ToolkitChecks:
    """The calls every toolkit's client makes and what it must get back, against the class's
    gateway (self.gateway, self.wsdl; self.tls: the SSL context that trusts it, for HTTPS)."""
    tls = None

    @classmethod
    def start_gateway(cls, extra_env=None):
        cls.work = tempfile.mkdtemp(prefix="orvane-toolkits-")
        cls.gateway = gateway_instance.Gateway(extra_env).start()
        cls.wsdl = cls.gateway.service + "orvane.wsdl"

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)
        cls.gateway.stop()
        if cls.gateway.exit_code != 0:
            raise AssertionError("orvane-server did not stop in order on SIGTERM (exit %r)"
                                 % cls.gateway.exit_code)

    # -- what every client must get -------------------------------------------------------

    def served_address(self):
        try:
            with urllib.request.urlopen(self.wsdl, timeout=10, context=self.tls) as reply:
                document = ET.fromstring(reply.read())
        except (OSError, ET.ParseError) as e:
            return "(WSDL not read: %s)" % e
        found = document.find(".//{%s}address" % WSDL_NS)
        return found.get("location") if found is not None else None

    def answered(self, answer, what):
        if "error" in answer:
            self.fail("%s: no answer from the gateway: %s\n(the served WSDL names %s; the "
                      "gateway is %s)" % (what, answer["error"], self.served_address(),
                                          self.gateway.service))
        if "fault" in answer:
            self.fail("%s: fault %r" % (what, answer["fault"]))
        return answer["tables"]

    def one_table(self, answer, name, what):
        tables = self.answered(answer, what)
        self.assertEqual([t["name"] for t in tables], [name], what)
        return tables[0]

    def faulted(self, answer, what):
        if "error" in answer:
            self.answered(answer, what)
        self.assertIn("fault", answer, "%s: expected a fault, got %r" % (what, answer))
        return answer["fault"]

    @staticmethod
    def cpu_rows(table):
        """The rows of an OLNX.CPUUSE table as (system, cpu, busy percent), sorted."""
        return sorted((r.get("System_Name"), r.get("Cpu"), r.get("Busy_Percent")) for r in table["rows"])

    def check_filtered_get(self, client):
        # (fields, every row expected): the rows outside the filters must not come back, and
        # several filters all apply. web01.lnx's CPUs -1, 0, 1 are 98, 99, 97 % busy.
        cases = [
            ({"target": SYSTEM, "filter": ["CPU;EQ;0"]}, [WEB01_CPU[1]]),
            ({"target": SYSTEM, "filter": ["BUSYPCT;GE;98"]}, WEB01_CPU[:2]),
            ({"target": SYSTEM, "filter": ["CPU;GE;0", "BUSYPCT;GE;98"]}, [WEB01_CPU[1]]),
            # Every system: db02.lnx reports through an offline server and has no rows.
            ({"filter": ["CPU;EQ;-1"]}, [ORVHUB_CPU[0], WEB01_CPU[0]]),
        ]
        for fields, expected in cases:
            what = "QX_Get %r" % fields
            table = self.one_table(client.call("QX_Get", dict(fields, table=CPU_TABLE)), CPU_TABLE, what)
            self.assertEqual(self.cpu_rows(table), expected, what)
            self.assertEqual(table["object"], "Cpu_Use", what)
            self.assertIsNone(table["handle"], what + ": not persistent")

    def check_persistent_request(self, client):
        # By attributes: persist="yes", then handle="N" with new filter values; the target is
        # the first request's.
        first = self.one_table(client.call("QX_Get", {"table": CPU_TABLE, "target": SYSTEM,
                                                      "filter": ["CPU;EQ;0"], "@persist": "yes"}),
                               CPU_TABLE, "persist=yes")
        handle = first["handle"]
        self.assertRegex(handle or "", r"^[1-9][0-9]*$", "persist=yes answers a handle")
        self.assertEqual(self.cpu_rows(first), [WEB01_CPU[1]])
        resumed = self.one_table(client.call("QX_Get", {"table": CPU_TABLE, "filter": ["CPU;EQ;1"],
                                                        "@handle": handle}),
                                 CPU_TABLE, "resume by handle=%s" % handle)
        self.assertEqual(resumed["handle"], handle)
        self.assertEqual(self.cpu_rows(resumed), [WEB01_CPU[2]])

        # By elements: <PersistRequest>, then <handle>N</handle> (no filters to renew).
        second = self.one_table(client.call("QX_Get", {"table": CPU_TABLE, "target": "orvhub.lnx",
                                                       "PersistRequest": "yes"}),
                                CPU_TABLE, "PersistRequest")
        other = second["handle"]
        self.assertRegex(other or "", r"^[1-9][0-9]*$", "PersistRequest answers a handle")
        self.assertNotEqual(other, handle)
        self.assertEqual(self.cpu_rows(second), ORVHUB_CPU)
        again = self.one_table(client.call("QX_Get", {"table": CPU_TABLE, "handle": other}),
                               CPU_TABLE, "resume by <handle>%s</handle>" % other)
        self.assertEqual(again["handle"], other)
        self.assertEqual(self.cpu_rows(again), ORVHUB_CPU)

        # A request with filters is resumed with new values only: a Client fault naming it.
        fault = self.faulted(client.call("QX_Get", {"table": CPU_TABLE, "handle": handle}),
                             "resume without new filter values")
        self.assertEqual(fault_kind(fault["code"]), "Client", fault)
        self.assertEqual(fault["string"], "Invalid or missing updates to resume request.")
        self.assertEqual((fault["detail"] or "").strip(), handle, DETAIL_READ % fault)

    def check_alert_and_reset(self, client, item):
        status = {"table": "Z9SRV.TSITSTSC", "filter": ["SITNAME;EQ;" + SITUATION,
                                                        "ORIGINNODE;EQ;" + SYSTEM,
                                                        "ATOMIZE;EQ;" + item]}
        target = {"name": SITUATION, "source": SYSTEM, "item": item}

        def current(what):
            return self.one_table(client.call("QX_Get", status), "Z9SRV.TSITSTSC", what)["rows"]

        self.assertEqual(current("status before"), [])
        data = "cpu busy (%s)" % item
        for method, fields, state, results in [
                ("QX_Alert", dict(target, data=data), "Open", "USR=127.0.0.1;DATA=%s~" % data),
                ("QX_Reset", target, "Closed", "USR=127.0.0.1~")]:
            answer = self.one_table(client.call(method, fields), "Z9SRV.TSITSTSH", method)
            self.assertEqual(answer["rows"], [{"RC": "0"}], method)
            rows = current("status after " + method)
            self.assertEqual(len(rows), 1, rows)
            row = rows[0]
            self.assertEqual((row.get("Situation_Name"), row.get("Origin_Node"), row.get("Atomize")),
                             (SITUATION, SYSTEM, item), method)
            self.assertEqual(row.get("Status"), state, method)
            # Without a userid the client's host stands for the user.
            self.assertEqual(row.get("Results"), results, method)

    def check_refused_statement(self, client):
        fault = self.faulted(client.call("QX_SQL", {"sql": BAD_SQL, "table": CPU_TABLE}),
                             "QX_SQL " + BAD_SQL)
        # The statement is the client's: a Client fault, with the hub's message as detail.
        self.assertEqual(fault_kind(fault["code"]), "Client", fault)
        self.assertEqual(fault["string"], "Unable to start request (1105)", fault)
        self.assertIn("NOSUCH", fault["detail"] or "", DETAIL_READ % fault)

    def check_toolkit(self, name, make):
        work = os.path.join(self.work, name)
        os.makedirs(work)
        client = make(self.wsdl, work)
        try:
            for part, check in [
                    ("QX_Get with filters", lambda: self.check_filtered_get(client)),
                    ("persistent request", lambda: self.check_persistent_request(client)),
                    ("QX_Alert and QX_Reset", lambda: self.check_alert_and_reset(client, "e2e-" + name)),
                    ("refused QX_SQL", lambda: self.check_refused_statement(client))]:
                with self.subTest(toolkit=name, part=part):
                    check()
        finally:
            client.close()


class SoapToolkits(ToolkitChecks, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.start_gateway()

    # -- the toolkits ---------------------------------------------------------------------

    def test_zeep(self):
        self.check_toolkit("zeep", lambda wsdl, work: ZeepClient(wsdl))

    def test_suds(self):
        self.check_toolkit("suds", lambda wsdl, work: SudsClient(wsdl))

    def test_php_soapclient(self):
        self.check_toolkit("php", php_client)

    def test_gsoap(self):
        self.check_toolkit("gsoap", gsoap_client)

    def test_jaxws(self):
        self.check_toolkit("jaxws", jaxws_client)

    # -- what the generated clients rely on -----------------------------------------------

    def test_wsdl_names_the_address_reached(self):
        # The clients above post where the WSDL says: it must be this gateway's service.
        self.assertEqual(self.served_address(), self.gateway.service)

    def test_fault_comes_with_http_500(self):
        # SOAP 1.1 over HTTP: a fault is an HTTP 500 answer whose body is the envelope.
        envelope = ('<SOAP-ENV:Envelope xmlns:SOAP-ENV="%s"><SOAP-ENV:Body>'
                    '<ns:QX_SQL xmlns:ns="urn:orvane:listsit"><sql>%s</sql><table>%s</table>'
                    '</ns:QX_SQL></SOAP-ENV:Body></SOAP-ENV:Envelope>' % (ENV_NS, BAD_SQL, CPU_TABLE))
        request = urllib.request.Request(self.gateway.service, data=envelope.encode(),
                                         headers={"Content-Type": "text/xml; charset=utf-8",
                                                  "SOAPAction": '""'})
        try:
            with urllib.request.urlopen(request, timeout=30) as reply:
                status, kind, body = reply.status, reply.headers.get("Content-Type", ""), reply.read()
        except urllib.error.HTTPError as reply:
            status, kind, body = reply.code, reply.headers.get("Content-Type", ""), reply.read()
        self.assertIn("<SOAP-ENV:Fault>", body.decode("utf-8", "replace"))
        self.assertRegex(kind, r"^text/xml\b")
        self.assertEqual(status, 500, body.decode("utf-8", "replace"))



class ZeepOverHttps(ToolkitChecks, unittest.TestCase):
    """The zeep client generated from the WSDL served over HTTPS (KDH_TLS_CERT, KDH_TLS_KEY)."""

    @classmethod
    def setUpClass(cls):
        cls.certs = tempfile.mkdtemp(prefix="orvane-certs-")
        subprocess.run([os.path.join(gateway_instance.ROOT, "tests", "support", "make-test-certs"),
                        cls.certs], check=True, timeout=60)
        cls.ca = os.path.join(cls.certs, "ca.pem")
        cls.tls = ssl.create_default_context(cafile=cls.ca)
        cls.start_gateway({"KDH_TLS_CERT": os.path.join(cls.certs, "server.pem"),
                           "KDH_TLS_KEY": os.path.join(cls.certs, "server.key")})

    @classmethod
    def tearDownClass(cls):
        try:
            super().tearDownClass()
        finally:
            shutil.rmtree(cls.certs, ignore_errors=True)

    def test_zeep_over_https(self):
        self.assertTrue(self.wsdl.startswith("https://"), self.wsdl)
        self.check_toolkit("zeep", lambda wsdl, work: ZeepClient(wsdl, ca=self.ca))

    def test_wsdl_names_the_https_address(self):
        self.assertEqual(self.served_address(), self.gateway.service)


if __name__ == "__main__":
    unittest.main(verbosity=2)
