// Behaviour of the gateway's form pages (landing page, log-in, query form, hubs): shows the
// service endpoint, leaves empty fields out of a query action (an empty filter or parameter
// would make the gateway refuse the request), shows a query's answer below its form, and
// lists the hub list's hubs with the numbers that the remove action uses.
"use strict";

(function () {
  var el = Orvane.el;

  // The query string of a form without its empty fields; the action stays first.
  function queryOf(form) {
    var parts = [];
    new FormData(form).forEach(function (value, name) {
      if (typeof value === "string" && value.trim() !== "") {
        parts.push(encodeURIComponent(name) + "=" + encodeURIComponent(value));
      }
    });
    return parts.join("&");
  }

  function targetUrl(form) {
    var url = new URL(form.getAttribute("action") || "./", window.location.href);
    url.search = queryOf(form);
    return url.href;
  }

  function showAnswer(form, container) {
    var url = targetUrl(form);
    var status = document.getElementById(container.id + "-status");
    var link = document.getElementById(container.id + "-link");
    if (link) link.href = url;
    container.textContent = "";
    if (status) { status.className = "status"; status.textContent = "Running \u2026"; }
    fetch(url).then(function (response) {
      return response.text().then(function (text) { return { response: response, text: text }; });
    }).then(function (r) {
      var parsed = Orvane.parseXml(r.text);
      var kind = "raw";
      var pageText = Orvane.htmlPageText(r.text);
      if (pageText === null && parsed.doc) {
        kind = Orvane.renderAnswer(parsed.doc, container);
      } else {
        // The gateway answers a refused request with a small HTML page: show its text.
        container.appendChild(el("div", { "class": "error" }, pageText !== null ? pageText : r.text));
      }
      if (status) {
        status.className = "status " + (r.response.ok && kind !== "raw" ? "good" : "bad");
        status.textContent = "HTTP " + r.response.status;
      }
    }).catch(function (err) {
      if (status) { status.className = "status bad"; status.textContent = "No answer: " + err.message; }
    });
  }

  function prepareForms() {
    Array.prototype.forEach.call(document.querySelectorAll("form[data-drop-empty]"), function (form) {
      form.addEventListener("submit", function (e) {
        e.preventDefault();
        var answer = form.getAttribute("data-answer");
        if (answer) showAnswer(form, document.getElementById(answer));
        else window.location.href = targetUrl(form);
      });
    });
  }

  // Hubs are numbered as the remove action counts them: lines whose first "<" opens a HUB
  // tag, from 1 in file order.
  function hubNumbers(text) {
    var count = 0;
    text.split("\n").forEach(function (line) {
      var at = line.indexOf("<");
      if (at >= 0 && line.substr(at + 1, 3).toUpperCase() === "HUB") count++;
    });
    return count;
  }

  function listHubs() {
    var box = document.getElementById("hub-list");
    if (!box) return;
    fetch("kshxhubs.xml", { cache: "no-cache" }).then(function (r) {
      if (!r.ok) throw new Error("HTTP " + r.status);
      return r.text();
    }).then(function (text) {
      var parsed = Orvane.parseXml(text);
      if (parsed.error) throw new Error(parsed.error);
      var hubs = Orvane.descendants(parsed.doc, "HUB");
      box.textContent = "";
      if (hubNumbers(text) !== hubs.length) {
        box.appendChild(el("p", { "class": "error" },
          "The hub list file has HUB tags that are not one per line; its numbers cannot be shown."));
        return;
      }
      var table = box.appendChild(el("table", { "class": "rows" }));
      var head = table.appendChild(el("thead")).appendChild(el("tr"));
      ["Remove", "Number", "TAV name", "Service", "Alias", "Access lists"].forEach(function (h) {
        head.appendChild(el("th", null, h));
      });
      var body = table.appendChild(el("tbody"));
      function value(hub, name) {
        var n = Orvane.descendants(hub, name)[0];
        return n ? n.textContent.trim() : "";
      }
      hubs.forEach(function (hub, i) {
        var tr = body.appendChild(el("tr"));
        var tick = el("input", { type: "checkbox", value: String(i + 1), "aria-label": "Remove hub " + (i + 1) });
        tick.addEventListener("change", function () {
          var picked = Array.prototype.filter.call(box.querySelectorAll("input[type=checkbox]"), function (c) {
            return c.checked;
          }).map(function (c) { return "#" + c.value; });
          document.getElementById("h-list").value = picked.join("");
        });
        tr.appendChild(el("td")).appendChild(tick);
        tr.appendChild(el("td", { "class": "num" }, i + 1));
        tr.appendChild(el("td", null, value(hub, "TAV_Name")));
        tr.appendChild(el("td", null, value(hub, "Alias").toLowerCase() === "soap" ? "soap" : value(hub, "Service_Name")));
        tr.appendChild(el("td", null, value(hub, "Alias")));
        tr.appendChild(el("td", null, Orvane.descendants(hub, "Access").length > 0 ? "yes" : "no"));
      });
    }).catch(function (err) {
      box.textContent = "";
      box.appendChild(el("p", { "class": "error" }, "The hub list could not be read: " + err.message));
    });
  }

  // The login action carries the password in its query string, and the page it answers
  // with is shown under that address: take it out of the address bar and the history.
  function forgetLoginAddress() {
    var query = new URLSearchParams(window.location.search);
    if (query.has("password")) {
      history.replaceState(null, "", window.location.pathname + window.location.hash);
    }
  }

  document.addEventListener("DOMContentLoaded", function () {
    forgetLoginAddress();
    Array.prototype.forEach.call(document.querySelectorAll("[data-endpoint]"), function (n) {
      n.textContent = Orvane.serviceUrl();
    });
    prepareForms();
    listHubs();
  });
})();
