/*
 * Implements the expression variables: typed attribute variables that cache one element as a V3d,
 * node-local variables, and buildVariables, which fills a name-keyed table from a geometry
 * object's attributes. buildVariables has the geometry library map each attribute's runtime type
 * to a compile-time tag. addVariable then makes a zqFurloAttrVarType of that type when the cast
 * succeeds. setIndex loads an element into mValue and eval copies one or three components from it,
 * so setIndex must run before expressions read the element they need.
 */
#include "zqFurloAttrVar.h"

#include <type_traits>

namespace {

// Each variable is a varying floating-point type with 1 or 3 components, matching how many doubles
// its eval writes.
KSeExpr::ExprType varyingFloat(int components)
{
    return KSeExpr::ExprType().FP(components).Varying();
}

Imath::V3d toV3d(int v) { return Imath::V3d(double(v)); }
Imath::V3d toV3d(float v) { return Imath::V3d(double(v)); }
Imath::V3d toV3d(const QZ::V3f& v) { return Imath::V3d(v.x, v.y, v.z); }
Imath::V3d toV3d(const QZ::Color3f& c) { return Imath::V3d(c.x, c.y, c.z); }

template <typename T>
const std::vector<T>& noValues()
{
    // A shared empty array gives an attribute with no samples a valid mValues, so count() is 0 and
    // every setIndex loads (0, 0, 0).
    static const std::vector<T> empty;
    return empty;
}

template <typename T>
void addVariable(const std::string& name, const boost::shared_ptr<QZ::AttributeBase>& attribute,
                 zqFurloAttrVarTable& table)
{
    // M44f has no instantiated variable class, so it is skipped; a failed cast also adds nothing,
    // leaving any earlier entry of that name in place.
    if constexpr (!std::is_same_v<T, QZ::M44f>) {
        if (auto typed = boost::dynamic_pointer_cast<const QZ::Attribute<T>>(attribute))
            table[name] = std::make_unique<zqFurloAttrVarType<T>>(typed);
    }
}

} // namespace

zqFurloAttrVar::zqFurloAttrVar(int components) : KSeExpr::ExprVarRef(varyingFloat(components)) {}

template <typename T>
zqFurloAttrVarType<T>::zqFurloAttrVarType(boost::shared_ptr<const QZ::Attribute<T>> attribute)
    : zqFurloAttrVar(QZ::AttributeTraits<T>::components),
      mAttribute(std::move(attribute)),
      mValues(mAttribute->sampleCount() ? &mAttribute->values() : &noValues<T>())
{
    setIndex(0);
}

template <typename T>
void zqFurloAttrVarType<T>::setIndex(int i)
{
    // Casting -1 gives the largest size_t, so negative indices fail the same bound test as indices
    // past the end.
    const size_t index = size_t(i); // a negative index wraps to out of range
    mValue = index < mValues->size() ? toV3d((*mValues)[index]) : Imath::V3d(0.0);
}

template <typename T>
void zqFurloAttrVarType<T>::eval(double* result)
{
    result[0] = mValue.x;
    // Scalar types write only result[0], the single slot the expression reserved for them.
    if constexpr (QZ::AttributeTraits<T>::components == 3) {
        result[1] = mValue.y;
        result[2] = mValue.z;
    }
}

template class zqFurloAttrVarType<int>;
template class zqFurloAttrVarType<float>;
template class zqFurloAttrVarType<QZ::V3f>;
template class zqFurloAttrVarType<QZ::Color3f>;

zqFurloLocalVar::zqFurloLocalVar(bool isVector)
    : KSeExpr::ExprVarRef(varyingFloat(isVector ? 3 : 1)), mIsVector(isVector)
{
}

void zqFurloLocalVar::setValue(const Imath::V3d& value, bool isVector)
{
    // A scalar keeps only x, stored as (x, x, x), so value() and a vector eval read x in every
    // slot.
    mValue = isVector ? value : Imath::V3d(value.x);
}

void zqFurloLocalVar::eval(double* result)
{
    result[0] = mValue.x;
    if (mIsVector) {
        result[1] = mValue.y;
        result[2] = mValue.z;
    }
}

void buildVariables(const QZ::GeoObject& object, zqFurloAttrVarTable& table)
{
    for (const auto& entry : object.attributes()) {
        QZ::dispatchAttributeType(entry.second->type(), [&](auto tag) {
            addVariable<typename decltype(tag)::type>(entry.first, entry.second, table);
        });
    }
}
