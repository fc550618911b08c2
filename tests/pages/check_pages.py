#!/usr/bin/python3
# Static checks of the gateway's pages and files (data/HTML): every XML file and page is
# well-formed, the hub list names the sample hub under the alias soap in the form the
# gateway rewrites line by line, no file reaches outside the gateway, the WSDL loads in zeep
# and makes clients write unprefixed method elements, the console's methods and examples
# agree with the WSDL, and rows.xsl renders rows, events and errors as HTML tables.
import copy
import os
import re
import sys
import unittest
import xml.etree.ElementTree as ET

ROOT = os.environ.get("ORVANE_SOURCE_DIR") or os.path.abspath(
    os.path.join(os.path.dirname(__file__), "..", ".."))
HTML = os.path.join(ROOT, "data", "HTML")
SOAP_ENV = "http://schemas.xmlsoap.org/soap/envelope/"
XSD = "http://www.w3.org/2001/XMLSchema"
WSDL = os.path.join(HTML, "orvane.wsdl")
GATEWAY_NS = "urn:orvane:listsit"

METHODS = ["QX_Get", "QX_SQL", "QX_Alert", "QX_Acknowledge", "QX_Reset", "QX_Resurface",
           "QX_Activate", "QX_Deactivate", "QX_Thresholds", "QX_WTO", "QX_Action",
           "QX_Export", "QX_EMail", "QX_Redirect", "QX_Execute"]

# URIs that name namespaces or bindings and are never fetched.
NAMESPACE_URIS = {
    "http://schemas.xmlsoap.org/soap/envelope/",
    "http://schemas.xmlsoap.org/soap/encoding/",
    "http://schemas.xmlsoap.org/wsdl/",
    "http://schemas.xmlsoap.org/wsdl/soap/",
    "http://schemas.xmlsoap.org/soap/http",
    "http://www.w3.org/2001/XMLSchema",
    "http://www.w3.org/1999/XSL/Transform",
    "http://java.sun.com/xml/ns/jaxb",
}
LOOPBACK = re.compile(r"^https?://(127\.0\.0\.1|localhost|\[::1\])(:[0-9]+)?(/|$)")


def files(*extensions):
    return sorted(os.path.join(HTML, n) for n in os.listdir(HTML) if n.rsplit(".", 1)[-1] in extensions)


def local(tag):
    return tag.rsplit("}", 1)[-1]


class WellFormed(unittest.TestCase):
    def test_every_xml_file_and_page_parses(self):
        # Pages are kept well-formed (polyglot markup), so a broken tag shows here.
        found = files("xml", "xsl", "wsdl", "htm")
        self.assertTrue(found, "no files in " + HTML)
        for path in found:
            with self.subTest(file=os.path.basename(path)):
                ET.parse(path)

    def test_file_names_are_lower_case(self):
        # The gateway lower-cases the path before it opens a file.
        for name in os.listdir(HTML):
            self.assertEqual(name, name.lower(), name)


class HubList(unittest.TestCase):
    def setUp(self):
        self.path = os.path.join(HTML, "kshxhubs.xml")
        with open(self.path, encoding="utf-8") as f:
            self.lines = f.read().split("\n")
        self.hubs = list(ET.parse(self.path).getroot().iter("HUB"))

    def test_sample_hub_under_alias_soap(self):
        with open(os.path.join(ROOT, "data", "hub", "sample.sql"), encoding="utf-8") as f:
            node_id = re.search(r"'NODEID',\s*'([^']+)'", f.read()).group(1)
        soap = [h for h in self.hubs if (h.findtext(".//Alias") or "").strip().lower() == "soap"]
        self.assertEqual(len(soap), 1)
        self.assertEqual(soap[0].findtext(".//TAV_Name").strip(), node_id)
        for hub in self.hubs:
            self.assertTrue((hub.findtext(".//TAV_Name") or "").strip())
            self.assertTrue((hub.findtext(".//Alias") or "").strip())

    def test_lines_suit_the_line_based_rewrite(self):
        # Adding inserts before the line whose first "<" opens the closing ENTERPRISE tag;
        # removing counts lines whose first "<" opens a HUB tag. Comments must not fool either.
        def opens(line, name):
            at = line.find("<")
            return at >= 0 and line[at + 1:at + 1 + len(name)].upper() == name

        hub_lines = [i for i, l in enumerate(self.lines) if opens(l, "HUB")]
        end_lines = [i for i, l in enumerate(self.lines) if opens(l, "/ENTERPRISE")]
        self.assertEqual(len(hub_lines), len(self.hubs))
        self.assertEqual(len(end_lines), 1)
        self.assertTrue(all(i < end_lines[0] for i in hub_lines))
        self.assertEqual(ET.parse(self.path).getroot().tag, "ENTERPRISE")


class NoOutsideResources(unittest.TestCase):
    def test_no_outside_url(self):
        for path in files("xml", "xsl", "wsdl", "htm", "js", "css"):
            with open(path, encoding="utf-8") as f:
                text = f.read()
            for url in re.findall(r"https?://[^\s\"'<>)]+", text):
                with self.subTest(file=os.path.basename(path), url=url):
                    self.assertTrue(url in NAMESPACE_URIS or LOOPBACK.match(url),
                                    "outside URL " + url)

    def test_links_name_files_of_the_directory(self):
        names = set(os.listdir(HTML))
        for path in files("htm", "xsl"):
            for node in ET.parse(path).iter():
                for attr in ("href", "src"):
                    ref = node.get(attr)
                    if ref is None:
                        continue
                    with self.subTest(file=os.path.basename(path), ref=ref):
                        self.assertNotRegex(ref, r"^(//|[a-z]+:)", "not a relative link")
                        target = re.split(r"[?#]", ref)[0]
                        if target not in ("", "./"):
                            self.assertIn(target, names)


class ConsoleCatalogue(unittest.TestCase):
    def setUp(self):
        self.methods = ET.parse(os.path.join(HTML, "methods.xml")).getroot().findall("method")

    def test_every_field_says_what_it_is_for(self):
        # The console shows the element name anyway: a hint says what the field is for.
        for method in self.methods:
            for field in method.findall("field"):
                with self.subTest(method=method.get("name"), field=field.get("name")):
                    hint = field.get("hint") or ""
                    self.assertGreater(len(hint.split()), 2, "no hint beyond a word or two")
                    self.assertNotEqual(hint.strip().lower(), field.get("name").lower())

    def test_example_needs_are_of_known_kinds(self):
        for method in self.methods:
            for example in method.findall("example"):
                for need in (example.get("needs") or "").split():
                    with self.subTest(example=example.get("title"), need=need):
                        kind, _, value = need.partition(":")
                        self.assertIn(kind, ("hub", "receiver", "endpoint"))
                        self.assertTrue(value)
        # The examples that name a hub of their own need it.
        for method in self.methods:
            for example in method.findall("example"):
                hubs = {h.text for h in example.iter("hub")} - {"soap"}
                needs = set((example.get("needs") or "").split())
                for hub in hubs:
                    with self.subTest(example=example.get("title"), hub=hub):
                        self.assertIn("hub:" + hub, needs)


class Scripts(unittest.TestCase):
    def test_values_reach_the_page_as_text(self):
        # Hub values are set with textContent; markup from text would let a value run script.
        for path in files("js", "htm"):
            with open(path, encoding="utf-8") as f:
                text = f.read()
            with self.subTest(file=os.path.basename(path)):
                self.assertIsNone(re.search(r"innerHTML|outerHTML|insertAdjacentHTML|document\.write|\beval\(", text))


def schema_of_requests():
    """The WSDL's schema of the request elements: the one of the gateway's namespace."""
    schemas = list(ET.parse(WSDL).getroot().iter("{%s}schema" % XSD))
    if len(schemas) != 1:
        raise AssertionError("the WSDL has %d schemas, not one" % len(schemas))
    if schemas[0].get("targetNamespace") != GATEWAY_NS:
        raise AssertionError("the request schema is not in " + GATEWAY_NS)
    return schemas[0]


def unprefixed(name):
    return name.split(":", 1)[-1] if name else name


class Grammar:
    """Element order, types and attributes of the request schema, so that examples written
    in any order (the gateway does not care) can be checked against it."""

    def __init__(self, schema):
        self.types = {}
        self.globals = {}
        for node in schema:
            if node.tag == "{%s}complexType" % XSD:
                children = []
                for el in node.iter("{%s}element" % XSD):
                    name = el.get("name") or unprefixed(el.get("ref"))
                    children.append((name, unprefixed(el.get("type")) or self.globals_type_later(el)))
                self.types[node.get("name")] = children
            elif node.tag == "{%s}element" % XSD:
                self.globals[node.get("name")] = unprefixed(node.get("type"))

    @staticmethod
    def globals_type_later(el):
        return ("ref", unprefixed(el.get("ref"))) if el.get("ref") else None

    def child_type(self, type_name, child):
        for name, t in self.types.get(type_name, []):
            if name == child:
                if isinstance(t, tuple):
                    return self.globals.get(t[1])
                return t
        return None

    def reorder(self, element, type_name):
        order = [name for name, _ in self.types.get(type_name, [])]
        if not order:
            return
        kids = list(element)
        for k in kids:
            element.remove(k)
        kids.sort(key=lambda k: order.index(k.tag) if k.tag in order else len(order))
        for k in kids:
            element.append(k)
            self.reorder(k, self.child_type(type_name, k.tag))


class Wsdl(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        import zeep  # python3-zeep (scripts/install-deps)
        from lxml import etree
        cls.zeep = zeep
        cls.etree = etree
        cls.client = zeep.Client(WSDL)
        cls.binding = cls.client.service._binding
        schema_node = schema_of_requests()
        cls.grammar = Grammar(schema_node)
        # lxml keeps the prefixes in scope (xsd:string) when the schema is taken out whole.
        for node in etree.parse(WSDL).iter("{%s}schema" % XSD):
            cls.xsd = etree.XMLSchema(etree.fromstring(etree.tostring(node)))

    def test_every_method_is_an_operation(self):
        self.assertEqual(sorted(self.binding._operations.keys()), sorted(METHODS))

    def test_generated_envelope_qualifies_the_method_only(self):
        env = self.client.create_message(
            self.client.service, "QX_Get", table="OLNX.CPUUSE", target="web01.lnx",
            column=["ORIGINNODE", "BUSYPCT"], filter=["BUSYPCT;GE;80"], persist="yes")
        body = env.find("{%s}Body" % SOAP_ENV)
        method = body[0]
        self.assertEqual(method.tag, "{%s}QX_Get" % GATEWAY_NS)
        self.assertEqual(method.get("persist"), "yes")
        # The names inside stay as the gateway reads them: no namespace.
        self.assertEqual([c.tag for c in method], ["table", "target", "filter", "column", "column"])
        # The gateway finds the method by walking first children from the top element.
        node = env
        while node is not None and self.etree.QName(node).localname not in METHODS:
            node = node[0] if len(node) else None
        self.assertIs(node, method)

    def test_sub_requests_are_unprefixed_too(self):
        env = self.client.create_message(
            self.client.service, "QX_Export", filename="cpu.xml",
            request=[{"QX_Get": {"table": "OLNX.CPUUSE"}, "id": "cpu"}, {"attach": "notes.xml"}])
        export = env.find("{%s}Body" % SOAP_ENV)[0]
        self.assertEqual(export.tag, "{%s}QX_Export" % GATEWAY_NS)
        self.assertEqual([r.get("id") for r in export.findall("request")], ["cpu", None])
        self.assertEqual(export.find("request/QX_Get/table").text, "OLNX.CPUUSE")
        self.assertEqual(export.find("request/attach").text, "notes.xml")

    def test_text_and_element_values(self):
        # A data text and an overrides block, as a generated client passes them.
        env = self.client.create_message(
            self.client.service, "QX_Alert", name="Linux_CPU_Busy_Crit", source="web01.lnx",
            data="CPU at 98% & rising")
        alert = env.find("{%s}Body" % SOAP_ENV)[0]
        self.assertEqual(alert.findtext("data"), "CPU at 98% & rising")
        situation = self.etree.fromstring(
            "<situation name=\"Linux_Disk_Space_Low\"><threshold column=\"USEDPCT\">85</threshold></situation>")
        env = self.client.create_message(
            self.client.service, "QX_Thresholds", target="web01.lnx",
            overrides={"_value_1": [situation]})
        overrides = env.find("{%s}Body/{%s}QX_Thresholds/overrides" % (SOAP_ENV, GATEWAY_NS))
        self.assertEqual(overrides.find("situation/threshold").text, "85")

    def test_answers_as_the_gateway_writes_them(self):
        head = ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<SOAP-ENV:Envelope xmlns:SOAP-ENV="
                "\"http://schemas.xmlsoap.org/soap/envelope/\"  SOAP-ENV:encodingStyle="
                "\"http://schemas.xmlsoap.org/soap/encoding/\"> <SOAP-ENV:Body>")
        success = (head + "<SOAP-CHK:Success xmlns:SOAP-CHK = \"urn:orvane:listsit\" "
                   "xmlns=\"urn:vorlan-soap:attributes\"><TABLE name=\"OLNX.CPUUSE\">\n"
                   "<OBJECT>Cpu_Use</OBJECT>\n<DATA>\n<ROW>\n<System_Name>web01.lnx</System_Name>\n"
                   "</ROW>\n</DATA>\n\n</TABLE>\n</SOAP-CHK:Success></SOAP-ENV:Body></SOAP-ENV:Envelope>")
        fault = (head + "<SOAP-ENV:Fault>\n<faultcode>SOAP-ENV:Client</faultcode>\n<faultstring>"
                 "Invalid Hub Alias.</faultstring></SOAP-ENV:Fault></SOAP-ENV:Body></SOAP-ENV:Envelope>")

        class Reply:
            def __init__(self, text):
                self.status_code = 200
                self.content = text.encode()
                self.headers = {"Content-Type": "text/xml"}
                self.encoding = "utf-8"

        op = self.binding.get("QX_Get")
        result = self.binding.process_reply(self.client, op, Reply(success))
        tables = [e for e in result._value_1 if self.etree.QName(e).localname == "TABLE"]
        self.assertEqual([t.get("name") for t in tables], ["OLNX.CPUUSE"])
        with self.assertRaises(self.zeep.exceptions.Fault) as caught:
            self.binding.process_reply(self.client, op, Reply(fault))
        self.assertEqual(caught.exception.message, "Invalid Hub Alias.")

    def validate(self, method_element, label):
        # Checked as the gateway reads it: element names, required elements and values,
        # whatever the order the example gives them in.
        el = self.etree.fromstring(ET.tostring(method_element))
        name = self.etree.QName(el).localname
        el.tag = "{%s}%s" % (GATEWAY_NS, name)  # the gateway reads a method without one too
        self.grammar.reorder(el, self.grammar.globals.get(name))
        if not self.xsd.validate(el):
            self.fail("%s: %s" % (label, self.xsd.error_log.last_error))

    def test_console_methods_agree_with_the_wsdl(self):
        methods = ET.parse(os.path.join(HTML, "methods.xml")).getroot().findall("method")
        self.assertEqual([m.get("name") for m in methods], METHODS)
        for m in methods:
            name = m.get("name")
            element = self.client.wsdl.types.get_element(self.etree.QName(GATEWAY_NS, name))
            declared = {n for n, _ in element.type.elements}
            attributes = {n for n, _ in element.type.attributes}
            if m.get("credentials") == "direct":
                self.assertTrue({"userid", "password"} <= declared, name)
            for field in m.findall("field"):
                with self.subTest(method=name, field=field.get("name")):
                    pool = attributes if field.get("attribute") == "yes" else declared
                    self.assertIn(field.get("name"), pool)
            examples = m.findall("example")
            self.assertTrue(examples, name + " has no example")
            for ex in examples:
                with self.subTest(method=name, example=ex.get("title")):
                    self.assertEqual(len(ex), 1)
                    self.assertEqual(ex[0].tag, name)
                    self.validate(copy.deepcopy(ex[0]), name + ": " + ex.get("title"))

    def test_stored_requests_are_valid_envelopes(self):
        names = set(os.listdir(HTML))
        methods = ET.parse(os.path.join(HTML, "methods.xml")).getroot()
        for ex in methods.iter("QX_Execute"):
            self.assertIn(ex.findtext("filename"), names)
        for path in files("xml"):
            root = ET.parse(path).getroot()
            if root.tag != "{%s}Envelope" % SOAP_ENV:
                continue
            with self.subTest(file=os.path.basename(path)):
                body = root.find("{%s}Body" % SOAP_ENV)
                self.assertIn(local(body[0].tag), METHODS)
                self.validate(body[0], os.path.basename(path))


class RowsStyleSheet(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        from lxml import etree
        cls.etree = etree
        cls.transform = etree.XSLT(etree.parse(os.path.join(HTML, "rows.xsl")))

    def render(self, text):
        return self.transform(self.etree.fromstring(text.encode()))

    def test_rows_become_a_table(self):
        page = self.render(
            "<REQUEST xmlns:dt=\"urn:schemas-microsoft-com:datatypes\" >\n<PARMS>\n"
            "<action>start</action><table>SYSTEM.SYSTABLES</table></PARMS>"
            "<TABLE name=\"SYSTEM.SYSTABLES\">\n<OBJECT>Application_Table</OBJECT>\n<DATA>\n"
            "<ROW>\n<Application>OLNX</Application>\n<Columns dt=\"number\">8</Columns>\n"
            "<Title>Cpu_Use</Title></ROW>\n"
            "<ROW>\n<Application>OLOG</Application>\n<Columns dt=\"number\">7</Columns>\n"
            "<Title>Log_Event</Title></ROW>\n</DATA>\n\n</TABLE>\n</REQUEST>\n")
        table = page.find("//table[@class='rows']")
        self.assertEqual([th.text for th in table.findall("thead/tr/th")], ["Application", "Columns", "Title"])
        rows = [[td.text for td in tr.findall("td")] for tr in table.findall("tbody/tr")]
        self.assertEqual(rows, [["OLNX", "8", "Cpu_Use"], ["OLOG", "7", "Log_Event"]])
        self.assertEqual(table.find("tbody/tr/td[2]").get("class"), "num")
        parms = page.find("//table[@class='parms']")
        self.assertEqual([th.text for th in parms.findall("tr/th")], ["action", "table"])

    def test_parsed_results_show_their_tables_inside_the_cell(self):
        page = self.render(
            "<REQUEST><TABLE name=\"Z9SRV.TSITSTSC\"><OBJECT>Situation_Status_Current</OBJECT><DATA>"
            "<ROW><Situation_Name>Linux_CPU_Busy_Crit</Situation_Name><Results>"
            "<PREDICATE>CPUUSE.BUSYPCT &gt;= 95</PREDICATE>\n<TABLE name=\"OLNX.CPUUSE\">\n"
            "<OBJECT>Cpu_Use</OBJECT>\n<DATA>\n<ROW>\n<System_Name>web01.lnx</System_Name>"
            "<Busy_Percent>98</Busy_Percent></ROW>\n</DATA>\n</TABLE>\n</Results></ROW>"
            "</DATA></TABLE></REQUEST>")
        outer = page.findall("//main/section")
        self.assertEqual(len(outer), 1)  # the inner table is not repeated at the top
        cell = outer[0].find(".//tbody/tr/td[2]")
        self.assertEqual(cell.find("div[@class='predicate']").text, "CPUUSE.BUSYPCT >= 95")
        inner = cell.find(".//table[@class='rows']")
        self.assertEqual([td.text for td in inner.findall("tbody/tr/td")], ["web01.lnx", "98"])

    def test_events_list_their_managed_objects(self):
        page = self.render(
            "<REQUEST><TABLE name=\"Z9SRV.TSITSTSC\"><OBJECT>Situation_Status_Current</OBJECT><DATA>\n"
            "<Situation name='Web_Response_Slow' atom='www.example.org' gbltime='1250610080500000' "
            "lcltime='1250610080500000' origin='web01.web' node='RELAY_EAST' deltastat='Y'>"
            "<MO name='Web Front End' state='Warning' /><MO name='Web Tier Members' state='Warning' />"
            "</Situation></DATA></TABLE></REQUEST>")
        row = page.find("//table[@class='rows events']/tbody/tr")
        cells = row.findall("td")
        texts = ["".join(c.itertext()).strip() for c in cells]
        # The status by the name the rows view gives it, the times as dates, raw on hover.
        self.assertEqual(texts[:7], ["Web_Response_Slow", "Open", "web01.web", "RELAY_EAST",
                                     "www.example.org", "2025-06-10 08:05:00",
                                     "2025-06-10 08:05:00"])
        self.assertEqual(cells[1].find("span").get("title"), "status Y")
        self.assertEqual(cells[5].find("span").get("title"), "1250610080500000")
        self.assertEqual([d.text for d in cells[7].findall("div")],
                         ["Web Front End (Warning)", "Web Tier Members (Warning)"])

    def test_values_a_person_reads(self):
        page = self.render(
            "<REQUEST><TABLE name=\"Z9SRV.TSITSTSC\"><OBJECT>Situation_Status_Current</OBJECT><DATA>"
            "<ROW><Situation_Name>Linux_CPU_Busy_Crit</Situation_Name><Status>Acknowledged</Status>"
            "<Local_Timestamp>1270104054058000</Local_Timestamp><Global_Timestamp>60</Global_Timestamp>"
            "<Code>1270104054058000x</Code><Changed>1270104054058123</Changed></ROW>"
            "<ROW><Situation_Name>Linux_CPU_Busy_Warn</Situation_Name><Status>Open</Status>"
            "<Local_Timestamp>1251310250000000</Local_Timestamp><Global_Timestamp>0991231235959000"
            "</Global_Timestamp><Code>1234567890123456</Code><Changed></Changed></ROW>"
            "</DATA><MESSAGE>alert acknowledged for Linux_CPU_Busy_Crit</MESSAGE></TABLE></REQUEST>")
        rows = page.findall("//table[@class='rows']/tbody/tr")
        cells = [["".join(td.itertext()).strip() for td in tr.findall("td")] for tr in rows]
        self.assertEqual(cells, [
            ["Linux_CPU_Busy_Crit", "Acknowledged", "2027-01-04 05:40:58",
             "acknowledgement expiry 60", "1270104054058000x", "2027-01-04 05:40:58.123"],
            # Not a date: month 13 (the value is shown as it is), and a 1999 time.
            ["Linux_CPU_Busy_Warn", "Open", "1251310250000000", "1999-12-31 23:59:59",
             "1234567890123456", ""]])
        self.assertEqual(rows[0].find("td[3]/span").get("title"), "1270104054058000")
        self.assertIn("expiry", rows[0].find("td[4]/span").get("title"))
        self.assertEqual(page.find("//section[@class='result']/p[@class='note']").text,
                         "alert acknowledged for Linux_CPU_Busy_Crit")

    def test_missing_file_and_empty_answers(self):
        page = self.render("<REQUEST>\n<PARMS>\n<error>Not found</error>\n</PARMS>\n</REQUEST>")
        self.assertEqual(page.find("//p[@class='error']").text, "Not found")
        page = self.render("<REQUEST><PARMS><action>insert</action></PARMS><TABLE name=\"Z9SRV.TNODELST\">"
                           "<OBJECT>Node_List</OBJECT></TABLE></REQUEST>")
        self.assertEqual(page.find("//section[@class='result']/p").text, "No rows.")


if __name__ == "__main__":
    unittest.main(verbosity=2)
