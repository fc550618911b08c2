// The live page of situations (situations.htm): reads the hub's situations with their status
// on each system from the JSON face (api/v1/situations), shows them grouped by managed
// system, and applies each change the status stream (api/v1/stream) sends. The browser's
// EventSource reconnects by itself with the id of the last event it saw, so no change is
// lost or shown twice. Every value is put into the page as text.
"use strict";

(function () {
  var base = new URL("./", window.location.href).href;
  var cells = {};   // "system\n situation" -> the row of that situation on that system
  var changes = 0;

  function el(tag, attrs, text) {
    var node = document.createElement(tag);
    Object.keys(attrs || {}).forEach(function (name) { node.setAttribute(name, attrs[name]); });
    if (text !== undefined && text !== null) node.textContent = String(text);
    return node;
  }

  function statusClass(code) {
    return code === "Y" || code === "E" || code === "X" ? "status bad"
         : code === "N" ? "status good" : "status";
  }

  function systemTable(container, system) {
    var id = "system-" + system;
    var table = document.getElementById(id);
    if (table) return table.tBodies[0];
    var section = el("section", { "class": "result" });
    section.appendChild(el("h3", null, system));
    table = el("table", { "class": "rows", id: id, "data-system": system });
    var head = el("tr");
    ["Situation", "Item", "Status", "Time", "User"].forEach(function (t) { head.appendChild(el("th", null, t)); });
    table.appendChild(el("thead")).appendChild(head);
    table.appendChild(el("tbody"));
    section.appendChild(table);
    container.appendChild(section);
    return table.tBodies[0];
  }

  // The row of a situation (and item) on a system: found, or added.
  function rowOf(system, situation, item) {
    var key = system + "\n" + situation + "\n" + (item || "");
    if (cells[key]) return cells[key];
    var body = systemTable(document.getElementById("systems"), system);
    var row = el("tr", { "data-situation": situation, "data-item": item || "" });
    row.appendChild(el("td", null, situation));
    row.appendChild(el("td", null, item || ""));
    row.appendChild(el("td", { "class": "status" }, ""));
    row.appendChild(el("td", null, ""));
    row.appendChild(el("td", null, ""));
    body.appendChild(row);
    cells[key] = row;
    return row;
  }

  function show(row, status, code, time, user, changed) {
    var c = row.cells;
    c[2].textContent = status || "No status";
    c[2].className = statusClass(code);
    c[3].textContent = time || "";
    c[4].textContent = user || "";
    if (changed) row.setAttribute("data-changed", "yes");
  }

  function listen() {
    var live = document.getElementById("live");
    var stream = new EventSource(base + "api/v1/stream");
    stream.onopen = function () {
      live.textContent = "connected";
      live.className = "status good";
    };
    stream.onerror = function () {
      live.textContent = "reconnecting...";
      live.className = "status bad";
    };
    stream.addEventListener("status", function (event) {
      var change;
      try {
        change = JSON.parse(event.data);
      } catch (e) {
        return;
      }
      show(rowOf(change.system, change.situation, change.item), change.status, change.statusCode,
           change.time, change.user, true);
      changes++;
      document.getElementById("changes").textContent = changes + " change(s) since the page opened";
    });
  }

  function load() {
    var container = document.getElementById("systems");
    fetch(base + "api/v1/situations", { headers: { Accept: "application/json" } })
      .then(function (reply) {
        return reply.json().then(function (body) { return { ok: reply.ok, body: body }; });
      })
      .then(function (answer) {
        container.textContent = "";
        if (!answer.ok) {
          container.appendChild(el("p", { "class": "error" }, answer.body.detail || "The situations cannot be read."));
          return;
        }
        answer.body.situations.forEach(function (situation) {
          situation.systems.forEach(function (s) {
            show(rowOf(s.system, situation.name, s.item), s.status, s.statusCode, s.time, "", false);
          });
        });
        listen();
      })
      .catch(function (e) {
        container.textContent = "";
        container.appendChild(el("p", { "class": "error" }, "The situations cannot be read: " + e));
      });
  }

  document.addEventListener("DOMContentLoaded", load);
})();
