// Time-sampled typed attributes: AttributeBase and Attribute<T> for the five
// value types int, float, V3f, M44f and Color3f.
#pragma once

#include "HashState.h"

#include <Imath/ImathColor.h>
#include <Imath/ImathMatrix.h>
#include <Imath/ImathVec.h>

#include <boost/shared_ptr.hpp>

#include <tbb/concurrent_unordered_map.h>

#include <cstdint>
#include <vector>

namespace QZ {

using Imath::Color3f;
using Imath::M44f;
using Imath::V3f;

/// Value type codes, as `AttributeBase::type` returns them and the cache stores them.
enum AttributeTypeCode { AttrInt = 0, AttrFloat = 1, AttrV3f = 2, AttrM44f = 3, AttrColor3f = 4 };

/// The temporal type that makes an attribute time-varying; any other value is static.
constexpr int TemporalVarying = 1;

template <typename T> struct AttributeTraits;
template <> struct AttributeTraits<int>     { static constexpr int code = AttrInt;     static constexpr int components = 1;  using Scalar = int; };
template <> struct AttributeTraits<float>   { static constexpr int code = AttrFloat;   static constexpr int components = 1;  using Scalar = float; };
template <> struct AttributeTraits<V3f>     { static constexpr int code = AttrV3f;     static constexpr int components = 3;  using Scalar = float; };
template <> struct AttributeTraits<M44f>    { static constexpr int code = AttrM44f;    static constexpr int components = 16; using Scalar = float; };
template <> struct AttributeTraits<Color3f> { static constexpr int code = AttrColor3f; static constexpr int components = 3;  using Scalar = float; };

/// The value new elements start with: zero, and the identity for matrices.
template <typename T> inline T initialValue() { return T(0); }
template <> inline M44f initialValue<M44f>() { return M44f(); }

template <typename T> struct TypeTag { using type = T; };

/// Calls f(TypeTag<T>{}) for the value type of a type code. Returns false,
/// without calling f, for a code outside 0..4.
template <typename F>
bool dispatchAttributeType(int code, F&& f)
{
    switch (code) {
    case AttrInt:     f(TypeTag<int>{});     return true;
    case AttrFloat:   f(TypeTag<float>{});   return true;
    case AttrV3f:     f(TypeTag<V3f>{});     return true;
    case AttrM44f:    f(TypeTag<M44f>{});    return true;
    case AttrColor3f: f(TypeTag<Color3f>{}); return true;
    default:          return false;
    }
}

/// An attribute of any value type.
class AttributeBase
{
public:
    explicit AttributeBase(int temporalType) : mTemporalType(temporalType) {}

    /// Bytes reserved by all sample arrays (capacities, not sizes).
    virtual size_t memorySize() const = 0;
    /// Value type code (AttributeTypeCode).
    virtual int type() const = 0;
    int temporalType() const { return mTemporalType; }
    /// Feeds the sample times, then every sample's bytes, into state.
    virtual void hash(HashState& state) const = 0;
    virtual ~AttributeBase() = default;

    /// Number of stored samples.
    virtual size_t sampleCount() const = 0;
    /// Number of elements at the current time; 0 when there is no sample.
    virtual size_t size() const = 0;

    bool isTemporal() const { return mTemporalType == TemporalVarying; }

    uint32_t flags() const { return mFlags; }
    void setFlags(uint32_t flags) { mFlags = flags; }

    float currentTime() const { return mCurrentTime; }
    void setCurrentTime(float time) { mCurrentTime = time; }

protected:
    AttributeBase(const AttributeBase&) = default;
    AttributeBase& operator=(const AttributeBase&) = delete;

    uint32_t mFlags = 0;
    float mCurrentTime = 0.0f;
    const int mTemporalType;
};

/// A typed array stored at one or more times. Static attributes keep one
/// sample under time 0; temporal ones interpolate linearly between the stored
/// samples and keep each interpolated sample for later reads.
///
/// Reads may run from many threads at once, also while another thread's read
/// inserts an interpolated sample; writes to one sample are the caller's to
/// order.
template <typename T>
class Attribute : public AttributeBase
{
public:
    using ValueType = T;
    using Vector = std::vector<T>;

    explicit Attribute(int temporalType) : AttributeBase(temporalType) {}
    Attribute(const Attribute& other);

    size_t memorySize() const override;
    int type() const override { return AttributeTraits<T>::code; }
    void hash(HashState& state) const override;
    size_t sampleCount() const override { return mSamples.size(); }
    size_t size() const override;

    /// The values at `time` (interpolated and cached when no sample is stored
    /// there). Throws std::out_of_range when there is no sample at all, and
    /// std::length_error when the two samples to blend differ in length.
    /// Sample times may be infinite: a read between a finite and an infinite
    /// sample time yields the finite sample, one between -inf and +inf the
    /// average of the two.
    const Vector& values(float time) const;
    /// The values at the current time (at 0 for a static attribute).
    const Vector& values() const { return values(mCurrentTime); }

    /// The sample stored at exactly `time` (0 for a static attribute),
    /// created empty when absent. Nothing is interpolated.
    Vector& writableValues(float time);
    Vector& writableValues() { return writableValues(mCurrentTime); }

    /// The values at the current time as a stored, writable sample: when no
    /// sample is stored exactly there, the values read there (interpolated
    /// or nearest) are stored first. For code that changes values in place.
    Vector& editableValues();

    /// The stored sample times, ascending.
    std::vector<float> sampleTimes() const;

private:
    float key(float time) const { return isTemporal() ? time : 0.0f; }
    const Vector& interpolate(float time) const;

    mutable tbb::concurrent_unordered_map<float, Vector> mSamples;
};

/// The attribute's values at its current time, or null when there is no
/// attribute, no sample, or fewer than `minSize` values. Samples of unequal
/// length that would have to be blended still throw std::length_error.
template <typename T>
const std::vector<T>* findValues(const Attribute<T>* attribute, size_t minSize = 0)
{
    if (!attribute || attribute->sampleCount() == 0)
        return nullptr;
    const std::vector<T>& values = attribute->values();
    return values.size() >= minSize ? &values : nullptr;
}

template <typename T>
const std::vector<T>* findValues(const boost::shared_ptr<Attribute<T>>& attribute, size_t minSize = 0)
{
    return findValues(attribute.get(), minSize);
}

extern template class Attribute<int>;
extern template class Attribute<float>;
extern template class Attribute<V3f>;
extern template class Attribute<M44f>;
extern template class Attribute<Color3f>;

/// A copy of `attribute` with its own samples, or null for an attribute of
/// no known value type.
boost::shared_ptr<AttributeBase> copyAttribute(const AttributeBase& attribute);

} // namespace QZ
