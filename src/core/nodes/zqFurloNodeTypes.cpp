#include "zqFurloNodeTypes.h"

#include "zqFurloClumping.h"
#include "zqFurloComb.h"
#include "zqFurloCurl.h"
#include "zqFurloGrow.h"
#include "zqFurloImport.h"
#include "zqFurloReference.h"
#include "zqFurloScatter.h"
#include "zqFurloScraggle.h"
#include "zqFurloTexture.h"
#include "zqFurloWidth.h"

#include <boost/make_shared.hpp>

#include <vector>

namespace {

using namespace QZ;
using Graph = zqFurloGraphType;

template <typename Node>
boost::shared_ptr<zqFurloNode> make()
{
    return boost::make_shared<Node>();
}

const zqFurloNodeType::Creator notYetBuilt;

constexpr zqFurloKindSet mesh = kindSet({KindMesh});
constexpr zqFurloKindSet particles = kindSet({KindParticles});
constexpr zqFurloKindSet fibres = kindSet({KindFibres});
constexpr zqFurloKindSet surfacesAndFur = kindSet({KindMesh, KindParticles, KindFibres});

const std::vector<zqFurloNodeType>& builtinTypes()
{
    // One row per node type.
    static const std::vector<zqFurloNodeType> types = {
        // type          creator               graph              min max creates kinds                                               input 0          input 1               numbered
        {"import",       make<zqFurloImport>,  Graph::Source,     0,  0,  true,   anyKind,                                            "Input",         "",                   false},
        {"reference",    make<zqFurloReference>, Graph::Source,     0,  0,  true,   anyKind,                                            "Input",         "",                   false},
        {"grow",         make<zqFurloGrow>,    Graph::Generator,  1,  2,  true,   particles,                                          "Source Points", "",                   false},
        {"scatter",      make<zqFurloScatter>, Graph::Generator,  1,  2,  true,   mesh,                                               "Input",         "",                   false},
        {"instance",     notYetBuilt,          Graph::Generator,  2,  2,  true,   surfacesAndFur,                                     "Input 0",       "Input 1",            false},
        {"convert",      notYetBuilt,          Graph::Modifier,   1,  2,  true,   anyKind,                                            "To Convert",    "Reference Geometry", false},
        {"comb",         make<zqFurloComb>,    Graph::Modifier,   2,  2,  false,  fibres,                                             "Input",         "",                   false},
        {"blend",        notYetBuilt,          Graph::Modifier,   2,  2,  false,  fibres,                                             "Input",         "",                   false},
        {"guide",        notYetBuilt,          Graph::Modifier,   2,  2,  false,  fibres,                                             "Input",         "",                   false},
        {"clumping",     make<zqFurloClumping>,Graph::Modifier,   2,  2,  false,  fibres,                                             "Input",         "Clump Sources",      false},
        {"width",        make<zqFurloWidth>,   Graph::Modifier,   1,  2,  false,  fibres,                                             "Input",         "",                   false},
        {"attribute",    notYetBuilt,          Graph::Modifier,   1,  2,  false,  kindSet({KindParticles, KindFibres, KindFeather}), "Input",         "",                   false},
        {"group",        notYetBuilt,          Graph::Modifier,   1,  2,  false,  anyKind,                                            "Input",         "",                   false},
        {"merge",        notYetBuilt,          Graph::Modifier,   1,  2,  false,  anyKind,                                            "Input 0",       "Input 1",            true},
        {"curl",         make<zqFurloCurl>,    Graph::Modifier,   1,  1,  false,  fibres,                                             "Input",         "",                   false},
        {"bend",         notYetBuilt,          Graph::Modifier,   1,  1,  false,  fibres,                                             "Input",         "",                   false},
        {"scraggle",    make<zqFurloScraggle>, Graph::Modifier,   1,  1,  false,  fibres,                                             "Input",         "",                   false},
        {"shader",       notYetBuilt,          Graph::Modifier,   1,  1,  false,  fibres,                                             "Input",         "",                   false},
        {"direction",    notYetBuilt,          Graph::Modifier,   1,  1,  false,  fibres,                                             "Input",         "",                   false},
        {"motion",       notYetBuilt,          Graph::Modifier,   1,  1,  false,  fibres,                                             "Input",         "",                   false},
        {"texture",      make<zqFurloTexture>, Graph::Modifier,   1,  1,  false,  surfacesAndFur,                                     "Input",         "",                   false},
        {"transform",    notYetBuilt,          Graph::Modifier,   1,  1,  false,  anyKind,                                            "Input 0",       "",                   false},
        {"displacement", notYetBuilt,          Graph::Modifier,   1,  1,  false,  kindSet({KindParticles, KindFibres}),               "Input 0",       "",                   false},
    };
    return types;
}

} // namespace

const zqFurloNodeType* builtinNodeType(const std::string& typeName)
{
    for (const zqFurloNodeType& type : builtinTypes())
        if (type.typeName == typeName)
            return &type;
    return nullptr;
}

void forEachBuiltinNodeType(const std::function<void(const zqFurloNodeType&)>& f)
{
    for (const zqFurloNodeType& type : builtinTypes())
        f(type);
}
