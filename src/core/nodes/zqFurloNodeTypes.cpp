/*
 * Holds one static table of the built-in node types, which can be looked up by name or walked in
 * table order. Each row gives a type name, the function that creates its node, its role in the
 * graph, the minimum and maximum input counts, whether it creates data, the set of kinds it takes,
 * the labels of its first two inputs and whether its inputs are numbered. Both public functions
 * read the same vector. It is built once on first call, so the rows and their addresses stay fixed
 * from then on.
 */
#include "zqFurloNodeTypes.h"

#include "zqFurloAttribute.h"
#include "zqFurloBend.h"
#include "zqFurloBlend.h"
#include "zqFurloClumping.h"
#include "zqFurloComb.h"
#include "zqFurloConvert.h"
#include "zqFurloCurl.h"
#include "zqFurloDirection.h"
#include "zqFurloDisplacement.h"
#include "zqFurloGroup.h"
#include "zqFurloGrow.h"
#include "zqFurloGuide.h"
#include "zqFurloImport.h"
#include "zqFurloInstance.h"
#include "zqFurloMerge.h"
#include "zqFurloMotion.h"
#include "zqFurloReference.h"
#include "zqFurloScatter.h"
#include "zqFurloScraggle.h"
#include "zqFurloShader.h"
#include "zqFurloTexture.h"
#include "zqFurloTransform.h"
#include "zqFurloWidth.h"

#include <boost/make_shared.hpp>

#include <vector>

namespace {

using namespace QZ;
using Graph = zqFurloGraphType;

// Creator stored in each row: it makes a new node of type Node held by a shared pointer. Each row
// names its own node class here.
template <typename Node>
boost::shared_ptr<zqFurloNode> make()
{
    return boost::make_shared<Node>();
}

const zqFurloNodeType::Creator notYetBuilt;

// Kind sets shared by several rows. Rows that need another mix build theirs inline with kindSet.
constexpr zqFurloKindSet mesh = kindSet({KindMesh});
constexpr zqFurloKindSet particles = kindSet({KindParticles});
constexpr zqFurloKindSet fibres = kindSet({KindFibres});
// Covers mesh, particles and fibres together; the instance and texture rows use it.
constexpr zqFurloKindSet surfacesAndFur = kindSet({KindMesh, KindParticles, KindFibres});

// A function-local static, so the table is built on the first call from either builtinNodeType or
// forEachBuiltinNodeType and is never changed afterwards.
const std::vector<zqFurloNodeType>& builtinTypes()
{
    // One row per node type.
    static const std::vector<zqFurloNodeType> types = {
        // type          creator               graph              min max creates kinds                                               input 0          input 1               numbered
        {"import",       make<zqFurloImport>,  Graph::Source,     0,  0,  true,   anyKind,                                            "Input",         "",                   false},
        {"reference",    make<zqFurloReference>, Graph::Source,     0,  0,  true,   anyKind,                                            "Input",         "",                   false},
        {"grow",         make<zqFurloGrow>,    Graph::Generator,  1,  2,  true,   particles,                                          "Source Points", "",                   false},
        {"scatter",      make<zqFurloScatter>, Graph::Generator,  1,  2,  true,   mesh,                                               "Input",         "",                   false},
        {"instance",     make<zqFurloInstance>, Graph::Generator,  2,  2,  true,   surfacesAndFur,                                     "Input 0",       "Input 1",            false},
        {"convert",      make<zqFurloConvert>,  Graph::Modifier,   1,  2,  true,   anyKind,                                            "To Convert",    "Reference Geometry", false},
        {"comb",         make<zqFurloComb>,    Graph::Modifier,   2,  2,  false,  fibres,                                             "Input",         "",                   false},
        {"blend",        make<zqFurloBlend>,   Graph::Modifier,   2,  2,  false,  fibres,                                             "Input",         "",                   false},
        {"guide",        make<zqFurloGuide>,   Graph::Modifier,   2,  2,  false,  fibres,                                             "Input",         "",                   false},
        {"clumping",     make<zqFurloClumping>,Graph::Modifier,   2,  2,  false,  fibres,                                             "Input",         "Clump Sources",      false},
        {"width",        make<zqFurloWidth>,   Graph::Modifier,   1,  2,  false,  fibres,                                             "Input",         "",                   false},
        {"attribute",    make<zqFurloAttribute>,Graph::Modifier,   1,  2,  false,  kindSet({KindParticles, KindFibres, KindFeather}), "Input",         "",                   false},
        {"group",        make<zqFurloGroup>,   Graph::Modifier,   1,  2,  false,  anyKind,                                            "Input",         "",                   false},
        {"merge",        make<zqFurloMerge>,   Graph::Modifier,   1,  2,  false,  anyKind,                                            "Input 0",       "Input 1",            true},
        {"curl",         make<zqFurloCurl>,    Graph::Modifier,   1,  1,  false,  fibres,                                             "Input",         "",                   false},
        {"bend",         make<zqFurloBend>,    Graph::Modifier,   1,  1,  false,  fibres,                                             "Input",         "",                   false},
        {"scraggle",    make<zqFurloScraggle>, Graph::Modifier,   1,  1,  false,  fibres,                                             "Input",         "",                   false},
        {"shader",       make<zqFurloShader>,   Graph::Modifier,   1,  1,  false,  fibres,                                             "Input",         "",                   false},
        {"direction",    make<zqFurloDirection>, Graph::Modifier,   1,  1,  false,  fibres,                                             "Input",         "",                   false},
        {"motion",       make<zqFurloMotion>,    Graph::Modifier,   1,  1,  false,  fibres,                                             "Input",         "",                   false},
        {"texture",      make<zqFurloTexture>, Graph::Modifier,   1,  1,  false,  surfacesAndFur,                                     "Input",         "",                   false},
        {"transform",    make<zqFurloTransform>,Graph::Modifier,   1,  1,  false,  anyKind,                                            "Input 0",       "",                   false},
        {"displacement", make<zqFurloDisplacement>, Graph::Modifier,   1,  1,  false,  kindSet({KindParticles, KindFibres}),               "Input 0",       "",                   false},
    };
    // Returned by reference. Callers keep pointers into this vector, and they stay valid because
    // nothing resizes it.
    return types;
}

} // namespace

// Linear search over the 23 rows. Names are compared exactly, so "Scatter" or " scatter" find
// nothing. The first matching row is returned, and its address stays valid for the rest of the
// program.
const zqFurloNodeType* builtinNodeType(const std::string& typeName)
{
    for (const zqFurloNodeType& type : builtinTypes())
        if (type.typeName == typeName)
            return &type;
    // Null when no row matches, including for an empty name.
    return nullptr;
}

// Calls f once per row, in the order listed above from import to displacement. f receives a
// reference into the static table, not a copy.
void forEachBuiltinNodeType(const std::function<void(const zqFurloNodeType&)>& f)
{
    for (const zqFurloNodeType& type : builtinTypes())
        f(type);
}
