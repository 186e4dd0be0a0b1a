/*
 * Pins down the arithmetic and code matching of a single conversion rule, using rules made by hand
 * and some from the built-in catalogue. A conversion first matches the code under a mask, reads
 * the raw value as signed or unsigned, evaluates a polynomial, applies the scale function and
 * tests the limits; only then does it fill the output. Most cases are table rows run through
 * checkConvert, which also verifies that a rejected reading leaves the output as it was. The last
 * tests cover copying of rules and the translation between codes and ids.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <vector>

#include "kit/catalogue.h"
#include "measurement/deviceMeasurementConvertor.h"

namespace {

// The scale comes before the sign flag here, and the type is last with a default of 1. This order
// differs from the makeRule of the catalogue tests, so calls cannot be moved between the two
// unchanged.
CDeviceMeasurementConvertor makeRule(uint16_t mask, uint16_t match, uint16_t idMask, float lo,
                                     float hi, std::vector<float> coefficients,
                                     int32_t scale = 0, int32_t isSigned = 0, int32_t type = 1)
{
    CDeviceMeasurementConvertor r;
    r.wCodeMask = mask;
    r.wCodeMatch = match;
    r.nIdMask = idMask;
    r.fLowLimit = lo;
    r.fHighLimit = hi;
    r.coefficients = std::move(coefficients);
    r.nScale = scale;
    r.bSigned = isSigned;
    r.nType = type;
    return r;
}

// Rule k (from 1) of the built-in catalogue, as the loader reads it; an
// empty rule, which accepts nothing, when there is no such rule.
CDeviceMeasurementConvertor builtInRule(size_t k)
{
    // Loaded at the first call and kept for the later ones, so a load done by another test in
    // between does not change these rules.
    static const std::vector<CDeviceMeasurementConvertor> rules = builtin_catalogue_rules();
    // Tests k >= 1 before subtracting: k is unsigned, so 0 - 1 would wrap to a huge index.
    return k >= 1 && k <= rules.size() ? rules[k - 1] : CDeviceMeasurementConvertor{};
}

CDeviceMeasurementConvertor unsignedCopy(CDeviceMeasurementConvertor r)
{
    r.bSigned = 0;
    return r;
}

// Same float bit for bit, or both NaN.
bool sameFloat(float a, float b)
{
    if (std::isnan(a) && std::isnan(b))
        return true;
    // Bitwise, so 0.0 and -0.0 differ, while equal infinities match.
    return memcmp(&a, &b, sizeof a) == 0;
}

// The value, type and id count only when accepted is true; rows that expect a rejection fill them
// with zeros that are not looked at.
struct ConvertCase {
    CDeviceMeasurementConvertor rule;
    unsigned short code;
    unsigned short raw;
    bool accepted;
    float value;
    int32_t type;
    int32_t id;
    const char* why;
};

void checkConvert(const ConvertCase& c)
{
    SCOPED_TRACE(c.why);
    // Values that no case expects as a result, so any write to out by a rejecting Convert becomes
    // visible.
    const convert sentinel{-12345.5f, 77, 88};
    convert out = sentinel;
    ASSERT_EQ(c.rule.Convert(c.code, c.raw, out), c.accepted);
    if (!c.accepted) {
        EXPECT_TRUE(sameFloat(out.value, sentinel.value)) << "rejection leaves out alone";
        EXPECT_EQ(out.type, sentinel.type);
        EXPECT_EQ(out.id, sentinel.id);
        return;
    }
    EXPECT_TRUE(sameFloat(out.value, c.value)) << out.value << " expected " << c.value;
    EXPECT_EQ(out.type, c.type);
    EXPECT_EQ(out.id, c.id);
}

TEST(Convert, BuiltInExamples)
{
    // The readings for rule 2 follow raw / 128: 0xFF80 is 65408 - 65536 = -128 and gives -1,
    // 0x0C80 is 3200 and gives 25. Without the sign, 65408 / 128 = 511 is out of range, so the
    // same bits are rejected.
    const ConvertCase cases[] = {
        {builtInRule(1), 0x1234, 15000, true, 26.849998f, 1, 0x1234,
         "float coefficients widened, not the decimal text (which gives 26.85f)"},
        {builtInRule(1), 0x2234, 15000, false, 0, 0, 0, "code of another rule"},
        {builtInRule(2), 0x2000, 0xFF80, true, -1.0f, 1, 0x2000, "signed: 0xFF80 is -128"},
        {builtInRule(2), 0x2001, 0x0C80, true, 25.0f, 1, 0x2001, "positive signed reading"},
        {unsignedCopy(builtInRule(2)), 0x2000, 0xFF80, false, 0, 0, 0,
         "unsigned: 65408 gives 511"},
    };
    for (const ConvertCase& c : cases)
        checkConvert(c);
    EXPECT_NE(26.849998f, 26.85f) << "the example separates the two arithmetics";
}

TEST(Convert, CarbonDioxideRuleScalesByPowerOfTen)
{
    convert out{};
    ASSERT_TRUE(builtInRule(6).Convert(0x6003, 3000, out));
    EXPECT_EQ(out.id, 0x6002) << "0x6003 AND the id mask 0xFFFE";
    EXPECT_EQ(out.type, 5);
    EXPECT_NEAR(out.value, 9074.84, 0.01);
    EXPECT_FALSE(builtInRule(6).Convert(0x6002, 3000, out))
        << "low bit clear: the other rule's code";
}

TEST(Convert, RangeIsInclusiveAndTestedInDouble)
{
    const float tiny = 0x1p-40f;  // far below half a float ulp of 1.0
    // 1 + 2^-40 is exact in double but rounds to 1.0f, so a limit test made after narrowing would
    // wrongly accept it. The FLT_MAX rows show the other side of that order: 2 * FLT_MAX is finite
    // in double, passes an infinite limit, and becomes infinity only when stored.
    const ConvertCase cases[] = {
        {makeRule(0, 0, 0xFFFF, -60, 125, {-60}), 1, 0, true, -60.0f, 1, 1, "low limit exactly"},
        {makeRule(0, 0, 0xFFFF, -60, 125, {125}), 1, 0, true, 125.0f, 1, 1, "high limit exactly"},
        {makeRule(0, 0, 0xFFFF, 0, 1, {1, tiny}), 1, 1, false, 0, 0, 0,
         "double just above the limit fails though it rounds to it"},
        {makeRule(0, 0, 0xFFFF, 1, 2, {1, -tiny}), 1, 1, false, 0, 0, 0,
         "double just below the low limit fails"},
        {makeRule(0, 0, 0xFFFF, 0, 0, {0, 1}), 1, 0, true, 0.0f, 1, 1, "both limits 0: 0 passes"},
        {makeRule(0, 0, 0xFFFF, 0, 0, {0, 1}), 1, 1, false, 0, 0, 0, "both limits 0: 1 fails"},
        {makeRule(0, 0, 0xFFFF, 0, 0, {NAN}), 1, 1, true, NAN, 1, 1,
         "NaN compares neither below nor above"},
        {makeRule(0, 0, 0xFFFF, 0, INFINITY, {FLT_MAX, FLT_MAX}), 1, 1, true, INFINITY, 1, 1,
         "a double beyond the float range rounds to infinity"},
        {makeRule(0, 0, 0xFFFF, -INFINITY, 0, {-FLT_MAX, -FLT_MAX}), 1, 1, true, -INFINITY, 1, 1,
         "and to minus infinity below"},
    };
    for (const ConvertCase& c : cases)
        checkConvert(c);
}

TEST(Convert, ScaleFunctions)
{
    const float e = static_cast<float>(std::exp(1.0));
    // The limits apply to the scaled value: 1000 with scale 3 is tested as 3. The range -10 to
    // 1000 is wide enough to let an unscaled -5 through, and NaN passes limits as well, so the
    // logarithm rows fail on the value if the zero rule is broken. 10^400 exceeds even a double
    // and arrives at the limit test as infinity.
    const ConvertCase cases[] = {
        {makeRule(0, 0, 0xFFFF, -10, 1000, {2}, 1), 0, 0, true, 100.0f, 1, 0, "10^v"},
        {makeRule(0, 0, 0xFFFF, -10, 1000, {1}, 2), 0, 0, true, e, 1, 0, "e^v"},
        {makeRule(0, 0, 0xFFFF, -10, 1000, {1000}, 3), 0, 0, true, 3.0f, 1, 0, "log10 v"},
        {makeRule(0, 0, 0xFFFF, -10, 1000, {1}, 4), 0, 0, true, 0.0f, 1, 0, "ln 1"},
        {makeRule(0, 0, 0xFFFF, -10, 1000, {0}, 3), 0, 0, true, 0.0f, 1, 0, "log10 of 0 gives 0"},
        {makeRule(0, 0, 0xFFFF, -10, 1000, {-5}, 3), 0, 0, true, 0.0f, 1, 0,
         "log10 of a negative gives 0, not -5 or NaN"},
        {makeRule(0, 0, 0xFFFF, -10, 1000, {0}, 4), 0, 0, true, 0.0f, 1, 0, "ln of 0 gives 0"},
        {makeRule(0, 0, 0xFFFF, -10, 1000, {-1}, 4), 0, 0, true, 0.0f, 1, 0,
         "ln of a negative gives 0, not NaN"},
        {makeRule(0, 0, 0xFFFF, -10, 1000, {NAN}, 3), 0, 0, true, 0.0f, 1, 0, "log of NaN gives 0"},
        {makeRule(0, 0, 0xFFFF, -10, 1000, {3}, 0), 0, 0, true, 3.0f, 1, 0, "scale 0: unchanged"},
        {makeRule(0, 0, 0xFFFF, -10, 1000, {3}, 5), 0, 0, true, 3.0f, 1, 0, "scale 5: unchanged"},
        {makeRule(0, 0, 0xFFFF, -10, 1000, {3}, -1), 0, 0, true, 3.0f, 1, 0, "scale -1: unchanged"},
        {makeRule(0, 0, 0xFFFF, 0, 1e6f, {400}, 1), 0, 0, false, 0, 0, 0,
         "10^400 overflows and fails the high limit"},
        {makeRule(0, 0, 0xFFFF, 0, INFINITY, {400}, 1), 0, 0, true, INFINITY, 1, 0,
         "unless that limit is infinite"},
    };
    for (const ConvertCase& c : cases)
        checkConvert(c);
}

TEST(Convert, ReadingAndMatch)
{
    // 1 + 2 * 1000 + 3 * 1000^2 = 3002001 is below 2^24 and therefore exact in a float. The rule
    // without coefficients has limits around 0, so its rejection comes from the empty list and not
    // from a sum of 0 failing the range. With mask 0 the masked code is 0, which equals match 0
    // but can never equal match 1.
    const ConvertCase cases[] = {
        {makeRule(0, 0, 0xFFFF, -1e5f, 1e5f, {0, 1}, 0, 1), 0, 0x8000, true, -32768.0f, 1, 0,
         "signed: most negative"},
        {makeRule(0, 0, 0xFFFF, -1e5f, 1e5f, {0, 1}, 0, 1), 0, 0x7FFF, true, 32767.0f, 1, 0,
         "signed: largest positive unchanged"},
        {makeRule(0, 0, 0xFFFF, -1e5f, 1e5f, {0, 1}, 0, 0), 0, 0xFFFF, true, 65535.0f, 1, 0,
         "unsigned: full range"},
        {makeRule(0, 0, 0xFFFF, 0, 1e12f, {1, 2, 3}), 0, 1000, true, 3002001.0f, 1, 0,
         "1 + 2x + 3x^2"},
        {makeRule(0, 0, 0xFFFF, 0, 10, {7}), 0, 54321, true, 7.0f, 1, 0,
         "one coefficient: every reading gives it"},
        {makeRule(0, 0, 0xFFFF, -10, 10, {}), 0, 0, false, 0, 0, 0,
         "no coefficients: nothing, even on a matching code"},
        {makeRule(0xFFFF, 0x1234, 0x00FF, 0, 10, {1}), 0x1234, 0, true, 1.0f, 1, 0x34,
         "id is the code AND the id mask"},
        {makeRule(0, 0, 0xFFFF, 0, 10, {1}), 0xBEEF, 0, true, 1.0f, 1, 0xBEEF,
         "mask 0 matches every code"},
        {makeRule(0, 1, 0xFFFF, 0, 10, {1}), 0xFFFF, 0, false, 0, 0, 0,
         "match bits outside the mask can never match"},
    };
    for (const ConvertCase& c : cases)
        checkConvert(c);
}

TEST(ConvertorCopy, CopiesAreDeep)
{
    CDeviceMeasurementConvertor original = builtInRule(6);
    // Both an overwrite and an append are made on the copy, so shared storage would show in the
    // original as a changed number or a changed size.
    CDeviceMeasurementConvertor copy = original;
    copy.coefficients[0] = 99.0f;
    copy.coefficients.push_back(1.0f);
    EXPECT_EQ(original.coefficients.size(), 4u);
    EXPECT_EQ(original.coefficients[0], float(6.56));

    // Growing a list copies the rules it holds; each keeps its own numbers.
    std::vector<CDeviceMeasurementConvertor> list;
    for (int k = 0; k < 100; ++k) {
        CDeviceMeasurementConvertor r = makeRule(0, 0, 0xFFFF, 0, 200, {float(k)});
        list.push_back(r);
        // Done after push_back, so it must not reach the stored rule. If it did, Convert would
        // yield -1, which is below the low limit of 0, and the check in the next loop would fail.
        r.coefficients[0] = -1.0f;
    }
    for (int k = 0; k < 100; ++k) {
        convert out{};
        ASSERT_TRUE(list[k].Convert(0, 0, out));
        EXPECT_EQ(out.value, float(k));
    }
}

TEST(ConvertorIds, ExternalDeviceId)
{
    // Empty coefficients and zero limits are enough, because matching a code and deriving its id
    // do not depend on whether the rule can convert a value.
    const CDeviceMeasurementConvertor rule = makeRule(0xF000, 0x2000, 0xFFFF, 0, 0, {});
    const CDeviceMeasurementConvertor pairRule = makeRule(0xF001, 0x6001, 0xFFFE, 0, 0, {}, 0, 0, 5);
    const struct {
        const CDeviceMeasurementConvertor* rule;
        int32_t code;
        int result;
        int32_t id, type;
        const char* why;
    } cases[] = {
        {&rule, 0x12000, 1, 0x2000, 1, "bits above 15 play no part"},
        {&rule, 0x2ABC, 1, 0x2ABC, 1, "plain match"},
        {&rule, 0x1000, 0, -7, -8, "no match: outputs untouched"},
        {&pairRule, 0x6003, 1, 0x6002, 5, "id mask clears the low bit"},
        {&pairRule, -1, 0, -7, -8, "all bits set fails 0x6001"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        int32_t id = -7, type = -8;
        EXPECT_EQ(c.rule->GetExternalDeviceID(c.code, id, type), c.result);
        EXPECT_EQ(id, c.id);
        EXPECT_EQ(type, c.type);
    }
}

TEST(ConvertorIds, UniqueDeviceId)
{
    // The reverse of the external id: masking turned 0x6003 into 0x6002, and setting the bits
    // outside 0xFFFE turns 0x6002 back into 0x6003. The complement has to stay within 16 bits,
    // otherwise the upper half of the 32-bit result would be filled with ones.
    const CDeviceMeasurementConvertor rule = makeRule(0xF001, 0x6001, 0xFFFE, 0, 0, {}, 0, 0, 5);
    // Type -1 has the same low 16 bits as 0xFFFF, so the two would agree if the comparison were
    // made in 16 bits or with sign extension.
    const CDeviceMeasurementConvertor minusOne = makeRule(0, 0, 0xFFFF, 0, 0, {}, 0, 0, -1);
    const struct {
        const CDeviceMeasurementConvertor* rule;
        unsigned short id, type;
        int result;
        int32_t unique;
        const char* why;
    } cases[] = {
        {&rule, 0x6002, 5, 1, 0x6003, "bits outside the id mask set"},
        {&rule, 0x6003, 5, 1, 0x6003, "already set"},
        {&rule, 0x6002, 6, 0, -9, "other type: untouched"},
        {&minusOne, 0x1234, 0xFFFF, 0, -9, "type widened without sign: 65535 is not -1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        int32_t unique = -9;
        EXPECT_EQ(c.rule->GetUniqueDeviceID(c.id, c.type, unique), c.result);
        EXPECT_EQ(unique, c.unique);
    }
}

}  // namespace
