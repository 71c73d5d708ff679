// BSTRs, variants and automation dates.
#include <gtest/gtest.h>

#include "platform/com/oleauto.h"

namespace {

using namespace com;

TEST(SafeArray, HoldsVariantsAndTravelsInAVariant) {
  // Baseline for the leak check at the end of the test, so BSTRs that other code still holds do
  // not disturb the count.
  const uint32_t bstrs = LiveBstrCount();
  SAFEARRAY* array = SafeArrayCreateVector(VT_VARIANT, 1, 2);
  ASSERT_NE(array, nullptr);
  VARTYPE vt = VT_EMPTY;
  EXPECT_EQ(SafeArrayGetVartype(array, &vt), S_OK);
  EXPECT_EQ(vt, VT_VARIANT);
  int32_t lower = 0, upper = 0;
  EXPECT_EQ(SafeArrayGetLBound(array, 1, &lower), S_OK);
  EXPECT_EQ(SafeArrayGetUBound(array, 1, &upper), S_OK);
  EXPECT_EQ(lower, 1);
  EXPECT_EQ(upper, 2);
  // The vector has one dimension, so asking for dimension 2 fails even though dimension 1 has just
  // answered.
  EXPECT_EQ(SafeArrayGetLBound(array, 2, &lower), DISP_E_BADINDEX);

  const Variant text(std::u16string_view(u"/safe"));
  const Variant number(int32_t{7});
  int32_t index = 1;
  EXPECT_EQ(SafeArrayPutElement(array, &index, &text), S_OK);
  index = 2;
  EXPECT_EQ(SafeArrayPutElement(array, &index, &number), S_OK);
  index = 3;
  EXPECT_EQ(SafeArrayPutElement(array, &index, &number), DISP_E_BADINDEX);
  index = 0;
  EXPECT_EQ(SafeArrayPutElement(array, &index, &number), DISP_E_BADINDEX);

  // In a variant: copied deeply, destroyed with it.
  Variant held;
  held.vt = VT_ARRAY | VT_VARIANT;
  held.parray = array;
  const Variant copy(held);
  ASSERT_EQ(copy.vt, VT_ARRAY | VT_VARIANT);
  ASSERT_NE(copy.parray, array);
  // Clearing `held` destroys the original array. The element read below can then come only from
  // memory the copy owns, which a shallow copy would fail.
  EXPECT_EQ(held.Clear(), S_OK);
  Variant out;
  index = 1;
  ASSERT_EQ(SafeArrayGetElement(copy.parray, &index, &out), S_OK);
  ASSERT_EQ(out.vt, VT_BSTR);
  EXPECT_EQ(std::u16string_view(out.bstrVal), u"/safe");
  // SafeArrayGetElement hands back its own copy of the string. It has to be freed here or the
  // final count would be one too high.
  out.Clear();
  EXPECT_EQ(SafeArrayCreateVector(VT_EMPTY, 0, 1), nullptr);
  SAFEARRAY* empty = SafeArrayCreateVector(VT_BSTR, 0, 0);
  ASSERT_NE(empty, nullptr);
  // The upper bound is lower + count - 1, so an empty vector based at 0 reports 0 + 0 - 1 = -1.
  EXPECT_EQ(SafeArrayGetUBound(empty, 1, &upper), S_OK);
  EXPECT_EQ(upper, -1);
  EXPECT_EQ(SafeArrayDestroy(empty), S_OK);
  const_cast<Variant&>(copy).Clear();
  EXPECT_EQ(LiveBstrCount(), bstrs + 1);  // `text` only: the arrays freed theirs
}

TEST(Bstr, KeepsLengthPrefixAndEmbeddedNul) {
  const uint32_t base = LiveBstrCount();
  const char16_t units[] = {u'a', 0, u'b'};
  BSTR s = SysAllocStringLen(units, 3);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(SysStringLen(s), 3u);
  EXPECT_EQ(SysStringByteLen(s), 6u);
  // The byte length sits in the 32 bits just before the first character: 3 units of 2 bytes give
  // 6. The terminator checked on the next line is not counted, and the embedded NUL does not cut
  // the length short.
  EXPECT_EQ(reinterpret_cast<uint32_t*>(s)[-1], 6u);
  EXPECT_EQ(s[3], 0);
  EXPECT_EQ(LiveBstrCount(), base + 1);
  SysFreeString(s);
  EXPECT_EQ(LiveBstrCount(), base);
  EXPECT_EQ(SysStringLen(nullptr), 0u);
  SysFreeString(nullptr);
}

TEST(Date, HandlesDaysBeforeTheEpoch) {
  struct Row {
    const char* name;
    DATE date;
    // Days on a continuous scale. In a DATE the whole part carries the sign while the fraction
    // still counts forward within that day, so -1.25 is -1 + 0.25 = -0.75 and -2.75 is -2 + 0.75 =
    // -1.25.
    double linear;
  } rows[] = {
      {"epoch", 0.0, 0.0},
      {"noon after", 0.5, 0.5},
      {"six before midnight of the day before", -1.25, -0.75},
      {"two days before at 18:00", -2.75, -1.25},
      {"whole day before", -1.0, -1.0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_DOUBLE_EQ(DateToLinear(r.date), r.linear);
    EXPECT_DOUBLE_EQ(DateFromLinear(r.linear), r.date);
  }
  // 30 seconds before 1899-12-30 00:00:10 is 1899-12-29 23:59:40.
  const double tenSeconds = 10.0 / 86400;
  // Arithmetic has to go through the linear form. Here 10 s - 30 s gives -20 s, which is day -1
  // plus a fraction of 1 - 20/86400, and the DATE form writes that fraction after the minus sign.
  const DATE earlier = DateFromLinear(DateToLinear(tenSeconds) - 30.0 / 86400);
  EXPECT_LT(earlier, -1.0);
  EXPECT_NEAR(earlier, -1.0 - (1 - 20.0 / 86400), 1e-9);
}

TEST(Date, ConvertsFileTimes) {
  const uint64_t jan2024 = 133485408000000000ull;  // 2024-01-01 00:00:00 UTC
  const DATE d = DateFromFileTime(jan2024);
  EXPECT_DOUBLE_EQ(d, 45292.0);
  uint64_t back = 0;
  ASSERT_TRUE(FileTimeFromDate(d, &back));
  EXPECT_EQ(back, jan2024);
  EXPECT_FALSE(FileTimeFromDate(-200000.0, &back)) << "before 1601";
}

TEST(Variant, CopiesOwnedValuesAndClearsThem) {
  const uint32_t base = LiveBstrCount();
  {
    // The inner scope runs both destructors before the count is compared with the base again.
    Variant text(std::u16string_view(u"subject"));
    Variant copy(text);
    EXPECT_NE(copy.bstrVal, text.bstrVal);
    EXPECT_EQ(std::u16string(copy.bstrVal), u"subject");
    EXPECT_EQ(LiveBstrCount(), base + 2);
  }
  EXPECT_EQ(LiveBstrCount(), base);
  VARIANT bad;
  VariantInit(&bad);
  bad.vt = 0x7F;
  EXPECT_EQ(VariantClear(&bad), DISP_E_BADVARTYPE);
}

TEST(Variant, ChangesType) {
  struct Row {
    const char* name;
    Variant from;
    VARTYPE to;
    HRESULT hr;
    // Expected value after a second conversion to VT_I4, which lets one column check rows of
    // different target types. A true VARIANT_BOOL is -1, hence -1 in both bool rows.
    int32_t asI4;
  };
  std::vector<Row> rows;
  rows.push_back({"text to number", Variant(std::u16string_view(u"12")), VT_I4, S_OK, 12});
  rows.push_back({"true text to bool", Variant(std::u16string_view(u"True")), VT_BOOL, S_OK, -1});
  rows.push_back({"junk text", Variant(std::u16string_view(u"1x")), VT_I4, DISP_E_TYPEMISMATCH, 0});
  // VT_I2 is a signed 16-bit integer with a maximum of 32767, so 70000 must be reported as
  // overflow and not truncated.
  rows.push_back({"too big for I2", Variant(int32_t{70000}), VT_I2, DISP_E_OVERFLOW, 0});
  rows.push_back({"bool to number", Variant(true), VT_I4, S_OK, -1});
  for (Row& r : rows) {
    SCOPED_TRACE(r.name);
    Variant out;
    EXPECT_EQ(VariantChangeType(&out, &r.from, 0, r.to), r.hr);
    if (r.hr == S_OK) {
      Variant asI4;
      ASSERT_EQ(VariantChangeType(&asI4, &out, 0, VT_I4), S_OK);
      EXPECT_EQ(asI4.lVal, r.asI4);
    }
  }
  Variant number(int32_t{-5});
  Variant text;
  ASSERT_EQ(VariantChangeType(&text, &number, 0, VT_BSTR), S_OK);
  EXPECT_EQ(std::u16string(text.bstrVal), u"-5");
}

}  // namespace
