/*
 * Fills the shading attributes of a fibres object: one diffuse colour per vertex and, for each
 * other switched-on group, one value per fibre. Each attribute's renderer name is recorded on the
 * output. beginObject checks the object's "P", "numVertices" and "rootID" before anything is
 * written, then prepareGroup creates or resizes each attribute and keeps a pointer into it.
 * evaluateRange reads those pointers and the block's evaluators to write the values of the fibres
 * in its range. endObject drops every pointer, and mFibreValues must be cleared there because
 * prepareGroup only appends to it.
 */
#include "zqFurloShader.h"

#include "FibreArrays.h"
#include "GeoNames.h"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

using Imath::V3f;
namespace attr = QZ::attr;

namespace {

/// A parameter the shader writes: its key, which is also the attribute's
/// name, and the renderer's name for it.
struct ShaderValue
{
    const char* key;
    const char* rendererName;
    // Chooses whether a per-fibre value is stored as a V3f or a float; the first group ignores it,
    // since the diffuse colour is always V3f.
    bool colour;
};

/// The parameter groups, each switched by its bool; the first value of the
/// first group is per vertex, every other one per fibre.
struct ShaderGroup
{
    const char* switchKey;
    std::vector<ShaderValue> values;
};

// Built once, on the first call. The order matters: group 0 is the diffuse colour, which
// prepareGroup treats specially. The other groups hold 1 + 3 + 1 + 2 + 2 = 9 values, which must
// not exceed maxFibreValues because evaluateRange keeps their evaluators in an array of that size.
const std::vector<ShaderGroup>& shaderGroups()
{
    static const std::vector<ShaderGroup> groups = {
        {"doColor", {{"diffuseColor", "diffuse_color", true}}},
        {"doHsv", {{"hsvAdjust", "hsv_adjust", true}}},
        {"doShift",
         {{"maxHueShift", "max_hue_shift", false},
          {"maxSatShift", "max_sat_shift", false},
          {"maxValShift", "max_val_shift", false}}},
        {"doOcclusion", {{"occlusionColor", "occlusion_color", true}}},
        {"doOpacity", {{"baseOpacity", "base_opacity", true}, {"tipOpacity", "tip_opacity", true}}},
        {"doSpecular", {{"Ks", "Ks", false}, {"specularColor", "specular_color", true}}},
    };
    return groups;
}

/// Makes sure `name` exists as a static attribute of type T and holds
/// `count` values; returns its first value.
template <typename T>
T* sizedValues(QZ::GeoObject& object, const std::string& name, size_t count)
{
    // An existing attribute is reused, so its values survive up to the new size; resize pads with
    // initialValue or truncates. The returned pointer stays valid only until the vector is resized
    // again.
    std::vector<T>* values = object.findEditableValues<T>(name);
    if (!values)
        values = &object.createAttribute<T>(name, 0, 0)->writableValues();
    values->resize(count, QZ::initialValue<T>());
    return values->data();
}

} // namespace

// Keys here must match those in shaderGroups, since switches and evaluators are looked up by the
// same strings.
void zqFurloShader::declareParameters()
{
    declareBool("doColor", true, "Color");
    declareColor("diffuseColor", 1.0f, 1.0f, 1.0f, "Diffuse Color");
    declareBool("doHsv", false, "Adjust HSV");
    declareColor("hsvAdjust", 0.0f, 0.0f, 0.0f, "HSV Adjustment");
    declareBool("doShift", false, "Color Shift");
    declareFloat("maxHueShift", 0.05f, "Max Hue Shift");
    declareFloat("maxSatShift", 0.05f, "Max Saturation Shift");
    declareFloat("maxValShift", 0.05f, "Max Value Shift");
    declareBool("doOcclusion", false, "Occlusion");
    declareColor("occlusionColor", 0.7f, 0.7f, 0.7f, "Occlusion Color");
    declareBool("doOpacity", false, "Opacity");
    declareColor("baseOpacity", 0.78f, 0.78f, 0.78f, "Base Opacity");
    declareColor("tipOpacity", 0.6f, 0.6f, 0.6f, "Tip Opacity");
    declareBool("doSpecular", false, "Specular");
    declareFloat("Ks", 1.0f, "Ks");
    declareColor("specularColor", 1.0f, 1.0f, 1.0f, "Specular Color");
}

bool zqFurloShader::beginObject()
{
    QZ::GeoObject& object = *mCurrentObject;
    const std::vector<V3f>* positions = object.findValues<V3f>(attr::P);
    // An object without "P" is passed over without a warning.
    if (!positions)
        return false;
    mCounts = object.findValues<int>(attr::numVertices);
    mRoots = object.findValues<int>(attr::rootID);
    const std::string problem = !mCounts || !mRoots ? std::string("lacks \"numVertices\" or \"rootID\" (int)")
                                                    : checkFibreSpans(*mCounts, *mRoots, positions->size());
    if (!problem.empty()) {
        reportWarning("Fibres object \"" + object.name() + "\" " + problem + "; it is not shaded.");
        // Clears the pointers just set, so none outlive this object.
        endObject();
        return false;
    }
    // May be null; with an active group, every fibre is then skipped.
    mIds = object.findValues<float>(attr::id, mCounts->size());
    // Groups are prepared in table order, so mFibreValues follows that order too.
    for (size_t group = 0; group < shaderGroups().size(); ++group)
        if (parameter(shaderGroups()[group].switchKey)->boolValue())
            prepareGroup(int(group));
    return true;
}

void zqFurloShader::prepareGroup(int group)
{
    QZ::GeoObject& object = *mCurrentObject;
    const size_t fibres = workCount(mCurrentObject);
    for (const ShaderValue& value : shaderGroups()[size_t(group)].values) {
        mOutput->annotate(object.kind(), value.key, value.rendererName);
        // Group 0's only value is the diffuse colour, sized to one per "P" value rather than one
        // per fibre.
        if (group == 0)
            mDiffuse = sizedValues<V3f>(object, value.key, object.findValues<V3f>(attr::P)->size());
        else if (value.colour)
            mFibreValues.push_back({value.key, sizedValues<V3f>(object, value.key, fibres), nullptr});
        else
            mFibreValues.push_back({value.key, nullptr, sizedValues<float>(object, value.key, fibres)});
    }
}

void zqFurloShader::endObject()
{
    mCounts = nullptr;
    mRoots = nullptr;
    mIds = nullptr;
    mDiffuse = nullptr;
    mFibreValues.clear();
}

void zqFurloShader::evaluateRange(const tbb::blocked_range<size_t>& range)
{
    DataBlock& block = threadData();
    // Looked up even with "Color" off; it is only used when mDiffuse is set.
    const ParameterEvaluator* diffuse = block.evaluator("diffuseColor");
    // A colour that reads nothing per element or vertex is read once.
    const bool diffuseConstant = diffuse->isConstant();
    // Evaluated before any element is set, so this value is only used when diffuseConstant holds.
    const V3f constantDiffuse(diffuse->evaluate());
    std::array<const ParameterEvaluator*, maxFibreValues> evaluators{};
    for (size_t v = 0; v < mFibreValues.size(); ++v)
        evaluators[v] = block.evaluator(mFibreValues[v].key);
    for (size_t i = range.begin(); i != range.end(); ++i) {
        if (mActiveGroup && (!mIds || !elementSelected(clampedInt(double((*mIds)[i])))))
            continue;
        block.setElement(int(i));
        const int root = (*mRoots)[i];
        // Example: a fibre with rootID 10 and 4 vertices gets vertices 10 to 13 filled with the
        // one colour.
        if (mDiffuse && diffuseConstant) {
            std::fill(mDiffuse + root, mDiffuse + root + (*mCounts)[i], constantDiffuse);
        } else {
            // The mDiffuse test keeps this loop from running when "Color" is off.
            for (int k = 0; mDiffuse && k < (*mCounts)[i]; ++k) {
                block.setVertex(root + k);
                mDiffuse[root + k] = V3f(diffuse->evaluate());
            }
        }
        // Every per-fibre value is evaluated at the fibre's root vertex, after the diffuse loop
        // has moved the vertex along the fibre.
        block.setVertex(root);
        for (size_t v = 0; v < mFibreValues.size(); ++v) {
            const FibreValue& value = mFibreValues[v];
            if (value.colours)
                value.colours[i] = V3f(evaluators[v]->evaluate());
            else
                value.floats[i] = evaluators[v]->floatValue();
        }
    }
}
