// Helpers shared by the gateway's pages: the service endpoint of the page, XML parsing and
// pretty-printing, and the rendering of an answer (SOAP envelope, fault or GET answer) as
// HTML tables. Every value that comes from the hub is put into the page as text
// (textContent), never as markup.
"use strict";

var Orvane = (function () {
  var SOAP_ENV = "http://schemas.xmlsoap.org/soap/envelope/";

  // The service endpoint of this page: the folder the page was served from, such as /soap/.
  function serviceUrl() {
    return new URL("./", window.location.href).href;
  }

  // The text of an HTML page the gateway answers with (an error page, its cells apart), or
  // null when the answer is no such page.
  function htmlPageText(text) {
    if (!/^\s*(<\?xml[^>]*>\s*)?(<!DOCTYPE[^>]*>\s*)?<html[\s>]/i.test(text)) return null;
    var page = new DOMParser().parseFromString(text.replace(/</g, " <"), "text/html");
    var title = page.querySelector("title");
    if (title) title.remove();
    return (page.body ? page.body.textContent : "").replace(/\s+/g, " ").trim();
  }

  // An element with attributes and an optional text (always set as text).
  function el(tag, attrs, text) {
    var node = document.createElement(tag);
    if (attrs) {
      Object.keys(attrs).forEach(function (name) { node.setAttribute(name, attrs[name]); });
    }
    if (text !== undefined && text !== null) node.textContent = String(text);
    return node;
  }

  // Parses XML text; returns {doc} or {error} with the parser's message.
  function parseXml(text) {
    var doc = new DOMParser().parseFromString(text, "application/xml");
    var err = doc.getElementsByTagName("parsererror");
    if (err.length > 0) return { error: err[0].textContent.trim() };
    return { doc: doc };
  }

  function childElements(node) {
    var out = [];
    for (var c = node.firstElementChild; c; c = c.nextElementSibling) out.push(c);
    return out;
  }

  function firstChildNamed(node, name) {
    for (var c = node.firstElementChild; c; c = c.nextElementSibling) {
      if (c.localName === name) return c;
    }
    return null;
  }

  // A hub timestamp (16 digits CYYMMDDHHMMSSmmm, C the century: 1 for 2000-2099) as
  // "YYYY-MM-DD HH:MM:SS" (with ".mmm" when there are milliseconds), or null for any other text.
  function hubTime(text) {
    var m = /^([01])(\d\d)(\d\d)(\d\d)(\d\d)(\d\d)(\d\d)(\d\d\d)$/.exec(text || "");
    if (!m || +m[3] < 1 || +m[3] > 12 || +m[4] < 1 || +m[4] > 31 || +m[5] > 23 || +m[6] > 59 ||
        +m[7] > 59) return null;
    return (1900 + 100 * +m[1] + +m[2]) + "-" + m[3] + "-" + m[4] + " " + m[5] + ":" + m[6] + ":" +
      m[7] + (m[8] !== "000" ? "." + m[8] : "");
  }

  // The names of the status letters (DELTASTAT), as the catalog gives them in the rows view.
  var STATUS_NAMES = { Y: "Open", N: "Closed", A: "Acknowledged", E: "Reopened", L: "Stopped",
                       X: "Problem" };

  // Fills a cell with a hub value as a person reads it: a timestamp as a date and time, a
  // status letter by its name, the expiry an acknowledgement keeps in its global timestamp
  // labelled as such; the raw value shows on hover. `column` names the value, `status` is
  // the status of its row (a name or a letter).
  function showValue(td, text, column, status) {
    var time = hubTime(text);
    var acknowledged = status === "Acknowledged" || status === "A";
    if (time) {
      td.textContent = time;
      td.title = text;
      td.classList.add("time");
    } else if (/^(Status|DELTASTAT|deltastat)$/.test(column) && STATUS_NAMES[text]) {
      td.textContent = STATUS_NAMES[text];
      td.title = "status " + text;
    } else if (/(Global_Timestamp|GBLTMSTMP|gbltime)$/.test(column) && acknowledged && text) {
      td.textContent = "acknowledgement expiry " + text;
      td.title = column + " = " + text + ": an acknowledgement keeps its expiry here";
    } else {
      td.textContent = text;
    }
  }

  // Every element of the given local name below node (namespace ignored), in document order.
  function descendants(node, name) {
    return Array.prototype.slice.call(node.getElementsByTagNameNS("*", name));
  }

  function hasAncestor(node, name, stop) {
    for (var p = node.parentElement; p && p !== stop; p = p.parentElement) {
      if (p.localName === name) return true;
    }
    return false;
  }

  function escapeXml(s) {
    return s.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;");
  }

  // XML text with indentation, as spans for tags, attributes and text (shown escaped, as
  // written in XML).
  function prettyXml(node) {
    var frag = document.createDocumentFragment();
    function span(cls, text) { frag.appendChild(el("span", { "class": cls }, text)); }
    function plain(text) { frag.appendChild(document.createTextNode(text)); }
    function walk(n, depth) {
      var pad = "  ".repeat(depth);
      if (n.nodeType === Node.COMMENT_NODE) { plain(pad); span("comment", "<!--" + n.data + "-->"); plain("\n"); return; }
      if (n.nodeType === Node.PROCESSING_INSTRUCTION_NODE) { plain(pad); span("comment", "<?" + n.target + " " + n.data + "?>"); plain("\n"); return; }
      if (n.nodeType !== Node.ELEMENT_NODE) return;
      plain(pad);
      span("tag", "<" + n.nodeName);
      for (var i = 0; i < n.attributes.length; i++) {
        var a = n.attributes[i];
        plain(" ");
        span("attr", a.name + "=\"" + escapeXml(a.value).replace(/"/g, "&quot;") + "\"");
      }
      var kids = Array.prototype.filter.call(n.childNodes, function (c) {
        return c.nodeType !== Node.TEXT_NODE && c.nodeType !== Node.CDATA_SECTION_NODE ||
               c.data.trim() !== "";
      });
      if (kids.length === 0) { span("tag", "/>"); plain("\n"); return; }
      var onlyText = kids.every(function (c) {
        return c.nodeType === Node.TEXT_NODE || c.nodeType === Node.CDATA_SECTION_NODE;
      });
      span("tag", ">");
      if (onlyText) {
        span("text", escapeXml(n.textContent));
      } else {
        plain("\n");
        kids.forEach(function (c) {
          if (c.nodeType === Node.TEXT_NODE || c.nodeType === Node.CDATA_SECTION_NODE) {
            plain("  ".repeat(depth + 1)); span("text", escapeXml(c.data.trim())); plain("\n");
          } else {
            walk(c, depth + 1);
          }
        });
        plain(pad);
      }
      span("tag", "</" + n.nodeName + ">");
      plain("\n");
    }
    for (var c = node.firstChild; c; c = c.nextSibling) walk(c, 0);
    return frag;
  }

  // A table of result rows; the column heads are the union of the rows' columns in the
  // order they first appear. Cells that carry tables (a parsed RESULTS column) show them.
  function rowsTable(rows) {
    var heads = [];
    rows.forEach(function (row) {
      childElements(row).forEach(function (c) {
        if (heads.indexOf(c.localName) < 0) heads.push(c.localName);
      });
    });
    var table = el("table", { "class": "rows" });
    var tr = el("tr");
    heads.forEach(function (h) { tr.appendChild(el("th", null, h)); });
    table.appendChild(el("thead")).appendChild(tr);
    var body = table.appendChild(el("tbody"));
    rows.forEach(function (row) {
      var line = body.appendChild(el("tr"));
      var statusNode = firstChildNamed(row, "Status") || firstChildNamed(row, "DELTASTAT");
      var status = statusNode ? statusNode.textContent : "";
      heads.forEach(function (h) {
        var cellNode = firstChildNamed(row, h);
        var td = line.appendChild(el("td"));
        if (!cellNode) return;
        if (cellNode.getAttribute("dt") === "number") td.className = "num";
        if (cellNode.firstElementChild) {
          childElements(cellNode).forEach(function (inner) {
            if (inner.localName === "PREDICATE") td.appendChild(el("div", { "class": "predicate" }, inner.textContent));
            else if (inner.localName === "TABLE") td.appendChild(tableSection(inner));
          });
        } else {
          showValue(td, cellNode.textContent, h, status);
        }
      });
    });
    return table;
  }

  // Situation events: one line per event with its managed objects and their states.
  function eventsTable(events) {
    var table = el("table", { "class": "rows events" });
    var tr = el("tr");
    ["Situation", "Status", "Origin", "Node", "Item", "Local time", "Global time", "Managed objects"]
      .forEach(function (h) { tr.appendChild(el("th", null, h)); });
    table.appendChild(el("thead")).appendChild(tr);
    var body = table.appendChild(el("tbody"));
    events.forEach(function (ev) {
      var line = body.appendChild(el("tr"));
      var status = ev.getAttribute("deltastat");
      ["name", "deltastat", "origin", "node", "atom", "lcltime", "gbltime"].forEach(function (a) {
        showValue(line.appendChild(el("td")), ev.getAttribute(a) || "", a, status);
      });
      var mos = line.appendChild(el("td"));
      childElements(ev).forEach(function (mo) {
        if (mo.localName === "MO") {
          mos.appendChild(el("div", null, mo.getAttribute("name") + " (" + mo.getAttribute("state") + ")"));
        }
      });
    });
    return table;
  }

  // One TABLE element of an answer as a section with its heading and rows.
  function tableSection(tableNode) {
    var section = el("section", { "class": "result" });
    var head = section.appendChild(el("h2"));
    var object = firstChildNamed(tableNode, "OBJECT");
    head.appendChild(document.createTextNode((object ? object.textContent : "") + " "));
    head.appendChild(el("span", { "class": "tablename" }, tableNode.getAttribute("name") || ""));
    if (tableNode.hasAttribute("handle")) {
      head.appendChild(el("span", { "class": "handle" }, " handle " + tableNode.getAttribute("handle")));
    }
    for (var p = tableNode.parentElement; p; p = p.parentElement) {
      if (p.localName === "XML" && p.hasAttribute("ID")) {
        head.appendChild(el("span", { "class": "handle" }, " sub-request " + p.getAttribute("ID")));
        break;
      }
    }
    var data = firstChildNamed(tableNode, "DATA");
    var items = data ? childElements(data) : [];
    var events = items.filter(function (n) { return n.localName === "Situation"; });
    var rows = items.filter(function (n) { return n.localName === "ROW"; });
    if (events.length > 0) {
      section.appendChild(el("p", { "class": "count" }, events.length + " event(s)"));
      section.appendChild(el("div", { "class": "scroll" })).appendChild(eventsTable(events));
    } else if (rows.length > 0) {
      section.appendChild(el("p", { "class": "count" }, rows.length + " row(s)"));
      section.appendChild(el("div", { "class": "scroll" })).appendChild(rowsTable(rows));
    } else {
      section.appendChild(el("p", { "class": "note" }, "No rows."));
    }
    return section;
  }

  // Renders a parsed answer into container: a fault, the GET request's parameters, every
  // outermost TABLE, and the notes a meta request writes (messages, errors, transforms).
  // Returns "fault", "rows" or "empty".
  function renderAnswer(doc, container) {
    var root = doc.documentElement;
    var fault = doc.getElementsByTagNameNS(SOAP_ENV, "Fault")[0];
    if (fault) {
      var box = container.appendChild(el("div", { "class": "error" }));
      var code = firstChildNamed(fault, "faultcode");
      var text = firstChildNamed(fault, "faultstring");
      var detail = firstChildNamed(fault, "detail");
      box.appendChild(el("strong", null, text ? text.textContent : "Fault"));
      if (code) box.appendChild(el("div", { "class": "hint" }, code.textContent));
      if (detail) box.appendChild(el("pre", null, detail.textContent));
      return "fault";
    }
    var parms = descendants(root, "PARMS")[0];
    if (parms) {
      childElements(parms).forEach(function (p) {
        if (p.localName === "error") container.appendChild(el("p", { "class": "error" }, p.textContent));
      });
      var items = childElements(parms).filter(function (p) { return p.localName !== "error"; });
      if (items.length > 0) {
        var section = container.appendChild(el("section"));
        section.appendChild(el("h2", null, "Request"));
        var table = section.appendChild(el("table", { "class": "parms" }));
        items.forEach(function (p) {
          var tr = table.appendChild(el("tr"));
          tr.appendChild(el("th", null, p.localName));
          tr.appendChild(el("td", null, p.textContent));
        });
      }
    }
    ["MESSAGE", "error", "transform"].forEach(function (name) {
      descendants(root, name).forEach(function (n) {
        if (hasAncestor(n, "PARMS", root)) return;
        var cls = name === "MESSAGE" ? "note" : "error";
        container.appendChild(el("p", { "class": cls }, name + ": " + n.textContent));
      });
    });
    var tables = descendants(root, "TABLE").filter(function (t) { return !hasAncestor(t, "TABLE", root); });
    tables.forEach(function (t) { container.appendChild(tableSection(t)); });
    if (tables.length === 0) {
      container.appendChild(el("p", { "class": "note" }, "The answer holds no table."));
      return "empty";
    }
    return "rows";
  }

  return {
    SOAP_ENV: SOAP_ENV,
    serviceUrl: serviceUrl,
    htmlPageText: htmlPageText,
    el: el,
    parseXml: parseXml,
    childElements: childElements,
    descendants: descendants,
    hubTime: hubTime,
    prettyXml: prettyXml,
    renderAnswer: renderAnswer
  };
})();
