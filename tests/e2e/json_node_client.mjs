// A Node client of the JSON face with the built-in fetch: reads rows with paging, posts an
// alert and reads a problem document; prints one JSON line of what it saw for the test
// (json_api_test.py) to check. Usage: node json_node_client.mjs BASE_URL
const base = process.argv[2];

async function json(path, init) {
  const reply = await fetch(base + path, init);
  return { status: reply.status, type: reply.headers.get("content-type"), body: await reply.json() };
}

const rows = [];
let after = null;
for (let page = 0; page < 100; page++) {
  const got = await json("/soap/api/v1/tables/OLNX.CPUUSE?target=web01.lnx&columns=CPU,BUSYPCT&limit=2" +
                         (after ? "&after=" + after : ""));
  rows.push(...got.body.rows);
  after = got.body.next;
  if (after === null) break;
}
const alert = await json("/soap/api/v1/situations/Linux_CPU_Busy_Warn/alert", {
  method: "POST",
  headers: { "Content-Type": "application/json" },
  body: JSON.stringify({ source: "web01.lnx", item: "node-fetch" }),
});
const missing = await json("/soap/api/v1/tables/OLNX.NOSUCH");
console.log(JSON.stringify({ rows, alert, missing }));
