// Rows written as XML: every column type read back through the XML model and compared with
// the hub's values (random texts with markup and "]]>" included), numbers, scale and
// enumerations, CDATA rules, lengths beyond capacity, the RESULTS column, catalog titles, the
// thrunode correction, the GET answer, rows read into cache objects, and the status-history
// mode against the sample hub's status rows.
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "catalog/kshcat.h"
#include "core/kshstatus.h"
#include "core/kshxmlxp.h"
#include "engine/kshcache.h"
#include "tests/engine/engine_fixture.h"

namespace enginetest {
namespace {

// Each pair holds the name an answer shows, then the stored value it stands for: a stored 1 is
// written as "One". rowsTable() turns both pairs into the enumeration of column S.
const char* const kOne[] = {"One", "1"};
const char* const kTwo[] = {"Two", "2"};

// The catalog's description of TEST.ROWS (added once per process).
WSQL_Table* rowsTable() {
  WSQL_Catalog* catalog = WSQL_GetCatalog();
  // The catalog outlives a single test, while SetUp calls this function before each one, so a
  // table that is already there is returned instead of being added a second time.
  WSQL_Table* table = catalog->GetTable("TEST.ROWS");
  if (table != nullptr) return table;
  table = new WSQL_Table("TEST.ROWS", "Test_Rows", "test");
  struct Col {
    const char* name;
    const char* attr;
    int type;
    // Number of decimal digits in the stored integer: with scale 2 on column I, a stored 12345 is
    // written as 123.45.
    int scale;
  } cols[] = {{"C", "Char_Text", 452, 0},  {"V", "Varchar_Text", 452, 0},
              {"NC", "National_Text", 1022, 0}, {"NV", "National_Varchar", 1022, 0},
              {"I", "Scaled_Number", 496, 2},   {"S", "Enumerated_Number", 496, 0},
              {"RESULTS", "Results", 452, 0}};
  for (const Col& c : cols) {
    WSQL_Column* column = new WSQL_Column(c.name, c.attr, false);
    column->SetType(c.type);
    column->SetScale(c.scale);
    // S alone gets an enumeration, and only for 1 and 2, so the tests can also store values such
    // as 0 or 3 that have no name and must come out as plain numbers.
    if (strcmp(c.name, "S") == 0) {
      LinkedList* enums = new LinkedList(destroy_WSQL_Enum);
      for (const char* const* pair : {kOne, kTwo}) {
        WSQL_Enum* e = new WSQL_Enum(pair[0], nullptr);
        e->addVali(pair[1]);
        enums->AppendEntry(e);
      }
      column->SetEnums(enums);
    }
    table->AppendColumn(column);
  }
  // This is EXPECT and not ASSERT because the function returns a value, and the ASSERT macros of
  // GoogleTest compile only in functions returning void.
  EXPECT_EQ(catalog->AddTable(table), 0);
  return table;
}

// A hub literal: the text in double quotes with its quotes doubled.
std::string literal(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    out += c;
    // The quote itself was appended just above, so this adds its twin: a"b becomes "a""b" once the
    // outer quotes are in place.
    if (c == '"') out += '"';
  }
  return out + "\"";
}

// The rows of an answer: for each ROW element, its children's names and values.
struct Cell {
  std::string name;
  std::string value;
  // The element's dt attribute, left empty when the element has none, which is how the tests tell
  // text columns from numeric ones.
  std::string dt;
};
using Rows = std::vector<std::vector<Cell>>;

// Walks the tree in document order. Elements other than ROW are searched further down, while the
// children of a ROW become its cells and are not searched, so a table nested inside a row adds no
// rows of its own.
void collectRows(KSH_DOMNode* node, Rows* rows) {
  for (KSH_DOMNode* child = node->firstChildNode(); child != nullptr; child = child->nextSiblingNode()) {
    if (strcmp(child->getName(), "ROW") == 0) {
      std::vector<Cell> row;
      for (KSH_DOMNode* cell = child->firstChildNode(); cell != nullptr; cell = cell->nextSiblingNode()) {
        Cell c;
        c.name = cell->getName();
        // The value is taken with its length, so nothing depends on a terminator; an element
        // without a value leaves an empty string.
        if (cell->getValue() != nullptr) c.value.assign(cell->getValue(), cell->getValueLength());
        char* dt = nullptr;
        if (cell->getAttribute("dt", &dt) == 0 && dt != nullptr) c.dt = dt;
        row.push_back(c);
      }
      rows->push_back(row);
    } else {
      collectRows(child, rows);
    }
  }
}

// An answer is put inside one root element because an XML document may have only one. A parse
// failure is recorded but does not stop the test here, so callers check the number of rows before
// they index into the result.
Rows parseRows(const std::string& answer) {
  std::string doc = "<answer>" + answer + "</answer>";
  KSH_XML xml;
  Rows rows;
  EXPECT_EQ(xml.parseMessage(doc.c_str(), static_cast<unsigned>(doc.size())), 0) << doc;
  if (xml.getRootNode() != nullptr) collectRows(xml.getRootNode(), &rows);
  return rows;
}

class RowsTest : public EngineTest {
 protected:
  // The base fixture goes first because the catalog and the hub are used right after it. Emptying
  // TEST.ROWS lets a test compare rows by position and count exactly what it stored itself.
  void SetUp() override {
    EngineTest::SetUp();
    rowsTable();
    Query("DELETE FROM TEST.ROWS");
  }

  // Runs a request from start to end and returns its status. The text is copied out whatever that
  // status is, since the exchange that holds it ends with this call.
  int run(Request& r, const char* action, std::string* text) {
    MemoryExchange exchange;
    int rc = WSQL_RunRequest(hub.get(), &exchange, &r.d, action);
    *text = exchange.text();
    return rc;
  }

  // The row a request on TEST.ROWS writes for the hand-made `area` (its columns cached first).
  std::string writeRowOf(sqlda* area) {
    Request r("TEST.ROWS");
    MemoryExchange exchange;
    WSQL_Request request(hub.get(), &exchange);
    // The request is initialised but not started: no statement runs, and the row comes from the
    // caller's area alone.
    int rc = request.InitReq(&r.d, "");
    EXPECT_EQ(rc, 0);
    if (rc != 0) return "";
    LinkedList columns(nullptr, nullptr);
    // Resolves the area's columns to catalog columns once, and writeRow then works from that list.
    // The names must therefore be in the area before this call.
    request.cacheAttributes(&columns, area);
    request.writeRow(area, &columns);
    return exchange.text();
  }

  // Names the area's column `var`.
  static void nameVar(sqlvar* var, const char* name) {
    // The name is stored by length and without a terminator, so sqlnamelen has to match the bytes
    // copied below.
    var->sqlnamelen = static_cast<int16_t>(strlen(name));
    memcpy(var->sqlname, name, strlen(name));
  }

  static void insertRow(const std::string& c, const std::string& v, const std::string& nc,
                        const std::string& nv, int i, int s) {
    // National columns take their literals with an N prefix. RESULTS is given an empty text rather
    // than being left out, which would make it NULL.
    Query("INSERT INTO TEST.ROWS (C, V, NC, NV, I, S, RESULTS) VALUES (" + literal(c) + ", " +
          literal(v) + ", N" + literal(nc) + ", N" + literal(nv) + ", " + std::to_string(i) +
          ", " + std::to_string(s) + ", \"\")");
  }
};

// A text of at most maxBytes bytes, neither beginning nor ending with white space.
std::string randomText(std::mt19937* rng, size_t maxBytes) {
  // The pieces mix harmless characters with markup, quotes, the end and start marks of CDATA, line
  // ends, and two- and three-byte UTF-8 characters. They are appended whole, so a multi-byte
  // character is not cut in half.
  static const char* const pieces[] = {"a", "Z", "7", " ", "<", ">", "&", "\"", "'", "]", "]]>",
                                       "\t", "\n", "\r", "\xC3\xA9", "\xE2\x82\xAC", "x<![CDATA[y", ";", "\r<"};
  std::uniform_int_distribution<size_t> pick(0, sizeof pieces / sizeof pieces[0] - 1);
  std::uniform_int_distribution<size_t> count(1, maxBytes);
  std::string text = "k";
  size_t n = count(*rng);
  for (size_t i = 0; i < n; i++) {
    std::string piece = pieces[pick(*rng)];
    // The extra 1 keeps room for the closing "e". With a limit of 24, a one-byte piece still fits
    // a text of 22 bytes (22 + 1 + 1 = 24) but not one of 23. The first piece that does not fit
    // ends the text.
    if (text.size() + piece.size() + 1 > maxBytes) break;
    text += piece;
  }
  return text + "e";  // no blank at either end: fixed texts lose trailing blanks
}

TEST_F(RowsTest, EveryColumnTypeReadsBackAsTheHubHoldsIt) {
  // A fixed seed gives the same texts on each run with the same standard library, so a failing row
  // can be reproduced.
  std::mt19937 rng(20261224);
  struct Expected {
    std::string c, v, nc, nv;
  };
  std::vector<Expected> expected;
  for (int i = 0; i < 40; i++) {
    // The limits of 24 and 64 bytes keep each text within its column. A braced list evaluates its
    // items from left to right, so the order of the four draws is fixed too.
    Expected e{randomText(&rng, 24), randomText(&rng, 64), randomText(&rng, 24), randomText(&rng, 64)};
    // Row 0 replaces its random texts with the hard cases for CDATA: the end mark in the middle,
    // twice in a row, after an extra bracket, and as the very last characters.
    if (i == 0) e = {"k]]>e", "k]]>]]>e", "k]]]>e", "k]]>"};
    insertRow(e.c, e.v, e.nc, e.nv, 12345 + i, 1);
    expected.push_back(e);
  }
  Request r("TEST.ROWS");
  r.column("C").column("V").column("NC").column("NV").column("I").column("S");
  std::string text;
  ASSERT_EQ(run(r, "", &text), 0);
  Rows rows = parseRows(text);
  // Rows are matched by position below, so a missing or extra row must stop the test here, before
  // the indexing.
  ASSERT_EQ(rows.size(), expected.size());
  for (size_t i = 0; i < rows.size(); i++) {
    const std::vector<Cell>& row = rows[i];
    ASSERT_EQ(row.size(), 6u);
    EXPECT_EQ(row[0].name, "Char_Text");
    EXPECT_EQ(row[0].value, expected[i].c);
    EXPECT_EQ(row[1].value, expected[i].v);
    EXPECT_EQ(row[2].name, "National_Text");
    EXPECT_EQ(row[2].value, expected[i].nc);
    EXPECT_EQ(row[3].value, expected[i].nv);
    EXPECT_EQ(row[4].name, "Scaled_Number");
    EXPECT_EQ(row[4].dt, "number");
    // Expected text of 12345 + i with two decimals. For i = 7 the number is 12352: 123 + 52 / 100
    // gives 123, then come the digits 5 and 2, so 123.52. Writing the decimals digit by digit
    // keeps a leading zero.
    EXPECT_EQ(row[4].value, std::to_string(123 + (45 + i) / 100) + "." +
                                std::to_string((45 + i) % 100 / 10) + std::to_string((45 + i) % 10));
    EXPECT_EQ(row[5].value, "One");
    EXPECT_EQ(row[0].dt, "");
  }
  EXPECT_EQ(rows[0][4].value, "123.45");
}

// The rows an answer reads in place from the statement (the library's row visitor) are written
// byte for byte as the same rows fetched into the output area: texts of every kind with
// markup and bytes XML cannot carry, NULLs, scaled and enumerated numbers, parsed RESULTS.
TEST_F(RowsTest, VisitedRowsAreWrittenAsFetchedRowsAre) {
  std::mt19937 rng(20270104);
  for (int i = 0; i < 30; i++) {
    // The varchar text is limited to 62 bytes so that the two bytes added to it still fit in 64.
    // The numbers run from -500 (-5.00) through -19 (-0.19) and 18 (0.18) to 573 (5.73), and S
    // cycles through 0, which has no name, 1 and 2.
    insertRow(randomText(&rng, 24), randomText(&rng, 62) + "\x01\xFF", randomText(&rng, 24),
              randomText(&rng, 64), i * 37 - 500, i % 3);
  }
  Query("INSERT INTO TEST.ROWS (C) VALUES (\"only C\")");
  Query("INSERT INTO TEST.ROWS (C, RESULTS) VALUES (\"parsed\", "
        "\"CPUUSE.ORIGINNODE=web01.lnx;CPUUSE.CPU=-1;~CPUUSE.BUSYPCT=<84>;~\")");
  for (int parse : {0, 1}) {
    SCOPED_TRACE(parse ? "RESULTS parsed" : "RESULTS as text");
    std::string written[2];
    // The fetched form is written first and serves as the reference; the visited form is compared
    // with it afterwards. Each pass has its own request and exchange, so no output or cursor
    // position carries over.
    for (int visited : {0, 1}) {
      Request r("TEST.ROWS");
      r.d.parse = static_cast<uint8_t>(parse);
      MemoryExchange exchange;
      WSQL_Request request(hub.get(), &exchange);
      ASSERT_EQ(request.InitReq(&r.d, ""), 0);
      ASSERT_EQ(request.Start(), 0);
      DS_SQLSelect* select = request.getMainSelect();
      ASSERT_EQ(select->open(), 0);
      sqlda* area = select->getOutputSQLDA();
      LinkedList columns(nullptr, nullptr);
      // Both ways use the column list cached from the output area. The visitor passes the same
      // area along with its cells, because the area describes the columns even when the values
      // come from the cells.
      request.cacheAttributes(&columns, area);
      if (visited) {
        // The library takes a plain function and a context pointer, so a static member does the
        // work and this object carries the request, area and columns to it.
        struct Writer {
          WSQL_Request* request;
          sqlda* area;
          LinkedList* columns;
          static int row(void* context, const Sql_Cell* cells, int count) {
            Writer* w = static_cast<Writer*>(context);
            EXPECT_EQ(w->request->writeRow(w->area, cells, count, w->columns), 0);
            return 0;
          }
        } writer{&request, area, &columns};
        // The callback returns 0 for each row, so the visit must run to the end of the rows and
        // report that, not stop early.
        EXPECT_EQ(select->visitRows(&Writer::row, &writer), KSH_END_OF_ROWS);
      } else {
        while (select->fetch() == 0) EXPECT_EQ(request.writeRow(area, &columns), 0);
      }
      select->close();
      written[visited] = exchange.text();
    }
    EXPECT_EQ(written[1], written[0]);
    if (parse) {
      EXPECT_NE(written[1].find("<Busy_Percent>&lt;84&gt;</Busy_Percent>"), std::string::npos);
    } else {
      // 30 random rows and the two added by hand make 32. The count matters because the fetch loop
      // stops on any status other than 0, an error included.
      EXPECT_EQ(parseRows(written[1]).size(), 32u);
    }
  }
}

TEST_F(RowsTest, CDataOnlyWhereTheTextNeedsIt) {
  // The two rows swap roles: the same accented text stands in the national columns here and in the
  // CHAR column of the next row, so the CDATA rule is seen from both sides.
  insertRow("plain text", "a&b", "caf\xC3\xA9", "caf\xC3\xA9", 0, 2);
  insertRow("caf\xC3\xA9", "x", "n", "<tag>", -7, 3);
  Request r("TEST.ROWS");
  r.column("C").column("V").column("NC").column("NV").column("I").column("S");
  std::string text;
  ASSERT_EQ(run(r, "", &text), 0);
  EXPECT_NE(text.find("<Char_Text>plain text</Char_Text>"), std::string::npos) << text;
  EXPECT_NE(text.find("<Varchar_Text><![CDATA[a&b]]></Varchar_Text>"), std::string::npos);
  // A byte above 127 needs CDATA in a CHAR column, not in a national one.
  EXPECT_NE(text.find("<National_Text>caf\xC3\xA9</National_Text>"), std::string::npos);
  EXPECT_NE(text.find("<Char_Text><![CDATA[caf\xC3\xA9]]></Char_Text>"), std::string::npos);
  EXPECT_NE(text.find("<National_Varchar><![CDATA[<tag>]]></National_Varchar>"), std::string::npos);
  EXPECT_NE(text.find("<Scaled_Number dt=\"number\">0.00</Scaled_Number>"), std::string::npos);
  // A stored -7 with scale 2 needs a padding zero after the point and has to keep its sign,
  // although its whole part is 0.
  EXPECT_NE(text.find("<Scaled_Number dt=\"number\">-0.07</Scaled_Number>"), std::string::npos);
  EXPECT_NE(text.find("<Enumerated_Number dt=\"number\">Two</Enumerated_Number>"), std::string::npos) << text;
  // The value 3 has no entry in the enumeration, so the number itself is written. The dt attribute
  // stays "number" in both cases, even where a name such as Two is shown.
  EXPECT_NE(text.find("<Enumerated_Number dt=\"number\">3</Enumerated_Number>"), std::string::npos);
  EXPECT_EQ(text.find("<Unknown>"), std::string::npos);
}

// Rows written from a hand-made descriptor area: raw values, lengths beyond capacity and a
// column the catalog does not know.
TEST_F(RowsTest, HandMadeAreas) {
  struct Entry {
    const char* name;
    int16_t type;
    int16_t length;
    int16_t capacity;
    std::string bytes;
  };
  // These numbers go into the area as raw memory bytes. The four-byte value in a column of type
  // 1008 is written in hexadecimal, so 42 appears as 2a with neither scale nor dt, while six bytes
  // of the same type are written as text.
  int32_t four = 0x2a;
  int16_t two = -3;
  Entry entries[] = {
      {"C", 452, 6, 6, "ab    "},
      {"V", 448, 70, 64, std::string(64, 'x')},      // longer than its capacity: empty
      {"NV", 1018, 65, 64, std::string(64, 'y')},    // the same for national text
      {"I", 1008, 4, 4, std::string(reinterpret_cast<char*>(&four), 4)},
      {"S", 500, 2, 2, std::string(reinterpret_cast<char*>(&two), 2)},
      {"MYSTERY", 452, 3, 3, "abc"},
      {"RESULTS", 1008, 6, 6, "012345"},
  };
  const int n = sizeof entries / sizeof entries[0];
  // The storage is zero-filled, so fields of the area that the test does not set read as zero. It
  // has to outlive the area, which is only a view of it.
  std::vector<char> storage(16 + 80 * n, 0);
  sqlda* area = reinterpret_cast<sqlda*>(storage.data());
  area->sqln = n;
  area->sqld = n;
  std::vector<std::string> data;
  // All strings are added before the next loop takes pointers into them: a later push_back could
  // move them and leave sqldata dangling. The eight zero bytes also give V's claimed length of 70
  // real memory to refer to (64 + 8 = 72).
  for (int i = 0; i < n; i++) data.push_back(entries[i].bytes + std::string(8, '\0'));
  for (int i = 0; i < n; i++) {
    sqlvar* var = Sql_Var(area, i);
    var->sqltype = entries[i].type;
    var->sqllen = entries[i].length;
    var->sqlcapacity = entries[i].capacity;
    var->sqldata = &data[i][0];
    nameVar(var, entries[i].name);
  }
  EXPECT_EQ(writeRowOf(area),
            "<ROW>\n<Char_Text>ab</Char_Text>\n<Varchar_Text></Varchar_Text>\n"
            "<National_Varchar></National_Varchar>\n<Scaled_Number>2a</Scaled_Number>\n"
            "<Enumerated_Number dt=\"number\">-3</Enumerated_Number>\n<Unknown>abc</Unknown>\n"
            "<Results>012345</Results>\n</ROW>\n");
  // writeRow changes the caller's area: a length beyond the capacity is set to 0, so the column
  // counts as empty from then on as well.
  EXPECT_EQ(Sql_Var(area, 1)->sqllen, 0);
  EXPECT_EQ(Sql_Var(area, 2)->sqllen, 0);
  EXPECT_EQ(WSQL_Request::_unknownColumn->GetType(), 452);

  // Sizes of 1, 2 and 4 bytes are read as signed little-endian numbers, and any other size tried
  // here gives 0. The strings are built with explicit lengths because some of them contain zero
  // bytes.
  struct IntCase {
    std::string bytes;
    int expected;
  } ints[] = {{std::string("\xff", 1), -1}, {std::string("\x05\x00", 2), 5},
              {std::string("\xfe\xff\xff\xff", 4), -2}, {std::string("\x01\x02\x03", 3), 0}};
  for (const IntCase& c : ints) {
    EXPECT_EQ(WSQL_Request::getInt(c.bytes.data(), static_cast<int>(c.bytes.size())), c.expected);
  }
}

TEST_F(RowsTest, ResultsColumnCarriesWholeTables) {
  Request r("TEST.ROWS");
  MemoryExchange exchange;
  WSQL_Request request(hub.get(), &exchange);
  ASSERT_EQ(request.InitReq(&r.d, ""), 0);
  // Items have the form TABLE.COLUMN=value and end with a semicolon, and a tilde ends a row.
  // CPUUSE.NOSUCH names a column the catalog does not know, so that item is left out while its row
  // goes on.
  std::string value =
      "*PREDICATE=CPUUSE.BUSYPCT >= 80 & more;CPUUSE.ORIGINNODE=web01.lnx;CPUUSE.CPU=-1;"
      "CPUUSE.NOSUCH=1;~CPUUSE.ORIGINNODE=orvhub.lnx;CPUUSE.BUSYPCT=<84>;~";
  // The length passed to writeResultColumn counts one closing byte that is not data: the X does
  // not show up in the output.
  std::string text = value + "X";
  std::vector<char> scratch(text.size() + 1);
  EXPECT_EQ(request.writeResultColumn(&text[0], text.size(), scratch.data()), 0);
  EXPECT_EQ(exchange.text(),
            "<PREDICATE>CPUUSE.BUSYPCT &gt;= 80 &amp; more</PREDICATE>\n"
            "<TABLE name=\"OLNX.CPUUSE\">\n<OBJECT>Cpu_Use</OBJECT>\n<DATA>\n<ROW>\n"
            "<System_Name>web01.lnx</System_Name><Cpu>-1</Cpu></ROW>\n"
            "<ROW>\n<System_Name>orvhub.lnx</System_Name><Busy_Percent>&lt;84&gt;</Busy_Percent>"
            "</ROW>\n</DATA>\n</TABLE>\n");

  // Each run of one table's items is a TABLE of its own; an unknown table's items write
  // nothing and end the table before them.
  MemoryExchange tables;
  WSQL_Request tabled(hub.get(), &tables);
  ASSERT_EQ(tabled.InitReq(&r.d, ""), 0);
  // The trace gives three tables: CPUUSE with row a, TSITDESC with row s, then CPUUSE again,
  // because NOTAB ended the run before it. The tilde splits that last one into two rows, 2 and 9.
  std::string runs =
      "CPUUSE.ORIGINNODE=a;TSITDESC.SITNAME=s;NOTAB.X=1;CPUUSE.CPU=2;~CPUUSE.BUSYPCT=9;X";
  EXPECT_EQ(tabled.writeResultColumn(&runs[0], runs.size(), nullptr), 0);
  EXPECT_EQ(tables.text(),
            "<TABLE name=\"OLNX.CPUUSE\">\n<OBJECT>Cpu_Use</OBJECT>\n<DATA>\n<ROW>\n"
            "<System_Name>a</System_Name></ROW>\n</DATA>\n</TABLE>\n"
            "<TABLE name=\"Z9SRV.TSITDESC\">\n<OBJECT>Situation_Definition</OBJECT>\n<DATA>\n"
            "<ROW>\n<Situation_Name>s</Situation_Name></ROW>\n</DATA>\n</TABLE>\n"
            "<TABLE name=\"OLNX.CPUUSE\">\n<OBJECT>Cpu_Use</OBJECT>\n<DATA>\n<ROW>\n"
            "<Cpu>2</Cpu></ROW>\n<ROW>\n<Busy_Percent>9</Busy_Percent></ROW>\n</DATA>\n</TABLE>\n");

  // One case for each way an item can be malformed: a predicate without its semicolon, an item
  // without an equals sign, and a name without a table in front. Only the status is compared,
  // since the exchange already holds earlier output.
  struct Bad {
    const char* value;
  } bad[] = {{"*PREDICATE=x no semicolon"}, {"CPUUSE.CPU;"}, {"CPU=1;"}};
  for (const Bad& b : bad) {
    std::string t = std::string(b.value) + "X";
    std::vector<char> s(t.size() + 1);
    EXPECT_EQ(request.writeResultColumn(&t[0], t.size(), s.data()), KSH_BAD_INPUT) << b.value;
  }
  // The closing byte alone is an empty value, which is accepted and is not bad input.
  std::string one = "X";
  EXPECT_EQ(request.writeResultColumn(&one[0], 1, nullptr), 0);
}

// The gateway reads back the statuses it writes: a row's last item needs no ';' (a status
// written from structured data has none), and a value that cannot be read to its end still
// closes the row and table it opened, so the answer stays well-formed.
TEST_F(RowsTest, ResultsRowsAreReadToTheirEndAndAlwaysClosed) {
  const std::string head = "<TABLE name=\"OLNX.CPUUSE\">\n<OBJECT>Cpu_Use</OBJECT>\n<DATA>\n<ROW>\n";
  const std::string tail = "</ROW>\n</DATA>\n</TABLE>\n";
  // The member rows is what must stand between the common head and tail. In the fourth case CPU=1
  // is written, the item BAD has no equals sign and stops the reading, and BUSYPCT=2 is left out,
  // yet the tail is still expected. In the first case the final tilde opens no empty row.
  struct Case {
    const char* value;
    std::string rows;
    int status;
  } cases[] = {
      {"CPUUSE.BUSYPCT=97;CPUUSE.ORIGINNODE=web01.lnx~",
       "<Busy_Percent>97</Busy_Percent><System_Name>web01.lnx</System_Name>", 0},
      {"CPUUSE.CPU=1", "<Cpu>1</Cpu>", 0},
      {"CPUUSE.CPU=1;~CPUUSE.CPU=2", "<Cpu>1</Cpu></ROW>\n<ROW>\n<Cpu>2</Cpu>", 0},
      {"CPUUSE.CPU=1;CPUUSE.BAD;CPUUSE.BUSYPCT=2;", "<Cpu>1</Cpu>", KSH_BAD_INPUT},
      {"CPUUSE.CPU=1;CPU=2;", "<Cpu>1</Cpu>", KSH_BAD_INPUT},
  };
  Request r("TEST.ROWS");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    MemoryExchange exchange;
    WSQL_Request request(hub.get(), &exchange);
    ASSERT_EQ(request.InitReq(&r.d, ""), 0);
    std::string text = std::string(c.value) + "X";  // the value's last byte is its end
    EXPECT_EQ(request.writeResultColumn(&text[0], text.size(), nullptr), c.status);
    EXPECT_EQ(exchange.text(), head + c.rows + tail);
    KSH_XML check;
    std::string wrapped = "<r>" + exchange.text() + "</r>";
    EXPECT_EQ(check.parseMessage(wrapped.c_str(), static_cast<unsigned int>(wrapped.size())), 0);
  }
}

TEST_F(RowsTest, ParsedResultsOfTheSampleStatusRows) {
  Request r("Z9SRV.TSITSTSC");
  r.column("SITNAME").column("RESULTS").filter("SITNAME", "EQ", "Linux_CPU_Busy_Warn");
  // Asks for RESULTS to be taken apart into a predicate and tables; otherwise the column is
  // written as text.
  r.d.parse = 1;
  std::string text;
  ASSERT_EQ(run(r, "", &text), 0);
  EXPECT_NE(text.find("<PREDICATE>CPUUSE.BUSYPCT &gt;= 80</PREDICATE>"), std::string::npos) << text;
  EXPECT_NE(text.find("<TABLE name=\"OLNX.CPUUSE\">"), std::string::npos);
  EXPECT_NE(text.find("<Busy_Percent>84</Busy_Percent>"), std::string::npos);
}

TEST_F(RowsTest, InsertWithoutRowsAnswersRcZero) {
  Request r("TEST.ROWS");
  r.value("C", "inserted").value("I", "5");
  std::string text;
  ASSERT_EQ(run(r, "insert", &text), 0);
  EXPECT_EQ(text,
            "<TABLE name=\"TEST.ROWS\">\n<OBJECT>Test_Rows</OBJECT>\n<DATA>\n<ROW>\n<RC>0</RC></ROW>\n"
            "</DATA>\n\n</TABLE>\n");
  // The answer reports only a return code, so the table is read again to show that the row was
  // really stored.
  EXPECT_EQ(Query("SELECT C FROM TEST.ROWS").size(), 1u);
}

TEST_F(RowsTest, CatalogTitlesOfSystemTables) {
  Request r("SYSTEM.SYSTABLES");
  r.column("APPL_NAME").column("TABL_NAME").filter("APPL_NAME", "EQ", "OLNX");
  std::string text;
  ASSERT_EQ(run(r, "", &text), 0);
  // The request names no Title column. The answer adds it at the end of the row, with the object
  // name the catalog holds for the table.
  EXPECT_NE(text.find("<Title>Cpu_Use</Title></ROW>"), std::string::npos) << text;
}

TEST_F(RowsTest, ThrunodeOfAManagedSystemIsItsServer) {
  Request r("Z9SRV.INODESTS", METHOD_SQL);
  r.d.sql = "SELECT NODE,THRUNODE FROM Z9SRV.INODESTS WHERE NODE = \"esx01.vrt\"";
  std::string text;
  ASSERT_EQ(run(r, "", &text), 0);
  Rows rows = parseRows(text);
  ASSERT_EQ(rows.size(), 1u);
  ASSERT_EQ(rows[0].size(), 2u);
  EXPECT_EQ(rows[0][0].value, "esx01.vrt");
  // The hub row names the intermediate node; the answer names its server.
  EXPECT_EQ(rows[0][1].value, "RELAY_EAST");
}

// Hostile bytes and what an answer shows for them: each byte XML cannot carry becomes U+FFFD.
#define ORV_R "\xEF\xBF\xBD"
// A value as the hub or client supplies it, and the text a reader must see after the answer has
// been parsed.
struct Hostile {
  std::string in;
  std::string out;
};

std::vector<Hostile> hostileValues() {
  // Replacement goes byte by byte, not once per broken sequence: the truncated E2 82 gives two
  // replacement characters and the overlong F0 80 80 AF gives four. The literals are split before
  // "b" because a hexadecimal escape would otherwise take it in as another digit.
  std::vector<Hostile> cases = {
      {"a\x80" "b", "a" ORV_R "b"},                               // lone continuation
      {"a\xC1\xBF" "b", "a" ORV_R ORV_R "b"},                     // overlong two-byte form
      {"a\xF0\x80\x80\xAF" "b", "a" ORV_R ORV_R ORV_R ORV_R "b"},  // overlong four-byte form
      {"a\xED\xBF\xBF" "b", "a" ORV_R ORV_R ORV_R "b"},           // surrogate
      {"a\xE2\x82" "b", "a" ORV_R ORV_R "b"},                     // truncated sequence
      {"a\xEF\xBF\xBE" "b", "a" ORV_R ORV_R ORV_R "b"},           // U+FFFE
      {"a\xFF" "b", "a" ORV_R "b"},
      {"<\x19]]>\xFE", "<" ORV_R "]]>" ORV_R},                    // with markup and CDATA end
      {std::string("a\0b", 3), "a" ORV_R "b"},
  };
  for (int c = 1; c < 0x20; c++) {
    // Tab, line feed and carriage return are the only characters below 0x20 that XML 1.0 allows,
    // so they are not expected to be replaced.
    if (c == '\t' || c == '\n' || c == '\r') continue;
    cases.push_back({std::string("a") + static_cast<char>(c) + "b", "a" ORV_R "b"});
  }
  return cases;
}

// Every text column type writes hostile bytes as U+FFFD, inside CDATA or not, and the row
// parses with the XML model.
TEST_F(RowsTest, BytesXmlCannotCarryBecomeTheReplacementCharacterInEveryTextType) {
  struct Column {
    const char* name;
    int16_t type;
  } columns[] = {{"C", 452}, {"V", 448}, {"NC", 1022}, {"NV", 1018}, {"MYSTERY", 452}, {"RESULTS", 1008}};
  const int n = sizeof columns / sizeof columns[0];
  for (const Hostile& h : hostileValues()) {
    std::vector<char> storage(16 + 80 * n, 0);
    sqlda* area = reinterpret_cast<sqlda*>(storage.data());
    area->sqln = n;
    area->sqld = n;
    std::string data = h.in + std::string(8, '\0');
    for (int i = 0; i < n; i++) {
      sqlvar* var = Sql_Var(area, i);
      var->sqltype = columns[i].type;
      var->sqllen = static_cast<int16_t>(h.in.size());
      var->sqlcapacity = 64;
      // All columns point at the same bytes and differ only in type and name, so a difference
      // between the cells comes from how each type is written.
      var->sqldata = &data[0];
      nameVar(var, columns[i].name);
    }
    std::string text = writeRowOf(area);
    Rows rows = parseRows(text);
    ASSERT_EQ(rows.size(), 1u) << text;
    ASSERT_EQ(rows[0].size(), static_cast<size_t>(n));
    for (int i = 0; i < n; i++) {
      // The RESULTS column of this area is a short text column (type 1008 beyond 4 bytes).
      if (columns[i].type == 1008 && h.in.size() <= 4) continue;
      EXPECT_EQ(rows[0][i].value, h.out) << columns[i].name << ": " << text;
    }
  }
}

// Echoed query items and the rows of a GET answer: whatever bytes they hold, the answer parses
// and shows U+FFFD where a byte XML cannot carry was.
TEST_F(RowsTest, GetAnswerWithBytesXmlCannotCarryParses) {
  struct Case {
    const char* query;
    const char* item;
  } cases[] = {
      {"action=get&table=TEST.ROWS&targets=\xff" "01.lnx", "<targets>" ORV_R "01.lnx</targets>"},
      {"action=get&table=TEST.ROWS&name=a%01b", "<name>a" ORV_R "b</name>"},
      {"action=get&table=TEST.ROWS&note=%C0%AF%3C", "<note>" ORV_R ORV_R "&lt;</note>"},
      {"action=get&table=TEST.ROWS&note=%EF%BF%BE%0D", "<note>" ORV_R ORV_R ORV_R "\r</note>"},
  };
  for (const Case& c : cases) {
    MemoryExchange exchange(c.query);
    Request r("TEST.ROWS");
    r.column("C");
    // With no request type flags set, the answer takes the GET form: it is collected in the
    // exchange's body and repeats the items of the query string.
    r.d.reqType = 0;
    WSQL_Request request(hub.get(), &exchange);
    ASSERT_EQ(request.InitReq(&r.d, ""), 0);
    ASSERT_EQ(request.Start(), 0);
    ASSERT_EQ(request.WriteResponse(), 0);
    request.Done(0);
    // The search runs on the unparsed body, so the expected item is spelled as written: %3C has
    // become &lt; while the carriage return stands as it is.
    EXPECT_NE(exchange.body.find(c.item), std::string::npos) << exchange.body;
    KSH_XML xml;
    EXPECT_EQ(xml.parseMessage(exchange.body.data(), static_cast<unsigned>(exchange.body.size())), 0)
        << exchange.body;
  }
}
// Events carry hub values in attributes: hostile bytes there are written as U+FFFD too.
TEST_F(RowsTest, EventsWithBytesXmlCannotCarryParse) {
  for (const Hostile& h : hostileValues()) {
    if (h.in.find('\0') != std::string::npos || h.in.find('"') != std::string::npos) continue;
    // Each round overwrites the same status row, so the event below carries exactly this round's
    // value in its atom attribute.
    Query("UPDATE Z9SRV.TSITSTSC SET ATOMIZE = " + literal(h.in) +
          " WHERE SITNAME = \"Win_Service_Down\"");
    Request r("Z9SRV.TSITSTSC");
    for (const char* c : {"SITNAME", "ORIGINNODE", "NODE", "ATOMIZE", "LCLTMSTMP", "GBLTMSTMP", "DELTASTAT"}) {
      r.column(c);
    }
    r.filter("SITNAME", "EQ", "Win_Service_Down");
    MemoryExchange exchange;
    ASSERT_EQ(WSQL_RunRequest(hub.get(), &exchange, &r.d, "events"), 0);
    std::string text = exchange.text();
    // The value expected after parsing is turned back into its written form, with the three markup
    // characters as references: "]]>" has to appear as "]]&gt;".
    std::string shown = h.out;
    for (size_t at = 0; (at = shown.find_first_of("<>&", at)) != std::string::npos;) {
      std::string ref = shown[at] == '<' ? "&lt;" : shown[at] == '>' ? "&gt;" : "&amp;";
      shown.replace(at, 1, ref);
      // Moves past the reference just inserted. Without this the search would find the ampersand
      // of that reference and replace it again without end.
      at += ref.size();
    }
    EXPECT_NE(text.find("atom='" + shown + "'"), std::string::npos) << text;
    std::string doc = "<answer>" + text + "</answer>";
    KSH_XML xml;
    EXPECT_EQ(xml.parseMessage(doc.c_str(), static_cast<unsigned>(doc.size())), 0) << doc;
  }
}
#undef ORV_R

TEST_F(RowsTest, GetAnswerEscapesWhatTheClientSent) {
  // The item named note decodes to <script>& in its value, and the last item decodes to a name
  // that is itself markup. The value must come back escaped; the name cannot serve as an element
  // and must not appear as one.
  MemoryExchange exchange("action=get&table=TEST.ROWS&note=%3Cscript%3E%26&%3Cbad%3E=1");
  Request r("TEST.ROWS");
  r.column("C");
  r.d.reqType = 0;
  WSQL_Request request(hub.get(), &exchange);
  ASSERT_EQ(request.InitReq(&r.d, ""), 0);
  ASSERT_EQ(request.Start(), 0);
  ASSERT_EQ(request.WriteResponse(), 0);
  request.Done(0);
  EXPECT_NE(exchange.body.find("<note>&lt;script&gt;&amp;</note>"), std::string::npos) << exchange.body;
  EXPECT_EQ(exchange.body.find("<script>"), std::string::npos);
  EXPECT_EQ(exchange.body.find("<bad>"), std::string::npos);
  EXPECT_NE(exchange.body.find("<PARMS>\n<action>get</action><table>TEST.ROWS</table>"), std::string::npos);
  EXPECT_NE(exchange.body.find("\n</TABLE>\n</REQUEST>\n"), std::string::npos);
}

TEST_F(RowsTest, GetInsertAnswersWithWhatItStored) {
  MemoryExchange exchange("action=insert&table=TEST.ROWS&filter=C&note=a%26b");
  Request r("TEST.ROWS");
  r.filter("C", "EQ", "from get");
  r.d.reqType = 0;
  WSQL_Request request(hub.get(), &exchange);
  ASSERT_EQ(request.InitReq(&r.d, "insert"), 0);
  // In an insert built from a GET, the filter supplies the stored value: column C takes "from
  // get", and no WHERE clause is made of it.
  EXPECT_STREQ(request.getSQL(), "INSERT INTO TEST.ROWS AT (\"*HUB\") ( C) VALUES( \"from get\" )");
  ASSERT_EQ(request.Start(), 0);
  ASSERT_EQ(request.WriteResponse(), 0);
  request.Done(0);
  // After the return code the row repeats the action, the stored column and the remaining query
  // item. The items table and filter are not repeated among them.
  EXPECT_NE(exchange.body.find("<DATA>\n<ROW>\n<RC>0</RC><action>insert</action><C>from get</C>"
                               "<note>a&amp;b</note></ROW>\n</DATA>\n"),
            std::string::npos)
      << exchange.body;
  EXPECT_EQ(Query("SELECT C FROM TEST.ROWS").size(), 1u);
}

TEST_F(RowsTest, RowsBecomeCacheObjects) {
  // The order of insertion matters. m1 comes twice and must be listed once; srv9 has type V and
  // goes to the thrunode buffer instead of the list; m3 comes after srv9 and is not expected in
  // the list.
  for (const char* row : {"\"m1\", \"M\"", "\"m2\", \"M\"", "\"m1\", \"M\"", "\"srv9\", \"V\"",
                          "\"m3\", \"M\""}) {
    Query(std::string("INSERT INTO Z9SRV.TNODELST (NODELIST, NODE, NODETYPE) VALUES (\"TESTLIST\", ") +
          row + ")");
  }
  WSQL_Request nodes(hub.get(), nullptr);
  const char sql[] = "SELECT NODE,NODETYPE FROM Z9SRV.TNODELST WHERE NODELIST = \"TESTLIST\"";
  ASSERT_EQ(nodes.InitializeAuxReq(sql), 0);
  ASSERT_EQ(nodes.Start(), 0);
  // One byte more than the 32 passed to GetResults, for the terminator.
  char thrunode[33] = "";
  LinkedList* list = nodes.GetResults(RESULTS_NODES, thrunode, 32);
  nodes.Done(0);
  ASSERT_NE(list, nullptr);
  std::vector<std::string> names;
  while (void* v = list->RemoveFirst()) {
    // The name is copied before its node is deleted. The list hands out untyped pointers, so each
    // entry must be cast back to its own type for the right destructor to run, and the caller then
    // deletes the list as well.
    names.push_back(static_cast<Node*>(v)->getName());
    delete static_cast<Node*>(v);
  }
  delete list;
  EXPECT_EQ(names, (std::vector<std::string>{"m1", "m2"}));
  EXPECT_STREQ(thrunode, "srv9");

  WSQL_Request templates(hub.get(), nullptr);
  const char tsql[] = "SELECT TEMPLATE, STATE FROM Z9SRV.TTMPLSIT";
  ASSERT_EQ(templates.InitializeAuxReq(tsql), 0);
  ASSERT_EQ(templates.Start(), 0);
  list = templates.GetResults(RESULTS_TEMPLATES, nullptr, 0);
  templates.Done(0);
  ASSERT_NE(list, nullptr);
  // Unlike the node list, templates are not reduced: there is one entry for each row of the table.
  EXPECT_EQ(list->NumEntries(), Query("SELECT TEMPLATE FROM Z9SRV.TTMPLSIT").size());
  while (void* v = list->RemoveFirst()) delete static_cast<SitTemplate*>(v);
  delete list;

  WSQL_Request wrong(hub.get(), nullptr);
  const char wsql[] = "SELECT SITNAME FROM Z9SRV.TSITDESC";
  ASSERT_EQ(wrong.InitializeAuxReq(wsql), 0);
  ASSERT_EQ(wrong.Start(), 0);
  // Rows that hold only a situation name cannot be read as managed objects. The statement itself
  // starts normally, so the mismatch shows up here, as null and not as an empty list, and Done is
  // still called.
  EXPECT_EQ(wrong.GetResults(RESULTS_MANAGED_OBJECTS, nullptr, 0), nullptr);
  wrong.Done(0);
}

TEST_F(RowsTest, StatusHistoryModeRunsTheChangeOncePerSubqueryRow) {
  const char* sit = "Linux_CPU_Busy_Crit";
  size_t statusRows =
      Query(std::string("SELECT ORIGINNODE FROM Z9SRV.TSITSTSC WHERE SITNAME = \"") + sit + "\"").size();
  // The final check adds exactly 3, so the test stops here if the sample hub holds another number
  // of status rows for this situation.
  ASSERT_EQ(statusRows, 3u);
  size_t before = Query(std::string("SELECT ORIGINNODE FROM Z9SRV.TSITSTSH WHERE SITNAME = \"") + sit +
                        "\" AND DELTASTAT = \"P\"").size();
  std::string subSql = std::string("SELECT SITNAME,ORIGINNODE FROM Z9SRV.TSITSTSC WHERE SITNAME = \"") + sit + "\"";
  Request r("Z9SRV.TSITSTSH", METHOD_RESET);
  // SITNAME and ORIGINNODE are left empty to be filled from the subquery's columns for each of its
  // rows, while DELTASTAT is the same P for all. The final count selects by situation name, so it
  // rises only if that name was filled in.
  r.value("SITNAME", "").value("ORIGINNODE", "").value("DELTASTAT", "P");
  r.d.reqType |= REQTYPE_STATUS_HISTORY | REQTYPE_VALUE_PARAMETERS;
  // The request keeps only a pointer to this text, so subSql has to live until run() returns.
  r.d.subSql = subSql.c_str();
  std::string text;
  ASSERT_EQ(run(r, "insert", &text), 0);
  EXPECT_NE(text.find("<RC>0</RC>"), std::string::npos);
  auto after = Query(std::string("SELECT ORIGINNODE FROM Z9SRV.TSITSTSH WHERE SITNAME = \"") + sit +
                     "\" AND DELTASTAT = \"P\"");
  // The history may already hold P rows for this situation, so the growth is compared and not the
  // total: one insert for each of the three subquery rows.
  EXPECT_EQ(after.size(), before + 3);
}

}  // namespace
}  // namespace enginetest
