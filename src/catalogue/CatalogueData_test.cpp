#include "catalogue/CatalogueData.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <string>

#include "QuillSub/testing/FatalTesting.h"
#include "catalogue/testing/CatalogueTestSupport.h"

namespace firmcaster {

namespace {

using catalogue_testing::CatalogueTest;
using catalogue_testing::ReadText;
using catalogue_testing::ScratchCatalogue;
using catalogue_testing::WriteText;
namespace fs = std::filesystem;

using CatalogueDataTest = CatalogueTest;

// Asks for hash verification, which RunCatalogue leaves out for the linked pack, so a pack that
// differs from its manifest is noticed here.
TEST_F(CatalogueDataTest, LinkedDataHoldEveryEntryAndMatchTheirHashes) {
  Catalogue catalogue;
  std::string error;
  ASSERT_TRUE(LoadPackCatalogue(LinkedCataloguePack(), true, &catalogue, &error)) << error;
  EXPECT_EQ(catalogue.sample, CATALOGUE_IS_SAMPLE != 0);
  const std::vector<EntryDef> defs = AllCatalogueEntries();
  // An assertion, because the loop indexes both vectors by the size of one.
  ASSERT_EQ(catalogue.entries.size(), defs.size());
  for (size_t i = 0; i < defs.size(); ++i) {
    EXPECT_EQ(catalogue.entries[i].key, defs[i].key);
    EXPECT_EQ(catalogue.entries[i].kind, defs[i].kind);
    EXPECT_NE(catalogue.entries[i].data, nullptr);
    EXPECT_GT(catalogue.entries[i].length, 0u);
  }
}

TEST_F(CatalogueDataTest, FolderAndLinkedDataAreTheSame) {
  Catalogue linked;
  Catalogue folder;
  std::string error;
  // No hashes are needed here: the folder load verifies its own, and the comparison below carries
  // that over to the linked bytes.
  ASSERT_TRUE(LoadPackCatalogue(LinkedCataloguePack(), false, &linked, &error)) << error;
  ASSERT_TRUE(LoadFolderCatalogue(CATALOGUE_FOLDER, &folder, &error)) << error;
  ASSERT_EQ(linked.entries.size(), folder.entries.size());
  for (size_t i = 0; i < linked.entries.size(); ++i) {
    const CatalogueEntry& a = linked.entries[i];
    const CatalogueEntry& b = folder.entries[i];
    EXPECT_EQ(a.key, b.key);
    // Must stop the test on a difference, or memcmp would read past the shorter entry.
    ASSERT_EQ(a.length, b.length) << a.key;
    EXPECT_EQ(std::memcmp(a.data, b.data, a.length), 0) << a.key;
    EXPECT_EQ(a.expectedChecksum, b.expectedChecksum) << a.key;
    EXPECT_EQ(a.expectedCheckWord, b.expectedCheckWord) << a.key;
  }
}

// Each row makes one kind of damage, then names the file and the fault that the error must
// contain. Rows that damage the inside of a container call Rehash, since otherwise the hash check
// would fail first and hide the check being tested.
TEST_F(CatalogueDataTest, DamagedFoldersAreRefusedNamingTheFile) {
  if (!CATALOGUE_IS_SAMPLE) GTEST_SKIP() << "the build links product data";
  struct Case {
    const char* name;
    void (*damage)(ScratchCatalogue& s);
    const char* file;  // named in the error
    const char* fault;
  };
  static const Case cases[] = {
      {"missing file",
       [](ScratchCatalogue& s) { fs::remove(s.path() / "programmers/ta1-lpc1768-c3.fw"); },
       "programmers/ta1-lpc1768-c3.fw", "cannot open the file"},
      {"changed bytes",
       [](ScratchCatalogue& s) {
         std::string text = ReadText(s.path() / "language/da2/481.lng");
         // Flipping one bit is sure to change the byte and keeps the length. Without a Rehash, the
         // hash is what fails.
         text[100] ^= 1;
         WriteText(s.path() / "language/da2/481.lng", text);
       },
       "language/da2/481.lng", "SHA-256 does not match the manifest"},
      {"end marker cut off",
       [](ScratchCatalogue& s) {
         const fs::path f = s.path() / "software/ta3-transmitter-software.fw";
         std::string text = ReadText(f);
         // Takes off the end marker, the last 4 bytes, and leaves the records whole.
         text.resize(text.size() - 4);
         WriteText(f, text);
         s.Rehash("software/ta3-transmitter-software.fw");
       },
       "software/ta3-transmitter-software.fw", "damaged image container: end marker missing"},
      {"record of length 0",
       [](ScratchCatalogue& s) {
         const fs::path f = s.path() / "bootloaders/lpc4078-boot-loader.fw";
         std::string text = ReadText(f);
         // Both bytes are cleared to give length 0, just below the smallest allowed length of 1.
         text[12] = 0;  // first record's length
         text[13] = 0;
         WriteText(f, text);
         s.Rehash("bootloaders/lpc4078-boot-loader.fw");
       },
       "bootloaders/lpc4078-boot-loader.fw", "outside 1 to 8192"},
      {"record running past the end",
       [](ScratchCatalogue& s) {
         const fs::path f = s.path() / "programmers/dbx00-stm32h743xih-large-c4.fw";
         std::string text = ReadText(f);
         // Ten bytes are the 4 of the end marker and 6 more, so the last record loses part of its
         // data.
         text.resize(text.size() - 10);
         WriteText(f, text);
         s.Rehash("programmers/dbx00-stm32h743xih-large-c4.fw");
       },
       "programmers/dbx00-stm32h743xih-large-c4.fw", "runs past the end of the file"},
      {"wrong data total",
       [](ScratchCatalogue& s) {
         const fs::path f = s.path() / "programmers/h8s2145-c2-strings.fw";
         std::string text = ReadText(f);
         // Changes the stated total while the records stay as they were, so the two no longer
         // agree.
         text[7] ^= 1;
         WriteText(f, text);
         s.Rehash("programmers/h8s2145-c2-strings.fw");
       },
       "programmers/h8s2145-c2-strings.fw", "data total"},
      {"empty file",
       [](ScratchCatalogue& s) {
         // BuildCatalogue tests the length before the hash, so this is reported as an empty file
         // whatever the manifest's hash says.
         WriteText(s.path() / "fieldbus/434-profibus.gsd", "");
         s.Rehash("fieldbus/434-profibus.gsd");
       },
       "fieldbus/434-profibus.gsd", "the file is empty"},
      {"entry left out",
       [](ScratchCatalogue& s) {
         std::string text = ReadText(s.manifest());
         const size_t at = text.find("entry DA2 font 464 ");
         // The + 1 takes the newline too, so no blank line is left. With the entry at 100 and its
         // newline at 180, 81 characters go.
         text.erase(at, text.find('\n', at) + 1 - at);
         WriteText(s.manifest(), text);
       },
       "manifest.txt", "the font file \"DA2 font 464\" is missing"},
      {"unknown entry",
       [](ScratchCatalogue& s) { s.EditManifest("entry DA2 font 464 ", "entry DA2 font 465 "); },
       "manifest.txt", "unknown entry \"DA2 font 465\""},
      {"software without its checksum",
       [](ScratchCatalogue& s) {
         std::string text = ReadText(s.manifest());
         const size_t at = text.find(" | checksum ");
         // Stops before the newline here, so the next manifest line is not joined to this one.
         text.erase(at, text.find('\n', at) - at);
         WriteText(s.manifest(), text);
       },
       "manifest.txt", "a software entry needs its checksum and checkword"},
      {"path out of the folder",
       [](ScratchCatalogue& s) {
         // The error names the manifest and not the image, because the path is refused while the
         // manifest is parsed, before a file is fetched.
         s.EditManifest("| images/da1-image-256.pic |", "| ../da1-image-256.pic |");
       },
       "manifest.txt", "is not a plain path inside the folder"},
      {"no manifest", [](ScratchCatalogue& s) { fs::remove(s.manifest()); }, "manifest.txt",
       "cannot open the file"},
  };
  for (const Case& c : cases) {
    // A fresh copy for each row keeps one row's damage out of the next.
    ScratchCatalogue scratch("damaged");
    c.damage(scratch);
    Catalogue catalogue;
    std::string error;
    EXPECT_FALSE(LoadFolderCatalogue(scratch.folder(), &catalogue, &error)) << c.name;
    // Expectations rather than assertions, so one failing row does not hide the others; the row's
    // name tells them apart.
    EXPECT_NE(error.find((scratch.path() / c.file).string()), std::string::npos)
        << c.name << ": " << error;
    EXPECT_NE(error.find(c.fault), std::string::npos) << c.name << ": " << error;
  }
}

TEST_F(CatalogueDataTest, ABadFolderEndsTheRun) {
  if (!CATALOGUE_IS_SAMPLE) GTEST_SKIP() << "the build links product data";
  ScratchCatalogue scratch("fatal");
  fs::remove(scratch.path() / "fonts/da1/455.fnt");
  // Has to be set before RunCatalogue is called, which reads it when it loads.
  setenv("TOLVENORCATALOGUE", scratch.folder().c_str(), 1);
  EXPECT_EQ(fatal_testing::FatalExitCode([] { RunCatalogue(); }), 1);
  EXPECT_THAT(Output(), ::testing::ContainsRegex(
                            "Fatal Error: Cannot load the firmware catalogue: .*fonts/da1/455.fnt: "
                            "cannot open"));
}

TEST_F(CatalogueDataTest, TheRunUsesTheFolderNamedInTheEnvironment) {
  ScratchCatalogue scratch("env");
  setenv("TOLVENORCATALOGUE", scratch.folder().c_str(), 1);
  const Catalogue& run = RunCatalogue();
  EXPECT_NE(run.origin.find(scratch.folder()), std::string::npos);
  // Equal addresses show that the lookup returns the entry inside the run's own catalogue, not a
  // copy.
  EXPECT_EQ(&CatalogueEntryFor("DA2 image 256"), run.Find("DA2 image 256"));
  // Loaded once: the folder may go away afterwards.
  fs::remove_all(scratch.path());
  // A second load would fail now that the folder is gone, so the same address proves that the
  // first result is kept.
  EXPECT_EQ(&RunCatalogue(), &run);
}

TEST_F(CatalogueDataTest, SampleDataReachNoUnitWithoutConsent) {
  if (!CATALOGUE_IS_SAMPLE) GTEST_SKIP() << "the build links product data";
  EXPECT_TRUE(CatalogueIsSample());
  for (const char* value : {"", "0", "yes", "1 "}) {
    // The empty string stands for leaving the variable unset. "1 " with its trailing space shows
    // that the value must match exactly.
    if (*value != 0) setenv("TOLVENORSAMPLEDATA", value, 1);
    // Clears the last round's message, which would otherwise satisfy the check for this value.
    ClearOutput();
    EXPECT_EQ(fatal_testing::FatalExitCode([] { RequireWritableCatalogue(); }), 1)
        << "TOLVENORSAMPLEDATA=" << value;
    EXPECT_THAT(Output(), ::testing::HasSubstr("Fatal Error: This program carries sample firmware "
                                               "only; set TOLVENORSAMPLEDATA=1 to write it into a "
                                               "unit"))
        << "TOLVENORSAMPLEDATA=" << value;
  }
  setenv("TOLVENORSAMPLEDATA", "1", 1);
  RequireWritableCatalogue();  // returns
}

TEST_F(CatalogueDataTest, ProductDataNeedNoConsent) {
  if (!CATALOGUE_IS_SAMPLE) GTEST_SKIP() << "the build links product data";
  ScratchCatalogue scratch("product");
  // Changes the manifest's label alone; the files and their hashes stay valid, so the folder still
  // loads.
  scratch.EditManifest("data sample", "data product");
  setenv("TOLVENORCATALOGUE", scratch.folder().c_str(), 1);
  EXPECT_FALSE(CatalogueIsSample());
  RequireWritableCatalogue();  // returns without TOLVENORSAMPLEDATA
  WriteCatalogueNote();
  // The whole output is compared, so a sample warning for product data would fail the test.
  EXPECT_EQ(Output(),
            "-- firmware catalogue loaded from " + scratch.folder() + "/ (product data)\r\n");
}

TEST_F(CatalogueDataTest, TheNoteSaysWhatTheCatalogueIs) {
  if (!CATALOGUE_IS_SAMPLE) GTEST_SKIP() << "the build links product data";
  WriteCatalogueNote();
  EXPECT_EQ(Output(), "-- this program carries sample firmware (not for real units)\r\n");
  ClearOutput();
  // Without this the linked catalogue would stay in use and the variable set next would have no
  // effect on the data.
  ForgetRunCatalogue();
  setenv("TOLVENORCATALOGUE", CATALOGUE_FOLDER, 1);
  WriteCatalogueNote();
  // The "/" comes from NativePath, which closes the folder name with a separator.
  EXPECT_EQ(Output(), "-- firmware catalogue loaded from " + std::string(CATALOGUE_FOLDER) +
                          "/ (sample data)\r\n"
                          "-- this program carries sample firmware (not for real units)\r\n");
}

}  // namespace

}  // namespace firmcaster
