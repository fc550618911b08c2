// Tests of the agent-type tables (`map`, `mapText`, `mapMenu`) and their lookups getAffinity
// and getType: the table rules every row must keep, the lookups over the whole tables, and the
// agent types that the sample hub and the other tests rely on.
#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "command/kuiaff.h"

namespace {

// The name getAffinity gives for any argument that matches no row.
const char kGeneric[] = "Generic Configuration";
const char kAlphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
// The characters that stand for one flag. Their indexes in kAlphabet are 1, 2, 4, 8, 16 and 32, so
// each has a single bit set; a character such as "3", with index 3, combines two.
const char kSingleFlags[] = "1248GW";

// The strings from getType are released with free, so the default deleter of unique_ptr would be
// wrong for them.
struct FreeDeleter {
  void operator()(char* p) const { free(p); }
};
using Pattern = std::unique_ptr<char, FreeDeleter>;

// Takes ownership of the result of getType. A null result gives an empty Pattern, which the tests
// compare with nullptr.
Pattern typePattern(const char* name) { return Pattern(getType(name)); }

// Collects pointers into the table itself, so two entries are the same row exactly when their
// pointers are equal. The walk ends at the row count or at the first empty name, whichever comes
// first; a terminator placed too early therefore shows up as too few rows.
std::vector<const AffinityMapRow*> mapRows() {
  std::vector<const AffinityMapRow*> rows;
  for (int i = 0; i < AFFINITY_MAP_ROWS && ::map[i].name[0] != '\0'; ++i) rows.push_back(&::map[i]);
  return rows;
}

std::vector<const AffinityTextRow*> textRows() {
  std::vector<const AffinityTextRow*> rows;
  for (int i = 0; i < AFFINITY_TEXT_ROWS && mapText[i].resourceId[0] != '\0'; ++i) {
    rows.push_back(&mapText[i]);
  }
  return rows;
}

// Several text rows may carry one id. The first in table order is the name that getAffinity is
// expected to return, so the order of mapText matters.
const AffinityTextRow* firstName(int32_t id) {
  for (const AffinityTextRow* row : textRows()) {
    if (row->id == id) return row;
  }
  return nullptr;
}

// Gives null for an id that only mapText knows. Ids in the map are checked to be unique, so the
// first match is the only one.
const AffinityMapRow* mapRowOf(int32_t id) {
  for (const AffinityMapRow* row : mapRows()) {
    if (row->id == id) return row;
  }
  return nullptr;
}

// Positions 34 to 37 and those after 42 must hold "0" in every row.
bool flaggablePosition(int position) {
  return position <= 33 || (position >= 38 && position <= 42);
}

// True when the row sets exactly one flag: one single-flag character, all else "0".
bool singleFlag(const char* affinity) {
  // A lone "W" counts as one flag and passes. A string of zeros fails with a count of 0, and a "3"
  // or "#" fails at once because it is not a single-flag character. The argument must have at
  // least AFFINITY_LENGTH characters.
  int flagged = 0;
  for (int p = 0; p < AFFINITY_LENGTH; ++p) {
    if (affinity[p] == '0') continue;
    if (strchr(kSingleFlags, affinity[p]) == nullptr) return false;
    ++flagged;
  }
  return flagged == 1;
}

}  // namespace

TEST(AffinityTables, EveryTableHasItsRowsThenTheTerminator) {
  EXPECT_EQ(mapRows().size(), static_cast<size_t>(AFFINITY_MAP_ROWS));
  EXPECT_EQ(textRows().size(), static_cast<size_t>(AFFINITY_TEXT_ROWS));
  int menuRows = 0;
  while (menuRows < AFFINITY_MENU_ROWS && mapMenu[menuRows].resourceId[0] != '\0') ++menuRows;
  EXPECT_EQ(menuRows, AFFINITY_MENU_ROWS);

  // The row counts leave out the terminator, so the element at the index of the count exists and
  // must be the empty one.
  EXPECT_STREQ(::map[AFFINITY_MAP_ROWS].name, "");
  EXPECT_STREQ(mapText[AFFINITY_TEXT_ROWS].resourceId, "");
  EXPECT_STREQ(mapMenu[AFFINITY_MENU_ROWS].resourceId, "");
}

TEST(AffinityTables, MapRowsAreWellFormed) {
  std::set<int32_t> ids;
  for (const AffinityMapRow* row : mapRows()) {
    SCOPED_TRACE(row->name);
    EXPECT_EQ(strncmp(row->name, "AFF_", 4), 0);
    EXPECT_GT(row->id, 0);
    EXPECT_TRUE(ids.insert(row->id).second) << "duplicate id " << row->id;
    ASSERT_NE(row->affinity, nullptr);
    // Fatal, because the loop below reads AFFINITY_LENGTH characters and would run past the end of
    // a shorter string.
    ASSERT_EQ(strlen(row->affinity), static_cast<size_t>(AFFINITY_LENGTH));
    for (int p = 0; p < AFFINITY_LENGTH; ++p) {
      char c = row->affinity[p];
      EXPECT_TRUE(c == '#' || strchr(kAlphabet, c) != nullptr) << "position " << p;
      if (c != '0') {
        EXPECT_TRUE(flaggablePosition(p)) << "flag in position " << p;
      }
    }
  }
}

TEST(AffinityTables, OneRowSetsEveryFlagOfPositions0To31) {
  int rows = 0;
  for (const AffinityMapRow* row : mapRows()) {
    if (strchr(row->affinity, '#') == nullptr) continue;
    ++rows;
    // The whole string is fixed: 32 times "#" for the key positions, then zeros up to the full
    // length.
    EXPECT_EQ(std::string(row->affinity),
              std::string(AFFINITY_KEY_LENGTH, '#') +
                  std::string(AFFINITY_LENGTH - AFFINITY_KEY_LENGTH, '0'))
        << row->name;
  }
  EXPECT_EQ(rows, 1);
}

TEST(AffinityTables, AlmostEveryRowSetsExactlyOneFlag) {
  std::vector<std::string> several;
  for (const AffinityMapRow* row : mapRows()) {
    // The "#" row lands here too, since "#" is not a single-flag character; that is why at least
    // one name is expected.
    if (!singleFlag(row->affinity)) several.push_back(row->name);
  }
  // The "#" row and a handful of composite types; more means the generator went wrong.
  EXPECT_GE(several.size(), 1u);
  EXPECT_LE(several.size(), 8u) << "rows setting several flags: " << several.size();
}

TEST(AffinityTables, CategoriesAreMostlyZeroWithOneGroupAndSingles) {
  std::multiset<int32_t> categories;
  for (const AffinityMapRow* row : mapRows()) categories.insert(row->category);
  // Category 0 must cover more than half of the rows and 7 must be shared by several. Any other
  // category may occur once only, and the eight listed next must be present.
  EXPECT_GT(categories.count(0), categories.size() / 2);
  EXPECT_GT(categories.count(7), 1u);
  for (int32_t single : {1, 3, 4, 6, 8, 9, 10, 12}) {
    EXPECT_EQ(categories.count(single), 1u) << "category " << single;
  }
  for (int32_t c : categories) {
    EXPECT_TRUE(c == 0 || c == 7 || categories.count(c) == 1) << "category " << c;
  }
}

TEST(AffinityTables, EveryIdHasAName) {
  std::set<int32_t> named;
  for (const AffinityTextRow* row : textRows()) {
    SCOPED_TRACE(row->resourceId);
    EXPECT_EQ(strncmp(row->resourceId, "IDS_AFF", 7), 0);
    EXPECT_GE(row->selectable, 0);
    EXPECT_LE(row->selectable, 3);
    EXPECT_EQ(row->reserved, 0);
    ASSERT_NE(row->typeName, nullptr);
    EXPECT_NE(row->typeName[0], '\0');
    // The ids are gathered from all text rows first, then the map and the menu are checked against
    // this set. Being a set, it counts an id with several names as 1.
    named.insert(row->id);
  }
  for (const AffinityMapRow* row : mapRows()) {
    EXPECT_EQ(named.count(row->id), 1u) << row->name << " (id " << row->id << ") has no name";
  }
  // Map ids are greater than 0, so the first menu entry belongs to no map row. Its name must still
  // be in mapText, as the loop below checks for each menu row.
  EXPECT_EQ(mapMenu[0].id, 0);
  for (int i = 0; i < AFFINITY_MENU_ROWS; ++i) {
    SCOPED_TRACE(mapMenu[i].resourceId);
    EXPECT_EQ(strncmp(mapMenu[i].resourceId, "IDS_AFF", 7), 0);
    EXPECT_EQ(mapMenu[i].reserved, 0);
    EXPECT_EQ(named.count(mapMenu[i].id), 1u) << "menu id " << mapMenu[i].id << " has no name";
  }
}

TEST(AffinityTables, MapTextHasNamesBeyondTheMapIds) {
  std::set<int32_t> mapIds;
  for (const AffinityMapRow* row : mapRows()) mapIds.insert(row->id);
  int otherIds = 0, shownOnly = 0;
  for (const AffinityTextRow* row : textRows()) {
    if (mapIds.count(row->id) == 0) ++otherIds;
    if (row->selectable == 0) ++shownOnly;
  }
  // Other tests need both kinds of row: ids without an affinity string, and names that are shown
  // but cannot be selected.
  EXPECT_GT(otherIds, 0);
  EXPECT_GT(shownOnly, 0);
}

TEST(AffinityTables, SelectableTypeNamesAreUnique) {
  std::set<std::string> names;
  for (const AffinityTextRow* row : textRows()) {
    // Shown-only rows may repeat a name. Among selectable rows a repeat would leave getType with
    // two candidate patterns for one name.
    if (row->selectable == 0) continue;
    EXPECT_TRUE(names.insert(row->typeName).second) << "\"" << row->typeName << "\" twice";
  }
}

TEST(GetAffinity, NullEmptyAndUnknownGiveGenericConfiguration) {
  const std::string unknown(AFFINITY_LENGTH, 'z');
  // One character short of a key. A partial key must not match, even though its 31 characters
  // agree with the first row.
  const std::string shortKey(::map[0].affinity, AFFINITY_KEY_LENGTH - 1);
  const struct {
    const char* what;
    const char* argument;
  } cases[] = {
      {"null", nullptr},
      {"empty", ""},
      {"in no row", unknown.c_str()},
      {"31 characters of a row", shortKey.c_str()},
      {"free text", "Linux OS"},
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(getAffinity(c.argument), kGeneric) << c.what;
  }
}

TEST(GetAffinity, ComparesOnlyPositions0To31) {
  const char* name = getAffinity("10000000000000000000000000000000");  // 32 characters
  ASSERT_NE(name, nullptr);
  EXPECT_STREQ(name, "Linux OS");
  // The same 32 characters followed by others that no Linux row has: everything from position 32
  // on must be ignored.
  EXPECT_STREQ(getAffinity("10000000000000000000000000000000ZZZZZZZZZZZZZZZZ"), "Linux OS");
}

TEST(GetAffinity, TheFirstRowWinsWhenRowsAgreeInPositions0To31) {
  const std::vector<const AffinityMapRow*> rows = mapRows();
  int pairs = 0;
  for (size_t first = 0; first < rows.size(); ++first) {
    for (size_t later = first + 1; later < rows.size(); ++later) {
      if (strncmp(rows[first]->affinity, rows[later]->affinity, AFFINITY_KEY_LENGTH) != 0) {
        continue;
      }
      // Rows with identical strings are left out. The pairs that remain agree in the 32 key
      // characters and differ only after them, which is the part getAffinity does not look at.
      if (strcmp(rows[first]->affinity, rows[later]->affinity) == 0) continue;
      // With three agreeing rows A, B and C, the pairs A-B and A-C are tested. B-C is dropped,
      // because the lookup would answer with A and not with B.
      bool earlier = false;  // only pairs whose first row is the first of its kind
      for (size_t k = 0; k < first; ++k) {
        earlier = earlier ||
                  strncmp(rows[k]->affinity, rows[first]->affinity, AFFINITY_KEY_LENGTH) == 0;
      }
      if (earlier) continue;
      ++pairs;
      const char* name = getAffinity(rows[later]->affinity);
      ASSERT_NE(name, nullptr) << rows[later]->name;
      EXPECT_STREQ(name, firstName(rows[first]->id)->typeName) << rows[later]->name;
      // The two names must differ, otherwise the check above could not tell which row had
      // answered.
      EXPECT_STRNE(name, firstName(rows[later]->id)->typeName) << rows[later]->name;
    }
  }
  // Keeps the test from passing without having compared anything.
  EXPECT_GT(pairs, 0) << "the tables need two rows that agree in positions 0 to 31";
}

TEST(GetAffinity, EveryRowWithItsOwnKeyGivesItsFirstName) {
  const std::vector<const AffinityMapRow*> rows = mapRows();
  for (const AffinityMapRow* row : rows) {
    bool shared = false;
    for (const AffinityMapRow* other : rows) {
      shared = shared || (other != row && strncmp(other->affinity, row->affinity,
                                                  AFFINITY_KEY_LENGTH) == 0);
    }
    // Rows that share a key with another are left to the test of the first row; here the key must
    // identify one row.
    if (shared) continue;
    // Compares addresses, not text: getAffinity must return the name stored in mapText and not a
    // copy, so callers have nothing to free.
    EXPECT_EQ(getAffinity(row->affinity), firstName(row->id)->typeName) << row->name;
  }
}

TEST(GetType, EverySelectableNameGivesThe32CharacterPatternOfItsRow) {
  for (const AffinityTextRow* text : textRows()) {
    if (text->selectable == 0) continue;
    const AffinityMapRow* row = mapRowOf(text->id);
    if (row == nullptr) continue;  // a name with no affinity string: covered below
    Pattern pattern = typePattern(text->typeName);
    ASSERT_NE(pattern, nullptr) << text->typeName;
    // The pattern is shorter than the row's string: only the 32 key characters are returned, ended
    // by a null character.
    EXPECT_EQ(strlen(pattern.get()), static_cast<size_t>(AFFINITY_KEY_LENGTH));
    EXPECT_EQ(std::string(pattern.get()), std::string(row->affinity, AFFINITY_KEY_LENGTH))
        << text->typeName;
  }
}

TEST(GetType, UnknownShownOnlyAndWrongCaseNamesGiveNull) {
  // A name that exists only with selectable 0 and whose id has an affinity string, so that
  // only the selectable field keeps getType from answering.
  std::string shownOnly;
  for (const AffinityTextRow* text : textRows()) {
    if (text->selectable != 0 || mapRowOf(text->id) == nullptr) continue;
    bool alsoSelectable = false;
    for (const AffinityTextRow* other : textRows()) {
      // The name is unsuitable if any selectable row also has it, because getType would then
      // rightly find a pattern.
      alsoSelectable = alsoSelectable ||
                       (other->selectable != 0 && strcmp(other->typeName, text->typeName) == 0);
    }
    if (!alsoSelectable) {
      shownOnly = text->typeName;
      break;
    }
  }
  // Without such a name the list below would contain an empty string in its place and the case
  // would go untested.
  ASSERT_FALSE(shownOnly.empty());
  std::string shownUpper = shownOnly, shownLower = shownOnly;
  // The inner cast is needed because toupper and tolower are undefined for negative values, which
  // a plain char may hold.
  for (char& c : shownUpper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  for (char& c : shownLower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));

  // Names must match exactly: other case, a blank before or after, and a mere beginning such as
  // "Linux" all give null.
  const char* const names[] = {
      nullptr,           "",          "No Such Agent", shownOnly.c_str(), shownUpper.c_str(),
      shownLower.c_str(), "linux os", "LINUX OS",      "Linux OS ",       " Linux OS",
      "Linux",
  };
  for (const char* name : names) {
    EXPECT_EQ(typePattern(name), nullptr) << (name ? name : "(null)");
  }
}

TEST(GetType, SkipsAShownOnlyRowOfTheSameNameBeforeASelectableOne) {
  int found = 0;
  const std::vector<const AffinityTextRow*> rows = textRows();
  for (size_t i = 0; i < rows.size(); ++i) {
    if (rows[i]->selectable != 0) continue;
    // Looks only at later rows, so that the search for the name meets the shown-only row first and
    // has to go past it.
    for (size_t j = i + 1; j < rows.size(); ++j) {
      if (rows[j]->selectable == 0 || strcmp(rows[j]->typeName, rows[i]->typeName) != 0) {
        continue;
      }
      ++found;
      Pattern pattern = typePattern(rows[i]->typeName);
      ASSERT_NE(pattern, nullptr) << rows[i]->typeName;
      // The expected pattern is that of the selectable row's id, not of the shown-only row that
      // comes earlier.
      EXPECT_EQ(std::string(pattern.get()),
                std::string(mapRowOf(rows[j]->id)->affinity, AFFINITY_KEY_LENGTH));
    }
  }
  EXPECT_GT(found, 0) << "the tables need a shown-only name that a selectable row reuses";
}

// The agent types that the sample hub and the listing tests use, with their affinity strings.
TEST(AffinityTypes, WellKnownTypesKeepTheirAffinityStrings) {
  // These strings are written out and not read from the tables, so a change in the generated data
  // that moves a flag is noticed here.
  const struct {
    const char* name;
    const char* affinity;
  } types[] = {
      {"Linux OS", "1000000000000000000000000000000000000000000"},
      {"Windows OS", "2000000000000000000000000000000000000000000"},
      {"UNIX OS", "4000000000000000000000000000000000000000000"},
      {"PostgreSQL Database", "00W0000000000000000000000000000000000000000"},
      {"Log File Agent", "00000W0000000000000000000000000000000000000"},
      {"Web Server", "0000000200000000000000000000000000000000000"},
      {"Network Devices", "0000000000002000000000000000000000000000000"},
      {"Virtual Machines", "000000000000000G000000000000000000000000000"},
  };
  for (const auto& t : types) {
    SCOPED_TRACE(t.name);
    EXPECT_TRUE(singleFlag(t.affinity));
    // Checked in both directions: the full string gives the name, and the name gives the first 32
    // characters of the string.
    EXPECT_STREQ(getAffinity(t.affinity), t.name);
    Pattern pattern = typePattern(t.name);
    ASSERT_NE(pattern, nullptr);
    EXPECT_EQ(std::string(pattern.get()), std::string(t.affinity, AFFINITY_KEY_LENGTH));
    // The pattern handed to the hub leads back to the same name.
    EXPECT_STREQ(getAffinity(pattern.get()), t.name);
  }
}

TEST(AffinityTables, GeneratedFileIsUpToDate) {
  // The shell returns 0 only if python3 could be run. Without it the test is skipped, not failed,
  // as the comparison needs the script.
  if (system("python3 --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 not found";
  // The single quotes keep a source path with blanks together as one shell argument.
  std::string command = std::string("python3 '") + ORVANE_SOURCE_DIR +
                        "/scripts/gen-affinity.py' --check";
  EXPECT_EQ(system(command.c_str()), 0)
      << "command/kuiafftab.cpp differs from what scripts/gen-affinity.py generates";
}
