// The expression of a numeric node parameter, bound to the variables of the
// object being cooked.
#pragma once

#include "zqFurloAttrVar.h"

#include <KSeExpr/ExprFunc.h>
#include <KSeExpr/ExprFuncX.h>
#include <KSeExpr/Expression.h>

#include <Imath/ImathVec.h>

#include <string>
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

/// A parameter's expression text compiled against an object's attribute
/// variables and a node's local variables; the result is always a 3-vector.
///
/// A name "$x" is the local variable "x" when there is one, else the
/// attribute variable "x". Functions are KSeExpr's built-ins only.
///
/// Not thread safe: each thread compiles and evaluates its own copy. The
/// tables are referenced, not owned, and must outlive the expression.
class zqFurloParameterExpr : public KSeExpr::Expression
{
public:
    explicit zqFurloParameterExpr(const std::string& text, const zqFurloAttrVarTable* attributes = nullptr,
                                  const zqFurloLocalVarTable* locals = nullptr);

    /// Parses and binds the text; true when that succeeded. KSeExpr reads
    /// the variables once while it builds the program, so they must hold
    /// valid values (every variable starts at element 0).
    bool compile();
    /// Whether the text parses, whatever its variables and functions.
    bool syntaxValid() const;
    /// One English line per problem found by compile(); a problem caused by
    /// another (a type clash with an unknown variable) is not repeated.
    std::vector<std::string> errorMessages() const;
    /// True for a compiled expression that reads no variable; its value can
    /// be taken once per object. KSeExpr counts rand() without a seed among
    /// these: it draws that number once, while compiling.
    bool isConstant() const;
    /// The value for the variables' current elements: (0, 0, 0) when the
    /// expression did not compile, (v, v, v) for a scalar v. A division by
    /// zero gives inf or nan, which is returned as is.
    Imath::V3d evaluate() const { return mConstant ? mConstantValue : evaluateTree(); }

    KSeExpr::ExprVarRef* resolveVar(const std::string& name) const override;

    /// The attribute variables the compiled text reads, each once.
    const std::vector<zqFurloAttrVar*>& attributeVariables() const { return mReadVariables; }

private:
    Imath::V3d evaluateTree() const;

    const zqFurloAttrVarTable* mAttributes;
    const zqFurloLocalVarTable* mLocals;
    mutable std::vector<zqFurloAttrVar*> mReadVariables;
    bool mCompiled = false;
    bool mScalar = false;
    // A constant's value, taken at compile time: running the interpreter
    // for it costs more than the rest of an element's work.
    bool mConstant = false;
    Imath::V3d mConstantValue{0.0};
};
