// The growable float arrays of the audio path.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "core/Streamer.h"

namespace {

// Exercises how Append on a float array chooses how many items to copy, grows the storage and
// refuses what cannot fit; Items copies out the first count elements so that whole contents
// compare as vectors.
std::vector<float> Items(const FloatArray& a) { return std::vector<float>(a.items, a.items + a.count); }

TEST(FloatArray, Append) {
  const float nan = std::nanf("");
  struct Case {
    const char* name;
    std::vector<float> source;
    int count;
    std::vector<float> expected;
  };
  // A count of -1 copies up to, not including, the first zero; -2 copies nothing.
  const Case cases[] = {
      {"Count", {1, 2, 3, 4}, 3, {1, 2, 3}},
      {"Zero", {1, 2}, 0, {}},
      {"Negative", {1, 2}, -2, {}},
      {"UpToTheFirstZero", {1, 2, 0, 4}, -1, {1, 2}},
      {"NegativeZeroStopsToo", {5, -0.0f, 6}, -1, {5}},
      {"FirstIsZero", {0, 1}, -1, {}},
  };
  for (const Case& c : cases) {
    FloatArray a;
    a.Append(c.source.data(), c.count);
    EXPECT_EQ(Items(a), c.expected) << c.name;
    EXPECT_EQ(a.capacity, c.expected.size()) << c.name;
  }
  // NaN is not zero.
  FloatArray a;
  // Kept out of the table because NaN never equals itself, so comparing vectors would fail.
  const float withNan[] = {nan, 1, 0};
  a.Append(withNan, -1);
  ASSERT_EQ(a.count, 2u);
  EXPECT_TRUE(std::isnan(a.items[0]));
}

TEST(FloatArray, GrowsToExactlyWhatIsNeededAndKeepsItsItems) {
  FloatArray a;
  const float first[] = {1, 2};
  const float second[] = {3, 4, 5};
  a.Append(first, 2);
  a.Append(second, 3);
  EXPECT_EQ(Items(a), std::vector<float>({1, 2, 3, 4, 5}));
  EXPECT_EQ(a.capacity, 5u);
  a.Clear();
  a.Append(second, 3);
  EXPECT_EQ(Items(a), std::vector<float>({3, 4, 5}));
  // Still 5 with three items held: Clear keeps the capacity.
  EXPECT_EQ(a.capacity, 5u);
}

TEST(FloatArray, AnArrayThatCannotGrowIsLeftAsItWas) {
  float storage[2] = {9, 9};
  FloatArray a;
  a.items = storage;
  a.capacity = 2;
  a.growable = false;
  const float three[] = {1, 2, 3};
  // Three items exceed the capacity of 2, so none are copied, not even the two that would fit.
  a.Append(three, 3);
  EXPECT_EQ(a.count, 0u);
  EXPECT_EQ(a.items, storage);
  EXPECT_EQ(storage[0], 9);
}

}  // namespace
