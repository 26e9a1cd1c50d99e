// GeoObject: one named piece of geometry, its attributes, kind and meta data.
#pragma once

#include "AttributeContainer.h"
#include "GeoBase.h"
#include "GeoNames.h"

#include <pugixml.hpp>

#include <string>

namespace QZ {

/// Object kind codes, as stored in the cache and compared by nodes.
enum GeoKind {
    KindNone = 0,
    KindMesh = 1,
    KindNurbsSurface = 2,
    KindParticles = 3,
    KindFibres = 4,
    KindStrands = 5,
    KindSubdivisionSurface = 6,
    KindCurves = 7,
    KindInstance = 8,
    KindFeather = 9,
};

/// Display name of a kind code ("Fibres"); "" for a code outside 0..9.
const char* kindName(int kind);

/// Detail class codes for elementCount.
enum DetailClass { DetailConstant = 1, DetailUniform, DetailVertex, DetailVarying, DetailFace, DetailFaceVarying };

class GeoObject : public AttributeContainer, public GeoBase
{
public:
    using Ptr = boost::shared_ptr<GeoObject>;

    /// Every object starts with the int attribute "objectId" = -1.
    GeoObject(const std::string& name, int kind);

    const std::string& name() const { return mName; }
    /// Renames an object that no container holds (containers index by name).
    void setName(const std::string& name) { mName = name; }
    int kind() const { return mKind; }
    void setKind(int kind) { mKind = kind; }

    /// The first value of "objectId"; -1 when it is missing or not an int.
    int objectId() const;
    void setObjectId(int id);

    /// The first matrix of "ws" at its current time; identity without "ws".
    M44f worldMatrix() const;
    void setWorldMatrix(const M44f& matrix);

    /// XML attribute `key` of the element "furlo" of the meta data.
    std::string metaValue(const std::string& key, const std::string& defaultValue) const;
    void setMetaValue(const std::string& key, const std::string& value);
    pugi::xml_document& metaData() { return mMetaData; }
    const pugi::xml_document& metaData() const { return mMetaData; }

    /// Number of elements an attribute of detail class `detail` has here.
    size_t elementCount(int detail) const;

    /// Same name, kind, meta data and attributes; the uuid is not copied.
    Ptr deepCopy() const;

    /// Name, meta data text, kind, then the attributes.
    void hash(HashState& state) const override;

private:
    size_t attributeSize(const std::string& name) const;

    int mKind;
    std::string mName;
    pugi::xml_document mMetaData;
};

/// The document as text with one-tab indentation, the form hashed and copied.
std::string documentText(const pugi::xml_document& document);

} // namespace QZ
