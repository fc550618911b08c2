#!/usr/bin/env python3
# Generates command/kuiafftab.cpp, the agent-type tables `map`, `mapText` and `mapMenu` of the
# listing command, from the agent type lists below. Deterministic and offline: the same lists
# always give the same file. Checks every table rule before writing.
#
#   scripts/gen-affinity.py            rewrite command/kuiafftab.cpp
#   scripts/gen-affinity.py --check    exit 1 when command/kuiafftab.cpp is not up to date
#   scripts/gen-affinity.py --stdout   print the file instead of writing it
import os
import re
import sys

# How the tables are built:
# - Every agent type belongs to one menu group. Group g (1, 2, ...) owns the ids g*100 to
#   g*100+99: g*100 names the group itself, g*100+1 onwards its agent types in list order,
#   g*100+80 onwards its retired types. Id 0 is the menu root.
# - An agent type's affinity string has one flag set. Types take the flags of positions 0 to
#   31 in list order (position i holds the flags of six types: "1", "2", "4", "8", "G", "W").
#   Types marked EXT take the flags of positions 32, 33 and 38 to 42: their positions 0 to 31
#   are all "0", so the hub pattern (positions 0 to 31) cannot tell them apart and they are
#   shown only (selectable 0), never accepted by -t. Positions 34 to 37 stay "0".
# - Composite types set the flags of all their members; "All Managed Systems" sets "#".
# - mapText: the root, then per group its name, its retired types, and per agent type the
#   current name (selectable 1), the short name (lower case, "-" between words; selectable
#   2) and former names (selectable 3). Retired types (ids that `map` no longer has) and
#   group names are shown only (selectable 0).
# - mapMenu: the root, then per group its name followed by its agent types.

MAP_ROWS = 226
TEXT_ROWS = 487
MENU_ROWS = 254
AFFINITY_LENGTH = 43
KEY_LENGTH = 32
ALPHABET = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
SINGLE_FLAGS = "1248GW"
EXT_POSITIONS = [32, 33, 38, 39, 40, 41, 42]
CLOUD_CATEGORY = 7

EXT = "ext"

# (group name, [agent type, ...]); an agent type is a name or (name, {options}):
#   ext: flags after position 31;  category: console grouping code (default 0, cloud 7);
#   former: former names still accepted by -t.
GROUPS = [
    ("Operating Systems", [
        "Linux OS", "Windows OS", "UNIX OS", "AIX OS", "Solaris OS", "HP-UX OS",
        "FreeBSD OS", "OpenBSD OS", "macOS Workstation", "Windows Desktop",
        ("Linux Desktop", {"former": ["Linux Workstation"]}), "Real-Time OS",
        ("Embedded Linux Device", {EXT: True}),
    ]),
    ("Clusters and High Availability", [
        "Windows Cluster", "Linux Cluster", "Failover Manager", "Cluster Quorum Service",
        "Replicated State Store",
    ]),
    ("Relational Databases", [
        "PostgreSQL Database", "MySQL Database", "MariaDB Database", "Oracle Database",
        "SQL Server Database", "Db2 Database", "Informix Database", "Sybase Database",
        "Firebird Database", "Embedded SQL Store", "Database Connection Pool",
        ("Distributed SQL Database", {EXT: True}),
    ]),
    ("NoSQL Stores and Caches", [
        "Document Store", "Wide Column Store", "Key-Value Cache", "Memory Object Cache",
        "Graph Store", "Time Series Store", "Search Cluster",
        ("Vector Store", {EXT: True}),
    ]),
    ("Logs and Events", [
        ("Log File Agent", {"former": ["Log Monitor"]}), "Syslog Collector",
        "Windows Event Log", "Journal Collector", "Audit Log Agent", "Event Correlator",
        "SNMP Trap Receiver", "Log Forwarder",
        ("Log Analytics Pipeline", {EXT: True}),
    ]),
    ("Web and Application Servers", [
        ("Web Server", {"former": ["HTTP Server"]}), "Apache HTTP Server", "Nginx Server",
        "IIS Server", "Tomcat Server",
        ("Java Application Server", {"former": ["J2EE Server"]}), "Jakarta EE Server",
        "Node.js Runtime", "PHP Runtime", "Python Runtime", ".NET Runtime", "Ruby Runtime",
        "Servlet Container", "Portal Application",
        ("WebAssembly Runtime", {EXT: True}),
    ]),
    ("Middleware and Messaging", [
        "Message Queue Manager", "Kafka Broker", "RabbitMQ Broker", "ActiveMQ Broker",
        "MQTT Broker", ("Enterprise Service Bus", {"former": ["Message Bus"]}),
        "Integration Broker", "JMS Provider", "API Gateway",
        ("Event Streaming Platform", {EXT: True}),
    ]),
    ("Transaction and Batch Processing", [
        "Transaction Monitor", "Batch Scheduler", "Job Scheduler", "Workflow Engine",
        "Business Rules Engine", "Online Transaction Region", "File Transfer Manager",
    ]),
    ("Network", [
        ("Network Devices", {"former": ["Network Elements"]}), "Router", "Network Switch",
        "Firewall", "Wireless Controller", "VPN Gateway", "DNS Server", "DHCP Server",
        "Flow Collector", "Network Probe", "Load Balancer Appliance", "Proxy Server",
        ("Software Defined Network", {EXT: True}),
    ]),
    ("Storage", [
        "Storage Array", "SAN Switch", "NAS Filer", "Tape Library", "Backup Server",
        "Object Storage", "File System Monitor", "Volume Manager", "Storage Replication",
        ("Hyperconverged Storage", {EXT: True}),
    ]),
    ("Virtualization", [
        ("Virtual Machines", {"former": ["Virtual Servers"]}), "Hypervisor Host", "KVM Host",
        "Xen Host", "Hyper-V Host", "ESX Host", "Virtualization Manager",
        "Virtual Desktop Farm",
    ]),
    ("Containers", [
        "Container Host", "Docker Engine",
        ("Kubernetes Cluster", {"former": ["Container Orchestrator"]}), "Kubernetes Node",
        "Container Registry",
        ("Service Mesh", {EXT: True}), ("Container Runtime Sandbox", {EXT: True}),
    ]),
    ("Cloud", [
        "Cloud Account", "Public Cloud Subscription", "Cloud Project", "Cloud Virtual Machines",
        "Cloud Database Service", "Cloud Storage Bucket", "Cloud Load Balancer",
        "Private Cloud Controller",
        ("Serverless Functions", {EXT: True}), ("Cloud Message Queue", {EXT: True}),
        ("Cloud Cost Monitor", {EXT: True}), ("Cloud Identity Service", {EXT: True}),
    ]),
    ("Directory and Security", [
        "LDAP Directory", "Active Directory", "Kerberos Realm", "Certificate Authority",
        "Identity Provider", "Intrusion Detection", "Antivirus Service",
        "Security Event Manager", "Vulnerability Scanner",
        ("Secrets Vault", {EXT: True}), ("Zero Trust Gateway", {EXT: True}),
    ]),
    ("Mail and Collaboration", [
        "Mail Server", "Groupware Server", "Mail Relay", "Calendar Service",
        "Chat Service", "Document Portal", "Video Conference Bridge",
    ]),
    ("Business Applications", [
        "ERP System", "CRM Application", "HR Application", "Billing System",
        "Supply Chain Application", "Point of Sale", "Order Management",
    ]),
    ("Monitoring Infrastructure", [
        ("Hub Monitoring Server", {"category": 8, "former": ["Central Monitoring Server"]}),
        ("Remote Monitoring Server", {"category": 9}),
        ("Warehouse Proxy", {"category": 10}), ("Summarization Agent", {"category": 12}),
        "Portal Server", "Agent Deployment Server", "Universal Agent", "Script Agent",
        "Agentless Monitor",
    ]),
    ("Hardware and Facilities", [
        "Server Hardware", "Blade Chassis", "Power Distribution Unit", "UPS Device",
        "Environmental Sensor", "Printer Fleet", "Lights-Out Controller",
    ]),
    ("Mainframe", [
        "Mainframe System", "Mainframe Partition", "Coupling Facility", "Mainframe Storage",
        "Mainframe Network", "Hierarchical Database", "Mainframe Batch", "System Automation",
        "Linux on Mainframe",
    ]),
    ("Response Time", [
        "Synthetic Transaction", "Web Response Time", "Real User Monitor",
        "Client Response Time", "URL Probe",
        ("Mobile App Experience", {EXT: True}), ("API Response Time", {EXT: True}),
    ]),
    ("Internet Services", [
        "FTP Server", "SSH Service", "NTP Server", "Print Server", "File Sharing Server",
        "Remote Desktop Gateway",
    ]),
    ("Telephony", [
        "VoIP Gateway", "Call Manager", "Contact Center", "Media Server", "Unified Messaging",
    ]),
    ("Industrial and IoT", [
        "SCADA Controller", "Building Automation", "Industrial Historian",
        ("IoT Gateway", {EXT: True}), ("Edge Device Fleet", {EXT: True}),
    ]),
    ("Big Data and Analytics", [
        "Hadoop Cluster", "Spark Cluster", "Stream Processor", "Analytics Server",
        ("Data Science Workbench", {EXT: True}), ("Lakehouse Engine", {EXT: True}),
    ]),
    ("Data Warehousing", [
        "Column Store Warehouse", "Data Mart", "ETL Pipeline",
        ("Data Lake Catalog", {EXT: True}),
    ]),
    ("Development and Operations", [
        "CI Server", "Source Repository", "Artifact Repository",
        ("Configuration Manager", {EXT: True}), ("Deployment Pipeline", {EXT: True}),
        ("Issue Tracker", {EXT: True}), ("Feature Flag Service", {EXT: True}),
    ]),
    ("Agent Type Groups", [
        # The first EXT row of `map`: its positions 0 to 31 are those of every EXT type, so
        # it names them all in listings.
        ("Extended Agent Types", {EXT: True}),
    ]),
]

# Composite agent types, in the last group: (name, category, members); each sets the flags
# of all its members.
COMPOSITES = [
    ("UNIX and Linux Systems", 3,
     ["Linux OS", "UNIX OS", "AIX OS", "Solaris OS", "HP-UX OS", "FreeBSD OS", "OpenBSD OS"]),
    ("All Windows Systems", 4,
     ["Windows OS", "Windows Desktop", "Windows Cluster", "Windows Event Log", "IIS Server",
      "Hyper-V Host", "Active Directory"]),
    ("Database Servers", 6,
     ["PostgreSQL Database", "MySQL Database", "MariaDB Database", "Oracle Database",
      "SQL Server Database", "Informix Database", "Sybase Database"]),
    ("Web Tier", 0, ["Web Server", "Apache HTTP Server", "Nginx Server", "IIS Server"]),
    ("Message Brokers", 0,
     ["Message Queue Manager", "Kafka Broker", "RabbitMQ Broker", "ActiveMQ Broker",
      "MQTT Broker"]),
]
ALL_SYSTEMS = ("All Managed Systems", 1)  # "#" in positions 0 to 31

# Retired agent types, per group: ids that `map` no longer has; shown only. "Job Scheduler"
# is the old entry of a name that a current type took over later.
RETIRED = {
    "Operating Systems": ["NetWare Server", "OS/2 Workstation", "VMS System", "IRIX OS"],
    "Relational Databases": ["Hierarchical File Manager", "Legacy ISAM Store"],
    "Logs and Events": ["Console Message Monitor"],
    "Web and Application Servers": ["Legacy Web Proxy", "Gopher Server"],
    "Middleware and Messaging": ["Legacy Message Switch"],
    "Transaction and Batch Processing": ["Job Scheduler", "Remote Job Entry"],
    "Network": ["Token Ring Network", "Frame Relay Monitor", "ISDN Router", "X.25 Switch",
                "Modem Pool", "Dial-up Access Server"],
    "Storage": ["Optical Jukebox"],
    "Mail and Collaboration": ["Legacy Mail Gateway", "Newsgroup Server"],
    "Monitoring Infrastructure": ["Legacy Event Console"],
    "Mainframe": ["Terminal Session Monitor"],
    "Telephony": ["Paging Gateway"],
    "Business Applications": ["Mainframe Payroll"],
    "Hardware and Facilities": ["Serial Console Server"],
}


class AgentType:
    def __init__(self, name, group, options):
        self.name = name
        self.group = group
        self.ext = options.get(EXT, False)
        self.category = options.get("category", 0)
        self.former = options.get("former", [])
        self.members = options.get("members")  # composite types
        self.all_flags = options.get("all", False)
        self.symbol = "AFF_" + words(name, "_").upper()
        self.resource = "IDS_" + self.symbol
        self.short = words(name, "-").lower()
        self.id = 0
        self.affinity = None

    @property
    def selectable(self):
        return 0 if self.ext else 1


def words(name, joiner):
    return joiner.join(w for w in re.split(r"[^A-Za-z0-9]+", name) if w)


def flag_string(flags):
    """Affinity string from {position: flag bits}."""
    chars = ["0"] * AFFINITY_LENGTH
    for position, bits in flags.items():
        chars[position] = "#" if bits == 63 else ALPHABET[bits]
    return "".join(chars)


def build():
    groups = []  # (name, id, [AgentType], [retired (name, id)])
    for g, (group_name, entries) in enumerate(GROUPS, start=1):
        types = []
        for entry in entries:
            name, options = (entry, {}) if isinstance(entry, str) else entry
            if group_name == "Cloud":
                options = dict(options, category=CLOUD_CATEGORY)
            types.append(AgentType(name, group_name, options))
        if group_name == "Agent Type Groups":
            types.append(AgentType(ALL_SYSTEMS[0], group_name,
                                   {"category": ALL_SYSTEMS[1], "all": True}))
            for name, category, members in COMPOSITES:
                types.append(AgentType(name, group_name,
                                       {"category": category, "members": members}))
        for k, t in enumerate(types, start=1):
            t.id = g * 100 + k
        retired = [(name, g * 100 + 80 + k) for k, name in enumerate(RETIRED.get(group_name, []))]
        groups.append((group_name, g * 100, types, retired))

    every = [t for _, _, types, _ in groups for t in types]
    by_name = {t.name: t for t in every}

    # Flags in list order: plain types in positions 0 to 31, EXT types after them.
    plain = [t for t in every if not t.ext and t.members is None and not t.all_flags]
    ext = [t for t in every if t.ext]
    ext.sort(key=lambda t: t.name != "Extended Agent Types")  # it must come first in `map`
    check(len(plain) == KEY_LENGTH * 6,
          "plain agent types: %d, need %d" % (len(plain), KEY_LENGTH * 6))
    check(len(ext) <= len(EXT_POSITIONS) * 6, "too many EXT agent types")
    flags = {}
    for k, t in enumerate(plain):
        flags[t.name] = {k // 6: 1 << (k % 6)}
    for k, t in enumerate(ext):
        flags[t.name] = {EXT_POSITIONS[k // 6]: 1 << (k % 6)}
    for t in every:
        if t.all_flags:
            flags[t.name] = {p: 63 for p in range(KEY_LENGTH)}
        elif t.members is not None:
            combined = {}
            for member in t.members:
                (position, bit), = flags[by_name[member].name].items()
                combined[position] = combined.get(position, 0) | bit
            flags[t.name] = combined
        t.affinity = flag_string(flags[t.name])

    # `map`: plain types, then composite and "#" types, then EXT types.
    map_rows = plain + [t for t in every if t.members is not None or t.all_flags] + ext
    map_rows = [(t.symbol, t.affinity, t.id, t.category) for t in map_rows]

    text_rows = [("IDS_AFF_ALL_AGENT_TYPES", 0, 0, "All Agent Types")]
    menu_rows = [("IDS_AFF_ALL_AGENT_TYPES", 0)]
    for group_name, group_id, types, retired in groups:
        group_resource = "IDS_AFF_GROUP_" + words(group_name, "_").upper()
        text_rows.append((group_resource, group_id, 0, group_name))
        menu_rows.append((group_resource, group_id))
        for name, rid in retired:
            text_rows.append(("IDS_AFF_RETIRED_" + words(name, "_").upper(), rid, 0, name))
        for t in types:
            text_rows.append((t.resource, t.id, t.selectable, t.name))
            if t.selectable:
                text_rows.append((t.resource + "_SHORT", t.id, 2, t.short))
            for former in t.former:
                text_rows.append(("IDS_AFF_FORMER_" + words(former, "_").upper(), t.id, 3,
                                  former))
            menu_rows.append((t.resource, t.id))
    validate(map_rows, text_rows, menu_rows)
    return map_rows, text_rows, menu_rows


def check(condition, message):
    if not condition:
        sys.exit("gen-affinity: " + message)


def validate(map_rows, text_rows, menu_rows):
    check(len(map_rows) == MAP_ROWS, "map has %d rows, need %d" % (len(map_rows), MAP_ROWS))
    check(len(text_rows) == TEXT_ROWS,
          "mapText has %d rows, need %d" % (len(text_rows), TEXT_ROWS))
    check(len(menu_rows) == MENU_ROWS,
          "mapMenu has %d rows, need %d" % (len(menu_rows), MENU_ROWS))
    ids = [row[2] for row in map_rows]
    check(len(set(ids)) == len(ids), "duplicate id in map")
    check(all(i > 0 for i in ids), "map ids must be positive")
    check(len({row[0] for row in map_rows}) == len(map_rows), "duplicate symbolic name in map")
    text_ids = {row[1] for row in text_rows}
    check(set(ids) <= text_ids, "a map id has no name in mapText")
    check(menu_rows[0][1] == 0, "mapMenu must start with id 0")
    check({row[1] for row in menu_rows} <= text_ids, "a mapMenu id has no name in mapText")
    for symbol, affinity, _, _ in map_rows:
        check(symbol.startswith("AFF_"), symbol + ": symbolic names begin with AFF_")
        check(len(affinity) == AFFINITY_LENGTH, symbol + ": affinity length")
        check(all(c in ALPHABET or c == "#" for c in affinity), symbol + ": affinity alphabet")
        check(affinity[34:38] == "0000", symbol + ": positions 34 to 37 are never flagged")
    hashed = [row[1] for row in map_rows if "#" in row[1]]
    check(hashed == ["#" * KEY_LENGTH + "0" * (AFFINITY_LENGTH - KEY_LENGTH)],
          "exactly one row sets every flag, in positions 0 to 31 (a composite must not fill"
          " all six flags of a position)")
    selectable = [row[3] for row in text_rows if row[2] != 0]
    check(len(set(selectable)) == len(selectable), "duplicate selectable type name")
    check(all(row[0].startswith("IDS_AFF") for row in text_rows + menu_rows),
          "resource ids begin with IDS_AFF")
    check(all(row[3] and '"' not in row[3] and "\\" not in row[3] for row in text_rows),
          "type names must be plain non-empty text")


def render(map_rows, text_rows, menu_rows):
    out = []
    out.append("// kuiafftab: the agent-type tables `map`, `mapText` and `mapMenu` (see kuiaff.h).")
    out.append("// Generated by scripts/gen-affinity.py: do not edit by hand; change the lists in")
    out.append("// the script and run it again.")
    out.append('#include "command/kuiaff.h"')
    out.append("")
    out.append("extern \"C\" const AffinityMapRow map[AFFINITY_MAP_ROWS + 1] = {")
    for symbol, affinity, rid, category in map_rows:
        out.append('    {"%s", "%s", %d, %d},' % (symbol, affinity, rid, category))
    out.append('    {"", "", 0, 0},')
    out.append("};")
    out.append("")
    out.append("extern \"C\" const AffinityTextRow mapText[AFFINITY_TEXT_ROWS + 1] = {")
    for resource, rid, selectable, name in text_rows:
        out.append('    {"%s", %d, %d, 0, "%s"},' % (resource, rid, selectable, name))
    out.append('    {"", 0, 0, 0, ""},')
    out.append("};")
    out.append("")
    out.append("extern \"C\" const AffinityMenuRow mapMenu[AFFINITY_MENU_ROWS + 1] = {")
    for resource, rid in menu_rows:
        out.append('    {"%s", %d, 0},' % (resource, rid))
    out.append('    {"", 0, 0},')
    out.append("};")
    return "\n".join(out) + "\n"


def main(argv):
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    target = os.path.join(root, "command", "kuiafftab.cpp")
    text = render(*build())
    if "--stdout" in argv:
        sys.stdout.write(text)
        return 0
    if "--check" in argv:
        try:
            with open(target, encoding="utf-8") as f:
                current = f.read()
        except OSError as e:
            print("gen-affinity: cannot read %s: %s" % (target, e), file=sys.stderr)
            return 1
        if current != text:
            print("gen-affinity: %s is out of date; run scripts/gen-affinity.py" % target,
                  file=sys.stderr)
            return 1
        return 0
    with open(target, "w", encoding="utf-8", newline="\n") as f:
        f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
