// Expression variables: the attributes of a geometry object and the local
// variables a node publishes, as KSeExpr variable references.
#pragma once

#include "GeoObject.h"

#include <KSeExpr/Expression.h>

#include <Imath/ImathVec.h>

#include <boost/shared_ptr.hpp>

#include <map>
#include <memory>
#include <string>
#include <vector>

/// An attribute seen by expressions. The variable reads one element at a
/// time: setIndex loads an element into the current value, which every
/// expression bound to the variable reads on its next evaluation.
///
/// Scalar attributes (int, float) are one-component variables and vector
/// attributes (V3f, Color3f) three-component ones; value() gives every kind
/// as a 3-vector, a scalar v as (v, v, v).
class zqFurloAttrVar : public KSeExpr::ExprVarRef
{
public:
    /// Number of elements at the object's time.
    virtual size_t count() const = 0;
    /// Loads element i; an index outside 0 .. count()-1 loads (0, 0, 0).
    virtual void setIndex(int i) = 0;

    const Imath::V3d& value() const { return mValue; }

    void eval(const char** result) override { *result = nullptr; }

protected:
    explicit zqFurloAttrVar(int components);

    Imath::V3d mValue{0.0};
};

/// The variable of an attribute with values of type T: int, float, V3f or
/// Color3f. It reads the attribute's values at the object's time when the
/// variable was made; the values must not be resized while it is in use.
template <typename T>
class zqFurloAttrVarType final : public zqFurloAttrVar
{
public:
    /// Starts at element 0.
    explicit zqFurloAttrVarType(boost::shared_ptr<const QZ::Attribute<T>> attribute);

    size_t count() const override { return mValues->size(); }
    void setIndex(int i) override;
    void eval(double* result) override;
    using zqFurloAttrVar::eval;

private:
    // Keeps the attribute, and so the array mValues points into, alive.
    boost::shared_ptr<const QZ::Attribute<T>> mAttribute;
    const std::vector<T>* mValues;
};

extern template class zqFurloAttrVarType<int>;
extern template class zqFurloAttrVarType<float>;
extern template class zqFurloAttrVarType<QZ::V3f>;
extern template class zqFurloAttrVarType<QZ::Color3f>;

/// A variable whose value a node sets per element (for example
/// "instanceNum"). Its kind is fixed when it is made, because compiled
/// expressions have reserved room for its components: a scalar variable is
/// one component, a vector variable three.
class zqFurloLocalVar final : public KSeExpr::ExprVarRef
{
public:
    explicit zqFurloLocalVar(bool isVector = false);

    bool isVector() const { return mIsVector; }
    const Imath::V3d& value() const { return mValue; }

    /// A scalar value (isVector false) is value.x and is stored as (x, x, x),
    /// so a vector variable given a scalar reads (x, x, x) and a scalar
    /// variable given a vector reads its x.
    void setValue(const Imath::V3d& value, bool isVector);

    void eval(double* result) override;
    void eval(const char** result) override { *result = nullptr; }

private:
    Imath::V3d mValue{0.0};
    bool mIsVector;
};

/// Variables by name without the "$", in name order.
using zqFurloAttrVarTable = std::map<std::string, std::unique_ptr<zqFurloAttrVar>>;
using zqFurloLocalVarTable = std::map<std::string, std::unique_ptr<zqFurloLocalVar>>;

/// Adds a variable for every attribute of `object` except M44f ones, each at
/// element 0 ((0, 0, 0) when the attribute has no values), replacing an
/// entry of the same name. Calling it for a second object therefore lets
/// that object's attributes win over the first's.
/// Throws std::length_error when a time-varying attribute's samples around
/// the object's time differ in length.
void buildVariables(const QZ::GeoObject& object, zqFurloAttrVarTable& table);
