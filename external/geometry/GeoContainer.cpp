/*
 * Keeps geometry objects in two forms that are updated together on every add and remove: a vector,
 * where each object's position is its objectId, and a map by name. Time is pushed into every
 * object, and a built-in cursor walks the objects of one kind. hash and deepCopy cover the XML
 * document, as indented text, along with every object.
 */
#include "GeoContainer.h"

#include "Parallel.h"

namespace QZ {

void GeoContainer::hash(HashState& state) const
{
    const std::string text = documentText(mDocument);
    // The terminating NUL is fed too, which marks where the document text ends and the object data
    // begins.
    state.feed(text.c_str(), text.size() + 1);
    for (const GeoObject::Ptr& object : mObjects)
        object->hash(state);
}

size_t GeoContainer::memorySize() const
{
    size_t bytes = 0;
    for (const GeoObject::Ptr& object : mObjects)
        bytes += object->memorySize();
    return bytes;
}

GeoObject::Ptr GeoContainer::addObject(const GeoObject::Ptr& object)
{
    // Removing first keeps names unique. A replacement then goes to the end, so it moves last and
    // the objects after its old place are renumbered.
    if (mByName.count(object->name()))
        removeObject(object->name());
    object->setTime(mTime);
    mByName[object->name()] = object;
    mObjects.push_back(object);
    object->setObjectId(int(mObjects.size()) - 1);
    return object;
}

void GeoContainer::removeObject(const std::string& name)
{
    if (!mByName.count(name))
        return;
    std::vector<GeoObject::Ptr> kept;
    kept.reserve(mObjects.size());
    for (const GeoObject::Ptr& object : mObjects) {
        if (object->name() == name)
            continue;
        // Ids are reassigned from the kept order: removing "b" from a, b, c gives a = 0 and c = 1.
        object->setObjectId(int(kept.size()));
        kept.push_back(object);
    }
    mObjects.swap(kept);
    mByName.clear();
    for (const GeoObject::Ptr& object : mObjects)
        mByName[object->name()] = object;
}

GeoObject::Ptr GeoContainer::object(size_t index) const
{
    return index < mObjects.size() ? mObjects[index] : GeoObject::Ptr();
}

GeoObject::Ptr GeoContainer::object(const std::string& name) const
{
    if (name.empty())
        return GeoObject::Ptr();
    auto found = mByName.find(name);
    return found == mByName.end() ? GeoObject::Ptr() : found->second;
}

void GeoContainer::clear()
{
    mObjects.clear();
    mByName.clear();
    mCursor = 0;
    mKindFilter = 0;
}

void GeoContainer::begin(int kind)
{
    mKindFilter = kind;
    // Without a filter the cursor stays at 0. With one, it stops at the first object of that kind
    // or at the end, where done() is true.
    mCursor = 0;
    if (kind != 0)
        while (mCursor < mObjects.size() && mObjects[mCursor]->kind() != kind)
            ++mCursor;
}

void GeoContainer::next()
{
    ++mCursor;
    if (mKindFilter != 0)
        while (mCursor < mObjects.size() && mObjects[mCursor]->kind() != mKindFilter)
            ++mCursor;
}

void GeoContainer::setTime(float time)
{
    for (const GeoObject::Ptr& object : mObjects)
        object->setTime(time);
    mTime = time;
}

void GeoContainer::deepCopy(Ptr& target) const
{
    if (!target)
        target = boost::make_shared<GeoContainer>();
    // The time is set before adding, so addObject stamps each copy with it. Copies that come back
    // null are skipped, and the rest are renumbered in order.
    target->setTime(mTime);

    std::vector<GeoObject::Ptr> copies(mObjects.size());
    parallelForEach(0, mObjects.size(), 1, [&](size_t i) { copies[i] = mObjects[i]->deepCopy(); });
    for (const GeoObject::Ptr& copy : copies)
        if (copy)
            target->addObject(copy);

    // The document is copied as text; the target's document is reset first, so nothing of its old
    // tree remains.
    const std::string text = documentText(mDocument);
    target->mDocument.reset();
    target->mDocument.load_buffer(text.data(), text.size(), pugi::parse_default, pugi::encoding_auto);
}

} // namespace QZ
