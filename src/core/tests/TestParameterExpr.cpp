/*
 * Tests the parameter expression wrapper around KSeExpr: how an object's attributes become
 * expression variables, how one compiled expression is re-evaluated per element by moving every
 * variable's index, and how local variables, rand() state and a pass-through function bind. It
 * also checks which English error lines a failed compile reports. The fixture builds one fibre
 * object and its variable table per test. Expressions hold pointers to the fixture's attribute and
 * local tables, so those tables must outlive them, and setIndex must run before evaluate to pick
 * the element. A replaced global operator new counts allocations, so tests can show that
 * evaluation allocates nothing after a warm-up evaluate.
 */
#include "zqFurloParameterExpr.h"

#include <KSeExpr/ExprBuiltins.h>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>
#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <new>
#include <set>

// Every operator new of the test binary is counted, so that a test can show
// that the per-element path allocates nothing. The replacements are kept out
// of line: inlined, GCC takes their malloc and free for a mismatched pair.
namespace {
// Relaxed ordering is enough: tests only compare two loads taken on one thread around a loop that
// runs on that same thread.
std::atomic<long> gAllocations{0};
}

// malloc(0) may legally return null, so a zero-byte request is rounded up to one byte; a null
// result then always means failure and throws std::bad_alloc as a replaced operator new must.
__attribute__((noinline)) void* operator new(std::size_t size)
{
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    if (void* memory = std::malloc(size ? size : 1))
        return memory;
    throw std::bad_alloc();
}

// Both the plain and the sized delete are replaced, so every block from the counting new goes back
// to free, whichever form the caller uses.
__attribute__((noinline)) void operator delete(void* memory) noexcept { std::free(memory); }
__attribute__((noinline)) void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }

namespace {

using Imath::V3d;
using QZ::Color3f;
using QZ::V3f;

// Each per-element attribute below holds exactly this many values, indexed 0 to 3.
constexpr int elementCount = 4;
const float sValues[elementCount] = {0.1f, 0.4f, 0.6f, 0.9f};
// Negative and zero values let tests exercise both sides of "$n > 0" and division of a negative
// number.
const int nValues[elementCount] = {3, -2, 7, 0};
const V3f pValues[elementCount] = {{0.5f, 1.5f, 2.5f}, {-1.25f, 0.75f, 3.5f}, {2.2f, -3.1f, 0.25f}, {10.3f, 20.7f, 30.1f}};
const Color3f cdValues[elementCount] = {{1, 0, 0}, {0.25f, 0.5f, 0.75f}, {0, 1, 0}, {0.2f, 0.3f, 0.4f}};

// Widens each float component to double so expectations compare exactly against evaluate's V3d.
V3d toV3d(const V3f& v) { return V3d(v.x, v.y, v.z); }
V3d toV3d(const Color3f& c) { return V3d(c.x, c.y, c.z); }
// KSeExpr's own vector type, used to call its noise functions directly as the reference.
KSeExpr::Vec3d toVec3d(const V3f& v) { return KSeExpr::Vec3d(v.x, v.y, v.z); }

template <typename T>
void setAttribute(QZ::GeoObject& object, const std::string& name, const std::vector<T>& values)
{
    // The attribute's values are overwritten with a copy of the vector, so an empty vector gives
    // an attribute with no values at all.
    object.createAttribute<T>(name, 0, 0)->writableValues() = values;
}

// A fibre object with one attribute of every type: the float "s", the int
// "n", the V3f "P", the colour "Cd" and the matrix "ws", four elements each
// (one for "ws").
class ParameterExprTest : public ::testing::Test
{
protected:
    ParameterExprTest()
    {
        // Each attribute is filled from the arrays above, so element i of every attribute
        // corresponds to index i of the matching array.
        setAttribute<float>(object, "s", {std::begin(sValues), std::end(sValues)});
        setAttribute<int>(object, "n", {std::begin(nValues), std::end(nValues)});
        setAttribute<V3f>(object, "P", {std::begin(pValues), std::end(pValues)});
        setAttribute<Color3f>(object, "Cd", {std::begin(cdValues), std::end(cdValues)});
        object.setWorldMatrix(Imath::M44f().setTranslation(V3f(1, 2, 3)));
        // Runs last, so the table reflects every attribute set above, including the world matrix;
        // the first test checks the resulting entries.
        buildVariables(object, attributes);
    }

    std::unique_ptr<zqFurloParameterExpr> expression(const std::string& text)
    {
        // The expression keeps pointers to the fixture's tables, so it must not outlive the
        // fixture; index or local changes made after compile are seen at the next evaluate.
        return std::make_unique<zqFurloParameterExpr>(text, &attributes, &locals);
    }

    // Expressions read the current element only through these variables, so this must run before
    // evaluate to choose which element is read.
    void setIndex(int i)
    {
        for (auto& entry : attributes)
            entry.second->setIndex(i);
    }

    QZ::GeoObject object{"furry", QZ::KindFibres};
    zqFurloAttrVarTable attributes;
    zqFurloLocalVarTable locals;
};

// ---------------------------------------------------------------------------
// Variables

TEST_F(ParameterExprTest, BuildVariablesCoversEveryAttributeButMatricesAtElementZero)
{
    // components is 1 for the float and for the int n and 3 for P and Cd; value is the
    // element-zero value widened to V3d, with a scalar repeated in all three components.
    struct Expected {
        const char* name;
        int components;
        size_t count;
        V3d value;
    };
    const Expected expected[] = {
        {"objectId", 1, 1, V3d(-1)},
        {"s", 1, elementCount, V3d(sValues[0])},
        {"n", 1, elementCount, V3d(nValues[0])},
        {"P", 3, elementCount, toV3d(pValues[0])},
        {"Cd", 3, elementCount, toV3d(cdValues[0])},
    };
    // Checking the size as well as each name proves the table holds nothing else, objectId
    // included.
    ASSERT_EQ(attributes.size(), std::size(expected));
    for (const Expected& entry : expected) {
        SCOPED_TRACE(entry.name);
        ASSERT_EQ(attributes.count(entry.name), 1u);
        const zqFurloAttrVar& variable = *attributes.at(entry.name);
        EXPECT_TRUE(variable.type().isFP(entry.components));
        EXPECT_TRUE(variable.type().isLifetimeVarying());
        EXPECT_EQ(variable.count(), entry.count);
        // For objectId the single value is -1, which the test expects from buildVariables even
        // though no such attribute was set.
        EXPECT_EQ(variable.value(), entry.value);
    }
    // The matrix attribute gets no variable; the error test shows $ws then fails as an unknown
    // name.
    EXPECT_EQ(attributes.count("ws"), 0u);
}

// value() reflects the last setIndex. Both elementCount and -1 are outside 0..3 and read zero, and
// a later in-range index restores the real value.
TEST_F(ParameterExprTest, SetIndexLoadsTheElementAndZeroOutsideTheValues)
{
    zqFurloAttrVar& p = *attributes.at("P");
    p.setIndex(2);
    EXPECT_EQ(p.value(), toV3d(pValues[2]));
    p.setIndex(elementCount);
    EXPECT_EQ(p.value(), V3d(0));
    p.setIndex(3);
    EXPECT_EQ(p.value(), toV3d(pValues[3]));
    p.setIndex(-1);
    EXPECT_EQ(p.value(), V3d(0));
}

TEST_F(ParameterExprTest, AttributesWithoutValuesReadZero)
{
    // Created directly with a value count of zero, unlike emptyVector, which gets an empty value
    // vector through setAttribute; both must read as zero.
    object.setAttribute("unsampled", boost::make_shared<QZ::Attribute<float>>(0));
    setAttribute<V3f>(object, "emptyVector", {});
    // Rebuilding onto the existing table adds the two new attributes alongside the ones from the
    // fixture.
    buildVariables(object, attributes);

    for (const char* name : {"unsampled", "emptyVector"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(attributes.at(name)->count(), 0u);
        EXPECT_EQ(attributes.at(name)->value(), V3d(0));
    }
    // 0 * 2 + 1 gives the scalar 1, added to the zero vector it becomes (1, 1, 1).
    auto expr = expression("$unsampled * 2 + 1 + $emptyVector");
    ASSERT_TRUE(expr->compile());
    EXPECT_EQ(expr->evaluate(), V3d(1));
}

// Samples 2 at time 0 and 6 at time 1; at time 0.25 the variable reads 2 + 0.25 * (6 - 2) = 3, a
// linear blend.
TEST_F(ParameterExprTest, TimeVaryingAttributeIsReadAtTheObjectsTime)
{
    object.setTime(0.0f);
    object.createAttribute<float>("grow", 1, QZ::TemporalVarying)->writableValues() = {2.0f};
    object.setTime(1.0f);
    object.createAttribute<float>("grow", 1, QZ::TemporalVarying)->writableValues() = {6.0f};
    object.setTime(0.25f);
    buildVariables(object, attributes);

    auto expr = expression("$grow");
    ASSERT_TRUE(expr->compile());
    EXPECT_EQ(expr->evaluate(), V3d(3.0));
}

TEST_F(ParameterExprTest, GraphVariablesReplaceObjectAttributesOfTheSameName)
{
    QZ::GeoObject internal("furlo_variables_internal", QZ::KindNone);
    setAttribute<float>(internal, "s", {42.0f});
    setAttribute<float>(internal, "F", {12.0f});
    // A second buildVariables on the same table replaces s (now one element, 42) and adds F, while
    // n from the first build stays, so the sum is 42 + 12 + 3 = 57.
    buildVariables(internal, attributes);

    EXPECT_EQ(attributes.at("s")->count(), 1u);
    auto expr = expression("$s + $F + $n");
    ASSERT_TRUE(expr->compile());
    EXPECT_EQ(expr->evaluate(), V3d(42.0 + 12.0 + nValues[0]));
}

TEST_F(ParameterExprTest, LocalVariableShadowsAttributeAndFollowsSetValue)
{
    // A default-constructed local is scalar; passing true makes it a vector. The local s hides the
    // attribute s of the same name.
    locals["s"] = std::make_unique<zqFurloLocalVar>();
    locals["offset"] = std::make_unique<zqFurloLocalVar>(true);
    auto scalar = expression("$s");
    auto vector = expression("$offset + $P");
    ASSERT_TRUE(scalar->compile());
    ASSERT_TRUE(vector->compile());

    for (int i = 0; i < elementCount; ++i) {
        SCOPED_TRACE(i);
        setIndex(i);
        // Values set after compile are picked up by each evaluate without recompiling.
        locals["s"]->setValue(V3d(100 + i), false);
        locals["offset"]->setValue(V3d(i, 2 * i, 3 * i), true);
        EXPECT_EQ(scalar->evaluate(), V3d(100 + i));
        EXPECT_EQ(vector->evaluate(), V3d(i, 2 * i, 3 * i) + toV3d(pValues[i]));
    }
}

TEST(LocalVariable, KeepsItsKindWhateverTheValueGiven)
{
    zqFurloLocalVarTable locals;
    locals["a"] = std::make_unique<zqFurloLocalVar>();
    locals["b"] = std::make_unique<zqFurloLocalVar>(true);
    EXPECT_FALSE(locals["a"]->isVector());
    EXPECT_TRUE(locals["b"]->isVector());

    // Each value is flagged against its variable's kind: the scalar a reads only x (1, so 1 * 10 +
    // 1 = 11), and the vector b, given a scalar-flagged 7, reads 7 in every component.
    locals["a"]->setValue(V3d(1, 2, 3), true);
    locals["b"]->setValue(V3d(7, 8, 9), false);
    // A scalar variable writing three components would overwrite the slots
    // the expression keeps its other values in.
    zqFurloParameterExpr a("$a * 10 + 1", nullptr, &locals);
    zqFurloParameterExpr b("$b", nullptr, &locals);
    ASSERT_TRUE(a.compile());
    ASSERT_TRUE(b.compile());
    EXPECT_EQ(a.evaluate(), V3d(11));
    EXPECT_EQ(b.evaluate(), V3d(7));
    // The return type follows the kind each variable was created with, not the flag of the value
    // last given.
    EXPECT_EQ(a.returnType().dim(), 1);
    EXPECT_EQ(b.returnType().dim(), 3);
}

// ---------------------------------------------------------------------------
// Evaluation

TEST_F(ParameterExprTest, ConstantExpressions)
{
    // constant is what isConstant must report after a successful compile.
    struct Case {
        const char* text;
        V3d value;
        bool constant;
    };
    // A local assignment and builtin calls on literals still fold to a constant, whereas any
    // reference to a varying variable keeps the expression varying even where its value cancels
    // out.
    const Case cases[] = {
        {"1", V3d(1), true},
        {"[1, 2, 3]", V3d(1, 2, 3), true},
        {"1e6", V3d(1e6), true},
        {"x = 2; [x, x * 3, -x]", V3d(2, 6, -2), true},
        {"clamp(5, 0, 1) + cos(0)", V3d(2), true},
        {"1 + 2", V3d(3), true},
        {"$s", V3d(sValues[0]), false},
        // KSeExpr calls this constant; folded, every element would share one draw
        {"rand() * 0 + 1", V3d(1), false},
        {"$P * 0 + 1", V3d(1), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto expr = expression(c.text);
        ASSERT_TRUE(expr->compile());
        EXPECT_EQ(expr->isConstant(), c.constant);
        EXPECT_EQ(expr->evaluate(), c.value);
        // A successful compile leaves no error messages.
        EXPECT_TRUE(expr->errorMessages().empty());
    }
}

// One compiled expression per case, rebound to each element in turn.
TEST_F(ParameterExprTest, AttributeVariablesFollowTheElementIndex)
{
    struct Case {
        const char* text;
        std::function<V3d(int)> expected;
    };
    // "$n / 2" divides in double: for n = -2 it gives -1 and for 3 it gives 1.5, not an integer
    // quotient.
    const Case cases[] = {
        // a scalar attribute used as a whole vector gives (v, v, v)
        {"$s", [](int i) { return V3d(sValues[i]); }},
        {"$s * 2", [](int i) { return V3d(2.0 * sValues[i]); }},
        {"$n", [](int i) { return V3d(nValues[i]); }},
        {"$n / 2", [](int i) { return V3d(nValues[i] / 2.0); }},
        // a vector attribute is whole; a scalar parameter reads its x
        {"$P", [](int i) { return toV3d(pValues[i]); }},
        {" ( $P ) ", [](int i) { return toV3d(pValues[i]); }},
        {"$P[1]", [](int i) { return V3d(pValues[i].y); }},
        {"$P[2] - $P[0]", [](int i) { return V3d(double(pValues[i].z) - double(pValues[i].x)); }},
        {"$Cd", [](int i) { return toV3d(cdValues[i]); }},
        {"$s < 0.5 ? 1 : 2", [](int i) { return V3d(sValues[i] < 0.5f ? 1 : 2); }},
        {"$n > 0 ? $P : $Cd", [](int i) { return nValues[i] > 0 ? toV3d(pValues[i]) : toV3d(cdValues[i]); }},
        {"$s * $P", [](int i) { return double(sValues[i]) * toV3d(pValues[i]); }},
        {"$P + $n", [](int i) { return toV3d(pValues[i]) + V3d(nValues[i]); }},
        {"[$n, $s, $Cd[2]]", [](int i) { return V3d(nValues[i], sValues[i], cdValues[i].z); }},
        {"max($s, 0.5)", [](int i) { return V3d(std::max(double(sValues[i]), 0.5)); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        setIndex(0);
        auto expr = expression(c.text);
        ASSERT_TRUE(expr->compile());
        EXPECT_FALSE(expr->isConstant());
        // Revisiting element 1 after 3 shows a result depends only on the current index, not on
        // the elements evaluated before.
        for (int i : {0, 1, 2, 3, 1}) {
            setIndex(i);
            EXPECT_EQ(expr->evaluate(), c.expected(i)) << "element " << i;
        }
    }
}

// Each result is compared with KSeExpr's builtins called directly on the element's P converted to
// KSeExpr's vector, so the wrapper must pass its argument through unchanged.
TEST_F(ParameterExprTest, NoiseFunctionsMatchKSeExprsOwn)
{
    struct Case {
        const char* text;
        std::function<V3d(const KSeExpr::Vec3d&)> expected;
    };
    const Case cases[] = {
        {"noise($P)", [](const KSeExpr::Vec3d& p) { return V3d(KSeExpr::noise(1, &p)); }},
        {"vnoise($P)",
         [](const KSeExpr::Vec3d& p) {
             const KSeExpr::Vec3d v = KSeExpr::vnoise(p);
             return V3d(v[0], v[1], v[2]);
         }},
        {"turbulence($P)", [](const KSeExpr::Vec3d& p) { return V3d(KSeExpr::turbulence(1, &p)); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto expr = expression(c.text);
        ASSERT_TRUE(expr->compile());
        for (int i = 0; i < elementCount; ++i) {
            setIndex(i);
            const V3d value = expr->evaluate();
            const V3d expected = c.expected(toVec3d(pValues[i]));
            for (int k = 0; k < 3; ++k)
                EXPECT_DOUBLE_EQ(value[k], expected[k]) << "element " << i << " component " << k;
        }
    }
}

// Division by zero follows IEEE doubles: 1/0 is +inf, -1/0 is -inf, 0/0 is NaN, and no error
// message is recorded.
TEST_F(ParameterExprTest, DivisionByZeroGivesNonFiniteValuesWithoutError)
{
    struct Case {
        const char* text;
        double value;
    };
    const double inf = std::numeric_limits<double>::infinity();
    const Case cases[] = {{"1/0", inf}, {"-1/0", -inf}, {"$s / 0", inf}, {"0/0", std::nan("")}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto expr = expression(c.text);
        ASSERT_TRUE(expr->compile());
        EXPECT_TRUE(expr->errorMessages().empty());
        const V3d value = expr->evaluate();
        for (int k = 0; k < 3; ++k) {
            // NaN never compares equal to itself, so it is checked with isnan instead.
            if (std::isnan(c.value))
                EXPECT_TRUE(std::isnan(value[k]));
            else
                EXPECT_EQ(value[k], c.value);
        }
    }
}

// evaluate before any compile, and after a failed compile, returns zero, and neither counts as
// constant.
TEST_F(ParameterExprTest, ExpressionThatDidNotCompileYieldsZero)
{
    auto uncompiled = expression("[1, 2, 3]");
    EXPECT_EQ(uncompiled->evaluate(), V3d(0));
    EXPECT_FALSE(uncompiled->isConstant());

    auto broken = expression("$missing + 1");
    EXPECT_FALSE(broken->compile());
    EXPECT_EQ(broken->evaluate(), V3d(0));
    EXPECT_FALSE(broken->isConstant());
}

TEST_F(ParameterExprTest, EvaluationAllocatesNothing)
{
    locals["k"] = std::make_unique<zqFurloLocalVar>();
    // The condition $s < 0.5 is true for elements 0 and 1 and false for 2 and 3, so both branches,
    // the local and both noise functions run inside the counted loop.
    auto expr = expression("$P[1] * 0.5 + noise($P) + ($s < 0.5 ? $k : vnoise($Cd)[0])");
    ASSERT_TRUE(expr->compile());
    // The warm-up evaluate keeps any one-time setup out of the counted loop.
    expr->evaluate();

    const long before = gAllocations.load();
    V3d sum(0);
    for (int round = 0; round < 100; ++round) {
        for (int i = 0; i < elementCount; ++i) {
            setIndex(i);
            locals["k"]->setValue(V3d(i), false);
            sum += expr->evaluate();
        }
    }
    const long allocations = gAllocations.load() - before;
    EXPECT_EQ(allocations, 0);
    // Checking the sum keeps the loop's results in use.
    EXPECT_TRUE(std::isfinite(sum.x));
}

// Each worker builds its own variables and expression, as the node's
// per-thread data does; the values must match one thread's.
TEST(ParameterExprThreads, PerThreadExpressionsMatchSequentialEvaluation)
{
    // Enough elements that the parallel loop below is split into many chunks across threads.
    constexpr int count = 10000;
    QZ::GeoObject object("many", QZ::KindParticles);
    std::vector<V3f> positions(count);
    std::vector<float> scales(count);
    for (int i = 0; i < count; ++i) {
        positions[i] = V3f(i * 0.013f, std::sin(i * 0.1f) * 4.0f, (i % 97) * 0.37f);
        // The scales cycle through 0 to 12/13, so both branches of "$s < 0.5" occur.
        scales[i] = float(i % 13) / 13.0f;
    }
    setAttribute(object, "P", positions);
    setAttribute(object, "s", scales);
    const std::string text = "$P[1] * 0.5 + noise($P) * $s + ($s < 0.5 ? vnoise($P) : [1, 2, 3])";

    struct Block {
        zqFurloAttrVarTable variables;
        std::unique_ptr<zqFurloParameterExpr> expr;
    };
    auto prepare = [&](Block& block) {
        buildVariables(object, block.variables);
        // Only attributes are bound; the text uses no locals.
        block.expr = std::make_unique<zqFurloParameterExpr>(text, &block.variables);
        return block.expr->compile();
    };
    auto evaluate = [](Block& block, int i) {
        block.variables.at("P")->setIndex(i);
        block.variables.at("s")->setIndex(i);
        return block.expr->evaluate();
    };

    Block single;
    ASSERT_TRUE(prepare(single));
    std::vector<V3d> sequential(count);
    for (int i = 0; i < count; ++i)
        sequential[i] = evaluate(single, i);

    // Each thread default-constructs its own Block on its first local() call and reuses it for
    // every later chunk it runs.
    tbb::enumerable_thread_specific<Block> blocks;
    std::atomic<bool> compiled{true};
    std::vector<V3d> parallel(count);
    // A grain of 16 splits the 10000 elements into many chunks, so a thread evaluates chunks out
    // of order with one expression.
    tbb::parallel_for(tbb::blocked_range<int>(0, count, 16), [&](const tbb::blocked_range<int>& range) {
        Block& block = blocks.local();
        // Prepares a thread's block only once, when it has no expression yet; a failed compile on
        // any thread clears the shared flag.
        if (!block.expr && !prepare(block))
            compiled = false;
        for (int i = range.begin(); i != range.end(); ++i)
            parallel[size_t(i)] = evaluate(block, i);
    });

    ASSERT_TRUE(compiled);
    for (int i = 0; i < count; ++i)
        ASSERT_EQ(parallel[i], sequential[i]) << "element " << i;
}

// ---------------------------------------------------------------------------
// Errors

TEST_F(ParameterExprTest, ErrorsReadAsOneEnglishLinePerRootCause)
{
    struct Case {
        const char* text;
        // syntaxValid is false only for parse failures; unknown names, arity and type errors still
        // parse.
        bool syntaxValid;
        std::vector<std::string> messages;
    };
    // Each root cause is reported once: "($foo + 1) * $foo" names $foo once, whereas "$foo + $bar"
    // reports two lines. Positions count from 1, so in "$s $s" the second $s starts at character
    // 4.
    const Case cases[] = {
        {"1 +", false, {"Unexpected end of expression"}},
        {"[1, 2", false, {"Unexpected end of expression"}},
        {"1 +* 2", false, {"Syntax error near \"*\" at character 4"}},
        {"noise($P", false, {"Unexpected end of expression"}},
        {"$s $s", false, {"Syntax error near \"$s\" at character 4"}},
        {"", false, {"Unexpected end of expression"}},
        {"$foo", true, {"No variable named $foo"}},
        {"$foo + 1", true, {"No variable named $foo"}},
        {"($foo + 1) * $foo", true, {"No variable named $foo"}},
        {"noise($foo)", true, {"No variable named $foo"}},
        {"$foo < 1 ? 1 : 2", true, {"No variable named $foo"}},
        {"$foo + $bar", true, {"No variable named $foo", "No variable named $bar"}},
        {"$ws", true, {"No variable named $ws"}},
        {"foo(1)", true, {"Function foo has no definition"}},
        {"noise($P) + foo($s)", true, {"Function foo has no definition"}},
        {"clamp($s)", true, {"Too few args for function clamp"}},
        {"clamp($foo)", true, {"Too few args for function clamp", "No variable named $foo"}},
        {"\"text\"", true, {"Expression generated type String incompatible with desired type Float[3]"}},
        {"[1, 2]", true, {"Expression generated type Float[2] incompatible with desired type Float[3]"}},
        {"1 + [1, 2] * $P", true, {"Type mismatch. First: Float[2] Second: Float[3]"}},
        {"rand(1, 2, 3, 4)", true, {"Too many args for function rand"}},
        {"rand(\"a\")", true, {"Expected Float for argument, got String"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto expr = expression(c.text);
        EXPECT_EQ(expr->syntaxValid(), c.syntaxValid);
        EXPECT_FALSE(expr->compile());
        EXPECT_EQ(expr->errorMessages(), c.messages);
    }
}

// syntaxValid needs no variable tables: an expression made from text alone parses $anything, and
// only the dangling operator fails.
TEST_F(ParameterExprTest, SyntaxValidIgnoresBinding)
{
    EXPECT_TRUE(expression("$P[1] * 0.5")->syntaxValid());
    EXPECT_TRUE(zqFurloParameterExpr("$anything + 1").syntaxValid());
    EXPECT_FALSE(zqFurloParameterExpr("$anything +").syntaxValid());
}

// ---------------------------------------------------------------------------
// rand

// Expressions whose rand() draws from the fixture's state, as a node's
// per-thread data binds them.
class RandExprTest : public ParameterExprTest
{
protected:
    // Seed 7 is the node seed every rand test compares against.
    RandExprTest() { state.seed = 7; }

    // Binds rand() to the given state, or to the fixture's when none is given, under the named
    // stream; "length" is the reference stream.
    std::unique_ptr<zqFurloParameterExpr> bound(const std::string& text, const std::string& stream = "length",
                                                const zqFurloRandState* rand = nullptr)
    {
        auto expr = expression(text);
        expr->bindRand(rand ? rand : &state, stream);
        return expr;
    }

    // The expression's first component for elements 0 .. count-1 of `rand`
    // (the fixture's state when null), no vertex loaded.
    static std::vector<double> draws(zqFurloParameterExpr& expr, zqFurloRandState& rand, int count = 50)
    {
        std::vector<double> values;
        for (int i = 0; i < count; ++i) {
            // Each iteration sets the element and resets the vertex, so every draw is an
            // element-level draw independent of the previous iteration.
            rand.element = i;
            rand.vertex = -1;
            values.push_back(expr.evaluate().x);
        }
        return values;
    }

    zqFurloRandState state;
};

TEST_F(RandExprTest, RandIsNeverConstantAndStaysBetweenItsBounds)
{
    struct Case {
        const char* text;
        double low, high;
        bool highIncluded;
    };
    // rand(4, 2) accepts reversed bounds and includes 4. rand(10, 10 + $s) uses the largest s
    // (0.9, element 3) as the case's high, because the upper bound varies per element.
    const Case cases[] = {
        {"rand()", 0, 1, false},
        {"rand(2, 5)", 2, 5, false},
        {"rand(-3, -1)", -3, -1, false},
        // KSeExpr's one-argument form: the argument is the minimum, 1 the maximum
        {"rand(5)", 1, 5, true},
        {"rand(4, 2)", 2, 4, true},
        {"rand(0, 10, 3)", 0, 10, false},
        {"rand(10, 10 + $s)", 10, 10 + sValues[3], false},
        {"rand(2, 2)", 2, 2, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto expr = bound(c.text);
        ASSERT_TRUE(expr->compile());
        EXPECT_FALSE(expr->isConstant());
        // Starting with lowest at the high bound and highest at the low bound makes the first draw
        // set both.
        double lowest = c.high, highest = c.low;
        for (int i = 0; i < 200; ++i) {
            setIndex(i % elementCount);
            state.element = i;
            const V3d value = expr->evaluate();
            // A draw is one scalar repeated in all three components.
            EXPECT_EQ(value.y, value.x);
            EXPECT_EQ(value.z, value.x);
            EXPECT_GE(value.x, c.low) << "element " << i;
            if (c.highIncluded)
                EXPECT_LE(value.x, c.high) << "element " << i;
            else
                EXPECT_LT(value.x, c.high) << "element " << i;
            lowest = std::min(lowest, value.x);
            highest = std::max(highest, value.x);
        }
        // 200 draws cover most of the range
        EXPECT_GE(highest - lowest, 0.8 * (c.high - c.low));
    }
}

TEST_F(RandExprTest, EachElementAndVertexDrawsItsOwnNumberAndDrawsItAgain)
{
    auto expr = bound("rand()");
    ASSERT_TRUE(expr->compile());
    const std::vector<double> first = draws(*expr, state, 100);
    // 100 distinct values: every element draws its own number.
    EXPECT_EQ(std::set<double>(first.begin(), first.end()).size(), first.size());
    // in another order, on another compiled copy (another thread's)
    auto copy = bound("rand()");
    ASSERT_TRUE(copy->compile());
    // Reverse order on a second compiled copy gives the same numbers, so a draw depends only on
    // the bound state's seed, stream, element and vertex, not on draw order or on which copy
    // draws.
    for (int i = 99; i >= 0; --i) {
        state.element = i;
        state.vertex = -1;
        EXPECT_EQ(copy->evaluate().x, first[size_t(i)]) << "element " << i;
        EXPECT_EQ(expr->evaluate().x, first[size_t(i)]) << "element " << i;
    }

    state.element = 3;
    std::set<double> perVertex;
    for (int v = 0; v < 20; ++v) {
        state.vertex = v;
        perVertex.insert(expr->evaluate().x);
    }
    // Twenty vertices of element 3 draw twenty distinct numbers, none equal to the element-level
    // draw, which returns once the vertex is -1 again.
    EXPECT_EQ(perVertex.size(), 20u);
    EXPECT_EQ(perVertex.count(first[3]), 0u);
    state.vertex = -1;
    EXPECT_EQ(expr->evaluate().x, first[3]);
}

TEST_F(RandExprTest, EveryCallDrawsItsOwnNumber)
{
    auto single = bound("rand()");
    auto sum = bound("rand() + rand()");
    auto twice = bound("2 * rand()");
    auto vector = bound("[rand(), rand(), rand()]");
    auto nested = bound("rand(rand(), 2)");
    for (auto* expr : {single.get(), sum.get(), twice.get(), vector.get(), nested.get()})
        ASSERT_TRUE(expr->compile());
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        state.element = i;
        const double a = single->evaluate().x;
        // 2 * rand() equals twice the single draw, so the first call in one expression draws what
        // the first call in another does; the second call of rand() + rand() draws something else.
        EXPECT_EQ(twice->evaluate().x, 2 * a);
        EXPECT_NE(sum->evaluate().x, 2 * a);
        const V3d v = vector->evaluate();
        EXPECT_NE(v.x, v.y);
        EXPECT_NE(v.y, v.z);
        EXPECT_NE(v.x, v.z);
        const double n = nested->evaluate().x;
        // The inner rand() lies in [0, 1), so the outer draw stays in [0, 2).
        EXPECT_GE(n, 0.0);
        EXPECT_LT(n, 2.0);
    }
}

// Against rand(0, 1) in the stream "length" of node seed 7: what changes the
// draws and what does not.
TEST_F(RandExprTest, SeedArgumentStreamAndNodeSeedChooseTheNumbers)
{
    zqFurloRandState otherNode;
    // Differs from the fixture's state only in the node seed.
    otherNode.seed = 8;
    struct Case {
        const char* name;
        const char* text;
        const char* stream;
        zqFurloRandState* rand;
        bool same;
    };
    // A third argument of 0 draws as if none were given; any other seed, including 1.5 and a
    // per-element $n + 1000, changes every draw, as do another stream name and another node seed.
    const Case cases[] = {
        {"same text", "rand(0, 1)", "length", &state, true},
        {"no arguments", "rand()", "length", &state, true},
        {"seed 0 is no seed", "rand(0, 1, 0)", "length", &state, true},
        {"seed 1", "rand(0, 1, 1)", "length", &state, false},
        {"seed 2", "rand(0, 1, 2)", "length", &state, false},
        {"seed 1.5", "rand(0, 1, 1.5)", "length", &state, false},
        {"varying seed", "rand(0, 1, $n + 1000)", "length", &state, false},
        {"other parameter", "rand(0, 1)", "width", &state, false},
        {"other node", "rand(0, 1)", "length", &otherNode, false},
    };
    auto base = bound("rand(0, 1)");
    ASSERT_TRUE(base->compile());
    const std::vector<double> expected = draws(*base, state);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto expr = bound(c.text, c.stream, c.rand);
        ASSERT_TRUE(expr->compile());
        const std::vector<double> values = draws(*expr, *c.rand);
        if (c.same) {
            EXPECT_EQ(values, expected);
            continue;
        }
        for (size_t i = 0; i < values.size(); ++i)
            EXPECT_NE(values[i], expected[i]) << "element " << i;
    }

    auto seedOne = bound("rand(0, 1, 1)");
    auto seedTwo = bound("rand(0, 1, 2)");
    ASSERT_TRUE(seedOne->compile());
    ASSERT_TRUE(seedTwo->compile());
    // Seeds 1 and 2 must also differ from each other at every element, not only from the unseeded
    // draws.
    const std::vector<double> one = draws(*seedOne, state), two = draws(*seedTwo, state);
    for (size_t i = 0; i < one.size(); ++i)
        EXPECT_NE(one[i], two[i]) << "element " << i;
}

TEST_F(RandExprTest, WithoutAStateRandDrawsTheSameNumbersEveryTime)
{
    // No bindRand here: draws repeat across evaluates and across separate expressions, yet call
    // sites still differ and bounds still hold.
    zqFurloParameterExpr first("[rand(), rand(), rand(2, 3)]");
    zqFurloParameterExpr second("[rand(), rand(), rand(2, 3)]");
    ASSERT_TRUE(first.compile());
    ASSERT_TRUE(second.compile());
    EXPECT_FALSE(first.isConstant());
    const V3d value = first.evaluate();
    EXPECT_EQ(first.evaluate(), value);
    EXPECT_EQ(second.evaluate(), value);
    EXPECT_NE(value.x, value.y);
    EXPECT_GE(value.x, 0.0);
    EXPECT_LT(value.y, 1.0);
    EXPECT_GE(value.z, 2.0);
    EXPECT_LT(value.z, 3.0);
}

TEST_F(RandExprTest, DrawingAllocatesNothing)
{
    // Covers a plain draw plus one with per-element bounds and seed, with the vertex changing on
    // each evaluate.
    auto expr = bound("rand() + rand(0, $s, $n) * $P");
    ASSERT_TRUE(expr->compile());
    expr->evaluate();

    const long before = gAllocations.load();
    V3d sum(0);
    for (int i = 0; i < 400; ++i) {
        setIndex(i % elementCount);
        state.element = i;
        state.vertex = i % 7;
        sum += expr->evaluate();
    }
    EXPECT_EQ(gAllocations.load() - before, 0);
    EXPECT_TRUE(std::isfinite(sum.x));
}

// ---------------------------------------------------------------------------
// The vector pass-through function

// An expression that names the pass-through function "toWorld", as no
// parameter expression does.
class ToWorldExpr : public zqFurloParameterExpr
{
public:
    using zqFurloParameterExpr::zqFurloParameterExpr;

    KSeExpr::ExprFunc* resolveFunc(const std::string& name) const override
    {
        // Only the exact name "toWorld" resolves here.
        return name == "toWorld" ? mFunction.record() : nullptr;
    }

private:
    mutable zqFurloToWorldFunction mFunction;
};

TEST_F(ParameterExprTest, ToWorldReturnsItsArgumentAsAVector)
{
    struct Case {
        const char* text;
        std::function<V3d(int)> expected;
    };
    // A scalar argument comes back as (s, s, s), and indexing the result reads one component.
    const Case cases[] = {
        {"toWorld($P)", [](int i) { return toV3d(pValues[i]); }},
        {"toWorld($s)", [](int i) { return V3d(sValues[i]); }},
        {"toWorld($Cd)[2] + 1", [](int i) { return V3d(cdValues[i].z + 1.0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ToWorldExpr expr(c.text, &attributes);
        ASSERT_TRUE(expr.compile());
        for (int i = 0; i < elementCount; ++i) {
            setIndex(i);
            EXPECT_EQ(expr.evaluate(), c.expected(i)) << "element " << i;
        }
    }
    ToWorldExpr vectorFromScalar("toWorld($s)", &attributes);
    ASSERT_TRUE(vectorFromScalar.compile());
    // Even for a scalar argument the return type has three components.
    EXPECT_EQ(vectorFromScalar.returnType().dim(), 3);
}

TEST_F(ParameterExprTest, ToWorldTakesOneArgumentAndIsUnknownToParameters)
{
    ToWorldExpr twoArguments("toWorld($P, $P)", &attributes);
    EXPECT_FALSE(twoArguments.compile());
    // One argument only: a second one is reported as too many.
    EXPECT_EQ(twoArguments.errorMessages(), std::vector<std::string>{"Too many args for function toWorld"});

    auto parameter = expression("toWorld($P)");
    // The base class does not resolve toWorld, so a plain parameter expression cannot call it.
    EXPECT_FALSE(parameter->compile());
    EXPECT_EQ(parameter->errorMessages(), std::vector<std::string>{"Function toWorld has no definition"});
}

} // namespace
