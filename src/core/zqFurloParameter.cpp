/*
 * Turns a parameter's child element in the graph description into a live value, and keeps the
 * element's "value" attribute in step with it. declare finds or creates the element and stamps its
 * type, ui and label. It then chooses between the stored value and the default, builds the
 * parameter, and passes the value through the setter for its type. Each setter writes the
 * attribute before updating the cached value, and setText also recompiles and evaluates the
 * expression. The free helpers convert between text and numbers for these values.
 */
#include "zqFurloParameter.h"

#include "Environment.h"
#include "zqFurloParameterExpr.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <sstream>

namespace {

// A vector counts as old-style only when all three component attributes are present.
bool hasVectorComponents(pugi::xml_node element)
{
    return element.attribute("x") && element.attribute("y") && element.attribute("z");
}

// Joins the raw component texts without reformatting, so x="0.50" stays "0.50".
std::string componentsText(pugi::xml_node element)
{
    return std::string("[") + element.attribute("x").value() + ", " + element.attribute("y").value() + ", " +
           element.attribute("z").value() + "]";
}

bool isVectorType(int type)
{
    return type == ParameterVector || type == ParameterColor || type == ParameterPoint;
}

/// An input id as stored; text that is not a number leaves the input
/// unconnected rather than reading as node 0.
int inputIdFromText(const std::string& text)
{
    // Text that fails to parse, or parses below -1, becomes -1, the unconnected id. Only a leading
    // integer is read, so "7abc" gives 7.
    int id = -1;
    return intFromText(text, id) && id >= -1 ? id : -1;
}

pugi::xml_attribute attributeOf(pugi::xml_node element, const char* name)
{
    pugi::xml_attribute attribute = element.attribute(name);
    // Reuses an existing attribute, so declaring the same parameter again does not append a
    // duplicate.
    return attribute ? attribute : element.append_attribute(name);
}

} // namespace

std::string floatText(float value)
{
    std::ostringstream text;
    text << value;
    return text.str();
}

std::string vectorText(float x, float y, float z)
{
    return "[" + floatText(x) + ", " + floatText(y) + ", " + floatText(z) + "]";
}

bool boolFromText(const std::string& text)
{
    // Only the first character is read, so "true", "yes" and "1" are true, while "false", "0" and
    // empty text are false.
    return !text.empty() && std::string("1tTyY").find(text[0]) != std::string::npos;
}

bool intFromText(const std::string& text, int& value)
{
    const char* begin = text.c_str();
    char* end = nullptr;
    // errno is cleared so that an ERANGE left over from an earlier call is not taken for this
    // call's overflow.
    errno = 0;
    const long long parsed = std::strtoll(begin, &end, 10);
    // Parsing as long long lets a value such as 3000000000 be read and then rejected by the int
    // range test, rather than wrapping.
    if (end == begin || errno == ERANGE || parsed < INT_MIN || parsed > INT_MAX)
        return false;
    value = int(parsed);
    return true;
}

int clampedInt(double value)
{
    // NaN fails every comparison below, so it is caught first, before it could reach the cast.
    if (std::isnan(value))
        return 0;
    // Values at or beyond either end are clamped before the cast, so 1e12 gives INT_MAX. Inside
    // the range, int() truncates, so -2.7 gives -2.
    if (value <= double(INT_MIN))
        return INT_MIN;
    if (value >= double(INT_MAX))
        return INT_MAX;
    return int(value);
}

zqFurloParameter::zqFurloParameter(pugi::xml_node element, const boost::weak_ptr<zqFurloNode>& node)
    : mElement(element), mKey(element.name()), mLabel(element.attribute("nice").value()),
      mType(element.attribute("type").as_int(0)), mUi(element.attribute("ui").as_int(0)), mNode(node)
{
    // With no value attribute, int and float parameters get no expression, so currentValue answers
    // (0, 0, 0) until setText is called.
    const pugi::xml_attribute value = element.attribute("value");
    if (mType == ParameterInt || mType == ParameterFloat) {
        if (value)
            setText(value.value());
    } else if (isVectorType(mType)) {
        if (value) {
            setText(value.value());
        } else if (hasVectorComponents(element)) {
            // The old-style vector gains a value attribute built from its components before
            // setText runs, because writeValue only updates an attribute that already exists.
            element.append_attribute("value").set_value(componentsText(element).c_str());
            setText(element.attribute("value").value());
        }
    } else if (mType == ParameterBool) {
        // An absent attribute's value is empty text, so a missing bool reads as false and a
        // missing string as empty.
        mBoolValue = boolFromText(value.value());
    } else if (mType == ParameterString || mType == ParameterInput) {
        mStringValue = value.value();
    }
    needsEvaluation = true;
}

zqFurloParameter::~zqFurloParameter() = default;

zqFurloParameter::Ptr zqFurloParameter::declare(pugi::xml_node nodeElement, int type, const std::string& key,
                                                const std::string& defaultText, const std::string& label, int ui,
                                                const boost::weak_ptr<zqFurloNode>& node)
{
    pugi::xml_node element = nodeElement.child(key.c_str());
    if (!element)
        element = nodeElement.append_child(key.c_str());
    attributeOf(element, "type").set_value(type);
    // Input parameters carry no ui or nice attribute.
    if (type != ParameterInput)
        attributeOf(element, "ui").set_value(ui);

    // The stored value wins over defaultText. When there is none, an empty value attribute is
    // appended so the setters below have one to write into.
    std::string value = defaultText;
    if (pugi::xml_attribute stored = element.attribute("value")) {
        value = stored.value();
    } else {
        element.append_attribute("value");
        // A missing value on an old-style vector is rebuilt from x, y and z instead of taking the
        // default.
        if (isVectorType(type) && hasVectorComponents(element))
            value = componentsText(element);
    }
    if (type != ParameterInput)
        attributeOf(element, "nice").set_value(label.c_str());

    auto parameter = boost::make_shared<zqFurloParameter>(element, node);
    switch (type) {
    case ParameterBool: parameter->setBool(boolFromText(value)); break;
    // The input id is normalised, so a stored "abc" is written back as "-1".
    case ParameterInput: parameter->setText(std::to_string(inputIdFromText(value))); break;
    case ParameterString: parameter->setString(value); break;
    // Int, float, vector, colour and point parameters, and any other code, go through setText.
    default: parameter->setText(value); break;
    }
    return parameter;
}

bool zqFurloParameter::isExpression() const
{
    return mType == ParameterInt || mType == ParameterFloat || isVectorType(mType) || mType == ParameterInput;
}

void zqFurloParameter::writeValue(const std::string& text)
{
    // Writes only into an existing attribute and never creates one.
    if (pugi::xml_attribute value = mElement.attribute("value"))
        value.set_value(text.c_str());
}

void zqFurloParameter::setBool(bool value)
{
    writeValue(value ? "true" : "false");
    mBoolValue = value;
}

void zqFurloParameter::setText(const std::string& text)
{
    writeValue(text);
    mText = text;
    // A fresh expression replaces the old one on every call. It is compiled, checked and evaluated
    // once here, and the evaluation result is discarded.
    mExpression.reset(new zqFurloParameterExpr(text));
    mExpression->compile();
    mSyntaxValid = mExpression->syntaxValid();
    mExpression->evaluate();
}

void zqFurloParameter::setString(const std::string& value)
{
    writeValue(value);
    mStringValue = value;
}

Imath::V3d zqFurloParameter::currentValue() const
{
    return mExpression ? mExpression->evaluate() : Imath::V3d(0.0);
}

std::string zqFurloParameter::resolvedString() const
{
    return QZ::expandEnvironmentVariables(mStringValue);
}
