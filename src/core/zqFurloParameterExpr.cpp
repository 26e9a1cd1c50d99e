/*
 * Wraps KSeExpr for parameter expressions. It resolves variables from optional local and attribute
 * tables, adds a "rand" function and a function that copies a three-component argument, and turns
 * KSeExpr's errors into readable messages. compile records whether the text bound and whether it
 * yields a scalar, then keeps either the constant value or the lone variable the expression reads.
 * Each rand call site gets its own hash seed, taken from the state seed, the bound stream name and
 * the site's creation index. A draw then hashes the state's element and vertex together with the
 * seed argument.
 */
#include "zqFurloParameterExpr.h"

#include <KSeExpr/ErrorCode.h>
#include <KSeExpr/ExprNode.h>

#include <Imath/ImathRandom.h>

#include <xxhash.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <limits>

namespace {

using Error = KSeExpr::Expression::Error;

// The English wording of KSeExpr's error codes (after ErrorCode.h); %1 and
// %2 stand for the error's first and second argument.
const char* messagePattern(KSeExpr::ErrorCode code)
{
    // The %1 and %2 placeholders are filled by fillPattern from the error's ids.
    switch (code) {
    case KSeExpr::None: return "";
    case KSeExpr::ExpectedStringOrFloatAnyD: return "Expected String or Float[d]";
    case KSeExpr::ExpectedFloatAnyD: return "Expected Float[d]";
    case KSeExpr::ExpectedFloatD: return "Expected Float[%1]";
    case KSeExpr::TypeMismatch12: return "Type mismatch. First: %1 Second: %2";
    case KSeExpr::ExpectedFloatOrFloat3: return "Expected Float or Float[3]";
    case KSeExpr::ArgumentTypeMismatch: return "Expected %1 for argument, got %2";
    case KSeExpr::WrongNumberOfArguments: return "Wrong number of arguments, should be 1 to 7";
    case KSeExpr::WrongNumberOfArgumentsMultiple3Plus1:
        return "Wrong number of arguments, should be multiple of 3 plus 1";
    case KSeExpr::WrongNumberOfArguments1Plus: return "Wrong number of arguments, should be >= 1";
    case KSeExpr::FirstArgumentNotString: return "First argument must be a string";
    case KSeExpr::IncompleteFormatSpecifier: return "Incomplete format specifier";
    case KSeExpr::UndeclaredVariable: return "No variable named %1";
    case KSeExpr::UndeclaredFunction: return "Function %1 has no definition";
    case KSeExpr::BadAssignmentOperator: return "Assignment operation has bad type: %1";
    case KSeExpr::ConditionalTypesNotCompatible: return "Types of conditional are not compatible";
    case KSeExpr::InconsistentDefinition: return "Variable %1 defined in conditionals inconsistently";
    case KSeExpr::FunctionTooFewArguments: return "Too few args for function %1";
    case KSeExpr::FunctionTooManyArguments: return "Too many args for function %1";
    case KSeExpr::ExpressionIncompatibleTypes:
        return "Expression generated type %1 incompatible with desired type %2";
    case KSeExpr::SyntaxError: return "Syntax error";
    case KSeExpr::UnexpectedEndOfExpression: return "Unexpected end of expression";
    case KSeExpr::UnexpectedEndOfFormatString: return "Unexpected end of format string";
    case KSeExpr::InvalidFormatString: return "Invalid format string, only %v or %f is allowed";
    case KSeExpr::WrongNumberOfArgumentsForFormatString: return "Wrong number of arguments for format string";
    case KSeExpr::Unknown: return "%1";
    }
    // Codes the switch does not list end here.
    return "Unknown expression error";
}

std::string fillPattern(const char* pattern, const std::vector<std::string>& args)
{
    std::string text;
    for (const char* c = pattern; *c; ++c) {
        // A % followed by any digit is consumed as a placeholder, and %1 maps to args[0]. %0 gives
        // index (size_t)-1, which matches no argument. For example, "Type mismatch. First: %1
        // Second: %2" with args {"Float", "Float[3]"} names both types.
        if (c[0] == '%' && std::isdigit(static_cast<unsigned char>(c[1]))) {
            const size_t index = size_t(c[1] - '1');
            // A placeholder without an argument is dropped, so "No variable named %1" with no ids
            // gives "No variable named ".
            if (index < args.size())
                text += args[index];
            ++c;
        } else {
            text += *c;
        }
    }
    return text;
}

// KSeExpr writes types as "<lifetime> <type>" ("constant Float[3]"); the
// lifetime means nothing to users.
std::string withoutLifetime(const std::string& type)
{
    // Removes at most one leading lifetime, so "varying Float[3]" becomes "Float[3]"; text without
    // a listed prefix comes back unchanged.
    static const char* const lifetimes[] = {"constant ", "uniform ", "varying ", "lifetime_error ",
                                            "Invalid_Lifetime "};
    for (const char* lifetime : lifetimes) {
        const std::string prefix(lifetime);
        if (type.compare(0, prefix.size(), prefix) == 0)
            return type.substr(prefix.size());
    }
    return type;
}

// The characters of `text` an error spans, clamped to the text.
std::string spannedText(const std::string& text, const Error& error)
{
    // Negative positions become 0, both ends are limited to the text length, and the end never
    // falls before the start, so substr cannot throw. For example, start 5 and end 2 in an
    // 8-character text give an empty span.
    const size_t start = std::min(size_t(std::max(error.startPos, 0)), text.size());
    const size_t end = std::clamp(size_t(std::max(error.endPos, 0)), start, text.size());
    return text.substr(start, end - start);
}

// The variable name as the text writes it: "$foo", or "a" for a local
// assignment.
std::string writtenVariable(const std::string& text, const Error& error)
{
    // For id "foo", a span reading "foo" or "$foo" is kept as written; any other span falls back
    // to "$" plus the id.
    const std::string name = error.ids.empty() ? std::string() : error.ids[0];
    const std::string written = spannedText(text, error);
    return written == name || written == "$" + name ? written : "$" + name;
}

std::string syntaxMessage(const std::string& text, const Error& error)
{
    const std::string near = spannedText(text, error);
    // An error with an empty span gets the bare message. Positions are printed 1-based, so
    // startPos 4 reads "at character 5".
    if (near.empty())
        return "Syntax error";
    return "Syntax error near \"" + near + "\" at character " + std::to_string(error.startPos + 1);
}

std::string describe(const std::string& text, const Error& error)
{
    // Syntax errors and undeclared-variable errors quote the text itself. Every other error fills
    // its pattern from the ids, with lifetimes stripped.
    if (error.error == KSeExpr::SyntaxError)
        return syntaxMessage(text, error);
    if (error.error == KSeExpr::UndeclaredVariable)
        return fillPattern(messagePattern(error.error), {writtenVariable(text, error)});

    std::vector<std::string> args;
    for (const std::string& id : error.ids)
        args.push_back(withoutLifetime(id));
    return fillPattern(messagePattern(error.error), args);
}

bool isTypeCheck(KSeExpr::ErrorCode code)
{
    // These are the codes about types, which a failed part can cause in the expression around it.
    switch (code) {
    case KSeExpr::ExpectedStringOrFloatAnyD:
    case KSeExpr::ExpectedFloatAnyD:
    case KSeExpr::ExpectedFloatD:
    case KSeExpr::TypeMismatch12:
    case KSeExpr::ExpectedFloatOrFloat3:
    case KSeExpr::ArgumentTypeMismatch:
    case KSeExpr::BadAssignmentOperator:
    case KSeExpr::ConditionalTypesNotCompatible:
    case KSeExpr::InconsistentDefinition:
    case KSeExpr::ExpressionIncompatibleTypes:
        return true;
    default:
        return false;
    }
}

bool within(const Error& inner, const Error& outer)
{
    // Both ends are inclusive, so an inner span equal to the outer one counts as within.
    return outer.startPos <= inner.startPos && inner.endPos <= outer.endPos;
}

// KSeExpr checks the parts of an expression before the whole, and a part
// that failed gives the whole an error type. A type error spanning an
// earlier error is that error's echo.
bool isEcho(const std::vector<Error>& errors, size_t i)
{
    if (!isTypeCheck(errors[i].error))
        return false;
    // Only errors earlier in the list are considered, so of two type errors with the same span the
    // first is kept. For example, an undeclared variable spanning 4..8 followed by a type mismatch
    // spanning 0..12 drops the mismatch.
    return std::any_of(errors.begin(), errors.begin() + long(i),
                       [&](const Error& earlier) { return within(earlier, errors[i]); });
}

/// `type` when every argument of the call checks as `type`, else an error.
KSeExpr::ExprType everyArgumentAs(const KSeExpr::ExprType& type, KSeExpr::ExprFuncNode* node,
                                  KSeExpr::ExprVarEnvBuilder& envBuilder)
{
    bool valid = true;
    // Every argument is checked even after one fails, so each bad argument reports its own error.
    // checkArg comes first in the && so it is never skipped.
    for (int i = 0; i < node->numChildren(); ++i)
        valid = node->checkArg(i, type, envBuilder) && valid;
    return valid ? type : KSeExpr::ExprType().Error();
}

} // namespace

KSeExpr::ExprType zqFurloSeExprToWorldFunc::prep(KSeExpr::ExprFuncNode* node, bool /*scalarWanted*/,
                                                 KSeExpr::ExprVarEnvBuilder& envBuilder) const
{
    // Every argument must be a varying three-component float, and the result has the same type.
    return everyArgumentAs(KSeExpr::ExprType().FP(3).Varying(), node, envBuilder);
}

KSeExpr::ExprFuncNode::Data* zqFurloSeExprToWorldFunc::evalConstant(const KSeExpr::ExprFuncNode*, ArgHandle) const
{
    // Returns no per-call data; eval reads only its arguments.
    return nullptr;
}

void zqFurloSeExprToWorldFunc::eval(ArgHandle args)
{
    // Copies the three components unchanged.
    const auto in = args.inFp<3>(0);
    double* out = &args.outFp;
    out[0] = in[0];
    out[1] = in[1];
    out[2] = in[2];
}

// ---------------------------------------------------------------- rand

namespace {

// What an expression without a rand state draws from.
const zqFurloRandState unboundRandState;

// The bits of a seed argument; -0 is 0 and every NaN the same one.
uint64_t seedBits(double seed)
{
    // -0.0 == 0.0 holds, so both signed zeros become +0. NaN is replaced by one quiet NaN, so
    // every NaN seed draws the same value.
    if (seed == 0.0)
        seed = 0.0;
    else if (std::isnan(seed))
        seed = std::numeric_limits<double>::quiet_NaN();
    uint64_t bits = 0;
    std::memcpy(&bits, &seed, sizeof(bits));
    return bits;
}

} // namespace

KSeExpr::ExprFunc* zqFurloSeExprRandFunc::record()
{
    // One function object and one record are made on first use and shared by every expression. 0
    // and 3 are the minimum and maximum argument counts.
    static zqFurloSeExprRandFunc function;
    static KSeExpr::ExprFunc record(function, 0, 3);
    return &record;
}

KSeExpr::ExprType zqFurloSeExprRandFunc::prep(KSeExpr::ExprFuncNode* node, bool /*scalarWanted*/,
                                              KSeExpr::ExprVarEnvBuilder& envBuilder) const
{
    // Varying whatever the arguments: a draw is never a constant.
    return everyArgumentAs(KSeExpr::ExprType().FP(1).Varying(), node, envBuilder);
}

KSeExpr::ExprFuncNode::Data* zqFurloSeExprRandFunc::evalConstant(const KSeExpr::ExprFuncNode* node, ArgHandle) const
{
    // Only zqFurloParameterExpr resolves "rand" to this function.
    const auto* expression = dynamic_cast<const zqFurloParameterExpr*>(node->expr());
    // Each call node gets a Site cached in its expression; any other expression shares one static
    // Site.
    if (expression)
        return expression->randSite(node);
    static Site fallback;
    return &fallback;
}

void zqFurloSeExprRandFunc::eval(ArgHandle args)
{
    const int count = args.nargs();
    // Missing arguments default to min 0, max 1 and seed 0, so rand() draws from [0, 1).
    const double min = count > 0 ? args.inFp<1>(0)[0] : 0.0;
    const double max = count > 1 ? args.inFp<1>(1)[0] : 1.0;
    const double seed = count > 2 ? args.inFp<1>(2)[0] : 0.0;
    const auto* site = static_cast<const Site*>(args.data);
    // Without a bound state, the draw uses unboundRandState's element and vertex.
    const zqFurloRandState& state = site->state ? *site->state : unboundRandState;

    // The key packs the element into the low 32 bits and the vertex into the high 32 bits,
    // followed by the seed bits. The same element, vertex, seed and site therefore always give the
    // same value.
    const uint64_t key[2] = {uint64_t(uint32_t(state.element)) | uint64_t(uint32_t(state.vertex)) << 32,
                             seedBits(seed)};
    // The site's hash seed keys XXH64, the low 32 bits of the hash seed Imath's generator, and its
    // first integer is the draw.
    Imath::Rand32 random(uint32_t(XXH64(key, sizeof(key), site->hashSeed)));
    // 32 random bits, exact in a double: [0, 1).
    const double unit = double(random.nexti()) * 0x1p-32;
    // Scales the unit value into [min, max), so rand(2, 4) with a unit value of 0.25 gives 2.5.
    // When min is above max the range is reversed.
    args.outFp = min + (max - min) * unit;
}

// ---------------------------------------------------------------- zqFurloParameterExpr

zqFurloParameterExpr::zqFurloParameterExpr(const std::string& text, const zqFurloAttrVarTable* attributes,
                                           const zqFurloLocalVarTable* locals)
    : KSeExpr::Expression(text, KSeExpr::ExprType().FP(3), KSeExpr::Expression::UseInterpreter),
      mAttributes(attributes),
      mLocals(locals)
{
}

void zqFurloParameterExpr::bindRand(const zqFurloRandState* state, const std::string& stream)
{
    // The stream name is hashed once here. Sites already created by randSite keep the state and
    // stream they were made with.
    mRandState = state;
    mRandStream = XXH64(stream.data(), stream.size(), 0);
}

zqFurloSeExprRandFunc::Site* zqFurloParameterExpr::randSite(const KSeExpr::ExprFuncNode* node) const
{
    // A linear search; a node's site is created once and reused, so repeated evaluations of one
    // call keep the same hash seed.
    for (auto& entry : mRandSites)
        if (entry.first == node)
            return entry.second.get();
    const zqFurloRandState& state = mRandState ? *mRandState : unboundRandState;
    // The site's creation index is part of the key, so two rand calls in one expression hash to
    // different seeds under the same state and stream.
    const uint64_t key[3] = {state.seed, mRandStream, uint64_t(mRandSites.size())};
    auto site = std::make_unique<zqFurloSeExprRandFunc::Site>();
    // The Site keeps a pointer to the state, not a copy, so the state must outlive every
    // evaluation that draws from it.
    site->state = mRandState;
    site->hashSeed = XXH64(key, sizeof(key), 0);
    mRandSites.emplace_back(node, std::move(site));
    return mRandSites.back().second.get();
}

bool zqFurloParameterExpr::compile()
{
    // Every other flag is reset here, so a recompile keeps nothing from the previous text.
    mCompiled = isValid();
    mScalar = mCompiled && returnType().dim() == 1;
    mConstant = false;
    mVariable = nullptr;
    // This is the isConstant below, which excludes rand and reads the mCompiled just set. A
    // constant is evaluated once and its value stored.
    if (isConstant()) {
        mConstantValue = evaluateTree();
        mConstant = true;
    } else if (mCompiled) {
        // A non-constant compiled expression keeps its lone variable reference, or null if it has
        // none.
        mVariable = soleVariable();
    }
    return mCompiled;
}

KSeExpr::ExprVarRef* zqFurloParameterExpr::soleVariable() const
{
    // Only a tree with exactly one child qualifies, and that child must be a variable node. "$P"
    // qualifies; "$P + 1" does not.
    if (!_parseTree || _parseTree->numChildren() != 1)
        return nullptr;
    const auto* node = dynamic_cast<const KSeExpr::ExprVarNode*>(_parseTree->child(0));
    // The variable must match the expression's dimension and have at most three components, since
    // readVariable fills a three-element buffer.
    if (!node || !node->var() || node->type().dim() != returnType().dim() || node->type().dim() > 3)
        return nullptr;
    // Only the variables this expression resolved are read directly.
    return const_cast<KSeExpr::ExprVarRef*>(node->var());
}

Imath::V3d zqFurloParameterExpr::readVariable() const
{
    double value[3] = {0.0, 0.0, 0.0};
    // A scalar is spread to all three components.
    mVariable->eval(value);
    return mScalar ? Imath::V3d(value[0]) : Imath::V3d(value[0], value[1], value[2]);
}

bool zqFurloParameterExpr::syntaxValid() const
{
    // syntaxOK() parses but answers whether the text also bound.
    syntaxOK();
    // The answer comes from parseError, not from the return value of syntaxOK.
    return parseError() == KSeExpr::None;
}

std::vector<std::string> zqFurloParameterExpr::errorMessages() const
{
    const std::vector<Error>& errors = getErrors();
    std::vector<std::string> messages;
    for (size_t i = 0; i < errors.size(); ++i) {
        // Echoes are skipped before describing. Identical messages from different errors are kept
        // once, in first-seen order.
        if (isEcho(errors, i))
            continue;
        std::string message = describe(getExpr(), errors[i]);
        if (std::find(messages.begin(), messages.end(), message) == messages.end())
            messages.push_back(std::move(message));
    }
    return messages;
}

bool zqFurloParameterExpr::isConstant() const
{
    // KSeExpr calls an expression constant when it reads no variable, even
    // when it calls rand.
    return mCompiled && KSeExpr::Expression::isConstant() && !usesFunc("rand");
}

Imath::V3d zqFurloParameterExpr::evaluateTree() const
{
    // An expression that did not compile gives (0, 0, 0) without calling evalFP.
    if (!mCompiled)
        return Imath::V3d(0.0);
    const double* result = evalFP();
    // A scalar result fills all three components, so 0.5 gives (0.5, 0.5, 0.5).
    return mScalar ? Imath::V3d(result[0]) : Imath::V3d(result[0], result[1], result[2]);
}

KSeExpr::ExprFunc* zqFurloParameterExpr::resolveFunc(const std::string& name) const
{
    // Only "rand" is resolved here; for any other name this override returns null.
    return name == "rand" ? zqFurloSeExprRandFunc::record() : nullptr;
}

KSeExpr::ExprVarRef* zqFurloParameterExpr::resolveVar(const std::string& name) const
{
    // Locals are searched before attributes, so a local of the same name hides an attribute.
    if (mLocals) {
        auto local = mLocals->find(name);
        if (local != mLocals->end())
            return local->second.get();
    }
    if (mAttributes) {
        auto attribute = mAttributes->find(name);
        if (attribute != mAttributes->end()) {
            zqFurloAttrVar* variable = attribute->second.get();
            // Each attribute variable is recorded once, the first time a name binds to it, so
            // mReadVariables lists what the expression reads without repeats.
            if (std::find(mReadVariables.begin(), mReadVariables.end(), variable) == mReadVariables.end())
                mReadVariables.push_back(variable);
            return variable;
        }
    }
    return nullptr;
}
