-- Hub database layout: every table one hub monitoring server keeps, as SQLite SQL.
-- `orvane-hub init` runs this file first (sample.sql then adds the sample hub's rows); the
-- embedded hub engine (platform/sql) reads these tables and sizes its descriptor areas from
-- the declared column types, so every hub column is CHAR(n), VARCHAR(n), NCHAR(n),
-- NVARCHAR(n), INTEGER or SMALLINT, and every hub table is named by its qualified name as one
-- quoted identifier. Tables whose name is not qualified (HUB_*) belong to the engine and are
-- never reachable from hub SQL. Layout contract: data/hub/README.md.
--
-- Timestamps are hub timestamps: 16 characters CYYMMDDHHMMSS000 (C: century digit, 1 for
-- 2000-2099). Affinity strings are the 43-character agent-type codes of the listing command.
-- The file holds no transaction or pragma: the creator runs it in one transaction and sets
-- the journal mode.

-- ---------------------------------------------------------------------------------------
-- Definitions kept at the hub
-- ---------------------------------------------------------------------------------------

-- Situations (monitoring rules). AFFINITIES names the agent type the rule applies to.
CREATE TABLE "Z9SRV.TSITDESC" (
  SITNAME    CHAR(32)       DEFAULT '',  -- situation name
  FULLNAME   VARCHAR(256)   DEFAULT '',  -- display name
  AFFINITIES CHAR(43)       DEFAULT '',  -- agent-type affinity string
  PDT        VARCHAR(2048)  DEFAULT '',  -- formula, such as "CPUUSE.BUSYPCT >= 95 AND CPUUSE.CPU = -1"
  TEXT       VARCHAR(256)   DEFAULT '',  -- description
  REEV_DAYS  CHAR(3)        DEFAULT '',  -- sampling interval: days
  REEV_TIME  CHAR(6)        DEFAULT '',  -- sampling interval: HHMMSS
  AUTOSTART  CHAR(1)        DEFAULT '',  -- Y: starts with the server
  SITINFO    VARCHAR(256)   DEFAULT '',  -- severity and options, "severity=critical;..."
  CMD        VARCHAR(512)   DEFAULT '',  -- take-action command, empty when none
  LSTDATE    CHAR(16)       DEFAULT '',  -- last change
  LSTUSRPRF  CHAR(10)       DEFAULT ''   -- user of the last change
);
CREATE UNIQUE INDEX "Z9SRV.TSITDESC.BYNAME" ON "Z9SRV.TSITDESC" (SITNAME);

-- Distributions: which situation (OBJCLASS 5140) or policy (5130) runs on which managed
-- system or managed-system list. Inserting a row with OPERATION R starts a distribution,
-- with T stops it (hub behaviour).
CREATE TABLE "Z9SRV.TOBJACCL" (
  OBJNAME    CHAR(32)       DEFAULT '',  -- situation or policy name
  OBJCLASS   CHAR(4)        DEFAULT '',  -- 5140 situation, 5130 policy
  NODEL      CHAR(32)       DEFAULT '',  -- managed system or managed-system list
  OPERATION  CHAR(1)        DEFAULT '',  -- R started, T stopped
  QIBCLASSID CHAR(4)        DEFAULT '',  -- 5625 for distributions made by requests
  LSTDATE    CHAR(16)       DEFAULT '',
  LSTUSRPRF  CHAR(10)       DEFAULT ''
);
CREATE INDEX "Z9SRV.TOBJACCL.BYNODE" ON "Z9SRV.TOBJACCL" (NODEL, OBJCLASS);
CREATE INDEX "Z9SRV.TOBJACCL.BYOBJECT" ON "Z9SRV.TOBJACCL" (OBJNAME);

-- Nodes known to the hub: monitoring servers (empty NODETYPE, PRODUCT EM, THRUNODE the
-- server itself) and managed systems (NODETYPE M). A managed system's THRUNODE is the node
-- it reports through: its server, or an intermediate managed system whose own THRUNODE
-- leads on towards the server. ORIGINNODE repeats NODE for the node-status query.
CREATE TABLE "Z9SRV.INODESTS" (
  NODE       CHAR(32)       DEFAULT '',  -- node name
  THRUNODE   CHAR(32)       DEFAULT '',  -- next node towards the monitoring server
  NODETYPE   CHAR(1)        DEFAULT '',  -- empty: monitoring server; M: managed system
  AFFINITIES CHAR(43)       DEFAULT '',  -- agent-type affinity string
  Z9ONLINE   CHAR(1)        DEFAULT '',  -- Y online, N offline
  ORIGINNODE CHAR(32)       DEFAULT '',  -- the node itself
  PRODUCT    CHAR(3)        DEFAULT '',  -- product code: EM monitoring server, LNX, WIN, ...
  VERSION    CHAR(8)        DEFAULT '',  -- agent or server version, "04.20.01"
  HOSTADDR   VARCHAR(256)   DEFAULT '',  -- address the node reports from
  HOSTINFO   CHAR(16)       DEFAULT '',  -- operating system of the node's host
  LSTDATE    CHAR(16)       DEFAULT ''   -- last heartbeat
);
CREATE UNIQUE INDEX "Z9SRV.INODESTS.BYNODE" ON "Z9SRV.INODESTS" (NODE);

-- Node lists. NODELIST *ALL_TAV holds the remote monitoring servers and *HUB the hub, as
-- members (NODETYPE M). A managed-system list holds its systems as members. The list named
-- after a managed system holds one row with NODETYPE V whose NODE is that system's server.
CREATE TABLE "Z9SRV.TNODELST" (
  NODELIST   CHAR(32)       DEFAULT '',  -- list name
  NODE       CHAR(32)       DEFAULT '',  -- member, or (NODETYPE V) the system's server
  NODETYPE   CHAR(1)        DEFAULT '',  -- M member, V server of a managed system
  LSTDATE    CHAR(16)       DEFAULT '',
  LSTUSRPRF  CHAR(10)       DEFAULT ''
);
CREATE INDEX "Z9SRV.TNODELST.BYLIST" ON "Z9SRV.TNODELST" (NODELIST);

-- Templates a situation is built from, with the state the template reports.
CREATE TABLE "Z9SRV.TTMPLSIT" (
  NAME       CHAR(32)       DEFAULT '',  -- situation name
  TEMPLATE   CHAR(32)       DEFAULT '',  -- template name
  STATE      VARCHAR(38)    DEFAULT '',  -- state reported through the template
  LSTDATE    CHAR(16)       DEFAULT ''
);
CREATE INDEX "Z9SRV.TTMPLSIT.BYNAME" ON "Z9SRV.TTMPLSIT" (NAME);

-- Managed objects of a template. NODE is a comma-separated list of managed systems and
-- managed-system lists; a NODE beginning with a blank is an object assigned to nothing.
CREATE TABLE "Z9SRV.TMANOBJS" (
  NAME       VARCHAR(55)    DEFAULT '',  -- managed object name
  TEMPLATE   CHAR(32)       DEFAULT '',  -- template name
  NODE       VARCHAR(1024)  DEFAULT '',  -- systems and lists the object distributes to
  TEXT       VARCHAR(128)   DEFAULT '',  -- description
  LSTDATE    CHAR(16)       DEFAULT ''
);
CREATE INDEX "Z9SRV.TMANOBJS.BYTEMPLATE" ON "Z9SRV.TMANOBJS" (TEMPLATE);

-- ---------------------------------------------------------------------------------------
-- Situation status
-- ---------------------------------------------------------------------------------------

-- Current status of each situation on each managed system (one row per SITNAME, ORIGINNODE
-- and ATOMIZE), held by the monitoring server named in NODE: an AT list selects the rows
-- of that server. Kept up to date by the hub from the inserts into Z9SRV.TSITSTSH.
CREATE TABLE "Z9SRV.TSITSTSC" (
  SITNAME    CHAR(32)       DEFAULT '',  -- situation name
  ORIGINNODE CHAR(32)       DEFAULT '',  -- managed system the status belongs to
  ATOMIZE    NVARCHAR(128)  DEFAULT '',  -- atomized value (one status per value)
  TYPE       CHAR(1)        DEFAULT '',  -- 0 sampled, 1 pure, 2 meta
  DELTASTAT  CHAR(1)        DEFAULT '',  -- status letter: Y, N, A, E, L, X, ...
  RESULTS    VARCHAR(4096)  DEFAULT '',  -- status text, "USR=...;DATA=...~"
  LCLTMSTMP  CHAR(16)       DEFAULT '',  -- local time of the change
  GBLTMSTMP  CHAR(16)       DEFAULT '',  -- global time of the change (or expiry)
  LOCFLAG    CHAR(2)        DEFAULT '',
  NODE       CHAR(32)       DEFAULT ''   -- monitoring server holding the status
);
CREATE INDEX "Z9SRV.TSITSTSC.BYSERVER" ON "Z9SRV.TSITSTSC" (NODE);
CREATE INDEX "Z9SRV.TSITSTSC.BYSIT" ON "Z9SRV.TSITSTSC" (SITNAME, ORIGINNODE);

-- Status changes as they arrive (the status methods insert here), by monitoring server.
CREATE TABLE "Z9SRV.TSITSTSH" (
  SITNAME    CHAR(32)       DEFAULT '',
  ORIGINNODE CHAR(32)       DEFAULT '',
  ATOMIZE    NVARCHAR(128)  DEFAULT '',
  TYPE       CHAR(1)        DEFAULT '',
  DELTASTAT  CHAR(1)        DEFAULT '',
  RESULTS    VARCHAR(4096)  DEFAULT '',
  LCLTMSTMP  CHAR(16)       DEFAULT '',
  GBLTMSTMP  CHAR(16)       DEFAULT '',
  LOCFLAG    CHAR(2)        DEFAULT '',
  NODE       CHAR(32)       DEFAULT ''
);
CREATE INDEX "Z9SRV.TSITSTSH.BYSIT" ON "Z9SRV.TSITSTSH" (SITNAME, ORIGINNODE);

-- The hub's index of status history: every row inserted into Z9SRV.TSITSTSH is written here
-- too, replacing the row of the same event (SITNAME, ORIGINNODE, ATOMIZE, TYPE) and status
-- (DELTASTAT), and acknowledge, reset and resurface look up the events they refer to here.
CREATE TABLE "Z9SRV.ISITSTSH" (
  SITNAME    CHAR(32)       DEFAULT '',
  ORIGINNODE CHAR(32)       DEFAULT '',
  ATOMIZE    NVARCHAR(128)  DEFAULT '',
  TYPE       CHAR(1)        DEFAULT '',
  DELTASTAT  CHAR(1)        DEFAULT '',
  RESULTS    VARCHAR(4096)  DEFAULT '',
  LCLTMSTMP  CHAR(16)       DEFAULT '',
  GBLTMSTMP  CHAR(16)       DEFAULT '',
  LOCFLAG    CHAR(2)        DEFAULT '',
  NODE       CHAR(32)       DEFAULT ''
);
CREATE INDEX "Z9SRV.ISITSTSH.BYSIT" ON "Z9SRV.ISITSTSH" (SITNAME, DELTASTAT);

-- ---------------------------------------------------------------------------------------
-- Take-action tables: a query with ACTSECURE (requester) and CLCMD (command) conditions
-- records the command in HUB_ACTIONLOG and answers one row; the hub runs nothing. The
-- tables themselves hold no rows. CLACTRMT carries threshold overrides ("thresh:..."),
-- CLACTLCL operator messages ("message:severity=...").
-- ---------------------------------------------------------------------------------------

CREATE TABLE "Z9SRV.CLACTRMT" (
  ACTSECURE  CHAR(10)       DEFAULT '',  -- requester
  CLCMD      VARCHAR(4096)  DEFAULT '',  -- command text
  NODE       CHAR(32)       DEFAULT '',  -- node that took the command
  RC         INTEGER        DEFAULT 0    -- 0: command recorded
);

CREATE TABLE "Z9SRV.CLACTLCL" (
  ACTSECURE  CHAR(10)       DEFAULT '',
  CLCMD      VARCHAR(4096)  DEFAULT '',
  NODE       CHAR(32)       DEFAULT '',
  RC         INTEGER        DEFAULT 0
);

-- ---------------------------------------------------------------------------------------
-- System tables
-- ---------------------------------------------------------------------------------------

-- Applications (agent products) installed at each monitoring server, held by the server
-- named in NODE.
CREATE TABLE "SYSTEM.SYSAPPLS" (
  APPL_NAME  CHAR(8)        DEFAULT '',  -- application, "OLNX"
  VERSION    CHAR(10)       DEFAULT '',  -- "04.20.01"
  LEVEL      CHAR(2)        DEFAULT '',  -- maintenance level
  TIMESTAMP  CHAR(16)       DEFAULT '',  -- when it was installed
  TEXT       VARCHAR(64)    DEFAULT '',  -- product description
  NODE       CHAR(32)       DEFAULT ''   -- monitoring server holding the application
);
CREATE INDEX "SYSTEM.SYSAPPLS.BYSERVER" ON "SYSTEM.SYSAPPLS" (NODE);

-- Agent tables the hub knows, by application.
CREATE TABLE "SYSTEM.SYSTABLES" (
  APPL_NAME  CHAR(8)        DEFAULT '',  -- application, "OLNX"
  TABL_NAME  CHAR(12)       DEFAULT '',  -- table within the application, "CPUUSE"
  TEXT       VARCHAR(64)    DEFAULT '',  -- description
  COLCOUNT   SMALLINT       DEFAULT 0    -- number of columns
);

-- ---------------------------------------------------------------------------------------
-- History rows of the hub's own tables: the same columns with WRITETIME (hub timestamp) in
-- front. Writes through the hub (status inserts, updates, distributions) append the rows
-- they write; HISTORY() reads them. The take-action tables keep none.
-- ---------------------------------------------------------------------------------------

CREATE TABLE "Z9SRV.TSITDESC.HISTORY" (WRITETIME CHAR(16), SITNAME CHAR(32),
  FULLNAME VARCHAR(256), AFFINITIES CHAR(43), PDT VARCHAR(2048), TEXT VARCHAR(256),
  REEV_DAYS CHAR(3), REEV_TIME CHAR(6), AUTOSTART CHAR(1), SITINFO VARCHAR(256),
  CMD VARCHAR(512), LSTDATE CHAR(16), LSTUSRPRF CHAR(10));
CREATE TABLE "Z9SRV.TOBJACCL.HISTORY" (WRITETIME CHAR(16), OBJNAME CHAR(32),
  OBJCLASS CHAR(4), NODEL CHAR(32), OPERATION CHAR(1), QIBCLASSID CHAR(4), LSTDATE CHAR(16),
  LSTUSRPRF CHAR(10));
CREATE TABLE "Z9SRV.INODESTS.HISTORY" (WRITETIME CHAR(16), NODE CHAR(32), THRUNODE CHAR(32),
  NODETYPE CHAR(1), AFFINITIES CHAR(43), Z9ONLINE CHAR(1), ORIGINNODE CHAR(32),
  PRODUCT CHAR(3), VERSION CHAR(8), HOSTADDR VARCHAR(256), HOSTINFO CHAR(16),
  LSTDATE CHAR(16));
CREATE TABLE "Z9SRV.TNODELST.HISTORY" (WRITETIME CHAR(16), NODELIST CHAR(32), NODE CHAR(32),
  NODETYPE CHAR(1), LSTDATE CHAR(16), LSTUSRPRF CHAR(10));
CREATE TABLE "Z9SRV.TTMPLSIT.HISTORY" (WRITETIME CHAR(16), NAME CHAR(32), TEMPLATE CHAR(32),
  STATE VARCHAR(38), LSTDATE CHAR(16));
CREATE TABLE "Z9SRV.TMANOBJS.HISTORY" (WRITETIME CHAR(16), NAME VARCHAR(55),
  TEMPLATE CHAR(32), NODE VARCHAR(1024), TEXT VARCHAR(128), LSTDATE CHAR(16));
CREATE TABLE "Z9SRV.TSITSTSC.HISTORY" (WRITETIME CHAR(16), SITNAME CHAR(32),
  ORIGINNODE CHAR(32), ATOMIZE NVARCHAR(128), TYPE CHAR(1), DELTASTAT CHAR(1),
  RESULTS VARCHAR(4096), LCLTMSTMP CHAR(16), GBLTMSTMP CHAR(16), LOCFLAG CHAR(2),
  NODE CHAR(32));
CREATE TABLE "Z9SRV.TSITSTSH.HISTORY" (WRITETIME CHAR(16), SITNAME CHAR(32),
  ORIGINNODE CHAR(32), ATOMIZE NVARCHAR(128), TYPE CHAR(1), DELTASTAT CHAR(1),
  RESULTS VARCHAR(4096), LCLTMSTMP CHAR(16), GBLTMSTMP CHAR(16), LOCFLAG CHAR(2),
  NODE CHAR(32));
CREATE TABLE "Z9SRV.ISITSTSH.HISTORY" (WRITETIME CHAR(16), SITNAME CHAR(32),
  ORIGINNODE CHAR(32), ATOMIZE NVARCHAR(128), TYPE CHAR(1), DELTASTAT CHAR(1),
  RESULTS VARCHAR(4096), LCLTMSTMP CHAR(16), GBLTMSTMP CHAR(16), LOCFLAG CHAR(2),
  NODE CHAR(32));
CREATE TABLE "SYSTEM.SYSAPPLS.HISTORY" (WRITETIME CHAR(16), APPL_NAME CHAR(8),
  VERSION CHAR(10), LEVEL CHAR(2), TIMESTAMP CHAR(16), TEXT VARCHAR(64), NODE CHAR(32));
CREATE TABLE "SYSTEM.SYSTABLES.HISTORY" (WRITETIME CHAR(16), APPL_NAME CHAR(8),
  TABL_NAME CHAR(12), TEXT VARCHAR(64), COLCOUNT SMALLINT);

-- ---------------------------------------------------------------------------------------
-- Agent tables: current rows (the last sample of each managed system, ORIGINNODE) and
-- history rows in "<table>.HISTORY", which adds WRITETIME in front. Every application has
-- a view "APPL.Vname", a named selection of columns and rows of one of its tables, with a
-- history view "APPL.Vname.HISTORY" over that table's history; the attribute files describe
-- a view as the table APPL.name (the catalog finds APPL.Vname under that name).
-- ---------------------------------------------------------------------------------------

-- OLNX: Linux OS agent. CPU use per processor (CPU -1: all processors), in percent.
CREATE TABLE "OLNX.CPUUSE" (
  ORIGINNODE CHAR(32)       DEFAULT '',  -- managed system
  TIMESTAMP  CHAR(16)       DEFAULT '',  -- time of the sample
  CPU        INTEGER        DEFAULT 0,   -- processor, -1 for the aggregate
  USERPCT    INTEGER        DEFAULT 0,   -- user time
  SYSPCT     INTEGER        DEFAULT 0,   -- system time
  IDLEPCT    INTEGER        DEFAULT 0,   -- idle time
  WAITPCT    INTEGER        DEFAULT 0,   -- I/O wait
  BUSYPCT    INTEGER        DEFAULT 0    -- busy (100 - idle)
);
CREATE TABLE "OLNX.CPUUSE.HISTORY" (
  WRITETIME  CHAR(16)       DEFAULT '',  -- when the row was written to history
  ORIGINNODE CHAR(32)       DEFAULT '',
  TIMESTAMP  CHAR(16)       DEFAULT '',
  CPU        INTEGER        DEFAULT 0,
  USERPCT    INTEGER        DEFAULT 0,
  SYSPCT     INTEGER        DEFAULT 0,
  IDLEPCT    INTEGER        DEFAULT 0,
  WAITPCT    INTEGER        DEFAULT 0,
  BUSYPCT    INTEGER        DEFAULT 0
);
-- View OLNX.VCPUBUSY: processors busy 80% or more (described in the catalog as OLNX.CPUBUSY).
CREATE VIEW "OLNX.VCPUBUSY" AS
  SELECT ORIGINNODE, TIMESTAMP, CPU, BUSYPCT
  FROM "OLNX.CPUUSE" WHERE BUSYPCT >= 80;
CREATE VIEW "OLNX.VCPUBUSY.HISTORY" AS
  SELECT WRITETIME, ORIGINNODE, TIMESTAMP, CPU, BUSYPCT
  FROM "OLNX.CPUUSE.HISTORY" WHERE BUSYPCT >= 80;

-- OLNX: Linux OS agent. File systems, sizes in megabytes.
CREATE TABLE "OLNX.FSUSE" (
  ORIGINNODE CHAR(32)       DEFAULT '',  -- managed system
  TIMESTAMP  CHAR(16)       DEFAULT '',  -- time of the sample
  DEVICE     VARCHAR(64)    DEFAULT '',  -- device
  MOUNTDIR   VARCHAR(256)   DEFAULT '',  -- mount point
  FSKIND     CHAR(16)       DEFAULT '',  -- file system type
  SIZEMB     INTEGER        DEFAULT 0,   -- size
  USEDMB     INTEGER        DEFAULT 0,   -- space used
  FREEMB     INTEGER        DEFAULT 0,   -- space available
  USEDPCT    SMALLINT       DEFAULT 0    -- percent used
);
CREATE TABLE "OLNX.FSUSE.HISTORY" (
  WRITETIME  CHAR(16)       DEFAULT '',  -- when the row was written to history
  ORIGINNODE CHAR(32)       DEFAULT '',
  TIMESTAMP  CHAR(16)       DEFAULT '',
  DEVICE     VARCHAR(64)    DEFAULT '',
  MOUNTDIR   VARCHAR(256)   DEFAULT '',
  FSKIND     CHAR(16)       DEFAULT '',
  SIZEMB     INTEGER        DEFAULT 0,
  USEDMB     INTEGER        DEFAULT 0,
  FREEMB     INTEGER        DEFAULT 0,
  USEDPCT    SMALLINT       DEFAULT 0
);

-- OLOG: Log file agent. Events matched in monitored log files.
CREATE TABLE "OLOG.LOGEVENT" (
  ORIGINNODE CHAR(32)       DEFAULT '',  -- managed system
  TIMESTAMP  CHAR(16)       DEFAULT '',  -- time of the sample
  LOGFILE    VARCHAR(256)   DEFAULT '',  -- log file
  CLASS      CHAR(32)       DEFAULT '',  -- event class of the matching rule
  SEVERITY   SMALLINT       DEFAULT 0,   -- 0 unknown .. 5 fatal
  MESSAGE    NVARCHAR(1024) DEFAULT '',  -- the matched message
  REPEATS    INTEGER        DEFAULT 0    -- occurrences folded into this event
);
CREATE TABLE "OLOG.LOGEVENT.HISTORY" (
  WRITETIME  CHAR(16)       DEFAULT '',  -- when the row was written to history
  ORIGINNODE CHAR(32)       DEFAULT '',
  TIMESTAMP  CHAR(16)       DEFAULT '',
  LOGFILE    VARCHAR(256)   DEFAULT '',
  CLASS      CHAR(32)       DEFAULT '',
  SEVERITY   SMALLINT       DEFAULT 0,
  MESSAGE    NVARCHAR(1024) DEFAULT '',
  REPEATS    INTEGER        DEFAULT 0
);
-- View OLOG.VERRORS: events of severity critical or fatal (described in the catalog as OLOG.ERRORS).
CREATE VIEW "OLOG.VERRORS" AS
  SELECT ORIGINNODE, TIMESTAMP, LOGFILE, CLASS, SEVERITY, MESSAGE
  FROM "OLOG.LOGEVENT" WHERE SEVERITY >= 4;
CREATE VIEW "OLOG.VERRORS.HISTORY" AS
  SELECT WRITETIME, ORIGINNODE, TIMESTAMP, LOGFILE, CLASS, SEVERITY, MESSAGE
  FROM "OLOG.LOGEVENT.HISTORY" WHERE SEVERITY >= 4;

-- OLOG: Log file agent. State of each monitored log file.
CREATE TABLE "OLOG.LOGFILES" (
  ORIGINNODE CHAR(32)       DEFAULT '',  -- managed system
  TIMESTAMP  CHAR(16)       DEFAULT '',  -- time of the sample
  FILENAME   VARCHAR(256)   DEFAULT '',  -- log file
  FILESTATE  CHAR(12)       DEFAULT '',  -- ACTIVE, STALLED, MISSING
  ENCODING   NCHAR(16)      DEFAULT '',  -- code page the file is read in
  FILESIZE   INTEGER        DEFAULT 0,   -- bytes
  LINESREAD  INTEGER        DEFAULT 0,   -- lines read since the agent started
  EVENTCNT   INTEGER        DEFAULT 0    -- events raised since the agent started
);
CREATE TABLE "OLOG.LOGFILES.HISTORY" (
  WRITETIME  CHAR(16)       DEFAULT '',  -- when the row was written to history
  ORIGINNODE CHAR(32)       DEFAULT '',
  TIMESTAMP  CHAR(16)       DEFAULT '',
  FILENAME   VARCHAR(256)   DEFAULT '',
  FILESTATE  CHAR(12)       DEFAULT '',
  ENCODING   NCHAR(16)      DEFAULT '',
  FILESIZE   INTEGER        DEFAULT 0,
  LINESREAD  INTEGER        DEFAULT 0,
  EVENTCNT   INTEGER        DEFAULT 0
);

-- OWIN: Windows OS agent. Processor time per processor (CPU -1: all processors), in percent.
CREATE TABLE "OWIN.PROCESSOR" (
  ORIGINNODE CHAR(32)       DEFAULT '',  -- managed system
  TIMESTAMP  CHAR(16)       DEFAULT '',  -- time of the sample
  CPU        INTEGER        DEFAULT 0,   -- processor, -1 for the aggregate
  BUSYPCT    INTEGER        DEFAULT 0,   -- processor time
  USERPCT    INTEGER        DEFAULT 0,   -- user mode
  PRIVPCT    INTEGER        DEFAULT 0,   -- privileged (kernel) mode
  IRQPCT     INTEGER        DEFAULT 0    -- interrupts
);
CREATE TABLE "OWIN.PROCESSOR.HISTORY" (
  WRITETIME  CHAR(16)       DEFAULT '',  -- when the row was written to history
  ORIGINNODE CHAR(32)       DEFAULT '',
  TIMESTAMP  CHAR(16)       DEFAULT '',
  CPU        INTEGER        DEFAULT 0,
  BUSYPCT    INTEGER        DEFAULT 0,
  USERPCT    INTEGER        DEFAULT 0,
  PRIVPCT    INTEGER        DEFAULT 0,
  IRQPCT     INTEGER        DEFAULT 0
);

-- OWIN: Windows OS agent. Installed services and their state.
CREATE TABLE "OWIN.SERVICES" (
  ORIGINNODE CHAR(32)       DEFAULT '',  -- managed system
  TIMESTAMP  CHAR(16)       DEFAULT '',  -- time of the sample
  SERVICE    VARCHAR(64)    DEFAULT '',  -- service name
  DISPLAY    NVARCHAR(128)  DEFAULT '',  -- display name
  STATE      CHAR(12)       DEFAULT '',  -- running, stopped, paused
  STARTMODE  CHAR(8)        DEFAULT '',  -- auto, manual, disabled
  PID        INTEGER        DEFAULT 0    -- process of a running service, else 0
);
CREATE TABLE "OWIN.SERVICES.HISTORY" (
  WRITETIME  CHAR(16)       DEFAULT '',  -- when the row was written to history
  ORIGINNODE CHAR(32)       DEFAULT '',
  TIMESTAMP  CHAR(16)       DEFAULT '',
  SERVICE    VARCHAR(64)    DEFAULT '',
  DISPLAY    NVARCHAR(128)  DEFAULT '',
  STATE      CHAR(12)       DEFAULT '',
  STARTMODE  CHAR(8)        DEFAULT '',
  PID        INTEGER        DEFAULT 0
);
-- View OWIN.VSTOPPED: services that are stopped (described in the catalog as OWIN.STOPPED).
CREATE VIEW "OWIN.VSTOPPED" AS
  SELECT ORIGINNODE, TIMESTAMP, SERVICE, DISPLAY, STARTMODE
  FROM "OWIN.SERVICES" WHERE STATE = 'stopped';
CREATE VIEW "OWIN.VSTOPPED.HISTORY" AS
  SELECT WRITETIME, ORIGINNODE, TIMESTAMP, SERVICE, DISPLAY, STARTMODE
  FROM "OWIN.SERVICES.HISTORY" WHERE STATE = 'stopped';

-- OUNX: UNIX OS agent. CPU use per processor (CPU -1: all processors), in percent.
CREATE TABLE "OUNX.CPULOAD" (
  ORIGINNODE CHAR(32)       DEFAULT '',  -- managed system
  TIMESTAMP  CHAR(16)       DEFAULT '',  -- time of the sample
  CPU        INTEGER        DEFAULT 0,   -- processor, -1 for the aggregate
  BUSYPCT    INTEGER        DEFAULT 0,   -- busy (100 - idle)
  USERPCT    INTEGER        DEFAULT 0,   -- user time
  SYSPCT     INTEGER        DEFAULT 0,   -- system time
  WAITPCT    INTEGER        DEFAULT 0,   -- I/O wait
  RUNQUEUE   SMALLINT       DEFAULT 0    -- runnable threads waiting
);
CREATE TABLE "OUNX.CPULOAD.HISTORY" (
  WRITETIME  CHAR(16)       DEFAULT '',  -- when the row was written to history
  ORIGINNODE CHAR(32)       DEFAULT '',
  TIMESTAMP  CHAR(16)       DEFAULT '',
  CPU        INTEGER        DEFAULT 0,
  BUSYPCT    INTEGER        DEFAULT 0,
  USERPCT    INTEGER        DEFAULT 0,
  SYSPCT     INTEGER        DEFAULT 0,
  WAITPCT    INTEGER        DEFAULT 0,
  RUNQUEUE   SMALLINT       DEFAULT 0
);
-- View OUNX.VCPUBUSY: processors busy 80% or more (described in the catalog as OUNX.CPUBUSY).
CREATE VIEW "OUNX.VCPUBUSY" AS
  SELECT ORIGINNODE, TIMESTAMP, CPU, BUSYPCT
  FROM "OUNX.CPULOAD" WHERE BUSYPCT >= 80;
CREATE VIEW "OUNX.VCPUBUSY.HISTORY" AS
  SELECT WRITETIME, ORIGINNODE, TIMESTAMP, CPU, BUSYPCT
  FROM "OUNX.CPULOAD.HISTORY" WHERE BUSYPCT >= 80;

-- OUNX: UNIX OS agent. Running processes.
CREATE TABLE "OUNX.PROCS" (
  ORIGINNODE CHAR(32)       DEFAULT '',  -- managed system
  TIMESTAMP  CHAR(16)       DEFAULT '',  -- time of the sample
  PID        INTEGER        DEFAULT 0,   -- process id
  COMMAND    VARCHAR(64)    DEFAULT '',  -- command name
  OWNER      CHAR(16)       DEFAULT '',  -- user the process runs as
  CPUPCT     SMALLINT       DEFAULT 0,   -- CPU use in percent
  RSSKB      INTEGER        DEFAULT 0    -- resident memory in kilobytes
);
CREATE TABLE "OUNX.PROCS.HISTORY" (
  WRITETIME  CHAR(16)       DEFAULT '',  -- when the row was written to history
  ORIGINNODE CHAR(32)       DEFAULT '',
  TIMESTAMP  CHAR(16)       DEFAULT '',
  PID        INTEGER        DEFAULT 0,
  COMMAND    VARCHAR(64)    DEFAULT '',
  OWNER      CHAR(16)       DEFAULT '',
  CPUPCT     SMALLINT       DEFAULT 0,
  RSSKB      INTEGER        DEFAULT 0
);

-- OWEB: Web server agent. Sites served, with requests and errors per minute.
CREATE TABLE "OWEB.SITES" (
  ORIGINNODE CHAR(32)       DEFAULT '',  -- managed system
  TIMESTAMP  CHAR(16)       DEFAULT '',  -- time of the sample
  SITE       VARCHAR(128)   DEFAULT '',  -- site (virtual host) name
  STATE      CHAR(8)        DEFAULT '',  -- serving, stopped
  REQUESTS   INTEGER        DEFAULT 0,   -- requests per minute
  ERRORS     INTEGER        DEFAULT 0,   -- answers of status 500 or above per minute
  RESPMS     INTEGER        DEFAULT 0    -- average response time in milliseconds
);
CREATE TABLE "OWEB.SITES.HISTORY" (
  WRITETIME  CHAR(16)       DEFAULT '',  -- when the row was written to history
  ORIGINNODE CHAR(32)       DEFAULT '',
  TIMESTAMP  CHAR(16)       DEFAULT '',
  SITE       VARCHAR(128)   DEFAULT '',
  STATE      CHAR(8)        DEFAULT '',
  REQUESTS   INTEGER        DEFAULT 0,
  ERRORS     INTEGER        DEFAULT 0,
  RESPMS     INTEGER        DEFAULT 0
);
-- View OWEB.VSLOW: sites answering in a second or more on average (described in the catalog as OWEB.SLOW).
CREATE VIEW "OWEB.VSLOW" AS
  SELECT ORIGINNODE, TIMESTAMP, SITE, RESPMS
  FROM "OWEB.SITES" WHERE RESPMS >= 1000;
CREATE VIEW "OWEB.VSLOW.HISTORY" AS
  SELECT WRITETIME, ORIGINNODE, TIMESTAMP, SITE, RESPMS
  FROM "OWEB.SITES.HISTORY" WHERE RESPMS >= 1000;

-- OVRT: Virtual machines agent. Hypervisor hosts as their manager sees them.
CREATE TABLE "OVRT.HOSTS" (
  ORIGINNODE CHAR(32)       DEFAULT '',  -- managed system
  TIMESTAMP  CHAR(16)       DEFAULT '',  -- time of the sample
  HOSTNAME   VARCHAR(64)    DEFAULT '',  -- host
  CLUSTER    VARCHAR(64)    DEFAULT '',  -- cluster the host belongs to
  LINKSTATE  CHAR(12)       DEFAULT '',  -- connected, disconnected
  GUESTCNT   SMALLINT       DEFAULT 0,   -- guests on the host
  CPUPCT     SMALLINT       DEFAULT 0,   -- CPU use in percent
  MEMPCT     SMALLINT       DEFAULT 0    -- memory use in percent
);
CREATE TABLE "OVRT.HOSTS.HISTORY" (
  WRITETIME  CHAR(16)       DEFAULT '',  -- when the row was written to history
  ORIGINNODE CHAR(32)       DEFAULT '',
  TIMESTAMP  CHAR(16)       DEFAULT '',
  HOSTNAME   VARCHAR(64)    DEFAULT '',
  CLUSTER    VARCHAR(64)    DEFAULT '',
  LINKSTATE  CHAR(12)       DEFAULT '',
  GUESTCNT   SMALLINT       DEFAULT 0,
  CPUPCT     SMALLINT       DEFAULT 0,
  MEMPCT     SMALLINT       DEFAULT 0
);

-- OVRT: Virtual machines agent. Virtual machines.
CREATE TABLE "OVRT.GUESTS" (
  ORIGINNODE CHAR(32)       DEFAULT '',  -- managed system
  TIMESTAMP  CHAR(16)       DEFAULT '',  -- time of the sample
  GUEST      VARCHAR(64)    DEFAULT '',  -- virtual machine
  HOSTNAME   VARCHAR(64)    DEFAULT '',  -- host it runs on
  POWER      CHAR(8)        DEFAULT '',  -- on, off, paused
  MEMMB      INTEGER        DEFAULT 0,   -- configured memory
  MEMPCT     SMALLINT       DEFAULT 0,   -- memory use in percent
  CPUPCT     SMALLINT       DEFAULT 0    -- CPU use in percent
);
CREATE TABLE "OVRT.GUESTS.HISTORY" (
  WRITETIME  CHAR(16)       DEFAULT '',  -- when the row was written to history
  ORIGINNODE CHAR(32)       DEFAULT '',
  TIMESTAMP  CHAR(16)       DEFAULT '',
  GUEST      VARCHAR(64)    DEFAULT '',
  HOSTNAME   VARCHAR(64)    DEFAULT '',
  POWER      CHAR(8)        DEFAULT '',
  MEMMB      INTEGER        DEFAULT 0,
  MEMPCT     SMALLINT       DEFAULT 0,
  CPUPCT     SMALLINT       DEFAULT 0
);
-- View OVRT.VRUNNING: guests that are powered on (described in the catalog as OVRT.RUNNING).
CREATE VIEW "OVRT.VRUNNING" AS
  SELECT ORIGINNODE, TIMESTAMP, GUEST, HOSTNAME, MEMPCT, CPUPCT
  FROM "OVRT.GUESTS" WHERE POWER = 'on';
CREATE VIEW "OVRT.VRUNNING.HISTORY" AS
  SELECT WRITETIME, ORIGINNODE, TIMESTAMP, GUEST, HOSTNAME, MEMPCT, CPUPCT
  FROM "OVRT.GUESTS.HISTORY" WHERE POWER = 'on';

-- OPGS: PostgreSQL agent. Databases, with connections and transactions per minute.
CREATE TABLE "OPGS.DBSTATS" (
  ORIGINNODE CHAR(32)       DEFAULT '',  -- managed system
  TIMESTAMP  CHAR(16)       DEFAULT '',  -- time of the sample
  DBNAME     VARCHAR(64)    DEFAULT '',  -- database
  CONNS      SMALLINT       DEFAULT 0,   -- open connections
  MAXCONNS   SMALLINT       DEFAULT 0,   -- connections allowed
  CONNPCT    SMALLINT       DEFAULT 0,   -- open connections in percent of those allowed
  COMMITS    INTEGER        DEFAULT 0,   -- transactions committed per minute
  ROLLBACKS  INTEGER        DEFAULT 0,   -- transactions rolled back per minute
  SIZEMB     INTEGER        DEFAULT 0    -- size in megabytes
);
CREATE TABLE "OPGS.DBSTATS.HISTORY" (
  WRITETIME  CHAR(16)       DEFAULT '',  -- when the row was written to history
  ORIGINNODE CHAR(32)       DEFAULT '',
  TIMESTAMP  CHAR(16)       DEFAULT '',
  DBNAME     VARCHAR(64)    DEFAULT '',
  CONNS      SMALLINT       DEFAULT 0,
  MAXCONNS   SMALLINT       DEFAULT 0,
  CONNPCT    SMALLINT       DEFAULT 0,
  COMMITS    INTEGER        DEFAULT 0,
  ROLLBACKS  INTEGER        DEFAULT 0,
  SIZEMB     INTEGER        DEFAULT 0
);
-- View OPGS.VBUSYDB: databases using 75% of their connections or more (described in the catalog as OPGS.BUSYDB).
CREATE VIEW "OPGS.VBUSYDB" AS
  SELECT ORIGINNODE, TIMESTAMP, DBNAME, CONNS, CONNPCT
  FROM "OPGS.DBSTATS" WHERE CONNPCT >= 75;
CREATE VIEW "OPGS.VBUSYDB.HISTORY" AS
  SELECT WRITETIME, ORIGINNODE, TIMESTAMP, DBNAME, CONNS, CONNPCT
  FROM "OPGS.DBSTATS.HISTORY" WHERE CONNPCT >= 75;

-- ONET: Network devices agent. Interfaces of the network devices.
CREATE TABLE "ONET.IFACES" (
  ORIGINNODE CHAR(32)       DEFAULT '',  -- managed system
  TIMESTAMP  CHAR(16)       DEFAULT '',  -- time of the sample
  IFNAME     VARCHAR(64)    DEFAULT '',  -- interface
  ADMINSTATE CHAR(8)        DEFAULT '',  -- up, down (as configured)
  OPERSTATE  CHAR(8)        DEFAULT '',  -- up, down (as running)
  SPEEDMB    INTEGER        DEFAULT 0,   -- speed in megabits per second
  INPCT      SMALLINT       DEFAULT 0,   -- inbound use in percent of the speed
  OUTPCT     SMALLINT       DEFAULT 0,   -- outbound use in percent of the speed
  ERRORS     INTEGER        DEFAULT 0    -- errors per minute
);
CREATE TABLE "ONET.IFACES.HISTORY" (
  WRITETIME  CHAR(16)       DEFAULT '',  -- when the row was written to history
  ORIGINNODE CHAR(32)       DEFAULT '',
  TIMESTAMP  CHAR(16)       DEFAULT '',
  IFNAME     VARCHAR(64)    DEFAULT '',
  ADMINSTATE CHAR(8)        DEFAULT '',
  OPERSTATE  CHAR(8)        DEFAULT '',
  SPEEDMB    INTEGER        DEFAULT 0,
  INPCT      SMALLINT       DEFAULT 0,
  OUTPCT     SMALLINT       DEFAULT 0,
  ERRORS     INTEGER        DEFAULT 0
);
-- View ONET.VIFDOWN: interfaces that are not running (described in the catalog as ONET.IFDOWN).
CREATE VIEW "ONET.VIFDOWN" AS
  SELECT ORIGINNODE, TIMESTAMP, IFNAME, ADMINSTATE, OPERSTATE
  FROM "ONET.IFACES" WHERE OPERSTATE = 'down';
CREATE VIEW "ONET.VIFDOWN.HISTORY" AS
  SELECT WRITETIME, ORIGINNODE, TIMESTAMP, IFNAME, ADMINSTATE, OPERSTATE
  FROM "ONET.IFACES.HISTORY" WHERE OPERSTATE = 'down';

-- ---------------------------------------------------------------------------------------
-- Engine tables (not qualified, so hub SQL never reaches them)
-- ---------------------------------------------------------------------------------------

CREATE TABLE HUB_PROPERTIES (NAME TEXT PRIMARY KEY, VALUE TEXT);
CREATE TABLE HUB_USERS (USERID TEXT PRIMARY KEY, PWHASH TEXT NOT NULL,
                        READONLY INTEGER NOT NULL DEFAULT 0);
CREATE TABLE HUB_ROUTING (TABLENAME TEXT PRIMARY KEY, KIND TEXT NOT NULL,
                          ROUTECOL TEXT NOT NULL);
CREATE TABLE HUB_ACTIONLOG (ID INTEGER PRIMARY KEY, WRITETIME TEXT, TABLENAME TEXT,
                            TARGET TEXT, COMMAND TEXT, USERID TEXT);

-- Properties of a new hub; sample.sql names the sample hub. Logons are not checked until
-- VALIDATION is set to Y (and users have been added with `orvane-hub user add`). VERSION
-- 04.20.01 reads as 420; BUILD is a number.
INSERT INTO HUB_PROPERTIES (NAME, VALUE) VALUES
  ('NODEID', 'HUB'),
  ('VALIDATION', 'N'),
  ('NLS', 'Y'),
  ('VERSION', '04.20.01'),
  ('BUILD', '202501150930'),
  ('LEVEL', '00');

-- Routable tables. Per-server tables route by the server holding the row, agent tables by
-- the managed system that produced it, and so do the views over agent tables; a history
-- table or history view routes as its base. Every other table is a hub table.
INSERT INTO HUB_ROUTING (TABLENAME, KIND, ROUTECOL) VALUES
  ('Z9SRV.TSITSTSC', 'SERVER', 'NODE'),
  ('Z9SRV.TSITSTSH', 'SERVER', 'NODE'),
  ('SYSTEM.SYSAPPLS', 'SERVER', 'NODE'),
  ('OLNX.CPUUSE', 'AGENT', 'ORIGINNODE'),
  ('OLNX.VCPUBUSY', 'AGENT', 'ORIGINNODE'),
  ('OLNX.FSUSE', 'AGENT', 'ORIGINNODE'),
  ('OLOG.LOGEVENT', 'AGENT', 'ORIGINNODE'),
  ('OLOG.VERRORS', 'AGENT', 'ORIGINNODE'),
  ('OLOG.LOGFILES', 'AGENT', 'ORIGINNODE'),
  ('OWIN.PROCESSOR', 'AGENT', 'ORIGINNODE'),
  ('OWIN.SERVICES', 'AGENT', 'ORIGINNODE'),
  ('OWIN.VSTOPPED', 'AGENT', 'ORIGINNODE'),
  ('OUNX.CPULOAD', 'AGENT', 'ORIGINNODE'),
  ('OUNX.VCPUBUSY', 'AGENT', 'ORIGINNODE'),
  ('OUNX.PROCS', 'AGENT', 'ORIGINNODE'),
  ('OWEB.SITES', 'AGENT', 'ORIGINNODE'),
  ('OWEB.VSLOW', 'AGENT', 'ORIGINNODE'),
  ('OVRT.HOSTS', 'AGENT', 'ORIGINNODE'),
  ('OVRT.GUESTS', 'AGENT', 'ORIGINNODE'),
  ('OVRT.VRUNNING', 'AGENT', 'ORIGINNODE'),
  ('OPGS.DBSTATS', 'AGENT', 'ORIGINNODE'),
  ('OPGS.VBUSYDB', 'AGENT', 'ORIGINNODE'),
  ('ONET.IFACES', 'AGENT', 'ORIGINNODE'),
  ('ONET.VIFDOWN', 'AGENT', 'ORIGINNODE');
