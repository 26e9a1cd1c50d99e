/*
 * Exercises GeoObject and GeoContainer: per-object state (object id, kind names, a world matrix
 * keyed by time, metadata and element counts per detail class) and a container that owns uniquely
 * named objects in order. The container numbers its objects by position and renumbers them on add
 * and remove. It pushes its own time into each object it adds. It iterates with a cursor held
 * inside the container itself (begin, done, next, current), and it can deep-copy and hash all of
 * its contents. Objects are built directly or through makeFibres, and object names are compared
 * through objectNames from the shared test utilities.
 */
#include "GeoContainer.h"

#include "GeoTestUtil.h"

#include <gtest/gtest.h>

using namespace QZ;

namespace {

// Builds a fibre object whose "numVertices" holds verticesPerFibre once per fibre and whose "P"
// has one slot per vertex. For example, makeFibres("fur", 3, 5) gives three counts of 5 and 15
// positions, all left at their defaults.
GeoObject::Ptr makeFibres(const std::string& name, int fibres, int verticesPerFibre)
{
    auto object = boost::make_shared<GeoObject>(name, KindFibres);
    object->createAttribute<int>("numVertices", fibres, 0)->writableValues().assign(fibres, verticesPerFibre);
    object->createAttribute<V3f>("P", fibres * verticesPerFibre, 0);
    return object;
}

} // namespace

TEST(GeoObject, StartsWithObjectIdMinusOne)
{
    GeoObject object("skin", KindMesh);
    // The id reads -1 while the "objectId" attribute is present and untouched, and still reads -1
    // after that attribute is removed, so reading does not require it.
    EXPECT_EQ(object.objectId(), -1);
    EXPECT_TRUE(object.getAttribute<int>("objectId"));
    object.removeAttribute("objectId");
    EXPECT_EQ(object.objectId(), -1);
    // setObjectId works even after the attribute was removed.
    object.setObjectId(4);
    EXPECT_EQ(object.objectId(), 4);
}

TEST(GeoObject, KindNamesKeepTheirStoredSpelling)
{
    // Pins the returned strings character for character.
    EXPECT_STREQ(kindName(KindFibres), "Fibres");
    EXPECT_STREQ(kindName(KindSubdivisionSurface), "Subidvision Surface");
    EXPECT_STREQ(kindName(KindFeather), "Feather");
    // Kinds outside the known range, above or below, give an empty string instead of failing.
    EXPECT_STREQ(kindName(10), "");
    EXPECT_STREQ(kindName(-1), "");
}

TEST(GeoObject, WorldMatrixDefaultsToIdentityAndFollowsTime)
{
    GeoObject object("body", KindMesh);
    // With no keys set, the matrix reads as identity.
    EXPECT_EQ(object.worldMatrix(), M44f());

    M44f moved;
    moved.setTranslation(V3f(2, 0, 0));
    // Keys are set out of time order (1.0 before 0.0). At 0.5, halfway between identity and a
    // translation of 2 along x, the blended translation must read 1.
    object.setTime(1.0f);
    object.setWorldMatrix(moved);
    object.setTime(0.0f);
    object.setWorldMatrix(M44f());
    object.setTime(0.5f);
    EXPECT_EQ(object.worldMatrix().translation(), V3f(1, 0, 0));
}

TEST(GeoObject, MetaValues)
{
    GeoObject object("fur", KindFibres);
    // An absent key returns whatever fallback the caller passes.
    EXPECT_EQ(object.metaValue("source_object", ""), "");
    EXPECT_EQ(object.metaValue("source_object", "none"), "none");
    object.setMetaValue("source_object", "skin");
    // Setting the same key a second time overwrites it, so "body" replaces "skin".
    object.setMetaValue("source_object", "body");
    object.setMetaValue("instanceObject", "leaf");
    EXPECT_EQ(object.metaValue("source_object", ""), "body");
    EXPECT_EQ(object.metaValue("instanceObject", ""), "leaf");
    // Two distinct keys leave only one direct child under metaData(), so the keys are not each
    // stored as a direct child of that node.
    EXPECT_EQ(std::distance(object.metaData().children().begin(), object.metaData().children().end()), 1);
}

TEST(GeoObject, ElementCountByDetailClass)
{
    auto fibres = makeFibres("fur", 3, 5);
    auto mesh = boost::make_shared<GeoObject>("skin", KindMesh);
    mesh->createAttribute<V3f>("P", 8, 0);
    mesh->createAttribute<int>("numFaceVertices", 6, 0);
    mesh->createAttribute<int>("vertexId", 24, 0);
    auto feather = boost::make_shared<GeoObject>("quill", KindFeather);
    auto shortFibres = makeFibres("stubs", 4, 1); // fewer vertices than two per fibre

    // Worked counts for fur (3 fibres of 5 vertices): constant 1, uniform 3, vertex 15, varying 15
    // - 2*3 = 9, both face classes 0, and the unknown detail values 0 and 7 give 0. The mesh reads
    // 8 for uniform and varying (its "P" size), 6 for face (the "numFaceVertices" size) and 24 for
    // face-varying (the "vertexId" size). An empty feather has one uniform element. For stubs, 4 -
    // 2*4 would be negative, so its varying count is 0.
    struct Case { GeoObject::Ptr object; int detail; size_t expected; } cases[] = {
        {fibres, DetailConstant, 1}, {fibres, DetailUniform, 3}, {fibres, DetailVertex, 15},
        {fibres, DetailVarying, 9}, {fibres, DetailFace, 0}, {fibres, DetailFaceVarying, 0},
        {fibres, 0, 0}, {fibres, 7, 0},
        {mesh, DetailUniform, 8}, {mesh, DetailVarying, 8}, {mesh, DetailFace, 6}, {mesh, DetailFaceVarying, 24},
        {feather, DetailUniform, 1}, {feather, DetailVertex, 0}, {feather, DetailVarying, 0},
        {shortFibres, DetailVarying, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.object->elementCount(c.detail), c.expected) << c.object->name() << " detail " << c.detail;
}

TEST(GeoContainer, AddingANameAgainMovesItToTheEnd)
{
    GeoContainer container;
    container.addObject(boost::make_shared<GeoObject>("body", KindMesh));
    container.addObject(boost::make_shared<GeoObject>("head", KindMesh));
    // Re-adding "body", even with another kind, replaces the earlier object of that name and puts
    // the new one last. addObject returns the object it stored, and ids follow the new order: head
    // 0, body 1.
    auto body = container.addObject(boost::make_shared<GeoObject>("body", KindFibres));

    EXPECT_EQ(objectNames(container), (std::vector<std::string>{"head", "body"}));
    EXPECT_EQ(container.object("head")->objectId(), 0);
    EXPECT_EQ(container.object("body"), body);
    EXPECT_EQ(body->objectId(), 1);
}

TEST(GeoContainer, RemoveRenumbersAndLookupsReturnNull)
{
    GeoContainer container;
    for (const char* name : {"a", "b", "c"})
        container.addObject(boost::make_shared<GeoObject>(name, KindMesh));
    // Removing "a" shifts "b" and "c" down to ids 0 and 1. Removing an unknown name changes
    // nothing.
    container.removeObject("a");
    container.removeObject("missing");
    EXPECT_EQ(objectNames(container), (std::vector<std::string>{"b", "c"}));
    EXPECT_EQ(container.object("c")->objectId(), 1);
    // Lookups by a removed name, by an empty name, or by an index past the end (2 when there are
    // two objects) all return null.
    EXPECT_FALSE(container.object("a"));
    EXPECT_FALSE(container.object(""));
    EXPECT_FALSE(container.object(2));
}

TEST(GeoContainer, AddedObjectsTakeTheContainerTime)
{
    GeoContainer container;
    // The container time is set before the object is added. addObject pushes that time into the
    // object and into its TemporalVarying attribute, so both read 3.
    container.setTime(3.0f);
    auto object = boost::make_shared<GeoObject>("fur", KindFibres);
    auto p = object->createAttribute<V3f>("P", 1, TemporalVarying);
    container.addObject(object);
    EXPECT_EQ(object->time(), 3.0f);
    EXPECT_EQ(p->currentTime(), 3.0f);
}

TEST(GeoContainer, KindFilteredIteration)
{
    GeoContainer container;
    container.addObject(boost::make_shared<GeoObject>("skin", KindMesh));
    container.addObject(makeFibres("fur", 1, 2));
    container.addObject(makeFibres("fuzz", 1, 2));

    std::vector<int> visited;
    // The cursor lives in the container, so each begin restarts it. With KindFibres the mesh at id
    // 0 is skipped, and ids 1 and 2 are visited.
    for (container.begin(KindFibres); !container.done(); container.next())
        visited.push_back(container.current()->objectId());
    EXPECT_EQ(visited, (std::vector<int>{1, 2}));
    // Once iteration is done, current returns null.
    EXPECT_FALSE(container.current());

    container.begin(KindStrands);
    // When no object has the requested kind, done is true straight after begin.
    EXPECT_TRUE(container.done());

    visited.clear();
    // Kind 0 applies no filter and visits every object in order.
    for (container.begin(0); !container.done(); container.next())
        visited.push_back(container.current()->objectId());
    EXPECT_EQ(visited, (std::vector<int>{0, 1, 2}));
}

TEST(GeoContainer, DeepCopyPreservesEverythingButUuid)
{
    auto source = boost::make_shared<GeoContainer>();
    // Uuids, a document, metadata and distinct positions (P[5] = i) are all set, so the copy can
    // be checked for each part it should or should not carry over.
    source->setUuid("cache-uuid");
    source->document().load_string("<graph root=\"1\"><node id=\"1\" type=\"grow\"/></graph>");
    for (int i = 0; i < 20; ++i) {
        auto fibres = makeFibres("fur" + std::to_string(i), 2, 3);
        fibres->setMetaValue("source_object", "skin");
        fibres->setUuid("object-uuid");
        fibres->getAttribute<V3f>("P")->writableValues()[5] = V3f(float(i));
        source->addObject(fibres);
    }
    source->setTime(4.0f);

    GeoContainer::Ptr copy;
    // deepCopy fills a Ptr out-parameter that starts null.
    source->deepCopy(copy);
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->time(), 4.0f);
    // The uuid is cleared on the copy and on each copied object, while time, names, the document
    // and metadata survive.
    EXPECT_EQ(copy->uuid(), "");
    EXPECT_EQ(objectNames(*copy), objectNames(*source));
    EXPECT_EQ(documentText(copy->document()), documentText(source->document()));
    for (size_t i = 0; i < copy->objectCount(); ++i) {
        // Copied objects are new objects, not the source's pointers, and they are renumbered 0 to
        // 19.
        EXPECT_NE(copy->object(i), source->object(i));
        EXPECT_EQ(copy->object(i)->objectId(), int(i));
        EXPECT_EQ(copy->object(i)->uuid(), "");
        EXPECT_EQ(copy->object(i)->metaValue("source_object", ""), "skin");
    }
    // The hashes match even though the uuids differ ("cache-uuid" against empty), so the uuid is
    // not part of the hash.
    HashState a, b;
    source->hash(a);
    copy->hash(b);
    EXPECT_EQ(a, b);

    // Writing into the copy's positions leaves the source hash unchanged, so the attribute values
    // were copied rather than shared.
    copy->object(3)->getAttribute<V3f>("P")->writableValues()[5] = V3f(-1.0f);
    HashState c;
    source->hash(c);
    EXPECT_EQ(a, c);
}

TEST(GeoContainer, HashCoversNameKindMetaDataDocumentAndOrder)
{
    // Each call builds a fresh container from five inputs, so a row that changes one input at a
    // time shows that this input reaches the hash.
    auto build = [](const char* first, const char* second, int kind, const char* meta, const char* doc) {
        GeoContainer container;
        container.document().load_string(doc);
        auto a = boost::make_shared<GeoObject>(first, kind);
        a->setMetaValue("source_object", meta);
        container.addObject(a);
        container.addObject(boost::make_shared<GeoObject>(second, KindMesh));
        HashState state;
        container.hash(state);
        return state;
    };
    const HashState base = build("a", "b", KindFibres, "skin", "<graph/>");
    EXPECT_EQ(base, build("a", "b", KindFibres, "skin", "<graph/>"));
    // Swapping the two names changes the hash, so name and order both count.
    EXPECT_NE(base, build("b", "a", KindFibres, "skin", "<graph/>"));
    EXPECT_NE(base, build("a", "b", KindMesh, "skin", "<graph/>"));
    EXPECT_NE(base, build("a", "b", KindFibres, "body", "<graph/>"));
    EXPECT_NE(base, build("a", "b", KindFibres, "skin", "<graph root=\"1\"/>"));
}

TEST(GeoContainer, MemorySizeSumsObjects)
{
    GeoContainer container;
    auto fur = container.addObject(makeFibres("fur", 10, 4));
    auto skin = container.addObject(boost::make_shared<GeoObject>("skin", KindMesh));
    // The container's size is the sum of its objects' sizes.
    EXPECT_EQ(container.memorySize(), fur->memorySize() + skin->memorySize());
    // fur holds 10 * 4 = 40 positions and 10 vertex counts, which sets a lower bound on its size.
    EXPECT_GE(fur->memorySize(), 40 * sizeof(V3f) + 10 * sizeof(int));
}
