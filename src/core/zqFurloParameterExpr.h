// The expression of a numeric node parameter, bound to the variables of the
// object being cooked.
#pragma once

#include "zqFurloAttrVar.h"

#include <KSeExpr/ExprFunc.h>
#include <KSeExpr/ExprFuncX.h>
#include <KSeExpr/Expression.h>

#include <Imath/ImathVec.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

/// Returns its argument, taken as a 3-vector, unchanged. Each node's
/// per-thread data owns one (zqFurloToWorldFunction), but no name resolves
/// to it, so expressions cannot call it.
class zqFurloSeExprToWorldFunc final : public KSeExpr::ExprFuncSimple
{
public:
    zqFurloSeExprToWorldFunc() : KSeExpr::ExprFuncSimple(true) {}

    KSeExpr::ExprType prep(KSeExpr::ExprFuncNode* node, bool scalarWanted,
                           KSeExpr::ExprVarEnvBuilder& envBuilder) const override;
    KSeExpr::ExprFuncNode::Data* evalConstant(const KSeExpr::ExprFuncNode* node, ArgHandle args) const override;
    void eval(ArgHandle args) override;
};

/// zqFurloSeExprToWorldFunc with the function record that accepts exactly
/// one argument, the form an expression's resolveFunc hands out.
class zqFurloToWorldFunction
{
public:
    zqFurloToWorldFunction() = default;
    zqFurloToWorldFunction(const zqFurloToWorldFunction&) = delete;
    zqFurloToWorldFunction& operator=(const zqFurloToWorldFunction&) = delete;

    KSeExpr::ExprFunc* record() { return &mRecord; }

private:
    zqFurloSeExprToWorldFunc mFunc;
    KSeExpr::ExprFunc mRecord{mFunc, 1, 1};
};

/// What the rand() draws of a node's expressions depend on besides the
/// expression itself. Each node's per-thread data owns one and keeps it at
/// the element and vertex it loaded, so that a draw is a function of these
/// numbers alone, whichever thread makes it and whatever it drew before.
struct zqFurloRandState
{
    /// Hash seed of the node: graph seed, node id and object name. Read
    /// when an expression compiles.
    uint64_t seed = 0;
    int32_t element = 0;
    /// -1 while the node has loaded no vertex of the current element.
    int32_t vertex = -1;
};

/// rand(), rand(min), rand(min, max) and rand(min, max, seed) as KSeExpr
/// writes them: a number between min (0 when not given) and max (1 when not
/// given), min included and max not; a seed of 0 is the same as none.
/// KSeExpr's own rand passes for a constant and draws from a generator in
/// evaluation order, so a folded value is shared by every element and an
/// unfolded one depends on the thread. Here every evaluation draws from an
/// Imath::Rand32 seeded with an XXH64 hash of the rand state's seed, element
/// and vertex, the stream of the expression (its parameter), the call's
/// place among the expression's rand calls, and the seed argument.
class zqFurloSeExprRandFunc final : public KSeExpr::ExprFuncSimple
{
public:
    zqFurloSeExprRandFunc() : KSeExpr::ExprFuncSimple(true) {}

    /// The record, taking 0 to 3 arguments, that "rand" resolves to.
    static KSeExpr::ExprFunc* record();

    KSeExpr::ExprType prep(KSeExpr::ExprFuncNode* node, bool scalarWanted,
                           KSeExpr::ExprVarEnvBuilder& envBuilder) const override;
    KSeExpr::ExprFuncNode::Data* evalConstant(const KSeExpr::ExprFuncNode* node, ArgHandle args) const override;
    void eval(ArgHandle args) override;

    /// One rand call of one compiled expression: what its draws read.
    struct Site : KSeExpr::ExprFuncNode::Data
    {
        const zqFurloRandState* state = nullptr;
        uint64_t hashSeed = 0;
    };
};

/// The rand call sites of one expression. zqFurloParameterExpr derives from
/// it ahead of KSeExpr::Expression so that the sites outlive the expression's
/// tree: KSeExpr's call nodes look at their data when they are destroyed.
class zqFurloRandSites
{
protected:
    zqFurloRandSites() = default;
    ~zqFurloRandSites() = default;

    mutable std::vector<std::pair<const KSeExpr::ExprFuncNode*, std::unique_ptr<zqFurloSeExprRandFunc::Site>>>
        mRandSites;
};

/// A parameter's expression text compiled against an object's attribute
/// variables and a node's local variables; the result is always a 3-vector.
///
/// A name "$x" is the local variable "x" when there is one, else the
/// attribute variable "x". Functions are KSeExpr's built-ins, but "rand" is
/// zqFurloSeExprRandFunc: a fresh draw per evaluation, seeded from the rand
/// state bound with bindRand. An expression with no state bound (one made
/// outside a node) draws as if at element 0, vertex -1, of a node seed of 0,
/// in a stream of its own: the same numbers every time, one per call.
///
/// Not thread safe: each thread compiles and evaluates its own copy. The
/// tables are referenced, not owned, and must outlive the expression.
class zqFurloParameterExpr : private zqFurloRandSites, public KSeExpr::Expression
{
public:
    explicit zqFurloParameterExpr(const std::string& text, const zqFurloAttrVarTable* attributes = nullptr,
                                  const zqFurloLocalVarTable* locals = nullptr);

    /// Makes rand() draw from `state` (referenced, not owned), in the stream
    /// named `stream`: expressions of different streams draw differently for
    /// the same element. Call before compile().
    void bindRand(const zqFurloRandState* state, const std::string& stream);

    /// Parses and binds the text; true when that succeeded. KSeExpr reads
    /// the variables once while it builds the program, so they must hold
    /// valid values (every variable starts at element 0).
    bool compile();
    /// Whether the text parses, whatever its variables and functions.
    bool syntaxValid() const;
    /// One English line per problem found by compile(); a problem caused by
    /// another (a type clash with an unknown variable) is not repeated.
    std::vector<std::string> errorMessages() const;
    /// True for a compiled expression that reads no variable and calls no
    /// rand(); its value can be taken once per object.
    bool isConstant() const;
    /// The value for the variables' current elements: (0, 0, 0) when the
    /// expression did not compile, (v, v, v) for a scalar v. A division by
    /// zero gives inf or nan, which is returned as is.
    Imath::V3d evaluate() const
    {
        return mConstant ? mConstantValue : mVariable ? readVariable() : evaluateTree();
    }

    KSeExpr::ExprVarRef* resolveVar(const std::string& name) const override;
    KSeExpr::ExprFunc* resolveFunc(const std::string& name) const override;

    /// The attribute variables the compiled text reads, each once.
    const std::vector<zqFurloAttrVar*>& attributeVariables() const { return mReadVariables; }

private:
    friend class zqFurloSeExprRandFunc;

    Imath::V3d evaluateTree() const;
    Imath::V3d readVariable() const;
    /// The variable the text consists of (such as "$N"), or null.
    KSeExpr::ExprVarRef* soleVariable() const;
    /// The site of the rand call `node`, made on its first request; sites
    /// are numbered in the order KSeExpr builds them, which is the same in
    /// every compile of the same text.
    zqFurloSeExprRandFunc::Site* randSite(const KSeExpr::ExprFuncNode* node) const;

    const zqFurloAttrVarTable* mAttributes;
    const zqFurloLocalVarTable* mLocals;
    mutable std::vector<zqFurloAttrVar*> mReadVariables;
    bool mCompiled = false;
    bool mScalar = false;
    // A constant's value, taken at compile time: running the interpreter
    // for it costs more than the rest of an element's work.
    bool mConstant = false;
    Imath::V3d mConstantValue{0.0};
    // The same for a text that only names a variable: it is read directly.
    KSeExpr::ExprVarRef* mVariable = nullptr;

    const zqFurloRandState* mRandState = nullptr;
    uint64_t mRandStream = 0;
};
