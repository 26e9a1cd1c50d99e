/*
 * Does all its work in beginEvaluate and returns false, so no per-object pass follows. It adds the
 * second input's objects to the output under names no output object has, deep-copying any the
 * output already holds, and records each name it changed. It then takes the second input's strand
 * system if it has one, calls mergeFrom, and copies every kind of annotation. Last come the groups
 * the output lacks, with their members moved to the new names.
 */
#include "zqFurloMerge.h"

#include <boost/make_shared.hpp>

#include <algorithm>
#include <vector>

bool zqFurloMerge::beginEvaluate(int)
{
    const zqFurloData::Ptr second = input(1);
    // Without a second input or an output nothing is added; false is returned on both paths.
    if (!second || !mOutput)
        return false;
    const Renames renames = addObjects(*second);
    if (second->strandSystem())
        mOutput->setStrandSystem(second->strandSystem());
    mOutput->mergeFrom(*second);
    addAnnotations(*second);
    addGroups(*second, renames);
    return false;
}

std::string zqFurloMerge::freeName(const zqFurloData& data, const std::string& name)
{
    std::string candidate = name;
    // With "hair" and "hair_duplicate0" taken, this yields "hair_duplicate1".
    for (size_t k = 0; data.object(candidate); ++k)
        candidate = name + "_duplicate" + std::to_string(k);
    return candidate;
}

zqFurloMerge::Renames zqFurloMerge::addObjects(const zqFurloData& source)
{
    // The list is taken first: the two inputs may be the same data, which
    // then grows while its objects are added.
    std::vector<QZ::GeoObject::Ptr> objects;
    for (size_t i = 0; i < source.objectCount(); ++i)
        objects.push_back(source.object(i));
    std::vector<QZ::GeoObject::Ptr> present;
    for (size_t i = 0; i < mOutput->objectCount(); ++i)
        present.push_back(mOutput->object(i));

    Renames renames;
    for (QZ::GeoObject::Ptr object : objects) {
        // The output grows with each object added, so two source objects sharing a name still get
        // distinct names.
        const std::string name = freeName(*mOutput, object->name());
        // An object that the output holds already is copied rather than
        // renamed under the output's feet.
        if (std::find(present.begin(), present.end(), object) != present.end())
            object = object->deepCopy();
        if (name != object->name()) {
            renames[object->name()] = name;
            object->setName(name);
        }
        mOutput->addObject(object);
    }
    return renames;
}

void zqFurloMerge::addAnnotations(const zqFurloData& source)
{
    for (int kind = 0; kind < zqFurloData::kindCount; ++kind)
        for (const auto& entry : source.annotations(kind))
            mOutput->annotate(kind, entry.first, entry.second);
}

void zqFurloMerge::addGroups(const zqFurloData& source, const Renames& renames)
{
    for (const auto& entry : source.groups()) {
        // A group name the output already has keeps the output's group; the source's is dropped.
        if (mOutput->group(entry.first))
            continue;
        const zqFurloData::Group::Ptr& group = entry.second;
        // The group follows its objects to their new names.
        auto moved = boost::make_shared<zqFurloData::Group>();
        moved->tag = group->tag;
        moved->name = group->name;
        for (const auto& member : group->members) {
            auto renamed = renames.find(member.first);
            // Members whose object kept its name stay as they are.
            moved->members[renamed == renames.end() ? member.first : renamed->second] = member.second;
        }
        mOutput->addGroup(moved);
    }
}
