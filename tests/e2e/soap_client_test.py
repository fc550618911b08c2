#!/usr/bin/python3
# A generated SOAP client against a running orvane-server: zeep loads the WSDL the gateway
# serves, posts to the address it names, and calls QX_Get for rows of an agent
# table of the sample hub and QX_Alert, whose status row is then read back with QX_Get of
# Z9SRV.TSITSTSC; faults come back as zeep faults, and the server stops on SIGTERM with 0.
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gateway_instance  # noqa: E402

import zeep  # noqa: E402
import zeep.exceptions  # noqa: E402

ROWS_NS = "urn:vorlan-soap:attributes"


def local(tag):
    return tag.rsplit("}", 1)[-1]


def tables(answer):
    """The TABLE elements of a Success answer (zeep hands its open content as elements)."""
    return [e for e in (answer["_value_1"] or []) if local(e.tag) == "TABLE"]


def rows(answer):
    """Rows of the answer's only table, each a dict of element name to text."""
    found = tables(answer)
    if len(found) != 1:
        raise AssertionError("expected one TABLE, found %d" % len(found))
    data = found[0].find("{%s}DATA" % ROWS_NS)
    if data is None:
        return []
    return [{local(c.tag): (c.text or "") for c in row} for row in data if local(row.tag) == "ROW"]


class SoapClient(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.gateway = gateway_instance.Gateway().start()
        try:
            cls.client = zeep.Client(cls.gateway.service + "orvane.wsdl")
            # The served WSDL names the address the client reached: no address of its own.
            cls.soap = cls.client.service
        except BaseException:
            cls.gateway.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.gateway.stop()
        if cls.gateway.exit_code != 0:
            raise AssertionError("orvane-server did not stop in order on SIGTERM (exit %r)"
                                 % cls.gateway.exit_code)

    def fail_with_log(self, message):
        self.fail(message + "\n" + self.gateway.log())

    def test_get_rows_of_an_agent_table(self):
        # (arguments, the (system, cpu) pairs of the rows expected)
        cases = [
            ({"target": "web01.lnx"}, {("web01.lnx", "-1"), ("web01.lnx", "0"), ("web01.lnx", "1")}),
            ({"target": "orvhub.lnx"}, {("orvhub.lnx", "-1"), ("orvhub.lnx", "0"), ("orvhub.lnx", "1")}),
            ({"target": "web01.lnx", "filter": ["BUSYPCT;GE;98"]}, {("web01.lnx", "-1"), ("web01.lnx", "0")}),
            # Every system: db02.lnx reports through an offline server and has no rows.
            ({"filter": ["CPU;EQ;-1"]}, {("orvhub.lnx", "-1"), ("web01.lnx", "-1")}),
        ]
        for args, expected in cases:
            with self.subTest(**{k: str(v) for k, v in args.items()}):
                answer = self.soap.QX_Get(table="OLNX.CPUUSE", **args)
                got = rows(answer)
                self.assertEqual({(r["System_Name"], r["Cpu"]) for r in got}, expected)
                self.assertEqual(len(got), len(expected))
                self.assertEqual(tables(answer)[0].get("name"), "OLNX.CPUUSE")

    def test_get_named_columns_only(self):
        answer = self.soap.QX_Get(table="OLNX.CPUUSE", target="web01.lnx", column=["CPU", "BUSYPCT"],
                                  filter=["CPU;EQ;0"])
        self.assertEqual(rows(answer), [{"Cpu": "0", "Busy_Percent": "99"}])

    def test_alert_leaves_a_status_row_read_back_with_get(self):
        sit, system, item = "Linux_Disk_Space_Full", "db02.lnx", "/srv/e2e"
        status_filter = ["SITNAME;EQ;" + sit, "ORIGINNODE;EQ;" + system, "ATOMIZE;EQ;" + item]
        before = rows(self.soap.QX_Get(table="Z9SRV.TSITSTSC", filter=status_filter))
        self.assertEqual(before, [])

        self.soap.QX_Alert(name=sit, source=system, item=item, data="disk full")

        after = rows(self.soap.QX_Get(table="Z9SRV.TSITSTSC", filter=status_filter))
        if len(after) != 1:
            self.fail_with_log("expected one status row, got %r" % after)
        row = after[0]
        self.assertEqual(row["Situation_Name"], sit)
        self.assertEqual(row["Origin_Node"], system)
        self.assertEqual(row["Atomize"], item)
        self.assertEqual(row["Status"], "Open")
        # Without a userid the client's host stands for the user.
        self.assertEqual(row["Results"], "USR=127.0.0.1;DATA=disk full~")
        # The system's monitoring server holds the status.
        self.assertEqual(row["Node"], "RELAY_WEST")

        # A reset through the same client closes it again.
        self.soap.QX_Reset(name=sit, source=system, item=item)
        closed = rows(self.soap.QX_Get(table="Z9SRV.TSITSTSC", filter=status_filter))
        self.assertEqual([r["Status"] for r in closed], ["Closed"])

    def test_faults_reach_the_client(self):
        cases = [
            ("QX_Get", {"hub": "nosuch", "table": "OLNX.CPUUSE"}, "Invalid Hub Alias.", "Client"),
            ("QX_Get", {"target": "web01.lnx"}, "Invalid or missing object or table in request string.", "Client"),
            ("QX_Get", {"table": "OLNX.CPUUSE", "action": "update"}, "Invalid or missing action in query string.", "Client"),
            # db02.lnx reports through RELAY_WEST, which is offline: the hub's failure.
            ("QX_Get", {"table": "OLNX.CPUUSE", "target": "db02.lnx"}, "Managing system not online", "Server"),
        ]
        for method, args, message, kind in cases:
            with self.subTest(method=method, **args):
                with self.assertRaises(zeep.exceptions.Fault) as caught:
                    getattr(self.soap, method)(**args)
                self.assertEqual(caught.exception.message, message)
                self.assertEqual(caught.exception.code, "SOAP-ENV:" + kind)
        # The server still answers after the faults.
        self.assertEqual(len(rows(self.soap.QX_Get(table="OLNX.CPUUSE", target="orvhub.lnx"))), 3)


if __name__ == "__main__":
    unittest.main(verbosity=2)
