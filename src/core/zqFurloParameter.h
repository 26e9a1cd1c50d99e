// zqFurloParameter: one setting of a node, stored as a child element of the
// node's element in the graph description.
#pragma once

#include <Imath/ImathVec.h>

#include <boost/shared_ptr.hpp>
#include <boost/make_shared.hpp>
#include <boost/weak_ptr.hpp>

#include <pugixml.hpp>

#include <memory>
#include <string>

class zqFurloNode;
class zqFurloParameterExpr;

/// Parameter type codes, as stored in the "type" attribute.
enum zqFurloParameterType {
    ParameterInt = 1,
    ParameterBool = 2,
    ParameterFloat = 3,
    ParameterString = 4,
    ParameterVector = 5,
    ParameterColor = 6,
    ParameterPoint = 7,
    ParameterInput = 8,
};

/// The live form of a parameter element: the value as an expression (int,
/// float, vector, colour, point, input), a bool or a string. Other type
/// codes are carried and give no live value.
class zqFurloParameter
{
public:
    using Ptr = boost::shared_ptr<zqFurloParameter>;

    /// Reads the parameter from its element ("type", "ui", "nice", "value";
    /// an old-style vector's "x", "y", "z" become a "value").
    zqFurloParameter(pugi::xml_node element, const boost::weak_ptr<zqFurloNode>& node);
    ~zqFurloParameter();

    /// Finds or appends the child `key` of `nodeElement`, writes its type,
    /// ui and label, and creates the parameter. A value already stored in
    /// the element wins over `defaultText` (text of the default in the
    /// parameter's own form: "0.5", "true", "[1, 2, 3]", "-1").
    static Ptr declare(pugi::xml_node nodeElement, int type, const std::string& key, const std::string& defaultText,
                       const std::string& label, int ui, const boost::weak_ptr<zqFurloNode>& node);

    pugi::xml_node element() const { return mElement; }
    const std::string& key() const { return mKey; }
    const std::string& label() const { return mLabel; }
    int type() const { return mType; }
    int ui() const { return mUi; }
    boost::shared_ptr<zqFurloNode> node() const { return mNode.lock(); }

    /// True for the codes whose value is an expression.
    bool isExpression() const;

    bool needsEvaluation = true;
    bool syntaxValid() const { return mSyntaxValid; }
    bool boolValue() const { return mBoolValue; }
    const std::string& stringValue() const { return mStringValue; }
    const std::string& text() const { return mText; }
    /// The expression compiled without variables; null until setText.
    const zqFurloParameterExpr* expression() const { return mExpression.get(); }

    /// Names of the values 0, 1, 2 ... of an integer parameter (null-terminated), or null.
    const char* const* menu() const { return mMenu; }
    void setMenu(const char* const* entries) { mMenu = entries; }

    void setBool(bool value);
    /// Stores and recompiles the expression text.
    void setText(const std::string& text);
    void setString(const std::string& value);

    /// The expression's value; (0, 0, 0) when it does not compile.
    Imath::V3d currentValue() const;
    /// The string value with every "${NAME}" of a set variable expanded.
    std::string resolvedString() const;

private:
    void writeValue(const std::string& text);

    pugi::xml_node mElement;
    std::string mKey;
    std::string mLabel;
    int mType = 0;
    int mUi = 0;
    boost::weak_ptr<zqFurloNode> mNode;
    bool mSyntaxValid = false;
    bool mBoolValue = false;
    std::string mStringValue;
    std::string mText;
    std::unique_ptr<zqFurloParameterExpr> mExpression;
    const char* const* mMenu = nullptr;
};

/// A float as a default-formatted stream writes it: 0.5, 1, 1e-07, 1e+06.
std::string floatText(float value);
/// "[x, y, z]" with each component written as floatText.
std::string vectorText(float x, float y, float z);
/// True when the text starts with 1, t, T, y or Y.
bool boolFromText(const std::string& text);
/// Reads a leading decimal integer; false (value untouched) when the text
/// does not start with one or it does not fit an int.
bool intFromText(const std::string& text, int& value);
/// A value computed as a double, as an int: truncated toward zero, clamped
/// to the int range, 0 for NaN.
int clampedInt(double value);
