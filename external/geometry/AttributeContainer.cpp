/*
 * Looks attributes up by name in a map, returning a null pointer when a name is absent.
 * setAttribute replaces whatever was stored under the name. setTime passes the container time on
 * only to temporal attributes. copyAttributesTo gives the target this container's time, then
 * stores a deep copy of each attribute made by copyAttribute, reporting on standard error any
 * attribute it could not copy.
 */
#include "AttributeContainer.h"

#include <algorithm>
#include <iostream>

namespace QZ {

namespace {
const char* const supportAddress = "furlo-support@studio.invalid";
}

size_t AttributeContainer::memorySize() const
{
    size_t bytes = 0;
    for (const auto& entry : mAttributes)
        bytes += entry.second->memorySize();
    return bytes;
}

boost::shared_ptr<AttributeBase> AttributeContainer::getAttribute(const std::string& name) const
{
    auto found = mAttributes.find(name);
    return found == mAttributes.end() ? boost::shared_ptr<AttributeBase>() : found->second;
}

boost::shared_ptr<AttributeBase> AttributeContainer::setAttribute(const std::string& name,
                                                                  const boost::shared_ptr<AttributeBase>& attribute)
{
    // Replaces any attribute already stored under the name and returns the pointer now stored.
    return mAttributes[name] = attribute;
}

void AttributeContainer::removeAttribute(const std::string& name)
{
    mAttributes.erase(name);
}

bool AttributeContainer::hasAttribute(const std::string& name) const
{
    return mAttributes.find(name) != mAttributes.end();
}

void AttributeContainer::setTime(float time)
{
    mTime = time;
    // Static attributes are skipped: their key is 0 whatever their current time.
    for (auto& entry : mAttributes)
        if (entry.second->isTemporal())
            entry.second->setCurrentTime(time);
}

void AttributeContainer::copyAttributesTo(Ptr& target) const
{
    if (!target)
        target = boost::make_shared<AttributeContainer>();
    copyAttributesTo(*target);
}

void AttributeContainer::copyAttributesTo(AttributeContainer& target) const
{
    // The time is set first, so the target's setTime reaches only its existing attributes. Each
    // copy keeps the current time copied from its source attribute.
    target.setTime(mTime);
    for (const auto& entry : mAttributes) {
        if (boost::shared_ptr<AttributeBase> copy = copyAttribute(*entry.second))
            target.setAttribute(entry.first, copy);
        else
            std::cerr << "Error in Attribute Deep Copy, please report to " << supportAddress << "!" << std::endl;
    }
}

void AttributeContainer::hash(HashState& state) const
{
    // Name order, not the map's order: equal containers hash equally however
    // their attributes were inserted.
    std::vector<const AttributeMap::value_type*> entries;
    entries.reserve(mAttributes.size());
    for (const auto& entry : mAttributes)
        entries.push_back(&entry);
    std::sort(entries.begin(), entries.end(), [](auto a, auto b) { return a->first < b->first; });
    for (const auto* entry : entries)
        entry->second->hash(state);
}

} // namespace QZ
