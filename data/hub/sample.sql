-- The sample hub: rows for the tables of schema.sql that show every path of the listing
-- command and the gateway. `orvane-hub init` runs it after schema.sql (not with --empty).
--
-- The estate. Hub HUB_ORVANE, remote servers RELAY_EAST (online) and RELAY_WEST (offline).
--   HUB_ORVANE  <- orvhub.lnx
--   RELAY_EAST  <- web01.lnx, web01.web, win01.win (offline), vcenter01.vrt,
--                  web01.log <- web01_access.log                    (one intermediate node)
--                  vcenter01.vrt <- esx01.vrt <- vmapp01.vrt         (two intermediate nodes)
--   RELAY_WEST  <- db02.lnx, aix01.unx, pgdb02.pgs, netgw01.net <- router01.net
-- Systems behind the offline server are offline too. A server's THRUNODE is itself, so
-- following THRUNODE from a system ends at the row of its server (empty NODETYPE).
--
-- Affinity strings (43 characters) are those of the listing command's agent-type table:
--   Linux OS             1000000000000000000000000000000000000000000
--   Windows OS           2000000000000000000000000000000000000000000
--   UNIX OS              4000000000000000000000000000000000000000000
--   PostgreSQL Database  00W0000000000000000000000000000000000000000
--   Log File Agent       00000W0000000000000000000000000000000000000
--   Web Server           0000000200000000000000000000000000000000000
--   Network Devices      0000000000002000000000000000000000000000000
--   Virtual Machines     000000000000000G000000000000000000000000000
--   Hub Monitoring Server    0000000000000000000000010000000000000000000
--   Remote Monitoring Server 0000000000000000000000020000000000000000000
--
-- Current samples are stamped 1250610083000000 (2025-06-10 08:30:00). No users: add them
-- with `orvane-hub user add`.

INSERT OR REPLACE INTO HUB_PROPERTIES (NAME, VALUE) VALUES ('NODEID', 'HUB_ORVANE');

-- ---------------------------------------------------------------------------------------
-- Nodes
-- ---------------------------------------------------------------------------------------

INSERT INTO "Z9SRV.INODESTS"
  (NODE, THRUNODE, NODETYPE, AFFINITIES, Z9ONLINE, ORIGINNODE, PRODUCT, VERSION, HOSTADDR, HOSTINFO, LSTDATE)
VALUES
  ('HUB_ORVANE', 'HUB_ORVANE', '', '0000000000000000000000010000000000000000000', 'Y', 'HUB_ORVANE', 'EM', '04.20.01', '10.0.0.5:7340', 'Linux 6.1', '1250610083000000'),
  ('RELAY_EAST', 'RELAY_EAST', '', '0000000000000000000000020000000000000000000', 'Y', 'RELAY_EAST', 'EM', '04.20.01', '10.0.1.5:7340', 'Linux 6.1', '1250610082900000'),
  ('RELAY_WEST', 'RELAY_WEST', '', '0000000000000000000000020000000000000000000', 'N', 'RELAY_WEST', 'EM', '04.18.02', '10.0.2.5:7340', 'Linux 5.14', '1250609221500000'),
  ('orvhub.lnx', 'HUB_ORVANE', 'M', '1000000000000000000000000000000000000000000', 'Y', 'orvhub.lnx', 'LNX', '04.20.01', '10.0.0.5:7350', 'Linux 6.1', '1250610082800000'),
  ('web01.lnx', 'RELAY_EAST', 'M', '1000000000000000000000000000000000000000000', 'Y', 'web01.lnx', 'LNX', '04.20.01', '10.0.1.11:7350', 'Linux 6.1', '1250610082700000'),
  ('web01.web', 'RELAY_EAST', 'M', '0000000200000000000000000000000000000000000', 'Y', 'web01.web', 'WEB', '04.17.01', '10.0.1.11:7351', 'Linux 6.1', '1250610082700000'),
  ('web01.log', 'RELAY_EAST', 'M', '00000W0000000000000000000000000000000000000', 'Y', 'web01.log', 'LOG', '04.19.00', '10.0.1.11:7352', 'Linux 6.1', '1250610082700000'),
  ('web01_access.log', 'web01.log', 'M', '00000W0000000000000000000000000000000000000', 'Y', 'web01_access.log', 'LOG', '04.19.00', '10.0.1.11:7352', 'Linux 6.1', '1250610082700000'),
  ('win01.win', 'RELAY_EAST', 'M', '2000000000000000000000000000000000000000000', 'N', 'win01.win', 'WIN', '04.20.01', '10.0.1.21:7350', 'Windows 2022', '1250609184500000'),
  ('vcenter01.vrt', 'RELAY_EAST', 'M', '000000000000000G000000000000000000000000000', 'Y', 'vcenter01.vrt', 'VRT', '05.02.00', '10.0.1.31:7350', 'Linux 5.14', '1250610082600000'),
  ('esx01.vrt', 'vcenter01.vrt', 'M', '000000000000000G000000000000000000000000000', 'Y', 'esx01.vrt', 'VRT', '05.02.00', '10.0.1.31:7350', 'ESXi 8.0', '1250610082600000'),
  ('vmapp01.vrt', 'esx01.vrt', 'M', '000000000000000G000000000000000000000000000', 'Y', 'vmapp01.vrt', 'VRT', '05.02.00', '10.0.1.31:7350', 'Linux 6.1', '1250610082600000'),
  ('db02.lnx', 'RELAY_WEST', 'M', '1000000000000000000000000000000000000000000', 'N', 'db02.lnx', 'LNX', '04.18.02', '10.0.2.12:7350', 'Linux 5.14', '1250609221000000'),
  ('aix01.unx', 'RELAY_WEST', 'M', '4000000000000000000000000000000000000000000', 'N', 'aix01.unx', 'UNX', '04.18.02', '10.0.2.21:7350', 'AIX 7.3', '1250609221000000'),
  ('pgdb02.pgs', 'RELAY_WEST', 'M', '00W0000000000000000000000000000000000000000', 'N', 'pgdb02.pgs', 'PGS', '04.16.03', '10.0.2.12:7351', 'Linux 5.14', '1250609221000000'),
  ('netgw01.net', 'RELAY_WEST', 'M', '0000000000002000000000000000000000000000000', 'N', 'netgw01.net', 'NET', '04.17.04', '10.0.2.41:7350', 'Linux 5.14', '1250609221000000'),
  ('router01.net', 'netgw01.net', 'M', '0000000000002000000000000000000000000000000', 'N', 'router01.net', 'NET', '04.17.04', '10.0.2.41:7350', 'IOS-XE 17.9', '1250609221000000');

-- Node lists: the servers (*HUB, *ALL_TAV), each system's server (V), managed-system lists.
INSERT INTO "Z9SRV.TNODELST" (NODELIST, NODE, NODETYPE, LSTDATE, LSTUSRPRF) VALUES
  ('*HUB', 'HUB_ORVANE', 'M', '1250101090000000', 'ORVADMIN'),
  ('*ALL_TAV', 'RELAY_EAST', 'M', '1250101090000000', 'ORVADMIN'),
  ('*ALL_TAV', 'RELAY_WEST', 'M', '1250101090000000', 'ORVADMIN'),
  ('orvhub.lnx', 'HUB_ORVANE', 'V', '1250101090000000', 'ORVADMIN'),
  ('web01.lnx', 'RELAY_EAST', 'V', '1250101090000000', 'ORVADMIN'),
  ('web01.web', 'RELAY_EAST', 'V', '1250101090000000', 'ORVADMIN'),
  ('web01.log', 'RELAY_EAST', 'V', '1250101090000000', 'ORVADMIN'),
  ('web01_access.log', 'RELAY_EAST', 'V', '1250101090000000', 'ORVADMIN'),
  ('win01.win', 'RELAY_EAST', 'V', '1250101090000000', 'ORVADMIN'),
  ('vcenter01.vrt', 'RELAY_EAST', 'V', '1250101090000000', 'ORVADMIN'),
  ('esx01.vrt', 'RELAY_EAST', 'V', '1250101090000000', 'ORVADMIN'),
  ('vmapp01.vrt', 'RELAY_EAST', 'V', '1250101090000000', 'ORVADMIN'),
  ('db02.lnx', 'RELAY_WEST', 'V', '1250101090000000', 'ORVADMIN'),
  ('aix01.unx', 'RELAY_WEST', 'V', '1250101090000000', 'ORVADMIN'),
  ('pgdb02.pgs', 'RELAY_WEST', 'V', '1250101090000000', 'ORVADMIN'),
  ('netgw01.net', 'RELAY_WEST', 'V', '1250101090000000', 'ORVADMIN'),
  ('router01.net', 'RELAY_WEST', 'V', '1250101090000000', 'ORVADMIN'),
  ('*LNX_HOSTS', 'orvhub.lnx', 'M', '1250101090000000', 'ORVADMIN'),
  ('*LNX_HOSTS', 'web01.lnx', 'M', '1250101090000000', 'ORVADMIN'),
  ('*LNX_HOSTS', 'db02.lnx', 'M', '1250101090000000', 'ORVADMIN'),
  ('*WIN_HOSTS', 'win01.win', 'M', '1250101090000000', 'ORVADMIN'),
  ('*UNX_HOSTS', 'aix01.unx', 'M', '1250101090000000', 'ORVADMIN'),
  ('*LOG_SOURCES', 'web01.log', 'M', '1250101090000000', 'ORVADMIN'),
  ('*LOG_SOURCES', 'web01_access.log', 'M', '1250101090000000', 'ORVADMIN'),
  ('*VRT_HOSTS', 'vcenter01.vrt', 'M', '1250101090000000', 'ORVADMIN'),
  ('*VRT_HOSTS', 'esx01.vrt', 'M', '1250101090000000', 'ORVADMIN'),
  ('*VRT_HOSTS', 'vmapp01.vrt', 'M', '1250101090000000', 'ORVADMIN'),
  ('Web_Tier', 'web01.lnx', 'M', '1250301140000000', 'OPERATOR1'),
  ('Web_Tier', 'web01.web', 'M', '1250301140000000', 'OPERATOR1'),
  ('Web_Tier', 'web01_access.log', 'M', '1250301140000000', 'OPERATOR1');

-- ---------------------------------------------------------------------------------------
-- Situations
-- ---------------------------------------------------------------------------------------

INSERT INTO "Z9SRV.TSITDESC"
  (SITNAME, FULLNAME, AFFINITIES, PDT, TEXT, REEV_DAYS, REEV_TIME, AUTOSTART, SITINFO, CMD, LSTDATE, LSTUSRPRF)
VALUES
  ('Linux_CPU_Busy_Crit', 'Linux CPU busy (critical)', '1000000000000000000000000000000000000000000',
   'CPUUSE.BUSYPCT >= 95 AND CPUUSE.CPU = -1', 'All processors together are busy 95% or more', '0', '000500', 'Y', 'severity=critical', '', '1250115093000000', 'ORVADMIN'),
  ('Linux_CPU_Busy_Warn', 'Linux CPU busy (warning)', '1000000000000000000000000000000000000000000',
   'CPUUSE.BUSYPCT >= 80 AND CPUUSE.CPU = -1', 'All processors together are busy 80% or more', '0', '000500', 'Y', 'severity=warning', '', '1250115093000000', 'ORVADMIN'),
  ('Linux_Disk_Space_Low', 'Linux file system space low', '1000000000000000000000000000000000000000000',
   'FSUSE.USEDPCT >= 80', 'A file system is 80% full or more', '0', '001500', 'Y', 'severity=warning', '', '1250115093000000', 'ORVADMIN'),
  ('Linux_Disk_Space_Full', 'Linux file system full', '1000000000000000000000000000000000000000000',
   'FSUSE.USEDPCT >= 95', 'A file system is 95% full or more', '0', '001500', 'Y', 'severity=critical', 'echo "clean up &{FSUSE.MOUNTDIR}"', '1250115093000000', 'ORVADMIN'),
  ('_Z_LNX_Agent_Health', 'Linux agent health (internal)', '1000000000000000000000000000000000000000000',
   'MISSING(CPUUSE.ORIGINNODE)', 'Internal: the Linux agent stopped sampling', '0', '001000', 'Y', 'severity=informational', '', '1250101090000000', 'ORVADMIN'),
  ('_Z_LNX_Heartbeat', 'Linux agent heartbeat (internal)', '1000000000000000000000000000000000000000000',
   'CPUUSE.CPU = -1', 'Internal: heartbeat of the Linux agent', '0', '000100', 'Y', 'severity=informational', '', '1250101090000000', 'ORVADMIN'),
  ('Win_CPU_Busy_Crit', 'Windows CPU busy (critical)', '2000000000000000000000000000000000000000000',
   'PROCESSOR.BUSYPCT >= 95 AND PROCESSOR.CPU = -1', 'Processor time is 95% or more', '0', '000500', 'Y', 'severity=critical', '', '1250115093000000', 'ORVADMIN'),
  ('Win_Service_Down', 'Windows service stopped', '2000000000000000000000000000000000000000000',
   'SERVICES.STATE = ''stopped'' AND SERVICES.STARTMODE = ''auto''', 'An automatic service is stopped', '0', '000200', 'Y', 'severity=critical', '', '1250115093000000', 'ORVADMIN'),
  ('Unix_CPU_Busy_Crit', 'UNIX CPU busy (critical)', '4000000000000000000000000000000000000000000',
   'CPULOAD.BUSYPCT >= 95 AND CPULOAD.CPU = -1', 'Processor busy 95% or more', '0', '000500', 'Y', 'severity=critical', '', '1250115093000000', 'ORVADMIN'),
  ('Unix_Process_Missing', 'UNIX process missing', '4000000000000000000000000000000000000000000',
   'MISSING(PROCS.COMMAND IN (''sshd'', ''cron''))', 'A required process is not running', '0', '000500', 'Y', 'severity=critical', '', '1250115093000000', 'ORVADMIN'),
  ('Log_Error_Message', 'Log file error message', '00000W0000000000000000000000000000000000000',
   'LOGEVENT.SEVERITY >= 4', 'An error was written to a monitored log', '0', '000000', 'Y', 'severity=minor', '', '1250115093000000', 'ORVADMIN'),
  ('Log_File_Stalled', 'Log file stalled', '00000W0000000000000000000000000000000000000',
   'LOGFILES.FILESTATE = ''STALLED''', 'A monitored log has not grown for an hour', '0', '001500', 'Y', 'severity=warning', '', '1250115093000000', 'ORVADMIN'),
  ('_Z_LOG_Agent_Health', 'Log file agent health (internal)', '00000W0000000000000000000000000000000000000',
   'MISSING(LOGFILES.ORIGINNODE)', 'Internal: the log file agent stopped reporting', '0', '001000', 'Y', 'severity=informational', '', '1250101090000000', 'ORVADMIN'),
  ('PG_Connections_High', 'PostgreSQL connections high', '00W0000000000000000000000000000000000000000',
   'DBSTATS.CONNPCT >= 90', 'Connections are 90% of max_connections or more', '0', '000500', 'Y', 'severity=warning', '', '1250115093000000', 'DBA01'),
  ('Web_Response_Slow', 'Web server responds slowly', '0000000200000000000000000000000000000000000',
   'SITES.RESPMS >= 2000', 'Average response time is 2 seconds or more', '0', '000500', 'Y', 'severity=warning', '', '1250115093000000', 'ORVADMIN'),
  ('Net_Interface_Down', 'Network interface down', '0000000000002000000000000000000000000000000',
   'IFACES.OPERSTATE = ''down'' AND IFACES.ADMINSTATE = ''up''', 'An enabled interface is down', '0', '000100', 'Y', 'severity=critical', '', '1250115093000000', 'NETOPS'),
  ('VM_Guest_Memory_High', 'Virtual machine memory high', '000000000000000G000000000000000000000000000',
   'GUESTS.MEMPCT >= 90', 'A guest uses 90% of its memory or more', '0', '000500', 'Y', 'severity=warning', '', '1250115093000000', 'ORVADMIN'),
  ('VM_Host_Offline', 'Virtualisation host offline', '000000000000000G000000000000000000000000000',
   'HOSTS.LINKSTATE <> ''connected''', 'A host is disconnected from its manager', '0', '000200', 'Y', 'severity=critical', '', '1250115093000000', 'ORVADMIN');

-- Distributions. web01.lnx has five situations, two of them internal (_Z); netgw01.net and
-- vcenter01.vrt have none; Restart_Web_Policy is a policy (5130), not a situation.
INSERT INTO "Z9SRV.TOBJACCL" (OBJNAME, OBJCLASS, NODEL, OPERATION, QIBCLASSID, LSTDATE, LSTUSRPRF) VALUES
  ('Linux_CPU_Busy_Crit', '5140', 'web01.lnx', 'R', '', '1250115093000000', 'ORVADMIN'),
  ('Linux_Disk_Space_Low', '5140', 'web01.lnx', 'R', '', '1250115093000000', 'ORVADMIN'),
  ('Linux_Disk_Space_Full', '5140', 'web01.lnx', 'R', '', '1250115093000000', 'ORVADMIN'),
  ('_Z_LNX_Agent_Health', '5140', 'web01.lnx', 'R', '', '1250101090000000', 'ORVADMIN'),
  ('_Z_LNX_Heartbeat', '5140', 'web01.lnx', 'R', '', '1250101090000000', 'ORVADMIN'),
  ('Linux_CPU_Busy_Crit', '5140', 'orvhub.lnx', 'R', '', '1250115093000000', 'ORVADMIN'),
  ('Linux_CPU_Busy_Warn', '5140', 'orvhub.lnx', 'R', '', '1250115093000000', 'ORVADMIN'),
  ('Linux_Disk_Space_Low', '5140', 'orvhub.lnx', 'R', '', '1250115093000000', 'ORVADMIN'),
  ('_Z_LNX_Heartbeat', '5140', 'orvhub.lnx', 'R', '', '1250101090000000', 'ORVADMIN'),
  ('Linux_CPU_Busy_Crit', '5140', 'db02.lnx', 'R', '', '1250115093000000', 'ORVADMIN'),
  ('Linux_Disk_Space_Full', '5140', 'db02.lnx', 'R', '', '1250115093000000', 'ORVADMIN'),
  ('Win_CPU_Busy_Crit', '5140', 'win01.win', 'R', '', '1250115093000000', 'ORVADMIN'),
  ('Win_Service_Down', '5140', 'win01.win', 'R', '', '1250115093000000', 'ORVADMIN'),
  ('Unix_CPU_Busy_Crit', '5140', 'aix01.unx', 'R', '', '1250115093000000', 'ORVADMIN'),
  ('Unix_Process_Missing', '5140', 'aix01.unx', 'R', '', '1250115093000000', 'ORVADMIN'),
  ('Log_Error_Message', '5140', 'web01_access.log', 'R', '', '1250115093000000', 'ORVADMIN'),
  ('Log_File_Stalled', '5140', 'web01_access.log', 'R', '', '1250115093000000', 'ORVADMIN'),
  ('_Z_LOG_Agent_Health', '5140', 'web01_access.log', 'R', '', '1250101090000000', 'ORVADMIN'),
  ('_Z_LOG_Agent_Health', '5140', 'web01.log', 'R', '', '1250101090000000', 'ORVADMIN'),
  ('PG_Connections_High', '5140', 'pgdb02.pgs', 'R', '', '1250115093000000', 'DBA01'),
  ('Web_Response_Slow', '5140', 'web01.web', 'R', '', '1250115093000000', 'ORVADMIN'),
  ('Net_Interface_Down', '5140', 'router01.net', 'R', '', '1250115093000000', 'NETOPS'),
  ('VM_Guest_Memory_High', '5140', 'vmapp01.vrt', 'R', '', '1250115093000000', 'ORVADMIN'),
  ('VM_Host_Offline', '5140', 'esx01.vrt', 'R', '', '1250115093000000', 'ORVADMIN'),
  ('Linux_CPU_Busy_Warn', '5140', '*LNX_HOSTS', 'R', '', '1250115093000000', 'ORVADMIN'),
  ('Win_CPU_Busy_Crit', '5140', '*WIN_HOSTS', 'R', '', '1250115093000000', 'ORVADMIN'),
  ('VM_Guest_Memory_High', '5140', '*VRT_HOSTS', 'R', '', '1250115093000000', 'ORVADMIN'),
  ('Restart_Web_Policy', '5130', 'web01.web', 'R', '', '1250301140000000', 'OPERATOR1');

-- Templates of the situations (Unix_Process_Missing and the internal ones have none;
-- Log_Monitoring has no managed objects).
INSERT INTO "Z9SRV.TTMPLSIT" (NAME, TEMPLATE, STATE, LSTDATE) VALUES
  ('Linux_CPU_Busy_Crit', 'Linux_Baseline', 'Critical', '1250115093000000'),
  ('Linux_CPU_Busy_Crit', 'Web_Tier_Health', 'Critical', '1250301140000000'),
  ('Linux_CPU_Busy_Warn', 'Linux_Baseline', 'Warning', '1250115093000000'),
  ('Linux_Disk_Space_Low', 'Linux_Baseline', 'Warning', '1250115093000000'),
  ('Linux_Disk_Space_Full', 'Linux_Baseline', 'Critical', '1250115093000000'),
  ('Win_CPU_Busy_Crit', 'Windows_Baseline', 'Critical', '1250115093000000'),
  ('Win_Service_Down', 'Windows_Baseline', 'Critical', '1250115093000000'),
  ('Unix_CPU_Busy_Crit', 'Unix_Baseline', 'Critical', '1250115093000000'),
  ('Log_Error_Message', 'Web_Tier_Health', 'Minor', '1250301140000000'),
  ('Log_File_Stalled', 'Log_Monitoring', 'Warning', '1250115093000000'),
  ('PG_Connections_High', 'Database_Tier', 'Warning', '1250115093000000'),
  ('Web_Response_Slow', 'Web_Tier_Health', 'Warning', '1250301140000000'),
  ('Net_Interface_Down', 'Network_Edge', 'Critical', '1250115093000000'),
  ('VM_Guest_Memory_High', 'Virtual_Estate', 'Warning', '1250115093000000'),
  ('VM_Host_Offline', 'Virtual_Estate', 'Critical', '1250115093000000');

-- Managed objects of the templates: systems and managed-system lists, comma-separated.
-- Retired Servers is assigned to nothing (its NODE begins with a blank).
INSERT INTO "Z9SRV.TMANOBJS" (NAME, TEMPLATE, NODE, TEXT, LSTDATE) VALUES
  ('Linux Servers', 'Linux_Baseline', '*LNX_HOSTS', 'Every Linux system', '1250115093000000'),
  ('Hub Host', 'Linux_Baseline', 'orvhub.lnx', 'The system of the hub server', '1250115093000000'),
  ('Retired Servers', 'Linux_Baseline', ' old01.lnx', 'Systems taken out of service', '1250115093000000'),
  ('Web Front End', 'Web_Tier_Health', 'web01.lnx,web01.web,web01_access.log', 'The web server and its logs', '1250301140000000'),
  ('Web Tier Members', 'Web_Tier_Health', 'Web_Tier', 'Members of the Web_Tier list', '1250301140000000'),
  ('Windows Servers', 'Windows_Baseline', '*WIN_HOSTS', 'Every Windows system', '1250115093000000'),
  ('UNIX Servers', 'Unix_Baseline', '*UNX_HOSTS', 'Every UNIX system', '1250115093000000'),
  ('Database Tier', 'Database_Tier', 'pgdb02.pgs,db02.lnx', 'The database and its host', '1250115093000000'),
  ('Network Edge', 'Network_Edge', 'netgw01.net,router01.net', 'Gateway and edge router', '1250115093000000'),
  ('Virtual Estate', 'Virtual_Estate', '*VRT_HOSTS', 'vCenter, hosts and guests', '1250115093000000');

-- ---------------------------------------------------------------------------------------
-- Situation status. Every status letter appears; Linux_Disk_Space_Full is distributed to
-- web01.lnx and db02.lnx but has no status row.
-- ---------------------------------------------------------------------------------------

INSERT INTO "Z9SRV.TSITSTSC"
  (SITNAME, ORIGINNODE, ATOMIZE, TYPE, DELTASTAT, RESULTS, LCLTMSTMP, GBLTMSTMP, LOCFLAG, NODE)
VALUES
  ('Linux_CPU_Busy_Crit', 'orvhub.lnx', '', '0', 'N', '', '1250610081000000', '1250610081000000', '', 'HUB_ORVANE'),
  ('Linux_CPU_Busy_Warn', 'orvhub.lnx', '', '0', 'Y', '*PREDICATE=CPUUSE.BUSYPCT >= 80;CPUUSE.ORIGINNODE=orvhub.lnx;CPUUSE.CPU=-1;CPUUSE.BUSYPCT=84;~', '1250610082000000', '1250610082000000', '', 'HUB_ORVANE'),
  ('Linux_Disk_Space_Low', 'orvhub.lnx', '/var', '0', 'L', '*PREDICATE=FSUSE.USEDPCT >= 80;FSUSE.ORIGINNODE=orvhub.lnx;FSUSE.MOUNTDIR=/var;FSUSE.USEDPCT=84;~', '1250610074500000', '1250610074500000', '', 'HUB_ORVANE'),
  ('_Z_LNX_Heartbeat', 'orvhub.lnx', '', '0', 'N', '', '1250610082900000', '1250610082900000', '', 'HUB_ORVANE'),
  ('Linux_CPU_Busy_Crit', 'web01.lnx', '', '0', 'Y', '*PREDICATE=CPUUSE.BUSYPCT >= 95;CPUUSE.ORIGINNODE=web01.lnx;CPUUSE.CPU=-1;CPUUSE.BUSYPCT=98;~', '1250610082500000', '1250610082500000', '', 'RELAY_EAST'),
  ('Linux_Disk_Space_Low', 'web01.lnx', '/srv/www', '0', 'N', '', '1250610080000000', '1250610080000000', '', 'RELAY_EAST'),
  ('_Z_LNX_Agent_Health', 'web01.lnx', '', '0', 'N', '', '1250610060000000', '1250610060000000', '', 'RELAY_EAST'),
  ('Win_CPU_Busy_Crit', 'win01.win', '', '0', 'E', 'USR=ORVADMIN;DATA=agent not responding~', '1250609184500000', '1250609184500000', '', 'RELAY_EAST'),
  ('Win_Service_Down', 'win01.win', 'Spooler', '0', 'X', '', '1250609184500000', '1250609184500000', '', 'RELAY_EAST'),
  ('Log_Error_Message', 'web01_access.log', '/var/log/httpd/error_log', '1', 'Y', '*PREDICATE=LOGEVENT.SEVERITY >= 4;LOGEVENT.ORIGINNODE=web01_access.log;LOGEVENT.SEVERITY=4;LOGEVENT.REPEATS=3;~', '1250610082200000', '1250610082200000', '', 'RELAY_EAST'),
  ('Log_File_Stalled', 'web01_access.log', '/var/log/httpd/ssl_access_log', '0', 'L', '', '1250610073000000', '1250610073000000', '', 'RELAY_EAST'),
  ('Web_Response_Slow', 'web01.web', 'www.example.org', '0', 'A', 'USR=OPERATOR1;IUS=OPERATOR1;GTM=1250610081500000;LTM=1250610081500000;ATM=1250610081500000;EXP=1250610121500000;TXT=looking into it;~', '1250610081500000', '1250610121500000', '', 'RELAY_EAST'),
  ('VM_Guest_Memory_High', 'vmapp01.vrt', 'vmapp01', '0', 'Y', '', '1250610081200000', '1250610081200000', '', 'RELAY_EAST'),
  ('VM_Host_Offline', 'esx01.vrt', 'esx01', '0', 'N', '', '1250610070000000', '1250610070000000', '', 'RELAY_EAST'),
  ('Linux_CPU_Busy_Crit', 'db02.lnx', '', '0', 'X', '', '1250609221000000', '1250609221000000', '', 'RELAY_WEST'),
  ('Unix_CPU_Busy_Crit', 'aix01.unx', '', '0', 'N', '', '1250609220000000', '1250609220000000', '', 'RELAY_WEST'),
  ('Unix_Process_Missing', 'aix01.unx', 'cron', '0', 'Y', '', '1250609213000000', '1250609213000000', '', 'RELAY_WEST'),
  ('PG_Connections_High', 'pgdb02.pgs', 'orders', '0', 'E', '', '1250609221000000', '1250609221000000', '', 'RELAY_WEST'),
  ('Net_Interface_Down', 'router01.net', 'GigabitEthernet0/1', '0', 'L', '', '1250609200500000', '1250609200500000', '', 'RELAY_WEST');

-- Status changes as they arrived, oldest first.
INSERT INTO "Z9SRV.TSITSTSH"
  (SITNAME, ORIGINNODE, ATOMIZE, TYPE, DELTASTAT, RESULTS, LCLTMSTMP, GBLTMSTMP, LOCFLAG, NODE)
VALUES
  ('Unix_Process_Missing', 'aix01.unx', 'cron', '0', 'Y', '', '1250609213000000', '1250609213000000', '', 'RELAY_WEST'),
  ('Linux_CPU_Busy_Crit', 'db02.lnx', '', '0', 'X', '', '1250609221000000', '1250609221000000', '', 'RELAY_WEST'),
  ('Linux_CPU_Busy_Crit', 'orvhub.lnx', '', '0', 'Y', '', '1250610074000000', '1250610074000000', '', 'HUB_ORVANE'),
  ('Linux_CPU_Busy_Crit', 'orvhub.lnx', '', '0', 'N', '', '1250610081000000', '1250610081000000', '', 'HUB_ORVANE'),
  ('Web_Response_Slow', 'web01.web', 'www.example.org', '0', 'Y', '', '1250610080500000', '1250610080500000', '', 'RELAY_EAST'),
  ('Web_Response_Slow', 'web01.web', 'www.example.org', '0', 'A', 'USR=OPERATOR1;IUS=OPERATOR1;GTM=1250610081500000;LTM=1250610081500000;ATM=1250610081500000;EXP=1250610121500000;TXT=looking into it;~', '1250610081500000', '1250610121500000', '', 'RELAY_EAST'),
  ('VM_Guest_Memory_High', 'vmapp01.vrt', 'vmapp01', '0', 'Y', '', '1250610081200000', '1250610081200000', '', 'RELAY_EAST'),
  ('Linux_CPU_Busy_Warn', 'orvhub.lnx', '', '0', 'Y', '', '1250610082000000', '1250610082000000', '', 'HUB_ORVANE'),
  ('Log_Error_Message', 'web01_access.log', '/var/log/httpd/error_log', '1', 'Y', '', '1250610082200000', '1250610082200000', '', 'RELAY_EAST'),
  ('Linux_CPU_Busy_Crit', 'web01.lnx', '', '0', 'Y', '', '1250610082500000', '1250610082500000', '', 'RELAY_EAST');

-- The hub's status-history index holds every status change, as the hub appends them.
INSERT INTO "Z9SRV.ISITSTSH" SELECT * FROM "Z9SRV.TSITSTSH";

-- History rows of the status tables: earlier states of a few current statuses, and every
-- status change above as it was written.
INSERT INTO "Z9SRV.TSITSTSC.HISTORY"
  (WRITETIME, SITNAME, ORIGINNODE, ATOMIZE, TYPE, DELTASTAT, RESULTS, LCLTMSTMP, GBLTMSTMP, LOCFLAG, NODE)
VALUES
  ('1250610070000000', 'Linux_CPU_Busy_Crit', 'web01.lnx', '', '0', 'N', '', '1250610070000000', '1250610070000000', '', 'RELAY_EAST'),
  ('1250610082500000', 'Linux_CPU_Busy_Crit', 'web01.lnx', '', '0', 'Y', '*PREDICATE=CPUUSE.BUSYPCT >= 95;CPUUSE.ORIGINNODE=web01.lnx;CPUUSE.CPU=-1;CPUUSE.BUSYPCT=98;~', '1250610082500000', '1250610082500000', '', 'RELAY_EAST'),
  ('1250609184000000', 'Win_CPU_Busy_Crit', 'win01.win', '', '0', 'Y', '', '1250609184000000', '1250609184000000', '', 'RELAY_EAST'),
  ('1250609213000000', 'Unix_Process_Missing', 'aix01.unx', 'cron', '0', 'Y', '', '1250609213000000', '1250609213000000', '', 'RELAY_WEST'),
  ('1250610074500000', 'Linux_Disk_Space_Low', 'orvhub.lnx', '/var', '0', 'Y', '', '1250610074500000', '1250610074500000', '', 'HUB_ORVANE');
INSERT INTO "Z9SRV.TSITSTSH.HISTORY" SELECT LCLTMSTMP, * FROM "Z9SRV.TSITSTSH";

-- ---------------------------------------------------------------------------------------
-- Applications and agent tables
-- ---------------------------------------------------------------------------------------

-- Applications at each server: the hub supports every agent type, each remote server the
-- types of its systems.
INSERT INTO "SYSTEM.SYSAPPLS" (APPL_NAME, VERSION, LEVEL, TIMESTAMP, TEXT, NODE) VALUES
  ('OLNX', '04.20.01', '00', '1250115093000000', 'Linux OS agent', 'HUB_ORVANE'),
  ('OLOG', '04.19.00', '00', '1250115093000000', 'Log file agent', 'HUB_ORVANE'),
  ('OWIN', '04.20.01', '00', '1250115093000000', 'Windows OS agent', 'HUB_ORVANE'),
  ('OUNX', '04.18.02', '00', '1250115093000000', 'UNIX OS agent', 'HUB_ORVANE'),
  ('OWEB', '04.17.01', '00', '1250115093000000', 'Web server agent', 'HUB_ORVANE'),
  ('OVRT', '05.02.00', '00', '1250115093000000', 'Virtual machines agent', 'HUB_ORVANE'),
  ('OPGS', '04.16.03', '00', '1250115093000000', 'PostgreSQL agent', 'HUB_ORVANE'),
  ('ONET', '04.17.04', '00', '1250115093000000', 'Network devices agent', 'HUB_ORVANE'),
  ('OLNX', '04.20.01', '00', '1250115094500000', 'Linux OS agent', 'RELAY_EAST'),
  ('OLOG', '04.19.00', '00', '1250115094500000', 'Log file agent', 'RELAY_EAST'),
  ('OWIN', '04.20.01', '00', '1250115094500000', 'Windows OS agent', 'RELAY_EAST'),
  ('OWEB', '04.17.01', '00', '1250115094500000', 'Web server agent', 'RELAY_EAST'),
  ('OVRT', '05.02.00', '00', '1250115094500000', 'Virtual machines agent', 'RELAY_EAST'),
  ('OLNX', '04.18.02', '02', '1241103120000000', 'Linux OS agent', 'RELAY_WEST'),
  ('OUNX', '04.18.02', '02', '1241103120000000', 'UNIX OS agent', 'RELAY_WEST'),
  ('OPGS', '04.16.03', '00', '1241103120000000', 'PostgreSQL agent', 'RELAY_WEST'),
  ('ONET', '04.17.04', '00', '1241103120000000', 'Network devices agent', 'RELAY_WEST');

INSERT INTO "SYSTEM.SYSTABLES" (APPL_NAME, TABL_NAME, TEXT, COLCOUNT) VALUES
  ('OLNX', 'CPUUSE', 'Linux CPU', 8),
  ('OLNX', 'FSUSE', 'Linux file systems', 9),
  ('OLOG', 'LOGEVENT', 'Log file events', 7),
  ('OLOG', 'LOGFILES', 'Log file status', 8),
  ('OWIN', 'PROCESSOR', 'Windows processors', 7),
  ('OWIN', 'SERVICES', 'Windows services', 7),
  ('OUNX', 'CPULOAD', 'UNIX CPU', 8),
  ('OUNX', 'PROCS', 'UNIX processes', 7),
  ('OWEB', 'SITES', 'Web sites', 7),
  ('OVRT', 'HOSTS', 'Hypervisor hosts', 8),
  ('OVRT', 'GUESTS', 'Virtual machines', 8),
  ('OPGS', 'DBSTATS', 'PostgreSQL databases', 9),
  ('ONET', 'IFACES', 'Network interfaces', 9);

-- Linux CPU: the last sample of each Linux system (db02.lnx is offline: its last sample is
-- from the evening before), and the aggregate rows of earlier samples.
INSERT INTO "OLNX.CPUUSE" (ORIGINNODE, TIMESTAMP, CPU, USERPCT, SYSPCT, IDLEPCT, WAITPCT, BUSYPCT) VALUES
  ('orvhub.lnx', '1250610083000000', -1, 12, 4, 83, 1, 17),
  ('orvhub.lnx', '1250610083000000', 0, 14, 5, 80, 1, 20),
  ('orvhub.lnx', '1250610083000000', 1, 10, 3, 86, 1, 14),
  ('web01.lnx', '1250610083000000', -1, 78, 19, 2, 1, 98),
  ('web01.lnx', '1250610083000000', 0, 80, 18, 1, 1, 99),
  ('web01.lnx', '1250610083000000', 1, 76, 20, 3, 1, 97),
  ('db02.lnx', '1250609221000000', -1, 30, 10, 55, 5, 45);

INSERT INTO "OLNX.CPUUSE.HISTORY" (WRITETIME, ORIGINNODE, TIMESTAMP, CPU, USERPCT, SYSPCT, IDLEPCT, WAITPCT, BUSYPCT) VALUES
  ('1250610080000000', 'orvhub.lnx', '1250610080000000', -1, 9, 3, 87, 1, 13),
  ('1250610081500000', 'orvhub.lnx', '1250610081500000', -1, 70, 14, 15, 1, 85),
  ('1250610080000000', 'web01.lnx', '1250610080000000', -1, 41, 9, 49, 1, 51),
  ('1250610081500000', 'web01.lnx', '1250610081500000', -1, 65, 15, 19, 1, 81),
  ('1250610082500000', 'web01.lnx', '1250610082500000', -1, 79, 18, 2, 1, 98),
  ('1250609220000000', 'db02.lnx', '1250609220000000', -1, 28, 9, 58, 5, 42);

-- Linux file systems, sizes in megabytes.
INSERT INTO "OLNX.FSUSE" (ORIGINNODE, TIMESTAMP, DEVICE, MOUNTDIR, FSKIND, SIZEMB, USEDMB, FREEMB, USEDPCT) VALUES
  ('orvhub.lnx', '1250610083000000', '/dev/sda1', '/', 'ext4', 51200, 20480, 30720, 40),
  ('orvhub.lnx', '1250610083000000', '/dev/sda2', '/var', 'xfs', 102400, 86016, 16384, 84),
  ('web01.lnx', '1250610083000000', '/dev/vda1', '/', 'ext4', 40960, 25395, 15565, 62),
  ('web01.lnx', '1250610083000000', '/dev/vdb1', '/srv/www', 'xfs', 204800, 153600, 51200, 75),
  ('db02.lnx', '1250609221000000', '/dev/sdb1', '/var/lib/pgsql', 'xfs', 512000, 496640, 15360, 97);

INSERT INTO "OLNX.FSUSE.HISTORY" (WRITETIME, ORIGINNODE, TIMESTAMP, DEVICE, MOUNTDIR, FSKIND, SIZEMB, USEDMB, FREEMB, USEDPCT) VALUES
  ('1250610070000000', 'orvhub.lnx', '1250610070000000', '/dev/sda2', '/var', 'xfs', 102400, 79872, 22528, 78),
  ('1250610074500000', 'orvhub.lnx', '1250610074500000', '/dev/sda2', '/var', 'xfs', 102400, 86016, 16384, 84),
  ('1250610070000000', 'web01.lnx', '1250610070000000', '/dev/vdb1', '/srv/www', 'xfs', 204800, 151552, 53248, 74),
  ('1250609210000000', 'db02.lnx', '1250609210000000', '/dev/sdb1', '/var/lib/pgsql', 'xfs', 512000, 491520, 20480, 96);

-- Log file events. Message texts are national text; one holds characters that need CDATA
-- in XML.
INSERT INTO "OLOG.LOGEVENT" (ORIGINNODE, TIMESTAMP, LOGFILE, CLASS, SEVERITY, MESSAGE, REPEATS) VALUES
  ('web01_access.log', '1250610082200000', '/var/log/httpd/error_log', 'HTTPD_ERROR', 4,
   '[error] upstream timed out while reading response header from <backend> & retrying', 3),
  ('web01_access.log', '1250610081000000', '/var/log/httpd/error_log', 'HTTPD_WARN', 3,
   'Zugriff verweigert für Benutzer „gast“ (client 10.0.0.7)', 1),
  ('web01.log', '1250610075500000', '/var/log/messages', 'SYSLOG_WARN', 2,
   'kernel: nf_conntrack: table full, dropping packet', 12);

INSERT INTO "OLOG.LOGEVENT.HISTORY" (WRITETIME, ORIGINNODE, TIMESTAMP, LOGFILE, CLASS, SEVERITY, MESSAGE, REPEATS) VALUES
  ('1250610060000000', 'web01_access.log', '1250610055900000', '/var/log/httpd/error_log', 'HTTPD_ERROR', 4,
   '[error] client 10.0.0.9: File does not exist: /srv/www/favicon.ico', 1),
  ('1250610070000000', 'web01.log', '1250610065000000', '/var/log/messages', 'SYSLOG_INFO', 1,
   'systemd: Started Daily rotation of log files.', 1);

-- State of the monitored log files.
INSERT INTO "OLOG.LOGFILES" (ORIGINNODE, TIMESTAMP, FILENAME, FILESTATE, ENCODING, FILESIZE, LINESREAD, EVENTCNT) VALUES
  ('web01_access.log', '1250610083000000', '/var/log/httpd/access_log', 'ACTIVE', 'UTF-8', 48213776, 301544, 0),
  ('web01_access.log', '1250610083000000', '/var/log/httpd/error_log', 'ACTIVE', 'UTF-8', 1048213, 8841, 4),
  ('web01_access.log', '1250610083000000', '/var/log/httpd/ssl_access_log', 'STALLED', 'UTF-8', 2202112, 10231, 0),
  ('web01.log', '1250610083000000', '/var/log/messages', 'ACTIVE', 'ISO-8859-1', 7340032, 61200, 12);

INSERT INTO "OLOG.LOGFILES.HISTORY" (WRITETIME, ORIGINNODE, TIMESTAMP, FILENAME, FILESTATE, ENCODING, FILESIZE, LINESREAD, EVENTCNT) VALUES
  ('1250610070000000', 'web01_access.log', '1250610070000000', '/var/log/httpd/ssl_access_log', 'ACTIVE', 'UTF-8', 2202112, 10231, 0),
  ('1250610080000000', 'web01_access.log', '1250610080000000', '/var/log/httpd/ssl_access_log', 'STALLED', 'UTF-8', 2202112, 10231, 0),
  ('1250610080000000', 'web01.log', '1250610080000000', '/var/log/messages', 'ACTIVE', 'ISO-8859-1', 7331840, 61011, 11);

-- Windows processors and services. win01.win is offline: its last sample is from the
-- evening before, when the print spooler (an automatic service) had stopped.
INSERT INTO "OWIN.PROCESSOR" (ORIGINNODE, TIMESTAMP, CPU, BUSYPCT, USERPCT, PRIVPCT, IRQPCT) VALUES
  ('win01.win', '1250609184500000', -1, 96, 71, 24, 1),
  ('win01.win', '1250609184500000', 0, 97, 72, 24, 1),
  ('win01.win', '1250609184500000', 1, 95, 70, 24, 1);

INSERT INTO "OWIN.PROCESSOR.HISTORY" (WRITETIME, ORIGINNODE, TIMESTAMP, CPU, BUSYPCT, USERPCT, PRIVPCT, IRQPCT) VALUES
  ('1250609180000000', 'win01.win', '1250609180000000', -1, 42, 30, 11, 1),
  ('1250609183000000', 'win01.win', '1250609183000000', -1, 88, 65, 22, 1);

INSERT INTO "OWIN.SERVICES" (ORIGINNODE, TIMESTAMP, SERVICE, DISPLAY, STATE, STARTMODE, PID) VALUES
  ('win01.win', '1250609184500000', 'Spooler', 'Print Spooler', 'stopped', 'auto', 0),
  ('win01.win', '1250609184500000', 'W32Time', 'Windows Time', 'running', 'auto', 1312),
  ('win01.win', '1250609184500000', 'wuauserv', 'Windows Update', 'stopped', 'manual', 0),
  ('win01.win', '1250609184500000', 'WinRM', 'Windows-Remoteverwaltung (WS-Verwaltung)', 'running', 'auto', 2044);

INSERT INTO "OWIN.SERVICES.HISTORY" (WRITETIME, ORIGINNODE, TIMESTAMP, SERVICE, DISPLAY, STATE, STARTMODE, PID) VALUES
  ('1250609180000000', 'win01.win', '1250609180000000', 'Spooler', 'Print Spooler', 'running', 'auto', 1876),
  ('1250609183000000', 'win01.win', '1250609183000000', 'Spooler', 'Print Spooler', 'stopped', 'auto', 0);

-- UNIX processors and processes of aix01.unx (offline since the evening before): cron is
-- not among its processes.
INSERT INTO "OUNX.CPULOAD" (ORIGINNODE, TIMESTAMP, CPU, BUSYPCT, USERPCT, SYSPCT, WAITPCT, RUNQUEUE) VALUES
  ('aix01.unx', '1250609221000000', -1, 34, 22, 9, 3, 2),
  ('aix01.unx', '1250609221000000', 0, 41, 27, 11, 3, 1),
  ('aix01.unx', '1250609221000000', 1, 27, 17, 7, 3, 1);

INSERT INTO "OUNX.CPULOAD.HISTORY" (WRITETIME, ORIGINNODE, TIMESTAMP, CPU, BUSYPCT, USERPCT, SYSPCT, WAITPCT, RUNQUEUE) VALUES
  ('1250609200000000', 'aix01.unx', '1250609200000000', -1, 86, 61, 20, 5, 9),
  ('1250609210000000', 'aix01.unx', '1250609210000000', -1, 38, 25, 10, 3, 2);

INSERT INTO "OUNX.PROCS" (ORIGINNODE, TIMESTAMP, PID, COMMAND, OWNER, CPUPCT, RSSKB) VALUES
  ('aix01.unx', '1250609221000000', 1, 'init', 'root', 0, 812),
  ('aix01.unx', '1250609221000000', 4522, 'sshd', 'root', 0, 3420),
  ('aix01.unx', '1250609221000000', 8810, 'db2sysc', 'db2inst1', 12, 1843200);

INSERT INTO "OUNX.PROCS.HISTORY" (WRITETIME, ORIGINNODE, TIMESTAMP, PID, COMMAND, OWNER, CPUPCT, RSSKB) VALUES
  ('1250609200000000', 'aix01.unx', '1250609200000000', 3310, 'cron', 'root', 0, 1024),
  ('1250609200000000', 'aix01.unx', '1250609200000000', 4522, 'sshd', 'root', 0, 3420);

-- Web sites of web01.web; www.example.org answers slowly.
INSERT INTO "OWEB.SITES" (ORIGINNODE, TIMESTAMP, SITE, STATE, REQUESTS, ERRORS, RESPMS) VALUES
  ('web01.web', '1250610083000000', 'www.example.org', 'serving', 1840, 12, 2350),
  ('web01.web', '1250610083000000', 'static.example.org', 'serving', 5200, 0, 35),
  ('web01.web', '1250610083000000', 'intranet.example.org', 'stopped', 0, 0, 0);

INSERT INTO "OWEB.SITES.HISTORY" (WRITETIME, ORIGINNODE, TIMESTAMP, SITE, STATE, REQUESTS, ERRORS, RESPMS) VALUES
  ('1250610070000000', 'web01.web', '1250610070000000', 'www.example.org', 'serving', 1210, 1, 420),
  ('1250610080000000', 'web01.web', '1250610080000000', 'www.example.org', 'serving', 1795, 9, 2110),
  ('1250610080000000', 'web01.web', '1250610080000000', 'static.example.org', 'serving', 4900, 0, 31);

-- Virtual estate: vcenter01.vrt manages the host esx01.vrt, which runs the guest vmapp01.
INSERT INTO "OVRT.HOSTS" (ORIGINNODE, TIMESTAMP, HOSTNAME, CLUSTER, LINKSTATE, GUESTCNT, CPUPCT, MEMPCT) VALUES
  ('vcenter01.vrt', '1250610083000000', 'esx01', 'prod-a', 'connected', 2, 46, 71),
  ('vcenter01.vrt', '1250610083000000', 'esx02', 'prod-a', 'disconnected', 0, 0, 0),
  ('esx01.vrt', '1250610083000000', 'esx01', 'prod-a', 'connected', 2, 46, 71);

INSERT INTO "OVRT.HOSTS.HISTORY" (WRITETIME, ORIGINNODE, TIMESTAMP, HOSTNAME, CLUSTER, LINKSTATE, GUESTCNT, CPUPCT, MEMPCT) VALUES
  ('1250610060000000', 'esx01.vrt', '1250610060000000', 'esx01', 'prod-a', 'disconnected', 2, 0, 0),
  ('1250610070000000', 'esx01.vrt', '1250610070000000', 'esx01', 'prod-a', 'connected', 2, 40, 69);

INSERT INTO "OVRT.GUESTS" (ORIGINNODE, TIMESTAMP, GUEST, HOSTNAME, POWER, MEMMB, MEMPCT, CPUPCT) VALUES
  ('vmapp01.vrt', '1250610083000000', 'vmapp01', 'esx01', 'on', 16384, 93, 38),
  ('esx01.vrt', '1250610083000000', 'vmapp01', 'esx01', 'on', 16384, 93, 38),
  ('esx01.vrt', '1250610083000000', 'vmtest01', 'esx01', 'off', 4096, 0, 0);

INSERT INTO "OVRT.GUESTS.HISTORY" (WRITETIME, ORIGINNODE, TIMESTAMP, GUEST, HOSTNAME, POWER, MEMMB, MEMPCT, CPUPCT) VALUES
  ('1250610070000000', 'vmapp01.vrt', '1250610070000000', 'vmapp01', 'esx01', 'on', 16384, 78, 30),
  ('1250610080000000', 'vmapp01.vrt', '1250610080000000', 'vmapp01', 'esx01', 'on', 16384, 91, 41);

-- PostgreSQL databases of pgdb02.pgs (offline since the evening before).
INSERT INTO "OPGS.DBSTATS" (ORIGINNODE, TIMESTAMP, DBNAME, CONNS, MAXCONNS, CONNPCT, COMMITS, ROLLBACKS, SIZEMB) VALUES
  ('pgdb02.pgs', '1250609221000000', 'orders', 182, 200, 91, 5400, 12, 48210),
  ('pgdb02.pgs', '1250609221000000', 'reports', 9, 200, 4, 60, 0, 12030);

INSERT INTO "OPGS.DBSTATS.HISTORY" (WRITETIME, ORIGINNODE, TIMESTAMP, DBNAME, CONNS, MAXCONNS, CONNPCT, COMMITS, ROLLBACKS, SIZEMB) VALUES
  ('1250609200000000', 'pgdb02.pgs', '1250609200000000', 'orders', 120, 200, 60, 4100, 8, 48190),
  ('1250609210000000', 'pgdb02.pgs', '1250609210000000', 'orders', 158, 200, 79, 4950, 10, 48200);

-- Network interfaces: the gateway netgw01.net and the router behind it (both offline since
-- the evening before); the router's GigabitEthernet0/1 went down while enabled.
INSERT INTO "ONET.IFACES" (ORIGINNODE, TIMESTAMP, IFNAME, ADMINSTATE, OPERSTATE, SPEEDMB, INPCT, OUTPCT, ERRORS) VALUES
  ('netgw01.net', '1250609221000000', 'eth0', 'up', 'up', 10000, 22, 18, 0),
  ('router01.net', '1250609221000000', 'GigabitEthernet0/0', 'up', 'up', 1000, 35, 41, 0),
  ('router01.net', '1250609221000000', 'GigabitEthernet0/1', 'up', 'down', 1000, 0, 0, 14),
  ('router01.net', '1250609221000000', 'GigabitEthernet0/2', 'down', 'down', 1000, 0, 0, 0);

INSERT INTO "ONET.IFACES.HISTORY" (WRITETIME, ORIGINNODE, TIMESTAMP, IFNAME, ADMINSTATE, OPERSTATE, SPEEDMB, INPCT, OUTPCT, ERRORS) VALUES
  ('1250609200000000', 'router01.net', '1250609200000000', 'GigabitEthernet0/1', 'up', 'up', 1000, 12, 9, 0),
  ('1250609200500000', 'router01.net', '1250609200500000', 'GigabitEthernet0/1', 'up', 'down', 1000, 0, 0, 3);
