/*
 * Checks Attribute's per-time samples and AttributeContainer's lookup, creation, copying and
 * hashing. Temporal reads clamp to the first or last sample outside their range and blend the
 * bracketing pair inside it; a blended read is stored as a new sample and served again by
 * reference. Infinite or NaN times, unequal sample lengths and concurrent readers each have their
 * own cases. Container cases cover how create treats an existing attribute of the same name, and
 * how findValues and findEditableValues answer what they cannot serve.
 */
#include "AttributeContainer.h"

#include <gtest/gtest.h>

#include <tbb/parallel_for.h>

#include <algorithm>
#include <limits>
#include <stdexcept>

using namespace QZ;

namespace {

// Each (time, value) pair becomes one sample of two equal values; times may be given in any order.
boost::shared_ptr<Attribute<float>> temporalFloat(std::initializer_list<std::pair<float, float>> samples)
{
    auto attribute = boost::make_shared<Attribute<float>>(TemporalVarying);
    for (const auto& sample : samples)
        attribute->writableValues(sample.first).assign(2, sample.second);
    return attribute;
}

} // namespace

// A static attribute keeps a single sample, and every read time returns it.
TEST(Attribute, StaticAttributeReadsItsOneSampleAtAnyTime)
{
    Attribute<float> width(0);
    width.writableValues(7.0f).assign(3, 0.5f); // stored under 0 whatever the time
    EXPECT_EQ(width.sampleTimes(), std::vector<float>{0.0f});
    for (float time : {0.0f, 12.5f, -3.0f})
        EXPECT_EQ(width.values(time), std::vector<float>(3, 0.5f)) << time;
}

// Reads at 0.5 and 3 fall outside [1, 2] and return the end samples without storing anything; the
// read at 1.25 blends 10 + 0.25 * (20 - 10) = 12.5 and stores that as a third sample.
TEST(Attribute, TemporalReadsClampOutsideAndBlendInside)
{
    auto attribute = temporalFloat({{1.0f, 10.0f}, {2.0f, 20.0f}});
    EXPECT_EQ(attribute->values(0.5f).front(), 10.0f);
    EXPECT_EQ(attribute->values(3.0f).front(), 20.0f);
    EXPECT_EQ(attribute->sampleTimes(), (std::vector<float>{1.0f, 2.0f})) << "clamped reads are not cached";

    EXPECT_FLOAT_EQ(attribute->values(1.25f).front(), 12.5f);
    EXPECT_EQ(attribute->sampleTimes(), (std::vector<float>{1.0f, 1.25f, 2.0f}));
    // The cached blend is served again, by reference.
    EXPECT_EQ(&attribute->values(1.25f), &attribute->values(1.25f));
}

TEST(Attribute, BlendUsesTheBracketingPairAmongSeveralSamples)
{
    // Sorted, the samples are 0@0, 100@1, 200@2, 40@4; 3 lies between 2 and 4, so it gives 200 +
    // 0.5 * (40 - 200) = 120, not a blend with the first or last sample.
    auto attribute = temporalFloat({{0.0f, 0.0f}, {4.0f, 40.0f}, {1.0f, 100.0f}, {2.0f, 200.0f}});
    EXPECT_FLOAT_EQ(attribute->values(1.5f).front(), 150.0f);
    EXPECT_FLOAT_EQ(attribute->values(3.0f).front(), 120.0f);
    EXPECT_FLOAT_EQ(attribute->values(0.5f).front(), 50.0f);
}

// With one sample there is no pair to blend; before, at and after its time all read it.
TEST(Attribute, SingleTemporalSampleServesEveryTime)
{
    auto attribute = temporalFloat({{5.0f, 1.0f}});
    for (float time : {-1.0f, 5.0f, 9.0f})
        EXPECT_EQ(attribute->values(time).front(), 1.0f);
}

// Midway reads give 11.5, -11.5, 0.5 and -0.5; truncation turns them into 11, -11, 0 and 0, where
// flooring would give -12 and -1 for the negative cases.
TEST(Attribute, IntBlendTruncatesTowardZero)
{
    struct Case { int a, b, expected; } cases[] = {{10, 13, 11}, {-10, -13, -11}, {0, 1, 0}, {0, -1, 0}};
    for (const Case& c : cases) {
        Attribute<int> attribute(TemporalVarying);
        attribute.writableValues(0.0f).assign(1, c.a);
        attribute.writableValues(1.0f).assign(1, c.b);
        EXPECT_EQ(attribute.values(0.5f).front(), c.expected) << c.a << " " << c.b;
    }
}

// At 0.25 the point's x is 0 + 0.25 * 4 = 1 and z is -4 + 0.25 * 8 = -2; the colour at 1 is
// halfway through [0, 2].
TEST(Attribute, VectorMatrixAndColourBlendPerComponent)
{
    Attribute<V3f> p(TemporalVarying);
    p.writableValues(0.0f).assign(1, V3f(0, 2, -4));
    p.writableValues(1.0f).assign(1, V3f(4, 2, 4));
    EXPECT_EQ(p.values(0.25f).front(), V3f(1, 2, -2));

    Attribute<Color3f> c(TemporalVarying);
    c.writableValues(0.0f).assign(1, Color3f(0, 0, 1));
    c.writableValues(2.0f).assign(1, Color3f(1, 0, 0));
    EXPECT_EQ(c.values(1.0f).front(), Color3f(0.5f, 0, 0.5f));

    // Matrices blend entry by entry: [0][0] goes from 1 to 3 and reads 2, [1][1] is 1 in both and
    // stays 1.
    Attribute<M44f> m(TemporalVarying);
    M44f a, b;
    a.setTranslation(V3f(0, 0, 0));
    b.setTranslation(V3f(2, 4, 6));
    b[0][0] = 3.0f;
    m.writableValues(0.0f).assign(1, a);
    m.writableValues(1.0f).assign(1, b);
    const M44f blended = m.values(0.5f).front();
    EXPECT_EQ(blended.translation(), V3f(1, 2, 3));
    EXPECT_FLOAT_EQ(blended[0][0], 2.0f);
    EXPECT_FLOAT_EQ(blended[1][1], 1.0f);
}

// An attribute with no samples throws out_of_range, and samples of 4 and 2 values throw
// length_error, instead of either read going past the end of an array.
TEST(Attribute, FaultyReadsAreErrorsNotOutOfBoundsReads)
{
    Attribute<float> empty(TemporalVarying);
    EXPECT_THROW(empty.values(1.0f), std::out_of_range);
    EXPECT_EQ(empty.size(), 0u);

    Attribute<float> unequal(TemporalVarying);
    unequal.writableValues(0.0f).assign(4, 1.0f);
    unequal.writableValues(1.0f).assign(2, 1.0f);
    EXPECT_THROW(unequal.values(0.5f), std::length_error);
}

// NaN falls in no bracket; the first sample is returned and the sample count stays at two.
TEST(Attribute, NanTimeReadsTheFirstSampleWithoutCachingIt)
{
    auto attribute = temporalFloat({{1.0f, 10.0f}, {2.0f, 20.0f}});
    EXPECT_EQ(attribute->values(std::nanf("")).front(), 10.0f);
    EXPECT_EQ(attribute->sampleCount(), 2u);
}

// Beside an infinite sample time a read returns the finite sample unless the time itself is that
// infinity; between -inf and +inf it takes the midpoint.
TEST(Attribute, InfiniteSampleTimesBlendWithoutNan)
{
    const float inf = std::numeric_limits<float>::infinity();
    const struct
    {
        const char* name;
        std::vector<std::pair<float, float>> samples;
        float time;
        float expected;
    } cases[] = {
        {"finite then +inf, read between", {{0, 10}, {inf, 20}}, 5, 10},
        {"finite then +inf, read far beyond", {{0, 10}, {inf, 20}}, 3e38f, 10},
        {"finite then +inf, read at +inf", {{0, 10}, {inf, 20}}, inf, 20},
        {"-inf then finite, read between", {{-inf, 10}, {0, 20}}, -5, 20},
        {"-inf then finite, read at -inf", {{-inf, 10}, {0, 20}}, -inf, 10},
        {"-inf then finite, read after", {{-inf, 10}, {0, 20}}, 5, 20},
        {"-inf and +inf, read between", {{-inf, 10}, {inf, 20}}, 0, 15},
        {"-inf, finite, +inf, read before the finite", {{-inf, 10}, {0, 20}, {inf, 30}}, -1, 20},
        {"-inf, finite, +inf, read after the finite", {{-inf, 10}, {0, 20}, {inf, 30}}, 1, 20},
        {"infinite values at +inf are not weighed in", {{0, 10}, {inf, inf}}, 5, 10},
        {"infinite values at -inf are not weighed in", {{-inf, -inf}, {0, 20}}, -5, 20},
        {"finite times whose distance overflows float", {{-3e38f, 0}, {3e38f, 60}}, 1.5e38f, 45},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto attribute = boost::make_shared<Attribute<float>>(TemporalVarying);
        for (const auto& sample : c.samples)
            attribute->writableValues(sample.first).assign(2, sample.second);
        // Both values are checked, so a blend that only handled the first element would fail.
        const std::vector<float>& values = attribute->values(c.time);
        ASSERT_EQ(values.size(), 2u);
        EXPECT_FLOAT_EQ(values[0], c.expected);
        EXPECT_FLOAT_EQ(values[1], c.expected);
    }
}

TEST(Attribute, ReadBesideAnInfiniteSampleReturnsTheFiniteSampleExactly)
{
    // 2^24 + 1 has no float of its own: a blend through float would lose it.
    const float inf = std::numeric_limits<float>::infinity();
    // 16777217 rounds to 16777216 as a float, so the int sample must come back untouched rather
    // than through a float blend.
    const int exact = (1 << 24) + 1;
    Attribute<int> ids(TemporalVarying);
    ids.writableValues(-inf).assign(1, 7);
    ids.writableValues(0.0f).assign(1, exact);
    ids.writableValues(inf).assign(1, 9);
    EXPECT_EQ(ids.values(-2.0f).front(), exact);
    EXPECT_EQ(ids.values(2.0f).front(), exact);

    Attribute<V3f> p(TemporalVarying);
    p.writableValues(1.0f).assign(1, V3f(1, -2, 3));
    // A sample holding infinities must not leak into the read at 4, which returns the finite
    // sample as stored.
    p.writableValues(inf).assign(1, V3f(inf, -inf, 0));
    EXPECT_EQ(p.values(4.0f).front(), V3f(1, -2, 3));
}

TEST(Attribute, UnequalSamplesBesideAnInfiniteTimeStillRefuseToBlend)
{
    Attribute<float> attribute(TemporalVarying);
    attribute.writableValues(0.0f).assign(2, 1.0f);
    attribute.writableValues(std::numeric_limits<float>::infinity()).assign(3, 1.0f);
    // Only a blend between the 2-value and the 3-value samples throws; the reads at -1 and at +inf
    // each fall on a single sample and succeed.
    EXPECT_THROW(attribute.values(1.0f), std::length_error);
    EXPECT_EQ(attribute.values(-1.0f).size(), 2u);
    EXPECT_EQ(attribute.values(std::numeric_limits<float>::infinity()).size(), 3u);
}

TEST(Attribute, ConcurrentReadsAtManyTimesAgree)
{
    Attribute<float> attribute(TemporalVarying);
    attribute.writableValues(0.0f).assign(64, 0.0f);
    attribute.writableValues(100.0f).assign(64, 100.0f);
    // The times i % 97 + 0.5 run over 97 values from 0.5 to 96.5; a blend between 0 and 100 over
    // [0, 100] equals its time, so values[63] == time.
    tbb::parallel_for(0, 20000, [&](int i) {
        const float time = float(i % 97) + 0.5f;
        const std::vector<float>& values = attribute.values(time);
        ASSERT_EQ(values.size(), 64u);
        ASSERT_FLOAT_EQ(values[63], time);
    });
    // Each of the 97 times is stored once however many threads first read it at the same moment: 2
    // + 97 samples.
    EXPECT_EQ(attribute.sampleCount(), 2u + 97u);
}

TEST(Attribute, MemorySizeCountsCapacities)
{
    Attribute<V3f> p(TemporalVarying);
    p.writableValues(0.0f).reserve(10);
    p.writableValues(1.0f).resize(4);
    // memorySize counts capacity rather than size: the reserved 10 count although the sample holds
    // no values.
    EXPECT_EQ(p.memorySize(), (p.values(0.0f).capacity() + p.values(1.0f).capacity()) * sizeof(V3f));
    EXPECT_GE(p.memorySize(), 14 * sizeof(V3f));
}

TEST(AttributeContainer, TypedLookupRejectsOtherTypes)
{
    AttributeContainer container;
    container.createAttribute<V3f>("P", 2, 0);
    // A lookup typed as another type gives null while the untyped lookup still finds the
    // attribute.
    EXPECT_FALSE(container.getAttribute<int>("P"));
    EXPECT_TRUE(container.getAttribute("P"));
    EXPECT_TRUE(container.getAttribute<V3f>("P"));
    EXPECT_FALSE(container.getAttribute("missing"));
    EXPECT_TRUE(container.hasAttribute("P"));
    container.removeAttribute("P");
    // Removing an absent attribute is harmless.
    container.removeAttribute("P");
    EXPECT_FALSE(container.hasAttribute("P"));
}

TEST(AttributeContainer, CreateInitialisesElements)
{
    AttributeContainer container;
    EXPECT_EQ(container.createAttribute<int>("i", 3, 0)->values(), std::vector<int>(3, 0));
    EXPECT_EQ(container.createAttribute<float>("f", 2, 0)->values(), std::vector<float>(2, 0.0f));
    EXPECT_EQ(container.createAttribute<M44f>("m", 2, 0)->values(), std::vector<M44f>(2, M44f()));
    EXPECT_EQ(container.createAttribute<V3f>("v", 1, 0)->values(), std::vector<V3f>(1, V3f(0)));
    // A negative count gives an empty sample rather than an error.
    EXPECT_TRUE(container.createAttribute<float>("negative", -5, 0)->values().empty());
}

TEST(AttributeContainer, LargeArraysMappedAheadHoldTheirInitialValuesToTheLastElement)
{
    // Large enough to be mapped ahead in several chunks, and not a whole number of pages.
    const size_t count = (size_t(20) << 20) / sizeof(V3f) + 7;
    AttributeContainer container;
    auto attribute = container.createAttribute<V3f>("P", int(count), TemporalVarying);
    const std::vector<V3f>& values = attribute->values();
    ASSERT_EQ(values.size(), count);
    EXPECT_EQ(std::count(values.begin(), values.end(), V3f(0.0f)), std::ptrdiff_t(count));

    // Filled again, the array is reused in place and takes the new value everywhere.
    std::vector<V3f>& sample = attribute->writableValues();
    std::fill(sample.begin(), sample.end(), V3f(1.0f));
    // count - 3 fits the existing capacity, so makeRoom does nothing and assign overwrites the
    // ones in place with twos.
    assignValues(sample, count - 3, V3f(2.0f));
    ASSERT_EQ(sample.size(), count - 3);
    EXPECT_EQ(std::count(sample.begin(), sample.end(), V3f(2.0f)), std::ptrdiff_t(count - 3));
}

TEST(AttributeContainer, StaticCreateReplacesATemporalAttribute)
{
    AttributeContainer container;
    auto old = container.createAttribute<float>("width", 2, TemporalVarying);
    old->writableValues(1.0f).assign(2, 1.0f);
    old->writableValues(2.0f).assign(2, 2.0f);

    // A static create over a temporal attribute makes a new object with one sample at 0 of five
    // zeros; the old samples are gone.
    auto width = container.createAttribute<float>("width", 5, 0);
    EXPECT_NE(width, old);
    EXPECT_FALSE(width->isTemporal());
    EXPECT_EQ(width->sampleTimes(), std::vector<float>{0.0f});
    EXPECT_EQ(width->values(), std::vector<float>(5, 0.0f));
}

TEST(AttributeContainer, TemporalCreateKeepsOtherSamples)
{
    AttributeContainer container;
    auto width = container.createAttribute<float>("width", 2, TemporalVarying);
    width->writableValues(1.0f).assign(2, 1.0f);
    width->writableValues(2.0f).assign(2, 2.0f);
    container.setTime(2.0f);

    // A temporal create reuses the object, keeps the sample at 1 with its two values and replaces
    // only the sample at the current time 2 with three zeros.
    auto again = container.createAttribute<float>("width", 3, TemporalVarying);
    EXPECT_EQ(again, width);
    EXPECT_EQ(again->currentTime(), 2.0f);
    EXPECT_EQ(again->values(1.0f), std::vector<float>(2, 1.0f));
    EXPECT_EQ(again->values(2.0f), std::vector<float>(3, 0.0f));
}

TEST(AttributeContainer, CreateOverAnotherTypeReplacesIt)
{
    AttributeContainer container;
    container.createAttribute<V3f>("N", 1, TemporalVarying);
    // Same name, other type: the float attribute takes the place of the V3f one.
    auto n = container.createAttribute<float>("N", 4, TemporalVarying);
    EXPECT_EQ(container.getAttribute("N"), n);
    EXPECT_EQ(n->values().size(), 4u);
}

TEST(AttributeContainer, SetTimeMovesOnlyTemporalAttributes)
{
    AttributeContainer container;
    auto moving = container.createAttribute<float>("moving", 1, TemporalVarying);
    auto fixed = container.createAttribute<float>("fixed", 1, 0);
    // Static attributes keep current time 0 whatever time the container is set to.
    container.setTime(5.0f);
    EXPECT_EQ(container.time(), 5.0f);
    EXPECT_EQ(moving->currentTime(), 5.0f);
    EXPECT_EQ(fixed->currentTime(), 0.0f);
}

TEST(AttributeContainer, DeepCopyIsIndependentAndComplete)
{
    AttributeContainer source;
    source.setTime(2.0f);
    source.createAttribute<int>("i", 2, 0)->setFlags(0x3);
    source.createAttribute<float>("f", 2, TemporalVarying)->writableValues(3.0f).assign(2, 7.0f);
    source.createAttribute<V3f>("v", 1, 0);
    source.createAttribute<M44f>("m", 1, TemporalVarying);
    auto colour = boost::make_shared<Attribute<Color3f>>(0);
    colour->writableValues().assign(1, Color3f(1, 0, 0));
    source.setAttribute("c", colour);

    // The target starts null; copyAttributesTo creates it.
    AttributeContainer::Ptr target;
    source.copyAttributesTo(target);
    ASSERT_TRUE(target);
    EXPECT_EQ(target->time(), 2.0f);
    ASSERT_EQ(target->attributes().size(), 5u);
    for (const auto& entry : source.attributes()) {
        auto copy = target->getAttribute(entry.first);
        ASSERT_TRUE(copy) << entry.first;
        // Each copy is a separate object with the same type, flags, temporal type and current
        // time.
        EXPECT_NE(copy, entry.second);
        EXPECT_EQ(copy->type(), entry.second->type());
        EXPECT_EQ(copy->flags(), entry.second->flags());
        EXPECT_EQ(copy->temporalType(), entry.second->temporalType());
        EXPECT_EQ(copy->currentTime(), entry.second->currentTime());
    }
    EXPECT_EQ(target->getAttribute<float>("f")->values(3.0f), std::vector<float>(2, 7.0f));
    HashState a, b;
    source.hash(a);
    target->hash(b);
    EXPECT_EQ(a, b);

    // Editing the copy's sample leaves the source's at 7, so the samples were copied, not shared.
    target->getAttribute<float>("f")->writableValues(3.0f)[0] = -1.0f;
    EXPECT_EQ(source.getAttribute<float>("f")->values(3.0f)[0], 7.0f);
}

TEST(AttributeContainer, HashDependsOnContentNotInsertionOrder)
{
    // Same attributes added in opposite orders hash alike; changing one value changes the hash.
    AttributeContainer a, b;
    a.createAttribute<float>("x", 1, 0);
    a.createAttribute<int>("y", 1, 0);
    b.createAttribute<int>("y", 1, 0);
    b.createAttribute<float>("x", 1, 0);
    HashState ha, hb;
    a.hash(ha);
    b.hash(hb);
    EXPECT_EQ(ha, hb);

    b.getAttribute<float>("x")->writableValues()[0] = 1.0f;
    HashState hc;
    b.hash(hc);
    EXPECT_NE(ha, hc);
}

TEST(Attribute, EditableValuesStoreWhatAReadWouldSee)
{
    auto attribute = temporalFloat({{1.0f, 10.0f}, {2.0f, 20.0f}});
    // Reading past the last sample returns 20, and the edits are stored at time 3, so the sample
    // at 2 keeps its values.
    attribute->setCurrentTime(3.0f); // past the last sample: the last sample is read
    std::vector<float>& edited = attribute->editableValues();
    EXPECT_EQ(edited, std::vector<float>(2, 20.0f));
    edited[0] = -1.0f;
    EXPECT_EQ(attribute->values()[0], -1.0f);
    EXPECT_EQ(attribute->values(2.0f)[0], 20.0f) << "the stored sample at 2 is untouched";

    attribute->setCurrentTime(1.5f);
    // At 1.5 the editable values are the blend 15, and they are the same array a read at 1.5
    // returns.
    EXPECT_FLOAT_EQ(attribute->editableValues()[1], 15.0f);
    EXPECT_EQ(&attribute->editableValues(), &attribute->values(1.5f));
}

TEST(AttributeContainer, FindValuesIsNullForAnythingItCannotServe)
{
    AttributeContainer container;
    container.createAttribute<float>("w", 3, 0);
    container.setAttribute("unsampled", boost::make_shared<Attribute<float>>(0));

    EXPECT_EQ(container.findValues<float>("absent"), nullptr);
    EXPECT_EQ(container.findValues<int>("w"), nullptr) << "another type";
    // An attribute with no samples is null here, not an exception.
    EXPECT_EQ(container.findValues<float>("unsampled"), nullptr);
    // The second argument is the fewest values required: three stored values fail a request for
    // four.
    EXPECT_EQ(container.findValues<float>("w", 4), nullptr) << "shorter than asked";
    ASSERT_NE(container.findValues<float>("w", 3), nullptr);
    EXPECT_EQ(container.findValues<float>("w", 3)->size(), 3u);
    EXPECT_EQ(container.findEditableValues<float>("w", 4), nullptr);
    EXPECT_EQ(container.findEditableValues<float>("unsampled"), nullptr);
}

namespace {

/// A container at time 1 holding "blend": samples of 0 at time 0 and of 2 at
/// time 2, with `lastCount` values in the second.
boost::shared_ptr<Attribute<float>> blendBetweenTwoSamples(AttributeContainer& container, size_t lastCount)
{
    auto attribute = boost::make_shared<Attribute<float>>(TemporalVarying);
    attribute->writableValues(0.0f).assign(2, 0.0f);
    // A `lastCount` other than 2 leaves the two samples of unequal length, the damaged case used
    // below.
    attribute->writableValues(2.0f).assign(lastCount, 2.0f);
    container.setAttribute("blend", attribute);
    container.setTime(1.0f);
    return attribute;
}

} // namespace

TEST(AttributeContainer, FindEditableValuesStoresTheBlendBeforeHandingItOut)
{
    AttributeContainer container;
    auto attribute = blendBetweenTwoSamples(container, 2);
    std::vector<float>* values = container.findEditableValues<float>("blend");
    ASSERT_NE(values, nullptr);
    // At time 1, midway between 0 and 2, the blend is 1.0 for both values.
    EXPECT_EQ(*values, std::vector<float>(2, 1.0f));
    (*values)[0] = 5.0f;
    // The edit is seen by a later read at time 1, so the blend was stored as a sample before being
    // handed out.
    EXPECT_EQ(attribute->values(1.0f)[0], 5.0f);
    EXPECT_EQ(attribute->values(0.0f)[0], 0.0f) << "stored samples stay as they were";
}

TEST(AttributeContainer, FindValuesStillRefusesDamagedSamples)
{
    AttributeContainer container;
    blendBetweenTwoSamples(container, 3);
    // Unequal samples still throw length_error rather than giving null like the unservable cases
    // above.
    EXPECT_THROW(container.findValues<float>("blend"), std::length_error);
}
