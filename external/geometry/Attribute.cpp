#include "Attribute.h"

#include <boost/make_shared.hpp>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace QZ {

namespace {

template <typename T>
T blend(const T& a, const T& b, float w)
{
    return a * (1.0f - w) + b * w;
}

// Ints blend in float and truncate toward zero.
template <>
int blend<int>(const int& a, const int& b, float w)
{
    return static_cast<int>(float(a) * (1.0f - w) + float(b) * w);
}

template <>
M44f blend<M44f>(const M44f& a, const M44f& b, float w)
{
    M44f result;
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            result[r][c] = a[r][c] * (1.0f - w) + b[r][c] * w;
    return result;
}

/// The weight of the later sample for a read at `time`, strictly between the
/// sample times t0 < t1. An infinite sample time is infinitely far from any
/// read: between a finite and an infinite sample only the finite one counts,
/// and between -inf and +inf both count equally. The ratio is taken in
/// double so that finite times far apart cannot overflow to inf / inf.
float blendWeight(float t0, float t1, float time)
{
    const bool openStart = std::isinf(t0);
    const bool openEnd = std::isinf(t1);
    if (openStart && openEnd)
        return 0.5f;
    if (openStart)
        return 1.0f;
    if (openEnd)
        return 0.0f;
    return static_cast<float>((double(time) - double(t0)) / (double(t1) - double(t0)));
}

} // namespace

template <typename T>
Attribute<T>::Attribute(const Attribute& other) : AttributeBase(other)
{
    for (const auto& sample : other.mSamples)
        mSamples.emplace(sample.first, sample.second);
}

template <typename T>
size_t Attribute<T>::memorySize() const
{
    size_t bytes = 0;
    for (const auto& sample : mSamples)
        bytes += sample.second.capacity() * sizeof(T);
    return bytes;
}

template <typename T>
size_t Attribute<T>::size() const
{
    return mSamples.empty() ? 0 : values().size();
}

template <typename T>
std::vector<float> Attribute<T>::sampleTimes() const
{
    std::vector<float> times;
    times.reserve(mSamples.size());
    for (const auto& sample : mSamples)
        times.push_back(sample.first);
    std::sort(times.begin(), times.end());
    return times;
}

template <typename T>
void Attribute<T>::hash(HashState& state) const
{
    // Samples are fed in time order so that equal content hashes equally,
    // whatever order the samples were inserted in.
    const std::vector<float> times = sampleTimes();
    state.feed(times.data(), times.size() * sizeof(float));
    for (float time : times) {
        const Vector& sample = mSamples.find(time)->second;
        state.feed(sample.data(), sample.size() * sizeof(T));
    }
}

template <typename T>
const typename Attribute<T>::Vector& Attribute<T>::values(float time) const
{
    auto found = mSamples.find(key(time));
    if (found != mSamples.end())
        return found->second;
    if (mSamples.empty())
        throw std::out_of_range("attribute read without any sample");
    return interpolate(time);
}

template <typename T>
const typename Attribute<T>::Vector& Attribute<T>::interpolate(float time) const
{
    // One pass finds the first and last samples and the pair around `time`,
    // so that a read needs no sorted copy of the times.
    auto first = mSamples.end(), last = mSamples.end();
    auto before = mSamples.end(), after = mSamples.end();
    for (auto it = mSamples.begin(); it != mSamples.end(); ++it) {
        const float t = it->first;
        if (first == mSamples.end() || t < first->first) first = it;
        if (last == mSamples.end() || t > last->first) last = it;
        if (t <= time && (before == mSamples.end() || t > before->first)) before = it;
        if (t > time && (after == mSamples.end() || t < after->first)) after = it;
    }
    if (!(time > first->first) || mSamples.size() == 1)
        return first->second; // also for a NaN time
    if (time >= last->first)
        return last->second;

    const Vector& a = before->second;
    const Vector& b = after->second;
    if (a.size() != b.size())
        throw std::length_error("attribute samples of unequal length cannot be interpolated");

    // A weight of exactly 0 or 1 takes that sample as it is: no value of the
    // other sample enters (an infinite value times 0 would make NaN) and ints
    // keep every bit rather than passing through float.
    const float w = blendWeight(before->first, after->first, time);
    Vector blended;
    if (w == 0.0f)
        blended = a;
    else if (w == 1.0f)
        blended = b;
    else {
        blended.resize(a.size());
        for (size_t i = 0; i < a.size(); ++i)
            blended[i] = blend(a[i], b[i], w);
    }
    // When another thread inserted the same time meanwhile, its sample stays.
    return mSamples.emplace(key(time), std::move(blended)).first->second;
}

template <typename T>
typename Attribute<T>::Vector& Attribute<T>::writableValues(float time)
{
    return mSamples.emplace(key(time), Vector()).first->second;
}

template <typename T>
typename Attribute<T>::Vector& Attribute<T>::editableValues()
{
    const float time = key(mCurrentTime);
    auto found = mSamples.find(time);
    if (found != mSamples.end())
        return found->second;
    Vector copy = values(); // interpolates, or reads the nearest sample
    Vector& stored = writableValues(time);
    if (stored.empty())
        stored.swap(copy);
    return stored;
}

template class Attribute<int>;
template class Attribute<float>;
template class Attribute<V3f>;
template class Attribute<M44f>;
template class Attribute<Color3f>;

boost::shared_ptr<AttributeBase> copyAttribute(const AttributeBase& attribute)
{
    boost::shared_ptr<AttributeBase> copy;
    dispatchAttributeType(attribute.type(), [&](auto tag) {
        using T = typename decltype(tag)::type;
        if (const auto* typed = dynamic_cast<const Attribute<T>*>(&attribute))
            copy = boost::make_shared<Attribute<T>>(*typed);
    });
    return copy;
}

} // namespace QZ
