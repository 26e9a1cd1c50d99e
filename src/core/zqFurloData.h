// zqFurloData: the data that flows between nodes and the result of a graph
// evaluation: geometry objects plus groups, surfaces, a strand system, named
// side objects and annotations.
#pragma once

#include "GeoContainer.h"

#include <boost/shared_ptr.hpp>
#include <boost/unordered_map.hpp>

#include <array>
#include <set>
#include <string>
#include <vector>

namespace QZ {
class GeoTriMeshFn;
}
class zqFurloStrandSystem;
class zqFurloTextureData;

/// A surface record: a mesh's triangle-mesh function set, the object's name
/// and the object itself.
struct zqFurloObject
{
    boost::shared_ptr<QZ::GeoTriMeshFn> meshFn;
    std::string name;
    QZ::GeoObject::Ptr object;
};

class zqFurloData : public QZ::GeoContainer
{
public:
    using Ptr = boost::shared_ptr<zqFurloData>;

    /// Element ids of objects, by object name, under a group name.
    struct Group
    {
        using Ptr = boost::shared_ptr<Group>;

        int tag = 0;
        std::string name;
        boost::unordered_map<std::string, std::set<int>> members;

        bool lists(const std::string& objectName) const { return members.count(objectName) > 0; }
        /// Replaces `target` by the ids of `objectName` (empty when not listed).
        void memberIdsOf(const std::string& objectName, std::set<int>& target) const;
        std::vector<std::string> objectNames() const;
        void addMember(const std::string& objectName, int id) { members[objectName].insert(id); }
    };

    static constexpr int kindCount = 10;

    Group::Ptr group(const std::string& name) const;
    void addGroup(const Group::Ptr& group) { mGroups[group->name] = group; }
    const boost::unordered_map<std::string, Group::Ptr>& groups() const { return mGroups; }

    boost::unordered_map<std::string, boost::shared_ptr<zqFurloTextureData>>& textureAttributes()
    {
        return mTextureAttributes;
    }

    const boost::shared_ptr<zqFurloStrandSystem>& strandSystem() const { return mStrandSystem; }
    void setStrandSystem(const boost::shared_ptr<zqFurloStrandSystem>& system) { mStrandSystem = system; }

    /// The surface at `index`, or null.
    boost::shared_ptr<zqFurloObject> surface(size_t index) const;
    void addSurface(const boost::shared_ptr<zqFurloObject>& record) { mSurfaces.push_back(record); }
    size_t surfaceCount() const { return mSurfaces.size(); }

    QZ::GeoObject::Ptr namedObject(const std::string& name) const;
    void addNamedObject(const QZ::GeoObject::Ptr& object) { mNamedObjects[object->name()] = object; }

    /// Records the meaning of attribute `name` on objects of `kind`.
    void annotate(int kind, const std::string& name, const std::string& text);
    /// The recorded text; empty when there is none.
    std::string annotation(int kind, const std::string& name) const;
    /// Every recorded name and text for `kind`; empty outside the kind codes.
    const boost::unordered_map<std::string, std::string>& annotations(int kind) const;

    /// Takes the source's surfaces, named objects, strand system and time;
    /// not its objects, groups, annotations or texture attributes.
    void mergeFrom(const zqFurloData& source);

private:
    boost::unordered_map<std::string, Group::Ptr> mGroups;
    boost::unordered_map<std::string, boost::shared_ptr<zqFurloTextureData>> mTextureAttributes;
    boost::shared_ptr<zqFurloStrandSystem> mStrandSystem;
    std::vector<boost::shared_ptr<zqFurloObject>> mSurfaces;
    std::array<boost::unordered_map<std::string, std::string>, kindCount> mAnnotations;
    boost::unordered_map<std::string, QZ::GeoObject::Ptr> mNamedObjects;
};
