// The SOAP console (kshhsoap.htm): reads the method catalogue methods.xml, shows the fields
// of the chosen method, writes the SOAP envelope from them (the envelope can also be edited
// by hand), posts it to the page's own service endpoint and shows the answer as tables and
// as indented XML. Nothing is stored: the password lives only in its input field.
"use strict";

(function () {
  var el = Orvane.el;
  var state = { methods: [], current: null, example: null, fields: [] };

  function $(id) { return document.getElementById(id); }

  // --- method catalogue ---------------------------------------------------------------

  function readCatalogue(doc) {
    return Orvane.childElements(doc.documentElement)
      .filter(function (n) { return n.localName === "method"; })
      .map(function (n) {
        var about = Orvane.childElements(n).filter(function (c) { return c.localName === "about"; })[0];
        return {
          name: n.getAttribute("name"),
          title: n.getAttribute("title") || "",
          credentials: n.getAttribute("credentials") || "none",
          about: about ? about.textContent.replace(/\s+/g, " ").trim() : "",
          fields: Orvane.childElements(n)
            .filter(function (c) { return c.localName === "field"; })
            .map(function (f) {
              return {
                name: f.getAttribute("name"),
                label: f.getAttribute("label") || f.getAttribute("name"),
                kind: f.getAttribute("kind") || "text",
                repeat: f.getAttribute("repeat") === "yes",
                attribute: f.getAttribute("attribute") === "yes",
                more: f.getAttribute("more") === "yes",
                value: f.getAttribute("value") || "",
                options: (f.getAttribute("options") || "").split("|"),
                hint: f.getAttribute("hint") || ""
              };
            }),
          examples: Orvane.childElements(n)
            .filter(function (c) { return c.localName === "example"; })
            .map(function (e) {
              return { title: e.getAttribute("title") || "", element: e.firstElementChild,
                       needs: (e.getAttribute("needs") || "").split(/\s+/).filter(Boolean)
                         .map(function (n) {
                           var colon = n.indexOf(":");
                           return { kind: n.slice(0, colon),
                                    value: n.slice(colon + 1).replace(/\{endpoint\}/g, Orvane.serviceUrl()) };
                         }) };
            })
        };
      });
  }

  function showMethods() {
    var list = $("method-list");
    state.methods.forEach(function (m) {
      var b = el("button", { type: "button", "aria-pressed": "false", "data-method": m.name });
      b.appendChild(document.createTextNode(m.name));
      b.appendChild(el("span", { "class": "title" }, m.title));
      b.addEventListener("click", function () { selectMethod(m); });
      list.appendChild(b);
    });
  }

  // --- what the examples need ------------------------------------------------------------

  // What each kind of need asks of the gateway, in words.
  var NEEDS = {
    hub: function (v) { return "a second hub with the alias " + v + " in the hub list"; },
    receiver: function (v) { return "a mail relay (ORVANE_SMTP_HOST) and mail allowed to " + v + " (ORVANE_MAIL_ALLOW)"; },
    endpoint: function (v) { return "forwarding allowed to " + v + " (KSH_ROUTE_ALLOW)"; }
  };
  var setup = {};  // "kind:value" -> "yes", "no" or "unknown", from the gateway's setup action

  // Asks the gateway once which needs of all examples it meets.
  function readSetup() {
    var query = [];
    state.methods.forEach(function (m) {
      m.examples.forEach(function (ex) {
        ex.needs.forEach(function (n) {
          if (NEEDS[n.kind]) query.push(encodeURIComponent(n.kind) + "=" + encodeURIComponent(n.value));
        });
      });
    });
    if (query.length === 0) return Promise.resolve();
    return fetch(Orvane.serviceUrl() + "?action=setup&" + query.join("&"), { cache: "no-store" })
      .then(function (r) { return r.ok ? r.text() : ""; })
      .then(function (text) {
        var parsed = text ? Orvane.parseXml(text) : { error: "no answer" };
        if (parsed.error) return;
        [["HUB", "hub", "alias", "listed"], ["RECEIVER", "receiver", "address", "allowed"],
         ["ENDPOINT", "endpoint", "url", "allowed"]].forEach(function (k) {
          Orvane.descendants(parsed.doc.documentElement, k[0]).forEach(function (n) {
            setup[k[1] + ":" + n.getAttribute(k[2])] = n.getAttribute(k[3]);
          });
        });
      })
      .catch(function () {});
  }

  // Says beside the example what it needs beyond the sample hub, and whether this gateway has it.
  function showNeeds(example) {
    var box = $("example-needs");
    box.textContent = "";
    var needs = example ? example.needs.filter(function (n) { return NEEDS[n.kind]; }) : [];
    box.hidden = needs.length === 0;
    needs.forEach(function (n) {
      var answer = setup[n.kind + ":" + n.value];
      var verdict = answer === "yes" ? "this gateway is set up for it."
                  : answer === "no" ? "this gateway is not set up for it: the example will fail here."
                  : "whether this gateway is, only its administration clients can see.";
      var line = box.appendChild(el("span", { "class": "need " + (answer === "yes" ? "good" : answer === "no" ? "bad" : "") }));
      line.textContent = "Needs " + NEEDS[n.kind](n.value) + "; " + verdict;
    });
  }

  function selectMethod(m) {
    state.current = m;
    Array.prototype.forEach.call($("method-list").children, function (b) {
      b.setAttribute("aria-pressed", b.getAttribute("data-method") === m.name ? "true" : "false");
    });
    $("method-name").textContent = m.name;
    $("method-about").textContent = m.about;
    var select = $("examples");
    select.textContent = "";
    m.examples.forEach(function (ex, i) { select.appendChild(el("option", { value: String(i) }, ex.title)); });
    select.appendChild(el("option", { value: "" }, "(empty)"));
    buildFields(m);
    loadExample(m, m.examples[0]);
    if (window.location.hash !== "#" + m.name) history.replaceState(null, "", "#" + m.name);
  }

  // --- fields ---------------------------------------------------------------------------

  function inputFor(f) {
    var input;
    if (f.kind === "area") {
      input = el("textarea", { rows: "3" });
    } else if (f.kind === "select") {
      input = el("select");
      f.options.forEach(function (o) { input.appendChild(el("option", { value: o }, o === "" ? "(none)" : o)); });
    } else if (f.kind === "check") {
      input = el("input", { type: "checkbox", value: f.value });
    } else {
      input = el("input", { type: "text", spellcheck: "false" });
    }
    input.addEventListener("input", writeEnvelope);
    input.addEventListener("change", writeEnvelope);
    return input;
  }

  function addRepeat(f, box, value) {
    var line = el("div", { "class": "repeat" });
    var input = inputFor(f);
    if (value !== undefined) input.value = value;
    var remove = el("button", { type: "button", "class": "plain", title: "Remove" }, "\u2212");
    remove.addEventListener("click", function () {
      if (box.querySelectorAll(".repeat").length > 1) line.remove(); else input.value = "";
      writeEnvelope();
    });
    line.appendChild(input);
    line.appendChild(remove);
    box.insertBefore(line, box.querySelector("button.add"));
    return input;
  }

  // The fields of a method; those marked "more" go into a folded grid of their own.
  function buildFields(m) {
    var form = $("fields");
    var more = $("more-fields");
    form.textContent = "";
    more.textContent = "";
    $("more").hidden = !m.fields.some(function (f) { return f.more; });
    $("more").open = false;
    if (!m.fields.some(function (f) { return !f.more; })) {
      form.appendChild(el("p", { "class": "hint" }, "No fields: the request is the XML below."));
    }
    state.fields = m.fields.map(function (f, i) {
      var id = "field-" + i;
      var grid = f.more ? more : form;
      grid.appendChild(el("label", { "for": id }, f.label));
      var box = grid.appendChild(el("div", { "class": "control" }));
      var entry = { field: f, box: box };
      if (f.repeat) {
        var add = el("button", { type: "button", "class": "plain add" }, "+ " + f.name);
        add.addEventListener("click", function () { addRepeat(f, box).focus(); });
        box.appendChild(add);
        addRepeat(f, box).id = id;
      } else {
        var input = inputFor(f);
        input.id = id;
        box.appendChild(input);
      }
      box.appendChild(el("span", { "class": "hint" },
        (f.attribute ? "attribute " : "") + f.name + (f.hint ? ": " + f.hint : "")));
      return entry;
    });
  }

  function fieldInputs(entry) {
    return Array.prototype.slice.call(entry.box.querySelectorAll("input, select, textarea"));
  }

  function fieldValues(entry) {
    return fieldInputs(entry)
      .map(function (input) {
        if (input.type === "checkbox") return input.checked ? input.value : null;
        return input.value;
      })
      .filter(function (v) { return v !== null && v !== ""; });
  }

  function setField(entry, value) {
    var f = entry.field;
    if (f.more) $("more").open = true;
    if (f.repeat) {
      var inputs = fieldInputs(entry);
      if (inputs.length === 1 && inputs[0].value === "") inputs[0].value = value;
      else addRepeat(f, entry.box, value);
    } else {
      var input = fieldInputs(entry)[0];
      if (input.type === "checkbox") input.checked = true;
      else input.value = value;
    }
  }

  function clearFields() {
    state.fields.forEach(function (entry) {
      var repeats = entry.box.querySelectorAll(".repeat");
      for (var i = 1; i < repeats.length; i++) repeats[i].remove();
      fieldInputs(entry).forEach(function (input) {
        if (input.type === "checkbox") input.checked = false;
        else if (input.tagName === "SELECT") input.selectedIndex = 0;
        else input.value = "";
      });
    });
  }

  function fieldNamed(name, attribute) {
    return state.fields.filter(function (e) { return e.field.name === name && e.field.attribute === !!attribute; })[0];
  }

  // Fills the fields from an example; elements that are no simple field go to the XML box.
  function loadExample(m, example) {
    clearFields();
    state.example = example;
    showNeeds(example);
    var nested = [];
    if (example && example.element) {
      var node = example.element;
      Array.prototype.forEach.call(node.attributes, function (a) {
        var entry = fieldNamed(a.name, true);
        if (entry) setField(entry, a.value);
      });
      Orvane.childElements(node).forEach(function (child) {
        var entry = fieldNamed(child.localName, false);
        if (entry && !child.firstElementChild) setField(entry, child.textContent);
        else nested.push(xmlText(child, 0).replace(/\{endpoint\}/g, Orvane.serviceUrl()));
      });
    }
    $("nested").value = nested.join("");
    writeEnvelope();
  }

  // --- envelope -------------------------------------------------------------------------

  function escapeText(s) {
    return s.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;");
  }

  function escapeAttr(s) {
    return escapeText(s).replace(/"/g, "&quot;");
  }

  // XML text of an element, indented; elements holding only text stay on one line.
  function xmlText(node, depth) {
    var pad = "  ".repeat(depth);
    var open = "<" + node.nodeName;
    Array.prototype.forEach.call(node.attributes, function (a) {
      if (a.name === "xmlns:SOAP-ENV") return;
      open += " " + a.name + "=\"" + escapeAttr(a.value) + "\"";
    });
    var kids = Array.prototype.filter.call(node.childNodes, function (c) {
      return c.nodeType === Node.ELEMENT_NODE ||
             (c.nodeType === Node.TEXT_NODE || c.nodeType === Node.CDATA_SECTION_NODE) && c.data.trim() !== "";
    });
    if (kids.length === 0) return pad + open + (node.textContent === "" ? "/>\n" : ">" + escapeText(node.textContent) + "</" + node.nodeName + ">\n");
    if (!node.firstElementChild) return pad + open + ">" + escapeText(node.textContent) + "</" + node.nodeName + ">\n";
    var out = pad + open + ">\n";
    kids.forEach(function (c) {
      out += c.nodeType === Node.ELEMENT_NODE ? xmlText(c, depth + 1)
                                              : "  ".repeat(depth + 1) + escapeText(c.data.trim()) + "\n";
    });
    return out + pad + "</" + node.nodeName + ">\n";
  }

  function credentialLines(pad) {
    var user = $("userid").value;
    var password = $("password").value;
    var out = "";
    if (user !== "") out += pad + "<userid>" + escapeText(user) + "</userid>\n";
    if (password !== "") out += pad + "<password>" + escapeText(password) + "</password>\n";
    return out;
  }

  // The XML box parsed inside a wrapper that declares the envelope prefix; null when empty.
  function parseNested() {
    var text = $("nested").value.trim();
    if (text === "") return { nodes: [] };
    var parsed = Orvane.parseXml("<nested xmlns:SOAP-ENV=\"" + Orvane.SOAP_ENV + "\">" + text + "</nested>");
    if (parsed.error) return { error: parsed.error };
    return { nodes: Orvane.childElements(parsed.doc.documentElement) };
  }

  function writeEnvelope() {
    var m = state.current;
    if (!m) return;
    var note = $("nested-error");
    note.textContent = "";
    note.hidden = true;
    var attrs = "";
    var body = "";
    if (m.credentials === "direct") body += credentialLines("      ");
    state.fields.forEach(function (entry) {
      var f = entry.field;
      fieldValues(entry).forEach(function (v) {
        if (f.attribute) attrs += " " + f.name + "=\"" + escapeAttr(v) + "\"";
        else body += "      <" + f.name + ">" + escapeText(v) + "</" + f.name + ">\n";
      });
    });
    var nested = parseNested();
    if (nested.error) {
      note.textContent = "The XML inside the method is not well-formed: " + nested.error;
      note.hidden = false;
    } else {
      nested.nodes.forEach(function (n) {
        if (m.credentials === "nested") addNestedCredentials(n);
        body += xmlText(n, 3);
      });
    }
    $("envelope").value =
      "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"" + Orvane.SOAP_ENV + "\">\n" +
      "  <SOAP-ENV:Body>\n" +
      "    <" + m.name + attrs + ">\n" + body + "    </" + m.name + ">\n" +
      "  </SOAP-ENV:Body>\n" +
      "</SOAP-ENV:Envelope>\n";
  }

  // The console's logon goes into every QX_Get sub-request that has none of its own.
  function addNestedCredentials(node) {
    var user = $("userid").value;
    var password = $("password").value;
    if (user === "" && password === "") return;
    Orvane.descendants(node, "QX_Get").concat(node.localName === "QX_Get" ? [node] : [])
      .forEach(function (get) {
        if (Orvane.childElements(get).some(function (c) { return c.localName === "userid"; })) return;
        var doc = get.ownerDocument;
        if (password !== "") get.insertBefore(doc.createElement("password"), get.firstChild).textContent = password;
        if (user !== "") get.insertBefore(doc.createElement("userid"), get.firstChild).textContent = user;
      });
  }

  // --- sending and the answer -----------------------------------------------------------

  function showTab(name) {
    ["rows", "xml"].forEach(function (t) {
      $("tab-" + t).setAttribute("aria-selected", t === name ? "true" : "false");
      $("answer-" + t).hidden = t !== name;
    });
  }

  function send() {
    var text = $("envelope").value;
    var status = $("status");
    var rows = $("answer-rows");
    var xml = $("answer-xml");
    var check = Orvane.parseXml(text);
    $("send-note").textContent = check.error ? "The envelope is not well-formed XML; it is sent as written." : "";
    $("send").disabled = true;
    status.className = "status";
    status.textContent = "Posting to " + Orvane.serviceUrl() + " \u2026";
    var started = performance.now();
    fetch(Orvane.serviceUrl(), {
      method: "POST",
      headers: { "Content-Type": "text/xml; charset=utf-8" },
      body: text
    }).then(function (response) {
      return response.text().then(function (answer) { return { response: response, answer: answer }; });
    }).then(function (r) {
      var ms = Math.round(performance.now() - started);
      rows.textContent = "";
      xml.textContent = "";
      var parsed = Orvane.parseXml(r.answer);
      var kind = "raw";
      var pageText = Orvane.htmlPageText(r.answer);
      if (pageText !== null) {
        rows.appendChild(el("div", { "class": "error" }, pageText));
        xml.textContent = r.answer;
      } else if (parsed.doc) {
        kind = Orvane.renderAnswer(parsed.doc, rows);
        xml.appendChild(Orvane.prettyXml(parsed.doc));
      } else {
        rows.appendChild(el("p", { "class": "note" }, "The answer is not XML; it is shown as text."));
        rows.appendChild(el("pre", { "class": "xml" }, r.answer));
        xml.textContent = r.answer;
      }
      var good = r.response.ok && kind !== "fault" && kind !== "raw";
      status.className = "status " + (good ? "good" : "bad");
      status.textContent = "HTTP " + r.response.status + (kind === "fault" ? ", SOAP fault" : "") +
        ", " + r.answer.length + " characters in " + ms + " ms";
      showTab("rows");
      $("answer").scrollIntoView({ block: "start", behavior: "smooth" });
    }).catch(function (err) {
      status.className = "status bad";
      status.textContent = "No answer: " + err.message;
    }).then(function () {
      $("send").disabled = false;
    });
  }

  // --- start ----------------------------------------------------------------------------

  function start() {
    $("endpoint").textContent = Orvane.serviceUrl();
    $("examples").addEventListener("change", function (e) {
      var m = state.current;
      loadExample(m, e.target.value === "" ? null : m.examples[Number(e.target.value)]);
    });
    $("nested").addEventListener("input", writeEnvelope);
    $("userid").addEventListener("input", writeEnvelope);
    $("password").addEventListener("input", writeEnvelope);
    ["logon", "fields", "more-fields"].forEach(function (id) {
      $(id).addEventListener("submit", function (e) { e.preventDefault(); });
    });
    $("send").addEventListener("click", send);
    $("envelope").addEventListener("keydown", function (e) {
      if (e.key === "Enter" && (e.ctrlKey || e.metaKey)) { e.preventDefault(); send(); }
    });
    $("tab-rows").addEventListener("click", function () { showTab("rows"); });
    $("tab-xml").addEventListener("click", function () { showTab("xml"); });
    showTab("rows");
    fetch("methods.xml").then(function (r) {
      if (!r.ok) throw new Error("methods.xml: HTTP " + r.status);
      return r.text();
    }).then(function (text) {
      var parsed = Orvane.parseXml(text);
      if (parsed.error) throw new Error("methods.xml: " + parsed.error);
      state.methods = readCatalogue(parsed.doc);
      showMethods();
      var wanted = window.location.hash.slice(1);
      selectMethod(state.methods.filter(function (m) { return m.name === wanted; })[0] || state.methods[0]);
      return readSetup().then(function () { showNeeds(state.example); });
    }).catch(function (err) {
      var box = $("method-list");
      box.textContent = "";
      box.appendChild(el("p", { "class": "error" }, "The method list could not be read (" + err.message +
        "); the envelope below can still be written and sent by hand."));
    });
  }

  document.addEventListener("DOMContentLoaded", start);
})();
