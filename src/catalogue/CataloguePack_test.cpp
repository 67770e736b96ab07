#include "catalogue/CataloguePack.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace firmcaster {

namespace {

TEST(CataloguePackTest, FilesComeBackAsWritten) {
  // 70000 does not fit in 16 bits, so a size field cut to two bytes would show up here.
  const std::vector<PackInput> input = {{"manifest.txt", {'f', 'o'}},
                                        {"fonts/da2/448.fnt", std::vector<uint8_t>(70000, 7)}};
  const std::vector<uint8_t> pack = WritePack(input);
  std::vector<PackedFile> files;
  std::string error;
  ASSERT_TRUE(ReadPack(pack.data(), pack.size(), &files, &error)) << error;
  ASSERT_EQ(files.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(files[i].name, input[i].name);
    EXPECT_EQ(std::vector<uint8_t>(files[i].data, files[i].data + files[i].size), input[i].bytes);
  }
}

TEST(CataloguePackTest, DamagedPacksAreRefused) {
  const std::vector<uint8_t> pack = WritePack({{"a", {1, 2, 3}}, {"b", {4}}});
  std::vector<uint8_t> badMagic = pack;
  badMagic[0] = 'X';
  std::vector<uint8_t> trailing = pack;
  trailing.push_back(0);
  // In turn: a wrong magic, one byte too many, one byte short, a cut inside the first name length
  // (12 header bytes plus 1), and an empty pack.
  const std::vector<std::vector<uint8_t>> damaged = {
      badMagic,
      trailing,
      std::vector<uint8_t>(pack.begin(), pack.end() - 1),
      std::vector<uint8_t>(pack.begin(), pack.begin() + 13),
      {}};
  for (const std::vector<uint8_t>& bytes : damaged) {
    std::vector<PackedFile> files;
    std::string error;
    EXPECT_FALSE(ReadPack(bytes.data(), bytes.size(), &files, &error)) << bytes.size();
    EXPECT_FALSE(error.empty());
    EXPECT_TRUE(files.empty());
  }
}

}  // namespace

}  // namespace firmcaster
