#include "core/ewma.h"

#include <gtest/gtest.h>

namespace kx {
namespace {

TEST(SimpleEWMA, FirstSampleIsTheValueThenAgeThirtyDecay) {
  SimpleEWMA e;
  EXPECT_EQ(e.Value(), 0);
  e.Add(31);
  EXPECT_EQ(e.Value(), 31);
  e.Add(62);
  // 2/31 of the new sample and 29/31 of the old value: 4 + 29.
  EXPECT_DOUBLE_EQ(e.Value(), 33);
}

TEST(SimpleEWMA, ValueDecayedToZeroTakesTheNextSample) {
  SimpleEWMA e;
  e.Add(2);
  e.Add(-29);  // 2/31 * -29 + 29/31 * 2 is exactly 0
  ASSERT_EQ(e.Value(), 0);
  e.Add(7);
  EXPECT_EQ(e.Value(), 7);
}

TEST(NewMovingAverage, AgeThirtyAndNoAgeAreTheSimpleAverage) {
  auto a = NewMovingAverage();
  auto b = NewMovingAverage(30.0);
  EXPECT_NE(dynamic_cast<SimpleEWMA*>(a.get()), nullptr);
  EXPECT_NE(dynamic_cast<SimpleEWMA*>(b.get()), nullptr);
  for (double x : {3.0, 8.0, 1.5, 40.0, 2.0}) {
    a->Add(x);
    b->Add(x);
    EXPECT_EQ(a->Value(), b->Value());
  }
}

TEST(NewMovingAverage, AgeFiveWarmsUpOnTenSamplesWithDecayOneThird) {
  auto m = NewMovingAverage(5.0);
  ASSERT_NE(dynamic_cast<VariableEWMA*>(m.get()), nullptr);
  for (int i = 1; i <= 10; ++i) {
    m->Add(i);  // 1..10, mean 5.5
    EXPECT_EQ(m->Value(), 0) << "sample " << i;
  }
  m->Add(11.5);
  // Mean of the first ten, then one step with decay 1/3: 5.5 * 2/3 + 11.5 / 3 = 7.5.
  EXPECT_DOUBLE_EQ(m->Value(), 7.5);
  m->Add(1.5);
  EXPECT_DOUBLE_EQ(m->Value(), 7.5 * 2 / 3 + 1.5 / 3);
}

}  // namespace
}  // namespace kx
