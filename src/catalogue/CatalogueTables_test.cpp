#include "catalogue/CatalogueTables.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "record/UnitRecord.h"

namespace firmcaster {

namespace {

TEST(CatalogueTablesTest, EveryKeyNamesOneKindOfEntry) {
  // A key that two tables use for different kinds of data would load one file for both.
  std::map<std::string, std::set<EntryKind>> kinds;
  for (const ProgrammerRow& row : kProgrammerTable) {
    kinds[row.small].insert(EntryKind::kProgrammer);
    kinds[row.large].insert(EntryKind::kProgrammer);
  }
  for (const StringsProgrammerRow& row : kStringsProgrammerTable) {
    kinds[row.key].insert(EntryKind::kStringsProgrammer);
  }
  for (const BootLoaderRow& row : kBootLoaderTable) kinds[row.key].insert(EntryKind::kBootLoader);
  for (const SoftwareRow& row : kSoftwareTable) kinds[row.key].insert(EntryKind::kSoftware);
  kinds[kStringsFileKey].insert(EntryKind::kStringsFile);
  for (const CardFilesRow& row : kCardFilesTable) {
    for (const FileRow& f : row.language) kinds[f.key].insert(EntryKind::kLanguage);
    if (row.image != nullptr) kinds[row.image->key].insert(EntryKind::kImage);
    for (const FileRow& f : row.fonts) kinds[f.key].insert(EntryKind::kFont);
    for (const FileRow& f : row.fieldbus) kinds[f.key].insert(EntryKind::kFieldbus);
  }
  for (const auto& [key, set] : kinds) EXPECT_EQ(set.size(), 1u) << key;
  // The catalogue checks and loads exactly these entries, each as the kind its table says.
  EXPECT_EQ(kinds.size(), AllCatalogueEntries().size());
  for (const EntryDef& def : AllCatalogueEntries()) {
    EXPECT_EQ(kinds[def.key], std::set<EntryKind>{def.kind}) << def.key;
  }
}

TEST(CatalogueTablesTest, LanguageAndFontTablesAreInFileOrder) {
  const std::vector<uint16_t> languages = {480, 481, 482, 483, 485, 486, 490};
  for (const CardFilesRow& row : kCardFilesTable) {
    std::vector<uint16_t> numbers;
    for (const FileRow& f : row.language) numbers.push_back(f.fileNumber);
    EXPECT_EQ(numbers, languages) << row.card;
    for (size_t i = 0; i < row.fonts.size(); ++i) {
      EXPECT_EQ(row.fonts[i].fileNumber, 448 + i) << row.card;
    }
  }
}

}  // namespace

}  // namespace firmcaster
