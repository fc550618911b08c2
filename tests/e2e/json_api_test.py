#!/usr/bin/python3
# The JSON face with a real client (python3-requests) against a running orvane-server: the
# OpenAPI description it serves is checked for its form (OpenAPI 3.1, every reference found,
# every schema a valid JSON Schema 2020-12 schema, an answer described for every operation)
# and linted with @redocly/cli (npm, installed by scripts/install-deps into ORVANE_NPM_DIR);
# a Node client with the built-in fetch (json_node_client.mjs) reads, pages and posts;
# and every answer the client receives, rows, listings, the posted alert and the problem
# documents, is validated with python3-jsonschema against the schema the description gives
# for its path, method and status.
import json
import os
import re
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gateway_instance  # noqa: E402

import jsonschema  # noqa: E402
import requests  # noqa: E402

METHODS = ("get", "put", "post", "delete", "patch", "head", "options")


def resolve(document, node):
    """The node a {"$ref": "#/..."} names (followed until it is no reference)."""
    while isinstance(node, dict) and "$ref" in node:
        ref = node["$ref"]
        if not ref.startswith("#/"):
            raise AssertionError("reference outside the document: %s" % ref)
        target = document
        for part in ref[2:].split("/"):
            part = part.replace("~1", "/").replace("~0", "~")
            if not isinstance(target, dict) or part not in target:
                raise AssertionError("reference not found: %s" % ref)
            target = target[part]
        node = target
    return node


def references(node):
    if isinstance(node, dict):
        for key, value in node.items():
            if key == "$ref":
                yield value
            else:
                yield from references(value)
    elif isinstance(node, list):
        for value in node:
            yield from references(value)


class JsonApi(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.gateway = gateway_instance.Gateway().start()
        cls.base = cls.gateway.base
        try:
            cls.document = requests.get(cls.base + "/api/v1/openapi.json", timeout=30).json()
        except BaseException:
            cls.gateway.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.gateway.stop()
        if cls.gateway.exit_code != 0:
            raise AssertionError("orvane-server did not stop in order (exit %r)"
                                 % cls.gateway.exit_code)

    # --- the description itself ---

    def test_the_description_is_openapi_3_1(self):
        d = self.document
        self.assertTrue(d["openapi"].startswith("3.1."), d["openapi"])
        self.assertTrue(d["info"]["title"] and d["info"]["version"])
        for ref in references(d):
            resolve(d, {"$ref": ref})
        checker = jsonschema.Draft202012Validator
        for name, schema in d["components"]["schemas"].items():
            with self.subTest(schema=name):
                checker.check_schema(schema)
        for path, item in d["paths"].items():
            self.assertTrue(path.startswith("/"), path)
            names = set(re.findall(r"{([^}]+)}", path))
            operations = [m for m in METHODS if m in item]
            self.assertTrue(operations, path)
            for method in operations:
                op = item[method]
                declared = {resolve(d, p)["name"] for p in item.get("parameters", []) + op.get("parameters", [])
                            if resolve(d, p)["in"] == "path"}
                self.assertEqual(declared, names, "%s %s: path parameters" % (method, path))
                self.assertTrue(op.get("responses"), "%s %s" % (method, path))
                for status, response in op["responses"].items():
                    response = resolve(d, response)
                    self.assertIn("description", response)
                    for media in response.get("content", {}).values():
                        checker.check_schema(media["schema"])
        # The same document under a hub's service.
        under = requests.get(self.base + "/soap/api/v1/openapi.json", timeout=30).json()
        self.assertEqual(under, d)

    def test_the_description_passes_redoclys_lint(self):
        npm_dir = os.environ.get("ORVANE_NPM_DIR", "/usr/local/lib/orvane-npm")
        redocly = os.path.join(npm_dir, "node_modules", ".bin", "redocly")
        if not os.access(redocly, os.X_OK):
            self.fail("%s is missing: scripts/install-deps test installs @redocly/cli" % redocly)
        with tempfile.TemporaryDirectory(prefix="orvane-openapi-") as folder:
            path = os.path.join(folder, "openapi.json")
            with open(path, "w") as f:
                json.dump(self.document, f)
            config = os.path.join(os.path.dirname(os.path.abspath(__file__)), "redocly.yaml")
            run = subprocess.run([redocly, "lint", "--config", config, "--format=stylish", path],
                                 capture_output=True, text=True, timeout=240,
                                 env=dict(os.environ, REDOCLY_TELEMETRY="off",
                                          REDOCLY_SUPPRESS_UPDATE_NOTICE="true"))
            report = run.stdout + run.stderr
            self.assertEqual(run.returncode, 0, report)
            # Problems are listed one a line as "LINE:COLUMN  error|warning  RULE  text".
            problems = [l for l in report.splitlines() if re.match(r"\s*\d+:\d+\s+(error|warning)\s", l)]
            self.assertEqual(problems, [], report)
            self.assertIn("Your API description is valid", report)

    # --- answers against the description ---

    def schema_for(self, template, method, status, media):
        d = self.document
        op = d["paths"][template][method]
        response = op["responses"].get(str(status)) or op["responses"].get("default")
        self.assertIsNotNone(response, "%s %s answered %d, which it does not describe"
                             % (method, template, status))
        response = resolve(d, response)
        content = response.get("content", {})
        self.assertIn(media, content, "%s %s %d: %s is not described" % (method, template, status, media))
        schema = dict(content[media]["schema"])
        schema["components"] = d["components"]  # the schema's own references resolve in it
        schema["$schema"] = "https://json-schema.org/draft/2020-12/schema"
        return schema

    def check(self, method, path, template, status, **kwargs):
        reply = requests.request(method, self.base + path, timeout=30, **kwargs)
        self.assertEqual(reply.status_code, status, "%s %s: %s" % (method, path, reply.text))
        media = reply.headers["Content-Type"].split(";")[0]
        schema = self.schema_for(template, method.lower(), status, media)
        body = reply.json()
        jsonschema.Draft202012Validator(schema).validate(body)
        self.assertTrue(reply.headers.get("X-Request-Id"))
        return body

    def test_answers_match_their_schemas(self):
        tables = "/{hub}/api/v1/tables/{table}"
        objects = "/{hub}/api/v1/objects/{object}"
        situations = "/{hub}/api/v1/situations"
        cases = [
            ("GET", "/api/v1/", "/api/v1", 200, {}),
            ("GET", "/api/v1", "/api/v1", 200, {}),
            ("GET", "/soap/api/v1/tables/OLNX.CPUUSE?target=web01.lnx", tables, 200, {}),
            ("GET", "/soap/api/v1/tables/OLNX.CPUUSE?limit=2&columns=CPU,TIMESTAMP", tables, 200, {}),
            ("GET", "/soap/api/v1/tables/OLNX.CPUUSE?history=yes&limit=3", tables, 200, {}),
            ("GET", "/soap/api/v1/objects/Log_Event?raw=yes", objects, 200, {}),
            ("GET", "/soap/api/v1/tables/Z9SRV.TSITSTSC?filter=DELTASTAT,EQ,Y", tables, 200, {}),
            ("GET", "/soap/api/v1/situations", situations, 200, {}),
            ("GET", "/soap/api/v1/situations?type=Linux%20OS", situations, 200, {}),
            ("GET", "/soap/api/v1/situations?system=web01.lnx", situations, 200, {}),
            ("GET", "/soap/api/v1/events", "/{hub}/api/v1/events", 200, {}),
            ("POST", "/soap/api/v1/situations/Linux_CPU_Busy_Warn/alert",
             "/{hub}/api/v1/situations/{name}/{method}", 200,
             {"json": {"source": "web01.lnx", "item": "cpu0", "data": {"Cpu_Use.Busy_Percent": 91}}}),
            ("POST", "/soap/api/v1/situations/Linux_CPU_Busy_Warn/acknowledge",
             "/{hub}/api/v1/situations/{name}/{method}", 200,
             {"json": {"source": "web01.lnx", "item": "cpu0", "expire": 30}}),
            # Problems.
            ("GET", "/soap/api/v1/tables/OLNX.NOSUCH", tables, 404, {}),
            ("GET", "/soap/api/v1/tables/OLNX.CPUUSE?columns=NOSUCH", tables, 400, {}),
            ("GET", "/soap/api/v1/situations?type=No%20Such", situations, 404, {}),
            ("POST", "/soap/api/v1/situations/S/alert", "/{hub}/api/v1/situations/{name}/{method}", 415,
             {"data": "source=web01.lnx", "headers": {"Content-Type": "text/plain"}}),
            ("POST", "/soap/api/v1/situations/S/alert", "/{hub}/api/v1/situations/{name}/{method}", 400,
             {"json": {}}),
            ("GET", "/soap/api/v1/situations/S/alert", "/{hub}/api/v1/situations/{name}/{method}", 405,
             {"_describe_as": "post"}),
        ]
        for method, path, template, status, kwargs in cases:
            with self.subTest(method=method, path=path):
                describe_as = kwargs.pop("_describe_as", None)
                if describe_as is None:
                    self.check(method, path, template, status, **kwargs)
                    continue
                # A method the path does not take: a problem as the path's own are.
                reply = requests.request(method, self.base + path, timeout=30, **kwargs)
                self.assertEqual(reply.status_code, status)
                schema = self.schema_for(template, describe_as, status, "application/problem+json")
                jsonschema.Draft202012Validator(schema).validate(reply.json())

    def test_stream_events_match_their_schema(self):
        d = self.document
        schema = dict(d["paths"]["/{hub}/api/v1/stream"]["get"]["responses"]["200"]["content"]
                      ["text/event-stream"]["schema"]["contentSchema"])
        schema["components"] = d["components"]
        with requests.get(self.base + "/soap/api/v1/stream?lastEventId=0", stream=True,
                          timeout=30) as reply:
            self.assertEqual(reply.status_code, 200)
            self.assertEqual(reply.headers["Content-Type"].split(";")[0], "text/event-stream")
            seen = 0
            for line in reply.iter_lines(decode_unicode=True):
                if line.startswith("data: "):
                    event = json.loads(line[6:])
                    jsonschema.Draft202012Validator(schema).validate(event)
                    seen += 1
                    if seen == 3:
                        break
            self.assertEqual(seen, 3)
        metrics = requests.get(self.base + "/soap/api/v1/metrics", timeout=30)
        self.assertEqual(metrics.status_code, 200)
        self.assertIn("orvane_situation_open{", metrics.text)

    def test_a_node_fetch_client(self):
        script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "json_node_client.mjs")
        run = subprocess.run(["node", script, self.base], capture_output=True, text=True, timeout=120)
        self.assertEqual(run.returncode, 0, run.stderr)
        seen = json.loads(run.stdout.strip().splitlines()[-1])
        direct = requests.get(self.base + "/soap/api/v1/tables/OLNX.CPUUSE?target=web01.lnx"
                              "&columns=CPU,BUSYPCT", timeout=30).json()
        self.assertEqual(seen["rows"], direct["rows"])
        self.assertTrue(all(isinstance(r["CPU"], int) for r in seen["rows"]), seen["rows"])
        self.assertEqual(seen["alert"]["status"], 200, seen["alert"])
        self.assertEqual(seen["alert"]["body"]["done"], True)
        self.assertEqual(seen["missing"]["status"], 404)
        self.assertEqual(seen["missing"]["type"], "application/problem+json")
        self.assertEqual(seen["missing"]["body"]["status"], 404)

    def test_paging_walks_the_rows_once(self):
        whole = self.check("GET", "/soap/api/v1/objects/Cpu_Use?columns=ORIGINNODE,CPU",
                           "/{hub}/api/v1/objects/{object}", 200)
        paged, after = [], None
        for _ in range(100):
            query = "&after=" + after if after else ""
            page = self.check("GET", "/soap/api/v1/objects/Cpu_Use?columns=ORIGINNODE,CPU&limit=3" + query,
                              "/{hub}/api/v1/objects/{object}", 200)
            paged += page["rows"]
            after = page["next"]
            if after is None:
                break
        self.assertEqual(paged, whole["rows"])


if __name__ == "__main__":
    unittest.main(verbosity=2)
