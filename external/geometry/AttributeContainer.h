// AttributeContainer: a named collection of attributes with a current time.
#pragma once

#include "Attribute.h"
#include "SystemMemory.h"

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/unordered_map.hpp>

#include <string>
#include <vector>

namespace QZ {

/// Attributes by case-sensitive name. One thread changes a container at a
/// time (creating, replacing or removing attributes, setTime); many threads
/// may read its attributes at once.
class AttributeContainer
{
public:
    using Ptr = boost::shared_ptr<AttributeContainer>;
    using AttributeMap = boost::unordered_map<std::string, boost::shared_ptr<AttributeBase>>;

    AttributeContainer() = default;
    AttributeContainer(const AttributeContainer&) = delete;
    AttributeContainer& operator=(const AttributeContainer&) = delete;
    virtual ~AttributeContainer() = default;

    /// Bytes reserved by all attributes' samples.
    virtual size_t memorySize() const;

    boost::shared_ptr<AttributeBase> getAttribute(const std::string& name) const;

    /// Null when absent or when the attribute under `name` has another type.
    template <typename T>
    boost::shared_ptr<Attribute<T>> getAttribute(const std::string& name) const
    {
        return boost::dynamic_pointer_cast<Attribute<T>>(getAttribute(name));
    }

    /// The values of `name` at its current time, or null when the attribute
    /// is absent, of another type, has no sample, or holds fewer than
    /// `minSize` values. This is the accessor for attributes that may be
    /// missing; `Attribute::values()` throws instead. Samples of unequal
    /// length that would have to be blended are damage, not absence: they
    /// still throw std::length_error.
    template <typename T>
    const std::vector<T>* findValues(const std::string& name, size_t minSize = 0) const
    {
        return QZ::findValues(findTyped<T>(name), minSize);
    }

    /// The writable twin of findValues: the values at the current time as a
    /// stored sample (see `Attribute::editableValues`), or null under the
    /// same conditions.
    template <typename T>
    std::vector<T>* findEditableValues(const std::string& name, size_t minSize = 0)
    {
        Attribute<T>* attribute = const_cast<Attribute<T>*>(findTyped<T>(name));
        return QZ::findValues(attribute, minSize) ? &attribute->editableValues() : nullptr;
    }

    /// Gives `name` a sample of `count` elements at the attribute's current
    /// key: 0 for int and float, identity for M44f, zero for vectors and
    /// colours. A static request always starts from a new attribute; a
    /// temporal request keeps an existing attribute of the same type with
    /// its other samples.
    template <typename T>
    boost::shared_ptr<Attribute<T>> createAttribute(const std::string& name, int count, int temporalType);

    boost::shared_ptr<AttributeBase> setAttribute(const std::string& name,
                                                  const boost::shared_ptr<AttributeBase>& attribute);
    void removeAttribute(const std::string& name);
    bool hasAttribute(const std::string& name) const;

    /// Sets the container's time and the current time of every temporal attribute.
    void setTime(float time);
    float time() const { return mTime; }

    /// Deep copy of every attribute into `target` (made when null), which
    /// also takes this container's time.
    void copyAttributesTo(Ptr& target) const;
    void copyAttributesTo(AttributeContainer& target) const;

    /// Feeds every attribute into `state`, in name order.
    void hash(HashState& state) const;

    const AttributeMap& attributes() const { return mAttributes; }

private:
    template <typename T>
    const Attribute<T>* findTyped(const std::string& name) const
    {
        auto found = mAttributes.find(name);
        return found == mAttributes.end() ? nullptr : dynamic_cast<const Attribute<T>*>(found->second.get());
    }

    AttributeMap mAttributes;
    float mTime = 0.0f;
};

template <typename T>
boost::shared_ptr<Attribute<T>> AttributeContainer::createAttribute(const std::string& name, int count,
                                                                    int temporalType)
{
    boost::shared_ptr<Attribute<T>> attribute = getAttribute<T>(name);
    if (attribute && temporalType != TemporalVarying) {
        removeAttribute(name);
        attribute.reset();
    }
    if (!attribute) {
        attribute = boost::make_shared<Attribute<T>>(temporalType);
        setAttribute(name, attribute);
    }
    if (temporalType == TemporalVarying)
        attribute->setCurrentTime(mTime);
    // A negative count makes an empty sample rather than a huge one.
    assignValues(attribute->writableValues(), count > 0 ? size_t(count) : 0, initialValue<T>());
    return attribute;
}

} // namespace QZ
