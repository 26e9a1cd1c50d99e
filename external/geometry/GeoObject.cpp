/*
 * Builds a geometry object's identity on top of its attributes. objectId and the world matrix are
 * kept as one-value attributes, and key-value meta data lives on a "furlo" XML element. Element
 * counts per detail class are derived from the kind and size attributes. deepCopy and hash include
 * the name, kind and meta data.
 */
#include "GeoObject.h"

#include "GeoNames.h"

#include <sstream>

namespace QZ {

namespace {
const char* const kindNames[] = {"None", "Mesh", "Nurbs Surface", "Particles", "Fibres",
                                 "Strands", "Subidvision Surface", "Curves", "Instance", "Feather"};
}

const char* kindName(int kind)
{
    // Codes outside the table, negatives included, give an empty string instead of indexing past
    // it.
    return kind >= 0 && kind < int(std::size(kindNames)) ? kindNames[kind] : "";
}

std::string documentText(const pugi::xml_document& document)
{
    std::ostringstream text;
    // Tab-indented output fixes one text form, so the same document always hashes and copies the
    // same way.
    document.save(text, "\t", pugi::format_indent);
    return text.str();
}

GeoObject::GeoObject(const std::string& name, int kind) : mKind(kind), mName(name)
{
    // The attribute is made here, so every object carries objectId before any container numbers
    // it.
    setObjectId(-1);
}

int GeoObject::objectId() const
{
    const std::vector<int>* id = findValues<int>(attr::objectId, 1);
    return id ? id->front() : -1;
}

void GeoObject::setObjectId(int id)
{
    auto attribute = getAttribute<int>(attr::objectId);
    if (!attribute)
        attribute = createAttribute<int>(attr::objectId, 1, 0);
    // Whatever the attribute held before, it is left with exactly one value.
    attribute->writableValues().assign(1, id);
}

M44f GeoObject::worldMatrix() const
{
    const std::vector<M44f>* ws = findValues<M44f>(attr::ws, 1);
    return ws ? ws->front() : M44f();
}

void GeoObject::setWorldMatrix(const M44f& matrix)
{
    auto ws = getAttribute<M44f>(attr::ws);
    if (!ws)
        ws = createAttribute<M44f>(attr::ws, 1, TemporalVarying);
    ws->writableValues().assign(1, matrix);
}

std::string GeoObject::metaValue(const std::string& key, const std::string& defaultValue) const
{
    // A missing "furlo" element yields a null attribute, so the default is returned.
    const pugi::xml_attribute attribute = mMetaData.child("furlo").attribute(key.c_str());
    return attribute ? attribute.value() : defaultValue;
}

void GeoObject::setMetaValue(const std::string& key, const std::string& value)
{
    // The element and then the attribute are each created only when absent, so repeated calls
    // overwrite one value.
    pugi::xml_node furlo = mMetaData.child("furlo");
    if (!furlo)
        furlo = mMetaData.append_child("furlo");
    pugi::xml_attribute attribute = furlo.attribute(key.c_str());
    if (!attribute)
        attribute = furlo.append_attribute(key.c_str());
    attribute.set_value(value.c_str());
}

size_t GeoObject::attributeSize(const std::string& name) const
{
    auto attribute = getAttribute(name);
    return attribute ? attribute->size() : 0;
}

size_t GeoObject::elementCount(int detail) const
{
    switch (detail) {
    case DetailConstant:
        return 1;
    case DetailUniform:
        if (mKind == KindMesh || mKind == KindParticles) return attributeSize(attr::P);
        // For fibres, uniform means one element per fibre, which is the length of numVertices.
        if (mKind == KindFibres) return attributeSize(attr::numVertices);
        if (mKind == KindFeather) return 1;
        return 0;
    case DetailVertex:
        return attributeSize(attr::P);
    case DetailVarying: {
        const size_t points = attributeSize(attr::P);
        if (mKind != KindFibres) return points;
        // Varying leaves out two vertices per fibre: 10 points on 2 fibres give 10 - 4 = 6. When
        // the ends reach or exceed the points, the result is 0 rather than an unsigned underflow.
        const size_t ends = 2 * attributeSize(attr::numVertices);
        return points > ends ? points - ends : 0;
    }
    case DetailFace:
        return mKind == KindMesh ? attributeSize(attr::numFaceVertices) : 0;
    case DetailFaceVarying:
        return mKind == KindMesh ? attributeSize(attr::vertexId) : 0;
    default:
        return 0;
    }
}

GeoObject::Ptr GeoObject::deepCopy() const
{
    auto copy = boost::make_shared<GeoObject>(mName, mKind);
    // The meta data tree is copied into the new object before its attributes.
    copy->mMetaData.reset(mMetaData);
    copyAttributesTo(*copy);
    return copy;
}

void GeoObject::hash(HashState& state) const
{
    // The name and meta text are fed with their NUL so adjacent fields cannot run together; the
    // kind is fed as raw bytes.
    state.feed(mName.c_str(), mName.size() + 1);
    const std::string meta = documentText(mMetaData);
    state.feed(meta.c_str(), meta.size() + 1);
    state.feed(&mKind, sizeof(mKind));
    AttributeContainer::hash(state);
}

} // namespace QZ
