-- The sample hub: rows for the tables of schema.sql that show every path of the listing
-- command and the gateway. `orvane-hub init` runs it after schema.sql (not with --empty).
--
-- The estate. Hub HUB_ORVANE, remote servers RTEMS_EAST (online) and RTEMS_WEST (offline).
--   HUB_ORVANE  <- orvhub:LZ
--   RTEMS_EAST  <- web01:LZ, web01:HT, win01:NT (offline), vcenter01:VM,
--                  web01:LO <- web01_access:LO                      (one intermediate node)
--                  vcenter01:VM <- esx01:VM <- vmapp01:VM            (two intermediate nodes)
--   RTEMS_WEST  <- db02:LZ, aix01:UX, pgdb02:PG, netgw01:ND <- router01:ND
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
  ('HUB_ORVANE', 'HUB_ORVANE', '', '0000000000000000000000010000000000000000000', 'Y', 'HUB_ORVANE', 'EM', '06.30.07', 'ip.pipe:#10.0.0.5[1918]', 'Linux~6.1', '1250610083000000'),
  ('RTEMS_EAST', 'RTEMS_EAST', '', '0000000000000000000000020000000000000000000', 'Y', 'RTEMS_EAST', 'EM', '06.30.07', 'ip.pipe:#10.0.1.5[1918]', 'Linux~6.1', '1250610082900000'),
  ('RTEMS_WEST', 'RTEMS_WEST', '', '0000000000000000000000020000000000000000000', 'N', 'RTEMS_WEST', 'EM', '06.30.05', 'ip.pipe:#10.0.2.5[1918]', 'Linux~5.14', '1250609221500000'),
  ('orvhub:LZ', 'HUB_ORVANE', 'M', '1000000000000000000000000000000000000000000', 'Y', 'orvhub:LZ', 'LZ', '06.30.07', 'ip.pipe:#10.0.0.5[6014]', 'Linux~6.1', '1250610082800000'),
  ('web01:LZ', 'RTEMS_EAST', 'M', '1000000000000000000000000000000000000000000', 'Y', 'web01:LZ', 'LZ', '06.30.07', 'ip.pipe:#10.0.1.11[6014]', 'Linux~6.1', '1250610082700000'),
  ('web01:HT', 'RTEMS_EAST', 'M', '0000000200000000000000000000000000000000000', 'Y', 'web01:HT', 'HT', '06.30.02', 'ip.pipe:#10.0.1.11[6015]', 'Linux~6.1', '1250610082700000'),
  ('web01:LO', 'RTEMS_EAST', 'M', '00000W0000000000000000000000000000000000000', 'Y', 'web01:LO', 'LO', '06.30.04', 'ip.pipe:#10.0.1.11[6016]', 'Linux~6.1', '1250610082700000'),
  ('web01_access:LO', 'web01:LO', 'M', '00000W0000000000000000000000000000000000000', 'Y', 'web01_access:LO', 'LO', '06.30.04', 'ip.pipe:#10.0.1.11[6016]', 'Linux~6.1', '1250610082700000'),
  ('win01:NT', 'RTEMS_EAST', 'M', '2000000000000000000000000000000000000000000', 'N', 'win01:NT', 'NT', '06.30.07', 'ip.pipe:#10.0.1.21[6014]', 'Win2022', '1250609184500000'),
  ('vcenter01:VM', 'RTEMS_EAST', 'M', '000000000000000G000000000000000000000000000', 'Y', 'vcenter01:VM', 'VM', '07.10.00', 'ip.pipe:#10.0.1.31[6014]', 'Linux~5.14', '1250610082600000'),
  ('esx01:VM', 'vcenter01:VM', 'M', '000000000000000G000000000000000000000000000', 'Y', 'esx01:VM', 'VM', '07.10.00', 'ip.pipe:#10.0.1.31[6014]', 'ESXi~8.0', '1250610082600000'),
  ('vmapp01:VM', 'esx01:VM', 'M', '000000000000000G000000000000000000000000000', 'Y', 'vmapp01:VM', 'VM', '07.10.00', 'ip.pipe:#10.0.1.31[6014]', 'Linux~6.1', '1250610082600000'),
  ('db02:LZ', 'RTEMS_WEST', 'M', '1000000000000000000000000000000000000000000', 'N', 'db02:LZ', 'LZ', '06.30.05', 'ip.pipe:#10.0.2.12[6014]', 'Linux~5.14', '1250609221000000'),
  ('aix01:UX', 'RTEMS_WEST', 'M', '4000000000000000000000000000000000000000000', 'N', 'aix01:UX', 'UX', '06.30.05', 'ip.pipe:#10.0.2.21[6014]', 'AIX~7.3', '1250609221000000'),
  ('pgdb02:PG', 'RTEMS_WEST', 'M', '00W0000000000000000000000000000000000000000', 'N', 'pgdb02:PG', 'PG', '06.30.01', 'ip.pipe:#10.0.2.12[6015]', 'Linux~5.14', '1250609221000000'),
  ('netgw01:ND', 'RTEMS_WEST', 'M', '0000000000002000000000000000000000000000000', 'N', 'netgw01:ND', 'ND', '06.30.03', 'ip.pipe:#10.0.2.41[6014]', 'Linux~5.14', '1250609221000000'),
  ('router01:ND', 'netgw01:ND', 'M', '0000000000002000000000000000000000000000000', 'N', 'router01:ND', 'ND', '06.30.03', 'ip.pipe:#10.0.2.41[6014]', 'IOS-XE~17.9', '1250609221000000');

-- Node lists: the servers (*HUB, *ALL_TAV), each system's server (V), managed-system lists.
INSERT INTO "Z9SRV.TNODELST" (NODELIST, NODE, NODETYPE, LSTDATE, LSTUSRPRF) VALUES
  ('*HUB', 'HUB_ORVANE', 'M', '1250101090000000', 'SYSADMIN'),
  ('*ALL_TAV', 'RTEMS_EAST', 'M', '1250101090000000', 'SYSADMIN'),
  ('*ALL_TAV', 'RTEMS_WEST', 'M', '1250101090000000', 'SYSADMIN'),
  ('orvhub:LZ', 'HUB_ORVANE', 'V', '1250101090000000', 'SYSADMIN'),
  ('web01:LZ', 'RTEMS_EAST', 'V', '1250101090000000', 'SYSADMIN'),
  ('web01:HT', 'RTEMS_EAST', 'V', '1250101090000000', 'SYSADMIN'),
  ('web01:LO', 'RTEMS_EAST', 'V', '1250101090000000', 'SYSADMIN'),
  ('web01_access:LO', 'RTEMS_EAST', 'V', '1250101090000000', 'SYSADMIN'),
  ('win01:NT', 'RTEMS_EAST', 'V', '1250101090000000', 'SYSADMIN'),
  ('vcenter01:VM', 'RTEMS_EAST', 'V', '1250101090000000', 'SYSADMIN'),
  ('esx01:VM', 'RTEMS_EAST', 'V', '1250101090000000', 'SYSADMIN'),
  ('vmapp01:VM', 'RTEMS_EAST', 'V', '1250101090000000', 'SYSADMIN'),
  ('db02:LZ', 'RTEMS_WEST', 'V', '1250101090000000', 'SYSADMIN'),
  ('aix01:UX', 'RTEMS_WEST', 'V', '1250101090000000', 'SYSADMIN'),
  ('pgdb02:PG', 'RTEMS_WEST', 'V', '1250101090000000', 'SYSADMIN'),
  ('netgw01:ND', 'RTEMS_WEST', 'V', '1250101090000000', 'SYSADMIN'),
  ('router01:ND', 'RTEMS_WEST', 'V', '1250101090000000', 'SYSADMIN'),
  ('*LINUX_SYSTEM', 'orvhub:LZ', 'M', '1250101090000000', 'SYSADMIN'),
  ('*LINUX_SYSTEM', 'web01:LZ', 'M', '1250101090000000', 'SYSADMIN'),
  ('*LINUX_SYSTEM', 'db02:LZ', 'M', '1250101090000000', 'SYSADMIN'),
  ('*NT_SYSTEM', 'win01:NT', 'M', '1250101090000000', 'SYSADMIN'),
  ('*UNIX_SYSTEM', 'aix01:UX', 'M', '1250101090000000', 'SYSADMIN'),
  ('*LOG_FILE_AGENT', 'web01:LO', 'M', '1250101090000000', 'SYSADMIN'),
  ('*LOG_FILE_AGENT', 'web01_access:LO', 'M', '1250101090000000', 'SYSADMIN'),
  ('*VM_SYSTEM', 'vcenter01:VM', 'M', '1250101090000000', 'SYSADMIN'),
  ('*VM_SYSTEM', 'esx01:VM', 'M', '1250101090000000', 'SYSADMIN'),
  ('*VM_SYSTEM', 'vmapp01:VM', 'M', '1250101090000000', 'SYSADMIN'),
  ('Web_Tier', 'web01:LZ', 'M', '1250301140000000', 'OPERATOR1'),
  ('Web_Tier', 'web01:HT', 'M', '1250301140000000', 'OPERATOR1'),
  ('Web_Tier', 'web01_access:LO', 'M', '1250301140000000', 'OPERATOR1');

-- ---------------------------------------------------------------------------------------
-- Situations
-- ---------------------------------------------------------------------------------------

INSERT INTO "Z9SRV.TSITDESC"
  (SITNAME, FULLNAME, AFFINITIES, PDT, TEXT, REEV_DAYS, REEV_TIME, AUTOSTART, SITINFO, CMD, LSTDATE, LSTUSRPRF)
VALUES
  ('Linux_CPU_Busy_Crit', 'Linux CPU busy (critical)', '1000000000000000000000000000000000000000000',
   '*IF *VALUE LNXCPU.BUSYCPU *GE 95 *AND *VALUE LNXCPU.CPUID *EQ -1', 'All processors together are busy 95% or more', '0', '000500', 'Y', 'SEV=Critical', '*NONE', '1250115093000000', 'SYSADMIN'),
  ('Linux_CPU_Busy_Warn', 'Linux CPU busy (warning)', '1000000000000000000000000000000000000000000',
   '*IF *VALUE LNXCPU.BUSYCPU *GE 80 *AND *VALUE LNXCPU.CPUID *EQ -1', 'All processors together are busy 80% or more', '0', '000500', 'Y', 'SEV=Warning', '*NONE', '1250115093000000', 'SYSADMIN'),
  ('Linux_Disk_Space_Low', 'Linux file system space low', '1000000000000000000000000000000000000000000',
   '*IF *VALUE LNXDISK.PCTUSED *GE 80', 'A file system is 80% full or more', '0', '001500', 'Y', 'SEV=Warning', '*NONE', '1250115093000000', 'SYSADMIN'),
  ('Linux_Disk_Space_Full', 'Linux file system full', '1000000000000000000000000000000000000000000',
   '*IF *VALUE LNXDISK.PCTUSED *GE 95', 'A file system is 95% full or more', '0', '001500', 'Y', 'SEV=Critical', 'echo "clean up &{LNXDISK.MOUNTPT}"', '1250115093000000', 'SYSADMIN'),
  ('_Z_LZ_Agent_Health', 'Linux agent health (internal)', '1000000000000000000000000000000000000000000',
   '*IF *MISSING LNXCPU.ORIGINNODE', 'Internal: the Linux agent stopped sampling', '0', '001000', 'Y', 'SEV=Informational', '*NONE', '1250101090000000', 'SYSADMIN'),
  ('_Z_LZ_Heartbeat', 'Linux agent heartbeat (internal)', '1000000000000000000000000000000000000000000',
   '*IF *VALUE LNXCPU.CPUID *EQ -1', 'Internal: heartbeat of the Linux agent', '0', '000100', 'Y', 'SEV=Informational', '*NONE', '1250101090000000', 'SYSADMIN'),
  ('Win_CPU_Busy_Crit', 'Windows CPU busy (critical)', '2000000000000000000000000000000000000000000',
   '*IF *VALUE NTPROCSSR.PCTPRCTIME *GE 95', 'Processor time is 95% or more', '0', '000500', 'Y', 'SEV=Critical', '*NONE', '1250115093000000', 'SYSADMIN'),
  ('Win_Service_Down', 'Windows service stopped', '2000000000000000000000000000000000000000000',
   '*IF *VALUE NTSERVICE.CURRSTATE *EQ Stopped *AND *VALUE NTSERVICE.STARTTYPE *EQ Automatic', 'An automatic service is stopped', '0', '000200', 'Y', 'SEV=Critical', '*NONE', '1250115093000000', 'SYSADMIN'),
  ('Unix_CPU_Busy_Crit', 'UNIX CPU busy (critical)', '4000000000000000000000000000000000000000000',
   '*IF *VALUE UNIXCPU.CPUBUSY *GE 95', 'Processor busy 95% or more', '0', '000500', 'Y', 'SEV=Critical', '*NONE', '1250115093000000', 'SYSADMIN'),
  ('Unix_Process_Missing', 'UNIX process missing', '4000000000000000000000000000000000000000000',
   '*IF *MISSING UNIXPS.CMD *EQ (''sshd'',''cron'')', 'A required process is not running', '0', '000500', 'Y', 'SEV=Critical', '*NONE', '1250115093000000', 'SYSADMIN'),
  ('LFA_Error_Message', 'Log file error message', '00000W0000000000000000000000000000000000000',
   '*IF *VALUE LFAEVENT.SEVERITY *GE 4', 'An error was written to a monitored log', '0', '000000', 'Y', 'SEV=Minor', '*NONE', '1250115093000000', 'SYSADMIN'),
  ('LFA_File_Stalled', 'Log file stalled', '00000W0000000000000000000000000000000000000',
   '*IF *VALUE LFASTATS.FILESTATE *EQ STALLED', 'A monitored log has not grown for an hour', '0', '001500', 'Y', 'SEV=Warning', '*NONE', '1250115093000000', 'SYSADMIN'),
  ('_Z_LO_Agent_Health', 'Log file agent health (internal)', '00000W0000000000000000000000000000000000000',
   '*IF *MISSING LFASTATS.ORIGINNODE', 'Internal: the log file agent stopped reporting', '0', '001000', 'Y', 'SEV=Informational', '*NONE', '1250101090000000', 'SYSADMIN'),
  ('PG_Connections_High', 'PostgreSQL connections high', '00W0000000000000000000000000000000000000000',
   '*IF *VALUE PGDBSTAT.PCTCONN *GE 90', 'Connections are 90% of max_connections or more', '0', '000500', 'Y', 'SEV=Warning', '*NONE', '1250115093000000', 'DBA01'),
  ('Web_Response_Slow', 'Web server responds slowly', '0000000200000000000000000000000000000000000',
   '*IF *VALUE HTSITE.AVGRESPMS *GE 2000', 'Average response time is 2 seconds or more', '0', '000500', 'Y', 'SEV=Warning', '*NONE', '1250115093000000', 'SYSADMIN'),
  ('Net_Interface_Down', 'Network interface down', '0000000000002000000000000000000000000000000',
   '*IF *VALUE NDIFACE.OPERSTATUS *EQ down *AND *VALUE NDIFACE.ADMINSTATUS *EQ up', 'An enabled interface is down', '0', '000100', 'Y', 'SEV=Critical', '*NONE', '1250115093000000', 'NETOPS'),
  ('VM_Guest_Memory_High', 'Virtual machine memory high', '000000000000000G000000000000000000000000000',
   '*IF *VALUE VMGUEST.PCTMEMUSED *GE 90', 'A guest uses 90% of its memory or more', '0', '000500', 'Y', 'SEV=Warning', '*NONE', '1250115093000000', 'SYSADMIN'),
  ('VM_Host_Offline', 'Virtualisation host offline', '000000000000000G000000000000000000000000000',
   '*IF *VALUE VMHOST.CONNSTATE *NE connected', 'A host is disconnected from its manager', '0', '000200', 'Y', 'SEV=Critical', '*NONE', '1250115093000000', 'SYSADMIN');

-- Distributions. web01:LZ has five situations, two of them internal (_Z); netgw01:ND and
-- vcenter01:VM have none; Restart_Web_Policy is a policy (5130), not a situation.
INSERT INTO "Z9SRV.TOBJACCL" (OBJNAME, OBJCLASS, NODEL, OPERATION, QIBCLASSID, LSTDATE, LSTUSRPRF) VALUES
  ('Linux_CPU_Busy_Crit', '5140', 'web01:LZ', 'R', '', '1250115093000000', 'SYSADMIN'),
  ('Linux_Disk_Space_Low', '5140', 'web01:LZ', 'R', '', '1250115093000000', 'SYSADMIN'),
  ('Linux_Disk_Space_Full', '5140', 'web01:LZ', 'R', '', '1250115093000000', 'SYSADMIN'),
  ('_Z_LZ_Agent_Health', '5140', 'web01:LZ', 'R', '', '1250101090000000', 'SYSADMIN'),
  ('_Z_LZ_Heartbeat', '5140', 'web01:LZ', 'R', '', '1250101090000000', 'SYSADMIN'),
  ('Linux_CPU_Busy_Crit', '5140', 'orvhub:LZ', 'R', '', '1250115093000000', 'SYSADMIN'),
  ('Linux_CPU_Busy_Warn', '5140', 'orvhub:LZ', 'R', '', '1250115093000000', 'SYSADMIN'),
  ('Linux_Disk_Space_Low', '5140', 'orvhub:LZ', 'R', '', '1250115093000000', 'SYSADMIN'),
  ('_Z_LZ_Heartbeat', '5140', 'orvhub:LZ', 'R', '', '1250101090000000', 'SYSADMIN'),
  ('Linux_CPU_Busy_Crit', '5140', 'db02:LZ', 'R', '', '1250115093000000', 'SYSADMIN'),
  ('Linux_Disk_Space_Full', '5140', 'db02:LZ', 'R', '', '1250115093000000', 'SYSADMIN'),
  ('Win_CPU_Busy_Crit', '5140', 'win01:NT', 'R', '', '1250115093000000', 'SYSADMIN'),
  ('Win_Service_Down', '5140', 'win01:NT', 'R', '', '1250115093000000', 'SYSADMIN'),
  ('Unix_CPU_Busy_Crit', '5140', 'aix01:UX', 'R', '', '1250115093000000', 'SYSADMIN'),
  ('Unix_Process_Missing', '5140', 'aix01:UX', 'R', '', '1250115093000000', 'SYSADMIN'),
  ('LFA_Error_Message', '5140', 'web01_access:LO', 'R', '', '1250115093000000', 'SYSADMIN'),
  ('LFA_File_Stalled', '5140', 'web01_access:LO', 'R', '', '1250115093000000', 'SYSADMIN'),
  ('_Z_LO_Agent_Health', '5140', 'web01_access:LO', 'R', '', '1250101090000000', 'SYSADMIN'),
  ('_Z_LO_Agent_Health', '5140', 'web01:LO', 'R', '', '1250101090000000', 'SYSADMIN'),
  ('PG_Connections_High', '5140', 'pgdb02:PG', 'R', '', '1250115093000000', 'DBA01'),
  ('Web_Response_Slow', '5140', 'web01:HT', 'R', '', '1250115093000000', 'SYSADMIN'),
  ('Net_Interface_Down', '5140', 'router01:ND', 'R', '', '1250115093000000', 'NETOPS'),
  ('VM_Guest_Memory_High', '5140', 'vmapp01:VM', 'R', '', '1250115093000000', 'SYSADMIN'),
  ('VM_Host_Offline', '5140', 'esx01:VM', 'R', '', '1250115093000000', 'SYSADMIN'),
  ('Linux_CPU_Busy_Warn', '5140', '*LINUX_SYSTEM', 'R', '', '1250115093000000', 'SYSADMIN'),
  ('Win_CPU_Busy_Crit', '5140', '*NT_SYSTEM', 'R', '', '1250115093000000', 'SYSADMIN'),
  ('VM_Guest_Memory_High', '5140', '*VM_SYSTEM', 'R', '', '1250115093000000', 'SYSADMIN'),
  ('Restart_Web_Policy', '5130', 'web01:HT', 'R', '', '1250301140000000', 'OPERATOR1');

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
  ('LFA_Error_Message', 'Web_Tier_Health', 'Minor', '1250301140000000'),
  ('LFA_File_Stalled', 'Log_Monitoring', 'Warning', '1250115093000000'),
  ('PG_Connections_High', 'Database_Tier', 'Warning', '1250115093000000'),
  ('Web_Response_Slow', 'Web_Tier_Health', 'Warning', '1250301140000000'),
  ('Net_Interface_Down', 'Network_Edge', 'Critical', '1250115093000000'),
  ('VM_Guest_Memory_High', 'Virtual_Estate', 'Warning', '1250115093000000'),
  ('VM_Host_Offline', 'Virtual_Estate', 'Critical', '1250115093000000');

-- Managed objects of the templates: systems and managed-system lists, comma-separated.
-- Retired Servers is assigned to nothing (its NODE begins with a blank).
INSERT INTO "Z9SRV.TMANOBJS" (NAME, TEMPLATE, NODE, TEXT, LSTDATE) VALUES
  ('Linux Servers', 'Linux_Baseline', '*LINUX_SYSTEM', 'Every Linux system', '1250115093000000'),
  ('Hub Host', 'Linux_Baseline', 'orvhub:LZ', 'The system of the hub server', '1250115093000000'),
  ('Retired Servers', 'Linux_Baseline', ' old01:LZ', 'Systems taken out of service', '1250115093000000'),
  ('Web Front End', 'Web_Tier_Health', 'web01:LZ,web01:HT,web01_access:LO', 'The web server and its logs', '1250301140000000'),
  ('Web Tier Members', 'Web_Tier_Health', 'Web_Tier', 'Members of the Web_Tier list', '1250301140000000'),
  ('Windows Servers', 'Windows_Baseline', '*NT_SYSTEM', 'Every Windows system', '1250115093000000'),
  ('UNIX Servers', 'Unix_Baseline', '*UNIX_SYSTEM', 'Every UNIX system', '1250115093000000'),
  ('Database Tier', 'Database_Tier', 'pgdb02:PG,db02:LZ', 'The database and its host', '1250115093000000'),
  ('Network Edge', 'Network_Edge', 'netgw01:ND,router01:ND', 'Gateway and edge router', '1250115093000000'),
  ('Virtual Estate', 'Virtual_Estate', '*VM_SYSTEM', 'vCenter, hosts and guests', '1250115093000000');

-- ---------------------------------------------------------------------------------------
-- Situation status. Every status letter appears; Linux_Disk_Space_Full is distributed to
-- web01:LZ and db02:LZ but has no status row.
-- ---------------------------------------------------------------------------------------

INSERT INTO "Z9SRV.TSITSTSC"
  (SITNAME, ORIGINNODE, ATOMIZE, TYPE, DELTASTAT, RESULTS, LCLTMSTMP, GBLTMSTMP, LOCFLAG, NODE)
VALUES
  ('Linux_CPU_Busy_Crit', 'orvhub:LZ', '', '0', 'N', '', '1250610081000000', '1250610081000000', '', 'HUB_ORVANE'),
  ('Linux_CPU_Busy_Warn', 'orvhub:LZ', '', '0', 'Y', '*PREDICATE=LNXCPU.BUSYCPU >= 80;LNXCPU.ORIGINNODE=orvhub:LZ;LNXCPU.CPUID=-1;LNXCPU.BUSYCPU=84;~', '1250610082000000', '1250610082000000', '', 'HUB_ORVANE'),
  ('Linux_Disk_Space_Low', 'orvhub:LZ', '/var', '0', 'L', '*PREDICATE=LNXDISK.PCTUSED >= 80;LNXDISK.ORIGINNODE=orvhub:LZ;LNXDISK.MOUNTPT=/var;LNXDISK.PCTUSED=84;~', '1250610074500000', '1250610074500000', '', 'HUB_ORVANE'),
  ('_Z_LZ_Heartbeat', 'orvhub:LZ', '', '0', 'N', '', '1250610082900000', '1250610082900000', '', 'HUB_ORVANE'),
  ('Linux_CPU_Busy_Crit', 'web01:LZ', '', '0', 'Y', '*PREDICATE=LNXCPU.BUSYCPU >= 95;LNXCPU.ORIGINNODE=web01:LZ;LNXCPU.CPUID=-1;LNXCPU.BUSYCPU=98;~', '1250610082500000', '1250610082500000', '', 'RTEMS_EAST'),
  ('Linux_Disk_Space_Low', 'web01:LZ', '/srv/www', '0', 'N', '', '1250610080000000', '1250610080000000', '', 'RTEMS_EAST'),
  ('_Z_LZ_Agent_Health', 'web01:LZ', '', '0', 'N', '', '1250610060000000', '1250610060000000', '', 'RTEMS_EAST'),
  ('Win_CPU_Busy_Crit', 'win01:NT', '', '0', 'E', 'USR=SYSADMIN;DATA=agent not responding~', '1250609184500000', '1250609184500000', '', 'RTEMS_EAST'),
  ('Win_Service_Down', 'win01:NT', 'Spooler', '0', 'X', '', '1250609184500000', '1250609184500000', '', 'RTEMS_EAST'),
  ('LFA_Error_Message', 'web01_access:LO', '/var/log/httpd/error_log', '1', 'Y', '*PREDICATE=LFAEVENT.SEVERITY >= 4;LFAEVENT.ORIGINNODE=web01_access:LO;LFAEVENT.SEVERITY=4;LFAEVENT.OCCURCNT=3;~', '1250610082200000', '1250610082200000', '', 'RTEMS_EAST'),
  ('LFA_File_Stalled', 'web01_access:LO', '/var/log/httpd/ssl_access_log', '0', 'L', '', '1250610073000000', '1250610073000000', '', 'RTEMS_EAST'),
  ('Web_Response_Slow', 'web01:HT', 'www.example.org', '0', 'A', 'USR=OPERATOR1;IUS=OPERATOR1;GTM=1250610081500000;LTM=1250610081500000;ATM=1250610081500000;EXP=1250610121500000;TXT=looking into it;~', '1250610081500000', '1250610121500000', '', 'RTEMS_EAST'),
  ('VM_Guest_Memory_High', 'vmapp01:VM', 'vmapp01', '0', 'Y', '', '1250610081200000', '1250610081200000', '', 'RTEMS_EAST'),
  ('VM_Host_Offline', 'esx01:VM', 'esx01', '0', 'N', '', '1250610070000000', '1250610070000000', '', 'RTEMS_EAST'),
  ('Linux_CPU_Busy_Crit', 'db02:LZ', '', '0', 'X', '', '1250609221000000', '1250609221000000', '', 'RTEMS_WEST'),
  ('Unix_CPU_Busy_Crit', 'aix01:UX', '', '0', 'N', '', '1250609220000000', '1250609220000000', '', 'RTEMS_WEST'),
  ('Unix_Process_Missing', 'aix01:UX', 'cron', '0', 'Y', '', '1250609213000000', '1250609213000000', '', 'RTEMS_WEST'),
  ('PG_Connections_High', 'pgdb02:PG', 'orders', '0', 'E', '', '1250609221000000', '1250609221000000', '', 'RTEMS_WEST'),
  ('Net_Interface_Down', 'router01:ND', 'GigabitEthernet0/1', '0', 'L', '', '1250609200500000', '1250609200500000', '', 'RTEMS_WEST');

-- Status changes as they arrived, oldest first.
INSERT INTO "Z9SRV.TSITSTSH"
  (SITNAME, ORIGINNODE, ATOMIZE, TYPE, DELTASTAT, RESULTS, LCLTMSTMP, GBLTMSTMP, LOCFLAG, NODE)
VALUES
  ('Unix_Process_Missing', 'aix01:UX', 'cron', '0', 'Y', '', '1250609213000000', '1250609213000000', '', 'RTEMS_WEST'),
  ('Linux_CPU_Busy_Crit', 'db02:LZ', '', '0', 'X', '', '1250609221000000', '1250609221000000', '', 'RTEMS_WEST'),
  ('Linux_CPU_Busy_Crit', 'orvhub:LZ', '', '0', 'Y', '', '1250610074000000', '1250610074000000', '', 'HUB_ORVANE'),
  ('Linux_CPU_Busy_Crit', 'orvhub:LZ', '', '0', 'N', '', '1250610081000000', '1250610081000000', '', 'HUB_ORVANE'),
  ('Web_Response_Slow', 'web01:HT', 'www.example.org', '0', 'Y', '', '1250610080500000', '1250610080500000', '', 'RTEMS_EAST'),
  ('Web_Response_Slow', 'web01:HT', 'www.example.org', '0', 'A', 'USR=OPERATOR1;IUS=OPERATOR1;GTM=1250610081500000;LTM=1250610081500000;ATM=1250610081500000;EXP=1250610121500000;TXT=looking into it;~', '1250610081500000', '1250610121500000', '', 'RTEMS_EAST'),
  ('VM_Guest_Memory_High', 'vmapp01:VM', 'vmapp01', '0', 'Y', '', '1250610081200000', '1250610081200000', '', 'RTEMS_EAST'),
  ('Linux_CPU_Busy_Warn', 'orvhub:LZ', '', '0', 'Y', '', '1250610082000000', '1250610082000000', '', 'HUB_ORVANE'),
  ('LFA_Error_Message', 'web01_access:LO', '/var/log/httpd/error_log', '1', 'Y', '', '1250610082200000', '1250610082200000', '', 'RTEMS_EAST'),
  ('Linux_CPU_Busy_Crit', 'web01:LZ', '', '0', 'Y', '', '1250610082500000', '1250610082500000', '', 'RTEMS_EAST');

-- The hub's status-history index holds every status change, as the hub appends them.
INSERT INTO "Z9SRV.ISITSTSH" SELECT * FROM "Z9SRV.TSITSTSH";

-- ---------------------------------------------------------------------------------------
-- Applications and agent tables
-- ---------------------------------------------------------------------------------------

-- Applications at each server: the hub supports every agent type, each remote server the
-- types of its systems.
INSERT INTO "SYSTEM.SYSAPPLS" (APPL_NAME, VERSION, LEVEL, TIMESTAMP, TEXT, NODE) VALUES
  ('KLZ', '06.30.07', '00', '1250115093000000', 'Linux OS agent', 'HUB_ORVANE'),
  ('KLO', '06.30.04', '00', '1250115093000000', 'Log file agent', 'HUB_ORVANE'),
  ('KNT', '06.30.07', '00', '1250115093000000', 'Windows OS agent', 'HUB_ORVANE'),
  ('KUX', '06.30.05', '00', '1250115093000000', 'UNIX OS agent', 'HUB_ORVANE'),
  ('KHT', '06.30.02', '00', '1250115093000000', 'Web server agent', 'HUB_ORVANE'),
  ('KVM', '07.10.00', '00', '1250115093000000', 'Virtual machines agent', 'HUB_ORVANE'),
  ('KPG', '06.30.01', '00', '1250115093000000', 'PostgreSQL agent', 'HUB_ORVANE'),
  ('KND', '06.30.03', '00', '1250115093000000', 'Network devices agent', 'HUB_ORVANE'),
  ('KLZ', '06.30.07', '00', '1250115094500000', 'Linux OS agent', 'RTEMS_EAST'),
  ('KLO', '06.30.04', '00', '1250115094500000', 'Log file agent', 'RTEMS_EAST'),
  ('KNT', '06.30.07', '00', '1250115094500000', 'Windows OS agent', 'RTEMS_EAST'),
  ('KHT', '06.30.02', '00', '1250115094500000', 'Web server agent', 'RTEMS_EAST'),
  ('KVM', '07.10.00', '00', '1250115094500000', 'Virtual machines agent', 'RTEMS_EAST'),
  ('KLZ', '06.30.05', '02', '1241103120000000', 'Linux OS agent', 'RTEMS_WEST'),
  ('KUX', '06.30.05', '02', '1241103120000000', 'UNIX OS agent', 'RTEMS_WEST'),
  ('KPG', '06.30.01', '00', '1241103120000000', 'PostgreSQL agent', 'RTEMS_WEST'),
  ('KND', '06.30.03', '00', '1241103120000000', 'Network devices agent', 'RTEMS_WEST');

INSERT INTO "SYSTEM.SYSTABLES" (APPL_NAME, TABL_NAME, TEXT, COLCOUNT) VALUES
  ('KLZ', 'LNXCPU', 'Linux CPU', 8),
  ('KLZ', 'LNXDISK', 'Linux file systems', 9),
  ('KLO', 'LFAEVENT', 'Log file events', 7),
  ('KLO', 'LFASTATS', 'Log file status', 8);

-- Linux CPU: the last sample of each Linux system (db02:LZ is offline: its last sample is
-- from the evening before), and the aggregate rows of earlier samples.
INSERT INTO "KLZ.LNXCPU" (ORIGINNODE, TIMESTAMP, CPUID, USRCPU, SYSCPU, IDLECPU, WAITCPU, BUSYCPU) VALUES
  ('orvhub:LZ', '1250610083000000', -1, 12, 4, 83, 1, 17),
  ('orvhub:LZ', '1250610083000000', 0, 14, 5, 80, 1, 20),
  ('orvhub:LZ', '1250610083000000', 1, 10, 3, 86, 1, 14),
  ('web01:LZ', '1250610083000000', -1, 78, 19, 2, 1, 98),
  ('web01:LZ', '1250610083000000', 0, 80, 18, 1, 1, 99),
  ('web01:LZ', '1250610083000000', 1, 76, 20, 3, 1, 97),
  ('db02:LZ', '1250609221000000', -1, 30, 10, 55, 5, 45);

INSERT INTO "KLZ.LNXCPU.HISTORY" (WRITETIME, ORIGINNODE, TIMESTAMP, CPUID, USRCPU, SYSCPU, IDLECPU, WAITCPU, BUSYCPU) VALUES
  ('1250610080000000', 'orvhub:LZ', '1250610080000000', -1, 9, 3, 87, 1, 13),
  ('1250610081500000', 'orvhub:LZ', '1250610081500000', -1, 70, 14, 15, 1, 85),
  ('1250610080000000', 'web01:LZ', '1250610080000000', -1, 41, 9, 49, 1, 51),
  ('1250610081500000', 'web01:LZ', '1250610081500000', -1, 65, 15, 19, 1, 81),
  ('1250610082500000', 'web01:LZ', '1250610082500000', -1, 79, 18, 2, 1, 98),
  ('1250609220000000', 'db02:LZ', '1250609220000000', -1, 28, 9, 58, 5, 42);

-- Linux file systems, sizes in megabytes.
INSERT INTO "KLZ.LNXDISK" (ORIGINNODE, TIMESTAMP, DSKNAME, MOUNTPT, FSTYPE, DSKSIZE, SPCUSED, SPCAVAIL, PCTUSED) VALUES
  ('orvhub:LZ', '1250610083000000', '/dev/sda1', '/', 'ext4', 51200, 20480, 30720, 40),
  ('orvhub:LZ', '1250610083000000', '/dev/sda2', '/var', 'xfs', 102400, 86016, 16384, 84),
  ('web01:LZ', '1250610083000000', '/dev/vda1', '/', 'ext4', 40960, 25395, 15565, 62),
  ('web01:LZ', '1250610083000000', '/dev/vdb1', '/srv/www', 'xfs', 204800, 153600, 51200, 75),
  ('db02:LZ', '1250609221000000', '/dev/sdb1', '/var/lib/pgsql', 'xfs', 512000, 496640, 15360, 97);

INSERT INTO "KLZ.LNXDISK.HISTORY" (WRITETIME, ORIGINNODE, TIMESTAMP, DSKNAME, MOUNTPT, FSTYPE, DSKSIZE, SPCUSED, SPCAVAIL, PCTUSED) VALUES
  ('1250610070000000', 'orvhub:LZ', '1250610070000000', '/dev/sda2', '/var', 'xfs', 102400, 79872, 22528, 78),
  ('1250610074500000', 'orvhub:LZ', '1250610074500000', '/dev/sda2', '/var', 'xfs', 102400, 86016, 16384, 84),
  ('1250610070000000', 'web01:LZ', '1250610070000000', '/dev/vdb1', '/srv/www', 'xfs', 204800, 151552, 53248, 74),
  ('1250609210000000', 'db02:LZ', '1250609210000000', '/dev/sdb1', '/var/lib/pgsql', 'xfs', 512000, 491520, 20480, 96);

-- Log file events. Message texts are national text; one holds characters that need CDATA
-- in XML.
INSERT INTO "KLO.LFAEVENT" (ORIGINNODE, TIMESTAMP, LOGNAME, CLASS, SEVERITY, MSGTEXT, OCCURCNT) VALUES
  ('web01_access:LO', '1250610082200000', '/var/log/httpd/error_log', 'HTTPD_ERROR', 4,
   '[error] upstream timed out while reading response header from <backend> & retrying', 3),
  ('web01_access:LO', '1250610081000000', '/var/log/httpd/error_log', 'HTTPD_WARN', 3,
   'Zugriff verweigert für Benutzer „gast“ (client 10.0.0.7)', 1),
  ('web01:LO', '1250610075500000', '/var/log/messages', 'SYSLOG_WARN', 2,
   'kernel: nf_conntrack: table full, dropping packet', 12);

INSERT INTO "KLO.LFAEVENT.HISTORY" (WRITETIME, ORIGINNODE, TIMESTAMP, LOGNAME, CLASS, SEVERITY, MSGTEXT, OCCURCNT) VALUES
  ('1250610060000000', 'web01_access:LO', '1250610055900000', '/var/log/httpd/error_log', 'HTTPD_ERROR', 4,
   '[error] client 10.0.0.9: File does not exist: /srv/www/favicon.ico', 1),
  ('1250610070000000', 'web01:LO', '1250610065000000', '/var/log/messages', 'SYSLOG_INFO', 1,
   'systemd: Started Daily rotation of log files.', 1);

-- State of the monitored log files.
INSERT INTO "KLO.LFASTATS" (ORIGINNODE, TIMESTAMP, FILENAME, FILESTATE, ENCODING, FILESIZE, LINESREAD, EVENTCNT) VALUES
  ('web01_access:LO', '1250610083000000', '/var/log/httpd/access_log', 'ACTIVE', 'UTF-8', 48213776, 301544, 0),
  ('web01_access:LO', '1250610083000000', '/var/log/httpd/error_log', 'ACTIVE', 'UTF-8', 1048213, 8841, 4),
  ('web01_access:LO', '1250610083000000', '/var/log/httpd/ssl_access_log', 'STALLED', 'UTF-8', 2202112, 10231, 0),
  ('web01:LO', '1250610083000000', '/var/log/messages', 'ACTIVE', 'ISO-8859-1', 7340032, 61200, 12);

INSERT INTO "KLO.LFASTATS.HISTORY" (WRITETIME, ORIGINNODE, TIMESTAMP, FILENAME, FILESTATE, ENCODING, FILESIZE, LINESREAD, EVENTCNT) VALUES
  ('1250610070000000', 'web01_access:LO', '1250610070000000', '/var/log/httpd/ssl_access_log', 'ACTIVE', 'UTF-8', 2202112, 10231, 0),
  ('1250610080000000', 'web01_access:LO', '1250610080000000', '/var/log/httpd/ssl_access_log', 'STALLED', 'UTF-8', 2202112, 10231, 0),
  ('1250610080000000', 'web01:LO', '1250610080000000', '/var/log/messages', 'ACTIVE', 'ISO-8859-1', 7331840, 61011, 11);
