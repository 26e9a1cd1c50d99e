// GeoContainer: an ordered, name-indexed collection of geometry objects with
// a current time and an XML document.
#pragma once

#include "GeoObject.h"

#include <boost/enable_shared_from_this.hpp>
#include <boost/unordered_map.hpp>

#include <pugixml.hpp>

#include <string>
#include <vector>

namespace QZ {

/// Objects keep their position as their int attribute "objectId". A loaded
/// fur cache is one container, whose document is the graph description.
///
/// One thread changes a container at a time. The built-in cursor is shared
/// state: setTime, memorySize, hash and an iteration must not overlap.
class GeoContainer : public GeoBase, public boost::enable_shared_from_this<GeoContainer>
{
public:
    using Ptr = boost::shared_ptr<GeoContainer>;

    GeoContainer() = default;
    GeoContainer(const GeoContainer&) = delete;
    GeoContainer& operator=(const GeoContainer&) = delete;

    /// The document text, then every object in container order.
    void hash(HashState& state) const override;
    virtual ~GeoContainer() = default;
    virtual size_t memorySize() const;

    /// Appends `object`, first removing an object of the same name.
    GeoObject::Ptr addObject(const GeoObject::Ptr& object);
    /// Removes the object named `name` and renumbers the rest.
    void removeObject(const std::string& name);

    GeoObject::Ptr object(size_t index) const;
    GeoObject::Ptr object(const std::string& name) const;
    size_t objectCount() const { return mObjects.size(); }
    void clear();

    /// Built-in iteration over the objects of one kind (0: every kind).
    void begin(int kind);
    GeoObject::Ptr current() const { return object(mCursor); }
    void next();
    bool done() const { return mCursor >= mObjects.size(); }

    void setTime(float time);
    float time() const { return mTime; }

    /// Copies every object (in parallel) and the document into `target`,
    /// which is made when null and takes this container's time.
    void deepCopy(Ptr& target) const;

    pugi::xml_document& document() { return mDocument; }
    const pugi::xml_document& document() const { return mDocument; }

    /// Reads a fur cache into this container (cleared first) and, when
    /// `preview` is given, its preview objects into `preview`. Every problem
    /// is logged; false means nothing usable was read.
    bool load(const std::string& fileName, const Ptr& preview = Ptr());

private:
    pugi::xml_document mDocument;
    std::vector<GeoObject::Ptr> mObjects;
    unsigned int mCursor = 0;
    boost::unordered_map<std::string, GeoObject::Ptr> mByName;
    int mKindFilter = 0;
    float mTime = 0.0f;
};

} // namespace QZ
