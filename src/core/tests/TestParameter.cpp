/*
 * Tests zqFurloParameter against elements of a pugixml document. Declaring a parameter writes any
 * missing attributes onto its element and keeps a stored value over the default, while
 * constructing one from an element reads it as the graph does. The cases cover the value text
 * helpers, bool and input parsing, environment expansion in strings, text that fails to parse,
 * unknown types, and a round trip through serialized text. NodeElement owns the document, and the
 * first child is the node element each test works on.
 */
#include "zqFurloParameter.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

namespace {

struct NodeElement
{
    // The default is an empty grow1 element, which the declaring tests fill in.
    explicit NodeElement(const char* xml = "<grow1 type=\"grow\"/>") { document.load_string(xml); }

    pugi::xml_node element() { return document.first_child(); }

    zqFurloParameter::Ptr declare(int type, const std::string& key, const std::string& defaultText,
                                  const std::string& label = "Label", int ui = 0)
    {
        // Forwards to the static declare with an empty final argument.
        return zqFurloParameter::declare(element(), type, key, defaultText, label, ui, {});
    }

    std::string text() const
    {
        std::ostringstream out;
        // Raw output with no declaration gives one line without indentation, so texts can be
        // compared exactly.
        document.save(out, "", pugi::format_raw | pugi::format_no_declaration);
        return out.str();
    }

    pugi::xml_document document;
};

} // namespace

// floatText uses the shortest form ("1", "1e-07", "1e+06"). vectorText writes brackets with
// comma-space separators. The bool cases are consistent with reading only the first character, so
// "tomato" counts as true while " yes", "False" and "" do not.
TEST(Parameter, ValueTextsFollowTheStoredForms)
{
    EXPECT_EQ(floatText(0.5f), "0.5");
    EXPECT_EQ(floatText(1.0f), "1");
    EXPECT_EQ(floatText(1e-7f), "1e-07");
    EXPECT_EQ(floatText(1000000.0f), "1e+06");
    EXPECT_EQ(vectorText(62, 95, 132), "[62, 95, 132]");
    EXPECT_EQ(vectorText(0.5f, -1, 0), "[0.5, -1, 0]");
    for (const char* yes : {"1", "true", "True", "yes", "Y", "tomato"})
        EXPECT_TRUE(boolFromText(yes)) << yes;
    for (const char* no : {"", "0", "false", "no", "False", " yes"})
        EXPECT_FALSE(boolFromText(no)) << no;
}

TEST(Parameter, DeclaringOnAnEmptyElementWritesEveryAttribute)
{
    NodeElement node;
    auto length = node.declare(ParameterFloat, "lengthMin", floatText(1000000.0f), "Length Min", 2);
    // A new element gets its attributes in the order type, ui, value, nice, and float type is
    // stored as 3.
    EXPECT_EQ(node.text(), "<grow1 type=\"grow\"><lengthMin type=\"3\" ui=\"2\" value=\"1e+06\" nice=\"Length Min\"/>"
                           "</grow1>");
    EXPECT_EQ(length->key(), "lengthMin");
    EXPECT_EQ(length->label(), "Length Min");
    EXPECT_EQ(length->ui(), 2);
    EXPECT_TRUE(length->syntaxValid());
    // A scalar value fills all three components of the V3d.
    EXPECT_EQ(length->currentValue(), Imath::V3d(1000000.0));
}

TEST(Parameter, StoredValueWinsOverTheDefault)
{
    // The stored type 9 is rewritten to the declared float type and a nice label is added, but the
    // stored text is kept.
    NodeElement node("<width1><width type=\"9\" value=\"0.25 * $s\"/></width1>");
    auto width = node.declare(ParameterFloat, "width", floatText(0.1f), "Width");
    EXPECT_EQ(width->text(), "0.25 * $s");
    EXPECT_EQ(width->type(), ParameterFloat);
    EXPECT_EQ(node.element().child("width").attribute("type").as_int(), ParameterFloat);
    EXPECT_STREQ(node.element().child("width").attribute("nice").value(), "Width");
    EXPECT_STREQ(node.element().child("width").attribute("value").value(), "0.25 * $s");
}

TEST(Parameter, OldVectorComponentsBecomeAValue)
{
    // Older x, y, z attributes are folded into a bracketed value, and the x attribute is left in
    // place.
    NodeElement node("<comb1><direction x=\"1\" y=\"2\" z=\"3\"/></comb1>");
    auto direction = node.declare(ParameterVector, "direction", vectorText(0, 1, 0), "Direction");
    const pugi::xml_node element = node.element().child("direction");
    EXPECT_STREQ(element.attribute("value").value(), "[1, 2, 3]");
    EXPECT_STREQ(element.attribute("x").value(), "1");
    EXPECT_EQ(direction->currentValue(), Imath::V3d(1, 2, 3));

    // Read back without declaring, as the graph reads an element.
    NodeElement old("<comb1><up type=\"7\" x=\"4\" y=\"5\" z=\"6\"/></comb1>");
    // Plain construction from an element converts old components too, writing the value attribute.
    zqFurloParameter up(old.element().child("up"), {});
    EXPECT_STREQ(old.element().child("up").attribute("value").value(), "[4, 5, 6]");
    EXPECT_EQ(up.currentValue(), Imath::V3d(4, 5, 6));
}

TEST(Parameter, BoolsReadTheirFirstCharacter)
{
    // A stored value beats the default, and an empty stored value reads false even with a default
    // of "true".
    NodeElement node("<n><a value=\"yes\"/><b value=\"no\"/><c value=\"\"/></n>");
    EXPECT_TRUE(node.declare(ParameterBool, "a", "false")->boolValue());
    EXPECT_FALSE(node.declare(ParameterBool, "b", "true")->boolValue());
    EXPECT_FALSE(node.declare(ParameterBool, "c", "true")->boolValue());
    // With no stored element the default text is written as is, and setBool writes "false" back to
    // the element.
    auto fresh = node.declare(ParameterBool, "d", "true");
    EXPECT_TRUE(fresh->boolValue());
    EXPECT_STREQ(node.element().child("d").attribute("value").value(), "true");
    fresh->setBool(false);
    EXPECT_STREQ(node.element().child("d").attribute("value").value(), "false");
}

TEST(Parameter, InputsHoldTheUpstreamId)
{
    NodeElement node("<grow1><input1 type=\"8\" value=\"12\"/><input2 type=\"8\" value=\"abc\"/></grow1>");
    auto unconnected = node.declare(ParameterInput, "input0", "-1");
    EXPECT_EQ(unconnected->currentValue().x, -1.0);
    // Inputs get no nice or ui attributes.
    EXPECT_FALSE(node.element().child("input0").attribute("nice"));
    EXPECT_FALSE(node.element().child("input0").attribute("ui"));
    EXPECT_EQ(node.declare(ParameterInput, "input1", "-1")->currentValue().x, 12.0);
    // Text that is no id leaves the input unconnected instead of naming node 0.
    EXPECT_EQ(node.declare(ParameterInput, "input2", "-1")->currentValue().x, -1.0);
}

TEST(Parameter, StringsExpandSetVariablesOnly)
{
    NodeElement node;
    // resolvedString expands ${HOME}, stringValue keeps the raw text, and an unset variable is
    // left as written; the test requires HOME to be set.
    auto map = node.declare(ParameterString, "map", "${HOME}/maps");
    ASSERT_TRUE(std::getenv("HOME"));
    EXPECT_EQ(map->resolvedString(), std::string(std::getenv("HOME")) + "/maps");
    EXPECT_EQ(map->stringValue(), "${HOME}/maps");
    map->setString("${FURLO_SURELY_UNSET_VARIABLE}/maps");
    EXPECT_EQ(map->resolvedString(), "${FURLO_SURELY_UNSET_VARIABLE}/maps");
    EXPECT_STREQ(node.element().child("map").attribute("value").value(), "${FURLO_SURELY_UNSET_VARIABLE}/maps");
}

TEST(Parameter, TextThatDoesNotParseEvaluatesToZero)
{
    NodeElement node;
    // Text that fails to parse reports invalid syntax and evaluates to zero; setText recompiles it
    // and writes it to the element.
    auto broken = node.declare(ParameterFloat, "length", "1 +* 2");
    EXPECT_FALSE(broken->syntaxValid());
    EXPECT_EQ(broken->currentValue(), Imath::V3d(0.0));
    broken->setText("2 * 3");
    EXPECT_TRUE(broken->syntaxValid());
    EXPECT_EQ(broken->currentValue(), Imath::V3d(6.0));
    EXPECT_STREQ(node.element().child("length").attribute("value").value(), "2 * 3");
}

TEST(Parameter, UnknownTypeIsCarriedWithoutALiveValue)
{
    NodeElement node("<n><odd type=\"42\" value=\"7\" ui=\"1\"/><untyped value=\"3\"/></n>");
    // An unknown type code such as 42 is kept, but is not an expression and evaluates to zero.
    zqFurloParameter odd(node.element().child("odd"), {});
    EXPECT_EQ(odd.type(), 42);
    EXPECT_FALSE(odd.isExpression());
    EXPECT_EQ(odd.currentValue(), Imath::V3d(0.0));
    // A parameter without type, ui or nice attributes reads type 0, ui 0 and an empty label.
    zqFurloParameter untyped(node.element().child("untyped"), {});
    EXPECT_EQ(untyped.type(), 0);
    EXPECT_EQ(untyped.ui(), 0);
    EXPECT_EQ(untyped.label(), "");
}

TEST(Parameter, RoundTripsThroughTheDescriptionText)
{
    NodeElement written;
    written.declare(ParameterInt, "count", "12", "Count", 1);
    written.declare(ParameterFloat, "width", "0.5 * 2", "Width");
    written.declare(ParameterColor, "node_color", vectorText(62, 95, 132), "Custom Node Color");
    written.declare(ParameterBool, "ignore", "true", "Ignore");
    written.declare(ParameterString, "group", "left", "Group");
    written.declare(ParameterInput, "input0", "7");

    // Rereads the serialized text into a separate document, so only what was written can be read
    // back.
    NodeElement read(written.text().c_str());
    struct Case { const char* key; Imath::V3d value; } cases[] = {
        {"count", Imath::V3d(12)}, {"width", Imath::V3d(1)}, {"node_color", Imath::V3d(62, 95, 132)}};
    for (const Case& c : cases) {
        zqFurloParameter parameter(read.element().child(c.key), {});
        EXPECT_EQ(parameter.currentValue(), c.value) << c.key;
    }
    EXPECT_TRUE(zqFurloParameter(read.element().child("ignore"), {}).boolValue());
    EXPECT_EQ(zqFurloParameter(read.element().child("group"), {}).stringValue(), "left");
    // Read from its element an input keeps the id as text; declaring it compiles the id.
    EXPECT_EQ(zqFurloParameter(read.element().child("input0"), {}).stringValue(), "7");
    EXPECT_EQ(zqFurloParameter(read.element().child("count"), {}).label(), "Count");
    // Constructing parameters from the reread elements changes none of their attributes, so the
    // text still matches.
    EXPECT_EQ(read.text(), written.text());
}
