/*
 * Unit tests for the colour-pair table and the attribute helpers in LinCRT. Each TColourPairTable
 * is built with a callback that records or counts every pair it initialises. This lets the tests
 * check the numbering, the cap at 64 pairs and the effect of Clear.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <tuple>
#include <vector>

#include "console/LinCRT.h"

namespace {

TEST(LinCRT, ColourPairsAreNumberedInOrderOfFirstUse) {
  std::vector<std::tuple<int, uint8_t, uint8_t>> initialised;
  TColourPairTable table([&](int pair, uint8_t fg, uint8_t bg) { initialised.emplace_back(pair, fg, bg); });
  EXPECT_EQ(table.PairFor(7, 0), 1);
  EXPECT_EQ(table.PairFor(0, 7), 2);
  EXPECT_EQ(table.PairFor(7, 0), 1);
  // LastIndex is zero-based: two pairs in use give 1.
  EXPECT_EQ(table.LastIndex(), 1);
  EXPECT_EQ(initialised, (std::vector<std::tuple<int, uint8_t, uint8_t>>{{1, 7, 0}, {2, 0, 7}}));
}

TEST(LinCRT, SixtyFifthCombinationIsDrawnInPairSixtyFour) {
  int initCalls = 0;
  TColourPairTable table([&](int, uint8_t, uint8_t) { ++initCalls; });
  for (int i = 0; i < 64; ++i) {
    EXPECT_EQ(table.PairFor(static_cast<uint8_t>(i % 8), static_cast<uint8_t>(i / 8)), i + 1);
  }
  // Once all 64 pairs are taken, every new combination, even colours outside 0 to 7, is drawn in
  // pair 64, and no further pair is initialised.
  EXPECT_EQ(table.PairFor(8, 0), 64);
  EXPECT_EQ(table.PairFor(9, 9), 64);
  EXPECT_EQ(table.PairFor(0, 0), 1);
  EXPECT_EQ(initCalls, 64);
  EXPECT_EQ(table.LastIndex(), 63);
}

TEST(LinCRT, ClearedTableReusesPairNumbersFromOne) {
  int initCalls = 0;
  TColourPairTable table([&](int, uint8_t, uint8_t) { ++initCalls; });
  table.PairFor(2, 0);
  table.PairFor(7, 0);
  table.Clear();
  EXPECT_EQ(table.LastIndex(), -1);
  EXPECT_EQ(table.PairFor(7, 0), 1);
  // Three initialisations: the two before Clear, then pair 1 again after it.
  EXPECT_EQ(initCalls, 3);
}

TEST(LinCRT, TextColourAndBackgroundChangeOnlyTheirBits) {
  struct Case {
    uint8_t Attribute;
    uint8_t Colour;
    uint8_t Expected;
  };
  // These cases show the text colour owns bits 0x8F and the background owns bits 0x70. For
  // example, 0xF7 with colour 2 keeps the 0x70 background and gives 0x72, and 0x8F with colour 7
  // loses the 0x80 bit. Likewise, 0x8F with background 3 gives 0x8F plus 0x30, which is 0xBF.
  const std::vector<Case> colourCases = {
      {0x07, 15, 0x0F}, {0x70, 0, 0x70}, {0xF7, 2, 0x72}, {0x07, 128, 0x87}, {0x8F, 7, 0x07},
  };
  for (const Case& c : colourCases) EXPECT_EQ(WithTextColor(c.Attribute, c.Colour), c.Expected);
  const std::vector<Case> backgroundCases = {
      {0x07, 7, 0x77}, {0x77, 0, 0x07}, {0x8F, 3, 0xBF},
  };
  for (const Case& c : backgroundCases) EXPECT_EQ(WithTextBackground(c.Attribute, c.Colour), c.Expected);
}

}  // namespace
