/*
 * Implements lookups and merging for zqFurloData: a missing group, surface or named object comes
 * back as a null pointer. Annotations are kept in one name-to-text map per kind code 0 ..
 * kindCount-1; out-of-range kinds are ignored on write and read as empty. mergeFrom copies
 * pointers, so both containers share the merged records.
 */
#include "zqFurloData.h"

void zqFurloData::Group::memberIdsOf(const std::string& objectName, std::set<int>& target) const
{
    // Cleared first so that a name not listed leaves target empty instead of holding earlier ids.
    target.clear();
    auto found = members.find(objectName);
    if (found != members.end())
        target = found->second;
}

std::vector<std::string> zqFurloData::Group::objectNames() const
{
    std::vector<std::string> names;
    names.reserve(members.size());
    // Names come in the hash map's iteration order, not sorted.
    for (const auto& entry : members)
        names.push_back(entry.first);
    return names;
}

zqFurloData::Group::Ptr zqFurloData::group(const std::string& name) const
{
    auto found = mGroups.find(name);
    return found == mGroups.end() ? Group::Ptr() : found->second;
}

boost::shared_ptr<zqFurloObject> zqFurloData::surface(size_t index) const
{
    return index < mSurfaces.size() ? mSurfaces[index] : boost::shared_ptr<zqFurloObject>();
}

QZ::GeoObject::Ptr zqFurloData::namedObject(const std::string& name) const
{
    auto found = mNamedObjects.find(name);
    return found == mNamedObjects.end() ? QZ::GeoObject::Ptr() : found->second;
}

void zqFurloData::annotate(int kind, const std::string& name, const std::string& text)
{
    // Kinds outside 0 .. 9 are dropped silently; annotate(10, ...) stores nothing.
    if (kind >= 0 && kind < kindCount)
        mAnnotations[size_t(kind)][name] = text;
}

const boost::unordered_map<std::string, std::string>& zqFurloData::annotations(int kind) const
{
    // A static empty map lets an out-of-range kind still return a valid reference.
    static const boost::unordered_map<std::string, std::string> none;
    return kind >= 0 && kind < kindCount ? mAnnotations[size_t(kind)] : none;
}

std::string zqFurloData::annotation(int kind, const std::string& name) const
{
    if (kind < 0 || kind >= kindCount)
        return std::string();
    auto found = mAnnotations[size_t(kind)].find(name);
    return found == mAnnotations[size_t(kind)].end() ? std::string() : found->second;
}

void zqFurloData::mergeFrom(const zqFurloData& source)
{
    // Surfaces are appended, so merging the same source twice lists its records twice.
    mSurfaces.insert(mSurfaces.end(), source.mSurfaces.begin(), source.mSurfaces.end());
    for (const auto& entry : source.mNamedObjects)
        mNamedObjects[entry.second->name()] = entry.second;
    // A source without a strand system keeps this container's one.
    if (source.mStrandSystem)
        mStrandSystem = source.mStrandSystem;
    // The time is always taken from the source, even when it brought nothing else.
    setTime(source.time());
}
